#pragma once
// Acting as a desktop user from a test that runs as root: a forked child that
// takes the user's credentials before it does anything, and programs copied
// where the service manager trusts them.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <sys/types.h>

namespace mirel::test {

// The user the tests act as, and a group that nobody is in on this machine.
inline constexpr uid_t kUserUid = 65534;
inline constexpr gid_t kUserGid = 65534;
inline constexpr gid_t kManagerGid = 48117;

struct Credentials {
    uid_t uid = kUserUid;
    gid_t gid = kUserGid;
    QList<gid_t> groups{}; // supplementary groups
};

// Runs work in a child with these credentials and gives what it returned
// ("" for success by convention), or why the child failed.
QString runAs(const Credentials &who, const std::function<QString()> &work);

// Switches the calling process to the credentials: for a QProcess's child
// modifier (after fork, before exec). Ends the process with 126 on failure.
void becomeUser(const Credentials &who);

// A root-owned folder under /var/lib, mode 0755 (every folder above it is
// root's and closed to others: the manager runs a program for a group member
// only from such a place), with copies of the given files, removed at the end.
class TrustedFolder {
public:
    explicit TrustedFolder(const QStringList &files = {});
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.path() + '/' + name; }
    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace mirel::test
