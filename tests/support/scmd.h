#pragma once
// A private service-manager daemon (mirel_scmd) for one test or benchmark: its
// own socket and database, ended (with its services) on destruction, and by
// the kernel when the process that started it dies first.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace mirel::test {

struct ScmdOptions {
    // {} on every member: -Wextra warns of a member without one that a
    // designated initializer leaves out.
    QString folder{};         // holds scm.sock (and db/); empty: a scratch folder of its own
    QString database{};       // empty: <folder>/db
    QStringList arguments{};  // more of the daemon's flags, e.g. --no-auto-start
    QStringList environment{}; // KEY=VALUE on top of this process's own
    // Prefixes the command line, e.g. to run the daemon (and so its services)
    // inside a test namespace.
    std::function<QStringList(const QStringList &)> wrap{};
    QString program{};        // empty: the build's mirel_scmd
};

class Scmd {
public:
    // Returns once the daemon accepts connections on its socket; throws when
    // it does not start or does not listen within ten seconds.
    explicit Scmd(ScmdOptions options = {});
    ~Scmd();
    Scmd(const Scmd &) = delete;
    Scmd &operator=(const Scmd &) = delete;

    const QString &socket() const { return m_socket; }
    const QString &folder() const { return m_folder; }
    qint64 pid() const;
    // Ends the daemon (TERM, then KILL after graceMs); gives its exit code or -1.
    int stop(int graceMs = 20000);
    // Ends it at once, as a crash would.
    void kill();
    // What it printed on standard output so far (its standard error is this process's).
    QByteArray output() const;

    // Runs argv in a network namespace of its own that ends with it (only a loopback).
    static QStringList ownNetwork(const QStringList &argv);

private:
    QTemporaryDir m_scratch;
    QString m_folder;
    QString m_socket;
    std::unique_ptr<QProcess> m_proc;
};

} // namespace mirel::test
