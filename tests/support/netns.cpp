/*
 * Helpers for root-run tests that build isolated networks. They run commands with captured output
 * and time limits, create and remove named network namespaces through ip netns, and switch the
 * current thread into one. They also provide veth pairs between namespaces, a mount-namespace
 * wrapper that gives resolvconf private files, background processes and wireguard-go peers set up
 * with wg. Teardown runs in destructors and ignores failing cleanup commands.
 */
#include "netns.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace mirel::test {

QString ProcResult::describe() const
{
    return QStringLiteral("finished=%1 exit=%2 out=[%3] err=[%4]")
        .arg(finished)
        .arg(exitCode)
        .arg(QString::fromUtf8(out).trimmed(), QString::fromUtf8(err).trimmed());
}

// Empty argv returns a default result at once. A start failure puts the error text in err.
ProcResult runCommand(const QStringList &argv, int timeoutMs, const QByteArray &input)
{
    ProcResult r;
    if (argv.isEmpty())
        return r;
    QProcess p;
    p.setProgram(argv.front());
    p.setArguments(argv.mid(1));
    p.start();
    if (!p.waitForStarted(5000)) {
        r.err = p.errorString().toUtf8();
        return r;
    }
    if (!input.isEmpty())
        p.write(input);
    // Standard input is closed even when there is no input, so a command that reads it sees end of
    // input instead of waiting.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError() + "\n(killed at the time limit)";
        return r;
    }
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

ProcResult mustRun(const QStringList &argv, int timeoutMs, const QByteArray &input)
{
    ProcResult r = runCommand(argv, timeoutMs, input);
    if (!r.ok())
        throw CommandFailed((argv.join(' ') + QStringLiteral(": ") + r.describe()).toStdString());
    return r;
}

// The suffix is the pid and a per-process counter in base 36, and the tag is cut so the whole name
// fits maxLen. Example: tag "dns", pid 46656 ("1000") and counter 0 give "dns10000". If the suffix
// is longer than maxLen, right() keeps its end.
QString uniqueName(const QString &tag, int maxLen)
{
    static std::atomic<unsigned> counter{0};
    const QString suffix = QString::number(getpid(), 36) + QString::number(counter++, 36);
    QString name = tag.left(qMax(1, maxLen - int(suffix.size()))) + suffix;
    return name.right(maxLen);
}

// The name is "mirel-" plus at most 24 characters.
NetNs::NetNs(const QString &tag)
    : m_name(QStringLiteral("mirel-") + uniqueName(tag, 24))
{
    mustRun({"ip", "netns", "add", m_name});
    try {
        // must runs inside the new namespace through wrap. If loopback cannot come up, the
        // namespace is deleted before rethrowing, since the destructor does not run for a failed
        // constructor.
        must({"ip", "link", "set", "lo", "up"});
    } catch (...) {
        runCommand({"ip", "netns", "del", m_name});
        throw;
    }
}

const NetNs &NetNs::current()
{
    // Built on first call and kept for the rest of the process.
    static const NetNs here{Current{}};
    return here;
}

NetNs::~NetNs()
{
    // An empty name means there is no namespace of ours to delete.
    if (m_name.isEmpty())
        return;
    // Processes still inside keep the namespace alive; end them first.
    const ProcResult pids = runCommand({"ip", "netns", "pids", m_name});
    for (const QByteArray &line : pids.out.split('\n')) {
        bool ok = false;
        const int pid = line.trimmed().toInt(&ok);
        // Lines that are not numbers are skipped, as are pid 0 and 1 and this very process, so a
        // test that entered the namespace does not kill itself.
        if (ok && pid > 1 && pid != getpid())
            ::kill(pid, SIGKILL);
    }
    runCommand({"ip", "netns", "del", m_name});
}

QStringList NetNs::wrap(const QStringList &argv) const
{
    if (m_name.isEmpty())
        return argv;
    return QStringList{"ip", "netns", "exec", m_name} + argv;
}

ProcResult NetNs::run(const QStringList &argv, int timeoutMs, const QByteArray &input) const
{
    return runCommand(wrap(argv), timeoutMs, input);
}

ProcResult NetNs::must(const QStringList &argv, int timeoutMs, const QByteArray &input) const
{
    return mustRun(wrap(argv), timeoutMs, input);
}

// setns on thread-self switches only the calling thread. The descriptor of the old namespace is
// kept so the destructor can switch back.
NetNsScope::NetNsScope(const NetNs &ns)
{
    m_previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = ("/run/netns/" + ns.name()).toUtf8();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (m_previous < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // errno is read before close can overwrite it.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (m_previous >= 0)
            ::close(m_previous);
        throw std::runtime_error("cannot enter namespace " + path.toStdString() + ": " + why);
    }
    ::close(fd);
}

NetNsScope::~NetNsScope()
{
    if (::setns(m_previous, CLONE_NEWNET) != 0)
        std::abort();  // a thread left in a test namespace would leak into later tests
    ::close(m_previous);
}

Veth::Veth(const NetNs &a, const QString &aIf, const QString &aCidr,
           const NetNs &b, const QString &bIf, const QString &bCidr)
    : m_a(a), m_aIf(aIf)
{
    // Made inside a, with the peer end moved to b: the machine's own namespace
    // never sees either end.
    a.must({"ip", "link", "add", aIf, "type", "veth", "peer", "name", bIf, "netns", b.name()});
    // An empty CIDR leaves that end without an address.
    if (!aCidr.isEmpty())
        a.must({"ip", "addr", "add", aCidr, "dev", aIf});
    if (!bCidr.isEmpty())
        b.must({"ip", "addr", "add", bCidr, "dev", bIf});
    a.must({"ip", "link", "set", aIf, "up"});
    b.must({"ip", "link", "set", bIf, "up"});
}

Veth::~Veth()
{
    // Deleting one end of a veth pair removes its peer too, so one command clears both namespaces.
    m_a.run({"ip", "link", "del", m_aIf});
}

namespace {
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A short write counts as a failure.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}
} // namespace

// The folder holds resolv.conf, resolvconf.conf and a state folder. resolvconf.conf names
// /etc/resolv.conf, which wrap bind-mounts over with the private copy, and sends resolvconf's
// state here.
ResolvSandbox::ResolvSandbox()
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    QDir(m_dir.path()).mkpath("state");
    // Starting with resolvconf's own signature keeps it from writing a backup
    // beside the real /etc/resolv.conf; only resolv.conf is written (no
    // subscribers for local resolvers).
    writeFile(resolvConfPath(), "# Generated by resolvconf\nnameserver 127.0.0.1\n");
    writeFile(m_dir.path() + "/resolvconf.conf",
              "resolv_conf=/etc/resolv.conf\nstate_dir=" + stateDir().toUtf8() + "\n");
}

ResolvSandbox::~ResolvSandbox() = default;

QString ResolvSandbox::resolvConfPath() const { return m_dir.path() + "/resolv.conf"; }
QString ResolvSandbox::stateDir() const { return m_dir.path() + "/state"; }

QByteArray ResolvSandbox::resolvConf() const
{
    QFile f(resolvConfPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList ResolvSandbox::wrap(const QStringList &argv) const
{
    // The shell gets the folder as $0 and the command as $@. Mounts are made private first so the
    // binds do not reach the outer mount namespace. exec hands the command's exit status straight
    // back.
    const QString script = QStringLiteral(
        "mount --make-rprivate / && "
        "mount --bind \"$0/resolv.conf\" /etc/resolv.conf && "
        "mount --bind \"$0/resolvconf.conf\" /etc/resolvconf.conf && "
        "exec \"$@\"");
    // /etc/resolvconf.conf must exist as a mount point; openresolv ships it.
    return QStringList{"unshare", "--mount", "--propagation", "private", "sh", "-c", script, m_dir.path()} + argv;
}

Background::Background(const QStringList &argv, const QStringList &extraEnv)
    : m_proc(std::make_unique<QProcess>())
{
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    // Without extra variables the child inherits this process's environment unchanged.
    if (!extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &kv : extraEnv) {
            const qsizetype eq = kv.indexOf('=');
            env.insert(kv.left(eq), kv.mid(eq + 1));
        }
        m_proc->setProcessEnvironment(env);
    }
    m_proc->setProgram(argv.front());
    m_proc->setArguments(argv.mid(1));
    m_proc->start();
    // On a start failure this throws, and the unique_ptr disposes of the QProcess.
    if (!m_proc->waitForStarted(5000))
        throw std::runtime_error("cannot start " + argv.join(' ').toStdString());
}

Background::~Background() { stop(1000); }

bool Background::running() const { return m_proc->state() != QProcess::NotRunning; }
qint64 Background::pid() const { return m_proc->processId(); }

// Sends terminate, then kill after graceMs. Output is collected before returning, so it stays
// readable. Returns the exit code on a normal exit and -1 when the process crashed or was killed.
int Background::stop(int graceMs)
{
    if (m_proc->state() != QProcess::NotRunning) {
        m_proc->terminate();
        if (!m_proc->waitForFinished(graceMs)) {
            m_proc->kill();
            m_proc->waitForFinished(3000);
        }
    }
    output();
    return m_proc->exitStatus() == QProcess::NormalExit ? m_proc->exitCode() : -1;
}

QByteArray Background::output()
{
    // Appending to m_out makes each call return all output so far, not only the bytes that are new
    // since the last call.
    m_out += m_proc->readAll();
    return m_out;
}

WgKeyPair WgKeyPair::generate()
{
    WgKeyPair k;
    k.privateKey = QString::fromLatin1(mustRun({"wg", "genkey"}).out.trimmed());
    // The private key reaches wg pubkey on standard input.
    k.publicKey = QString::fromLatin1(mustRun({"wg", "pubkey"}, 5000, k.privateKey.toLatin1() + "\n").out.trimmed());
    return k;
}

QString WgKeyPair::generatePreshared()
{
    return QString::fromLatin1(mustRun({"wg", "genpsk"}).out.trimmed());
}

WgPeer::WgPeer(const NetNs &ns, Options options)
    : m_ns(ns), m_options(std::move(options))
{
    const QString &ifn = m_options.ifname;
    // wireguard-go runs in the foreground inside the namespace, with its output merged into the
    // Background buffer.
    m_daemon = std::make_unique<Background>(ns.wrap({"wireguard-go", "-f", ifn}),
                                            QStringList{"WG_PROCESS_FOREGROUND=1"});
    // Bounded wait for its UAPI socket.
    bool ready = false;
    // Polls up to 100 times, 50 ms apart plus each command's own time, until wg can read the
    // interface's public key, meaning the daemon answers.
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = ns.run({"wg", "show", ifn, "public-key"}, 3000).ok();
        if (!ready)
            ::usleep(50 * 1000);
    }
    if (!ready)
        throw std::runtime_error("wireguard-go did not come up: " + m_daemon->output().toStdString());
    // Keys are passed through /dev/stdin rather than as arguments.
    ns.must({"wg", "set", ifn, "private-key", "/dev/stdin"}, 5000, m_options.keys.privateKey.toLatin1() + "\n");
    // A port of 0 leaves the listen port unset.
    if (m_options.listenPort)
        ns.must({"wg", "set", ifn, "listen-port", QString::number(m_options.listenPort)});
    if (!m_options.peerPublicKey.isEmpty()) {
        QStringList set{"wg", "set", ifn, "peer", m_options.peerPublicKey, "allowed-ips", m_options.peerAllowedIps};
        // A preshared key is only set together with a peer.
        if (!m_options.presharedKey.isEmpty()) {
            ns.must(set + QStringList{"preshared-key", "/dev/stdin"}, 5000, m_options.presharedKey.toLatin1() + "\n");
        } else {
            ns.must(set);
        }
    }
    if (!m_options.address.isEmpty())
        ns.must({"ip", "addr", "add", m_options.address, "dev", ifn});
    ns.must({"ip", "link", "set", ifn, "up"});
}

WgPeer::~WgPeer()
{
    // The daemon is stopped before the link is deleted, and any socket file it left is removed.
    m_daemon->stop(2000);
    m_ns.run({"ip", "link", "del", m_options.ifname});
    QFile::remove("/var/run/wireguard/" + m_options.ifname + ".sock");
}

QString WgPeer::show(const QString &what) const
{
    // The result is not checked, so a failing command gives its trimmed output, usually empty.
    return QString::fromUtf8(m_ns.run({"wg", "show", m_options.ifname, what}).out.trimmed());
}

} // namespace mirel::test
