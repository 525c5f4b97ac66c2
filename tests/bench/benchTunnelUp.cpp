// Time from starting a tunnel to the first ping answered through it: the
// service (Mirel_svc under mirel_scmd) against wg-quick with wireguard-go, the
// same configuration in the same test namespaces. Prints both medians and
// their ratio. Everything runs in namespaces made here and removed after.
#include "manager.h"
#include "netns.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mirel::test;
namespace scm = mirel::scm;

namespace {

const QString kBin = QStringLiteral(MIREL_BUILD_BINARY_DIR);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pings every 5 ms until the first answer (30 s at most).
bool firstPing(const NetNs &ns, const QString &to)
{
    return ns.run({"ping", "-n", "-q", "-i", "0.005", "-c", "1", "-w", "30", to}, 35000).ok();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(10, atoi(argv[1])) : 10;
    try {
        QTemporaryDir dir(QDir::tempPath() + "/mirel-bench-XXXXXX");
        NetNs local("bl"), remote("br");
        Veth uplink(local, "up0", "198.51.100.1/24", remote, "up1", "198.51.100.2/24");
        local.must({"ip", "route", "add", "default", "via", "198.51.100.2"});
        const WgKeyPair ours = WgKeyPair::generate(), theirs = WgKeyPair::generate();
        WgPeer peer(remote, {uniqueName("bp"), theirs, "10.206.0.1/24", 51820, ours.publicKey, "10.206.0.2/32", {}});
        ResolvSandbox box;
        const QString tunnel = uniqueName("bt");
        const QString confPath = dir.path() + "/" + tunnel + ".conf";
        {
            QFile f(confPath);
            f.open(QIODevice::WriteOnly);
            f.write(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.206.0.2/32\nDNS = 198.51.100.2\nMTU = 1420\n\n"
                                   "[Peer]\nPublicKey = %2\nAllowedIPs = 10.206.0.0/24\nEndpoint = 198.51.100.2:51820\n"
                                   "PersistentKeepalive = 16\n")
                        .arg(ours.privateKey, theirs.publicKey)
                        .toUtf8());
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        const QString socket = dir.path() + "/scm.sock";
        Background scmd(local.wrap(box.wrap({kBin + "/platform/scm/mirel_scmd", "--socket", socket, "--db",
                                             dir.path() + "/db", "--no-auto-start"})),
                        {"MIREL_REGISTRY_ROOT=" + dir.path() + "/registry"});
        for (int i = 0; i < 250 && !scmd.output().contains("listening"); ++i)
            QThread::msleep(20);
        scm::Manager m(socket);
        scm::ServiceConfig c;
        c.name = "MIREL$" + tunnel;
        c.commandLine = {kBin + "/tunnel_service/Mirel_svc", "-service", "-config-file", confPath};
        m.create(c);

        std::vector<double> service, wgQuick;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            m.start(c.name);
            if (!firstPing(local, "10.206.0.1"))
                throw std::runtime_error("no answer through the service's tunnel");
            service.push_back(t.nsecsElapsed() / 1e6);
            m.waitForState(c.name, scm::State::Running, 30000);
            m.control(c.name, scm::Control::Stop);
            m.waitForState(c.name, scm::State::Stopped, 30000);

            t.restart();
            mustRun(local.wrap(box.wrap({"env", "WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go", "wg-quick", "up", confPath})), 30000);
            if (!firstPing(local, "10.206.0.1"))
                throw std::runtime_error("no answer through wg-quick's tunnel");
            wgQuick.push_back(t.nsecsElapsed() / 1e6);
            mustRun(local.wrap(box.wrap({"wg-quick", "down", confPath})), 30000);
            runCommand(local.wrap({"ip", "link", "del", tunnel}));
            std::printf("run %2d: service %8.1f ms   wg-quick %8.1f ms\n", i + 1, service.back(), wgQuick.back());
            std::fflush(stdout);
        }
        m.remove(c.name);
        const double ms = median(service), mq = median(wgQuick);
        std::printf("median over %d runs: service %.1f ms, wg-quick %.1f ms, ratio service/wg-quick %.2f\n", runs, ms, mq,
                    ms / mq);
        scmd.stop(15000);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-tunnel-up: %s\n", e.what());
        return 1;
    }
}
