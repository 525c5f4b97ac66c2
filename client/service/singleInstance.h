#pragma once
// One client per desktop user. The first start holds a lock and listens on a
// socket, both in a folder only the user may enter; a later start finds the
// lock held, asks the running client to bring its window forward and ends
// before it makes a window, a tray icon or a write of its own.

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace mirel {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        first,  // holds the lock; comeForward is raised for each later start
        second, // another client of this user runs; this start ends
        alone,  // no private folder or lock: runs without the guard
    };

    ~SingleInstance() override;

    // Takes the lock in folder, or hands over to the client that holds it.
    static std::unique_ptr<SingleInstance> claim(const QString &folder);

    // The user's private folder for the lock and the socket: the runtime
    // folder when it is the user's own and closed to everyone else; empty when
    // there is none.
    static QString privateFolder();
    // Whether folder is a folder owned by this user that no one else may enter.
    static bool isPrivateFolder(const QString &folder);

    static inline const QString lockName = QStringLiteral("mirel_desktop.lock");
    static inline const QString socketName = QStringLiteral("mirel_desktop.socket");

    Role role() const { return role_; }
    // For a second start: whether the running client took the request.
    bool delivered() const { return delivered_; }

signals:
    // A later start asked for the window.
    void comeForward();

private:
    SingleInstance() = default;
    void listen(const QString &path);
    void serve();

    Role role_ = Role::alone;
    bool delivered_ = false;
    int lockFd_ = -1;
    QLocalServer *server_ = nullptr;
};

} // namespace mirel
