/*
 * Serves the plugin's method channel (initialize, start, stop, stage) and its stage event stream
 * by driving one tunnel's service through an asynchronous service manager connection. It also
 * keeps that tunnel's dpapi-protected configuration file in a folder only this account or the
 * manager's group can use. initialize, start and stop run one at a time, in call order, through
 * inTurn, which answers each call with success or with an error prefixed by the step_ text in
 * force when it failed. One manager connection is opened lazily behind managerLock_ and shared;
 * its status and disconnect signals drive onStatus and onManagerLost, which send stage codes to
 * the stream. The shared fields starting_, lastStage_ and watching_ keep a stop seen mid-start, or
 * a first status, from being taken as the tunnel's end.
 */
#include "wgWinPluginNative.h"

#include "channelValues.h"
#include "dpapi.h"
#include "pluginLogging.h"
#include "stageCodes.h"
#include "tunnelContract.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QElapsedTimer>
#include <QCoroTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::wgnative {

using channels::ChannelError;
using channels::MethodResult;

namespace {

// These strings are the error codes that calls answer with.
const QString kBadArgument = QStringLiteral("invalid_argument");
const QString kNotInitialized = QStringLiteral("not_initialized");
const QString kServiceManager = QStringLiteral("service_manager");
const QString kConfigFailed = QStringLiteral("config_failed");
const QString kStopTimeout = QStringLiteral("stop_timeout");
const QString kServiceFailed = QStringLiteral("service_failed");
// Tries of a start that finds the old process still exiting, 100 ms apart.
constexpr int kStartAttempts = 50;

// Arguments come as an ordered map; a plain map is taken too.
QVariant argument(const QVariant &arguments, const QString &key)
{
    // An exact OrderedMap is checked first, then anything convertible to QVariantMap. Anything
    // else, such as null arguments, gives an invalid value for every key.
    if (arguments.metaType() == QMetaType::fromType<channels::OrderedMap>())
        return arguments.value<channels::OrderedMap>().value(key);
    if (arguments.canConvert<QVariantMap>())
        return arguments.toMap().value(key);
    return {};
}

QString textArgument(const QVariant &arguments, const QString &key)
{
    const QVariant value = argument(arguments, key);
    // Only an actual QString counts. A number stored under the key gives an empty string, not its
    // text.
    return value.metaType() == QMetaType::fromType<QString>() ? value.toString() : QString();
}

void answerFailure(const MethodResult &result, const QString &what, std::exception_ptr failure)
{
    // The exception is rethrown to sort it by type. ChannelError passes unchanged, scm::Error
    // carries its numeric code as details, and the others get a code by type, each message led by
    // what.
    try {
        std::rethrow_exception(failure);
    } catch (const ChannelError &error) {
        result.error(error);
    } catch (const scm::Error &error) {
        result.error(kServiceManager, QStringLiteral("%1: %2").arg(what, QString::fromUtf8(error.what())),
                     QVariant(qulonglong(error.code())));
    } catch (const dpapi::Error &error) {
        result.error(kConfigFailed, QStringLiteral("%1: %2").arg(what, QString::fromUtf8(error.what())));
    } catch (const std::exception &error) {
        result.error(QStringLiteral("error"), QStringLiteral("%1: %2").arg(what, QString::fromUtf8(error.what())));
    }
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Checks the effective group first, then the supplementary list. getgroups(0, nullptr) only asks
// for the count; a failing call leaves no entries, so only the effective group counts.
bool inGroup(gid_t group)
{
    if (group == ::getegid())
        return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(std::max(n, 0)));
    const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
    // The search covers only the entries getgroups actually filled.
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), group) != groups.begin() + std::max(got, 0);
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // Swapping hands the old descriptor to other, which closes it when other goes.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder of the configuration files (the service's ring log lives there
// too) is either this account's own, 0700, or the one root shares with the
// service manager's group: root's, 01770, of a group this process is in.
// Anything else could let another user read or swap a configuration. What is
// in it is worked on through the descriptor this gives, never through a link.
Fd openConfigFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW and O_DIRECTORY make a symlink or a file fail to open, with ELOOP or ENOTDIR,
    // handled below.
    const auto open = [&] { return Fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
    Fd dir = open();
    // Only a missing folder is created (parents too) and opened again. Its mode is then corrected
    // below.
    if (dir.get() < 0 && errno == ENOENT) {
        if (!QDir().mkpath(path))
            throw ChannelError(kConfigFailed, QStringLiteral("cannot create %1").arg(path));
        dir = open();
    }
    if (dir.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            throw ChannelError(kConfigFailed, QStringLiteral("%1 is not a folder").arg(path));
        throw ChannelError(kConfigFailed, QStringLiteral("cannot inspect %1: %2").arg(path, errnoText()));
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        throw ChannelError(kConfigFailed, QStringLiteral("cannot inspect %1: %2").arg(path, errnoText()));
    // Includes the sticky bit. Example: a root-owned folder of mode 0770 without sticky, seen by a
    // non-root process, falls through to the owner check and is refused as another account's.
    const mode_t mode = st.st_mode & 07777;
    if (st.st_uid == 0 && mode == (S_ISVTX | 0770) && inGroup(st.st_gid))
        return dir;
    if (st.st_uid != ::geteuid())
        throw ChannelError(kConfigFailed, QStringLiteral("%1 belongs to another account").arg(path));
    // An own folder with another mode, such as 0755 after mkpath, is narrowed to 0700.
    if (mode != 0700 && ::fchmod(dir.get(), 0700) != 0)
        throw ChannelError(kConfigFailed, QStringLiteral("cannot restrict %1: %2").arg(path, errnoText()));
    return dir;
}

// Takes this account's configuration away once no service will read it; what
// the write would refuse to replace is left alone as well.
void removeOwnFile(const QString &folder, const QString &fileName)
{
    const Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const QByteArray name = QFile::encodeName(fileName);
    struct stat st {};
    // A folder that won't open, or an entry that is missing, means there is nothing to remove.
    // AT_SYMLINK_NOFOLLOW examines a link itself, not its target.
    if (dir.get() < 0 || ::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (const QString why = tunnel::whyNotOwnFile(st); !why.isEmpty()) {
        qCWarning(lcPlugin).noquote() << QStringLiteral("left %1/%2 as it is: it is %3, not this account's own file")
                                             .arg(folder, fileName, why);
        return;
    }
    ::unlinkat(dir.get(), name.constData(), 0);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // An interrupted write is retried; a partial write continues from done. Zero bytes written
        // counts as failure so that the loop ends.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool isNoSuchService(const scm::Error &error)
{
    return error.code() == scm::err::ServiceDoesNotExist;
}

} // namespace

QString defaultConfigFolder()
{
    const QString env = qEnvironmentVariable("MIREL_TUNNEL_FOLDER");
    // A non-empty environment setting overrides the built-in folder.
    return env.isEmpty() ? QStringLiteral("/var/lib/mirel/tunnels") : env;
}

QString defaultServiceProgram()
{
    // Empty unless the variable is set; the constructor then falls back to a program beside this
    // executable.
    return qEnvironmentVariable("MIREL_SERVICE_PROGRAM");
}

WgWinPluginNative::WgWinPluginNative(NativeOptions options, channels::Endpoint &endpoint, QObject *parent)
    : QObject(parent), options_(std::move(options)), methods_(kMethodChannelName, endpoint),
      events_(kEventChannelName, endpoint)
{
    // Falls back to Mirel_svc in this application's own folder.
    if (options_.serviceProgram.isEmpty())
        options_.serviceProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/Mirel_svc");
    methods_.setMethodCallHandler(
        [this](const channels::MethodCall &call, MethodResult result) { onCall(call, std::move(result)); });
    // Listening stores the sink and cancelling drops it; sendStage sends only while a sink is held
    // and active.
    events_.setStreamHandler(channels::StreamHandler{
        [this](const QVariant &, channels::EventSink sink) -> std::optional<ChannelError> {
            sink_ = sink;
            return std::nullopt;
        },
        [this](const QVariant &) -> std::optional<ChannelError> {
            sink_.reset();
            return std::nullopt;
        }});
}

WgWinPluginNative::~WgWinPluginNative()
{
    // Clearing the handlers stops the channels from calling into this object once it is gone.
    methods_.setMethodCallHandler({});
    events_.setStreamHandler({});
}

// The static is made on the first call only; options given to later calls are ignored.
WgWinPluginNative *WgWinPluginNative::registerWith(NativeOptions options)
{
    // Lives as long as the process, like the plugin's application side.
    static WgWinPluginNative *native = new WgWinPluginNative(std::move(options));
    return native;
}

QString WgWinPluginNative::serviceName() const
{
    return tunnel::serviceName(tunnel_);
}

QString WgWinPluginNative::configPath() const
{
    // The folder is resolved against the current directory when it is relative.
    return QDir(options_.configFolder).absoluteFilePath(tunnel::protectedConfigFileName(tunnel_));
}

void WgWinPluginNative::removeConfig() const
{
    removeOwnFile(options_.configFolder, tunnel::protectedConfigFileName(tunnel_));
}

// Unknown methods get notImplemented. stage does not wait for the turn queue, so it can answer
// while a start or stop is under way.
void WgWinPluginNative::onCall(const channels::MethodCall &call, MethodResult result)
{
    // Each runs on as a coroutine of its own and answers when done.
    if (call.method == QLatin1String("initialize"))
        initialize(call.arguments, std::move(result));
    else if (call.method == QLatin1String("start"))
        start(call.arguments, std::move(result));
    else if (call.method == QLatin1String("stop"))
        stop(std::move(result));
    else if (call.method == QLatin1String("stage"))
        stage(std::move(result));
    else
        result.notImplemented();
}

QCoro::Task<void> WgWinPluginNative::inTurn(MethodResult result, Needs needs, Work work)
{
    // After every suspension, a deleted object ends the coroutine without answering.
    QPointer<WgWinPluginNative> self(this);
    // The turn queue lets initialize, start and stop run one at a time, in the order they were
    // called.
    channels::TurnQueue::Turn turn(operations_);
    co_await turn.wait();
    if (!self)
        co_return;
    // start and stop need a tunnel set by an earlier initialize; initialize needs nothing.
    if (needs == Needs::Tunnel && tunnel_.isEmpty()) {
        result.error(kNotInitialized, QStringLiteral("initialize was not called"));
        co_return;
    }
    // Each work sets step_ before each phase, and the value at the moment of a throw becomes the
    // error's prefix.
    step_.clear();
    std::exception_ptr failure;
    try {
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    starting_ = false; // whichever way a start ended, it is over
    if (failure)
        answerFailure(result, step_, failure);
    else
        result.success();
}

void WgWinPluginNative::initialize(const QVariant &arguments, MethodResult result)
{
    // The name is checked before queueing, so a bad name is answered at once, with the name as
    // details.
    const QString name = textArgument(arguments, QStringLiteral("win32ServiceName"));
    if (!tunnel::isValidTunnelName(name)) {
        result.error(kBadArgument, QStringLiteral("Tunnel name is not valid"), name);
        return;
    }
    const QString description = textArgument(arguments, QStringLiteral("localizedDescription"));
    // The lambda makes the work's task only when the turn arrives.
    inTurn(std::move(result), Needs::Nothing, [this, name, description] { return followTunnel(name, description); });
}

void WgWinPluginNative::start(const QVariant &arguments, MethodResult result)
{
    const QString config = textArgument(arguments, QStringLiteral("wgQuickConfig"));
    // A configuration of only whitespace is refused like a missing one.
    if (config.trimmed().isEmpty()) {
        result.error(kBadArgument, QStringLiteral("wgQuickConfig is missing"));
        return;
    }
    inTurn(std::move(result), Needs::Tunnel, [this, config] { return startTunnel(config); });
}

void WgWinPluginNative::stop(MethodResult result)
{
    inTurn(std::move(result), Needs::Tunnel, [this] { return endTunnel(); });
}

QCoro::Task<void> WgWinPluginNative::followTunnel(QString name, QString description)
{
    QPointer<WgWinPluginNative> self(this);
    // Compared ignoring case: initialize with "Wg0" after "wg0" keeps "wg0", its watch and its
    // last stage.
    if (name.compare(tunnel_, Qt::CaseInsensitive) != 0) {
        tunnel_ = name;
        watching_ = false;
        lastStage_.clear();
    }
    description_ = description;
    step_ = QStringLiteral("cannot reach the service manager");
    scm::AsyncManager *mgr = co_await manager();
    if (!self)
        co_return;
    // A service not yet installed is not watched; replaceTunnel watches it again after installing
    // it.
    co_await watchService(mgr);
}

QCoro::Task<void> WgWinPluginNative::startTunnel(QString config)
{
    QPointer<WgWinPluginNative> self(this);
    // Snapshot of the stage counter, so the check below can tell whether this start already sent
    // any stage.
    const quint64 sentBefore = stagesSent_;
    std::exception_ptr failure;
    try {
        co_await replaceTunnel(config);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // A refused or failed start leaves no tunnel: say so on the stream too,
    // unless its end was told already, so that nobody waits for it.
    const QString stopped = stageCodeFor(scm::State::Stopped);
    // Example: a start that failed before any stage, or after "connecting", sends "disconnected";
    // one whose last sent code was already "disconnected" does not send it again.
    if (self && (stagesSent_ == sentBefore || lastSent_ != stopped)) {
        lastStage_ = stopped;
        sendStage(stopped);
    }
    std::rethrow_exception(failure);
}

void WgWinPluginNative::sendStage(const QString &code)
{
    // The count and last code change even when no listener receives them, so startTunnel's check
    // still works.
    ++stagesSent_;
    lastSent_ = code;
    if (sink_ && sink_->isActive())
        sink_->success(code);
}

QCoro::Task<void> WgWinPluginNative::replaceTunnel(QString config)
{
    QPointer<WgWinPluginNative> self(this);
    const QString service = serviceName();
    step_ = QStringLiteral("cannot reach the service manager");
    scm::AsyncManager *mgr = co_await manager();
    if (!self)
        co_return;
    // A running tunnel is taken down completely before the new one starts.
    step_ = QStringLiteral("cannot stop the running tunnel");
    // stopService also removes the old configuration file.
    co_await stopService(mgr);
    if (!self)
        co_return;

    step_ = QStringLiteral("cannot install %1").arg(service);
    // Installs the service, or updates an existing one, to the current command line and display
    // name.
    co_await mgr->createOrUpdate(tunnelServiceConfig(service));
    if (!self)
        co_return;
    qCDebug(lcPlugin) << "service installed";
    // Watching comes only after installing, because a missing service cannot be watched.
    co_await watchService(mgr);
    if (!self)
        co_return;
    step_ = QStringLiteral("cannot write the configuration");
    // Until the new run is under way, a stop seen is not its end.
    starting_ = true;
    // Throws on any failure, leaving starting_ to be reset by inTurn.
    writeConfig(config);
    qCDebug(lcPlugin) << "configuration written";
    step_ = QStringLiteral("cannot start %1").arg(service);
    // A stopped service's process may take a moment to exit after saying so.
    for (int attempt = 1;; ++attempt) {
        std::uint32_t refused = scm::err::Success;
        try {
            co_await mgr->start(service);
        } catch (const scm::Error &error) {
            refused = error.code();
            if (refused != scm::err::ServiceAlreadyRunning || attempt >= kStartAttempts)
                throw;
        }
        if (!self)
            co_return;
        if (refused == scm::err::Success) {
            qCDebug(lcPlugin) << "start answered";
            break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!self)
            co_return;
    }
    starting_ = false;
    // It may have ended already, its end unseen while starting: then the
    // start failed, whatever the manager said at first.
    const scm::ServiceStatus now = co_await mgr->query(service);
    if (!self)
        co_return;
    // Throws if the service is already stopped again.
    checkStillRunning(now, service);
}

scm::ServiceConfig WgWinPluginNative::tunnelServiceConfig(const QString &service) const
{
    scm::ServiceConfig serviceConfig;
    serviceConfig.name = service;
    // With no description, the tunnel name is shown instead.
    serviceConfig.displayName = description_.isEmpty() ? tunnel_ : description_;
    serviceConfig.commandLine = {options_.serviceProgram, QStringLiteral("-service"), QStringLiteral("-config-file"),
                                 configPath()};
    // Demand start: the service runs only when a start asks for it.
    serviceConfig.startType = scm::StartType::Demand;
    return serviceConfig;
}

void WgWinPluginNative::checkStillRunning(const scm::ServiceStatus &now, const QString &service) const
{
    // Every state except Stopped counts as still running, StartPending included.
    if (now.state != scm::State::Stopped)
        return;
    // The file goes before the throw, because this run is over.
    removeConfig();
    // A non-zero exit carries both codes as details. A clean exit still fails, with details [0,
    // 0].
    if (now.win32ExitCode != scm::err::Success)
        throw ChannelError(kServiceFailed,
                           QStringLiteral("%1 stopped with exit code %2 (service-specific %3)")
                               .arg(service)
                               .arg(now.win32ExitCode)
                               .arg(now.serviceSpecificExitCode),
                           QVariantList{qulonglong(now.win32ExitCode), qulonglong(now.serviceSpecificExitCode)});
    throw ChannelError(kServiceFailed, QStringLiteral("%1 stopped before the tunnel was up").arg(service),
                       QVariantList{0ull, 0ull});
}

QCoro::Task<void> WgWinPluginNative::endTunnel()
{
    QPointer<WgWinPluginNative> self(this);
    // This one step text covers both reaching the manager and stopping.
    step_ = QStringLiteral("cannot stop %1").arg(serviceName());
    scm::AsyncManager *mgr = co_await manager();
    if (!self)
        co_return;
    co_await stopService(mgr);
}

QCoro::Task<void> WgWinPluginNative::stage(MethodResult result)
{
    QPointer<WgWinPluginNative> self(this);
    // Before initialize there is no tunnel, so the answer is success with no value.
    if (tunnel_.isEmpty()) {
        result.success();
        co_return;
    }
    const QString service = serviceName();
    std::optional<scm::ServiceStatus> status;
    std::exception_ptr failure;
    try {
        scm::AsyncManager *mgr = co_await manager();
        if (!self)
            co_return;
        status = co_await mgr->query(service);
    } catch (const scm::Error &error) {
        // A service that does not exist leaves status empty and is answered without a value, not
        // as an error.
        if (!isNoSuchService(error))
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        answerFailure(result, QStringLiteral("cannot query %1").arg(service), failure);
    else if (!status)
        result.success(); // no tunnel installed: nothing to tell
    else
        result.success(stageCodeFor(status->state));
}

QCoro::Task<scm::AsyncManager *> WgWinPluginNative::manager()
{
    QPointer<WgWinPluginNative> self(this);
    // The lock makes a second caller wait for the connection the first one opens, then reuse it.
    channels::TurnQueue::Turn turn(managerLock_);
    co_await turn.wait();
    if (!self)
        throw ChannelError(kServiceManager, QStringLiteral("the plugin went away"));
    if (manager_ && manager_->isOpen())
        co_return manager_.data();
    // A closed connection is replaced. watching_ resets because the new connection watches nothing
    // yet.
    if (manager_)
        manager_->deleteLater();
    watching_ = false;
    auto *mgr = new scm::AsyncManager(options_.scmSocket, this);
    manager_ = mgr;
    connect(mgr, &scm::AsyncManager::statusChanged, this, &WgWinPluginNative::onStatus);
    connect(mgr, &scm::AsyncManager::disconnected, this, [this, mgr]() {
        qCWarning(lcPlugin, "lost the service manager");
        // Only the current connection's loss counts; a replaced connection's disconnect is
        // ignored.
        if (manager_ == mgr) {
            watching_ = false;
            onManagerLost();
        }
    });
    QPointer<scm::AsyncManager> guardMgr(mgr);
    // If open throws, manager_ stays set but not open, and the next call replaces it.
    co_await mgr->open(options_.connectTimeoutMs);
    if (!self || !guardMgr)
        throw ChannelError(kServiceManager, QStringLiteral("the plugin went away"));
    co_return mgr;
}

QCoro::Task<void> WgWinPluginNative::watchService(scm::AsyncManager *mgr)
{
    // Watches once per tunnel and connection; followTunnel and manager() clear the flag when
    // either changes.
    if (watching_)
        co_return;
    QPointer<WgWinPluginNative> self(this);
    try {
        co_await mgr->watch(serviceName());
        if (self)
            watching_ = true;
    } catch (const scm::Error &error) {
        // A missing service is not an error here; watching_ stays false so that a later call tries
        // again.
        if (!isNoSuchService(error))
            throw;
    }
}

QCoro::Task<void> WgWinPluginNative::stopService(scm::AsyncManager *mgr)
{
    QPointer<WgWinPluginNative> self(this);
    const QString service = serviceName();
    // One limit covers both the STOP retries and the wait. For example, with 10000 ms and 300 ms
    // of retries, the wait gets 9700 ms.
    const int limit = options_.stopTimeoutMs;
    std::optional<scm::ServiceStatus> status;
    try {
        status = co_await mgr->query(service);
    } catch (const scm::Error &error) {
        if (!isNoSuchService(error))
            throw;
    }
    if (!self)
        co_return;
    // A missing or already stopped service skips straight to removing the file.
    if (status && status->state != scm::State::Stopped) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            std::uint32_t refused = scm::err::Success;
            try {
                co_await mgr->control(service, scm::Control::Stop);
            } catch (const scm::Error &error) {
                refused = error.code();
                // Stopped meanwhile: the wait below sees it.
                if (refused != scm::err::ServiceNotActive && refused != scm::err::ServiceCannotAcceptCtrl)
                    throw;
            }
            if (!self)
                co_return;
            // The loop ends once STOP is accepted or the service is no longer active; only "cannot
            // accept controls yet" is retried.
            if (refused != scm::err::ServiceCannotAcceptCtrl) {
                qCDebug(lcPlugin) << "stop answered";
                break;
            }
            // Still starting and not yet taking controls: ask again shortly.
            if (clock.elapsed() >= limit)
                throw ChannelError(kStopTimeout, QStringLiteral("%1 did not accept STOP within %2 ms").arg(service).arg(limit));
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
            if (!self)
                co_return;
        }
        // At least 1 ms, so the wait still checks the state when the retries or the control call
        // used up the whole limit.
        const int left = int(std::max<qint64>(1, limit - clock.elapsed()));
        const bool stopped = co_await mgr->waitForState(service, scm::State::Stopped, left);
        if (!self)
            co_return;
        if (!stopped)
            throw ChannelError(kStopTimeout,
                               QStringLiteral("%1 did not stop within %2 ms").arg(service).arg(limit));
        qCDebug(lcPlugin) << "service stopped";
    }
    // The service reads its configuration only when it starts.
    removeConfig();
}

void WgWinPluginNative::writeConfig(const QString &text) const
{
    // Throws ChannelError when the folder is not acceptable; all file work below goes through this
    // descriptor.
    const Fd dir = openConfigFolder(options_.configFolder);
    const QString path = configPath();
    const QByteArray name = QFile::encodeName(tunnel::protectedConfigFileName(tunnel_));
    const auto failed = [&path](const QString &why) {
        const QString message = QStringLiteral("cannot write %1: %2").arg(path, why);
        qCWarning(lcPlugin).noquote() << message;
        return ChannelError(kConfigFailed, message);
    };
    struct stat st {};
    // An existing entry must pass whyNotOwnFile; a missing one is fine, and any other stat error
    // fails.
    if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const QString why = tunnel::whyNotOwnFile(st);
        if (!why.isEmpty())
            throw failed(QStringLiteral("it is %1, not this account's own file; it was left as it is").arg(why));
    } else if (errno != ENOENT) {
        throw failed(errnoText());
    }
    // Protected in the local machine scope with tunnel_ as the second argument.
    const QByteArray blob = dpapi::protect(text.toUtf8(), tunnel_, dpapi::Scope::LocalMachine);

    // Written whole under a new name of its own, then put in place at once:
    // the service never reads half a file, and nothing is followed.
    QByteArray temp;
    Fd file;
    for (int tries = 0; tries < 16 && file.get() < 0; ++tries) {
        // The temporary name is a dot, the file name, a dot and a random 64-bit hex number. O_EXCL
        // fails with EEXIST on a clash, which is retried up to 16 times; any other error stops at
        // once.
        temp = '.' + name + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        file = Fd(::openat(dir.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           0600));
        if (file.get() < 0 && errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        throw failed(errnoText());
    QString why;
    // fchmod sets exactly 0600 whatever the create mode became. The new file is checked again
    // before the rename puts it in place.
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), blob) || ::fsync(file.get()) != 0)
        why = errnoText();
    else if (::fstat(file.get(), &st) != 0)
        why = errnoText();
    else if (const QString other = tunnel::whyNotOwnFile(st); !other.isEmpty())
        why = QStringLiteral("the new file became %1").arg(other);
    else if (::renameat(dir.get(), temp.constData(), dir.get(), name.constData()) != 0)
        why = errnoText();
    // On any failure the temporary file is removed before the error is thrown.
    if (!why.isEmpty()) {
        ::unlinkat(dir.get(), temp.constData(), 0);
        throw failed(why);
    }
    ::fsync(dir.get());
}

void WgWinPluginNative::onManagerLost()
{
    // The manager ends its services as it goes, so a tunnel seen before is gone.
    const QString code = stageCodeFor(scm::State::Stopped);
    // Nothing to report if no stage was seen yet or the last one was already "disconnected".
    if (lastStage_.isEmpty() || lastStage_ == code)
        return;
    lastStage_ = code;
    // During a start the file stays; replaceTunnel's own checks deal with it.
    if (!starting_)
        removeConfig();
    sendStage(code);
}

void WgWinPluginNative::onStatus(const QString &name, const scm::ServiceStatus &status)
{
    // Ignores other services and reports that arrive before initialize; names are compared
    // ignoring case.
    if (tunnel_.isEmpty() || name.compare(serviceName(), Qt::CaseInsensitive) != 0)
        return;
    const QString code = stageCodeFor(status.state);
    // Repeats are dropped: two Running reports send "connected" once.
    if (code == lastStage_)
        return;
    // The first status after following a tunnel is only recorded, not sent.
    const bool firstSight = lastStage_.isEmpty();
    lastStage_ = code;
    if (firstSight)
        return; // what it was when we began following it is no change
    // Only a stop with a non-zero exit code is logged as a warning.
    if (status.state == scm::State::Stopped && status.win32ExitCode != scm::err::Success)
        qCWarning(lcPlugin).noquote() << QStringLiteral("%1 stopped with exit code %2 (service-specific %3)")
                                             .arg(name)
                                             .arg(status.win32ExitCode)
                                             .arg(status.serviceSpecificExitCode);
    // A tunnel that ended by itself needs its file no more; a start or stop
    // under way looks after the file itself.
    if (status.state == scm::State::Stopped && !starting_)
        removeConfig();
    // Sent after the file is removed, so a listener that sees "disconnected" finds no file left.
    sendStage(code);
}

} // namespace mirel::wgnative
