#include "scmDaemon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirel::scm {

struct ScmDaemon::Conn {
    QByteArray buf;
    uid_t uid = uid_t(-1);
    pid_t pid = 0;
    bool credentialsKnown = false;
    QString dispatcherOf; // key of the service this connection dispatches for
    QSet<QString> watches;
    bool watchAll = false;
};

namespace {
QString keyOf(const QString &name) { return name.toLower(); }

bool validName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 256 && !name.contains('/') && !name.contains('\\');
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
    QLocalServer::removeServer(m_opt.socketPath);
    // Everybody may connect and query; rights are checked per request.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(m_opt.socketPath)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

bool ScmDaemon::load(QString *error)
{
    QFile f(m_opt.databasePath + QStringLiteral("/services.json"));
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) {
        *error = QStringLiteral("database file is damaged");
        return false;
    }
    for (const QJsonValue &v : doc.object().value("services").toArray()) {
        auto svc = std::make_unique<Service>();
        svc->config = ServiceConfig::fromJson(v.toObject());
        if (!validName(svc->config.name))
            continue;
        const QString key = keyOf(svc->config.name);
        m_services[key] = std::move(svc);
    }
    return true;
}

bool ScmDaemon::save()
{
    QJsonArray arr;
    for (const auto &[key, svc] : m_services)
        arr.append(svc->config.toJson());
    QSaveFile f(m_opt.databasePath + QStringLiteral("/services.json"));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QJsonDocument(QJsonObject{{"services", arr}}).toJson());
    return f.commit();
}

ScmDaemon::Service *ScmDaemon::find(const QString &name)
{
    auto it = m_services.find(keyOf(name));
    return it == m_services.end() ? nullptr : it->second.get();
}

bool ScmDaemon::databaseLocked() const { return m_bootLock || !m_lockOwner.isNull(); }

void ScmDaemon::startAutoServices()
{
    m_bootLock = true;
    for (auto &[key, svc] : m_services) {
        if (svc->config.startType != StartType::Auto)
            continue;
        m_bootStarted.insert(key); // before the start, which already reports start pending
        if (startService(*svc, {}, true, Pending{}) != 0)
            m_bootStarted.remove(key);
    }
    QTimer::singleShot(m_opt.bootLockMs, this, [this] {
        m_bootLock = false;
        m_bootStarted.clear();
    });
    checkBootLock();
}

void ScmDaemon::checkBootLock()
{
    if (!m_bootLock)
        return;
    for (const QString &key : std::as_const(m_bootStarted)) {
        Service *svc = find(key);
        if (svc && svc->status.state == State::StartPending)
            return;
    }
    m_bootLock = false;
    m_bootStarted.clear();
}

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
        }
        m_conns.insert(s, conn);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QLocalSocket::disconnected, this, [this, s] { onDisconnected(s); });
        if (s->bytesAvailable())
            onReadyRead(s);
    }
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

void ScmDaemon::handle(QLocalSocket *socket, Conn &conn, const QJsonObject &msg)
{
    const QString op = msg.value("op").toString();
    const double id = msg.value("id").toDouble();
    const bool mayManage = conn.credentialsKnown && (conn.uid == 0 || conn.uid == ::geteuid());

    // Messages of a service's dispatcher.
    if (op == QLatin1String("dispatch")) {
        const QByteArray token = msg.value("token").toString().toUtf8();
        for (auto &[key, svc] : m_services) {
            if (svc->process && !svc->dispatcher && !token.isEmpty() && svc->token == token
                && conn.credentialsKnown && svc->process->processId() == conn.pid) {
                svc->dispatcher = socket;
                svc->token.clear(); // one use only
                conn.dispatcherOf = key;
                if (svc->connectTimer) {
                    svc->connectTimer->deleteLater();
                    svc->connectTimer = nullptr;
                }
                reply(socket, id,
                      {{"name", svc->config.name},
                       {"args", QJsonArray::fromStringList(svc->startArgs)},
                       {"startedAtBoot", svc->status.startedAtBoot}});
                finishPendingStarts(*svc, 0);
                return;
            }
        }
        replyError(socket, id, err::FailedServiceControllerConnect);
        return;
    }
    if (op == QLatin1String("status") || op == QLatin1String("ack")) {
        Service *svc = conn.dispatcherOf.isEmpty() ? nullptr : find(conn.dispatcherOf);
        if (!svc || svc->dispatcher != socket)
            return; // only the service's own process reports for it
        if (op == QLatin1String("status")) {
            ServiceStatus s = ServiceStatus::fromJson(msg.value("status").toObject());
            if (svc->status.state == State::Stopped)
                return; // nothing follows stopped
            s.processId = svc->process ? svc->process->processId() : 0;
            s.startedAtBoot = svc->status.startedAtBoot;
            if (s.state == State::Stopped)
                s.controlsAccepted = 0;
            setStatus(*svc, s);
        } else {
            const qint64 cid = qint64(msg.value("cid").toDouble());
            auto it = svc->pendingControls.find(cid);
            if (it != svc->pendingControls.end()) {
                Pending p = it->second;
                svc->pendingControls.erase(it);
                reply(p.socket, p.id, {{"status", svc->status.toJson()}});
            }
        }
        return;
    }

    // Manager requests.
    static const QSet<QString> managing = {"create", "update", "delete", "start", "lock", "unlock"};
    if (managing.contains(op) && !mayManage) {
        replyError(socket, id, err::AccessDenied);
        return;
    }

    if (op == QLatin1String("create") || op == QLatin1String("update")) {
        const ServiceConfig cfg = ServiceConfig::fromJson(msg.value("config").toObject());
        if (!validName(cfg.name)) {
            replyError(socket, id, err::InvalidName);
            return;
        }
        if (cfg.commandLine.isEmpty() || !QDir::isAbsolutePath(cfg.commandLine.first())) {
            replyError(socket, id, err::InvalidParameter);
            return;
        }
        Service *svc = find(cfg.name);
        if (op == QLatin1String("create")) {
            if (svc) {
                replyError(socket, id, svc->markedForDelete ? err::ServiceMarkedForDelete : err::ServiceExists);
                return;
            }
            auto n = std::make_unique<Service>();
            n->config = cfg;
            m_services[keyOf(cfg.name)] = std::move(n);
        } else {
            if (!svc) {
                replyError(socket, id, err::ServiceDoesNotExist);
                return;
            }
            if (svc->markedForDelete) {
                replyError(socket, id, err::ServiceMarkedForDelete);
                return;
            }
            const QString keepName = svc->config.name;
            svc->config = cfg;
            svc->config.name = keepName;
        }
        save();
        reply(socket, id);
        return;
    }

    if (op == QLatin1String("lock")) {
        if (databaseLocked() && m_lockOwner != socket) {
            replyError(socket, id, err::ServiceDatabaseLocked);
            return;
        }
        m_lockOwner = socket;
        reply(socket, id);
        return;
    }
    if (op == QLatin1String("unlock")) {
        if (m_lockOwner == socket)
            m_lockOwner = nullptr;
        reply(socket, id);
        return;
    }
    if (op == QLatin1String("lockStatus")) {
        reply(socket, id, {{"locked", databaseLocked()}});
        return;
    }

    const QString name = msg.value("name").toString();
    if (op == QLatin1String("watch") && name.isEmpty()) {
        conn.watchAll = true;
        reply(socket, id);
        return;
    }
    Service *svc = find(name);
    if (!svc) {
        replyError(socket, id, err::ServiceDoesNotExist);
        return;
    }

    if (op == QLatin1String("query")) {
        reply(socket, id, {{"status", svc->status.toJson()}});
    } else if (op == QLatin1String("queryConfig")) {
        reply(socket, id, {{"config", svc->config.toJson()}});
    } else if (op == QLatin1String("watch")) {
        conn.watches.insert(keyOf(name));
        reply(socket, id, {{"status", svc->status.toJson()}});
        send(socket, {{"event", "status"}, {"name", svc->config.name}, {"status", svc->status.toJson()}});
    } else if (op == QLatin1String("delete")) {
        if (svc->markedForDelete) {
            replyError(socket, id, err::ServiceMarkedForDelete);
            return;
        }
        svc->markedForDelete = true;
        reply(socket, id);
        eraseIfMarked(keyOf(name));
    } else if (op == QLatin1String("start")) {
        QStringList args;
        for (const QJsonValue &v : msg.value("args").toArray())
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
            e = startService(*svc, args, false, Pending{socket, id});
        if (e)
            replyError(socket, id, e);
    } else if (op == QLatin1String("control")) {
        const auto c = std::uint32_t(msg.value("control").toDouble());
        if (c != std::uint32_t(Control::Stop) && c != std::uint32_t(Control::Interrogate)
            && c != std::uint32_t(Control::Shutdown)) {
            replyError(socket, id, err::InvalidParameter);
            return;
        }
        if (c != std::uint32_t(Control::Interrogate) && !mayManage) {
            replyError(socket, id, err::AccessDenied);
            return;
        }
        if (!svc->process || svc->status.state == State::Stopped) {
            replyError(socket, id, err::ServiceNotActive);
            return;
        }
        if (!svc->dispatcher) {
            replyError(socket, id, err::ServiceCannotAcceptCtrl);
            return;
        }
        const std::uint32_t needed = c == std::uint32_t(Control::Stop)       ? std::uint32_t(AcceptStop)
                                     : c == std::uint32_t(Control::Shutdown) ? std::uint32_t(AcceptShutdown)
                                                                               : 0;
        if (needed && !(svc->status.controlsAccepted & needed)) {
            const bool pending =
                svc->status.state == State::StartPending || svc->status.state == State::StopPending;
            replyError(socket, id, pending ? err::ServiceCannotAcceptCtrl : err::InvalidServiceControl);
            return;
        }
        const qint64 cid = svc->nextCid++;
        svc->pendingControls[cid] = Pending{socket, id};
        send(svc->dispatcher, {{"control", double(c)}, {"cid", double(cid)}});
        const QString key = keyOf(name);
        QTimer::singleShot(m_opt.controlTimeoutMs, this, [this, key, cid] {
            Service *s = find(key);
            if (!s)
                return;
            auto it = s->pendingControls.find(cid);
            if (it == s->pendingControls.end())
                return;
            Pending p = it->second;
            s->pendingControls.erase(it);
            replyError(p.socket, p.id, err::ServiceRequestTimeout);
        });
    } else {
        replyError(socket, id, err::InvalidParameter);
    }
}

std::uint32_t ScmDaemon::startService(Service &svc, const QStringList &args, bool atBoot, const Pending &waiter)
{
    const QString key = keyOf(svc.config.name);
    QByteArray token(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(token.data()), token.size() / 4);
    svc.token = token.toHex();
    svc.startArgs = args;

    auto *proc = new QProcess(this);
    QStringList argv = svc.config.commandLine;
    proc->setProgram(argv.takeFirst());
    proc->setArguments(argv);
    proc->setWorkingDirectory(QStringLiteral("/"));
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
    proc->setInputChannelMode(QProcess::ForwardedInputChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(envServiceSocket), m_server.fullServerName());
    env.insert(QString::fromLatin1(envServiceToken), QString::fromLatin1(svc.token));
    proc->setProcessEnvironment(env);
    proc->setChildProcessModifier([] {
        // A service never outlives its manager; SIGTERM lets it clean up.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr); // the daemon blocks its own signals
    });
    proc->start();
    if (!proc->waitForStarted(10000)) {
        const auto e = proc->error();
        delete proc;
        svc.token.clear();
        return e == QProcess::FailedToStart ? err::FileNotFound : err::ServiceRequestTimeout;
    }
    svc.process = proc;
    connect(proc, &QProcess::finished, this, [this, key] { onProcessFinished(key); });
    if (waiter.socket)
        svc.pendingStarts.push_back(waiter);

    ServiceStatus s;
    s.state = State::StartPending;
    s.win32ExitCode = 0;
    s.waitHint = 2000;
    s.processId = proc->processId();
    s.startedAtBoot = atBoot;
    setStatus(svc, s);

    svc.connectTimer = new QTimer(this);
    svc.connectTimer->setSingleShot(true);
    connect(svc.connectTimer, &QTimer::timeout, this, [this, key] {
        Service *sv = find(key);
        if (!sv || !sv->process)
            return;
        sv->connectTimer->deleteLater();
        sv->connectTimer = nullptr;
        finishPendingStarts(*sv, err::ServiceRequestTimeout);
        ServiceStatus st;
        st.state = State::Stopped;
        st.win32ExitCode = err::ServiceRequestTimeout;
        setStatus(*sv, st);
        sv->process->kill();
    });
    svc.connectTimer->start(m_opt.pipeTimeoutMs);
    return 0;
}

void ScmDaemon::finishPendingStarts(Service &svc, std::uint32_t error)
{
    auto waiters = std::move(svc.pendingStarts);
    svc.pendingStarts.clear();
    for (const Pending &p : waiters) {
        if (error)
            replyError(p.socket, p.id, error);
        else
            reply(p.socket, p.id, {{"status", svc.status.toJson()}});
    }
}

void ScmDaemon::onProcessFinished(const QString &key)
{
    Service *svc = find(key);
    if (!svc || !svc->process)
        return;
    // Its last report may still be unread: take it before judging how it ended.
    if (QPointer<QLocalSocket> d = svc->dispatcher) {
        d->waitForReadyRead(100);
        if (d && m_conns.contains(d.data()))
            onReadyRead(d.data());
        svc = find(key);
        if (!svc || !svc->process)
            return;
    }
    svc->process->deleteLater();
    svc->process = nullptr;
    svc->token.clear();
    if (svc->connectTimer) {
        svc->connectTimer->deleteLater();
        svc->connectTimer = nullptr;
    }
    finishPendingStarts(*svc, err::ProcessAborted);
    ServiceStatus s = svc->status;
    if (s.state != State::Stopped) {
        // Gone without saying so.
        s = ServiceStatus{};
        s.state = State::Stopped;
        s.win32ExitCode = err::ProcessAborted;
        s.startedAtBoot = svc->status.startedAtBoot;
    }
    s.processId = 0;
    s.controlsAccepted = 0;
    setStatus(*svc, s);
    for (auto &[cid, p] : svc->pendingControls)
        reply(p.socket, p.id, {{"status", svc->status.toJson()}});
    svc->pendingControls.clear();
    eraseIfMarked(key);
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

void ScmDaemon::eraseIfMarked(const QString &key)
{
    auto it = m_services.find(key);
    if (it == m_services.end() || !it->second->markedForDelete || it->second->process)
        return;
    m_services.erase(it);
    save();
}

void ScmDaemon::shutdown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    m_server.close();
    bool any = false;
    for (auto &[key, svc] : m_services) {
        if (!svc->process)
            continue;
        any = true;
        if (svc->dispatcher && (svc->status.controlsAccepted & AcceptShutdown))
            send(svc->dispatcher, {{"control", double(Control::Shutdown)}, {"cid", 0}});
        else
            svc->process->terminate();
    }
    if (!any) {
        QCoreApplication::quit();
        return;
    }
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] {
        for (auto &[key, svc] : m_services)
            if (svc->process)
                return;
        QCoreApplication::quit();
    });
    poll->start(50);
    QTimer::singleShot(m_opt.shutdownTimeoutMs, this, [this] {
        for (auto &[key, svc] : m_services)
            if (svc->process) {
                svc->process->kill();
                svc->process->waitForFinished(2000);
            }
        QCoreApplication::quit();
    });
}

} // namespace mirel::scm
