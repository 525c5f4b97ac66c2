#pragma once
// Network pictures (banners, head images): fetched over http or https only,
// with the API's trust configuration and a size limit, and decoded away from
// the window's thread as PNG, JPEG or GIF only, up to a pixel limit.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

namespace mirel::pictures {

// A picture reply larger than this is no picture.
constexpr qint64 sizeLimit = 8 * 1024 * 1024;
// A picture wider or higher than this is no picture.
constexpr int sideLimit = 4096;

// The pictures' network manager, shared by every loader.
QNetworkAccessManager &client();

// Whether an address is one that may be fetched: http or https with a host.
bool fetchable(const QString &url);

// Starts fetching the picture at url; done runs in context with the picture,
// or a null image on any failure (TLS, status, over the limit, undecodable).
// An address that is not fetchable is refused at once: nothing is fetched and
// done is not called. Gives the reply, which the caller may abort, or null;
// the reply stays until its picture is decoded.
QNetworkReply *fetch(const QString &url, QObject *context, std::function<void(const QImage &)> done);

// Decodes bytes on a pool thread; done runs later in context (an object of
// the window's thread) with the picture, or a null image when the bytes are
// not a PNG, JPEG or GIF of at most sideLimit pixels each way. Once context
// has gone, done never runs.
void decode(QByteArray bytes, QObject *context, std::function<void(const QImage &)> done);

} // namespace mirel::pictures
