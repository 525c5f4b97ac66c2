#include "pictures.h"

#include "appLifetime.h"
#include "tlsTrust.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QUrl>

#include <memory>

namespace mirel::pictures {

namespace {

// The format a picture's first bytes name, or none. The reader is told this
// format and no other: content sniffing would hand server bytes to any plug-in
// installed (SVG among them, whose drawing cost has no bound).
QByteArray formatOf(const QByteArray &bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (bytes.startsWith("\xff\xd8\xff"))
        return "jpeg";
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return "gif";
    return {};
}

// Runs on a pool thread.
QImage decoded(const QByteArray &bytes)
{
    const QByteArray format = formatOf(bytes);
    if (format.isEmpty())
        return {};
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    // The header's size, before a pixel is allocated: a small file may
    // claim a huge picture.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > sideLimit || size.height() > sideLimit)
        return {};
    QImage image;
    if (!reader.read(&image) || image.width() > sideLimit || image.height() > sideLimit)
        return {};
    return image;
}

// Few threads: each decode may hold a capped picture's pixels.
QThreadPool &decoders()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        // Room for a capped picture at 8 bytes a pixel; a handler that
        // allocates more than its header said is stopped here. The limit is
        // the process's, so it is set before any decode runs.
        QImageReader::setAllocationLimit(int(qint64(sideLimit) * sideLimit * 8 / (1024 * 1024)));
        pool = new QThreadPool;
        pool->setMaxThreadCount(2);
        endWithApplication(pool);
    }
    return *pool;
}

} // namespace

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

void decode(QByteArray bytes, QObject *context, std::function<void(const QImage &)> done)
{
    // The watcher is the context's: when the context goes, so does the
    // answer. The pool's work runs to its end (it is bounded) unheard.
    auto *watcher = new QFutureWatcher<QImage>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QFuture<QImage> future = watcher->future();
        done(future.resultCount() > 0 ? future.result() : QImage());
    });
    auto promise = std::make_shared<QPromise<QImage>>();
    watcher->setFuture(promise->future());
    promise->start();
    decoders().start([promise, bytes = std::move(bytes)] {
        promise->addResult(decoded(bytes));
        promise->finish();
    });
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
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, context, done = std::move(done)]() mutable {
        if (reply->error() != QNetworkReply::NoError || reply->bytesAvailable() > sizeLimit) {
            reply->deleteLater();
            done(QImage());
            return;
        }
        // The reply stays while its picture is decoded, so that the loader
        // still sees its fetch under way.
        decode(reply->readAll(), context, [reply = QPointer<QNetworkReply>(reply), done = std::move(done)](const QImage &image) {
            if (reply)
                reply->deleteLater();
            done(image);
        });
    });
    return reply;
}

} // namespace mirel::pictures
