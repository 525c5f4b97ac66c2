#include "pages/setting/settingService.h"

#include "service/appSettings.h"

#include <QStringList>

namespace mirel::settingService {

QString encodeComponent(const QString &text)
{
    // toPercentEncoding keeps the RFC 3986 unreserved marks -._~ already.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

QString encodeQueryParameters(const QList<QPair<QString, QString>> &params)
{
    QStringList pairs;
    for (const auto &[key, value] : params)
        pairs << encodeComponent(key) + QLatin1Char('=') + encodeComponent(value);
    return pairs.join(QLatin1Char('&'));
}

const QUrl &emailLaunchUri()
{
    static const QUrl uri = [] {
        const QString query = encodeQueryParameters({
            {QStringLiteral("subject"), QStringLiteral("Mirel加速器")},
            {QStringLiteral("body"), QStringLiteral("你好，我想咨询一下...")},
        });
        // Taken as already encoded: the query must not be encoded twice.
        QUrl u = QUrl::fromEncoded(QByteArrayLiteral("mailto:")
                                       + QUrl::toPercentEncoding(AppSettings::current().supportEmail, "@+")
                                       + '?' + query.toLatin1(),
                                   QUrl::StrictMode);
        return u;
    }();
    return uri;
}

} // namespace mirel::settingService
