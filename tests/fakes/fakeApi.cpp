/*
 * Runs an HTTPS (HTTP/1.1) server for tests, along with a silent TCP listener and a helper that
 * reruns the test binary inside a network namespace. One temporary folder per process holds a CA
 * made with the openssl command line. Each listen address gets one server certificate signed by
 * that CA, which later fakes on the same address reuse. Accepted TLS sockets get a Connection
 * record, and process() buffers their bytes, splits out requests, records each one, finds a route
 * by upper-cased method and decoded path, and acts on the response's mode. A first request that is
 * a WebSocket upgrade to a routed path is handed to a QWebSocketServer instead.
 */
#include "fakeApi.h"

#include "coroTest.h"
#include "service/httpsClient.h"
#include "json/jsonText.h"
#include "service/appSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <stdexcept>

#include <sys/socket.h>

namespace mirel::test {

namespace {

// Holds the process's CA and the server certificates made so far; every file lives in the
// temporary folder, which lasts as long as the process-wide instance.
struct Pki {
    QTemporaryDir dir;
    QString ca;
    QMap<QString, QPair<QString, QString>> servers; // address -> certificate, key
};

// Fails with openssl's merged output when it runs past 30 seconds, crashes or exits non-zero, so
// callers never go on with missing key or certificate files.
void runOpenssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl " + args.join(' ').toStdString() + " failed: " + p.readAll().toStdString());
}

// Options shared by the CA and server requests: a fresh P-256 key, written unencrypted (-nodes),
// so it loads below with no passphrase.
const QStringList kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// One CA per test process.
Pki &pki()
{
    // Built on first use by the local static's initializer; if it throws, the next call tries
    // again. The CA is self-signed, valid three days, and marked as allowed to sign certificates.
    static std::unique_ptr<Pki> p = [] {
        auto made = std::make_unique<Pki>();
        if (!made->dir.isValid())
            throw std::runtime_error("no temporary folder for the test CA");
        runOpenssl(made->dir.path(),
                   QStringList{"req", "-x509"} + kEcKey
                       + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj",
                                     "/CN=Mirel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        made->ca = made->dir.path() + "/ca.pem";
        return made;
    }();
    return *p;
}

// The request line and headers of one request; false when it is no request.
bool parseHead(const QByteArray &head, FakeRequest &req, qsizetype &length)
{
    // Lines are split on LF and trimmed, so CRLF and bare LF both work. "GET /api/x?a=1 HTTP/1.1"
    // gives method GET, rawPath "/api/x" and query "a=1"; fewer than three parts means no request.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() < 3)
        return false;
    req.method = start[0];
    const QByteArray target = start[1];
    const qsizetype q = target.indexOf('?');
    req.rawPath = QString::fromLatin1(q < 0 ? target : target.left(q));
    req.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
    // Routes match against the decoded path, so rawPath "/api/a%20b" gives path "/api/a b".
    req.path = QUrl::fromPercentEncoding(req.rawPath.toLatin1());
    // The length stays 0 when no Content-Length is sent, and a value that does not parse as a
    // number also gives 0, so the body is then taken as empty.
    length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or that start with one, are skipped rather than rejecting the
        // request.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        req.headers.append({name, value});
        // When Content-Length repeats, the last value wins.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    return true;
}

// The server certificate for a listen address, signed by the process's CA; it
// names 127.0.0.1 and localhost, and the address itself.
QPair<QString, QString> serverCertificate(const QHostAddress &address)
{
    // Cached by the address text, so a second fake on the same address reuses the files. File
    // stems count up from the map's size: server0, server1, and so on.
    Pki &p = pki();
    const QString ip = address.toString();
    if (p.servers.contains(ip))
        return p.servers.value(ip);
    const QString d = p.dir.path();
    const QString stem = QStringLiteral("server%1").arg(p.servers.size());
    runOpenssl(d, QStringList{"req"} + kEcKey
                      + QStringList{"-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=localhost"});
    QFile ext(d + "/" + stem + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + ext.fileName().toStdString());
    QByteArray names = "IP:127.0.0.1,DNS:localhost";
    if (ip != QLatin1String("127.0.0.1"))
        names += ",IP:" + ip.toLatin1();
    ext.write("subjectAltName=" + names + "\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    // Signs the request with the CA; -CAcreateserial makes the serial file on first use. The
    // certificate is valid two days.
    runOpenssl(d, {"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                   "-out", stem + ".pem", "-days", "2", "-extfile", stem + ".ext"});
    p.servers.insert(ip, {d + "/" + stem + ".pem", d + "/" + stem + ".key"});
    return p.servers.value(ip);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

// Any status not listed, e.g. 429, gets the phrase "Status"; the numeric code is still sent
// unchanged.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Searches in send order, so with repeated headers the first one wins, unlike the Content-Length
// scan in parseHead, where the last wins.
QByteArray FakeRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool FakeRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A malformed body gives Undefined, which a test can tell apart from a JSON null.
QJsonValue FakeRequest::json() const
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// Per-connection state. It is deleted when its socket is destroyed, or by upgrade() when the
// socket is handed off. The QPointer lets process() notice a socket that is already gone, and
// buffer holds bytes read but not yet taken by a complete request.
struct FakeApi::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false; // a request is being answered
    // id is the connection count at accept time, so it starts at 1; requests counts the requests
    // parsed so far and becomes FakeRequest::onConnection.
    int id = 0;
    int requests = 0;
};

// Loads this address's certificate and key, asks for no client certificate, and gives each TLS
// handshake five seconds.
FakeApi::FakeApi(quint16 port, const QHostAddress &address)
    : server_(std::make_unique<QSslServer>())
{
    const auto [cert, key] = serverCertificate(address);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(readFile(cert), QSsl::Pem));
    tls.setPrivateKey(QSslKey(readFile(key), QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(tls);
    server_->setHandshakeTimeout(5000);
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *s = server_->nextPendingConnection())
            onConnection(s);
    });
    // When this throws, the certificate files stay cached in the shared folder and are reused by
    // the next fake on that address.
    if (!server_->listen(address, port))
        throw std::runtime_error("fake API cannot listen: " + server_->errorString().toStdString());
}

FakeApi::~FakeApi()
{
    server_->close();
}

FakeResponse FakeApi::json(int status, const QJsonValue &body)
{
    FakeResponse r;
    r.status = status;
    r.body = jsonText::encode(body);
    return r;
}

// Always HTTP 200, with the service-level code in the body: envelope(401, "expired") gives
// {"code":401,"msg":"expired","data":null}. Undefined data is turned into null so the "data" key
// is kept.
FakeResponse FakeApi::envelope(int code, const QString &msg, const QJsonValue &data)
{
    return json(200, QJsonObject{{"code", code}, {"msg", msg}, {"data", data.isUndefined() ? QJsonValue() : data}});
}

FakeResponse FakeApi::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeResponse r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

// Only the delay changes. A Stall response ignores it, because process() checks Stall before the
// delay.
FakeResponse FakeApi::delayed(FakeResponse response, std::chrono::milliseconds delay)
{
    response.delay = delay;
    return response;
}

FakeResponse FakeApi::neverAnswer()
{
    FakeResponse r;
    r.mode = FakeResponse::Mode::NeverAnswer;
    return r;
}

FakeResponse FakeApi::closeConnection()
{
    FakeResponse r;
    r.mode = FakeResponse::Mode::Close;
    return r;
}

FakeResponse FakeApi::resetConnection()
{
    FakeResponse r;
    r.mode = FakeResponse::Mode::Reset;
    return r;
}

FakeResponse FakeApi::cutAnswer()
{
    FakeResponse r;
    r.mode = FakeResponse::Mode::Cut;
    return r;
}

FakeResponse FakeApi::cutBody()
{
    FakeResponse r;
    r.mode = FakeResponse::Mode::CutBody;
    return r;
}

FakeResponse FakeApi::stallBody(FakeResponse response)
{
    response.mode = FakeResponse::Mode::Stall;
    return response;
}

// Has no content type, so answer() sends no Content-Type header and a Content-Length of 0.
FakeResponse FakeApi::redirect(int status, const QByteArray &location)
{
    FakeResponse r = text(status, {}, {});
    r.headers.append({"Location", location});
    return r;
}

// onConnection 0 marks the first request on a connection; every later one on that connection gets
// closeConnection().
FakeApi::Handler FakeApi::closingKeptAlive(FakeResponse answer)
{
    return [answer](const FakeRequest &r) { return r.onConnection == 0 ? answer : closeConnection(); };
}

void FakeApi::route(const QByteArray &method, const QString &path, FakeResponse response)
{
    route(method, path, Handler([response](const FakeRequest &) { return response; }));
}

// The method is upper-cased, so route("post", ...) replaces an earlier route("POST", ...) in its
// original place. The path must match exactly.
void FakeApi::route(const QByteArray &method, const QString &path, Handler handler)
{
    const QPair<QByteArray, QString> key{method.toUpper(), path};
    for (auto &r : routes_) {
        if (r.first == key) {
            r.second = std::move(handler);
            return;
        }
    }
    routes_.append({key, std::move(handler)});
}

// A repeated path replaces the handler in its original place; paths are compared exactly, with no
// decoding here.
void FakeApi::routeWebSocket(const QString &path, SocketHandler handler)
{
    for (auto &r : socketRoutes_) {
        if (r.first == path) {
            r.second = std::move(handler);
            return;
        }
    }
    socketRoutes_.append({path, std::move(handler)});
}

quint16 FakeApi::port() const
{
    return server_->serverPort();
}

QString FakeApi::baseUrl() const
{
    const QHostAddress a = server_->serverAddress();
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? "[" + a.toString() + "]" : a.toString();
    return QStringLiteral("https://%1:%2/api/").arg(host).arg(port());
}

QString FakeApi::caFile()
{
    return pki().ca;
}

// Matches the decoded path exactly, ignoring the query, and keeps arrival order.
QList<FakeRequest> FakeApi::requests(const QString &path) const
{
    QList<FakeRequest> out;
    for (const auto &r : requests_)
        if (r.path == path)
            out.append(r);
    return out;
}

// Counts every recorded request since the last clearRequests, WebSocket upgrades included.
bool FakeApi::waitForRequests(int n, std::chrono::milliseconds limit)
{
    return waitUntil([this, n] { return requests_.size() >= n; }, limit);
}

void FakeApi::installSettings() const
{
    AppSettings s = AppSettings::current();
    s.apiBaseUrl = baseUrl();
    s.wsHost = QStringLiteral("127.0.0.1:%1").arg(port());
    s.extraCaFile = caFile();
    AppSettings::seam().exchange(s);
    HttpsClient refresh; // hands the new base URL to the shared client
}

// The socket becomes the fake's child, so it dies with the fake. A disconnect deletes it later,
// and its destruction deletes the Connection. process() runs at once because bytes may already be
// waiting.
void FakeApi::onConnection(QTcpSocket *socket)
{
    ++connections_;
    auto *c = new Connection{socket, {}, false, connections_, 0};
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { process(c); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [c] { delete c; });
    process(c);
}

void FakeApi::record(const FakeRequest &request)
{
    requests_.append(request);
    if (observer_)
        observer_(request);
}

// Returns true once the socket is handed to the WebSocket server. False leaves the connection to
// HTTP parsing; a handshake that has only partly arrived is checked again on the next readyRead,
// since the buffer is still empty then.
bool FakeApi::upgrade(Connection *c)
{
    // Only a connection's first request may become a WebSocket; its handshake
    // is peeked, not read, so the WebSocket server reads it whole itself.
    if (socketRoutes_.isEmpty() || !c->buffer.isEmpty())
        return false;
    const QByteArray head = c->socket->peek(c->socket->bytesAvailable());
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (!head.startsWith("GET ") || end < 0)
        return false;
    FakeRequest req;
    qsizetype length = 0;
    if (!parseHead(head.left(end), req, length)
        || req.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
        return false;
    const auto route = std::find_if(socketRoutes_.cbegin(), socketRoutes_.cend(),
                                    [&](const auto &r) { return r.first == req.path; });
    if (route == socketRoutes_.cend())
        return false;
    record(req);
    // socket->disconnect(this) cuts every connection that has the fake as context, including the
    // destroyed handler, so the Connection must be deleted here by hand. The socket stays the
    // fake's child.
    QTcpSocket *socket = c->socket;
    // From here the WebSocket owns the connection's reading and its end.
    socket->disconnect(this);
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    delete c;
    // Made on the first upgrade. NonSecureMode is used because the socket it is given already
    // carries the TLS session from the QSslServer.
    if (!wsServer_) {
        wsServer_ = std::make_unique<QWebSocketServer>(QStringLiteral("mirel-fake-api"), QWebSocketServer::NonSecureMode);
        connect(wsServer_.get(), &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *ws = wsServer_->nextPendingConnection()) {
                ws->setParent(this);
                connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
                // The route is looked up again by the request URL's path once the handshake is
                // done; if none matches, the socket is kept with no handler.
                const QString path = ws->requestUrl().path();
                for (const auto &r : socketRoutes_)
                    if (r.first == path) {
                        r.second(ws);
                        break;
                    }
            }
        });
    }
    wsServer_->handleConnection(socket);
    return true;
}

// Runs on each readyRead and after a delayed answer. It answers buffered requests in order while
// the connection is not busy, so pipelined requests are served one after another.
void FakeApi::process(Connection *c)
{
    if (!c->socket)
        return;
    if (upgrade(c))
        return;
    c->buffer += c->socket->readAll();
    while (!c->busy) {
        const qsizetype end = c->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        FakeRequest req;
        qsizetype length = 0;
        if (!parseHead(c->buffer.left(end), req, length)) {
            c->socket->abort();
            return;
        }
        // A head whose body has not fully arrived waits: a head ending at offset 120 with
        // Content-Length 10 needs 134 buffered bytes.
        if (c->buffer.size() < end + 4 + length)
            return;
        req.body = c->buffer.mid(end + 4, length);
        c->buffer.remove(0, end + 4 + length);
        req.connection = c->id;
        req.onConnection = c->requests++;
        record(req);

        // Used when no route matches the upper-cased method and decoded path.
        FakeResponse response = text(404, R"({"code":404,"msg":"not found"})", "application/json");
        for (const auto &r : routes_) {
            if (r.first.first == req.method.toUpper() && r.first.second == req.path) {
                response = r.second(req);
                break;
            }
        }
        if (response.mode == FakeResponse::Mode::NeverAnswer) {
            c->busy = true; // held open, nothing more is read
            return;
        }
        if (response.mode == FakeResponse::Mode::Close) {
            c->socket->disconnectFromHost();
            return;
        }
        // disconnectFromHost lets the bytes already written go out before the orderly close.
        if (response.mode == FakeResponse::Mode::Cut) {
            c->socket->write("HTTP/1.1 2");
            c->socket->disconnectFromHost();
            return;
        }
        if (response.mode == FakeResponse::Mode::CutBody) {
            // The headers promise 40 bytes of body, but only four are sent.
            c->socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"co");
            c->socket->disconnectFromHost();
            return;
        }
        if (response.mode == FakeResponse::Mode::Reset) {
            // A zero linger makes the close send a reset rather than a FIN.
            const linger now{1, 0};
            ::setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            c->socket->abort();
            return;
        }
        // busy stays set, so later bytes are read into the buffer but never parsed.
        if (response.mode == FakeResponse::Mode::Stall) {
            c->busy = true;
            answer(c->socket, response);
            return;
        }
        // Requests that arrive meanwhile wait in the buffer. The timer only uses c while the
        // socket lives, because c is deleted only when the socket is destroyed. It then clears
        // busy and runs process() to handle what queued up.
        if (response.delay.count() > 0) {
            c->busy = true;
            QPointer<QTcpSocket> socket = c->socket;
            QTimer::singleShot(response.delay, this, [this, socket, response, c] {
                if (!socket)
                    return;
                answer(socket, response);
                c->busy = false;
                process(c);
            });
            return;
        }
        answer(c->socket, response);
    }
}

// Content-Length is always the full body size, so a stalled 10-byte body sends 5 bytes under a
// length of 10. Route headers come after Content-Type, and every answer asks for keep-alive.
void FakeApi::answer(QPointer<QTcpSocket> socket, const FakeResponse &response)
{
    if (!socket)
        return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &h : response.headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    out += response.mode == FakeResponse::Mode::Stall ? response.body.left(response.body.size() / 2) : response.body;
    socket->write(out);
}

// Accepted sockets are parented and held, never read or written, so clients connect and then wait.
// Port 0 picks a free port.
SilentListener::SilentListener()
{
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *s = server_.nextPendingConnection()) {
            s->setParent(this);
            held_.append(s);
        }
    });
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("silent listener cannot listen");
}

bool inDroppingNetns()
{
    return qEnvironmentVariable("MIREL_IN_DROP_NETNS") == QLatin1String("1");
}

// In sh -c, "sh" becomes $0, and the binary path and filter become "$@", which exec runs in place
// of the shell. set -e stops at the first failed setup step. The child's status is returned, -2
// after a kill at the limit, or -3 after a crash.
int runInDroppingNetns(const QString &gtestFilter, quint16 droppedPort, std::chrono::milliseconds limit)
{
    // Everything below happens inside the new namespace only.
    const QString script = QStringLiteral(
        "set -e; ip link set lo up; "
        "nft add table inet mirel_test; "
        "nft add chain inet mirel_test input '{ type filter hook input priority 0; policy accept; }'; "
        "nft add rule inet mirel_test input ip daddr 127.0.0.1 tcp dport %1 drop; "
        "exec \"$@\"").arg(droppedPort);
    // The child inherits this environment plus the marker that inDroppingNetns() checks.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIREL_IN_DROP_NETNS"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    // The child's output goes straight to this process's own stdout and stderr.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("unshare"),
            {"--net", "--", "sh", "-c", script, "sh", QCoreApplication::applicationFilePath(),
             "--gtest_filter=" + gtestFilter});
    if (!p.waitForStarted(5000))
        return -1;
    if (!p.waitForFinished(int(limit.count()))) {
        p.kill();
        p.waitForFinished(5000);
        return -2;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

} // namespace mirel::test
