#pragma once
// Settings services: the support mail link.

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace mirel::settingService {

// key=value pairs, each side percent-encoded as a URI component (space as
// %20), in the given order, joined by "&".
QString encodeQueryParameters(const QList<QPair<QString, QString>> &params);

// Percent-encoding as a URI component: letters, digits and -_.!~*'() stay,
// everything else becomes the %XX escapes of its UTF-8 bytes.
QString encodeComponent(const QString &text);

// mailto:<support address>?subject=...&body=...; made at first use and kept.
const QUrl &emailLaunchUri();

} // namespace mirel::settingService
