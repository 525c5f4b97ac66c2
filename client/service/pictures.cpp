#include "pictures.h"

#include "appLifetime.h"
#include "tlsTrust.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

namespace mirel::pictures {

QNetworkAccessManager &client()
{
    static QPointer<QNetworkAccessManager> m;
    if (!m) {
        m = new QNetworkAccessManager;
        endWithApplication(m);
    }
    return *m;
}

bool fetchable(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && (u.scheme() == QLatin1String("https") || u.scheme() == QLatin1String("http"))
        && !u.host().isEmpty();
}

QNetworkReply *fetch(const QString &url, QObject *context, std::function<void(const QImage &)> done)
{
    if (!fetchable(url))
        return nullptr;
    QNetworkRequest request{QUrl(url, QUrl::StrictMode)};
    request.setSslConfiguration(tlsTrust::configurationFor(client()));
    // A redirect could lead anywhere; a picture is fetched where it was named.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply *reply = client().get(request);
    const auto tooBig = [reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        return (length.isValid() && length.toLongLong() > sizeLimit) || reply->bytesAvailable() > sizeLimit;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooBig] {
        if (tooBig())
            reply->abort();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, tooBig] {
        if (tooBig())
            reply->abort();
    });
    // A loader that goes first takes its reply with it.
    QObject::connect(context, &QObject::destroyed, reply, &QObject::deleteLater);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
        reply->deleteLater();
        QImage image;
        if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() <= sizeLimit)
            image.loadFromData(reply->readAll());
        done(image);
    });
    return reply;
}

} // namespace mirel::pictures
