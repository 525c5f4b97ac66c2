/*
 * Fakes the service's log-in endpoints on a FakeApi: SMS codes kept per username until one is
 * accepted, SMS log-in and phone binding that spend them, QR tokens, user info looked up by API
 * token, and a WebSocket channel keyed by the "user_id" query item. Every successful log-in goes
 * through issue, which takes a record from the user factory, mints a random API token and keeps
 * the pair in tokens_ and users_. confirm pushes such a record to every connected socket of a
 * log-in token, and app-QR tokens can be confirmed once, automatically, after a delay.
 */
#include "fakeApiLogin.h"

#include "fakeApi.h"
#include "json/jsonText.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

namespace mirel::test {

namespace {

// Hex text of random bytes from the system generator; fillRange fills bytes / 4 32-bit words, so
// 16 gives 32 hex characters.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

// A picture that looks like a QR code: the three finder squares and modules
// taken from the token's hash. Nothing reads it; the phone app is faked too.
QByteArray qrPicture(const QString &token)
{
    // 29 modules plus a 4-module quiet zone on each side at 8 pixels each: (29 + 8) * 8 = 296
    // pixels square.
    constexpr int modules = 29, scale = 8, quiet = 4;
    const QByteArray seed = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
    QImage img((modules + 2 * quiet) * scale, (modules + 2 * quiet) * scale, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    const auto module = [&](int x, int y) { p.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black); };
    // The 8x8 corner areas (finder plus separator) at top-left, top-right and bottom-left stay
    // blank here and are drawn afterwards.
    const auto inFinder = [](int x, int y) {
        const auto in = [](int v, int at) { return v >= at && v < at + 8; };
        return (in(x, 0) && in(y, 0)) || (in(x, modules - 8) && in(y, 0)) || (in(x, 0) && in(y, modules - 8));
    };
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            if (inFinder(x, y))
                continue;
            // Each module steps 7 bits through the 32-byte SHA-256 digest, wrapping by byte;
            // module (10, 0) reads bit 70, which is bit 6 of byte 8.
            const int bit = (y * modules + x) * 7;
            if (uchar(seed[(bit / 8) % seed.size()]) & (1 << (bit % 8)))
                module(x, y);
        }
    // Each finder is a 7x7 ring with a solid 3x3 centre, drawn over the area left blank above.
    for (const QPoint at : {QPoint(0, 0), QPoint(modules - 7, 0), QPoint(0, modules - 7)}) {
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 7; ++j)
                if (i == 0 || i == 6 || j == 0 || j == 6 || (i >= 2 && i <= 4 && j >= 2 && j <= 4))
                    module(at.x() + i, at.y() + j);
    }
    // The painter must end before the image is saved.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return png;
}

// Missing and non-string fields both come back empty, so callers treat them alike.
QString text(const FakeRequest &r, const char *key)
{
    const QJsonValue v = r.json().toObject().value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

FakeLogin::FakeLogin(FakeApi &api, UserFactory user, Log log)
    : QObject(&api), user_(std::move(user)), log_(std::move(log))
{
    // A no-op log spares every handler a null check.
    if (!log_)
        log_ = [](const QString &) {};

    api.route("POST", "/api/user/sendsms", FakeApi::Handler([this](const FakeRequest &r) {
                  const QString username = text(r, "username");
                  if (username.isEmpty())
                      return FakeApi::envelope(1, QString::fromUtf8("手机号不能为空"));
                  QString code = fixedCode_;
                  // Without a fixed code, a number below 1000000 padded to six digits, so 42
                  // becomes "000042".
                  if (code.isEmpty())
                      code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
                  // A new code replaces any earlier one for that username; logging it lets a
                  // person running by hand type it in.
                  codes_.insert(username, code);
                  log_(QStringLiteral("SMS code for %1 (template %2): %3").arg(username, text(r, "temp"), code));
                  return FakeApi::envelope(0, QString::fromUtf8("验证码已发送"));
              }));
    api.route("POST", "/api/user/smslogin", FakeApi::Handler([this](const FakeRequest &r) {
                  const QString username = text(r, "username");
                  // takeCode spends the code, so one code logs in only once.
                  if (!takeCode(username, text(r, "captche")))
                      return FakeApi::envelope(1, QString::fromUtf8("验证码错误"));
                  return FakeApi::envelope(0, QString::fromUtf8("登录成功"), issue(username));
              }));
    api.route("POST", "/api/auth/wxqr/token", FakeApi::Handler([this](const FakeRequest &) {
                  lastWechat_ = QStringLiteral("wx") + randomHex(16);
                  return FakeApi::envelope(0, QStringLiteral("ok"), QJsonObject{{"wxtoken", lastWechat_}});
              }));
    api.route("POST", "/api/auth/token", FakeApi::Handler([this](const FakeRequest &) {
                  lastAppQr_ = QStringLiteral("qr") + randomHex(16);
                  // Marked so that onSocket can schedule its automatic confirmation.
                  appQrTokens_.insert(lastAppQr_);
                  return FakeApi::envelope(0, QStringLiteral("ok"),
                                           QJsonObject{{"qrcode", QString::fromLatin1(qrPicture(lastAppQr_).toBase64())},
                                                       {"qrtoken", lastAppQr_}});
              }));
    api.route("POST", "/api/user/userinfo", FakeApi::Handler([this](const FakeRequest &r) {
                  // The API token comes in the X-tool-Token header; an unknown or absent one
                  // answers code -1.
                  const QString token = QString::fromUtf8(r.header("X-tool-Token"));
                  if (!tokens_.contains(token))
                      return FakeApi::envelope(-1, QString::fromUtf8("登录已失效,请重新登录"));
                  return FakeApi::envelope(0, QStringLiteral("ok"), users_.value(token));
              }));
    // Phone binding: a code sent to the new number binds it to the token's
    // account; verification takes a code sent to the account's own number.
    api.route("POST", "/api/user/bindphone", FakeApi::Handler([this](const FakeRequest &r) {
                  const QString token = QString::fromUtf8(r.header("X-tool-Token"));
                  if (!tokens_.contains(token))
                      return FakeApi::envelope(-1, QString::fromUtf8("登录已失效,请重新登录"));
                  const QString username = text(r, "username");
                  if (!takeCode(username, text(r, "captche")))
                      return FakeApi::envelope(1, QString::fromUtf8("验证码错误"));
                  // The new number goes into both username and moblie and the record is stored
                  // back, so later userinfo calls see it.
                  QJsonObject user = users_.value(token);
                  user.insert(QStringLiteral("username"), username);
                  user.insert(QStringLiteral("moblie"), username);
                  users_.insert(token, user);
                  log_(QStringLiteral("phone %1 bound").arg(username));
                  return FakeApi::envelope(0, QString::fromUtf8("手机号绑定成功"), user);
              }));
    api.route("POST", "/api/user/sms/verif", FakeApi::Handler([this](const FakeRequest &r) {
                  // Checks and spends the code for the given number without touching any account
                  // or token.
                  if (!takeCode(text(r, "username"), text(r, "captche")))
                      return FakeApi::envelope(1, QString::fromUtf8("验证码错误"));
                  return FakeApi::envelope(0, QString::fromUtf8("验证成功"));
              }));
    api.routeWebSocket(QString::fromLatin1(socketPath), [this](QWebSocket *socket) { onSocket(socket); });
}

FakeLogin::~FakeLogin() = default;

// True only when a non-empty code was sent to username and matches exactly; a match removes it, a
// wrong code leaves it in place.
bool FakeLogin::takeCode(const QString &username, const QString &code)
{
    const QString sent = codes_.value(username);
    if (sent.isEmpty() || code != sent)
        return false;
    codes_.remove(username);
    return true;
}

QJsonObject FakeLogin::issue(const QString &username)
{
    // A fresh record per log-in, empty without a factory; a non-empty username from the request
    // overrides the factory's.
    QJsonObject record = user_ ? user_() : QJsonObject();
    if (!username.isEmpty())
        record.insert(QStringLiteral("username"), username);
    const QString token = randomHex(16);
    // The stored record has no token or expire_time; those go only into the copy returned.
    tokens_.insert(token);
    users_.insert(token, record);
    lastIssued_ = token;
    record.insert(QStringLiteral("token"), token);
    record.insert(QStringLiteral("expire_time"),
                  QDateTime::currentDateTime().addDays(30).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    log_(QStringLiteral("log-in of %1: token handed out").arg(record.value(QStringLiteral("username")).toString()));
    return record;
}

void FakeLogin::onSocket(QWebSocket *socket)
{
    // The log-in token is the user_id query item; a socket without it or without group=api is
    // closed with a policy-violation code.
    const QUrlQuery query(socket->requestUrl());
    const QString loginToken = query.queryItemValue(QStringLiteral("user_id"), QUrl::FullyDecoded);
    if (loginToken.isEmpty() || query.queryItemValue(QStringLiteral("group")) != QLatin1String("api")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    // Held through QPointer, so a deleted socket reads as null and openSockets and push skip it.
    sockets_.append({loginToken, socket});
    log_(QStringLiteral("login socket open for %1").arg(loginToken));
    // remove succeeds only the first time, so a second socket for the same QR schedules nothing;
    // the timer's context is this object.
    if (autoConfirm_.count() > 0 && appQrTokens_.remove(loginToken)) {
        QTimer::singleShot(autoConfirm_, this, [this, loginToken] {
            log_(QStringLiteral("app QR %1 scanned and confirmed").arg(loginToken));
            confirm(loginToken);
        });
    }
}

// Counts entries for the token whose socket still exists and is connected, the same test push
// uses.
int FakeLogin::openSockets(const QString &loginToken) const
{
    int n = 0;
    for (const auto &s : sockets_)
        if (s.first == loginToken && s.second && s.second->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

int FakeLogin::push(const QString &loginToken, const QString &message)
{
    int n = 0;
    for (const auto &s : sockets_) {
        if (s.first == loginToken && s.second && s.second->state() == QAbstractSocket::ConnectedState) {
            s.second->sendTextMessage(message);
            ++n;
        }
    }
    return n;
}

int FakeLogin::confirm(const QString &loginToken)
{
    // With no connected socket, nothing is issued, so tokens_ stays unchanged.
    if (openSockets(loginToken) == 0)
        return 0;
    // The server wraps the record's text in "api_user_" as the real one may.
    const QJsonObject record = issue(QString());
    // data is text: "api_user_" followed by the compact JSON of the record including token and
    // expire_time.
    const QJsonObject message{{"type", "loginSuccess"},
                              {"data", QStringLiteral("api_user_") + QString::fromUtf8(jsonText::encode(record))}};
    return push(loginToken, QString::fromUtf8(jsonText::encode(message)));
}

int FakeLogin::reject(const QString &loginToken)
{
    // data is the string "{}", not an object.
    const QJsonObject message{{"type", "loginFailure"}, {"data", "{}"}};
    return push(loginToken, QString::fromUtf8(jsonText::encode(message)));
}

} // namespace mirel::test
