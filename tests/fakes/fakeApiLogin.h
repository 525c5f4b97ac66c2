#pragma once
// The log-in side of the fake API: SMS codes and the SMS log-in, the QR
// tokens (WeChat and app), the WebSocket log-in channel on which it pushes
// "loginSuccess" or "loginFailure" for a token, and "user/userinfo", which
// answers code 0 only for a token it handed out (code -1 otherwise).
//
//   FakeApi api;
//   FakeLogin login(api, [] { return QJsonObject{{"nickname", "n"}}; });
//   ... the client asks for a code ...
//   login.codeFor("+8613800000000");          // the code it accepts
//   login.confirm(login.lastAppQrToken());   // the phone app confirmed

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>

class QWebSocket;

namespace mirel::test {

class FakeApi;

class FakeLogin : public QObject {
public:
    // user: the account record handed out at each log-in (without "token");
    // log: where the fake says what a person would see on its console.
    using UserFactory = std::function<QJsonObject()>;
    using Log = std::function<void(const QString &line)>;
    FakeLogin(FakeApi &api, UserFactory user, Log log = {});
    ~FakeLogin() override;

    static constexpr const char *socketPath = "/api/ws/websocket";

    // The SMS code last sent to username, or empty.
    QString codeFor(const QString &username) const { return codes_.value(username); }
    // Every later code is this one (empty: six random digits each time).
    void setFixedCode(const QString &code) { fixedCode_ = code; }

    // API tokens handed out by a log-in.
    bool isIssued(const QString &token) const { return tokens_.contains(token); }
    QString lastIssuedToken() const { return lastIssued_; }
    QString lastWechatToken() const { return lastWechat_; }
    QString lastAppQrToken() const { return lastAppQr_; }

    // Login sockets open now for a log-in token ("user_id").
    int openSockets(const QString &loginToken) const;
    // The account of a token handed out; setUser replaces it (a phone bound).
    QJsonObject userFor(const QString &token) const { return users_.value(token); }
    void setUser(const QString &token, const QJsonObject &user) { users_.insert(token, user); }
    // The SMS code last sent to username, used up by whoever accepts it.
    bool takeCode(const QString &username, const QString &code);

    // Pushes to every socket of loginToken; gives how many it reached.
    // confirm: "loginSuccess" with a new API token and the user record.
    int confirm(const QString &loginToken);
    int reject(const QString &loginToken);
    int push(const QString &loginToken, const QString &text);
    // Confirms each app-QR token this long after its first socket opened
    // (the phone app's scan, for runs by hand); zero: never.
    void setAutoConfirmAfter(std::chrono::milliseconds delay) { autoConfirm_ = delay; }

private:
    QJsonObject issue(const QString &username);
    void onSocket(QWebSocket *socket);

    UserFactory user_;
    Log log_;
    QString fixedCode_;
    QHash<QString, QString> codes_;
    QSet<QString> tokens_;
    QHash<QString, QJsonObject> users_; // API token -> its account
    QString lastIssued_, lastWechat_, lastAppQr_;
    QSet<QString> appQrTokens_;
    QList<QPair<QString, QPointer<QWebSocket>>> sockets_;
    std::chrono::milliseconds autoConfirm_{0};
};

} // namespace mirel::test
