#pragma once
// Throw-away network namespaces for tests that create adapters, addresses,
// routes, firewall rules or DNS entries. Nothing here touches the machine's own
// network namespace or its resolver configuration. Every object removes what it
// made in its destructor, so a failing test leaves nothing behind.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace mirel::test {

struct ProcResult {
    bool finished = false;  // false: did not start, or killed at the time limit
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return finished && exitCode == 0; }
    QString describe() const;  // for failure messages
};

class CommandFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs argv to its end (killed after timeoutMs) with optional standard input.
ProcResult runCommand(const QStringList &argv, int timeoutMs = 15000, const QByteArray &input = {});
// Same, throwing CommandFailed unless it exits with 0.
ProcResult mustRun(const QStringList &argv, int timeoutMs = 15000, const QByteArray &input = {});

// A name unique to this process and call, at most maxLen characters (network
// interface names allow 15): tag + process id + counter.
QString uniqueName(const QString &tag, int maxLen = 15);

// A named network namespace "mirel-<unique>", deleted (with every interface in
// it) on destruction. Loopback is brought up.
class NetNs {
public:
    explicit NetNs(const QString &tag = QStringLiteral("ns"));
    ~NetNs();
    // The namespace this process runs in (a program started inside a test's or
    // the demo's namespace): wrap() leaves argv as it is, nothing is deleted.
    static const NetNs &current();
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;

    const QString &name() const { return m_name; }
    // argv prefixed to run inside the namespace.
    QStringList wrap(const QStringList &argv) const;
    ProcResult run(const QStringList &argv, int timeoutMs = 15000, const QByteArray &input = {}) const;
    ProcResult must(const QStringList &argv, int timeoutMs = 15000, const QByteArray &input = {}) const;

private:
    struct Current {};
    explicit NetNs(Current) {}
    QString m_name; // empty for current()
};

// Moves the calling thread into a namespace for its lifetime, so that netlink
// sockets and child processes made meanwhile belong to it. Other threads stay.
class NetNsScope {
public:
    explicit NetNsScope(const NetNs &ns);
    ~NetNsScope();
    NetNsScope(const NetNsScope &) = delete;
    NetNsScope &operator=(const NetNsScope &) = delete;

private:
    int m_previous = -1;
};

// A veth pair with one end in each namespace, addresses set and links up.
// Removing either namespace removes the pair too.
class Veth {
public:
    Veth(const NetNs &a, const QString &aIf, const QString &aCidr,
         const NetNs &b, const QString &bIf, const QString &bCidr);
    ~Veth();

private:
    const NetNs &m_a;
    QString m_aIf;
};

// A private resolver configuration: a command wrapped by wrap() runs in its own
// mount namespace where /etc/resolv.conf and /etc/resolvconf.conf are files of
// this object, and resolvconf keeps its state in a folder of this object.
class ResolvSandbox {
public:
    ResolvSandbox();
    ~ResolvSandbox();

    QStringList wrap(const QStringList &argv) const;
    QString resolvConfPath() const;
    QByteArray resolvConf() const;
    QString stateDir() const;  // resolvconf's state (its /run/resolvconf)

private:
    QTemporaryDir m_dir;
};

// A long-running child (a server, a daemon in a namespace), ended on destruction.
class Background {
public:
    explicit Background(const QStringList &argv, const QStringList &extraEnv = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool running() const;
    qint64 pid() const;
    // Ends the child (TERM, then KILL after graceMs); gives its exit code or -1.
    int stop(int graceMs = 3000);
    QByteArray output();  // what it printed so far (stdout and stderr merged)

private:
    std::unique_ptr<QProcess> m_proc;
    QByteArray m_out;
};

// WireGuard keys made with `wg`.
struct WgKeyPair {
    QString privateKey;
    QString publicKey;
    static WgKeyPair generate();
    static QString generatePreshared();
};

// A WireGuard peer in a namespace: wireguard-go on interface `ifname`, set up
// with `wg` (keys passed on standard input, never as arguments), the address
// given and the link up. The interface and process go away on destruction.
class WgPeer {
public:
    struct Options {
        QString ifname;           // unique: its UAPI socket is shared between namespaces
        WgKeyPair keys;
        QString address;          // CIDR on the tunnel, e.g. "10.77.0.1/24"
        quint16 listenPort = 0;
        QString peerPublicKey;    // the other side
        QString peerAllowedIps;   // e.g. "10.77.0.2/32"
        QString presharedKey;     // optional
    };
    WgPeer(const NetNs &ns, Options options);
    ~WgPeer();

    const Options &options() const { return m_options; }
    // `wg show <ifname> <what>` inside the namespace.
    QString show(const QString &what) const;

private:
    const NetNs &m_ns;
    Options m_options;
    std::unique_ptr<Background> m_daemon;
};

} // namespace mirel::test
