#include "service/singleInstance.h"

#include "service/clientLogging.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel {

namespace {

const QByteArray kRequest = "show\n";
const QByteArray kAnswer = "ok\n";
// A peer says one short line; anything longer or slower is dropped.
constexpr qint64 kLineLimit = 64;
constexpr int kPeerTimeoutMs = 5000;

// Asks the client listening at path for its window. The running client may
// be between taking the lock and listening: a few tries, bounded in time.
bool knock(const QString &path)
{
    const QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(500)) {
            socket.write(kRequest);
            socket.waitForBytesWritten(1000);
            QByteArray answer;
            while (!answer.contains('\n') && answer.size() < kLineLimit && socket.waitForReadyRead(2000))
                answer += socket.read(kLineLimit);
            return answer.startsWith(kAnswer);
        }
        QThread::msleep(100);
    }
    return false;
}

} // namespace

SingleInstance::~SingleInstance()
{
    // The server goes first: its socket file is removed while the lock still
    // keeps a next start from taking the name.
    delete server_;
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool SingleInstance::isPrivateFolder(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

QString SingleInstance::privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return runtime;
    // Qt's own runtime folder refuses one that another user made.
    const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return isPrivateFolder(fallback) ? fallback : QString();
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const QString &folder)
{
    std::unique_ptr<SingleInstance> self(new SingleInstance);
    if (!isPrivateFolder(folder)) {
        qCWarning(lcStartup).noquote() << "no private runtime folder: more than one client may run";
        return self;
    }
    const QDir dir(folder);
    const QByteArray lockPath = QFile::encodeName(dir.absoluteFilePath(lockName));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        qCWarning(lcStartup).noquote() << "cannot take the lock" << lockPath << ": more than one client may run";
        if (fd >= 0)
            ::close(fd);
        return self;
    }
    // The kernel drops the lock with the process: a client that crashed
    // leaves nothing that stops the next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        self->lockFd_ = fd;
        self->role_ = Role::first;
        self->listen(dir.absoluteFilePath(socketName));
        return self;
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
        qCWarning(lcStartup).noquote() << "cannot take the lock" << lockPath << ":" << qt_error_string(error);
        return self;
    }
    self->role_ = Role::second;
    self->delivered_ = knock(dir.absoluteFilePath(socketName));
    if (!self->delivered_)
        qCWarning(lcStartup).noquote() << "the running client did not answer";
    return self;
}

void SingleInstance::listen(const QString &path)
{
    // Whatever is at the name is a socket of a client that is gone: the lock says so.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        qCWarning(lcStartup).noquote() << "cannot listen at" << path << ":" << server_->errorString();
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

void SingleInstance::serve()
{
    while (QLocalSocket *peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(kPeerTimeoutMs, peer, [peer] { peer->abort(); });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > kLineLimit)
                    peer->abort();
                return;
            }
            if (peer->readLine(kLineLimit) == kRequest) {
                qCInfo(lcStartup).noquote() << "a second start: the window comes forward";
                emit comeForward();
                peer->write(kAnswer);
            }
            peer->disconnectFromServer();
        });
    }
}

} // namespace mirel
