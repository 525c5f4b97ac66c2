#include "daemonShared.h"
#include "scmLogging.h"
#include "scmProtocol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirel::scm {

namespace {
// A uid may hold this many connections at once; one more is closed. Root and
// the daemon's own uid, which its services and their dispatchers run as, are
// not limited.
constexpr int kConnectionsPerUid = 64;
// Controls one connection may have waiting for their services at once.
constexpr int kPendingControlsPerConnection = 16;

// The control a request names when it is a whole number of 32 bits; 0 (no
// control) for anything else, which is refused as an unknown control.
std::uint32_t controlCode(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (!(d >= 0 && d <= 4294967295.0) || std::trunc(d) != d)
        return 0;
    return std::uint32_t(d);
}

int lockFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

ScmDaemon::ScmDaemon(DaemonOptions options, QObject *parent) : QObject(parent), m_opt(std::move(options))
{
    connect(&m_server, &QLocalServer::newConnection, this, &ScmDaemon::onNewConnection);
}

ScmDaemon::~ScmDaemon()
{
    // The clients' sockets die with the server and the processes and timers
    // with this object, after the tables their signals reach: cut them off.
    m_server.disconnect(this);
    for (QObject *o : m_server.children())
        o->disconnect(this);
    for (QObject *o : children())
        o->disconnect(this);
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    if (m_dbLockFd >= 0)
        ::close(m_dbLockFd);
}

bool ScmDaemon::begin(QString *error)
{
    if (!QDir().mkpath(m_opt.databasePath)) {
        *error = QStringLiteral("cannot create database folder %1").arg(m_opt.databasePath);
        return false;
    }
    QDir().mkpath(QFileInfo(m_opt.socketPath).absolutePath());
    m_dbLockFd = lockFile(m_opt.databasePath + QStringLiteral("/.lock"));
    if (m_dbLockFd < 0) {
        *error = QStringLiteral("database %1 is in use by another manager").arg(m_opt.databasePath);
        return false;
    }
    // Only the holder of this lock may replace a stale socket file.
    m_lockFd = lockFile(m_opt.socketPath + QStringLiteral(".lock"));
    if (m_lockFd < 0) {
        *error = QStringLiteral("socket %1 is in use by another manager").arg(m_opt.socketPath);
        return false;
    }
    if (!load(error))
        return false;
    if (const auto &group = m_opt.tunnels.group) {
        if (!prepareTunnelFolder(m_opt.tunnels.folder, *group, error))
            return false;
        if (const auto why = untrustedProgram(m_opt.tunnels.program))
            qCWarning(lcScm).noquote() << "the manager group cannot start tunnels:" << *why;
    }
    QLocalServer::removeServer(m_opt.socketPath);
    // Everybody may connect and query; rights are checked per request.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(m_opt.socketPath)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

ScmDaemon::Service *ScmDaemon::find(const QString &name)
{
    auto it = m_services.find(keyOf(name));
    return it == m_services.end() ? nullptr : it->second.get();
}

bool ScmDaemon::databaseLocked() const { return m_bootLock || !m_lockOwner.isNull(); }

void ScmDaemon::onNewConnection()
{
    while (QLocalSocket *s = m_server.nextPendingConnection()) {
        auto conn = std::make_shared<Conn>();
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            conn->uid = cred.uid;
            conn->pid = cred.pid;
            conn->credentialsKnown = true;
            conn->inManagerGroup = m_opt.tunnels.isMember(cred.gid, peerGroups(int(s->socketDescriptor())));
        }
        if (overConnectionLimit(*conn)) {
            qCInfo(lcScm).noquote() << "closed a connection of uid" << conn->uid << "pid" << conn->pid << "beyond"
                                    << kConnectionsPerUid;
            s->abort();
            s->deleteLater();
            continue;
        }
        m_conns.insert(s, conn);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QLocalSocket::disconnected, this, [this, s] { onDisconnected(s); });
        if (s->bytesAvailable())
            onReadyRead(s);
    }
}

bool ScmDaemon::overConnectionLimit(const Conn &conn) const
{
    if (conn.credentialsKnown && (conn.uid == 0 || conn.uid == ::geteuid()))
        return false;
    int held = 0;
    for (const std::shared_ptr<Conn> &c : m_conns)
        if (c->credentialsKnown == conn.credentialsKnown && c->uid == conn.uid)
            ++held;
    return held >= kConnectionsPerUid;
}

void ScmDaemon::onReadyRead(QLocalSocket *socket)
{
    auto it = m_conns.find(socket);
    if (it == m_conns.end())
        return;
    std::shared_ptr<Conn> conn = it.value();
    conn->buf.append(socket->readAll());
    qsizetype nl;
    while ((nl = conn->buf.indexOf('\n')) >= 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(conn->buf.left(nl));
        conn->buf.remove(0, nl + 1);
        if (doc.isObject())
            handle(socket, *conn, doc.object());
        if (!m_conns.contains(socket))
            return;
    }
    if (conn->buf.size() > (1 << 20))
        socket->abort(); // a runaway client
}

void ScmDaemon::onDisconnected(QLocalSocket *socket)
{
    auto conn = m_conns.take(socket);
    if (m_lockOwner == socket)
        m_lockOwner = nullptr;
    socket->deleteLater();
    if (conn && !conn->dispatcherOf.isEmpty()) {
        if (Service *svc = find(conn->dispatcherOf)) {
            if (svc->dispatcher == socket)
                svc->dispatcher = nullptr;
        }
    }
}

void ScmDaemon::send(QLocalSocket *socket, const QJsonObject &o)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    QByteArray data = QJsonDocument(o).toJson(QJsonDocument::Compact);
    data.append('\n');
    socket->write(data);
}

void ScmDaemon::reply(QLocalSocket *socket, double id, QJsonObject body)
{
    body.insert("id", id);
    body.insert("error", 0);
    send(socket, body);
}

void ScmDaemon::replyError(QLocalSocket *socket, double id, std::uint32_t code)
{
    send(socket, {{"id", id}, {"error", double(code)}});
}

const ScmDaemon::Operation ScmDaemon::kOperations[] = {
    {op::Dispatch, Right::Anyone, &ScmDaemon::onDispatch},
    {op::Status, Right::Anyone, &ScmDaemon::onStatusReport},
    {op::Ack, Right::Anyone, &ScmDaemon::onAck},
    {op::Create, Right::Manage, &ScmDaemon::onCreate},
    {op::Update, Right::Manage, &ScmDaemon::onUpdate},
    {op::Delete, Right::Manage, &ScmDaemon::onDelete},
    {op::Start, Right::Manage, &ScmDaemon::onStart},
    {op::Lock, Right::Manage, &ScmDaemon::onLock},
    {op::Unlock, Right::Manage, &ScmDaemon::onUnlock},
    {op::LockStatus, Right::Anyone, &ScmDaemon::onLockStatus},
    {op::Query, Right::Anyone, &ScmDaemon::onQuery},
    {op::QueryConfig, Right::Anyone, &ScmDaemon::onQueryConfig},
    {op::Watch, Right::Anyone, &ScmDaemon::onWatch},
    // Open to all for INTERROGATE; the handler checks the others.
    {op::Control, Right::Anyone, &ScmDaemon::onControl},
};

void ScmDaemon::handle(QLocalSocket *socket, Conn &conn, const QJsonObject &msg)
{
    const QString opName = msg.value("op").toString();
    const bool full = conn.credentialsKnown && (conn.uid == 0 || conn.uid == ::geteuid());
    qCDebug(lcScm).noquote() << "request" << opName << msg.value("name").toString() << "from uid" << conn.uid << "pid"
                             << conn.pid;
    const auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&opName](const Operation &o) { return opName == QLatin1String(o.name); });
    const Request r{socket, conn, msg, msg.value("id").toDouble(),
                    full || (conn.inManagerGroup && groupMayChange(opName, conn, msg))};
    if (it == std::end(kOperations)) {
        // An unknown operation on an unknown service reads as the missing service.
        if (namedService(r))
            replyError(socket, r.id, err::InvalidParameter);
        return;
    }
    if (it->right == Right::Manage && !r.mayManage) {
        qCInfo(lcScm).noquote() << "refused" << opName << "to uid" << conn.uid << "pid" << conn.pid;
        replyError(socket, r.id, err::AccessDenied);
        return;
    }
    (this->*it->handler)(r);
}

bool ScmDaemon::groupMayChange(const QString &op, const Conn &conn, const QJsonObject &msg)
{
    const TunnelRights &tunnels = m_opt.tunnels;
    if (op == QLatin1String(op::Create) || op == QLatin1String(op::Update)) {
        const ServiceConfig cfg = ServiceConfig::fromJson(msg.value("config").toObject());
        const Service *old = find(cfg.name);
        return tunnels.covers(cfg) && (!old || tunnels.covers(old->config));
    }
    if (op != QLatin1String(op::Delete) && op != QLatin1String(op::Start) && op != QLatin1String(op::Control))
        return false;
    const Service *svc = find(msg.value("name").toString());
    if (!svc)
        return true; // answered as the missing service
    if (!tunnels.covers(svc->config))
        return false;
    if (op == QLatin1String(op::Start)) {
        if (const auto why = untrustedProgram(svc->config.commandLine.first())) {
            qCWarning(lcScm).noquote() << "refused to start" << svc->config.name << "for uid" << conn.uid << "pid"
                                       << conn.pid << "because" << *why;
            return false;
        }
    }
    return true;
}

ScmDaemon::Service *ScmDaemon::namedService(const Request &r)
{
    Service *svc = find(r.msg.value("name").toString());
    if (!svc)
        replyError(r.socket, r.id, err::ServiceDoesNotExist);
    return svc;
}

ScmDaemon::Service *ScmDaemon::dispatchedService(const Request &r)
{
    Service *svc = r.conn.dispatcherOf.isEmpty() ? nullptr : find(r.conn.dispatcherOf);
    return svc && svc->dispatcher == r.socket ? svc : nullptr;
}

void ScmDaemon::onDispatch(const Request &r)
{
    const QByteArray token = r.msg.value("token").toString().toUtf8();
    for (auto &[key, svc] : m_services) {
        if (svc->process && !svc->dispatcher && !token.isEmpty() && svc->token == token
            && r.conn.credentialsKnown && svc->process->processId() == r.conn.pid) {
            svc->dispatcher = r.socket;
            svc->token.clear(); // one use only
            r.conn.dispatcherOf = key;
            if (svc->connectTimer) {
                svc->connectTimer->deleteLater();
                svc->connectTimer = nullptr;
            }
            reply(r.socket, r.id,
                  {{"name", svc->config.name},
                   {"args", QJsonArray::fromStringList(svc->startArgs)},
                   {"startedAtBoot", svc->status.startedAtBoot}});
            finishPendingStarts(*svc, 0);
            return;
        }
    }
    qCInfo(lcScm).noquote() << "refused a dispatcher of pid" << r.conn.pid << "that no start expects";
    replyError(r.socket, r.id, err::FailedServiceControllerConnect);
}

void ScmDaemon::onStatusReport(const Request &r)
{
    Service *svc = dispatchedService(r);
    if (!svc || svc->status.state == State::Stopped)
        return; // only the service's own process reports for it, and nothing follows stopped
    ServiceStatus s = ServiceStatus::fromJson(r.msg.value("status").toObject());
    s.processId = svc->process ? svc->process->processId() : 0;
    s.startedAtBoot = svc->status.startedAtBoot;
    if (s.state == State::Stopped)
        s.controlsAccepted = 0;
    setStatus(*svc, s);
}

void ScmDaemon::onAck(const Request &r)
{
    Service *svc = dispatchedService(r);
    if (!svc)
        return;
    const qint64 cid = qint64(r.msg.value("cid").toDouble());
    if (const std::optional<Pending> p = takeControl(*svc, cid))
        reply(p->socket, p->id, {{"status", svc->status.toJson()}});
}

std::optional<ServiceConfig> ScmDaemon::acceptableConfig(const Request &r)
{
    ServiceConfig cfg = ServiceConfig::fromJson(r.msg.value("config").toObject());
    if (!validName(cfg.name)) {
        replyError(r.socket, r.id, err::InvalidName);
        return std::nullopt;
    }
    if (cfg.commandLine.isEmpty() || !QDir::isAbsolutePath(cfg.commandLine.first())) {
        replyError(r.socket, r.id, err::InvalidParameter);
        return std::nullopt;
    }
    return cfg;
}

void ScmDaemon::onCreate(const Request &r)
{
    const std::optional<ServiceConfig> cfg = acceptableConfig(r);
    if (!cfg)
        return;
    if (Service *svc = find(cfg->name)) {
        replyError(r.socket, r.id, svc->markedForDelete ? err::ServiceMarkedForDelete : err::ServiceExists);
        return;
    }
    auto n = std::make_unique<Service>();
    n->config = *cfg;
    m_services[keyOf(cfg->name)] = std::move(n);
    if (!save()) {
        m_services.erase(keyOf(cfg->name));
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    reply(r.socket, r.id);
}

void ScmDaemon::onUpdate(const Request &r)
{
    const std::optional<ServiceConfig> cfg = acceptableConfig(r);
    if (!cfg)
        return;
    Service *svc = find(cfg->name);
    if (!svc) {
        replyError(r.socket, r.id, err::ServiceDoesNotExist);
        return;
    }
    if (svc->markedForDelete) {
        replyError(r.socket, r.id, err::ServiceMarkedForDelete);
        return;
    }
    const ServiceConfig old = svc->config;
    svc->config = *cfg;
    svc->config.name = old.name;
    if (!save()) {
        svc->config = old;
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    reply(r.socket, r.id);
}

void ScmDaemon::onDelete(const Request &r)
{
    Service *svc = namedService(r);
    if (!svc)
        return;
    if (svc->markedForDelete) {
        replyError(r.socket, r.id, err::ServiceMarkedForDelete);
        return;
    }
    svc->markedForDelete = true;
    if (!save()) {
        svc->markedForDelete = false;
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    reply(r.socket, r.id);
    eraseIfMarked(keyOf(svc->config.name));
}

void ScmDaemon::onStart(const Request &r)
{
    Service *svc = namedService(r);
    if (!svc)
        return;
    QStringList args;
    for (const QJsonValue &v : r.msg.value("args").toArray())
        args << v.toString();
    std::uint32_t e = 0;
    if (svc->markedForDelete)
        e = err::ServiceMarkedForDelete;
    else if (svc->config.startType == StartType::Disabled)
        e = err::ServiceDisabled;
    else if (svc->process)
        e = err::ServiceAlreadyRunning;
    else if (databaseLocked())
        e = err::ServiceDatabaseLocked;
    else
        e = startService(*svc, args, false, Pending{r.socket, r.id});
    if (e)
        replyError(r.socket, r.id, e);
}

void ScmDaemon::onLock(const Request &r)
{
    if (databaseLocked() && m_lockOwner != r.socket) {
        replyError(r.socket, r.id, err::ServiceDatabaseLocked);
        return;
    }
    m_lockOwner = r.socket;
    reply(r.socket, r.id);
}

void ScmDaemon::onUnlock(const Request &r)
{
    if (m_lockOwner == r.socket)
        m_lockOwner = nullptr;
    reply(r.socket, r.id);
}

void ScmDaemon::onLockStatus(const Request &r) { reply(r.socket, r.id, {{"locked", databaseLocked()}}); }

void ScmDaemon::onQuery(const Request &r)
{
    if (Service *svc = namedService(r))
        reply(r.socket, r.id, {{"status", svc->status.toJson()}});
}

void ScmDaemon::onQueryConfig(const Request &r)
{
    if (Service *svc = namedService(r))
        reply(r.socket, r.id, {{"config", svc->config.toJson()}});
}

void ScmDaemon::onWatch(const Request &r)
{
    if (r.msg.value("name").toString().isEmpty()) {
        r.conn.watchAll = true;
        reply(r.socket, r.id);
        return;
    }
    Service *svc = namedService(r);
    if (!svc)
        return;
    r.conn.watches.insert(keyOf(svc->config.name));
    reply(r.socket, r.id, {{"status", svc->status.toJson()}});
    send(r.socket, {{"event", "status"}, {"name", svc->config.name}, {"status", svc->status.toJson()}});
}

void ScmDaemon::onControl(const Request &r)
{
    Service *svc = namedService(r);
    if (!svc)
        return;
    const std::uint32_t c = controlCode(r.msg.value("control"));
    if (c != std::uint32_t(Control::Stop) && c != std::uint32_t(Control::Interrogate)
        && c != std::uint32_t(Control::Shutdown)) {
        replyError(r.socket, r.id, err::InvalidParameter);
        return;
    }
    if (c != std::uint32_t(Control::Interrogate) && !r.mayManage) {
        qCInfo(lcScm).noquote() << "refused control" << c << "to uid" << r.conn.uid << "pid" << r.conn.pid;
        replyError(r.socket, r.id, err::AccessDenied);
        return;
    }
    if (!svc->process || svc->status.state == State::Stopped) {
        replyError(r.socket, r.id, err::ServiceNotActive);
        return;
    }
    if (!svc->dispatcher) {
        replyError(r.socket, r.id, err::ServiceCannotAcceptCtrl);
        return;
    }
    const std::uint32_t needed = c == std::uint32_t(Control::Stop)       ? std::uint32_t(AcceptStop)
                                 : c == std::uint32_t(Control::Shutdown) ? std::uint32_t(AcceptShutdown)
                                                                           : 0;
    if (needed && !(svc->status.controlsAccepted & needed)) {
        const bool pending = svc->status.state == State::StartPending || svc->status.state == State::StopPending;
        replyError(r.socket, r.id, pending ? err::ServiceCannotAcceptCtrl : err::InvalidServiceControl);
        return;
    }
    queueControl(*svc, r, c);
}

void ScmDaemon::queueControl(Service &svc, const Request &r, std::uint32_t control)
{
    if (r.conn.pendingControls >= kPendingControlsPerConnection) {
        qCInfo(lcScm).noquote() << "refused control" << control << "to uid" << r.conn.uid << "pid" << r.conn.pid
                                << "with" << kPendingControlsPerConnection << "waiting";
        replyError(r.socket, r.id, err::NotEnoughQuota);
        return;
    }
    const qint64 cid = svc.nextCid++;
    const QString key = keyOf(svc.config.name);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, key, cid, timer] {
        timer->deleteLater();
        Service *s = find(key);
        if (!s)
            return;
        if (const std::optional<Pending> p = takeControl(*s, cid))
            replyError(p->socket, p->id, err::ServiceRequestTimeout);
    });
    svc.pendingControls[cid] = PendingControl{Pending{r.socket, r.id}, timer};
    ++r.conn.pendingControls;
    send(svc.dispatcher, {{"control", double(control)}, {"cid", double(cid)}});
    timer->start(m_opt.controlTimeoutMs);
}

std::optional<ScmDaemon::Pending> ScmDaemon::takeControl(Service &svc, qint64 cid)
{
    auto it = svc.pendingControls.find(cid);
    if (it == svc.pendingControls.end())
        return std::nullopt;
    const PendingControl pc = it->second;
    svc.pendingControls.erase(it);
    pc.timer->deleteLater();
    if (const std::shared_ptr<Conn> conn = m_conns.value(pc.waiter.socket.data()))
        --conn->pendingControls;
    return pc.waiter;
}

void ScmDaemon::setStatus(Service &svc, const ServiceStatus &status)
{
    const bool changed = !(svc.status == status);
    svc.status = status;
    if (changed)
        broadcast(svc);
    checkBootLock();
}

void ScmDaemon::broadcast(const Service &svc)
{
    const QString key = keyOf(svc.config.name);
    const QJsonObject ev{{"event", "status"}, {"name", svc.config.name}, {"status", svc.status.toJson()}};
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        if (it.value()->watchAll || it.value()->watches.contains(key))
            send(it.key(), ev);
    }
}

} // namespace mirel::scm
