/*
 * Builds the demo's network of processes. It creates two namespaces joined by veth and gives the
 * line side one address per line plus the API's address. It then starts a fake line server for
 * each line, followed by the fake API, which is told about every line. Each process must print its
 * ready line before the next one starts, and any that does not throws. Last, it starts the service
 * manager inside the client namespace and the resolver sandbox, with its registry and event log
 * kept in the temporary folder.
 */
#include "demoSystem.h"

#include "coroTest.h"

#include <QRegularExpression>

#include <stdexcept>

using namespace std::chrono_literals;

namespace mirel::test {

namespace {

const QString kClientIp = QStringLiteral("198.51.100.1");
const QString kApiIp = QStringLiteral("198.51.100.2");
constexpr int kLinePort = 7000;

// Polls for up to 30 s until the ready pattern matches the output or the process exits. An exit
// counts as failure even if the ready line was printed, and the thrown message carries everything
// the process printed.
std::unique_ptr<Background> startAndWait(const QStringList &argv, const QStringList &env, const QString &what,
                                          const QRegularExpression &ready)
{
    auto p = std::make_unique<Background>(argv, env);
    if (!waitUntil([&] { return ready.match(QString::fromUtf8(p->output())).hasMatch() || !p->running(); }, 30s)
        || !p->running())
        throw std::runtime_error(what.toStdString() + " did not come up: " + p->output().toStdString());
    return p;
}

QByteArray lineTunnelGuard(const QString &vethIf)
{
    return QStringLiteral("table inet mirel_demo_line {\n"
                          "  chain input {\n"
                          "    type filter hook input priority filter; policy accept;\n"
                          "    iifname \"%1\" ip daddr 10.201.0.0/16 reject with icmp type admin-prohibited\n"
                          "  }\n"
                          "}\n")
        .arg(vethIf)
        .toUtf8();
}

} // namespace

DemoSystem::DemoSystem()
{
    if (!dir_.isValid())
        throw std::runtime_error("no temporary folder");
    const QString clientIf = uniqueName(QStringLiteral("vdc"));
    const QString lineIf = uniqueName(QStringLiteral("vdl"));
    // As in the demo: the client's address has no subnet of its own, so with
    // the tunnel up everything but WireGuard's own packets takes the tunnel, as
    // it does toward lines on the internet.
    veth_ = std::make_unique<Veth>(client_, clientIf, kClientIp + "/32", line_, lineIf, kApiIp + "/24");
    for (int i = 0; i < kLines; ++i)
        line_.must({"ip", "addr", "add", lineAddress(i) + "/24", "dev", lineIf});
    // onlink is required because the client's /32 address has no subnet that contains the gateway.
    client_.must({"ip", "route", "add", "default", "via", kApiIp, "dev", clientIf, "onlink"});
    // The lines' tunnel addresses answer only through a tunnel.
    line_.must({"nft", "-f", "-"}, 10000, lineTunnelGuard(lineIf));

    const QString fakes = binaryDir() + "/tests/fakes/";
    QStringList lineArgs;
    for (int i = 0; i < kLines; ++i) {
        // Unique: their wireguard-go sockets are shared by every namespace.
        lineIfs_.push_back(uniqueName(QStringLiteral("dwl")));
        lines_.push_back(startAndWait(
            line_.wrap({fakes + "mirel_fake_line", "--listen", lineAddress(i), "--port", QString::number(kLinePort),
                        "--wg-if", lineIfs_.back(), "--wg-port", QString::number(51821 + i), "--wg-address",
                        lineTunnelAddress(i) + "/24", "--pool", QStringLiteral("10.201.%1.").arg(i + 1),
                        "--max-seconds", "900"}),
            {}, QStringLiteral("line server %1").arg(i), QRegularExpression("listening on")));
        lineArgs << "--line" << QStringLiteral("%1:%2:%3").arg(lineAddress(i)).arg(kLinePort).arg(lineTunnelAddress(i));
    }
    const QRegularExpression apiListening(QStringLiteral("listening on (https://\\S+/api/)"));
    api_ = startAndWait(line_.wrap(QStringList{fakes + "mirel_fake_api", "--listen", kApiIp, "--port", "0",
                                               "--ca-out", caFile(), "--max-seconds", "900"}
                                   + lineArgs),
                        {}, QStringLiteral("the fake API"), apiListening);
    // With port 0, the API picks its own port, so the base URL is taken from the ready line's
    // capture.
    apiBaseUrl_ = apiListening.match(QString::fromUtf8(api_->output())).captured(1);

    const QString registry = dir_.path() + "/registry", events = dir_.path() + "/events.jsonl";
    scmd_ = std::make_unique<Scmd>(ScmdOptions{
        .folder = dir_.path(),
        .arguments = {"--no-auto-start"},
        .environment = {"MIREL_REGISTRY_ROOT=" + registry, "MIREL_EVENTLOG_FILE=" + events,
                        "MIREL_DPAPI_MACHINE_KEY=" + qEnvironmentVariable("MIREL_DPAPI_MACHINE_KEY")},
        .wrap = [this](const QStringList &argv) { return client_.wrap(box_.wrap(argv)); }});
}

// Stops the manager before any member is destroyed. Members then go in reverse declaration order:
// API, lines, veth, sandbox, namespaces, and the folder last.
DemoSystem::~DemoSystem()
{
    if (scmd_)
        scmd_->stop(25000);
}

QString DemoSystem::caFile() const { return dir_.path() + "/fake-api-ca.pem"; }
QString DemoSystem::scmSocket() const { return scmd_->socket(); }
QString DemoSystem::tunnelFolder() const { return dir_.path() + "/tunnels"; }
QString DemoSystem::lineAddress(int i) const { return QStringLiteral("198.51.100.%1").arg(11 + i); }
QString DemoSystem::lineTunnelAddress(int i) const { return QStringLiteral("10.201.%1.1").arg(i + 1); }

QString DemoSystem::lineWg(int i, const QString &what) const
{
    return QString::fromUtf8(line_.run({"wg", "show", lineInterface(i), what}).out.trimmed());
}

int DemoSystem::stopScmd()
{
    return scmd_->stop(25000);
}

} // namespace mirel::test
