// Starting the services' processes, watching them end, and ending them all
// when the daemon stops.
#include "daemonShared.h"
#include "scmLogging.h"
#include "scmProtocol.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace mirel::scm {

// Raises the boot lock and records each auto-start service in m_bootStarted. The lock falls when
// none of those services still reports start pending, or when bootLockMs runs out, whichever comes
// first.
void ScmDaemon::startAutoServices()
{
    m_bootLock = true;
    for (auto &[key, svc] : m_services) {
        if (svc->config.startType != StartType::Auto)
            continue;
        m_bootStarted.insert(key); // before the start, which already reports start pending
        // A service whose process could not be started is taken out again, so it never holds the
        // lock.
        if (startService(*svc, {}, true, Pending{}) != 0)
            m_bootStarted.remove(key);
    }
    // The upper bound: a service stuck in start pending still frees the lock once bootLockMs has
    // passed.
    QTimer::singleShot(m_opt.bootLockMs, this, [this] {
        m_bootLock = false;
        m_bootStarted.clear();
    });
    checkBootLock();
}

void ScmDaemon::checkBootLock()
{
    if (!m_bootLock)
        return;
    // The lock holds while any boot-started service is still StartPending; a key whose service no
    // longer exists does not count.
    for (const QString &key : std::as_const(m_bootStarted)) {
        Service *svc = find(key);
        if (svc && svc->status.state == State::StartPending)
            return;
    }
    m_bootLock = false;
    m_bootStarted.clear();
}

namespace {
// The service's process, not yet started: argv as configured (never a shell),
// and the socket and token its dispatcher connects with.
QProcess *serviceProcess(const ServiceConfig &config, const QString &serverName, const QByteArray &token,
                         QObject *parent)
{
    auto *proc = new QProcess(parent);
    // The command line needs at least one entry: its first entry is the program and the rest are
    // its arguments.
    QStringList argv = config.commandLine;
    proc->setProgram(argv.takeFirst());
    proc->setArguments(argv);
    proc->setWorkingDirectory(QStringLiteral("/"));
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
    proc->setInputChannelMode(QProcess::ForwardedInputChannel);
    // The child gets the daemon's environment plus the socket name and the hex token, which its
    // dispatcher uses to connect.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(envServiceSocket), serverName);
    env.insert(QString::fromLatin1(envServiceToken), QString::fromLatin1(token));
    proc->setProcessEnvironment(env);
    // Runs in the child between fork and exec.
    proc->setChildProcessModifier([] {
        // A service never outlives its manager; SIGTERM lets it clean up.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr); // the daemon blocks its own signals
    });
    return proc;
}
} // namespace

std::uint32_t ScmDaemon::startService(Service &svc, const QStringList &args, bool atBoot, const Pending &waiter)
{
    const QString key = keyOf(svc.config.name);
    // 32 random bytes, filled as 8 words of 32 bits and kept as 64 hex characters; every start
    // makes a new token.
    QByteArray token(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(token.data()), token.size() / 4);
    svc.token = token.toHex();
    svc.startArgs = args;

    QProcess *proc = serviceProcess(svc.config, m_socketPath, svc.token, this);
    proc->start();
    // Waits up to 10 s. FailedToStart (program missing or not executable) gives FileNotFound, and
    // any other failure gives ServiceRequestTimeout; the token is cleared, so no dispatcher can
    // present it.
    if (!proc->waitForStarted(10000)) {
        const auto e = proc->error();
        delete proc;
        svc.token.clear();
        return e == QProcess::FailedToStart ? err::FileNotFound : err::ServiceRequestTimeout;
    }
    svc.process = proc;
    // Captures the key, not the Service, because the entry may be erased before the process ends;
    // the handler looks it up again.
    connect(proc, &QProcess::finished, this, [this, key] { onProcessFinished(key); });
    // Only a caller with a live socket waits for the outcome; the boot path passes an empty
    // Pending.
    if (waiter.socket)
        svc.pendingStarts.push_back(waiter);

    ServiceStatus s;
    s.state = State::StartPending;
    s.win32ExitCode = 0;
    s.waitHint = 2000;
    s.processId = proc->processId();
    s.startedAtBoot = atBoot;
    setStatus(svc, s);
    armConnectTimer(svc);
    return 0;
}

// On timeout the handler looks the service up again and gives up if its process is already gone.
// Otherwise it answers the waiters with ServiceRequestTimeout, reports Stopped with that code and
// kills the process. onProcessFinished then finds Stopped and keeps that exit code instead of
// ProcessAborted.
void ScmDaemon::armConnectTimer(Service &svc)
{
    const QString key = keyOf(svc.config.name);
    svc.connectTimer = new QTimer(this);
    svc.connectTimer->setSingleShot(true);
    connect(svc.connectTimer, &QTimer::timeout, this, [this, key] {
        Service *sv = find(key);
        if (!sv || !sv->process)
            return;
        sv->connectTimer->deleteLater();
        sv->connectTimer = nullptr;
        qCWarning(lcScm).noquote() << sv->config.name << "did not connect its dispatcher within" << m_opt.pipeTimeoutMs
                                   << "ms; ending it";
        finishPendingStarts(*sv, err::ServiceRequestTimeout);
        ServiceStatus st;
        st.state = State::Stopped;
        st.win32ExitCode = err::ServiceRequestTimeout;
        setStatus(*sv, st);
        sv->process->kill();
    });
    svc.connectTimer->start(m_opt.pipeTimeoutMs);
}

void ScmDaemon::finishPendingStarts(Service &svc, std::uint32_t error)
{
    // The list is moved out before any reply goes, so the service's own list is empty whatever the
    // replies lead to.
    auto waiters = std::move(svc.pendingStarts);
    svc.pendingStarts.clear();
    for (const Pending &p : waiters) {
        if (error)
            replyError(p.socket, p.id, error);
        else
            reply(p.socket, p.id, {{"status", svc.status.toJson()}});
    }
}

void ScmDaemon::onProcessFinished(const QString &key)
{
    Service *svc = find(key);
    if (!svc || !svc->process)
        return;
    // Its last report may still be unread: take it before judging how it ended.
    if (QPointer<QLocalSocket> d = svc->dispatcher) {
        // Waits up to 100 ms for the dispatcher's last bytes, then serves everything it has sent,
        // bound or not. Serving can erase the service or end its process record, so both are
        // looked up again.
        d->waitForReadyRead(100);
        if (d && m_conns.contains(d.data()))
            serve(d.data(), kDrain);
        svc = find(key);
        if (!svc || !svc->process)
            return;
    }
    svc->process->deleteLater();
    svc->process = nullptr;
    svc->token.clear();
    if (svc->connectTimer) {
        svc->connectTimer->deleteLater();
        svc->connectTimer = nullptr;
    }
    // Callers still waiting for the start to finish learn that the process ended.
    finishPendingStarts(*svc, err::ProcessAborted);
    ServiceStatus s = svc->status;
    // A Stopped report from the service is kept with its own exit code. Any other last state
    // becomes Stopped with ProcessAborted, and only startedAtBoot is carried over.
    if (s.state != State::Stopped) {
        // Gone without saying so.
        qCWarning(lcScm).noquote() << svc->config.name << "ended without reporting stopped";
        s = ServiceStatus{};
        s.state = State::Stopped;
        s.win32ExitCode = err::ProcessAborted;
        s.startedAtBoot = svc->status.startedAtBoot;
    }
    s.processId = 0;
    s.controlsAccepted = 0;
    setStatus(*svc, s);
    // Each control still waiting for its ack is answered with the final status, not an error.
    while (!svc->pendingControls.empty()) {
        const std::optional<Pending> p = takeControl(*svc, svc->pendingControls.begin()->first);
        reply(p->socket, p->id, {{"status", svc->status.toJson()}});
    }
    eraseIfMarked(key);
}

// Erases the entry only once it is marked and has no process; save already left it out of the
// file.
void ScmDaemon::eraseIfMarked(const QString &key)
{
    auto it = m_services.find(key);
    if (it == m_services.end() || !it->second->markedForDelete || it->second->process)
        return;
    m_services.erase(it); // already gone from the file
}

void ScmDaemon::shutdown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    stopListening();
    bool any = false;
    for (auto &[key, svc] : m_services) {
        if (!svc->process)
            continue;
        any = true;
        // A service that accepts shutdown gets the control through its dispatcher, with cid 0; any
        // other gets SIGTERM.
        if (svc->dispatcher && (svc->status.controlsAccepted & AcceptShutdown))
            send(svc->dispatcher, {{"control", double(Control::Shutdown)}, {"cid", 0}});
        else
            svc->process->terminate();
    }
    // With no process running there is nothing to wait for, so the daemon quits at once.
    if (!any) {
        QCoreApplication::quit();
        return;
    }
    // Checks every 50 ms and quits as soon as no service has a process left.
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] {
        for (auto &[key, svc] : m_services)
            if (svc->process)
                return;
        QCoreApplication::quit();
    });
    poll->start(50);
    // After shutdownTimeoutMs, each remaining process is killed and given up to 2 s to be reaped
    // before the daemon quits.
    QTimer::singleShot(m_opt.shutdownTimeoutMs, this, [this] {
        for (auto &[key, svc] : m_services)
            if (svc->process) {
                svc->process->kill();
                svc->process->waitForFinished(2000);
            }
        QCoreApplication::quit();
    });
}

} // namespace mirel::scm
