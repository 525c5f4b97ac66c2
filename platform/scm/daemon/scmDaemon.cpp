/*
 * Accepts clients on a Unix socket, reads newline-delimited JSON requests and sends each to a
 * handler from a table of operations, after checking the peer's credentials. Connections are
 * served in turns: readyRead and bytesWritten only queue a socket, runTurn serves each queued
 * socket for a bounded number of requests, and a connection whose unsent replies pile up is paused
 * until they drain. Services live in m_services under keyOf of their name; a change is saved
 * before it is answered and undone in memory when the save fails. Controls go to the service's
 * dispatcher connection, are tracked by cid with a timeout timer and answered on the dispatcher's
 * ack, while its status reports are broadcast to watchers. begin must run first: it takes the
 * database and socket locks, loads, sizes the connection cap and listens.
 */
#include "daemonShared.h"
#include "scmLogging.h"
#include "scmProtocol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirel::scm {

namespace {
// A uid may hold this many connections at once; one more is closed. Root and
// the daemon's own uid, which its services and their dispatchers run as, are
// not limited.
constexpr int kConnectionsPerUid = 64;
// Descriptors kept out of the limited uids' reach: the daemon's own files,
// its services' pipes and dispatchers, root's managers.
constexpr int kReservedDescriptors = 64;
// Controls one connection may have waiting for their services at once.
constexpr int kPendingControlsPerConnection = 16;
// Services each member of the manager group may have created.
constexpr int kServicesPerMember = 8;
// Replies a connection has not taken yet: past the first bound its requests
// are not read until they drain to half of it; past the second (status
// events keep coming) it is closed.
constexpr qint64 kUnsentLimit = 1 << 20;
// Four times the pause bound, so a paused connection that keeps getting status events has room to
// drain before send closes it.
constexpr qint64 kUnsentCloseLimit = 4 << 20;
// Longest request line; a longer one closes the connection.
constexpr qsizetype kLineLimit = 1 << 20;
// What one connection may read and handle in one turn of the event loop.
constexpr qint64 kReadChunk = 64 << 10;
// Together with kReadChunk this bounds one connection's share of a turn: at most 8 requests, read
// 64 KiB at a time.
constexpr int kRequestsPerTurn = 8;
// Connections accepted per wake-up, and the pause after an accept failed for
// want of descriptors or memory (the connection waits in the backlog).
constexpr int kAcceptsPerTurn = 32;
constexpr int kAcceptRetryMs = 100;

// The control a request names when it is a whole number of 32 bits; 0 (no
// control) for anything else, which is refused as an unknown control.
std::uint32_t controlCode(const QJsonValue &v)
{
    // Anything but a number, including the string "1", gives 0.
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The negated form also rejects NaN, for which every comparison is false; for example 1.5
    // fails the trunc test and -1 the range test, and both give 0.
    if (!(d >= 0 && d <= 4294967295.0) || std::trunc(d) != d)
        return 0;
    return std::uint32_t(d);
}

int lockFile(const QString &path)
{
    // Created if absent, readable only by the owner, and close-on-exec so that started services do
    // not inherit the lock.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // Non-blocking: a second manager on the same file fails at once instead of waiting; the lock
    // lasts as long as the descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The soft descriptor limit raised to the hard one; gives the limit now.
rlim_t raiseDescriptorLimit()
{
    rlimit rl{};
    // When the limit cannot be read, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        const rlim_t before = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        // A refused raise keeps the old soft limit, and that is the value returned.
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            rl.rlim_cur = before;
    }
    return rl.rlim_cur;
}

} // namespace

ScmDaemon::ScmDaemon(DaemonOptions options, QObject *parent) : QObject(parent), m_opt(std::move(options))
{
    // A bare name lies in the temporary folder, as QLocalServer placed it.
    m_socketPath = m_opt.socketPath.contains(QLatin1Char('/'))
                       ? QFileInfo(m_opt.socketPath).absoluteFilePath()
                       : QDir::tempPath() + QLatin1Char('/') + m_opt.socketPath;
}

ScmDaemon::~ScmDaemon()
{
    // The clients' sockets, the processes and the timers die with this
    // object, after the tables their signals reach: cut them off.
    for (QObject *o : children())
        o->disconnect(this);
    // Besides closing the listener, this removes the socket file.
    stopListening();
    // Closing the descriptors releases both flocks.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    if (m_dbLockFd >= 0)
        ::close(m_dbLockFd);
}

bool ScmDaemon::begin(QString *error)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(m_opt.databasePath)) {
        *error = QStringLiteral("cannot create database folder %1").arg(m_opt.databasePath);
        return false;
    }
    QDir().mkpath(QFileInfo(m_socketPath).absolutePath());
    // The database lock is taken before the socket's, so two managers sharing one database fail
    // even when their socket paths differ.
    m_dbLockFd = lockFile(m_opt.databasePath + QStringLiteral("/.lock"));
    if (m_dbLockFd < 0) {
        *error = QStringLiteral("database %1 is in use by another manager").arg(m_opt.databasePath);
        return false;
    }
    // Only the holder of this lock may replace a stale socket file.
    m_lockFd = lockFile(m_socketPath + QStringLiteral(".lock"));
    if (m_lockFd < 0) {
        *error = QStringLiteral("socket %1 is in use by another manager").arg(m_opt.socketPath);
        return false;
    }
    // The database is loaded only while both locks are held.
    if (!load(error))
        return false;
    if (const auto &group = m_opt.tunnels.group) {
        if (!prepareTunnelFolder(m_opt.tunnels.folder, *group, error))
            return false;
        // An untrusted program only warns: the daemon still starts, and the group's starts are
        // judged per service in groupMayChange.
        if (const auto why = untrustedProgram(m_opt.tunnels.program))
            qCWarning(lcScm).noquote() << "the manager group cannot start tunnels:" << *why;
    }
    // Every uid may hold its share of connections; all the limited ones
    // together stay well below the limit, so that root and the services find
    // descriptors left.
    const rlim_t limit = raiseDescriptorLimit();
    // For a limit of 1024 the usable count is 1024 - 64 = 960 and the cap 480; for a limit of 100,
    // not above 128, usable is 50 and the cap 25; the clamp keeps the cap at least 1.
    const rlim_t usable = limit > rlim_t(2 * kReservedDescriptors) ? limit - kReservedDescriptors : limit / 2;
    m_otherConnectionsCap = int(std::clamp<rlim_t>(usable / 2, 1, INT_MAX / 2));
    qCInfo(lcScm).noquote() << "descriptor limit" << qulonglong(limit) << "; other users' connections at most"
                            << m_otherConnectionsCap;
    return listen(error);
}

bool ScmDaemon::listen(QString *error)
{
    const QByteArray path = QFile::encodeName(m_socketPath);
    sockaddr_un addr{};
    // sun_path must hold the path and its terminating NUL, hence >=; addr was zeroed, so the byte
    // after the copied path is that NUL.
    if (size_t(path.size()) >= sizeof addr.sun_path) {
        *error = QStringLiteral("socket path %1 is too long").arg(m_socketPath);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    // Only the holder of the socket's lock gets here: a file left is stale.
    if (::unlink(path.constData()) != 0 && errno != ENOENT) {
        *error = QStringLiteral("cannot remove %1: %2").arg(m_socketPath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Non-blocking, so that the accept loop ends on EAGAIN once the backlog is empty.
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Everybody may connect and query; rights are checked per request.
    const bool ok = m_listenFd >= 0 && ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
                    && ::chmod(path.constData(), 0777) == 0 && ::listen(m_listenFd, SOMAXCONN) == 0;
    if (!ok) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, QString::fromLocal8Bit(std::strerror(errno)));
        // Closes the half-made socket and removes any file bind created.
        stopListening();
        return false;
    }
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ScmDaemon::onNewConnection);
    return true;
}

void ScmDaemon::stopListening()
{
    // The notifier goes before its descriptor is closed; deleting null does nothing, so this may
    // run after a failed listen or more than once.
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd < 0)
        return;
    ::close(m_listenFd);
    m_listenFd = -1;
    ::unlink(QFile::encodeName(m_socketPath).constData());
}

ScmDaemon::Service *ScmDaemon::find(const QString &name)
{
    // Lookups fold case through keyOf, so "Foo" finds the entry stored for "foo".
    auto it = m_services.find(keyOf(name));
    return it == m_services.end() ? nullptr : it->second.get();
}

// The database counts as locked during the boot start or while a client holds the lock.
bool ScmDaemon::databaseLocked() const { return m_bootLock || !m_lockOwner.isNull(); }

void ScmDaemon::onNewConnection()
{
    // Bounded per wake-up so that a flood of connections does not starve the clients already
    // connected; connections left in the backlog keep the notifier active.
    for (int i = 0; i < kAcceptsPerTurn && m_listenFd >= 0; ++i) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Transient failures move on to the next accept.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            // Out of descriptors or memory: the socket stays, the connection
            // waits in the backlog, and accepting resumes shortly.
            if (!m_acceptStalled)
                qCWarning(lcScm).noquote() << "cannot accept a connection:" << QString::fromLocal8Bit(std::strerror(errno))
                                           << "; trying again every" << kAcceptRetryMs << "ms";
            m_acceptStalled = true;
            // Disabled rather than left on, since the waiting connection would wake it at once;
            // the timer turns it back on unless stopListening has deleted it meanwhile.
            m_acceptNotifier->setEnabled(false);
            QTimer::singleShot(kAcceptRetryMs, this, [this] {
                if (m_acceptNotifier)
                    m_acceptNotifier->setEnabled(true);
            });
            return;
        }
        if (m_acceptStalled) {
            qCInfo(lcScm) << "accepting connections again";
            m_acceptStalled = false;
        }
        auto conn = std::make_shared<Conn>();
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The credentials are those of the peer at connect time; when the call fails the
        // connection keeps uid -1 with credentialsKnown false, so unlimited never holds for it.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            conn->uid = cred.uid;
            conn->pid = cred.pid;
            conn->credentialsKnown = true;
            conn->inManagerGroup = m_opt.tunnels.isMember(cred.gid, peerGroups(fd));
        }
        // Checked before any socket object exists, so a refused connection costs only a close.
        if (const std::optional<QString> why = overConnectionLimit(*conn)) {
            qCInfo(lcScm).noquote() << "closed a connection of uid" << conn->uid << "pid" << conn->pid << "beyond"
                                    << *why;
            ::close(fd);
            continue;
        }
        auto *s = new QLocalSocket(this);
        if (!s->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(fd);
            delete s;
            continue;
        }
        // Not read ahead of what the connection's turns take.
        s->setReadBufferSize(kReadChunk);
        m_conns.insert(s, conn);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QLocalSocket::bytesWritten, this, [this, s] { onBytesWritten(s); });
        connect(s, &QLocalSocket::disconnected, this, [this, s] { onDisconnected(s); });
        // Data that arrived before the signals were connected is queued now rather than waiting
        // for another readyRead.
        if (s->bytesAvailable())
            onReadyRead(s);
    }
}

bool ScmDaemon::unlimited(const Conn &conn)
{
    // A connection with unknown credentials never passes, whatever its uid field holds.
    return conn.credentialsKnown && (conn.uid == 0 || conn.uid == ::geteuid());
}

std::optional<QString> ScmDaemon::overConnectionLimit(const Conn &conn) const
{
    if (unlimited(conn))
        return std::nullopt;
    int held = 0;
    int others = 0;
    for (const std::shared_ptr<Conn> &c : m_conns) {
        if (unlimited(*c))
            continue;
        ++others;
        // Connections with unknown credentials match each other here, so together they share a
        // single per-uid allowance of 64.
        if (c->credentialsKnown == conn.credentialsKnown && c->uid == conn.uid)
            ++held;
    }
    // The per-uid bound is tested first, so a uid holding 64 gets that reason even when the total
    // is also reached.
    if (held >= kConnectionsPerUid)
        return QStringLiteral("%1 of its uid").arg(kConnectionsPerUid);
    if (others >= m_otherConnectionsCap)
        return QStringLiteral("%1 of all limited uids").arg(m_otherConnectionsCap);
    return std::nullopt;
}

void ScmDaemon::onReadyRead(QLocalSocket *socket) { queueTurn(socket); }

void ScmDaemon::onBytesWritten(QLocalSocket *socket)
{
    const std::shared_ptr<Conn> conn = m_conns.value(socket);
    // Reading resumes only at half the bound: with 1 MiB it waits until 512 KiB or less is unsent,
    // so the connection does not flip on every write.
    if (!conn || !conn->paused || socket->bytesToWrite() > kUnsentLimit / 2)
        return;
    conn->paused = false;
    queueTurn(socket);
}

void ScmDaemon::queueTurn(QLocalSocket *socket)
{
    const std::shared_ptr<Conn> conn = m_conns.value(socket);
    // A socket is in m_ready at most once, thanks to queued, and never while paused; bytesWritten
    // queues a paused one again.
    if (!conn || conn->queued || conn->paused)
        return;
    conn->queued = true;
    m_ready.emplace_back(socket);
    // A single queued runTurn serves every socket queued before it runs.
    if (!m_turnQueued) {
        m_turnQueued = true;
        QMetaObject::invokeMethod(this, &ScmDaemon::runTurn, Qt::QueuedConnection);
    }
}

void ScmDaemon::runTurn()
{
    m_turnQueued = false;
    std::deque<QPointer<QLocalSocket>> ready;
    // Swapped out so that sockets queued during this turn, including those serve queues again,
    // wait for the next turn after all the others.
    ready.swap(m_ready);
    for (const QPointer<QLocalSocket> &socket : ready) {
        // The QPointer is null for a deleted socket, and a socket closed since it was queued has
        // no Conn left.
        const std::shared_ptr<Conn> conn = socket ? m_conns.value(socket.data()) : nullptr;
        if (!conn)
            continue;
        // Cleared before serve, so that serve's closing queueTurn can queue it again.
        conn->queued = false;
        serve(socket.data(), kRequestsPerTurn);
    }
}

void ScmDaemon::serve(QLocalSocket *socket, int budget)
{
    const std::shared_ptr<Conn> conn = m_conns.value(socket);
    if (!conn)
        return;
    // kDrain ignores the budget and the unsent bound, and neither aborts nor yields after a
    // change.
    while (budget == kDrain || budget > 0) {
        // With 1 MiB unsent the connection pauses here, before reading any further request.
        if (budget != kDrain && socket->bytesToWrite() >= kUnsentLimit) {
            conn->paused = true; // bytesWritten resumes it
            return;
        }
        const qsizetype nl = conn->buf.indexOf('\n');
        if (nl < 0) {
            // Only a buffer holding no newline counts: more than 1 MiB without one ends the
            // connection.
            if (conn->buf.size() > kLineLimit) {
                if (budget != kDrain)
                    socket->abort(); // a runaway client
                return;
            }
            if (socket->bytesAvailable() <= 0)
                return; // readyRead brings the rest
            // At most one chunk per read, matching the read buffer size set at accept.
            conn->buf.append(socket->read(kReadChunk));
            continue;
        }
        // Malformed JSON gives a null document: the line is consumed without a reply but still
        // uses up one request of the budget.
        const QJsonDocument doc = QJsonDocument::fromJson(conn->buf.left(nl));
        conn->buf.remove(0, nl + 1);
        if (budget != kDrain)
            --budget;
        const QJsonObject msg = doc.object();
        // Valid JSON that is not an object, such as an array, also gets no reply.
        if (doc.isObject())
            handle(socket, *conn, msg);
        // The handler may have ended the connection and removed its Conn; nothing more is read
        // from it then.
        if (!m_conns.contains(socket))
            return;
        // A change is saved before it is answered, which costs a write of
        // the database: one a turn, then the others' turn.
        const QString op = msg.value("op").toString();
        if (budget != kDrain
            && (op == QLatin1String(op::Create) || op == QLatin1String(op::Update) || op == QLatin1String(op::Delete)))
            break;
    }
    // Reached only when the budget ran out or a change was handled; waiting for input or for
    // unsent replies returns earlier without queueing, and drain mode only leaves through those
    // returns.
    queueTurn(socket); // more may wait: after the others have had theirs
}

void ScmDaemon::onDisconnected(QLocalSocket *socket)
{
    // What root or a service sent before it went still counts (a service's
    // last report); another user's unanswered requests end with it.
    if (const std::shared_ptr<Conn> c = m_conns.value(socket); c && unlimited(*c))
        serve(socket, kDrain);
    // Taken out first, so that queued work and later lookups find no Conn for this socket.
    auto conn = m_conns.take(socket);
    // A client's database lock ends with its connection.
    if (m_lockOwner == socket)
        m_lockOwner = nullptr;
    // Deleted later because this runs from the socket's own signal.
    socket->deleteLater();
    if (conn && !conn->dispatcherOf.isEmpty()) {
        if (Service *svc = find(conn->dispatcherOf)) {
            // Cleared only while this socket is still the service's dispatcher.
            if (svc->dispatcher == socket)
                svc->dispatcher = nullptr;
        }
    }
}

void ScmDaemon::send(QLocalSocket *socket, const QJsonObject &o)
{
    // A null socket or one no longer connected gets nothing.
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    QByteArray data = QJsonDocument(o).toJson(QJsonDocument::Compact);
    data.append('\n');
    // With 4 MiB minus 100 bytes unsent, a 200-byte event closes the connection instead of being
    // written.
    if (socket->bytesToWrite() + data.size() > kUnsentCloseLimit) {
        // A watcher that takes nothing; closed after the caller is done with
        // the tables (this may run while they are walked).
        if (const std::shared_ptr<Conn> conn = m_conns.value(socket))
            qCInfo(lcScm).noquote() << "closing a connection of uid" << conn->uid << "pid" << conn->pid << "with"
                                    << socket->bytesToWrite() << "bytes unsent";
        QMetaObject::invokeMethod(socket, &QLocalSocket::abort, Qt::QueuedConnection);
        return;
    }
    socket->write(data);
}

void ScmDaemon::reply(QLocalSocket *socket, double id, QJsonObject body)
{
    // The handler's body cannot override id or error; error 0 marks success.
    body.insert("id", id);
    body.insert("error", 0);
    send(socket, body);
}

void ScmDaemon::replyError(QLocalSocket *socket, double id, std::uint32_t code)
{
    send(socket, {{"id", id}, {"error", double(code)}});
}

// Searched by name, first match; entries with Right::Manage need r.mayManage before their handler
// runs.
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
    const bool full = unlimited(conn);
    qCDebug(lcScm).noquote() << "request" << opName << msg.value("name").toString() << "from uid" << conn.uid << "pid"
                             << conn.pid;
    const auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&opName](const Operation &o) { return opName == QLatin1String(o.name); });
    // A request without an id gets id 0; mayManage holds for root and the daemon's uid, and for a
    // member of the manager group only when groupMayChange approves this very request.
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
        ServiceConfig cfg = ServiceConfig::fromJson(msg.value("config").toObject());
        const Service *old = find(cfg.name);
        // Judged as it would be stored: under the stored name, whatever the
        // case of the one sent.
        if (old)
            cfg.name = old->config.name;
        // The config sent and, for an existing service, the stored one must both be covered, so
        // neither a stored service outside the group's rights nor a config outside them passes.
        return tunnels.covers(cfg) && (!old || tunnels.covers(old->config));
    }
    // Any other operation gives false, so Lock and Unlock stay with root and the daemon's uid.
    if (op != QLatin1String(op::Delete) && op != QLatin1String(op::Start) && op != QLatin1String(op::Control))
        return false;
    const Service *svc = find(msg.value("name").toString());
    if (!svc)
        return true; // answered as the missing service
    if (!tunnels.covers(svc->config))
        return false;
    if (op == QLatin1String(op::Start)) {
        // The program is checked at every start by a member, not only at creation.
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
    // A connection that is no longer the service's dispatcher gets null, so its reports and acks
    // are ignored.
    return svc && svc->dispatcher == r.socket ? svc : nullptr;
}

void ScmDaemon::onDispatch(const Request &r)
{
    const QByteArray token = r.msg.value("token").toString().toUtf8();
    for (auto &[key, svc] : m_services) {
        // A match needs a running process with no dispatcher yet, a non-empty token equal to the
        // one issued, and a peer whose pid is that process's; the empty check keeps a cleared
        // token from matching a request without one.
        if (svc->process && !svc->dispatcher && !token.isEmpty() && svc->token == token
            && r.conn.credentialsKnown && svc->process->processId() == r.conn.pid) {
            svc->dispatcher = r.socket;
            svc->token.clear(); // one use only
            r.conn.dispatcherOf = key;
            // The dispatcher arrived, so the connect timeout is cancelled.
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
    // Reached also by a repeated dispatch from a service already bound, since its token was
    // cleared.
    qCInfo(lcScm).noquote() << "refused a dispatcher of pid" << r.conn.pid << "that no start expects";
    replyError(r.socket, r.id, err::FailedServiceControllerConnect);
}

void ScmDaemon::onStatusReport(const Request &r)
{
    Service *svc = dispatchedService(r);
    if (!svc || svc->status.state == State::Stopped)
        return; // only the service's own process reports for it, and nothing follows stopped
    ServiceStatus s = ServiceStatus::fromJson(r.msg.value("status").toObject());
    // The process id and startedAtBoot come from the daemon's own record, never from the report.
    s.processId = svc->process ? svc->process->processId() : 0;
    s.startedAtBoot = svc->status.startedAtBoot;
    // A stopped service accepts no controls, so later stops and shutdowns are refused in
    // onControl.
    if (s.state == State::Stopped)
        s.controlsAccepted = 0;
    setStatus(*svc, s);
}

void ScmDaemon::onAck(const Request &r)
{
    Service *svc = dispatchedService(r);
    if (!svc)
        return;
    // An unknown or already timed-out cid yields nullopt from takeControl, and nothing is sent.
    const qint64 cid = qint64(r.msg.value("cid").toDouble());
    // The waiter gets the status as it stands when the ack arrives.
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
    // Only the first element, the program, has to be absolute.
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
    // The lookup ignores case: creating "Foo" while "foo" exists gives ServiceExists.
    if (Service *svc = find(cfg->name)) {
        replyError(r.socket, r.id, svc->markedForDelete ? err::ServiceMarkedForDelete : err::ServiceExists);
        return;
    }
    auto n = std::make_unique<Service>();
    n->config = *cfg;
    if (!unlimited(r.conn)) {
        // A member's: counted against its quota, also after a restart.
        const auto held = std::count_if(m_services.begin(), m_services.end(), [&r](const auto &entry) {
            return !entry.second->markedForDelete && entry.second->owner == r.conn.uid;
        });
        if (held >= kServicesPerMember) {
            qCInfo(lcScm).noquote() << "refused" << cfg->name << "to uid" << r.conn.uid << "pid" << r.conn.pid
                                    << "with" << kServicesPerMember << "services";
            replyError(r.socket, r.id, err::NotEnoughQuota);
            return;
        }
        // Services made by root or the daemon's uid keep the default owner.
        n->owner = r.conn.uid;
    }
    // Inserted before saving because save writes the table; on failure the entry is removed again
    // so memory and disk agree.
    m_services[keyOf(cfg->name)] = std::move(n);
    if (!save()) {
        m_services.erase(keyOf(cfg->name));
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    // Done only after the save succeeded.
    clearForeignConfig(*cfg, r.conn);
    reply(r.socket, r.id);
}

void ScmDaemon::clearForeignConfig(const ServiceConfig &config, const Conn &conn)
{
    const std::optional<QString> file = m_opt.tunnels.configFileOf(config);
    if (!file || !conn.credentialsKnown)
        return;
    QString why;
    if (!removeUnlessOwnedBy(m_opt.tunnels.folder, *file, conn.uid, &why))
        qCWarning(lcScm).noquote() << "installing" << config.name << "for uid" << conn.uid << ":" << why;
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
    // The stored spelling of the name is kept, so an update sent as "FOO" leaves "foo" as it was.
    svc->config = *cfg;
    svc->config.name = old.name;
    if (!save()) {
        // The old config is restored in memory when the save fails.
        svc->config = old;
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    // A connect installs by update once the service exists: the last one wins.
    clearForeignConfig(svc->config, r.conn);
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
    // Marked and saved first; the flag is cleared again when the save fails.
    if (!save()) {
        svc->markedForDelete = false;
        replyError(r.socket, r.id, err::RegistryIoFailed);
        return;
    }
    // The tunnel's configuration goes with it (a running tunnel has read it).
    if (const std::optional<QString> file = m_opt.tunnels.configFileOf(svc->config)) {
        QString why;
        if (!removeFromTunnelFolder(m_opt.tunnels.folder, *file, &why))
            qCWarning(lcScm).noquote() << "deleting" << svc->config.name << ":" << why;
    }
    reply(r.socket, r.id);
    // The reply goes first; eraseIfMarked may remove the entry svc points to, whose key is taken
    // before the call.
    eraseIfMarked(keyOf(svc->config.name));
}

void ScmDaemon::onStart(const Request &r)
{
    Service *svc = namedService(r);
    if (!svc)
        return;
    QStringList args;
    // Arguments that are not strings become empty strings.
    for (const QJsonValue &v : r.msg.value("args").toArray())
        args << v.toString();
    std::uint32_t e = 0;
    // The first matching reason wins: a disabled service marked for delete reports the mark.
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
    // The owner may lock again, which succeeds.
    if (databaseLocked() && m_lockOwner != r.socket) {
        replyError(r.socket, r.id, err::ServiceDatabaseLocked);
        return;
    }
    m_lockOwner = r.socket;
    reply(r.socket, r.id);
}

void ScmDaemon::onUnlock(const Request &r)
{
    // Unlocking by anyone but the owner succeeds and changes nothing.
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
    // An empty or missing name watches every service, without an initial status.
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
    // After the reply the current status also comes as an event, so the watcher's event stream
    // starts from a known state.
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
    // Interrogate needs no rights; Stop and Shutdown need mayManage, which for a group member
    // groupMayChange decided.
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
    // Interrogate needs no accept bit.
    const std::uint32_t needed = c == std::uint32_t(Control::Stop)       ? std::uint32_t(AcceptStop)
                                 : c == std::uint32_t(Control::Shutdown) ? std::uint32_t(AcceptShutdown)
                                                                           : 0;
    if (needed && !(svc->status.controlsAccepted & needed)) {
        // A service still starting or stopping may accept the control later, hence the different
        // code.
        const bool pending = svc->status.state == State::StartPending || svc->status.state == State::StopPending;
        replyError(r.socket, r.id, pending ? err::ServiceCannotAcceptCtrl : err::InvalidServiceControl);
        return;
    }
    queueControl(*svc, r, c);
}

void ScmDaemon::queueControl(Service &svc, const Request &r, std::uint32_t control)
{
    // At most 16 controls per connection wait at once; the counter drops in takeControl.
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
    // The timer holds the key and cid rather than the Service pointer and looks the service up
    // again, since it may have been erased by the time it fires.
    connect(timer, &QTimer::timeout, this, [this, key, cid, timer] {
        timer->deleteLater();
        Service *s = find(key);
        if (!s)
            return;
        if (const std::optional<Pending> p = takeControl(*s, cid))
            replyError(p->socket, p->id, err::ServiceRequestTimeout);
    });
    // Recorded before the control is sent, so the ack has something to match.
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
    // Copied before the erase, which would invalidate the iterator.
    const PendingControl pc = it->second;
    svc.pendingControls.erase(it);
    pc.timer->deleteLater();
    // The waiter's connection may have closed since; then there is no counter to lower.
    if (const std::shared_ptr<Conn> conn = m_conns.value(pc.waiter.socket.data()))
        --conn->pendingControls;
    return pc.waiter;
}

void ScmDaemon::setStatus(Service &svc, const ServiceStatus &status)
{
    // Watchers hear only of real changes, but the boot lock is checked on every report.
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
    // send never removes a connection itself, so walking m_conns here stays valid.
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        if (it.value()->watchAll || it.value()->watches.contains(key))
            send(it.key(), ev);
    }
}

} // namespace mirel::scm
