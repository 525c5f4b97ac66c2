#pragma once
// What the daemon's files share beyond its class: a client connection's state
// and the naming rules of the database.

#include "scmDaemon.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <sys/types.h>

namespace mirel::scm {

struct ScmDaemon::Conn {
    QByteArray buf;
    uid_t uid = uid_t(-1);
    pid_t pid = 0;
    bool credentialsKnown = false;
    bool inManagerGroup = false; // by the groups the process had when it connected
    QString dispatcherOf; // key of the service this connection dispatches for
    QSet<QString> watches;
    bool watchAll = false;
    int pendingControls = 0; // sent to a service, not answered yet
    bool queued = false;     // waits for its turn
    bool paused = false;     // not read until its unsent replies drain
};

// Service names are case-insensitive: this is their key in the tables.
inline QString keyOf(const QString &name) { return name.toLower(); }

inline bool validName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 256 && !name.contains('/') && !name.contains('\\');
}

} // namespace mirel::scm
