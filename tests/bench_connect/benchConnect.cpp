// Connect time as the user sees it: from the press of "开始加速" on the home
// screen to the connected face, and from "停止加速" to the stopped face, with
// every step between, against wg-quick (wireguard-go) up and down of the same
// configuration text in the same namespaces, and one resolver update alone.
//
// The demo's world in namespaces of this program's own: the fake API and line
// servers on wireguard-go in a line namespace; the service manager (root, in a
// resolver sandbox, with a manager group), Xvfb and the client in a client
// namespace. The client runs as an unprivileged uid in the manager group; it
// prints what it sees with the instant (see connectClient.cpp). A run counts
// only when the line's tunnel address answers through the tunnel after
// "connected", the line received the ping, and nothing answers after the stop.
#include "coroTest.h"
#include "manager.h"
#include "ringLog.h"
#include "netns.h"
#include "scmd.h"
#include "statusLog.h"
#include "tunnelBench.h"
#include "users.h"

#include "dpapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace mirel::test;
using namespace std::chrono_literals;
namespace scm = mirel::scm;

namespace {

// Build-tree root, baked in at compile time. The trusted folder's programs, the client program,
// the fake servers and nativeCode's filter on mapped files are all found under it.
const QString kBin = QStringLiteral(MIREL_BUILD_BINARY_DIR);
const QString kClientIp = QStringLiteral("198.51.100.1");
const QString kApiIp = QStringLiteral("198.51.100.2");
// Number of line servers, and of "--line" arguments handed to the fake API. lineAddress,
// lineTunnelAddress and the index in m_lineIfs all share the index 0..kLines-1.
constexpr int kLines = 3;
constexpr int kLinePort = 7000;

QString lineAddress(int i) { return QStringLiteral("198.51.100.%1").arg(11 + i); }
// The third octet is i + 1, so each line has its own tunnel subnet inside the range that
// makeNetwork's nft rule rejects on the veth.
QString lineTunnelAddress(int i) { return QStringLiteral("10.201.%1.1").arg(i + 1); }


// Summary of one series of samples. median, low and high stay 0 when n is 0, and the printers show
// such a phase as "not seen".
struct Spread {
    double median = 0, low = 0, high = 0;
    size_t n = 0;
};

// Takes the vector by value so it can sort its own copy. An even count averages the two middle
// values: {4,1,3,2} sorts to {1,2,3,4} and gives median (2+3)/2 = 2.5, low 1, high 4.
Spread spread(std::vector<double> v)
{
    Spread s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

QByteArray loadAverage()
{
    QFile f("/proc/loadavg");
    // Printed before and after the runs so that timings can be read against the machine's load. A
    // file that cannot be opened reads as "?".
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// Starts a background process and returns it once its output matches ready. It throws, with
// everything the process printed, if the process ends first or 30 s pass. The predicate stops
// waiting as soon as the process dies, so a crash fails at once rather than after the timeout.
std::unique_ptr<Background> startAndWait(const QStringList &argv, const QString &what, const QRegularExpression &ready)
{
    auto p = std::make_unique<Background>(argv);
    if (!waitUntil([&] { return ready.match(QString::fromUtf8(p->output())).hasMatch() || !p->running(); }, 30s)
        || !p->running())
        throw std::runtime_error(what.toStdString() + " did not come up: " + p->output().toStdString());
    return p;
}

// First ring-log line at or after since whose text contains text. It returns 0 when there is none,
// and recordUp treats 0 as "not seen". Lines from earlier runs in the same log are skipped by the
// since bound.
std::int64_t ringLine(const std::vector<mirel::tunnel::RingLine> &lines, std::int64_t since, const QString &text)
{
    for (const auto &l : lines)
        if (l.timeNs >= since && l.text.contains(text))
            return l.timeNs;
    return 0;
}

// The client as the desktop user: its lines, and the commands it is given.
class Client {
public:
    // Runs the bench client program as kUserUid with the manager group as a supplementary group.
    // becomeUser runs in the forked child before exec, so only the child drops privileges.
    void start(const NetNs &ns, const QStringList &args, const QProcessEnvironment &env)
    {
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.setStandardErrorFile(env.value("HOME") + "/client.stderr");
        const Credentials who{.uid = kUserUid, .gid = kUserGid, .groups = {kManagerGid}};
        // The lambda captures who by value, because the modifier runs in the child after fork,
        // when this frame's locals may no longer be valid to reference.
        m_proc.setChildProcessModifier([who] { becomeUser(who); });
        // The child is made in the client's namespace (this thread's, meanwhile).
        NetNsScope in(ns);
        m_proc.start(kBin + "/tests/bin/mirel_bench_connect_client", args);
        if (!m_proc.waitForStarted(5000))
            throw std::runtime_error("cannot start the client");
    }
    ~Client()
    {
        // Closes the client's standard input first, then allows 10 s before killing it. A client
        // that already ended (after "quit") is left alone.
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.closeWriteChannel();
            if (!m_proc.waitForFinished(10000))
                m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }
    qint64 pid() const { return m_proc.processId(); }
    void send(const QByteArray &command)
    {
        // Commands are newline-terminated lines on the client's standard input: "start", "stop"
        // and "quit" are the ones sent here.
        m_proc.write(command + '\n');
        m_proc.waitForBytesWritten(5000);
    }
    // Lines until one that starts with word (which ends the batch); throws on
    // "failed" or an end. Meanwhile calls idle() between reads.
    QStringList until(const QString &word, std::chrono::milliseconds limit = 90s,
                      const std::function<void()> &idle = {})
    {
        // Every line read goes into the returned batch, including the one starting with word,
        // which is last. Lines before it are what marked() and logged() later search for instants.
        QStringList batch;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (m_proc.canReadLine()) {
                const QString line = QString::fromUtf8(m_proc.readLine()).trimmed();
                batch << line;
                // A line starting with "failed" throws at once. The message carries at most the 40
                // lines before it, to keep it readable.
                if (line.startsWith("failed"))
                    throw std::runtime_error("the client: " + line.toStdString() + "; it said before:\n" +
                                             batch.mid(std::max<qsizetype>(0, batch.size() - 40)).join('\n').toStdString());
                if (line.startsWith(word))
                    return batch;
            }
            if (m_proc.state() == QProcess::NotRunning)
                throw std::runtime_error("the client ended: " + batch.join('\n').right(2000).toStdString());
            // limit bounds the whole call, not the wait between lines. A client that keeps talking
            // but never says word still fails after 90 s by default.
            if (clock.elapsed() > limit.count())
                throw std::runtime_error("the client did not say " + word.toStdString());
            if (idle)
                idle();
            // The other children's pipes are read by the event loop.
            QCoreApplication::processEvents();
            // Waits at most 20 ms for the client's pipe, so idle() and the event loop run about
            // every 20 ms even while the client is silent.
            m_proc.waitForReadyRead(20);
        }
    }

private:
    QProcess m_proc;
};

// The instant of a client mark or log line in a batch (0: not there).
std::int64_t marked(const QStringList &batch, const QString &name, QString *detail = nullptr)
{
    for (const QString &l : batch) {
        const QStringList f = l.split(' ');
        if (f.size() >= 3 && f[0] == QLatin1String("mark") && f[1] == name) {
            if (detail)
                *detail = f.value(3);
            return f[2].toLongLong();
        }
    }
    return 0;
}
// Log lines read "log <instant> <text...>". The instant is the second space-separated field, and
// text may match anywhere in the line, including inside the instant.
std::int64_t logged(const QStringList &batch, const QString &text)
{
    for (const QString &l : batch)
        if (l.startsWith("log ") && l.contains(text))
            return l.section(' ', 1, 1).toLongLong();
    return 0;
}

// wg-quick and resolvconf in a shell that lives in the client's namespace and
// the manager's resolver sandbox: each command is one fork and exec, as the
// service's are under its manager.
class Shell {
public:
    // argv is the full wrapped command: the namespace wrapper, the sandbox wrapper, then sh.
    // Running "true" once proves the shell is up and answering before any timed command.
    Shell(const QStringList &argv, QString outFile) : m_outFile(std::move(outFile))
    {
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.start(argv.front(), argv.mid(1));
        if (!m_proc.waitForStarted(5000))
            throw std::runtime_error("cannot start the shell");
        run("true");
    }
    ~Shell()
    {
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(2000);
    }
    // Each command's output goes to m_outFile, overwritten per command. Only the "rc=<status>"
    // line reaches the pipe, which keeps finish()'s parsing to that one marker.
    void begin(const QString &line)
    {
        m_proc.write((line + " >'" + m_outFile + "' 2>&1; echo \"rc=$?\"\n").toUtf8());
        m_proc.waitForBytesWritten(5000);
    }
    // Reads until a complete "rc=…" line has arrived. It throws if the shell exits or timeoutMs
    // passes, and, on a non-zero status, with the command's output file appended. Only one command
    // may be outstanding between begin() and finish().
    void finish(int timeoutMs = 30000)
    {
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Also waiting for the trailing newline keeps "rc=1" from being read before its following
        // digits arrive.
        while (!out.contains("rc=") || !out.endsWith('\n')) {
            if (clock.elapsed() > timeoutMs || m_proc.state() != QProcess::Running)
                throw std::runtime_error("the shell did not finish its command");
            m_proc.waitForReadyRead(50);
            out += m_proc.readAll();
        }
        if (!out.contains("rc=0\n")) {
            QFile log(m_outFile);
            log.open(QIODevice::ReadOnly);
            throw std::runtime_error("a command failed: " + out.toStdString() + log.readAll().toStdString());
        }
    }
    void run(const QString &line)
    {
        begin(line);
        finish();
    }

private:
    QString m_outFile;
    QProcess m_proc;
};

// wireguard-go leaves its socket file behind when its namespace goes.
struct SocketFileRemover {
    QString path;
    ~SocketFileRemover() { QFile::remove(path); }
};

// Value of "key = value" in WireGuard configuration text, with the blanks around it trimmed. For a
// line "PrivateKey = abc " it returns "abc". A missing key gives an empty string, because
// captured() of a failed match is empty.
QString field(const QString &config, const QString &key)
{
    const QRegularExpression re("^" + key + R"(\s*=\s*(.*?)\s*$)", QRegularExpression::MultilineOption);
    return re.match(config).captured(1);
}

// One named step of a connect or disconnect, with one offset in ms from the press per run in which
// it was seen.
struct Phase {
    const char *name;
    std::vector<double> at{};  // ms since the press
};

void printPhases(const char *title, std::vector<Phase> &phases)
{
    std::printf("\n%s (ms since the press: median [lowest, highest]; step: from the line above)\n", title);
    // In the order they happen.
    std::stable_sort(phases.begin(), phases.end(), [](const Phase &a, const Phase &b) {
        if (a.at.empty() || b.at.empty())
            return !a.at.empty() && b.at.empty();
        return spread(a.at).median < spread(b.at).median;
    });
    double previous = 0;
    for (Phase &p : phases) {
        const Spread s = spread(p.at);
        if (!s.n) {
            std::printf("  %-52s       -   (not seen)\n", p.name);
            continue;
        }
        // The step is this median minus the previous printed median. The first row's step equals
        // its own median, because previous starts at 0.
        std::printf("  %-52s %7.1f [%6.1f, %6.1f]  step %+7.1f\n", p.name, s.median, s.low, s.high, s.median - previous);
        previous = s.median;
    }
}

// Bytes the line's interface has received from all its peers.
quint64 lineReceived(const NetNs &line, const QString &wgIf)
{
    quint64 sum = 0;
    // `wg show <if> transfer` prints one "peer<TAB>received<TAB>sent" line per peer. The second
    // column is summed. Blank lines contribute 0 because value(1) yields an empty array.
    for (const QByteArray &l : line.run({"wg", "show", wgIf, "transfer"}).out.split('\n'))
        sum += l.split('\t').value(1).toULongLong();
    return sum;
}

// Up to 50 requests 20 ms apart, stopped earlier by limit: a 100 ms limit allows only about five.
bool answers(const NetNs &ns, const QString &target, std::chrono::milliseconds limit)
{
    Pinger p(ns, target);
    return p.run(limit, 50, std::chrono::milliseconds(20)).answered;
}

// The native half's code and static data (symbols of mirel::wgnative, the
// service manager's client and the data protection), from every file of the
// build that the client process maps: the program and its libraries.
struct NativeCode {
    qint64 bytes = 0;
    QStringList files;  // those that hold any
};

NativeCode nativeCode(qint64 pid)
{
    QSet<QString> mapped;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (maps.open(QIODevice::ReadOnly))
        for (const QByteArray &l : maps.readAll().split('\n')) {
            // In /proc/<pid>/maps the path is the sixth field onward. simplified() collapses runs
            // of blanks so that section() counts fields correctly, and anonymous mappings give an
            // empty path that fails the prefix test.
            const QString path = QString::fromUtf8(l.simplified()).section(' ', 5);
            if (path.startsWith(kBin + "/"))
                mapped.insert(path);
        }
    NativeCode code;
    for (const QString &file : mapped) {
        // nm -S adds each symbol's size in hex, giving "address size type name". Symbols without a
        // size have only three fields and are skipped below.
        const ProcResult r = runCommand({"nm", "-C", "-S", "--defined-only", file}, 30000);
        qint64 sum = 0;
        for (const QByteArray &l : r.out.split('\n')) {
            const QList<QByteArray> f = l.split(' ');
            // Only text, read-only data, data and BSS symbols count, in either case (local or
            // global).
            if (f.size() < 4 || !QByteArray("tTrRdDbB").contains(f[2]))
                continue;
            // The name is taken from the raw line past the first three fields and their three
            // separators, not from f[3], because demangled C++ names contain spaces.
            const QByteArray name = l.mid(f[0].size() + f[1].size() + f[2].size() + 3);
            if (name.startsWith("mirel::wgnative::") || name.startsWith("mirel::scm::") || name.startsWith("mirel::dpapi::"))
                sum += f[1].toLongLong(nullptr, 16);
        }
        // Files without any counted symbols are left out of the list, so the printout names only
        // the build files that actually hold the native half.
        if (sum) {
            code.bytes += sum;
            code.files << QFileInfo(file).fileName();
        }
    }
    code.files.sort();
    return code;
}

// What one counted run measured.
struct Figures {
    // The order here must match upAt in recordUp entry for entry, since both are indexed together.
    // 17 names pair with 17 instants, and printPhases later re-sorts them by median.
    std::vector<Phase> up{{"\"connecting\" drawn"},
                          {"line-server exchange answered"},
                          {"service installed (manager answered)"},
                          {"protected configuration written"},
                          {"service started (manager: start pending)"},
                          {"plugin's start answered"},
                          {"configuration loaded (service)"},
                          {"wireguard-go ready (adapter created)"},
                          {"firewall in place"},
                          {"adapter up with its peer"},
                          {"DNS set (resolvconf done)"},
                          {"addresses, routes, MTU (waits for DNS)"},
                          {"first handshake"},
                          {"running (manager's status event)"},
                          {"\"connected\" stage at the home page"},
                          {"connected face drawn"},
                          {"  ... and grabbed from the screen"}};
    // Pairs with downAt in recordDown by index: six names, six instants.
    std::vector<Phase> down{{"line removed the peer"},
                            {"manager accepted STOP"},
                            {"tunnel gone (manager: stopped)"},
                            {"\"disconnected\" stage at the home page"},
                            {"stopped face drawn"},
                            {"  ... and grabbed from the screen"}};
    // One entry per counted run in each vector. printWgQuickAndResolver divides pressToFace[i] by
    // wqUp[i], so these must stay index-aligned.
    std::vector<double> pressToFace, stopToFace, wqUp, wqUpPing, wqDown, resolvAdd, resolvDel, shellTrip;
    std::vector<double> clientRss;
    TunnelMemory memory;
    // Lowest screen-match share seen across every grab. It starts at 1 and only falls through
    // std::min.
    double worstMatch = 1;
    long heapAtToolkit = 0;
    NativeCode native;
};

// The benchmark's world, made in the order of the members (and removed in
// the reverse order), then the runs.
class BenchConnect {
public:
    BenchConnect(int runs, QString screens) : m_runs(runs), m_screens(std::move(screens)) {}
    void run();

private:
    void prepareFolders();
    void makeNetwork();
    void startLines();
    void startApi();
    void startManager();
    void startDisplay();
    void startClient();
    void useLine(const QString &address);
    std::pair<std::int64_t, QStringList> connectRun(bool counted);
    std::pair<std::int64_t, QStringList> stopRun();
    void recordUp(std::int64_t t0, const QStringList &b, const std::vector<mirel::tunnel::RingLine> &ring);
    void recordDown(std::int64_t s0, const QStringList &sb);
    void wgQuickRun();
    void resolverRun();
    void countedRun(int run);
    void printResults();
    void copyApiLog();
    void tellWhy();

    // Members are destroyed in reverse order. The client, shell, manager connection and status log
    // go before the service manager, display, servers and namespaces they run in.
    const int m_runs;
    const QString m_screens;
    // Holds the copies of the tunnel program and its library. m_tunnels, m_home, the machine key
    // and the manager's folder are all paths inside it.
    std::unique_ptr<TrustedFolder> m_trusted;
    QString m_tunnels, m_home, m_machineKey;
    std::unique_ptr<NetNs> m_client, m_line;
    std::unique_ptr<Veth> m_veth;
    QString m_lineIf;
    std::unique_ptr<QTemporaryDir> m_work;
    std::vector<QString> m_lineIfs;
    std::vector<std::unique_ptr<Background>> m_lines;
    QStringList m_lineArgs;
    QString m_ca, m_apiUrl, m_sms;
    std::unique_ptr<Background> m_api;
    std::unique_ptr<ResolvSandbox> m_box;
    std::unique_ptr<Scmd> m_scmd;
    std::unique_ptr<Background> m_xvfb;
    QString m_display;
    QString m_tunnel, m_service;
    // Declared after m_scmd, m_xvfb and the servers, so the client is closed first when
    // BenchConnect is destroyed.
    std::unique_ptr<Client> m_desktop;
    // The line the client uses is the one chosen when "开始加速" is pressed.
    QString m_target, m_wgIf;
    std::unique_ptr<Shell> m_shell;
    std::unique_ptr<scm::Manager> m_manager;
    std::unique_ptr<StatusLog> m_status;
    // Plain configuration text recovered from the service's protected file in connectRun.
    // wgQuickRun feeds the same text to wg-quick.
    QString m_config;  // the text the client handed the service
    QString m_wq, m_wqConf;
    std::unique_ptr<SocketFileRemover> m_wqSocket;
    Figures m_fig;
};

void BenchConnect::prepareFolders()
{
    // The manager runs a group member's tunnel program only from a
    // root-owned folder nobody else may write.
    m_trusted = std::make_unique<TrustedFolder>(
        QStringList{kBin + "/tunnel_service/Mirel_svc", kBin + "/tunnel_service/libmirel.so"});
    if (!m_trusted->isValid())
        throw std::runtime_error("cannot make the trusted folder");
    m_tunnels = m_trusted->file("tunnels");
    m_home = m_trusted->file("home");
    QDir().mkpath(m_home);
    QDir().mkpath(m_screens);
    // The client runs as kUserUid, so its home and the screen-grab folder must be the user's to
    // write. A failed chown aborts the whole benchmark.
    for (const QString &d : {m_home, m_screens})
        if (::chown(QFile::encodeName(d).constData(), kUserUid, kUserGid) != 0)
            throw std::runtime_error("cannot hand a folder to the user");
    m_machineKey = m_trusted->file("machine.key");
    // Sets this process's machine-key path to the same file the manager and client receive.
    // connectRun's dpapi::unprotect reads the service's protected configuration in this process.
    qputenv("MIREL_DPAPI_MACHINE_KEY", QFile::encodeName(m_machineKey));
}

void BenchConnect::makeNetwork()
{
    m_client = std::make_unique<NetNs>(QStringLiteral("cc"));
    m_line = std::make_unique<NetNs>(QStringLiteral("cl"));
    const QString clientIf = uniqueName("vcc");
    m_lineIf = uniqueName("vcl");
    // The client side gets a /32, which gives it no connected subnet. The explicit onlink default
    // route below is its only way out, so everything leaves through the veth toward the line
    // namespace.
    m_veth = std::make_unique<Veth>(*m_client, clientIf, kClientIp + "/32", *m_line, m_lineIf, kApiIp + "/24");
    for (int i = 0; i < kLines; ++i)
        m_line->must({"ip", "addr", "add", lineAddress(i) + "/24", "dev", m_lineIf});
    m_client->must({"ip", "route", "add", "default", "via", kApiIp, "dev", clientIf, "onlink"});
    // The lines' tunnel addresses answer only through a tunnel.
    m_line->must({"nft", "-f", "-"}, 10000,
                 QStringLiteral("table inet mirel_bench_line {\n chain input {\n"
                                "  type filter hook input priority filter; policy accept;\n"
                                "  iifname \"%1\" ip daddr 10.201.0.0/16 reject with icmp type admin-prohibited\n"
                                " }\n}\n")
                     .arg(m_lineIf)
                     .toUtf8());
    // Scratch folder for the CA, the API log, the shell's output, the wg-quick configuration and
    // the pre-shared key.
    m_work = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/mirel-bench-connect-XXXXXX");
}

void BenchConnect::startLines()
{
    const QString fakes = kBin + "/tests/fakes/";
    for (int i = 0; i < kLines; ++i) {
        m_lineIfs.push_back(uniqueName("cwl"));
        m_lines.push_back(startAndWait(
            m_line->wrap({fakes + "mirel_fake_line", "--listen", lineAddress(i), "--port", QString::number(kLinePort),
                          "--wg-if", m_lineIfs.back(), "--wg-port", QString::number(51821 + i), "--wg-address",
                          lineTunnelAddress(i) + "/24", "--pool", QStringLiteral("10.201.%1.").arg(i + 1),
                          "--max-seconds", "3600"}),
            QStringLiteral("line server %1").arg(i), QRegularExpression("listening on")));
        // Must be complete before startApi: every "--line" argument is "address:port:tunnel
        // address" of one line, handed to the fake API.
        m_lineArgs << "--line" << QStringLiteral("%1:%2:%3").arg(lineAddress(i)).arg(kLinePort).arg(lineTunnelAddress(i));
    }
}

void BenchConnect::startApi()
{
    m_ca = m_work->path() + "/fake-api-ca.pem";
    const QRegularExpression apiListening(QStringLiteral("listening on (https://\\S+/api/)"));
    m_api = startAndWait(m_line->wrap(QStringList{kBin + "/tests/fakes/mirel_fake_api", "--listen", kApiIp, "--port",
                                                  "0", "--ca-out", m_ca, "--max-seconds", "3600"}
                                      + m_lineArgs),
                         QStringLiteral("the fake API"), apiListening);
    m_apiUrl = apiListening.match(QString::fromUtf8(m_api->output())).captured(1);
    // The client runs as another uid and is given m_ca and the SMS log path inside this folder.
    // The scratch folder and the CA are opened to other users.
    QFile::setPermissions(m_work->path(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_ca, QFile::Permissions(0x6444));
}

void BenchConnect::startManager()
{
    m_box = std::make_unique<ResolvSandbox>();
    // The manager runs in the client namespace inside the resolver sandbox, because the wrap
    // lambda nests both wrappers. It only runs the tunnel program from the trusted folder, and
    // members of kManagerGid may control it.
    m_scmd = std::make_unique<Scmd>(ScmdOptions{
        .folder = m_trusted->file("scm"),
        .arguments = {"--no-auto-start", "--manager-group", QString::number(kManagerGid), "--tunnel-program",
                      m_trusted->file("Mirel_svc"), "--tunnel-folder", m_tunnels},
        .environment = {"MIREL_DPAPI_MACHINE_KEY=" + m_machineKey, "MIREL_REGISTRY_ROOT=" + m_trusted->file("registry"),
                        "MIREL_EVENTLOG_FILE=" + m_trusted->file("events.jsonl")},
        .wrap = [this](const QStringList &argv) { return m_client->wrap(m_box->wrap(argv)); }});
    QFile::setPermissions(m_trusted->file("scm"), QFile::Permissions(0x7755));
}

void BenchConnect::startDisplay()
{
    // "-displayfd 1" makes Xvfb pick a free display and write its number on standard output, read
    // back below.
    m_xvfb = std::make_unique<Background>(
        m_client->wrap({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}));
    // Matches a line consisting only of digits, so that other output Xvfb prints does not pass for
    // the display number.
    const QRegularExpression displayLine(QStringLiteral("(?:^|\\n)(\\d+)\\n"));
    if (!waitUntil([&] { return displayLine.match(QString::fromUtf8(m_xvfb->output())).hasMatch() || !m_xvfb->running(); },
                   30s)
        || !m_xvfb->running())
        throw std::runtime_error("Xvfb did not come up: " + m_xvfb->output().toStdString());
    m_display = ":" + displayLine.match(QString::fromUtf8(m_xvfb->output())).captured(1);
    // The fake API's console (the SMS code) where the client can read it.
    m_sms = m_work->path() + "/api.log";
    // Written once here so the file exists before the client starts. copyApiLog then refreshes it
    // while the client waits for the SMS code.
    copyApiLog();
}

// Rewrites the whole file with all the API's output so far, rather than appending. Calling it
// repeatedly is therefore harmless.
void BenchConnect::copyApiLog()
{
    QFile f(m_sms);
    if (f.open(QIODevice::WriteOnly))
        f.write(m_api->output());
    // Runs even when opening failed. The client, as another uid, needs read access to a file root
    // created.
    f.setPermissions(QFile::Permissions(0x6444));
}

// What the pieces said, printed when a run fails.
void BenchConnect::tellWhy()
{
    // Opened without a check: if the client never wrote its standard error file, readAll gives an
    // empty section.
    QFile err(m_home + "/client.stderr");
    err.open(QIODevice::ReadOnly);
    std::fprintf(stderr, "the fake API's output ends:\n%s\nthe client's standard error ends:\n%s\n"
                         "the service manager's output ends:\n%s\n",
                 m_api->output().right(3000).constData(), err.readAll().right(3000).constData(),
                 m_scmd->output().right(3000).constData());
}

void BenchConnect::startClient()
{
    // A unique tunnel name keeps the interface, service and configuration files apart from any
    // leftovers. The service name is it with the "MIREL$" prefix.
    m_tunnel = uniqueName("bc");
    m_service = "MIREL$" + m_tunnel;
    // Starts from an empty environment rather than the system's, so the client sees only these
    // variables and root's settings do not leak into it.
    QProcessEnvironment env;
    env.insert("HOME", m_home);
    env.insert("XDG_CONFIG_HOME", m_home + "/config");
    env.insert("XDG_DATA_HOME", m_home + "/data");
    env.insert("XDG_RUNTIME_DIR", m_home + "/run");
    env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("LANG", "C.UTF-8");
    env.insert("MIREL_SCM_SOCKET", m_scmd->socket());
    env.insert("MIREL_TUNNEL_FOLDER", m_tunnels);
    env.insert("MIREL_SERVICE_PROGRAM", m_trusted->file("Mirel_svc"));
    env.insert("MIREL_DPAPI_MACHINE_KEY", m_machineKey);
    m_desktop = std::make_unique<Client>();
    m_desktop->start(*m_client,
                     {"--api", m_apiUrl, "--ca", m_ca, "--tunnel", m_tunnel, "--sms", m_sms, "--screens", m_screens}, env);
    // Waiting for "ready" covers login, during which the client reads the SMS code from m_sms.
    // Refreshing the log on every idle pass makes the code appear soon after the API prints it.
    const QStringList hello = m_desktop->until("ready", 120s, [this] { copyApiLog(); });
    // The "ready" line's second field is the line address the client chose.
    useLine(hello.last().section(' ', 1, 1));
    // Every "heap-at-toolkit <bytes>" line in the start-up batch overwrites the figure, so the
    // last one wins.
    for (const QString &l : hello)
        if (l.startsWith("heap-at-toolkit "))
            m_fig.heapAtToolkit = l.section(' ', 1, 1).toLong();
    std::printf("logged in on the home screen as uid %u (manager group %u)\n", kUserUid, kManagerGid);
    std::fflush(stdout);
}

// Finds i with lineAddress(i) == address. For the second line address it sets the target to
// lineTunnelAddress(1) and the interface to m_lineIfs[1]. Any other address throws.
void BenchConnect::useLine(const QString &address)
{
    for (int i = 0; i < kLines; ++i)
        if (lineAddress(i) == address) {
            m_target = lineTunnelAddress(i);
            m_wgIf = m_lineIfs[size_t(i)];
            return;
        }
    throw std::runtime_error("the client chose an unknown line: " + address.toStdString());
}

std::pair<std::int64_t, QStringList> BenchConnect::connectRun(bool counted)
{
    // Before each press, no tunnel address may answer. Without this, a leftover tunnel from an
    // earlier run could produce the ping proof below.
    for (int i = 0; i < kLines; ++i)
        if (answers(*m_client, lineTunnelAddress(i), 100ms))
            throw std::runtime_error("a line's tunnel address answers with no tunnel");
    m_desktop->send("start");
    const QStringList b = m_desktop->until("connected");
    QString address;
    // The press mark's detail is the line chosen at the press. It replaces the start-up choice
    // before the proof, so the check uses the right line's interface and target.
    const std::int64_t t0 = marked(b, "press", &address);
    useLine(address);
    // The proof: the tunnel carries a ping after "connected".
    const quint64 rx = lineReceived(*m_line, m_wgIf);
    if (!answers(*m_client, m_target, 3s))
        throw std::runtime_error("no answer through the tunnel after \"connected\"");
    if (lineReceived(*m_line, m_wgIf) < rx + 84)
        throw std::runtime_error("the line did not receive the ping");
    // The service's process id is taken while it is connected, for sampling its memory and that of
    // its descendants.
    const qint64 svc = m_manager->query(m_service).processId;
    if (counted) {
        m_fig.clientRss.push_back(residentKiB(m_desktop->pid()) / 1024.0);
        m_fig.memory.sample(svc);
    }
    // The client stores the service's configuration protected as "<tunnel>.conf.dpapi" in the
    // tunnel folder. It is read back in plain text for wgQuickRun.
    QFile f(m_tunnels + "/" + m_tunnel + ".conf.dpapi");
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("no protected configuration");
    m_config = QString::fromUtf8(mirel::dpapi::unprotect(f.readAll()).data);
    // Created after the first, uncounted connect, once the service exists, and then kept for every
    // later run.
    if (!m_status)
        m_status = std::make_unique<StatusLog>(m_scmd->socket(), m_service);
    return {t0, b};
}

std::pair<std::int64_t, QStringList> BenchConnect::stopRun()
{
    m_desktop->send("stop");
    const QStringList b = m_desktop->until("stopped");
    // The stop counts only once the line has dropped every peer, the tunnel interface is gone from
    // the client namespace and the target stops answering. Each check waits up to 10 s.
    if (!waitUntil([&] { return m_line->run({"wg", "show", m_wgIf, "peers"}).out.trimmed().isEmpty(); }, 10s))
        throw std::runtime_error("the line still has the peer after the stop");
    if (!waitUntil([&] { return !m_client->run({"ip", "link", "show", m_tunnel}).ok(); }, 10s))
        throw std::runtime_error("the tunnel's interface is still there after the stop");
    if (answers(*m_client, m_target, 300ms))
        throw std::runtime_error("the line's tunnel address answers after the stop");
    // The stop's reference instant is the "press-stop" mark, or 0 if the client did not print one.
    return {marked(b, "press-stop"), b};
}

void BenchConnect::recordUp(std::int64_t t0, const QStringList &b, const std::vector<mirel::tunnel::RingLine> &ring)
{
    QString match;
    const std::int64_t face = marked(b, "connected-drawn");
    // The grab mark's detail is the share of the gauge's pixels that matched its expected face.
    const std::int64_t grabbed = marked(b, "connected-grabbed", &match);
    m_fig.worstMatch = std::min(m_fig.worstMatch, match.toDouble());
    // Instants come from three sources: the client's marks and logs, the manager's status events
    // after t0, and the service's ring log after t0. Any that is 0 is skipped, so that phase just
    // gets no sample this run.
    const std::int64_t upAt[] = {
        marked(b, "connecting-drawn"),
        logged(b, "line exchange answered"),
        logged(b, "service installed"),
        logged(b, "configuration written"),
        m_status->first(t0, [](const scm::ServiceStatus &s) {
            // A start-pending status with a process id marks the service process as launched. An
            // earlier start-pending without one does not count.
            return s.state == scm::State::StartPending && s.processId != 0;
        }),
        logged(b, "start answered"),
        ringLine(ring, t0, "Loaded configuration"),
        ringLine(ring, t0, "Created adapter"),
        ringLine(ring, t0, "Blocking all traffic"),
        ringLine(ring, t0, "is up with"),
        ringLine(ring, t0, "Set DNS servers"),
        ringLine(ring, t0, "configured (MTU"),
        ringLine(ring, t0, "Received handshake response"),
        m_status->first(t0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Running; }),
        logged(b, "home page stage connected"),
        face,
        grabbed,
    };
    for (size_t i = 0; i < m_fig.up.size(); ++i)
        if (upAt[i])
            m_fig.up[i].at.push_back(ms(t0, upAt[i]));
    // Pushed for every counted run, even if the face mark was missing, which keeps pressToFace
    // aligned with wqUp by index.
    m_fig.pressToFace.push_back(ms(t0, face));
}

void BenchConnect::recordDown(std::int64_t s0, const QStringList &sb)
{
    QString stopMatch;
    const std::int64_t stopped = marked(sb, "stopped-drawn");
    const std::int64_t stopGrab = marked(sb, "stopped-grabbed", &stopMatch);
    m_fig.worstMatch = std::min(m_fig.worstMatch, stopMatch.toDouble());
    const std::int64_t downAt[] = {
        logged(sb, "line removed the peer"),
        logged(sb, "stop answered"),
        m_status->first(s0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Stopped; }),
        logged(sb, "home page stage disconnected"),
        stopped,
        stopGrab,
    };
    for (size_t i = 0; i < m_fig.down.size(); ++i)
        if (downAt[i])
            m_fig.down[i].at.push_back(ms(s0, downAt[i]));
    m_fig.stopToFace.push_back(ms(s0, stopped));
}

// wg-quick of the same text, its DNS line included. The line's part (the
// peer the exchange made) is done here by hand.
void BenchConnect::wgQuickRun()
{
    {
        QFile f(m_wqConf);
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(m_config.toUtf8());
    }
    // The line's side has to be done by hand here: the client's public key is derived from the
    // configuration's private key with `wg pubkey`. The peer is added with the same pre-shared key
    // and the client's address as its only allowed IP.
    const QString pub = QString::fromUtf8(
        mustRun({"wg", "pubkey"}, 5000, field(m_config, "PrivateKey").toUtf8() + "\n").out.trimmed());
    const QString address = field(m_config, "Address").section('/', 0, 0);
    const QString pskFile = m_work->path() + "/psk";
    {
        QFile f(pskFile);
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(field(m_config, "PresharedKey").toUtf8() + "\n");
    }
    m_line->must({"wg", "set", m_wgIf, "peer", pub, "preshared-key", pskFile, "allowed-ips", address + "/32"});
    // The peer now exists on the line, but with no client tunnel up the target must still not
    // answer.
    if (answers(*m_client, m_target, 150ms))
        throw std::runtime_error("the target answers before wg-quick");
    const quint64 rx = lineReceived(*m_line, m_wgIf);
    // The pinger starts before wg-quick, so its first answer marks the moment the tunnel actually
    // carried traffic. That instant is reported apart from the moment wg-quick exits.
    Pinger pinger(*m_client, m_target);
    pinger.start(30s);
    const std::int64_t w0 = realtimeNs();
    m_shell->begin("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick up '" + m_wqConf + "'");
    // Waited on before the shell. The pinger's 30 s limit bounds this wait, and wg-quick's exit is
    // then collected by finish().
    const Pinger::Result r = pinger.wait();
    m_shell->finish();
    const std::int64_t w1 = realtimeNs();
    if (!r.answered)
        throw std::runtime_error("no answer through wg-quick's tunnel");
    if (lineReceived(*m_line, m_wgIf) < rx + quint64(Pinger::kPacketBytes))
        throw std::runtime_error("the line did not receive wg-quick's ping");
    m_fig.wqUpPing.push_back(ms(w0, r.answeredNs));
    m_fig.wqUp.push_back(ms(w0, w1));
    const std::int64_t d0 = realtimeNs();
    m_shell->run("wg-quick down '" + m_wqConf + "'");
    m_fig.wqDown.push_back(ms(d0, realtimeNs()));
    if (!waitUntil([&] { return !m_client->run({"ip", "link", "show", m_wq}).ok(); }, 5s))
        throw std::runtime_error("wg-quick down left its interface");
    if (answers(*m_client, m_target, 300ms))
        throw std::runtime_error("the target answers after wg-quick down");
    // Removing the hand-made peer leaves the line as the service's stop left it, ready for the
    // next counted run.
    m_line->must({"wg", "set", m_wgIf, "peer", pub, "remove"});
}

// One resolver update by itself (and the shell's own round trip).
void BenchConnect::resolverRun()
{
    // A plain "true" measures the shell's own round trip, so the resolver figures below can be
    // read net of it.
    std::int64_t r0 = realtimeNs();
    m_shell->run("true");
    m_fig.shellTrip.push_back(ms(r0, realtimeNs()));
    r0 = realtimeNs();
    // Adds, then removes, a resolver record for a nameserver inside the same sandbox the service
    // uses.
    m_shell->run("printf 'nameserver " + m_target + "\\n' | resolvconf -a mirelbench -m 0 -x");
    m_fig.resolvAdd.push_back(ms(r0, realtimeNs()));
    r0 = realtimeNs();
    m_shell->run("resolvconf -d mirelbench -f");
    m_fig.resolvDel.push_back(ms(r0, realtimeNs()));
}

void BenchConnect::countedRun(int run)
{
    // Order matters. The service's tunnel is fully stopped before wg-quick brings up its own
    // tunnel to the same line. The ring log is read only after the stop, so it holds the whole
    // connect.
    const auto [t0, b] = connectRun(true);
    const auto [s0, sb] = stopRun();
    QFile rf(m_tunnels + "/log.bin");
    rf.open(QIODevice::ReadOnly);
    recordUp(t0, b, mirel::tunnel::readRingLog(rf.readAll()));
    recordDown(s0, sb);
    wgQuickRun();
    resolverRun();
    std::printf("run %2d: press -> connected face %7.1f ms, stop -> stopped face %7.1f ms;"
                "  wg-quick up %7.1f ms, down %7.1f ms\n",
                run, m_fig.pressToFace.back(), m_fig.stopToFace.back(), m_fig.wqUp.back(), m_fig.wqDown.back());
    std::fflush(stdout);
}

void printWgQuickAndResolver(const Figures &fig, int runs)
{
    // Each figure's median and range over all counted runs.
    const Spread pf = spread(fig.pressToFace), sf = spread(fig.stopToFace), wu = spread(fig.wqUp),
                 wd = spread(fig.wqDown), wp = spread(fig.wqUpPing), ra = spread(fig.resolvAdd),
                 rd = spread(fig.resolvDel), st = spread(fig.shellTrip);
    std::printf("\nwg-quick (wireguard-go) of the same configuration text, its DNS line included:\n"
                "  up   %7.1f [%6.1f, %6.1f] ms to its exit (first ping answered at %.1f ms)\n"
                "  down %7.1f [%6.1f, %6.1f] ms to its exit\n",
                wu.median, wu.low, wu.high, wp.median, wd.median, wd.low, wd.high);
    std::printf("one resolver update by itself (resolvconf -a / -d, in the same sandbox): %.1f [%.1f, %.1f] ms / "
                "%.1f [%.1f, %.1f] ms (the shell's round trip alone %.1f ms)\n",
                ra.median, ra.low, ra.high, rd.median, rd.low, rd.high, st.median);
    // Example: a 400 ms press-to-face against an 800 ms wg-quick up prints 0.50.
    std::printf("\nmedian over %d runs: press -> connected face %.1f ms = %.2f x wg-quick up (target 0.5);\n"
                "                     stop -> stopped face %.1f ms = %.2f x wg-quick down (target 0.5)\n",
                runs, pf.median, pf.median / wu.median, sf.median, sf.median / wd.median);
    // Each run against the wg-quick run beside it: steadier when the machine's load changes.
    std::vector<double> upRatio, downRatio;
    // Relies on countedRun pushing exactly one pressToFace, stopToFace, wqUp and wqDown entry per
    // run.
    for (size_t i = 0; i < fig.pressToFace.size(); ++i) {
        upRatio.push_back(fig.pressToFace[i] / fig.wqUp[i]);
        downRatio.push_back(fig.stopToFace[i] / fig.wqDown[i]);
    }
    const Spread ur = spread(upRatio), dr = spread(downRatio);
    std::printf("run by run against the wg-quick run beside it: up %.2f [%.2f, %.2f], down %.2f [%.2f, %.2f]\n",
                ur.median, ur.low, ur.high, dr.median, dr.low, dr.high);
}

void printMemory(const Figures &fig)
{
    // Medians of the per-run samples taken while connected in connectRun. TunnelMemory splits the
    // service's process tree into service, watch process and wireguard-go.
    std::printf("\nresident memory while connected (median): client %.1f MiB, Mirel_svc %.1f MiB, its watch process"
                " %.1f MiB, wireguard-go %.1f MiB\n",
                spread(fig.clientRss).median, spread(fig.memory.service).median, spread(fig.memory.watch).median,
                spread(fig.memory.daemon).median);
    std::printf("the native half lives in the client process: its code and static data (symbols of mirel::wgnative,"
                " mirel::scm, mirel::dpapi in %s, mapped by the client) %.1f KiB at most resident; the heap its"
                " registration took %.1f KiB (more comes with its service-manager connection)\n",
                qPrintable(fig.native.files.join(", ")), fig.native.bytes / 1024.0, fig.heapAtToolkit / 1024.0);
}

void BenchConnect::printResults()
{
    printPhases("connect: press of \"开始加速\" to the connected face", m_fig.up);
    printPhases("disconnect: press of \"停止加速\" to the stopped face", m_fig.down);
    printWgQuickAndResolver(m_fig, m_runs);
    std::printf("every run: a ping through the tunnel answered after \"connected\" and the line received it;"
                " nothing answered after the stop; the gauge on the screen matched its face in at least %.1f%% of"
                " its pixels\n", m_fig.worstMatch * 100);
    printMemory(m_fig);
    std::printf("screen grabs of the first runs: %s/connected.png, %s/stopped.png\n", qPrintable(m_screens),
                qPrintable(m_screens));
}

void BenchConnect::run()
{
    // Builds the world in member order. Each step uses what the ones before it made: folders,
    // namespaces, lines, the API, the manager, then the display.
    prepareFolders();
    makeNetwork();
    startLines();
    startApi();
    startManager();
    startDisplay();
    try {
        startClient();
        // The shell is nested in the same namespace and resolver sandbox wrappers as the manager,
        // so wg-quick and resolvconf run where the service runs.
        m_shell = std::make_unique<Shell>(m_client->wrap(m_box->wrap({"sh"})), m_work->path() + "/shell.out");
        m_manager = std::make_unique<scm::Manager>(m_scmd->socket());
        // One round first, not counted: the service exists from then on, so
        // its status events can be followed from the start of each run.
        connectRun(false);
        stopRun();
        // wg-quick's interface name is unique too. The remover is created now so its socket path
        // is cleaned up however the runs end.
        m_wq = uniqueName("bq");
        m_wqConf = m_work->path() + "/" + m_wq + ".conf";
        m_wqSocket = std::make_unique<SocketFileRemover>(SocketFileRemover{"/var/run/wireguard/" + m_wq + ".sock"});
        for (int run = 1; run <= m_runs; ++run)
            countedRun(run);
        // While the client still runs: the files it maps.
        m_fig.native = nativeCode(m_desktop->pid());
        // Sent after nativeCode has read the client's mappings, because /proc/<pid>/maps
        // disappears once the client exits.
        m_desktop->send("quit");
        printResults();
        // The status log follows the manager's socket, so it is dropped before the manager is
        // stopped.
        m_status.reset();
        m_scmd->stop(20000);
    } catch (...) {
        // Any failure prints the tails of the API's, the client's and the manager's output, then
        // is rethrown to main.
        tellWhy();
        throw;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least one run: a non-numeric or zero argument makes atoi return 0, which becomes 1.
    // Without an argument there are 10 runs.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const QString screens = argc > 2 ? QString::fromLocal8Bit(argv[2]) : kBin + "/bench-connect";
    // Namespaces, the trusted root-owned folder and dropping to another uid all need root. Exit
    // status 2 separates this from a failed run, which returns 1.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench-connect: run as root (namespaces, the service manager)\n");
        return 2;
    }
    const QByteArray loadBefore = loadAverage();
    try {
        // The temporary object is destroyed before the catch runs, so the whole world is torn down
        // before the error is printed.
        BenchConnect(runs, screens).run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-connect: %s\n", e.what());
        return 1;
    }
    std::printf("load average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
    return 0;
}
