#pragma once
// Manager side of the service-manager stand-in.
//
// Two ways to talk to the daemon (mirel_scmd) over its Unix socket:
//  - Manager: blocking calls with a time limit; usable on any thread and
//    without an event loop. Each call throws scm::Error with the Windows error
//    number on failure (e.g. 1060 no such service, 1073 exists, 5 access denied,
//    1722 when no manager listens).
//  - AsyncManager: a QObject for Qt event-loop programs: every call is a
//    QCoro::Task that throws scm::Error, and statusChanged() fires on every
//    state change of a watched service.
//
// Creating, updating, starting, controlling (except INTERROGATE), deleting and
// locking need the right to manage services: the caller runs as root or as the
// daemon's own user (checked from the socket's peer credentials). Queries and
// waits are open to every local user.
//
// Start returns once the new service process has connected its dispatcher (the
// service is then start pending or later); it fails with 1053 when the process
// does not connect in time, and with the exec error when it cannot be run.
// A service process that exits without having reported stopped is marked
// stopped with win32ExitCode 1067.

#include "scmTypes.h"

#include <QObject>
#include <QPointer>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <mutex>

class QLocalSocket;

namespace mirel::scm {

namespace detail {
// Wakes a waiting coroutine on the first of a signal or a time-out. (QCoro's
// signal-with-time-out awaiter can fire into a finished wait; this one cannot:
// it is destroyed with its wait.)
class Wake : public QObject {
    Q_OBJECT
public:
    explicit Wake(int timeoutMs);
Q_SIGNALS:
    void fired();
};
} // namespace detail

class Manager {
public:
    // Connects to the daemon; throws Error(1722) when nobody listens.
    explicit Manager(const QString &socketPath = defaultSocketPath(), int timeoutMs = 5000);
    ~Manager();

    void create(const ServiceConfig &config);          // 1073 when the name is taken
    void update(const ServiceConfig &config);          // changes command line, start type, display name
    void createOrUpdate(const ServiceConfig &config);
    ServiceConfig queryConfig(const QString &name);
    ServiceStatus start(const QString &name, const QStringList &args = {});
    // Sends the control and returns the status the service has after handling it.
    ServiceStatus control(const QString &name, Control control);
    ServiceStatus query(const QString &name);
    // Deleted at once when stopped, otherwise when it stops (1072 for later calls).
    void remove(const QString &name);
    bool exists(const QString &name);

    // The database lock: while a manager holds it, starts fail with 1055.
    void lockDatabase();
    void unlockDatabase();
    bool databaseLocked();

    // Blocks until pred(status) holds (checked on the current status first)
    // or the limit passes; gives the last status seen and whether pred held.
    std::pair<ServiceStatus, bool> waitFor(const QString &name, const std::function<bool(const ServiceStatus &)> &pred,
                                           int timeoutMs);
    std::pair<ServiceStatus, bool> waitForState(const QString &name, State state, int timeoutMs);

    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

private:
    QJsonObject call(QJsonObject request, int timeoutMs = -2);

    std::mutex m_mutex;
    detail::LineSocket m_sock;
    QString m_path;
    int m_timeoutMs;
    qint64 m_nextId = 1;
};

class AsyncManager : public QObject {
    Q_OBJECT
public:
    explicit AsyncManager(const QString &socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~AsyncManager() override;

    // Connects (once); throws Error(1722) when nobody listens.
    QCoro::Task<void> open(int timeoutMs = 5000);
    bool isOpen() const;

    QCoro::Task<void> create(ServiceConfig config);
    QCoro::Task<void> update(ServiceConfig config);
    QCoro::Task<void> createOrUpdate(ServiceConfig config);
    QCoro::Task<ServiceConfig> queryConfig(QString name);
    QCoro::Task<ServiceStatus> start(QString name, QStringList args = {});
    QCoro::Task<ServiceStatus> control(QString name, Control control);
    QCoro::Task<ServiceStatus> query(QString name);
    QCoro::Task<void> remove(QString name);
    QCoro::Task<bool> databaseLocked();

    // Asks for statusChanged() of this service from now on.
    QCoro::Task<void> watch(QString name);
    // Waits until the service is in the state (true) or the limit passes (false).
    QCoro::Task<bool> waitForState(QString name, State state, int timeoutMs);

    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

Q_SIGNALS:
    void statusChanged(const QString &name, const mirel::scm::ServiceStatus &status);
    // The daemon went away; pending calls fail with 1722.
    void disconnected();
    void replyArrived(qint64 id);

private:
    QCoro::Task<QJsonObject> call(QJsonObject request, int timeoutMs);
    void onReadyRead();

    QLocalSocket *m_socket = nullptr;
    QString m_path;
    QByteArray m_buf;
    qint64 m_nextId = 1;
    int m_timeoutMs = 5000;
    std::map<qint64, QJsonObject> m_replies;
};

} // namespace mirel::scm

Q_DECLARE_METATYPE(mirel::scm::ServiceStatus)
