// mirel_scmd: the service-manager daemon.
//   mirel_scmd [--socket PATH] [--db DIR] [--no-auto-start]
//              [--manager-group GROUP [--tunnel-program PATH] [--tunnel-folder DIR]]
// Defaults come from $MIREL_SCM_SOCKET / $MIREL_SCM_DB, else /run/mirel/scm.sock
// and /var/lib/mirel/scm. Without a manager group only root manages services.
#include "scmDaemon.h"
#include "scmLogging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Signals arrive on a descriptor so that shutdown runs on the event loop.
sigset_t blockShutdownSignals()
{
    // Blocked before QCoreApplication starts any thread, so every thread inherits the mask and the
    // signals stay pending until signalfd reads them instead of running an asynchronous handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Writing to a client that has gone then fails on that write rather than killing the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

// The daemon's options from the command line; nullopt (said why) when refused.
std::optional<mirel::scm::DaemonOptions> daemonOptions(const QCoreApplication &app, bool *autoStart)
{
    QCommandLineParser parser;
    parser.setApplicationDescription("Service manager");
    parser.addHelpOption();
    QCommandLineOption socketOpt("socket", "Socket path.", "path", mirel::scm::defaultSocketPath());
    QCommandLineOption dbOpt("db", "Database folder.", "dir", mirel::scm::defaultDatabasePath());
    QCommandLineOption pipeOpt("pipe-timeout-ms", "Time a started service has to connect.", "ms", "30000");
    QCommandLineOption controlOpt("control-timeout-ms", "Time a control handler has to return.", "ms", "30000");
    QCommandLineOption bootLockOpt("boot-lock-ms", "Longest time the boot start holds the database lock.", "ms",
                                   "30000");
    QCommandLineOption shutdownOpt("shutdown-timeout-ms", "Time services have to stop at shutdown.", "ms", "20000");
    QCommandLineOption noAutoOpt("no-auto-start", "Do not start the services of start type auto.");
    QCommandLineOption groupOpt("manager-group", "Group (name or id) whose members may manage the tunnel services.",
                                "group");
    QCommandLineOption programOpt("tunnel-program", "The tunnel service program.", "path",
                                  QCoreApplication::applicationDirPath() + "/Mirel_svc");
    QCommandLineOption folderOpt("tunnel-folder", "Folder of the tunnels' configuration files.", "dir",
                                 "/var/lib/mirel/tunnels");
    parser.addOptions(
        {socketOpt, dbOpt, pipeOpt, controlOpt, bootLockOpt, shutdownOpt, noAutoOpt, groupOpt, programOpt, folderOpt});
    // process handles --help and unknown options itself, ending the program before any value is
    // read.
    parser.process(app);

    mirel::scm::DaemonOptions opt;
    opt.socketPath = parser.value(socketOpt);
    opt.databasePath = parser.value(dbOpt);
    // toInt gives 0 for text that is not a number, so a malformed timeout becomes zero rather than
    // a refusal.
    opt.pipeTimeoutMs = parser.value(pipeOpt).toInt();
    opt.controlTimeoutMs = parser.value(controlOpt).toInt();
    opt.bootLockMs = parser.value(bootLockOpt).toInt();
    opt.shutdownTimeoutMs = parser.value(shutdownOpt).toInt();
    if (parser.isSet(groupOpt)) {
        // A group that parseGroup cannot resolve stops the start, rather than running with no
        // manager group.
        opt.tunnels.group = mirel::scm::parseGroup(parser.value(groupOpt));
        if (!opt.tunnels.group) {
            qCCritical(mirel::scm::lcScm).noquote() << "cannot start: no group" << parser.value(groupOpt);
            return std::nullopt;
        }
    }
    // Made absolute and normalised, so that "tunnels/../x" given from /srv becomes /srv/x and
    // later comparisons see one spelling.
    opt.tunnels.program = QDir::cleanPath(QDir(parser.value(programOpt)).absolutePath());
    opt.tunnels.folder = QDir::cleanPath(QDir(parser.value(folderOpt)).absolutePath());
    *autoStart = !parser.isSet(noAutoOpt);
    return opt;
}

} // namespace

int main(int argc, char **argv)
{
    const sigset_t set = blockShutdownSignals();
    QCoreApplication app(argc, argv);
    bool autoStart = true;
    const std::optional<mirel::scm::DaemonOptions> options = daemonOptions(app, &autoStart);
    if (!options)
        return 1;
    const mirel::scm::DaemonOptions &opt = *options;

    // Reads the signals blocked above; non-blocking, so the drain loop below ends once none are
    // left.
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    mirel::scm::ScmDaemon daemon(opt);
    QString error;
    if (!daemon.begin(&error)) {
        qCCritical(mirel::scm::lcScm).noquote() << "cannot start:" << error;
        return 1;
    }
    QSocketNotifier notifier(sfd, QSocketNotifier::Read);
    // Each wake-up drains every queued record, then asks for shutdown; a signal arriving during
    // shutdown calls shutdown again.
    QObject::connect(&notifier, &QSocketNotifier::activated, &daemon, [&daemon, sfd] {
        signalfd_siginfo info;
        while (::read(sfd, &info, sizeof(info)) == sizeof(info)) {
        }
        daemon.shutdown();
    });
    // Auto services start only after begin has taken the locks and the socket listens, so their
    // dispatchers can connect.
    if (autoStart)
        daemon.startAutoServices();
    // Flushed at once, so the line appears before the event loop starts even when stdout is a
    // fully buffered pipe.
    std::fprintf(stdout, "mirel_scmd: listening on %s\n", qPrintable(opt.socketPath));
    std::fflush(stdout);
    return app.exec();
}
