/*
 * Builds an nftables ruleset that confines traffic to the tunnel when there is exactly one peer
 * with a default route and routing is not Off. It loads the ruleset through libnftables, which is
 * opened once by dlopen. A Firewall owns one nft context made on its first run. enable() replaces
 * any earlier table and records the name of the new one, and disable() deletes that table. The
 * table carries the owner flag, so the kernel removes it when the socket that made it closes.
 */
#include "firewall.h"
#include "driver.h"

#include <nftables/libnftables.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <dlfcn.h>
#include <mutex>

namespace mirel::tunnel {

namespace {
// libnftables (with the five libraries it pulls in) is loaded on first use,
// by absolute path: a tunnel that blocks nothing never pays for it, neither
// at start-up nor in memory.
struct NftApi {
    // Bound from the library. All of them stay null when any one is missing, with the reason in
    // failure.
    decltype(&nft_ctx_new) ctxNew = nullptr;
    decltype(&nft_ctx_free) ctxFree = nullptr;
    decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
    decltype(&nft_ctx_buffer_error) bufferError = nullptr;
    decltype(&nft_run_cmd_from_buffer) runCmd = nullptr;
    decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
    QString failure;
};

// Loads the library once, thread-safely. Callers check ctxNew before any use. The handle is never
// closed.
const NftApi &nft()
{
    static NftApi api;
    static std::once_flag once;
    std::call_once(once, [] {
        const QString path = Driver::systemLibraryFolder() + QStringLiteral("/libnftables.so.1");
        void *lib = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            api.failure = QStringLiteral("Unable to load %1: %2").arg(path, QString::fromLocal8Bit(::dlerror()));
            return;
        }
        bool all = true;
        auto bind = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            all = all && fn;
        };
        bind(api.ctxNew, "nft_ctx_new");
        bind(api.ctxFree, "nft_ctx_free");
        bind(api.bufferOutput, "nft_ctx_buffer_output");
        bind(api.bufferError, "nft_ctx_buffer_error");
        bind(api.runCmd, "nft_run_cmd_from_buffer");
        bind(api.errorBuffer, "nft_ctx_get_error_buffer");
        // All or nothing: a partial bind is reset, so it is never used.
        if (!all) {
            api = NftApi{};
            api.failure = QStringLiteral("Unable to use %1: a function is missing").arg(path);
        }
    });
    return api;
}

// For example, ifindex 7 gives "mirel_7".
QString tableFor(unsigned ifindex) { return QStringLiteral("mirel_%1").arg(ifindex); }

// Gives the addresses of one family, passed through firstOfEach, as an nft set literal. It returns
// an empty string when there are none, and the caller then leaves that rule out.
QString addressSet(const QList<QHostAddress> &all, bool v6)
{
    QStringList texts;
    for (const QHostAddress &a : all)
        if ((a.protocol() == QAbstractSocket::IPv6Protocol) == v6)
            texts << a.toString();
    const QStringList out = firstOfEach(texts);
    return out.isEmpty() ? QString() : "{ " + out.join(", ") + " }";
}
} // namespace

// True only with exactly one peer, a routing table that is not Off, and a default prefix among
// that peer's allowed IPs.
bool firewallRestricts(const Config &config)
{
    if (config.peers.size() != 1 || config.interface.table == RouteTable::Off)
        return false;
    const QList<IpPrefix> &allowed = config.peers.front().allowedIps;
    return std::any_of(allowed.begin(), allowed.end(), [](const IpPrefix &p) { return p.isDefault(); });
}

QString firewallRuleset(const TunnelLink &link, const Config &config)
{
    if (!firewallRestricts(config))
        return {};
    const QList<QHostAddress> &dnsServers = config.interface.dns;
    const quint16 listenPort = config.interface.listenPort.value_or(0);
    const QString t = tableFor(link.ifindex);
    const QString ifn = '"' + link.ifname + '"';
    // Hexadecimal without padding; fwmark 51820 gives 0xca6c.
    const QString mark = QStringLiteral("0x%1").arg(link.fwmark, 0, 16);
    QString out;
    out += QStringLiteral("table inet %1 {\n  flags owner\n").arg(t);

    // What the output chain lets out besides the tunnel marks its connection,
    // so that only its answers come back in.
    const QString keep = QStringLiteral("ct mark set %1 accept").arg(mark);
    // Priority filter - 10 runs ahead of chains at filter priority. Anything no rule accepts is
    // dropped.
    out += QStringLiteral("  chain output {\n    type filter hook output priority filter - 10; policy drop;\n");
    // The tunnel's own encrypted packets carry the fwmark, so they go out and their connection is
    // marked.
    out += QStringLiteral("    meta mark %1 %2\n").arg(mark, keep);
    out += QStringLiteral("    oif lo accept\n");
    // Port 53 is let out only to the configured servers. The drop comes before the interface rule,
    // so DNS to any other server is blocked even through the tunnel.
    if (!dnsServers.isEmpty()) {
        const QString v4 = addressSet(dnsServers, false), v6 = addressSet(dnsServers, true);
        if (!v4.isEmpty())
            out += QStringLiteral("    meta l4proto { tcp, udp } th dport 53 ip daddr %1 %2\n").arg(v4, keep);
        if (!v6.isEmpty())
            out += QStringLiteral("    meta l4proto { tcp, udp } th dport 53 ip6 daddr %1 %2\n").arg(v6, keep);
        out += QStringLiteral("    meta l4proto { tcp, udp } th dport 53 drop\n");
    }
    out += QStringLiteral("    oifname %1 accept\n").arg(ifn);
    // DHCP, DHCPv6 and neighbor discovery go out so the underlying link keeps its addresses.
    out += QStringLiteral("    udp sport 68 udp dport 67 %1\n").arg(keep);
    out += QStringLiteral("    udp sport 546 udp dport 547 %1\n").arg(keep);
    out += QStringLiteral("    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n");
    out += QStringLiteral("  }\n");

    // Connections opened before the tunnel get no further answers outside it.
    out += QStringLiteral("  chain input {\n    type filter hook input priority filter - 10; policy drop;\n");
    // Only connections the output chain marked get their answers back in.
    out += QStringLiteral("    ct state established,related ct mark %1 accept\n").arg(mark);
    out += QStringLiteral("    iif lo accept\n");
    out += QStringLiteral("    iifname %1 accept\n").arg(ifn);
    // Incoming tunnel packets to the listen port, when one is configured.
    if (listenPort)
        out += QStringLiteral("    udp dport %1 accept\n").arg(listenPort);
    out += QStringLiteral("    udp sport 67 udp dport 68 accept\n");
    out += QStringLiteral("    udp sport 547 udp dport 546 accept\n");
    out += QStringLiteral("    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n");
    out += QStringLiteral("  }\n");

    // What the machine forwards (containers, virtual machines) leaves only
    // through the tunnel, and only answers to that come back.
    out += QStringLiteral("  chain forward {\n    type filter hook forward priority filter - 10; policy drop;\n");
    // Forwarded traffic may leave only through the tunnel, and only established answers to it may
    // come back from it.
    out += QStringLiteral("    oifname %1 accept\n").arg(ifn);
    out += QStringLiteral("    iifname %1 ct state established,related accept\n").arg(ifn);
    out += QStringLiteral("  }\n}\n");
    return out;
}

Firewall::Firewall() = default;

Firewall::~Firewall()
{
    disable();
    if (m_ctx)
        nft().ctxFree(m_ctx);
}

// The context is made on first use, with output and errors buffered so errorBuffer() returns nft's
// message. If making it fails, m_ctx stays null and the next call tries again.
bool Firewall::run(const QString &commands, QString *error)
{
    const NftApi &api = nft();
    if (!m_ctx) {
        if (!api.ctxNew) {
            if (error)
                *error = api.failure;
            return false;
        }
        m_ctx = api.ctxNew(NFT_CTX_DEFAULT);
        if (!m_ctx) {
            if (error)
                *error = QStringLiteral("Unable to open nftables");
            return false;
        }
        api.bufferOutput(m_ctx);
        api.bufferError(m_ctx);
    }
    const QByteArray text = commands.toUtf8();
    const int rc = api.runCmd(m_ctx, text.constData());
    if (rc != 0) {
        if (error)
            *error = QString::fromUtf8(api.errorBuffer(m_ctx)).trimmed();
        return false;
    }
    return true;
}

bool Firewall::enable(const TunnelLink &link, const Config &config, QString *error)
{
    // Any earlier table is removed first, even when the new name check fails.
    disable();
    // Names go into the rule text: only what an interface name may hold.
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_=+.-]{1,15}$"));
    if (!safeName.match(link.ifname).hasMatch()) {
        if (error)
            *error = QStringLiteral("Invalid interface name for firewall: ") + link.ifname;
        return false;
    }
    const QString rules = firewallRuleset(link, config);
    // Nothing to restrict: success with no table, so disable() later does nothing.
    if (rules.isEmpty())
        return true;
    if (!run(rules, error))
        return false;
    // Recorded only after the table loaded.
    m_table = tableFor(link.ifindex);
    return true;
}

void Firewall::disable()
{
    if (m_table.isEmpty())
        return;
    // A failed delete is ignored, and the name is forgotten either way.
    run(QStringLiteral("delete table inet %1\n").arg(m_table), nullptr);
    m_table.clear();
}

} // namespace mirel::tunnel
