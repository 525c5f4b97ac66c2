/*
 * Client side of the line protocol with the service daemon. Each request is one JSON object tagged
 * with a fresh numeric id; the reply is matched back by that id, and a nonzero error field in it
 * becomes an Error exception. Manager does this synchronously on one LineSocket, holding its mutex
 * for the whole exchange and discarding any line that is not its reply; waitFor opens a second
 * connection and reads status events there. AsyncManager owns a QLocalSocket: onReadyRead splits
 * the incoming bytes into lines, files replies under their id in m_replies and announces them, and
 * emits status events. Its coroutines write a request, then wait on short-lived Wake objects until
 * the reply is filed, the connection drops or their deadline passes.
 */
#include "manager.h"

#include "scmProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>
#include <QCoroSignal>

#include <chrono>

namespace mirel::scm {

namespace {
// A start waits for the new process's dispatcher; the daemon gives up after
// its own pipe time-out (30 s by default), so wait a little longer than that.
constexpr int startExtraMs = 35000;

// A reply without an error field gives 0, which throwOnError treats as success.
std::uint32_t replyError(const QJsonObject &reply)
{
    return std::uint32_t(reply.value("error").toDouble(0));
}

void throwOnError(const QJsonObject &reply)
{
    if (const std::uint32_t code = replyError(reply))
        throw Error(code);
}

QJsonObject nameRequest(const char *operation, const QString &name)
{
    return {{"op", operation}, {"name", name}};
}
} // namespace

// ---------------------------------------------------------------- Manager

Manager::Manager(const QString &socketPath, int timeoutMs) : m_path(socketPath), m_timeoutMs(timeoutMs)
{
    // The connection is made here, once; calls do not reconnect.
    if (!m_sock.connectTo(socketPath))
        throw Error(err::RpcServerUnavailable, socketPath);
}

Manager::~Manager() = default;

// The mutex covers the whole exchange; without it, one thread could read and throw away another
// thread's reply as stale. A limit of -2 stands for the manager's default. Any other value is
// taken as milliseconds, and a negative one leaves no wait at all.
QJsonObject Manager::call(QJsonObject request, int timeoutMs)
{
    std::lock_guard lock(m_mutex);
    if (timeoutMs == -2)
        timeoutMs = m_timeoutMs;
    const qint64 id = m_nextId++;
    request.insert("id", double(id));
    if (!m_sock.write(request))
        throw Error(err::RpcServerUnavailable, m_path);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is recomputed for each line read, so skipped events do not stretch the
        // limit; once the deadline has passed, it is clamped to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        auto msg = m_sock.read(int(std::max<qint64>(0, left)));
        if (!msg) {
            if (m_sock.closed())
                throw Error(err::RpcServerUnavailable, m_path);
            throw Error(err::Timeout);
        }
        // Ids travel as JSON numbers, which are doubles, so both sides are compared as doubles.
        if (msg->value("id").toDouble() == double(id))
            return *msg;
        // Events and stale replies are of no interest to a blocking call.
    }
}

void Manager::create(const ServiceConfig &config)
{
    throwOnError(call({{"op", op::Create}, {"config", config.toJson()}}));
}

void Manager::update(const ServiceConfig &config)
{
    throwOnError(call({{"op", op::Update}, {"config", config.toJson()}}));
}

// Create comes first. Only err::ServiceExists falls through to update; any other error, or an
// update that fails after it, propagates.
void Manager::createOrUpdate(const ServiceConfig &config)
{
    try {
        create(config);
    } catch (const Error &e) {
        if (e.code() != err::ServiceExists)
            throw;
        update(config);
    }
}

ServiceConfig Manager::queryConfig(const QString &name)
{
    const QJsonObject r = call(nameRequest(op::QueryConfig, name));
    throwOnError(r);
    return ServiceConfig::fromJson(r.value("config").toObject());
}

ServiceStatus Manager::start(const QString &name, const QStringList &args)
{
    QJsonObject req = nameRequest(op::Start, name);
    req.insert("args", QJsonArray::fromStringList(args));
    const QJsonObject r = call(req, m_timeoutMs + startExtraMs);
    throwOnError(r);
    return ServiceStatus::fromJson(r.value("status").toObject());
}

ServiceStatus Manager::control(const QString &name, Control control)
{
    QJsonObject req = nameRequest(op::Control, name);
    req.insert("control", double(control));
    const QJsonObject r = call(req);
    throwOnError(r);
    return ServiceStatus::fromJson(r.value("status").toObject());
}

ServiceStatus Manager::query(const QString &name)
{
    const QJsonObject r = call(nameRequest(op::Query, name));
    throwOnError(r);
    return ServiceStatus::fromJson(r.value("status").toObject());
}

void Manager::remove(const QString &name) { throwOnError(call(nameRequest(op::Delete, name))); }

// Any error other than err::ServiceDoesNotExist is rethrown, so false only means the daemon
// reported no such service.
bool Manager::exists(const QString &name)
{
    try {
        query(name);
        return true;
    } catch (const Error &e) {
        if (e.code() == err::ServiceDoesNotExist)
            return false;
        throw;
    }
}

void Manager::lockDatabase() { throwOnError(call({{"op", op::Lock}})); }
void Manager::unlockDatabase() { throwOnError(call({{"op", op::Unlock}})); }

bool Manager::databaseLocked()
{
    const QJsonObject r = call({{"op", op::LockStatus}});
    throwOnError(r);
    return r.value("locked").toBool();
}

std::pair<ServiceStatus, bool> Manager::waitFor(const QString &name,
                                                const std::function<bool(const ServiceStatus &)> &pred,
                                                int timeoutMs)
{
    // A separate connection: events must not interleave with this one's replies.
    detail::LineSocket sock;
    if (!sock.connectTo(m_path))
        throw Error(err::RpcServerUnavailable, m_path);
    if (!sock.write({{"op", op::Watch}, {"name", name}, {"id", 1}}))
        throw Error(err::RpcServerUnavailable, m_path);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // last holds the most recent status. The first line carrying an id is the Watch reply with the
    // current status, so pred is tried on it before any event.
    ServiceStatus last;
    bool haveReply = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        auto msg = sock.read(int(std::max<qint64>(0, left)));
        if (!msg) {
            if (sock.closed())
                throw Error(err::RpcServerUnavailable, m_path);
            // A limit that passes before the Watch reply is a time-out; once the reply has come,
            // the last status is returned with false.
            if (!haveReply)
                throw Error(err::Timeout);
            return {last, false};
        }
        // An error in the Watch reply is thrown here; lines that are neither that reply nor a
        // status event are skipped.
        if (msg->contains("id")) {
            throwOnError(*msg);
            haveReply = true;
        } else if (msg->value("event").toString() != QLatin1String("status")) {
            continue;
        }
        last = ServiceStatus::fromJson(msg->value("status").toObject());
        if (pred(last))
            return {last, true};
    }
}

std::pair<ServiceStatus, bool> Manager::waitForState(const QString &name, State state, int timeoutMs)
{
    return waitFor(name, [state](const ServiceStatus &s) { return s.state == state; }, timeoutMs);
}

// ----------------------------------------------------------- AsyncManager

detail::Wake::Wake(int timeoutMs)
{
    // The timer is the Wake's child and dies with it, so it cannot fire into a later wait; a
    // negative limit becomes 0 and fires at the next turn of the event loop.
    auto *t = new QTimer(this);
    t->setSingleShot(true);
    connect(t, &QTimer::timeout, this, &Wake::fired);
    t->start(std::max(0, timeoutMs));
}

AsyncManager::AsyncManager(const QString &socketPath, QObject *parent) : QObject(parent), m_path(socketPath)
{
    // The registration lets statusChanged carry a ServiceStatus over queued connections.
    qRegisterMetaType<mirel::scm::ServiceStatus>();
}

AsyncManager::~AsyncManager() = default;

bool AsyncManager::isOpen() const { return m_socket && m_socket->state() == QLocalSocket::ConnectedState; }

QCoro::Task<void> AsyncManager::open(int timeoutMs)
{
    // An open socket is reused. Otherwise the old socket and any partial line it left in m_buf are
    // dropped, so stale bytes cannot start the new stream.
    if (isOpen())
        co_return;
    // The QPointer becomes null if this object is deleted while the coroutine is suspended; each
    // resume checks it before touching members.
    QPointer<AsyncManager> self(this);
    delete m_socket;
    m_buf.clear();
    m_socket = new QLocalSocket(this);
    QLocalSocket *socket = m_socket;
    connect(socket, &QLocalSocket::readyRead, this, &AsyncManager::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &AsyncManager::disconnected);
    socket->connectToServer(m_path);
    // connectToServer on a Unix socket usually completes or fails at once (a
    // missing or dead manager's error has been signalled already): wait only
    // while it is still connecting.
    if (socket->state() == QLocalSocket::ConnectingState) {
        // The Wake fires on the first of connected, an error or the limit; the state check below
        // tells which one it was.
        auto wake = std::make_unique<detail::Wake>(timeoutMs);
        connect(socket, &QLocalSocket::connected, wake.get(), &detail::Wake::fired);
        connect(socket, &QLocalSocket::errorOccurred, wake.get(), &detail::Wake::fired);
        co_await qCoro(wake.get(), &detail::Wake::fired);
        if (!self)
            co_return;
    }
    if (socket->state() != QLocalSocket::ConnectedState)
        throw Error(err::RpcServerUnavailable, m_path);
}

void AsyncManager::onReadyRead()
{
    if (!m_socket)
        return;
    // Only complete lines are parsed, and a trailing partial line stays in m_buf until the next
    // read. Lines that are not JSON objects are dropped.
    m_buf.append(m_socket->readAll());
    qsizetype nl;
    while ((nl = m_buf.indexOf('\n')) >= 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(m_buf.left(nl));
        m_buf.remove(0, nl + 1);
        if (!doc.isObject())
            continue;
        const QJsonObject o = doc.object();
        if (o.contains("id")) {
            const qint64 id = qint64(o.value("id").toDouble());
            // A reply is stored whether or not a call waits for it; the waiting call removes it,
            // and a later reply with the same id overwrites it.
            m_replies[id] = o;
            Q_EMIT replyArrived(id);
        } else if (o.value("event").toString() == QLatin1String("status")) {
            Q_EMIT statusChanged(o.value("name").toString(), ServiceStatus::fromJson(o.value("status").toObject()));
        }
    }
}

QCoro::Task<QJsonObject> AsyncManager::call(QJsonObject request, int timeoutMs)
{
    QPointer<AsyncManager> self(this);
    // Connecting uses the manager's default limit, not the call's own, and a deletion during the
    // connect ends the call with err::RpcServerUnavailable.
    co_await open(m_timeoutMs);
    if (!self)
        throw Error(err::RpcServerUnavailable);
    const qint64 id = m_nextId++;
    request.insert("id", double(id));
    QByteArray data = QJsonDocument(request).toJson(QJsonDocument::Compact);
    data.append('\n');
    m_socket->write(data);
    m_socket->flush();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    // Each round checks for the reply first, so one already filed is taken without waiting; after
    // that, a lost connection throws err::RpcServerUnavailable and a passed deadline throws a
    // time-out.
    while (self && !m_replies.count(id)) {
        if (!isOpen())
            throw Error(err::RpcServerUnavailable, m_path);
        if (!deadline.isActive())
            throw Error(err::Timeout);
        // A fresh Wake each round wakes on any reply or a disconnect; the floor of 1 ms keeps its
        // limit positive once the deadline is overdue.
        auto wake = std::make_unique<detail::Wake>(std::max(1, deadline.remainingTime()));
        connect(this, &AsyncManager::replyArrived, wake.get(), &detail::Wake::fired);
        connect(this, &AsyncManager::disconnected, wake.get(), &detail::Wake::fired);
        co_await qCoro(wake.get(), &detail::Wake::fired);
    }
    if (!self)
        throw Error(err::RpcServerUnavailable);
    // The reply is removed, so m_replies holds only replies that no call has claimed yet.
    QJsonObject reply = m_replies[id];
    m_replies.erase(id);
    throwOnError(reply);
    co_return reply;
}

QCoro::Task<void> AsyncManager::create(ServiceConfig config)
{
    QJsonObject req{{"op", op::Create}, {"config", config.toJson()}};
    co_await call(req, m_timeoutMs);
}

QCoro::Task<void> AsyncManager::update(ServiceConfig config)
{
    QJsonObject req{{"op", op::Update}, {"config", config.toJson()}};
    co_await call(req, m_timeoutMs);
}

QCoro::Task<void> AsyncManager::createOrUpdate(ServiceConfig config)
{
    // C++ does not allow co_await inside a catch handler, so the handler only sets a flag and the
    // update is awaited after it.
    bool exists = false;
    try {
        co_await create(config);
    } catch (const Error &e) {
        if (e.code() != err::ServiceExists)
            throw;
        exists = true;
    }
    if (exists)
        co_await update(config);
}

QCoro::Task<ServiceConfig> AsyncManager::queryConfig(QString name)
{
    QJsonObject req = nameRequest(op::QueryConfig, name);
    const QJsonObject r = co_await call(req, m_timeoutMs);
    co_return ServiceConfig::fromJson(r.value("config").toObject());
}

QCoro::Task<ServiceStatus> AsyncManager::start(QString name, QStringList args)
{
    QJsonObject req = nameRequest(op::Start, name);
    req.insert("args", QJsonArray::fromStringList(args));
    const QJsonObject r = co_await call(req, m_timeoutMs + startExtraMs);
    co_return ServiceStatus::fromJson(r.value("status").toObject());
}

QCoro::Task<ServiceStatus> AsyncManager::control(QString name, Control control)
{
    QJsonObject req = nameRequest(op::Control, name);
    req.insert("control", double(control));
    const QJsonObject r = co_await call(req, m_timeoutMs);
    co_return ServiceStatus::fromJson(r.value("status").toObject());
}

QCoro::Task<ServiceStatus> AsyncManager::query(QString name)
{
    QJsonObject req = nameRequest(op::Query, name);
    const QJsonObject r = co_await call(req, m_timeoutMs);
    co_return ServiceStatus::fromJson(r.value("status").toObject());
}

QCoro::Task<void> AsyncManager::remove(QString name)
{
    QJsonObject req = nameRequest(op::Delete, name);
    co_await call(req, m_timeoutMs);
}

QCoro::Task<bool> AsyncManager::databaseLocked()
{
    QJsonObject req{{"op", op::LockStatus}};
    const QJsonObject r = co_await call(req, m_timeoutMs);
    co_return r.value("locked").toBool();
}

QCoro::Task<void> AsyncManager::watch(QString name)
{
    QJsonObject req = nameRequest(op::Watch, name);
    co_await call(req, m_timeoutMs);
}

QCoro::Task<bool> AsyncManager::waitForState(QString name, State state, int timeoutMs)
{
    QPointer<AsyncManager> self(this);
    bool reached = false;
    // Record matching events from the moment of asking, so none is missed
    // between the watch reply and the wait below.
    auto conn = connect(this, &AsyncManager::statusChanged, this,
                        [&reached, name, state](const QString &n, const ServiceStatus &s) {
                            // Names are compared without regard to case. Status events of every
                            // watched service arrive on this one signal, so the name check filters
                            // them.
                            if (n.compare(name, Qt::CaseInsensitive) == 0 && s.state == state)
                                reached = true;
                        });
    // The deadline starts before the watch request, so the time that request takes counts against
    // the limit.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    try {
        co_await watch(name);
    } catch (...) {
        // On failure the connection is dropped before rethrowing, unless this object is already
        // gone, in which case the connection went with it.
        if (self)
            disconnect(conn);
        throw;
    }
    if (!self)
        co_return false;
    // The loop ends on the state, on the deadline or on a lost connection; the last two leave
    // reached false.
    while (!reached && deadline.isActive() && isOpen()) {
        auto wake = std::make_unique<detail::Wake>(std::max(1, deadline.remainingTime()));
        connect(this, &AsyncManager::statusChanged, wake.get(), &detail::Wake::fired);
        connect(this, &AsyncManager::disconnected, wake.get(), &detail::Wake::fired);
        co_await qCoro(wake.get(), &detail::Wake::fired);
        if (!self)
            co_return false;
    }
    disconnect(conn);
    co_return reached;
}

} // namespace mirel::scm
