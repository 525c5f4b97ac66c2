#pragma once
// Runs a child program to its end, feeding it standard input and handing each
// line it prints to a callback. No shell unless the caller asks for one.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace mirel::tunnel {

struct ChildResult {
    bool started = false;
    int exitCode = -1;     // -1: killed by a signal
    QString error;         // why it did not start
};

// env: extra "NAME=value" entries on top of this process's environment.
ChildResult runChild(const QStringList &argv, const QStringList &env, const QByteArray &input,
                     const std::function<void(const QString &line)> &onLine);

} // namespace mirel::tunnel
