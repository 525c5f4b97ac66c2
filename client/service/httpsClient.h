#pragma once
// The client's only way to the service's HTTP API. Every operation gives the
// decoded reply body, or nothing on any failure; none of them throws.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QCoroTask>

#include <optional>

class QNetworkAccessManager;

namespace mirel {

using HttpReply = std::optional<QJsonValue>; // JSON body, a text body as a string, or nothing

class HttpsClient {
public:
    HttpsClient();

    // One underlying client for the whole process.
    static QNetworkAccessManager &sharedClient();
    // "Content-Type" and, with a non-empty stored token, "X-tool-Token".
    // Throws when the stored token is not a text.
    static QCoro::Task<QList<QPair<QByteArray, QByteArray>>> addHeaders();
    // The URL a path is sent to (base URL joining, slash collapsing, query).
    static QString requestUrl(const QString &path, const QJsonObject *query = nullptr);

    QCoro::Task<HttpReply> post(QString path, std::optional<QJsonObject> data = std::nullopt);
    QCoro::Task<HttpReply> postForm(QString path, QJsonObject map);
    QCoro::Task<HttpReply> get(QString path);
};

} // namespace mirel
