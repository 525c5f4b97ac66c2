#pragma once
// The login socket of the QR log-ins: a WebSocket opened for a log-in token on
// which the server pushes the outcome ("loginSuccess" or "loginFailure").
// Nothing is ever written to it; no ping, no reconnection, and a failed or
// dropped connection ends quietly. A message or frame over messageLimit ends
// the connection the same way, before its payload is read.

#include "pages/login/loginSocketMessage.h"

#include <QObject>
#include <QString>
#include <QWebSocket>

namespace mirel {

class Navigator;
class Toaster;

// Handles one message: the log-in success sequence with the toast "登录成功",
// or the toast "登录失败" for "loginFailure" and for an empty message.
void handleLoginSocketMessage(const QString &message, Navigator &router, Toaster &toaster);

// "wss://" + host + "/api/ws/websocket?user_id=" + token + "&group=api"; the
// token goes in as it is.
QString loginSocketAddress(const QString &socketHost, const QString &token);

class LoginSocket : public QObject {
    Q_OBJECT
public:
    // Starts connecting to address in the background. router and toaster must
    // outlive the socket.
    LoginSocket(const QString &address, Navigator &router, Toaster &toaster, QObject *parent = nullptr);

    // A log-in message is a user record of a few hundred bytes; QWebSocket on
    // its own takes messages of up to 2 GiB.
    static constexpr quint64 messageLimit = 64 * 1024;
    ~LoginSocket() override;

    QString address() const { return address_; }
    QWebSocket &socket() { return socket_; }
    void close();

private:
    QString address_;
    QWebSocket socket_;
};

} // namespace mirel
