/*
 * LoginSocket opens a WebSocket to an address built by loginSocketAddress and passes each text
 * message to handleLoginSocketMessage. That handler turns the parsed message into a failure toast
 * or the shared login-success sequence. The router and toaster are captured by reference, so both
 * must outlive the socket.
 */
#include "pages/login/loginSocket.h"

#include "service/httpsClient.h"
#include "service/loginSuccess.h"
#include "service/navigator.h"
#include "service/tlsTrust.h"

#include <QSslConfiguration>
#include <QUrl>

namespace mirel {

void handleLoginSocketMessage(const QString &message, Navigator &router, Toaster &toaster)
{
    const LoginSocketMessage parsed = parseLoginSocketMessage(message);
    switch (parsed.kind) {
    // An empty message counts as a failure; dropped and other messages are ignored.
    case LoginSocketMessage::Kind::empty:
    case LoginSocketMessage::Kind::loginFailure:
        toaster.show(QString::fromUtf8("登录失败"));
        break;
    case LoginSocketMessage::Kind::loginSuccess:
        loginSuccess(parsed.user, QString::fromUtf8("登录成功"), router, toaster);
        break;
    case LoginSocketMessage::Kind::dropped:
    case LoginSocketMessage::Kind::other:
        break;
    }
}

QString loginSocketAddress(const QString &socketHost, const QString &token)
{
    return QStringLiteral("wss://") + socketHost + QStringLiteral("/api/ws/websocket?user_id=") + token
        + QStringLiteral("&group=api");
}

LoginSocket::LoginSocket(const QString &address, Navigator &router, Toaster &toaster, QObject *parent)
    : QObject(parent), address_(address)
{
    socket_.setSslConfiguration(tlsTrust::configuration());
    // Frames and messages larger than messageLimit are refused.
    socket_.setMaxAllowedIncomingFrameSize(messageLimit);
    socket_.setMaxAllowedIncomingMessageSize(messageLimit);
    connect(&socket_, &QWebSocket::textMessageReceived, this,
            [&router, &toaster](const QString &message) { handleLoginSocketMessage(message, router, toaster); });
    socket_.open(QUrl(address, QUrl::TolerantMode));
}

LoginSocket::~LoginSocket()
{
    close();
}

void LoginSocket::close()
{
    // Skips a socket that is already unconnected, so the destructor's call after an earlier close
    // does nothing more.
    if (socket_.state() != QAbstractSocket::UnconnectedState)
        socket_.close();
}

} // namespace mirel
