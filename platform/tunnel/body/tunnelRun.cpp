/*
 * Runs one tunnel as a service from its start to its stop. run builds a Tunnel that holds every
 * resource. start calls the Tunnel's steps in a fixed order until one of them fails or a stop
 * interrupts it. waitForEnd reports status and consumes events, and stop then tears everything
 * down under a watchdog and reports the exit codes. Events reach waitForEnd through a queue
 * guarded by m_mutex; control() feeds it from the host and the interface watcher's callbacks feed
 * it with set-up and error events, which are capped in number. control() sets m_stopRequested at
 * any time, and the slow start steps poll it so that a stop during the start ends the start
 * without a failure.
 */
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
#include "tunnelLogging.h"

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

// Used both as the adapter's type name and as input to adapterGuid, so changing it changes the
// identity of every adapter.
constexpr const char *kTunnelType = "Mirel Client";

// Resolves a peer's endpoint host. Only a temporary failure is retried, and at
// boot also a missing name while the machine has no route out yet.
std::optional<QHostAddress> resolveHost(const QString &host, bool atBoot, std::chrono::milliseconds delay,
                                        const std::function<bool()> &haveInternet,
                                        const std::function<bool()> &stopping, QString *error)
{
    QHostAddress literal;
    // An IP literal is returned at once, without a lookup or any retries.
    if (literal.setAddress(host))
        return literal;
    // Up to 40 lookups at boot and 10 otherwise, with delay between them. For example, with a 1 s
    // delay the 40 boot-time tries wait at least 39 s in total.
    const int tries = atBoot ? 40 : 10;
    const QByteArray name = host.toUtf8();
    for (int i = 0; i < tries; ++i) {
        if (i > 0) {
            const auto until = std::chrono::steady_clock::now() + delay;
            // The delay is slept in 50 ms slices, so a stop is noticed within about 50 ms.
            while (std::chrono::steady_clock::now() < until) {
                if (stopping())
                    return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // SOCK_DGRAM limits the results to one entry per address instead of one per socket type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        const int rc = getaddrinfo(name.constData(), nullptr, &hints, &res);
        if (rc == 0) {
            std::optional<QHostAddress> found;
            // The first IPv4 or IPv6 entry in resolver order is used; a successful lookup with
            // neither ends the search as a failure.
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
        // EAI_AGAIN is always retried. EAI_NONAME is retried only at boot and only while
        // haveInternet reports no default route. Any other code returns at once with error set.
        const bool retry = rc == EAI_AGAIN || (atBoot && rc == EAI_NONAME && !haveInternet());
        if (!retry)
            return std::nullopt;
    }
    // Reached after the last try, with error holding the last resolver message.
    return std::nullopt;
}

// Derives a fixed 16-byte identifier: the first 16 bytes of SHA-256 over the type string followed
// by the tunnel name, so the same tunnel always gets the same adapter identity.
QByteArray adapterGuid(const QString &tunnelName)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(kTunnelType));
    h.addData(tunnelName.toUtf8());
    return h.result().left(16);
}

// Stops the process when a stop takes too long.
class StopWatchdog {
public:
    StopWatchdog(std::chrono::milliseconds limit, std::function<void()> fire)
        : m_thread([this, limit, fire = std::move(fire)] {
              std::unique_lock l(m_mutex);
              // Waits up to limit for m_done. If the destructor has not set it by then, fire runs
              // on the watchdog's own thread.
              if (!m_cv.wait_for(l, limit, [this] { return m_done; }))
                  fire();
          })
    {
    }
    ~StopWatchdog()
    {
        {
            std::lock_guard l(m_mutex);
            // Setting m_done under the lock before notifying means the wakeup cannot be missed.
            // join makes destruction wait for fire to return if it has already started.
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Declared last so that the mutex, the condition variable and the flag are constructed before
    // the thread started in the constructor uses them.
    std::thread m_thread;
};

} // namespace

// Per-run state shared by the start steps, the watcher's callbacks and stop.
struct TunnelRun::Tunnel {
    Tunnel(TunnelRun &r, const Config &c) : run(r), config(c), atBoot(r.m_host.startedAtBoot()) {}
    ~Tunnel()
    {
        // Joins the DNS and driver-version threads, so neither outlives the members they use.
        waitForDns();
        if (versionQuery.joinable())
            versionQuery.join();
    }

    TunnelRun &run;
    const Config &config;
    const bool atBoot;
    bool earlyRunning = false;
    bool interrupted = false;  // asked to stop before the start was done: no failure
    QList<QHostAddress> endpoints;  // one per peer; null: none
    std::shared_ptr<Driver> driver;
    MirelWgAdapter *adapter = nullptr;
    TunnelLink link;
    std::unique_ptr<Routing> routing;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<Dns> dns;
    std::unique_ptr<InterfaceWatcher> watcher;
    std::unique_ptr<CleanupWatch> cleanup;
    std::mutex netMutex;  // one lock per tunnel for the network changes
    // Set by stop; endpoint lookups and MTU following check it and stand down.
    std::atomic<bool> stopping{false};
    std::thread versionQuery;
    std::thread dnsApply;  // sets dnsOk and dnsError
    // Written only by the dnsApply thread and read only after waitForDns has joined it.
    bool dnsOk = false;
    QString dnsError;

    // The steps of the start, in order (TunnelRun::start). Each ends the
    // start with the code of what failed.
    using Step = std::optional<RunError> (Tunnel::*)();
    std::optional<RunError> reportRunningAtBoot();
    std::optional<RunError> watchNetwork();
    std::optional<RunError> resolveEndpoints();
    std::optional<RunError> createAdapter();
    std::optional<RunError> runPreUp();
    std::optional<RunError> enableFirewall();
    std::optional<RunError> dropPrivileges();
    std::optional<RunError> startDnsAndCleanup();
    std::optional<RunError> configureDriver();
    std::optional<RunError> bringAdapterUp();
    std::optional<RunError> watchInterface();
    std::optional<RunError> runPostUp();
    std::optional<RunError> runUpScript(const QString &command);

    // The interface's set-up once it shows up, and the MTU after route changes.
    bool configureInterface(QString *error, int *code);
    void followDefaultRouteMtu();

    void waitForDns()
    {
        if (dnsApply.joinable())
            dnsApply.join();
    }
    void logDriverVersion();
    RunError failure(int code, const QString &text) const { return {code, 0, text}; }
};

// Running at once when started at boot while the database is locked.
std::optional<RunError> TunnelRun::Tunnel::reportRunningAtBoot()
{
    if (atBoot && run.m_host.databaseLocked()) {
        // earlyRunning makes waitForEnd report Running before the interface is set up.
        earlyRunning = true;
        run.report(RunState::Running, false);
    }
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::watchNetwork()
{
    routing = std::make_unique<Routing>();
    watcher = std::make_unique<InterfaceWatcher>();
    QString error;
    // Routing is created here because later steps use it for the boot-time internet check, the
    // free table and the rules. A failure that comes without a message gets a generic netlink
    // text.
    if (!routing->ok() || !watcher->open(&error))
        return failure(CodeSetNetConfig, error.isEmpty() ? QStringLiteral("Unable to open netlink") : error);
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::resolveEndpoints()
{
    QString error;
    for (const PeerConfig &p : config.peers) {
        // A peer without an endpoint gets a null address, so endpoints stays index-aligned with
        // config.peers.
        if (!p.endpoint) {
            endpoints << QHostAddress();
            continue;
        }
        const auto addr = resolveHost(
            p.endpoint->host, atBoot, run.m_options.resolveRetryDelay,
            [this] { return routing->bestDefaultRouteMtu(0).has_value(); },
            [this] { return stopping.load() || run.m_stopRequested.load(); }, &error);
        // A lookup that fails while a stop is requested marks the run interrupted instead of
        // failing with code 4.
        if (!addr && run.m_stopRequested) {
            interrupted = true;
            return std::nullopt;
        }
        if (!addr)
            return failure(CodeDnsLookup, error);
        endpoints << *addr;
    }
    return std::nullopt;
}

// Loads the driver, creates the adapter (retried only at boot), switches its
// logging on and learns its interface; picks the mark of the tunnel's own packets.
std::optional<RunError> TunnelRun::Tunnel::createAdapter()
{
    const TunnelRunOptions &options = run.m_options;
    QString error;
    driver = options.driverFolders.isEmpty() ? Driver::load(&error) : Driver::loadFrom(options.driverFolders, &error);
    if (!driver)
        return failure(CodeCreateAdapter, error);
    const QByteArray guid = adapterGuid(config.name);
    const QByteArray name = config.name.toUtf8();
    // One try normally; at boot 15 tries with adapterRetryDelay between them, and a stop requested
    // between tries interrupts the run.
    const int tries = atBoot ? 15 : 1;
    for (int i = 0; i < tries && !adapter; ++i) {
        if (i > 0 && run.m_stopRequested) {
            interrupted = true;
            return std::nullopt;
        }
        if (i > 0)
            std::this_thread::sleep_for(options.adapterRetryDelay);
        adapter = driver->createAdapter(name.constData(), kTunnelType, reinterpret_cast<const uint8_t *>(guid.constData()));
        if (!adapter)
            error = QStringLiteral("Error creating adapter: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    if (!adapter)
        return failure(CodeCreateAdapter, error);
    if (!driver->setAdapterLogging(adapter, MIREL_WG_ADAPTER_LOG_ON))
        return failure(CodeCreateAdapter, QStringLiteral("Error enabling adapter logging"));
    MirelWgLuid luid = 0;
    driver->getAdapterLuid(adapter, &luid);
    // The low 32 bits of the LUID are taken as the interface index. If no name is found for it,
    // the first 15 characters of the tunnel name are used instead.
    link.ifindex = unsigned(luid & 0xffffffffu);
    char ifname[IF_NAMESIZE] = {};
    link.ifname = if_indextoname(link.ifindex, ifname) ? QString::fromLatin1(ifname) : config.name.left(15);
    // The packet mark is a routing table number that routing reports as free.
    link.fwmark = routing->freeTable();
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::runUpScript(const QString &command)
{
    QString error;
    // Only a Failed outcome fails the step; any other outcome lets the start go on.
    if (runScript(command, config.name, &error) == ScriptOutcome::Failed)
        return failure(CodeRunScript, error);
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::runPreUp() { return runUpScript(config.interface.preUp); }

std::optional<RunError> TunnelRun::Tunnel::enableFirewall()
{
    QString error;
    firewall = std::make_unique<Firewall>();
    // Needs link, so it can only run after createAdapter.
    if (!firewall->enable(link, config, &error))
        return failure(CodeFirewall, error);
    if (firewallRestricts(config))
        qCInfo(lcTunnel).noquote() << QStringLiteral("Blocking all traffic outside the tunnel");
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::dropPrivileges()
{
    QString error;
    // The options choose between dropping the calling thread's privileges and dropping the whole
    // process's; either failure ends the start with code 14.
    if (!(run.m_options.dropThreadPrivilegesOnly ? dropThreadPrivileges(&error) : mirel::tunnel::dropPrivileges(&error)))
        return failure(CodeDropPrivileges, error);
    return std::nullopt;
}

// From here on, what the kernel would not take away with this process is
// undone by a watch process should it die. resolvconf is a slow script and
// needs only the interface's name: it runs (with the rights left after the
// drop) while the rest comes up, and the interface's set-up waits for it.
std::optional<RunError> TunnelRun::Tunnel::startDnsAndCleanup()
{
    const TunnelRunOptions &options = run.m_options;
    const InterfaceConfig &ifc = config.interface;
    dns = std::make_unique<Dns>(options.resolvconfCommand.isEmpty() ? Dns::defaultCommand() : options.resolvconfCommand);
    cleanup = std::make_unique<CleanupWatch>();
    QString error;
    // A cleanup watch that fails to start only logs a warning, and the tunnel still comes up.
    if (!cleanup->start({Routing::ruleRemovals(link, config), dns->removalCommand(link.ifname)}, &error))
        qCWarning(lcTunnel).noquote() << error;
    if (!ifc.dns.isEmpty() || !ifc.dnsSearch.isEmpty())
        cleanup->setDnsInPlace(true);
    // The DNS thread uses dns and link.ifname; configureInterface and stop join it through
    // waitForDns before they read dnsOk or reset dns.
    dnsApply = std::thread([this] { dnsOk = dns->apply(link.ifname, config.interface.dns, config.interface.dnsSearch, &dnsError); });
    return std::nullopt;
}

// The keys and peers, with the endpoints as resolved.
std::optional<RunError> TunnelRun::Tunnel::configureDriver()
{
    // Must come after resolveEndpoints and createAdapter, because the configuration uses the
    // resolved endpoints and the fwmark.
    const DriverConfig blob(config, endpoints, link.fwmark);
    if (!driver->setConfiguration(adapter, blob.data(), blob.size()))
        return failure(CodeDeviceSetConfig,
                       QStringLiteral("Error setting device configuration: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::bringAdapterUp()
{
    if (!driver->setAdapterState(adapter, MIREL_WG_STATE_UP))
        return failure(CodeDeviceBringUp, QStringLiteral("Error bringing adapter up"));
    qCInfo(lcTunnel).noquote() << QStringLiteral("Adapter %1 is up with %2 peer(s)").arg(link.ifname).arg(config.peers.size());
    return std::nullopt;
}

// Addresses, routes, MTU and DNS as soon as the interface shows up; its
// failures (and the interface's absence after the limit) come as events.
std::optional<RunError> TunnelRun::Tunnel::watchInterface()
{
    InterfaceWatcher::Callbacks cb;
    // The callbacks only post events or take netMutex; their results reach waitForEnd through
    // post.
    cb.configure = [this](QString *err, int *code) { return configureInterface(err, code); };
    cb.onError = [this](int code, const QString &message) {
        run.post({Event::WatcherError, RunControl::Other, {code, 0, message}});
    };
    cb.onSetUp = [this] { run.post({Event::SetUp, RunControl::Other, {}}); };
    cb.onRouteChange = [this] { followDefaultRouteMtu(); };
    watcher->watch(link.ifindex, std::move(cb), run.m_options.interfaceLimit);
    return std::nullopt;
}

std::optional<RunError> TunnelRun::Tunnel::runPostUp() { return runUpScript(config.interface.postUp); }

bool TunnelRun::Tunnel::configureInterface(QString *err, int *code)
{
    // netMutex stops the interface set-up and the MTU following from changing the link at the same
    // time.
    std::lock_guard l(netMutex);
    *code = CodeSetNetConfig;
    if (!routing->setAddresses(link, config.interface, err))
        return false;
    // Marks the rules as in place for the cleanup watch as soon as the addresses are set, before
    // the routes.
    cleanup->setRulesInPlace(true);
    if (!routing->setRoutes(link, config, err))
        return false;
    const auto mtu = routing->setMtu(link, config.interface, err);
    if (!mtu)
        return false;
    qCInfo(lcTunnel).noquote() << QStringLiteral("Interface %1 configured (MTU %2)").arg(link.ifname).arg(*mtu);
    // Waits for the DNS thread here, so the interface counts as set up only once DNS has been
    // applied too; a DNS error replaces err.
    waitForDns();
    if (!dnsOk && err)
        *err = dnsError;
    return dnsOk;
}

void TunnelRun::Tunnel::followDefaultRouteMtu()
{
    std::lock_guard l(netMutex);
    // A fixed MTU in the config (non-zero) is never changed, and nothing is changed once stop has
    // begun.
    if (config.interface.mtu != 0 || stopping.load())
        return;
    QString err;
    if (!routing->setMtu(link, config.interface, &err))
        qCWarning(lcTunnel).noquote() << QStringLiteral("Unable to follow the default route's MTU: ") + err;
}

// The driver's version is only logged, and asking for it runs a program:
// that happens once the tunnel is up (or when a start failed), off the path.
void TunnelRun::Tunnel::logDriverVersion()
{
    // Skipped without a driver or while an earlier query thread has not been joined, so a run logs
    // the version at most once.
    if (!driver || versionQuery.joinable())
        return;
    // The lambda holds its own shared_ptr, so the driver stays alive until the query ends.
    versionQuery = std::thread([d = driver] {
        const uint32_t version = d->getRunningDriverVersion();
        if (version)
            qCInfo(lcTunnel).noquote() << QStringLiteral("Using Mirel driver (wireguard-go release %1)").arg(version);
        else
            qCWarning(lcTunnel).noquote() << QStringLiteral("Unable to determine driver version");
    });
}


TunnelRun::TunnelRun(TunnelHost &host, TunnelRunOptions options) : m_host(host), m_options(std::move(options))
{
    // Without a callback, a stop that overruns its limit ends the process at once with _exit,
    // which skips destructors and atexit handlers.
    if (!m_options.onStopTimeout)
        m_options.onStopTimeout = [] { _exit(777); };
}

void TunnelRun::post(Event e)
{
    {
        std::lock_guard l(m_mutex);
        // The watcher's queues are small; what does not fit adds nothing.
        if (e.kind == Event::WatcherError) {
            // At most 2 watcher errors and 4 set-up events wait at any time and extras are
            // dropped: the first error already ends the run, and only the first SetUp changes the
            // state. Control events are never dropped.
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
    // Notifies after releasing the lock, so the woken waiter does not block on it straight away.
    m_cv.notify_all();
}

TunnelRun::Event TunnelRun::next()
{
    std::unique_lock l(m_mutex);
    // Blocks until an event exists; the counters go down as events leave, which frees room for new
    // watcher events.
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
        // Stop and Shutdown are recorded even before controls are accepted, so the slow start
        // steps can see them; any other control that arrives then is dropped.
        if (c == RunControl::Stop || c == RunControl::Shutdown)
            m_stopRequested = true;
        if (!m_acceptingControls)
            return;
    }
    post({Event::Control, c, {}});
}

void TunnelRun::report(RunState s, bool acceptStop, const RunExit &exit)
{
    // Passes the state, the accept flag and both exit codes to the host unchanged.
    m_host.reportStatus(s, acceptStop, exit.win32ExitCode, exit.serviceSpecificExitCode);
}

std::optional<RunError> TunnelRun::start(Tunnel &t)
{
    // In order, with the code each fails with.
    static constexpr Tunnel::Step steps[] = {
        &Tunnel::reportRunningAtBoot,  // at boot with the database locked
        &Tunnel::watchNetwork,         // 10
        &Tunnel::resolveEndpoints,     // 4
        &Tunnel::createAdapter,        // 3
        &Tunnel::runPreUp,             // 15
        &Tunnel::enableFirewall,       // 5
        &Tunnel::dropPrivileges,       // 14
        &Tunnel::startDnsAndCleanup,   // DNS failures come with the interface's set-up
        &Tunnel::configureDriver,      // 6
        &Tunnel::bringAdapterUp,       // 7
        &Tunnel::watchInterface,       // 10 later, 3 when it never shows up
        &Tunnel::runPostUp,            // 15
    };
    for (const Tunnel::Step step : steps) {
        // The first step that returns an error ends the start with it. An interrupted step ends
        // the start with none, and waitForEnd then finds m_stopRequested set and returns at once.
        if (std::optional<RunError> error = (t.*step)())
            return error;
        if (t.interrupted)
            return std::nullopt;
    }
    return std::nullopt;
}

// Reports the current state, now accepting STOP and SHUTDOWN, and waits for
// a failure of the interface's set-up or a STOP/SHUTDOWN.
std::optional<RunError> TunnelRun::waitForEnd(Tunnel &t)
{
    {
        std::lock_guard l(m_mutex);
        // Enabling controls and checking m_stopRequested under one lock leaves no gap: a stop was
        // either requested earlier and returns here, or it arrives later as a queued event.
        m_acceptingControls = true;
        if (m_stopRequested)
            return std::nullopt;
    }
    bool running = t.earlyRunning;
    // Reports StartPending until the watcher's first SetUp, unless the boot step already reported
    // Running.
    report(running ? RunState::Running : RunState::StartPending, true);
    for (;;) {
        const Event e = next();
        switch (e.kind) {
        case Event::WatcherError:
            // The first watcher error ends the run with that error.
            return e.error;
        case Event::SetUp:
            if (!running) {
                running = true;
                qCInfo(lcTunnel).noquote() << QStringLiteral("Startup complete");
                report(RunState::Running, true);
                t.logDriverVersion();
            }
            break;
        case Event::Control:
            if (e.control == RunControl::Stop || e.control == RunControl::Shutdown)
                return std::nullopt;
            // Interrogate reports the current state again; any other control is ignored.
            if (e.control == RunControl::Interrogate)
                report(running ? RunState::Running : RunState::StartPending, true);
            break;
        }
    }
}

RunExit TunnelRun::stop(Tunnel &t, const std::optional<RunError> &error)
{
    // Makes endpoint lookups and MTU following stand down before anything is torn down.
    t.stopping = true;
    {
        std::lock_guard l(m_mutex);
        // From here controls are no longer queued; Stop and Shutdown only set m_stopRequested.
        m_acceptingControls = false;
    }
    const RunExit exit = exitFor(error);
    if (error)
        qCCritical(lcTunnel).noquote() << errorLine(*error);
    report(RunState::StopPending, false);
    {
        // Everything in this block runs under the watchdog. Past stopLimit it logs the stacks of
        // all threads and calls onStopTimeout, which by default ends the process.
        StopWatchdog watchdog(m_options.stopLimit, [this] {
            qCCritical(lcTunnel).noquote()
                << QStringLiteral("Stop took longer than %1 ms; stacks of all threads follow").arg(m_options.stopLimit.count());
            for (const QString &line : allThreadStacks())
                qCCritical(lcTunnel).noquote() << line;
            m_options.onStopTimeout();
        });
        const InterfaceConfig &ifc = t.config.interface;
        QString scriptError;
        bool preDownOk = false;
        // preDown runs only after a run without error that has an adapter; postDown later runs
        // only if preDown did not fail.
        if (!error && t.adapter)
            preDownOk = runScript(ifc.preDown, t.config.name, &scriptError) != ScriptOutcome::Failed;
        if (!scriptError.isEmpty())
            qCWarning(lcTunnel).noquote() << serviceErrorText(CodeRunScript) + QStringLiteral(": ") + scriptError;
        // The watcher stops first, so its callbacks cannot reconfigure a link that is being torn
        // down.
        if (t.watcher)
            t.watcher->stop();
        t.firewall.reset();
        // The DNS thread uses dns, so it is joined before dns is reset.
        t.waitForDns();
        t.dns.reset();
        if (t.cleanup)
            t.cleanup->setDnsInPlace(false);
        if (t.routing)
            t.routing->removeRules();
        if (t.cleanup)
            t.cleanup->setRulesInPlace(false);
        if (t.adapter) {
            // The adapter is closed only after the firewall, DNS and rules are gone.
            t.driver->closeAdapter(t.adapter);
            t.adapter = nullptr;
        }
        // The cleanup watch finishes only once the teardown above is complete.
        if (t.cleanup)
            t.cleanup->finish();
        if (!error && preDownOk) {
            scriptError.clear();
            if (runScript(ifc.postDown, t.config.name, &scriptError) == ScriptOutcome::Failed)
                qCWarning(lcTunnel).noquote() << serviceErrorText(CodeRunScript) + QStringLiteral(": ") + scriptError;
        }
        // Logs the driver version even after a failed start, then waits for that query within the
        // watchdog's limit.
        t.logDriverVersion();
        if (t.versionQuery.joinable())
            t.versionQuery.join();
    }
    qCInfo(lcTunnel).noquote() << QStringLiteral("Shutting down");
    // Only this final report carries the exit codes.
    report(RunState::Stopped, false, exit);
    return exit;
}

RunExit TunnelRun::run(const Config &config)
{
    Tunnel t(*this, config);
    std::optional<RunError> error = start(t);
    // waitForEnd runs only if the start did not fail, but stop always runs, so a partial start is
    // undone by the same teardown.
    if (!error)
        error = waitForEnd(t);
    return stop(t, error);
}

} // namespace mirel::tunnel
