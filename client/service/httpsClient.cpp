#include "httpsClient.h"

#include "appLifetime.h"
#include "appSettings.h"
#include "json/jsonText.h"
#include "tlsTrust.h"
#include "tokenInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QCoroNetworkReply>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mirel {

namespace {

struct SharedOptions {
    QString baseUrl;
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds receive{0};
    bool set = false;
};

SharedOptions &options()
{
    static SharedOptions o;
    return o;
}

// Form encoding of a query key or text value: UTF-8, unreserved kept, a blank as "+".
QByteArray formEncode(const QString &text)
{
    QByteArray out = QUrl::toPercentEncoding(text, QByteArray(" "));
    out.replace(' ', '+');
    return out;
}

QByteArray queryValue(const QJsonValue &v)
{
    if (v.isString())
        return formEncode(v.toString());
    return formEncode(QString::fromUtf8(jsonText::encode(v)));
}

// RFC 3986 remove_dot_segments.
QString removeDotSegments(QString in)
{
    QString out;
    while (!in.isEmpty()) {
        if (in.startsWith(QLatin1String("../")))
            in.remove(0, 3);
        else if (in.startsWith(QLatin1String("./")))
            in.remove(0, 2);
        else if (in.startsWith(QLatin1String("/./")))
            in.remove(0, 2);
        else if (in == QLatin1String("/."))
            in = QStringLiteral("/");
        else if (in.startsWith(QLatin1String("/../")) || in == QLatin1String("/..")) {
            in = in.size() == 3 ? QStringLiteral("/") : in.mid(3);
            const qsizetype cut = out.lastIndexOf(QLatin1Char('/'));
            out.truncate(cut < 0 ? 0 : cut);
        } else if (in == QLatin1String(".") || in == QLatin1String(".."))
            in.clear();
        else {
            qsizetype next = in.indexOf(QLatin1Char('/'), 1);
            if (next < 0)
                next = in.size();
            out += in.left(next);
            in.remove(0, next);
        }
    }
    return out;
}

bool isJsonType(const QByteArray &contentType)
{
    const QByteArray media = contentType.split(';').first().trimmed().toLower();
    return media == "application/json" || media == "text/json" || media.endsWith("+json");
}

// Watches one reply. Qt reports requestSent only once the reply is under way,
// so the moment the request goes out is taken as: at once on a connection
// already open, right after the TLS handshake on a new one. The connect limit
// runs from the socket's start of connecting to the end of the handshake (for
// plain HTTP, which has no such signal, the two limits run as one); the receive
// limit from the request going out to the first bytes of the reply, and again
// between chunks, so a stalled reply ends too.
class ReplyWatch : public QObject {
public:
    ReplyWatch(QNetworkReply *reply, std::chrono::milliseconds connectLimit, std::chrono::milliseconds receiveLimit)
        : QObject(reply)
    {
        for (QTimer *t : {&connectTimer_, &receiveTimer_}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
            QObject::connect(t, &QTimer::timeout, reply, [reply] { reply->abort(); });
        }
        const bool tls = reply->url().scheme() == QLatin1String("https");
        connectTimer_.setInterval(tls ? connectLimit : connectLimit + receiveLimit);
        receiveTimer_.setInterval(receiveLimit);
        receiveTimer_.start();
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] {
            receiveTimer_.stop();
            connectTimer_.start();
        });
        const auto sent = [this] {
            connectTimer_.stop();
            receiveTimer_.start();
        };
        QObject::connect(reply, &QNetworkReply::encrypted, this, sent);
        QObject::connect(reply, &QNetworkReply::requestSent, this, sent);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, sent);
        QObject::connect(reply, &QIODevice::readyRead, this, sent);
        // The body waits in the reply until it has ended; one that grows past the
        // limit ends there.
        const auto limit = [reply] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if ((length.isValid() && length.toLongLong() > HttpsClient::replyLimit)
                || reply->bytesAvailable() > HttpsClient::replyLimit)
                reply->abort();
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, limit);
        QObject::connect(reply, &QIODevice::readyRead, this, limit);
        QObject::connect(reply, &QNetworkReply::finished, this, [this] {
            connectTimer_.stop();
            receiveTimer_.stop();
        });
    }

private:
    QTimer connectTimer_;
    QTimer receiveTimer_;
};

// A request body that can be read once. The network manager sends a request
// again when its connection closes before the answer, but only when it can
// read the body a second time; this one refuses, so the request fails with
// ContentReSendError instead and send() below decides. Body-less requests
// carry an empty one for the same reason.
class OnceBody : public QIODevice {
public:
    OnceBody(QByteArray data, QObject *parent) : QIODevice(parent), data_(std::move(data))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return data_.size(); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override { return data_.size() - read_; }
    bool atEnd() const override { return read_ >= data_.size(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, data_.size() - read_);
        if (n <= 0)
            return read_ >= data_.size() ? -1 : 0;
        std::memcpy(out, data_.constData() + read_, size_t(n));
        read_ += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 read_ = 0;
};

// What a request does on the server, which decides whether it may go twice.
enum class RequestKind {
    // Changes nothing: sent once more when its connection closed before any
    // byte of the answer (a kept-alive connection the server closed just then).
    Read,
    // Logs in, sends a code, binds, pays: reaches the server at most once.
    Effect,
};

// Every path the client sends, under the API's base path, by what it does.
// A path not listed counts as one with effects.
RequestKind requestKind(const QString &apiPath)
{
    static const QHash<QString, RequestKind> kinds{
        {QStringLiteral("route/ips"), RequestKind::Read},
        {QStringLiteral("user/userinfo"), RequestKind::Read},
        {QStringLiteral("user/line/group/list"), RequestKind::Read},
        {QStringLiteral("shop/list"), RequestKind::Read},
        {QStringLiteral("notice/list"), RequestKind::Read},
        {QStringLiteral("notice/info"), RequestKind::Read},
        {QStringLiteral("user/order/list"), RequestKind::Read},
        {QStringLiteral("app/downurl"), RequestKind::Read},
        {QStringLiteral("auth/token"), RequestKind::Read},
        {QStringLiteral("auth/wxqr/token"), RequestKind::Read},
        {QStringLiteral("user/sendsms"), RequestKind::Effect},
        {QStringLiteral("user/smslogin"), RequestKind::Effect},
        {QStringLiteral("user/bindphone"), RequestKind::Effect},
        {QStringLiteral("user/sms/verif"), RequestKind::Effect},
        {QStringLiteral("user/alipay/qrcode"), RequestKind::Effect},
        {QStringLiteral("auth/apple"), RequestKind::Effect},
    };
    return kinds.value(apiPath, RequestKind::Effect);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &u) { return u.scheme() == QLatin1String("https") ? 443 : 80; };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

RequestKind requestKind(const QUrl &url)
{
    const QUrl base(HttpsClient::baseUrl());
    const QString path = url.path();
    if (!sameOrigin(url, base) || !path.startsWith(base.path()))
        return RequestKind::Effect;
    return requestKind(path.mid(base.path().size()));
}

struct Outgoing {
    QByteArray method;
    QString path;
    std::optional<QByteArray> body;
    std::optional<JsonMap> query;
};

HttpReply decodeReply(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299)
        return std::nullopt;
    if (reply->bytesAvailable() > HttpsClient::replyLimit)
        return std::nullopt;
    const QByteArray body = reply->readAll();
    const QString text = QString::fromUtf8(body); // malformed sequences become U+FFFD
    if (!body.isEmpty() && isJsonType(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray()))
        return JsonBody::fromText(text.toUtf8());
    return HttpBody(QJsonValue(text), text.toUtf8());
}

// As many as the network manager follows by default.
constexpr int redirectLimit = 50;

// What one exchange came to.
struct Exchange {
    HttpReply reply;
    // The connection closed before the answer's status line: the manager would
    // have sent the request again.
    bool unanswered = false;
    int status = 0;
    QUrl location; // of a redirect, resolved
};

QCoro::Task<Exchange> exchange(QUrl url, QByteArray method, QByteArray body,
                               QList<QPair<QByteArray, QByteArray>> headers)
{
    QNetworkRequest request(url);
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    // HTTP/1.1 keeps the time-out signals exact. Redirects are followed by
    // send(), which alone may send a body again.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setSslConfiguration(tlsTrust::configurationFor(HttpsClient::sharedClient()));

    auto &opts = options();
    QNetworkAccessManager &nam = HttpsClient::sharedClient();
    auto *device = new OnceBody(std::move(body), nullptr);
    request.setHeader(QNetworkRequest::ContentLengthHeader, device->size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QPointer<QNetworkReply> reply = nam.sendCustomRequest(request, method, device);
    device->setParent(reply);
    struct Release {
        QPointer<QNetworkReply> &r;
        ~Release()
        {
            if (r)
                r->deleteLater();
        }
    } release{reply};
    new ReplyWatch(reply, opts.connect, opts.receive);
    co_await qCoro(reply.data()).waitForFinished();
    Exchange out;
    if (!reply)
        co_return out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The manager gives up with ContentReSendError both when the connection
    // closed before the status line was whole and on a 307 or 308, whose body
    // it cannot send again either.
    out.unanswered = reply->error() == QNetworkReply::ContentReSendError && out.status == 0;
    if (reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::ContentReSendError) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isValid())
            out.location = reply->url().resolved(target);
    }
    out.reply = decodeReply(reply);
    co_return out;
}

QCoro::Task<HttpReply> send(Outgoing out)
{
    try {
        const auto headers = co_await HttpsClient::addHeaders();
        const JsonMap *query = out.query ? &*out.query : nullptr;
        QUrl url(HttpsClient::requestUrl(out.path, query), QUrl::StrictMode);
        if (!url.isValid())
            co_return std::nullopt;
        const RequestKind kind = requestKind(url);
        QByteArray method = out.method;
        QByteArray body = out.body.value_or(QByteArray());
        bool resent = false;
        int redirects = 0;
        for (;;) {
            const Exchange done = co_await exchange(url, method, body, headers);
            if (done.unanswered && kind == RequestKind::Read && !resent) {
                resent = true;
                continue;
            }
            // Redirects stay on the API's origin, so the token header never
            // travels elsewhere. 307 and 308 ask for the same request at the
            // new address: the body goes again, since the first address did
            // not take it. The others continue as a GET without body.
            const bool redirect = done.status == 301 || done.status == 302 || done.status == 303
                || done.status == 307 || done.status == 308;
            if (redirect && done.location.isValid() && sameOrigin(done.location, url) && redirects < redirectLimit) {
                ++redirects;
                url = done.location;
                if (done.status != 307 && done.status != 308) {
                    method = "GET";
                    body.clear();
                }
                continue;
            }
            co_return done.reply;
        }
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace

HttpsClient::HttpsClient()
{
    auto &o = options();
    o.baseUrl = AppSettings::current().apiBaseUrl;
    o.connect = connectTimeout;
    o.receive = receiveTimeout;
    o.set = true;
    sharedClient();
}

QList<QSslCertificate> HttpsClient::extraCas()
{
    static QHash<QString, QList<QSslCertificate>> cache;
    const QString file = AppSettings::current().extraCaFile;
    if (file.isEmpty())
        return {};
    auto it = cache.find(file);
    if (it == cache.end())
        it = cache.insert(file, QSslCertificate::fromPath(file, QSsl::Pem));
    return *it;
}

QNetworkAccessManager &HttpsClient::sharedClient()
{
    Seam<SharedClient> &seam = sharedClientSeam();
    if (!seam.get() || !*seam.get()) { // none yet, or the application has ended it
        auto *nam = new QNetworkAccessManager;
        nam->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
        endWithApplication(nam);
        seam.exchange(SharedClient(new QPointer<QNetworkAccessManager>(nam), [](QPointer<QNetworkAccessManager> *p) {
            delete p->data();
            delete p;
        }));
    }
    return **seam.get();
}

Seam<HttpsClient::SharedClient> &HttpsClient::sharedClientSeam()
{
    // Never destroyed: the application object ends the client it holds.
    static auto *s = new Seam<SharedClient>;
    return *s;
}

QString HttpsClient::baseUrl()
{
    return options().set ? options().baseUrl : AppSettings::current().apiBaseUrl;
}

QCoro::Task<QList<QPair<QByteArray, QByteArray>>> HttpsClient::addHeaders()
{
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
    const QJsonObject record = TokenInfo::getTokenInfo();
    QString token;
    if (!record.isEmpty()) {
        const QJsonValue v = record.value(QStringLiteral("token"));
        if (!v.isString())
            throw std::runtime_error("stored token is not a text");
        token = v.toString();
    }
    if (!token.isEmpty())
        headers.append({"X-tool-Token", token.toUtf8()});
    co_return headers;
}

QString HttpsClient::requestUrl(const QString &path, const JsonMap *query)
{
    QString url = path.startsWith(QLatin1String("http:")) || path.startsWith(QLatin1String("https:"))
        ? path
        : baseUrl() + path;

    // A doubled "/" after the scheme becomes one, so "/user/..." stays under "/api/".
    QStringList pieces = url.split(QStringLiteral(":/"));
    if (pieces.size() == 2) {
        pieces[1].replace(QStringLiteral("//"), QStringLiteral("/"));
        url = pieces.join(QStringLiteral(":/"));
    }

    if (query && !query->isEmpty()) {
        QByteArrayList pairs;
        for (const auto &[name, value] : query->members()) {
            const QByteArray key = formEncode(name);
            pairs.append(value.isNull() ? key : key + '=' + queryValue(value));
        }
        url += (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
            + QString::fromLatin1(pairs.join('&'));
    }

    QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid())
        return url;
    parsed.setPath(removeDotSegments(parsed.path(QUrl::FullyEncoded)), QUrl::StrictMode);
    return parsed.toString(QUrl::FullyEncoded);
}

QCoro::Task<HttpReply> HttpsClient::post(QString path)
{
    Outgoing out{"POST", std::move(path), std::nullopt, std::nullopt};
    co_return co_await send(std::move(out));
}

QCoro::Task<HttpReply> HttpsClient::post(QString path, JsonMap data)
{
    Outgoing out{"POST", std::move(path), data.toJson(), std::nullopt};
    co_return co_await send(std::move(out));
}

QCoro::Task<HttpReply> HttpsClient::postForm(QString path, JsonMap map)
{
    const QByteArray body = map.toJson();
    Outgoing out{"POST", std::move(path), body, std::move(map)};
    co_return co_await send(std::move(out));
}

QCoro::Task<HttpReply> HttpsClient::get(QString path)
{
    Outgoing out{"GET", std::move(path), std::nullopt, std::nullopt};
    co_return co_await send(std::move(out));
}

} // namespace mirel
