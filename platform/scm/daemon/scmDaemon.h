#pragma once
// The service-manager daemon: keeps the service database, starts services as
// child processes (argv, never a shell), relays controls and status reports,
// and tells watchers of every state change.

#include "scmTypes.h"
#include "tunnelRights.h"

#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace mirel::scm {

struct DaemonOptions {
    QString socketPath;
    QString databasePath;
    int pipeTimeoutMs = 30000;     // a started process must connect its dispatcher within this
    int controlTimeoutMs = 30000;  // a control handler must return within this
    int bootLockMs = 30000;        // longest the boot-time start holds the database lock
    int shutdownTimeoutMs = 20000; // services get this long to stop when the daemon ends
    TunnelRights tunnels;          // what members of the manager group may manage
};

class ScmDaemon : public QObject {
    Q_OBJECT
public:
    explicit ScmDaemon(DaemonOptions options, QObject *parent = nullptr);
    ~ScmDaemon() override;

    // Takes the locks, loads the database, listens; false with a message on failure.
    bool begin(QString *error);
    // Starts the services of start type auto, holding the database lock meanwhile.
    void startAutoServices();
    // Stops every service and ends the event loop.
    void shutdown();

private:
    struct Conn;
    static ServiceStatus neverStarted()
    {
        ServiceStatus s;
        s.win32ExitCode = err::ServiceNeverStarted;
        return s;
    }
    struct Pending {
        QPointer<QLocalSocket> socket;
        double id;
    };
    struct PendingControl {
        Pending waiter;
        QTimer *timer = nullptr; // its time limit; goes when it is answered
    };
    struct Service {
        ServiceConfig config;
        ServiceStatus status = neverStarted();
        QProcess *process = nullptr;
        QPointer<QLocalSocket> dispatcher;
        QByteArray token;
        QStringList startArgs;
        bool markedForDelete = false;
        std::vector<Pending> pendingStarts;
        std::map<qint64, PendingControl> pendingControls;
        qint64 nextCid = 1;
        QTimer *connectTimer = nullptr;
        std::optional<uid_t> owner; // the member that created it; none for root's
    };

    // Listens on the socket path, everybody may connect; accepts ourselves,
    // since QLocalServer closes itself (and removes the file) when an accept
    // fails for want of descriptors.
    bool listen(QString *error);
    void stopListening();
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    void onBytesWritten(QLocalSocket *socket);
    void onDisconnected(QLocalSocket *socket);
    // Requests are served in turns, a few per connection and turn, so that
    // one connection's pipeline holds nobody else up.
    void queueTurn(QLocalSocket *socket);
    void runTurn();
    // Handles up to budget requests of the connection; reading stops while
    // its unsent replies are over the bound. kDrain: all it has sent, bound
    // or not (its service has ended, or it went).
    static constexpr int kDrain = -1;
    void serve(QLocalSocket *socket, int budget);
    // One request and who sent it.
    struct Request {
        QLocalSocket *socket;
        Conn &conn;
        const QJsonObject &msg;
        double id;
        bool mayManage; // may make the change asked for: root, the daemon's own user, or a
                        // member of the manager group for a tunnel service
    };
    enum class Right { Anyone, Manage };
    struct Operation {
        const char *name;
        Right right; // checked before the handler runs
        void (ScmDaemon::*handler)(const Request &);
    };
    static const Operation kOperations[];

    void handle(QLocalSocket *socket, Conn &conn, const QJsonObject &msg);
    // Whether a member of the manager group may make this change.
    bool groupMayChange(const QString &op, const Conn &conn, const QJsonObject &msg);
    // The service the request names; answers 1060 and gives null when none.
    Service *namedService(const Request &r);
    // The service whose dispatcher sent the request; null for anybody else.
    Service *dispatchedService(const Request &r);

    void onDispatch(const Request &r);
    void onStatusReport(const Request &r);
    void onAck(const Request &r);
    void onCreate(const Request &r);
    void onUpdate(const Request &r);
    void onDelete(const Request &r);
    void onStart(const Request &r);
    void onLock(const Request &r);
    void onUnlock(const Request &r);
    void onLockStatus(const Request &r);
    void onQuery(const Request &r);
    void onQueryConfig(const Request &r);
    void onWatch(const Request &r);
    void onControl(const Request &r);
    // Sends a control to the service's dispatcher and waits for its ack.
    void queueControl(Service &svc, const Request &r, std::uint32_t control);
    // Removes a waiting control (its timer, its count); nullopt when none.
    std::optional<Pending> takeControl(Service &svc, qint64 cid);
    // Why a new connection of this peer is one too many; nothing when it is not.
    std::optional<QString> overConnectionLimit(const Conn &conn) const;
    // Root and the daemon's own uid (its services) are not limited.
    static bool unlimited(const Conn &conn);
    // A leftover configuration of the tunnel that is not the caller's goes
    // before the caller writes its own.
    void clearForeignConfig(const ServiceConfig &config, const Conn &conn);
    // The configuration of a create or update; nullopt once refused (answered).
    std::optional<ServiceConfig> acceptableConfig(const Request &r);
    void reply(QLocalSocket *socket, double id, QJsonObject body = {});
    void replyError(QLocalSocket *socket, double id, std::uint32_t code);
    void send(QLocalSocket *socket, const QJsonObject &o);

    std::uint32_t startService(Service &svc, const QStringList &args, bool atBoot, const Pending &waiter);
    // Ends the process whose dispatcher does not connect in time.
    void armConnectTimer(Service &svc);
    void onProcessFinished(const QString &key);
    void setStatus(Service &svc, const ServiceStatus &status);
    void broadcast(const Service &svc);
    void finishPendingStarts(Service &svc, std::uint32_t error);
    void eraseIfMarked(const QString &key);
    void checkBootLock();

    bool load(QString *error);
    // Writes every service not marked for deletion; false when the file was not replaced.
    bool save();
    Service *find(const QString &name);
    bool databaseLocked() const;

    DaemonOptions m_opt;
    QString m_socketPath; // absolute
    int m_listenFd = -1;
    QSocketNotifier *m_acceptNotifier = nullptr;
    bool m_acceptStalled = false;
    int m_otherConnectionsCap = 0; // all connections of limited uids together
    std::deque<QPointer<QLocalSocket>> m_ready;
    bool m_turnQueued = false;
    std::map<QString, std::unique_ptr<Service>> m_services; // key: lower-case name
    QHash<QLocalSocket *, std::shared_ptr<Conn>> m_conns;
    QPointer<QLocalSocket> m_lockOwner;
    bool m_bootLock = false;
    QSet<QString> m_bootStarted;
    int m_lockFd = -1;
    int m_dbLockFd = -1;
    bool m_shuttingDown = false;
};

} // namespace mirel::scm
