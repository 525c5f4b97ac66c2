#pragma once
// A fake of the service's HTTP API: real HTTPS (HTTP/1.1) on 127.0.0.1 with a
// test CA made at test time. Routes answer a given body, status and content
// type, optionally after a delay, or never answer, or close the connection.
// Every request is recorded.
//
//   FakeApi api;
//   api.installSettings();                       // client talks to this fake
//   api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok", user));
//   ... run the code under test ...
//   api.requests();                               // what it sent

#include <QByteArray>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>

class QSslServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace mirel::test {

struct FakeRequest {
    QByteArray method;
    QString path;      // decoded path, e.g. "/api/user/userinfo"
    QString rawPath;   // the path as sent
    QString query;     // the query as sent, without "?"
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;
    int connection = 0;   // which connection it came on, counted from 1
    int onConnection = 0; // how many requests came on that connection before it

    QUrlQuery queryItems() const { return QUrlQuery(query); }
    // First header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // The body as JSON; undefined when it is not JSON.
    QJsonValue json() const;
};

struct FakeResponse {
    // Stall: the status line, headers and half the body, then nothing more.
    // Close ends the connection in order; Reset aborts it (a TCP reset); Cut
    // ends it in order after the first bytes of a status line, CutBody after
    // the status line, the headers and the first bytes of the body.
    enum class Mode { Answer, NeverAnswer, Close, Reset, Cut, CutBody, Stall };
    Mode mode = Mode::Answer;
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    std::chrono::milliseconds delay{0};
    QList<QPair<QByteArray, QByteArray>> headers;
};

class FakeApi : public QObject {
public:
    using Handler = std::function<FakeResponse(const FakeRequest &)>;

    // Listens on address:port (127.0.0.1 unless told); 0 picks a free port.
    explicit FakeApi(quint16 port = 0, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    ~FakeApi() override;

    // Answers.
    static FakeResponse json(int status, const QJsonValue &body);
    static FakeResponse envelope(int code, const QString &msg, const QJsonValue &data = QJsonValue());
    static FakeResponse text(int status, const QByteArray &body, const QByteArray &contentType);
    static FakeResponse delayed(FakeResponse response, std::chrono::milliseconds delay);
    static FakeResponse neverAnswer();
    static FakeResponse closeConnection();
    static FakeResponse resetConnection();
    static FakeResponse cutAnswer();
    static FakeResponse cutBody();
    static FakeResponse stallBody(FakeResponse response);
    // A redirect (301, 302, 303, 307, 308) to location, with an empty body.
    static FakeResponse redirect(int status, const QByteArray &location);
    // The keep-alive race: answers a connection's first request; a later one
    // on the same kept-alive connection ends the connection as it arrives,
    // unanswered, as a server does whose idle time-out ran out just then.
    static Handler closingKeptAlive(FakeResponse answer);

    // A later route for the same method and path replaces the earlier one.
    // Unknown routes answer 404.
    void route(const QByteArray &method, const QString &path, FakeResponse response);
    void route(const QByteArray &method, const QString &path, Handler handler);
    // A WebSocket upgrade (a GET with "Upgrade: websocket") for path, over the
    // same TLS port, hands the connection to handler once the handshake is done;
    // the socket belongs to the fake, the handler may keep a pointer to it.
    using SocketHandler = std::function<void(QWebSocket *socket)>;
    void routeWebSocket(const QString &path, SocketHandler handler);

    quint16 port() const;
    // "https://<address>:<port>/api/"
    QString baseUrl() const;
    // PEM of the CA that signed the server certificate (127.0.0.1, localhost
    // and the listen address).
    static QString caFile();

    QList<FakeRequest> requests() const { return requests_; }
    QList<FakeRequest> requests(const QString &path) const;
    // Spins the event loop until n requests arrived or the limit passed.
    bool waitForRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void clearRequests() { requests_.clear(); }
    // Connections accepted so far (TLS handshakes completed).
    int connections() const { return connections_; }
    // Called with each request once it is recorded, before it is answered.
    void setRequestObserver(std::function<void(const FakeRequest &)> observer) { observer_ = std::move(observer); }

    // Puts AppSettings in force with this fake's base URL, WebSocket host and CA, and hands
    // the base URL to the shared HTTP client.
    void installSettings() const;

private:
    struct Connection;
    void onConnection(QTcpSocket *socket);
    void process(Connection *c);
    bool upgrade(Connection *c);
    void record(const FakeRequest &request);
    void answer(QPointer<QTcpSocket> socket, const FakeResponse &response);

    std::unique_ptr<QSslServer> server_;
    QList<QPair<QPair<QByteArray, QString>, Handler>> routes_;
    QList<QPair<QString, SocketHandler>> socketRoutes_;
    std::unique_ptr<QWebSocketServer> wsServer_;
    QList<FakeRequest> requests_;
    std::function<void(const FakeRequest &)> observer_;
    int connections_ = 0;
};

// A TCP listener on 127.0.0.1 that accepts connections and never sends a byte.
class SilentListener : public QObject {
public:
    SilentListener();
    quint16 port() const { return server_.serverPort(); }
    int accepted() const { return int(held_.size()); }

private:
    QTcpServer server_;
    QList<QTcpSocket *> held_;
};

// Runs the current test program again inside a fresh network namespace
// (`unshare --net`, loopback up, an input rule that drops TCP SYNs to
// droppedPort on 127.0.0.1), running only the named test with
// MIREL_IN_DROP_NETNS=1 set. Gives the child's exit code, or -1 when the
// namespace cannot be made here. The machine's own namespace is never touched.
int runInDroppingNetns(const QString &gtestFilter, quint16 droppedPort, std::chrono::milliseconds limit);
// True inside the child started by runInDroppingNetns.
bool inDroppingNetns();

} // namespace mirel::test
