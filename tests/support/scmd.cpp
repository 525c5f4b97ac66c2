/*
 * Starts mirel_scmd as a child with its socket and database under one folder, then polls the
 * socket until a connection succeeds, so a constructed Scmd is ready for clients. stop() and the
 * destructor end the process with TERM, then KILL; kill() goes straight to KILL. output() reads
 * the file the daemon's standard output is written to, so it works while it runs and after it
 * ended.
 */
#include "scmd.h"

#include "coroTest.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirel::test {

namespace {

// Readiness probe: true only when a stream connection succeeds; a missing file or a socket nobody
// listens on yet gives false, and the caller tries again.
bool accepts(const QString &socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    // addr is zeroed and sun_path must keep a terminating zero, so a path exactly as long as the
    // array is refused too.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path.toStdString());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace

Scmd::Scmd(ScmdOptions o)
    : m_scratch(QDir::tempPath() + "/mirel-scm-XXXXXX"),
      m_folder(o.folder.isEmpty() ? m_scratch.path() : o.folder),
      m_socket(m_folder + "/scm.sock"),
      m_proc(std::make_unique<QProcess>())
{
    // m_scratch is made in any case but only needed, and so only checked, when no folder was
    // given.
    if (o.folder.isEmpty() && !m_scratch.isValid())
        throw std::runtime_error("no temporary folder");
    QDir().mkpath(m_folder);
    QStringList argv{o.program.isEmpty() ? binaryDir() + "/platform/scm/mirel_scmd" : o.program, "--socket", m_socket,
                     "--db", o.database.isEmpty() ? m_folder + "/db" : o.database};
    argv += o.arguments;
    if (o.wrap)
        argv = o.wrap(argv);
    if (!o.environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &kv : o.environment) {
            const qsizetype eq = kv.indexOf('=');
            env.insert(kv.left(eq), kv.mid(eq + 1));
        }
        m_proc->setProcessEnvironment(env);
    }
    // A file, not a pipe: nobody has to keep reading it for the daemon to go on.
    m_proc->setStandardOutputFile(m_folder + "/scmd.out");
    m_proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The daemon (and so its services) must not outlive a test that died.
    m_proc->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_proc->setProgram(argv.front());
    m_proc->setArguments(argv.mid(1));
    m_proc->start();
    if (!m_proc->waitForStarted(5000))
        throw std::runtime_error("mirel_scmd did not start: " + m_proc->errorString().toStdString());
    // Each pass tries the socket, then waits up to 20 ms for the child to end: an early exit is
    // reported at once with its output, and the wait keeps the loop from spinning.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(m_socket)) {
        if (m_proc->waitForFinished(20))
            throw std::runtime_error("mirel_scmd ended before it listened: " + output().toStdString());
        if (std::chrono::steady_clock::now() > deadline) {
            // A throwing constructor does not run ~Scmd, so the daemon is ended here before the
            // error leaves.
            stop(2000);
            throw std::runtime_error("mirel_scmd did not listen: " + output().toStdString());
        }
    }
}

Scmd::~Scmd() { stop(); }

qint64 Scmd::pid() const { return m_proc->processId(); }

int Scmd::stop(int graceMs)
{
    if (m_proc->state() != QProcess::NotRunning) {
        m_proc->terminate();
        if (!m_proc->waitForFinished(graceMs)) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
    }
    // A process ended by a signal (a crash, or the KILL above) has CrashExit and gives -1.
    return m_proc->exitStatus() == QProcess::NormalExit ? m_proc->exitCode() : -1;
}

void Scmd::kill()
{
    // No TERM first, so the daemon gets no chance to tidy up.
    m_proc->kill();
    m_proc->waitForFinished(5000);
}

QByteArray Scmd::output() const
{
    QFile f(m_folder + "/scmd.out");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList Scmd::ownNetwork(const QStringList &argv)
{
    // The namespace lives only as long as the processes in it, so it goes when the wrapped command
    // and its children end.
    return QStringList{"unshare", "--net", "--"} + argv;
}

} // namespace mirel::test
