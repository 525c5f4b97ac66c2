#include "body/tunnelRun.h"

#include "body/stacks.h"
#include "netcfg/cleanupWatch.h"
#include "netcfg/dns.h"
#include "netcfg/driver.h"
#include "netcfg/driverConfig.h"
#include "netcfg/firewall.h"
#include "netcfg/interfaceWatcher.h"
#include "netcfg/privileges.h"
#include "netcfg/routing.h"
#include "netcfg/scripts.h"

#include <QCryptographicHash>

#include <atomic>
#include <memory>
#include <thread>

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {

constexpr const char *kTunnelType = "Mirel Client";

// Resolves a peer's endpoint host. Only a temporary failure is retried, and at
// boot also a missing name while the machine has no route out yet.
std::optional<QHostAddress> resolveHost(const QString &host, bool atBoot, std::chrono::milliseconds delay,
                                        const std::function<bool()> &haveInternet,
                                        const std::function<bool()> &stopping, QString *error)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return literal;
    const int tries = atBoot ? 40 : 10;
    const QByteArray name = host.toUtf8();
    for (int i = 0; i < tries; ++i) {
        if (i > 0) {
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
                if (stopping())
                    return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        const int rc = getaddrinfo(name.constData(), nullptr, &hints, &res);
        if (rc == 0) {
            std::optional<QHostAddress> found;
            for (addrinfo *a = res; a && !found; a = a->ai_next)
                if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
                    found = QHostAddress(a->ai_addr);
            freeaddrinfo(res);
            if (found)
                return found;
            *error = QStringLiteral("%1: no address").arg(host);
            return std::nullopt;
        }
        *error = QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        const bool retry = rc == EAI_AGAIN || (atBoot && rc == EAI_NONAME && !haveInternet());
        if (!retry)
            return std::nullopt;
    }
    return std::nullopt;
}

QByteArray adapterGuid(const TunnelSpec &spec)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(kTunnelType));
    h.addData(spec.name.toUtf8());
    return h.result().left(16);
}

bool hasDefaultRoute(const PeerSpec &p)
{
    return std::any_of(p.allowedIps.begin(), p.allowedIps.end(), [](const IpPrefix &i) { return i.isDefault(); });
}

// Stops the process when a stop takes too long.
class StopWatchdog {
public:
    StopWatchdog(std::chrono::milliseconds limit, std::function<void()> fire)
        : m_thread([this, limit, fire = std::move(fire)] {
              std::unique_lock l(m_mutex);
              if (!m_cv.wait_for(l, limit, [this] { return m_done; }))
                  fire();
          })
    {
    }
    ~StopWatchdog()
    {
        {
            std::lock_guard l(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

struct TunnelRun::State {
    TunnelSpec spec;
    std::shared_ptr<Driver> driver;
    MirelWgAdapter *adapter = nullptr;
    TunnelNetwork net;
    std::unique_ptr<Routing> routing;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<Dns> dns;
    std::unique_ptr<InterfaceWatcher> watcher;
    std::unique_ptr<CleanupWatch> cleanup;
    std::mutex netMutex;  // one lock per tunnel for the network changes
    bool earlyRunning = false;
    std::atomic<bool> stopping{false};
    std::thread versionQuery;
    std::thread dnsApply;  // sets dnsOk and dnsError
    bool dnsOk = false;
    QString dnsError;

    void waitForDns()
    {
        if (dnsApply.joinable())
            dnsApply.join();
    }

    // The driver's version is only logged, and asking for it runs a program:
    // that happens once the tunnel is up (or when a start failed), off the path.
    void logDriverVersion(TunnelHost &host)
    {
        if (!driver || versionQuery.joinable())
            return;
        versionQuery = std::thread([d = driver, &host] {
            const uint32_t version = d->getRunningDriverVersion();
            host.log(version ? QStringLiteral("Using Mirel driver (wireguard-go release %1)").arg(version)
                             : QStringLiteral("Unable to determine driver version"));
        });
    }
};


TunnelRun::TunnelRun(TunnelHost &host, TunnelRunOptions options) : m_host(host), m_options(std::move(options))
{
    if (!m_options.onStopTimeout)
        m_options.onStopTimeout = [] { _exit(777); };
}

TunnelRun::~TunnelRun()
{
    Driver::setLogSink({});
}

void TunnelRun::post(Event e)
{
    {
        std::lock_guard l(m_mutex);
        // The watcher's queues are small; what does not fit adds nothing.
        if (e.kind == Event::WatcherError) {
            if (m_pendingErrors >= 2)
                return;
            ++m_pendingErrors;
        } else if (e.kind == Event::SetUp) {
            if (m_pendingSetUps >= 4)
                return;
            ++m_pendingSetUps;
        }
        m_events.push_back(std::move(e));
    }
    m_cv.notify_all();
}

TunnelRun::Event TunnelRun::next()
{
    std::unique_lock l(m_mutex);
    m_cv.wait(l, [this] { return !m_events.empty(); });
    Event e = std::move(m_events.front());
    m_events.pop_front();
    if (e.kind == Event::WatcherError)
        --m_pendingErrors;
    else if (e.kind == Event::SetUp)
        --m_pendingSetUps;
    return e;
}

void TunnelRun::control(RunControl c)
{
    {
        std::lock_guard l(m_mutex);
        if (c == RunControl::Stop || c == RunControl::Shutdown)
            m_stopRequested = true;
        if (!m_acceptingControls)
            return;
    }
    post({Event::Control, c, {}});
}

void TunnelRun::report(RunState s, bool acceptStop, const RunExit &exit)
{
    m_host.reportStatus(s, acceptStop, exit.win32ExitCode, exit.serviceSpecificExitCode);
}

std::optional<RunError> TunnelRun::start(const TunnelSpec &spec, State &st)
{
    auto log = [this](const QString &l) { m_host.log(l); };
    st.spec = spec;
    const bool atBoot = m_host.startedAtBoot();

    // 3. Running at once when started at boot while the database is locked.
    if (atBoot && m_host.databaseLocked()) {
        st.earlyRunning = true;
        report(RunState::Running, false);
    }

    // 4. Watching the network interfaces.
    st.routing = std::make_unique<Routing>();
    st.watcher = std::make_unique<InterfaceWatcher>();
    QString error;
    if (!st.routing->ok() || !st.watcher->open(&error))
        return RunError{CodeSetNetConfig, 0, error.isEmpty() ? QStringLiteral("Unable to open netlink") : error};

    // 5. Endpoints.
    QList<QHostAddress> endpoints;
    for (const PeerSpec &p : spec.peers) {
        if (p.endpointHost.isEmpty()) {
            endpoints << QHostAddress();
            continue;
        }
        const auto addr = resolveHost(
            p.endpointHost, atBoot, m_options.resolveRetryDelay,
            [&] { return st.routing->bestDefaultRouteMtu(0).has_value(); },
            [&] { return st.stopping.load() || m_stopRequested.load(); }, &error);
        if (!addr && m_stopRequested)
            return std::nullopt;  // asked to stop meanwhile: no failure
        if (!addr)
            return RunError{CodeDnsLookup, 0, error};
        endpoints << *addr;
    }

    // 6. The adapter.
    Driver::setLogSink([this](MirelWgLogLevel, const QString &line) { m_host.log(line); });
    st.driver = m_options.driverFolders.isEmpty() ? Driver::load(&error) : Driver::loadFrom(m_options.driverFolders, &error);
    if (!st.driver)
        return RunError{CodeCreateAdapter, 0, error};
    const QByteArray guid = adapterGuid(spec);
    const QByteArray name = spec.name.toUtf8();
    const int tries = atBoot ? 15 : 1;
    for (int i = 0; i < tries && !st.adapter; ++i) {
        if (i > 0 && m_stopRequested)
            return std::nullopt;
        if (i > 0)
            std::this_thread::sleep_for(m_options.adapterRetryDelay);
        st.adapter = st.driver->createAdapter(name.constData(), kTunnelType,
                                              reinterpret_cast<const uint8_t *>(guid.constData()));
        if (!st.adapter)
            error = QStringLiteral("Error creating adapter: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    if (!st.adapter)
        return RunError{CodeCreateAdapter, 0, error};
    if (!st.driver->setAdapterLogging(st.adapter, MIREL_WG_ADAPTER_LOG_ON))
        return RunError{CodeCreateAdapter, 0, QStringLiteral("Error enabling adapter logging")};
    MirelWgLuid luid = 0;
    st.driver->getAdapterLuid(st.adapter, &luid);
    st.net.ifindex = unsigned(luid & 0xffffffffu);
    char ifname[IF_NAMESIZE] = {};
    st.net.ifname = if_indextoname(st.net.ifindex, ifname) ? QString::fromLatin1(ifname) : spec.name.left(15);
    st.net.addresses = spec.addresses;
    for (const PeerSpec &p : spec.peers)
        st.net.peerAllowedIps << p.allowedIps;
    st.net.table = spec.table;
    st.net.tableNumber = spec.tableNumber;
    st.net.mtu = spec.mtu;
    st.net.dnsServers = spec.dnsServers;
    st.net.dnsSearch = spec.dnsSearch;
    st.net.fwmark = st.routing->freeTable();

    // 7. PreUp, firewall, privileges, peers, up, interface, PostUp.
    if (runScript(spec.preUp, spec.name, log, &error) == ScriptOutcome::Failed)
        return RunError{CodeRunScript, 0, error};

    const bool restrict = firewallRestricts(int(spec.peers.size()), spec.table == RouteTable::Off,
                                            !spec.peers.isEmpty() && hasDefaultRoute(spec.peers.front()));
    st.firewall = std::make_unique<Firewall>();
    if (!st.firewall->enable({st.net.ifname, st.net.ifindex, st.net.fwmark, spec.listenPort.value_or(0), restrict,
                              spec.dnsServers},
                             &error))
        return RunError{CodeFirewall, 0, error};
    if (restrict)
        log(QStringLiteral("Blocking all traffic outside the tunnel"));

    if (!(m_options.dropThreadPrivilegesOnly ? dropThreadPrivileges(&error) : dropPrivileges(&error)))
        return RunError{CodeDropPrivileges, 0, error};

    // From here on, what the kernel would not take away with this process
    // is undone by a watch process should it die.
    st.dns = std::make_unique<Dns>(m_options.resolvconfCommand.isEmpty() ? Dns::defaultCommand() : m_options.resolvconfCommand, log);
    st.cleanup = std::make_unique<CleanupWatch>();
    if (!st.cleanup->start({Routing::ruleRemovals(st.net), st.dns->removalCommand(st.net.ifname)}, &error))
        log(error);
    if (!st.net.dnsServers.isEmpty() || !st.net.dnsSearch.isEmpty())
        st.cleanup->setDnsInPlace(true);
    // resolvconf is a slow script and needs only the interface's name: it runs
    // (with the rights left after the drop) while the rest comes up, and the
    // interface's set-up waits for it.
    st.dnsApply = std::thread([&st] {
        st.dnsOk = st.dns->apply(st.net.ifname, st.net.dnsServers, st.net.dnsSearch, &st.dnsError);
    });

    DriverInterface di;
    di.privateKey = spec.privateKey;
    di.listenPort = spec.listenPort;
    di.fwmark = st.net.fwmark;
    for (qsizetype i = 0; i < spec.peers.size(); ++i) {
        const PeerSpec &p = spec.peers[i];
        DriverPeer dp;
        dp.publicKey = p.publicKey;
        dp.presharedKey = p.presharedKey;
        dp.endpointHost = endpoints[i];
        dp.endpointPort = p.endpointPort;
        dp.keepalive = p.keepalive;
        for (const IpPrefix &a : p.allowedIps)
            dp.allowedIps << qMakePair(a.address, a.effectiveLength());
        di.peers << dp;
    }
    {
        DriverConfig blob(di);
        if (!st.driver->setConfiguration(st.adapter, blob.data(), blob.size()))
            return RunError{CodeDeviceSetConfig, 0,
                            QStringLiteral("Error setting device configuration: %1").arg(QString::fromLocal8Bit(strerror(errno)))};
    }
    if (!st.driver->setAdapterState(st.adapter, MIREL_WG_STATE_UP))
        return RunError{CodeDeviceBringUp, 0, QStringLiteral("Error bringing adapter up")};
    log(QStringLiteral("Adapter %1 is up with %2 peer(s)").arg(st.net.ifname).arg(spec.peers.size()));

    InterfaceWatcher::Callbacks cb;
    cb.configure = [this, &st](QString *err, int *code) {
        std::lock_guard l(st.netMutex);
        *code = CodeSetNetConfig;
        if (!st.routing->setAddresses(st.net, err))
            return false;
        st.cleanup->setRulesInPlace(true);
        if (!st.routing->setRoutes(st.net, err))
            return false;
        const auto mtu = st.routing->setMtu(st.net, err);
        if (!mtu)
            return false;
        m_host.log(QStringLiteral("Interface %1 configured (MTU %2)").arg(st.net.ifname).arg(*mtu));
        st.waitForDns();
        if (!st.dnsOk && err)
            *err = st.dnsError;
        return st.dnsOk;
    };
    cb.onError = [this](int code, const QString &message) { post({Event::WatcherError, RunControl::Other, {code, 0, message}}); };
    cb.onSetUp = [this] { post({Event::SetUp, RunControl::Other, {}}); };
    cb.onRouteChange = [this, &st] {
        std::lock_guard l(st.netMutex);
        if (st.net.mtu != 0 || st.stopping.load())
            return;
        QString err;
        if (!st.routing->setMtu(st.net, &err))
            m_host.log(QStringLiteral("Unable to follow the default route's MTU: ") + err);
    };
    st.watcher->watch(st.net.ifindex, std::move(cb), m_options.interfaceLimit);

    if (runScript(spec.postUp, spec.name, log, &error) == ScriptOutcome::Failed)
        return RunError{CodeRunScript, 0, error};
    return std::nullopt;
}

std::optional<RunError> TunnelRun::waitForEnd(State &st)
{
    // 8. The current state, now accepting STOP and SHUTDOWN.
    {
        std::lock_guard l(m_mutex);
        m_acceptingControls = true;
        if (m_stopRequested)
            return std::nullopt;
    }
    bool running = st.earlyRunning;
    report(running ? RunState::Running : RunState::StartPending, true);
    // 9.
    for (;;) {
        const Event e = next();
        switch (e.kind) {
        case Event::WatcherError:
            return e.error;
        case Event::SetUp:
            if (!running) {
                running = true;
                m_host.log(QStringLiteral("Startup complete"));
                report(RunState::Running, true);
                st.logDriverVersion(m_host);
            }
            break;
        case Event::Control:
            if (e.control == RunControl::Stop || e.control == RunControl::Shutdown)
                return std::nullopt;
            if (e.control == RunControl::Interrogate)
                report(running ? RunState::Running : RunState::StartPending, true);
            break;
        }
    }
}

RunExit TunnelRun::stop(State &st, const std::optional<RunError> &error)
{
    st.stopping = true;
    {
        std::lock_guard l(m_mutex);
        m_acceptingControls = false;
    }
    const RunExit exit = exitFor(error);
    if (error)
        m_host.log(errorLine(*error));
    report(RunState::StopPending, false);
    {
        StopWatchdog watchdog(m_options.stopLimit, [this] {
            m_host.log(QStringLiteral("Stop took longer than %1 ms; stacks of all threads follow")
                           .arg(m_options.stopLimit.count()));
            for (const QString &line : allThreadStacks())
                m_host.log(line);
            m_options.onStopTimeout();
        });
        auto log = [this](const QString &l) { m_host.log(l); };
        QString scriptError;
        bool preDownOk = false;
        if (!error && st.adapter)
            preDownOk = runScript(st.spec.preDown, st.spec.name, log, &scriptError) != ScriptOutcome::Failed;
        if (!scriptError.isEmpty())
            m_host.log(serviceErrorText(CodeRunScript) + QStringLiteral(": ") + scriptError);
        if (st.watcher)
            st.watcher->stop();
        st.firewall.reset();
        st.waitForDns();
        st.dns.reset();
        if (st.cleanup)
            st.cleanup->setDnsInPlace(false);
        if (st.routing)
            st.routing->removeRules();
        if (st.cleanup)
            st.cleanup->setRulesInPlace(false);
        if (st.adapter) {
            st.driver->closeAdapter(st.adapter);
            st.adapter = nullptr;
        }
        if (st.cleanup)
            st.cleanup->finish();
        if (!error && preDownOk) {
            scriptError.clear();
            if (runScript(st.spec.postDown, st.spec.name, log, &scriptError) == ScriptOutcome::Failed)
                m_host.log(serviceErrorText(CodeRunScript) + QStringLiteral(": ") + scriptError);
        }
        st.logDriverVersion(m_host);
        if (st.versionQuery.joinable())
            st.versionQuery.join();
        Driver::setLogSink({});
    }
    m_host.log(QStringLiteral("Shutting down"));
    report(RunState::Stopped, false, exit);
    return exit;
}

RunExit TunnelRun::run(const TunnelSpec &spec)
{
    State st;
    std::optional<RunError> error = start(spec, st);
    if (!error)
        error = waitForEnd(st);
    return stop(st, error);
}

} // namespace mirel::tunnel
