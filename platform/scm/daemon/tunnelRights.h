#pragma once
// What members of the manager group may do: manage the tunnel services, and
// nothing else. A tunnel service is "MIREL$<tunnel>" running exactly the
// installed tunnel program on "<tunnel folder>/<tunnel>.conf.dpapi"; the
// program and the folder come from the daemon's own options, never from a
// caller.

#include "scmTypes.h"

#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace mirel::scm {

struct TunnelRights {
    std::optional<gid_t> group; // none: only root manages services
    QString program;            // absolute, clean
    QString folder;             // absolute, clean

    // The exact command line of the tunnel service for this name.
    QStringList commandLine(const QString &tunnel) const;
    // Whether a member of the group may install, start, stop or delete it.
    bool covers(const ServiceConfig &config) const;
    // The name of the configuration file in the tunnel folder that this
    // service runs on ("<tunnel>.conf.dpapi"), whatever its start type;
    // nothing for a service that is not shaped as a tunnel service.
    std::optional<QString> configFileOf(const ServiceConfig &config) const;
    bool isMember(gid_t primary, const QList<gid_t> &supplementary) const;
};

// Why the program may not be run for a group member: it, the adapter library
// it loads from its folder, or a folder met on the way from "/" (links
// followed, each folder that holds one included) is not owned by root, or the
// group or others may write it, or the program or library is a link. Nothing
// when it is safe to run.
std::optional<QString> untrustedProgram(const QString &path);

// Makes the shared tunnel folder root's, the group's, mode 01770 (members
// write their configurations; the sticky bit keeps them off each other's
// files and off root's ring log), its ring log "log.bin" root's regular file,
// mode 0600 (whatever a member planted under that name is removed, never
// followed), and the machine key root's, readable by the group. False with a
// message when that cannot be done.
bool prepareTunnelFolder(const QString &folder, gid_t group, QString *error);

// Removes the entry `name` of the tunnel folder without following it (a
// folder with what it holds); true when it is gone or never was.
bool removeFromTunnelFolder(const QString &folder, const QString &name, QString *error);
// The same, unless it is uid's own regular file with one name.
bool removeUnlessOwnedBy(const QString &folder, const QString &name, uid_t uid, QString *error);

// The supplementary groups of the process at the other end of a Unix socket,
// as it had them when it connected.
QList<gid_t> peerGroups(int socket);

// A group name or a numeric id; nothing when neither.
std::optional<gid_t> parseGroup(const QString &text);

} // namespace mirel::scm
