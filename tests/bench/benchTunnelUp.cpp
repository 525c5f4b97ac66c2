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
#include <mutex>
#include <vector>

using namespace mirel::test;
using namespace std::chrono_literals;
namespace scm = mirel::scm;

namespace {

const QString kBin = QStringLiteral(MIREL_BUILD_BINARY_DIR);

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QByteArray loadAverage()
{
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// The instant of the first ring-log line at or after `since` holding one of the texts.
std::int64_t ringLine(const std::vector<mirel::tunnel::RingLine> &lines, std::int64_t since, const QStringList &texts)
{
    for (const auto &l : lines)
        if (l.timeNs >= since && std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return l.text.contains(t); }))
            return l.timeNs;
    return 0;
}

struct Milestone {
    const char *name;
    QStringList ringTexts;  // empty: taken elsewhere
};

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
constexpr size_t kMilestoneCount = std::size(kMilestones);

void mustNotAnswer(const TunnelBench &b, const char *when)
{
    if (b.answers(150ms))
        throw std::runtime_error(std::string("the target answers with no tunnel (") + when + ")");
}

// A ping counts only when the peer received at least its size.
void mustHaveCarried(const TunnelBench &b, quint64 before, const char *who)
{
    const quint64 after = b.peerReceived();
    if (after < before + quint64(Pinger::kPacketBytes))
        throw std::runtime_error(std::string("the peer received ") + std::to_string(after - before) +
                                 " bytes only through " + who + "'s tunnel");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(10, atoi(argv[1])) : 10;
    const QByteArray loadBefore = loadAverage();
    try {
        TunnelBench bench;
        Scmd scmd({.folder = bench.dir.path(),
                   .arguments = {"--no-auto-start"},
                   .environment = {"MIREL_REGISTRY_ROOT=" + bench.dir.path() + "/registry"},
                   .wrap = [&](const QStringList &argv) { return bench.local.wrap(bench.box.wrap(argv)); }});
        const QString socket = scmd.socket();
        scm::Manager m(socket);
        scm::ServiceConfig c;
        c.name = "MIREL$" + bench.tunnel;
        c.commandLine = {kBin + "/tunnel_service/Mirel_svc", "-service", "-config-file", bench.confPath};
        m.create(c);
        StatusLog status(socket, c.name);

        std::vector<double> service, wgQuick, wgQuickExit;
        std::vector<std::vector<double>> at(kMilestoneCount);
        TunnelMemory memory;
        std::map<QString, int> missing;

        auto runService = [&] {
            mustNotAnswer(bench, "before the service");
            const quint64 rx = bench.peerReceived();
            Pinger pinger(bench.local, TunnelBench::kTarget);
            pinger.start(30s);
            const std::int64_t t0 = realtimeNs();
            m.start(c.name);
            const Pinger::Result r = pinger.wait();
            if (!r.answered)
                throw std::runtime_error("no answer through the service's tunnel");
            mustHaveCarried(bench, rx, "the service");
            service.push_back(ms(t0, r.answeredNs));
            if (!m.waitForState(c.name, scm::State::Running, 30000).second)
                throw std::runtime_error("the service did not report running");

            const qint64 pid = m.query(c.name).processId;
            memory.sample(pid);

            // Taken after the stop: every line and event of the start is in by then.
            m.control(c.name, scm::Control::Stop);
            m.waitForState(c.name, scm::State::Stopped, 30000);
            QFile f(bench.dir.path() + "/log.bin");
            f.open(QIODevice::ReadOnly);
            const auto lines = mirel::tunnel::readRingLog(f.readAll());
            for (size_t i = 0; i < kMilestoneCount; ++i) {
                std::int64_t when = 0;
                if (i == 0)
                    when = status.first(t0, [](const scm::ServiceStatus &s) {
                        return s.state == scm::State::StartPending && s.processId != 0;
                    });
                else if (i == kMilestoneCount - 2)
                    when = r.answeredNs;
                else if (i == kMilestoneCount - 1)
                    when = status.first(t0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Running; });
                else
                    when = ringLine(lines, t0, kMilestones[i].ringTexts);
                if (when)
                    at[i].push_back(ms(t0, when));
                else
                    ++missing[QString::fromLatin1(kMilestones[i].name)];
            }
        };

        auto runWgQuick = [&] {
            mustNotAnswer(bench, "before wg-quick");
            bench.prepareWgQuick();
            const quint64 rx = bench.peerReceived();
            Pinger pinger(bench.local, TunnelBench::kTarget);
            pinger.start(30s);
            const std::int64_t t0 = realtimeNs();
            bench.startWgQuickUp();
            const Pinger::Result r = pinger.wait();
            if (!r.answered) {
                bench.finishWgQuick();  // throws with what it said when it failed
                throw std::runtime_error("no answer through wg-quick's tunnel (" + std::to_string(r.sent) + " sent, " +
                                         std::to_string(r.refused) + " refused, " + std::strerror(r.lastError) + ")");
            }
            mustHaveCarried(bench, rx, "wg-quick");
            wgQuick.push_back(ms(t0, r.answeredNs));
            bench.finishWgQuick();
            wgQuickExit.push_back(ms(t0, realtimeNs()));
            bench.wgQuickDown();
        };

        for (int i = 0; i < runs; ++i) {
            // Alternating which side goes first evens out what one leaves behind for the other.
            if (i % 2) {
                runWgQuick();
                runService();
            } else {
                runService();
                runWgQuick();
            }
            std::printf("run %2d: service %8.1f ms   wg-quick %8.1f ms\n", i + 1, service.back(), wgQuick.back());
            std::fflush(stdout);
        }
        m.remove(c.name);

        const double msSvc = median(service), msWg = median(wgQuick);
        std::printf("\nload average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
        std::printf("median over %d runs, start to first ping answered through the tunnel:\n"
                    "  service %.1f ms, wg-quick %.1f ms, ratio service/wg-quick %.2f\n",
                    runs, msSvc, msWg, msSvc / msWg);
        std::printf("  (until fully up: service reports running %.1f ms, wg-quick exits %.1f ms)\n",
                    median(at[kMilestoneCount - 1]), median(wgQuickExit));
        std::printf("\nservice phases (median ms since the manager's start call; step from the line above):\n");
        double previous = 0;
        for (size_t i = 0; i < kMilestoneCount; ++i) {
            const QString name = QString::fromLatin1(kMilestones[i].name);
            if (at[i].empty()) {
                std::printf("  %-42s      -   (not seen)\n", kMilestones[i].name);
                continue;
            }
            const double t = median(at[i]);
            std::printf("  %-42s %7.1f  %+7.1f%s\n", kMilestones[i].name, t, t - previous,
                        missing.count(name) ? qPrintable(QStringLiteral("  (seen in %1 runs)").arg(at[i].size()))
                                            : "");
            previous = t;
        }
        std::printf("\nresident memory while the tunnel runs (median): Mirel_svc %.1f MiB, its watch process %.1f MiB,"
                    " wireguard-go %.1f MiB\n",
                    median(memory.service), median(memory.watch), median(memory.daemon));
        scmd.stop(15000);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-tunnel-up: %s\n", e.what());
        return 1;
    }
}
