#pragma once
// The client's only way to the service's HTTP API. Every operation gives the
// decoded reply body, or nothing on any failure; none of them throws.

#include "json/jsonBody.h"
#include "json/jsonMap.h"
#include "service/seam.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QCoroTask>

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QSslCertificate;
class QTcpSocket;

namespace mirel {

// A reply's body: its JSON value, or a text body as a string, with its text.
using HttpBody = JsonBody;

using HttpReply = std::optional<HttpBody>; // nothing on any failure

class HttpsClient {
public:
    // Sets the shared client's options: base URL (the API base URL setting in
    // force now), connect time-out 5 s, receive time-out 3 s.
    HttpsClient();

    static constexpr std::chrono::milliseconds connectTimeout{5000};
    static constexpr std::chrono::milliseconds receiveTimeout{3000};
    // A reply body larger than this (4 MiB, far above any real reply) is no reply.
    static constexpr qint64 replyLimit = 4 * 1024 * 1024;

    // One underlying client for the whole process, made on first use.
    static QNetworkAccessManager &sharedClient();
    // The shared client in force; empty: one is made at the next request. The
    // last handle of a client ends it, with its open connections and its
    // worker thread, which keeps the network namespace it was started in.
    using SharedClient = std::shared_ptr<QPointer<QNetworkAccessManager>>;
    static Seam<SharedClient> &sharedClientSeam();
    // The extra trusted CA of the settings in force (a development setting),
    // loaded once per file; empty for none. The login sockets trust it too.
    static QList<QSslCertificate> extraCas();
    // The base URL the shared client was last given.
    static QString baseUrl();
    // "Content-Type" and, with a non-empty stored token, "X-tool-Token".
    // Throws when the stored token is not a text.
    static QCoro::Task<QList<QPair<QByteArray, QByteArray>>> addHeaders();
    // The URL a path is sent to (base URL joining, slash collapsing, query).
    static QString requestUrl(const QString &path, const JsonMap *query = nullptr);

    // Bodies and queries keep the order their members are written in:
    // post("user/sendsms", {{"username", phone}, {"temp", template}}).
    QCoro::Task<HttpReply> post(QString path);
    QCoro::Task<HttpReply> post(QString path, JsonMap data);
    QCoro::Task<HttpReply> postForm(QString path, JsonMap map);
    QCoro::Task<HttpReply> get(QString path);

    // ---- Line-server exchange (plain TCP; shares nothing with the HTTP side) ----
    // A message is a run of fields, each a length byte and that many bytes.

    // One field: the number of UTF-16 code units, then the low byte of each.
    // Throws std::invalid_argument for a text of more than 255 units, which a
    // length byte cannot describe.
    static QByteArray tcpwireguardgetbyte(const QString &text);
    // The fields of one reply, each byte one character (0 to 255); a field
    // that does not fit is dropped with everything after it.
    static QStringList tcpwireguardparse(const QByteArray &bytes);
    // Asks the line server for the stored account's peer data: the reply's
    // fields. Throws LineServerError when the connection fails, the stored
    // record lacks a text nickname or sole_num, or the server ends, errors or
    // stays silent (see lineServerReplyLimit) before any data arrives.
    static QCoro::Task<QStringList> getwireguardtcp(QString host, int port);
    // Tells the line server to remove a peer. Never throws; a failure is printed.
    static QCoro::Task<void> delremotewireguard(QString host, int port, QString peerId);
    // Data handler of getwireguardtcp: takes the first chunk as the whole
    // reply, closes the connection and gives the parsed fields.
    static QStringList onLineServerData(QTcpSocket &socket);

    // How long getwireguardtcp waits for the reply once the request is sent.
    static std::chrono::milliseconds lineServerReplyLimit();
    static Seam<std::chrono::milliseconds> &lineServerReplyLimitSeam();
};

class LineServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace mirel
