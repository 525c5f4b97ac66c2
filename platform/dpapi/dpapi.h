#pragma once
// Data protection: an authenticated blob (XChaCha20-Poly1305) that carries the
// scope it was made for and a description returned on unprotect. One key per
// scope lives in a key file only its owner may read; it is made on first use.
// A key file, or its folder, that another user owns or may change is refused
// (as ssh refuses such keys), and so is a symbolic link and a key file that
// others may read: its mode must be 0600, or 0640 when root owns it and has
// given it a group other than root's (the machine key that root shares with
// the service manager's group).

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <sys/types.h>

namespace mirel::dpapi {

enum class Scope {
    CurrentUser,  // key under the user's data folder
    LocalMachine, // key under the machine's state folder (root-owned)
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Unprotected {
    QByteArray data;
    QString description;
};

// Throws Error when no key can be had (none can be made, or the key file or its
// folder is refused) or sealing fails.
QByteArray protect(const QByteArray &data, const QString &description, Scope scope);
// Throws Error when the blob is malformed, forged, or its scope's key is missing
// or refused.
Unprotected unprotect(const QByteArray &blob);

// Key file of a scope. Defaults: $XDG_DATA_HOME/mirel/dpapi-user.key (or
// ~/.local/share/...) and /var/lib/mirel/dpapi-machine.key; the environment
// variables MIREL_DPAPI_USER_KEY and MIREL_DPAPI_MACHINE_KEY override them.
QString keyFilePath(Scope scope);

// Makes the machine key (first when missing) and lets the group read it:
// root:group, 0640. Root only; throws Error on failure.
void shareMachineKey(gid_t group);

} // namespace mirel::dpapi
