// Time from starting a tunnel to the first ping answered through it: the
// service (Mirel_svc under mirel_scmd) against wg-quick with wireguard-go, the
// same configuration in the same test namespaces, both started by a resident
// parent there and timed by the same pinger of this process. A run counts only
// when the target did not answer before the start and the peer's byte count
// afterwards holds the ping. Prints both medians, their ratio, the service's
// phases (from its ring log and the manager's status events) and its memory.
#include "manager.h"
#include "ringLog.h"
#include "scmd.h"
#include "statusLog.h"
#include "tunnelBench.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace mirel::test;
using namespace std::chrono_literals;
namespace scm = mirel::scm;

namespace {

// Times two ways of bringing up the same tunnel: the service started through the manager, and
// wg-quick driven through TunnelBench's shell. Each run measures from the start call to the first
// ping reply the peer actually carried. TunnelUpBench builds the Scmd with the bench's wrapping,
// then a Manager on its socket, the service entry, and a StatusLog watching that entry. runService
// and runWgQuick each follow the same steps: check that the target is silent, note the peer's
// received bytes, start a Pinger, start the tunnel, check the byte count grew, then take the
// tunnel down again. After all runs, main calls finish, then print, then stopManager.
const QString kBin = QStringLiteral(MIREL_BUILD_BINARY_DIR);

// The samples arrive by value, so sorting leaves the caller's list untouched. An empty list gives
// 0, and an even count averages the middle two: {3,1,4,2} sorts to {1,2,3,4} and gives (2+3)/2 =
// 2.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Gives the trimmed /proc/loadavg line, or "?" when it cannot be opened; print shows it beside the
// value main took before the first run.
QByteArray loadAverage()
{
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// The instant of the first ring-log line at or after `since` holding one of the texts.
std::int64_t ringLine(const std::vector<mirel::tunnel::RingLine> &lines, std::int64_t since, const QStringList &texts)
{
    // Lines are taken in the order readRingLog returns them, and the first match counts. Returning
    // 0 means not seen, which recordMilestones counts in m_missing.
    for (const auto &l : lines)
        if (l.timeNs >= since && std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return l.text.contains(t); }))
            return l.timeNs;
    return 0;
}

// One row of the phase table: the label print shows, and the ring-log texts, any one of which
// marks the phase.
struct Milestone {
    const char *name;
    QStringList ringTexts;  // empty: taken elsewhere
};

// recordMilestones takes index 0 from the status log, the second-to-last from the ping reply and
// the last from the first Running event; every other row comes from its ring texts. print shows
// each row's step from the seen row above it.
const Milestone kMilestones[] = {
    {"process started (manager: start pending)", {}},
    {"configuration loaded", {"Loaded configuration"}},
    {"adapter created", {"Created adapter"}},
    {"adapter configured (peers, up)", {"is up with"}},
    {"addresses, routes, MTU", {"configured (MTU"}},
    {"firewall and DNS", {"Set DNS servers", "Blocking all traffic"}},
    {"first handshake", {"Received handshake response"}},
    {"first answered ping", {}},
    {"running reported", {}},
};
// Also sizes m_at, which keeps one sample list per row.
constexpr size_t kMilestoneCount = std::size(kMilestones);

void mustNotAnswer(const TunnelBench &b, const char *when)
{
    // answers sends up to 50 pings, 20 ms apart, for 150 ms. Any reply means something already
    // reaches the target, so the whole benchmark stops rather than timing a tunnel that was not
    // needed.
    if (b.answers(150ms))
        throw std::runtime_error(std::string("the target answers with no tunnel (") + when + ")");
}

// A ping counts only when the peer received at least its size.
void mustHaveCarried(const TunnelBench &b, quint64 before, const char *who)
{
    // An answer only counts if the peer's received bytes for our key grew by at least one ping
    // packet since the count taken before the start.
    const quint64 after = b.peerReceived();
    if (after < before + quint64(Pinger::kPacketBytes))
        throw std::runtime_error(std::string("the peer received ") + std::to_string(after - before) +
                                 " bytes only through " + who + "'s tunnel");
}

// The service and wg-quick, started in turn, and what each run saw.
class TunnelUpBench {
public:
    TunnelUpBench();
    void runService();
    void runWgQuick();
    void print(int runs, const QByteArray &loadBefore) const;
    // finish removes the service entry from the manager. main calls it before print, and calls
    // stopManager last.
    void finish();
    void stopManager();
    // Both read the last sample, so they are only valid once each side has completed a run, as in
    // main's loop.
    double lastService() const { return m_service.back(); }
    double lastWgQuick() const { return m_wgQuick.back(); }

private:
    void recordMilestones(std::int64_t t0, std::int64_t answeredNs);

    // Members are built in this order: m_scmd and m_config read m_bench, and m_manager reads
    // m_scmd's socket. m_bench must therefore stay first, and benchScmd's wrap keeps a reference
    // to it.
    TunnelBench m_bench;
    Scmd m_scmd;
    scm::Manager m_manager;
    scm::ServiceConfig m_config;
    std::unique_ptr<StatusLog> m_status;  // follows the service, once made
    std::vector<double> m_service, m_wgQuick, m_wgQuickExit;
    // One sample list per milestone, indexed like kMilestones.
    std::vector<std::vector<double>> m_at = std::vector<std::vector<double>>(kMilestoneCount);
    TunnelMemory m_memory;
    // Counts, per milestone label, the runs in which it was not found. print then shows how many
    // runs that row's median rests on.
    std::map<QString, int> m_missing;
};

ScmdOptions benchScmd(const TunnelBench &bench)
{
    // The manager runs in the bench's folder, starts nothing on its own, and keeps its registry
    // there. Every command line it launches is wrapped by box first and then by local.
    return {.folder = bench.dir.path(),
            .arguments = {"--no-auto-start"},
            .environment = {"MIREL_REGISTRY_ROOT=" + bench.dir.path() + "/registry"},
            .wrap = [&bench](const QStringList &argv) { return bench.local.wrap(bench.box.wrap(argv)); }};
}

scm::ServiceConfig tunnelService(const TunnelBench &bench)
{
    // The entry's name is MIREL$ plus the tunnel name; it runs the built Mirel_svc on the
    // configuration file TunnelBench wrote.
    scm::ServiceConfig c;
    c.name = "MIREL$" + bench.tunnel;
    c.commandLine = {kBin + "/tunnel_service/Mirel_svc", "-service", "-config-file", bench.confPath};
    return c;
}

TunnelUpBench::TunnelUpBench()
    : m_scmd(benchScmd(m_bench)),
      m_manager(m_scmd.socket()),
      m_config(tunnelService(m_bench))
{
    m_manager.create(m_config);
    // The watch opens once the entry exists. StatusLog throws if its watch request gets no reply
    // within 5 s.
    m_status = std::make_unique<StatusLog>(m_scmd.socket(), m_config.name);
}

void TunnelUpBench::runService()
{
    mustNotAnswer(m_bench, "before the service");
    const quint64 rx = m_bench.peerReceived();
    // The pinger is already sending before t0 and the start call, so the first reply is caught as
    // soon as the tunnel carries it. t0 uses the same realtime clock as the reply, the ring log
    // and the status events.
    Pinger pinger(m_bench.local, TunnelBench::kTarget);
    pinger.start(30s);
    const std::int64_t t0 = realtimeNs();
    m_manager.start(m_config.name);
    const Pinger::Result r = pinger.wait();
    if (!r.answered)
        throw std::runtime_error("no answer through the service's tunnel");
    mustHaveCarried(m_bench, rx, "the service");
    m_service.push_back(ms(t0, r.answeredNs));
    // Running is awaited only after the ping, and the memory sample is then taken from the running
    // service's process id.
    if (!m_manager.waitForState(m_config.name, scm::State::Running, 30000).second)
        throw std::runtime_error("the service did not report running");
    m_memory.sample(m_manager.query(m_config.name).processId);
    // Taken after the stop: every line and event of the start is in by then.
    m_manager.control(m_config.name, scm::Control::Stop);
    m_manager.waitForState(m_config.name, scm::State::Stopped, 30000);
    recordMilestones(t0, r.answeredNs);
}

void TunnelUpBench::recordMilestones(std::int64_t t0, std::int64_t answeredNs)
{
    QFile f(m_bench.dir.path() + "/log.bin");
    f.open(QIODevice::ReadOnly);
    const auto lines = mirel::tunnel::readRingLog(f.readAll());
    // Index 0 is the first StartPending event since t0 that has a process id, the second-to-last
    // is the ping reply, and the last is the first Running event. A 0 from any of them counts that
    // row missing for this run.
    for (size_t i = 0; i < kMilestoneCount; ++i) {
        std::int64_t when = 0;
        if (i == 0)
            when = m_status->first(t0, [](const scm::ServiceStatus &s) {
                return s.state == scm::State::StartPending && s.processId != 0;
            });
        else if (i == kMilestoneCount - 2)
            when = answeredNs;
        else if (i == kMilestoneCount - 1)
            when = m_status->first(t0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Running; });
        else
            when = ringLine(lines, t0, kMilestones[i].ringTexts);
        if (when)
            m_at[i].push_back(ms(t0, when));
        else
            ++m_missing[QString::fromLatin1(kMilestones[i].name)];
    }
}

void TunnelUpBench::runWgQuick()
{
    mustNotAnswer(m_bench, "before wg-quick");
    // The shell starts before t0 and has already answered a no-op, so its own start-up is not
    // timed; startWgQuickUp only writes a command line.
    m_bench.prepareWgQuick();
    const quint64 rx = m_bench.peerReceived();
    Pinger pinger(m_bench.local, TunnelBench::kTarget);
    pinger.start(30s);
    const std::int64_t t0 = realtimeNs();
    m_bench.startWgQuickUp();
    const Pinger::Result r = pinger.wait();
    if (!r.answered) {
        m_bench.finishWgQuick();  // throws with what it said when it failed
        throw std::runtime_error("no answer through wg-quick's tunnel (" + std::to_string(r.sent) + " sent, " +
                                 std::to_string(r.refused) + " refused, " + std::strerror(r.lastError) + ")");
    }
    mustHaveCarried(m_bench, rx, "wg-quick");
    m_wgQuick.push_back(ms(t0, r.answeredNs));
    // wg-quick's exit is awaited after the answer and kept apart as its fully-up figure, which
    // print shows beside the service's running time.
    m_bench.finishWgQuick();
    m_wgQuickExit.push_back(ms(t0, realtimeNs()));
    // Down throws unless the interface has gone, so the next run starts with no tunnel left
    // behind.
    m_bench.wgQuickDown();
}

void TunnelUpBench::print(int runs, const QByteArray &loadBefore) const
{
    const double msSvc = median(m_service), msWg = median(m_wgQuick);
    std::printf("\nload average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
    std::printf("median over %d runs, start to first ping answered through the tunnel:\n"
                "  service %.1f ms, wg-quick %.1f ms, ratio service/wg-quick %.2f\n",
                runs, msSvc, msWg, msSvc / msWg);
    std::printf("  (until fully up: service reports running %.1f ms, wg-quick exits %.1f ms)\n",
                median(m_at[kMilestoneCount - 1]), median(m_wgQuickExit));
    std::printf("\nservice phases (median ms since the manager's start call; step from the line above):\n");
    // previous starts at 0, the start call, so the first seen row's step equals its own median.
    // Rows with no samples leave previous as it was, so the next step spans them.
    double previous = 0;
    for (size_t i = 0; i < kMilestoneCount; ++i) {
        const QString name = QString::fromLatin1(kMilestones[i].name);
        if (m_at[i].empty()) {
            std::printf("  %-42s      -   (not seen)\n", kMilestones[i].name);
            continue;
        }
        const double t = median(m_at[i]);
        // The seen-in note appears only on rows that were missed in at least one run.
        std::printf("  %-42s %7.1f  %+7.1f%s\n", kMilestones[i].name, t, t - previous,
                    m_missing.count(name) ? qPrintable(QStringLiteral("  (seen in %1 runs)").arg(m_at[i].size()))
                                          : "");
        previous = t;
    }
    std::printf("\nresident memory while the tunnel runs (median): Mirel_svc %.1f MiB, its watch process %.1f MiB,"
                " wireguard-go %.1f MiB\n",
                median(m_memory.service), median(m_memory.watch), median(m_memory.daemon));
}

void TunnelUpBench::finish()
{
    m_manager.remove(m_config.name);
}

void TunnelUpBench::stopManager()
{
    m_scmd.stop(15000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least 10 runs: a smaller argument, or one atoi cannot parse and turns into 0, is raised
    // to 10.
    const int runs = argc > 1 ? std::max(10, atoi(argv[1])) : 10;
    const QByteArray loadBefore = loadAverage();
    // Any exception, such as a target answering too early, a failed start, a missing reply or
    // bytes not carried, ends the benchmark with exit code 1 and no summary.
    try {
        TunnelUpBench bench;
        for (int i = 0; i < runs; ++i) {
            // Alternating which side goes first evens out what one leaves behind for the other.
            if (i % 2) {
                bench.runWgQuick();
                bench.runService();
            } else {
                bench.runService();
                bench.runWgQuick();
            }
            std::printf("run %2d: service %8.1f ms   wg-quick %8.1f ms\n", i + 1, bench.lastService(),
                        bench.lastWgQuick());
            std::fflush(stdout);
        }
        bench.finish();
        bench.print(runs, loadBefore);
        bench.stopManager();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-tunnel-up: %s\n", e.what());
        return 1;
    }
}
