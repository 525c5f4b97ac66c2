#include "pages/setting/settingService.h"

#include "service/appSettings.h"
#include "service/localization.h"
#include "service/storage.h"
#include "service/storageKeys.h"

#include <QJsonValue>
#include <QStringList>

#include <cmath>

namespace mirel::settingService {

QCoro::Task<int> getLanguage()
{
    const auto stored = Storage::getData(storageKeys::languageFlag);
    if (!stored || stored->isNull())
        co_return 1;
    // JSON has only doubles: 2 and 2.0 are the integer 2, 2.5 or "2" are not integers.
    const double d = stored->toDouble(std::nan(""));
    if (!stored->isDouble() || !std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 2147483647.0)
        throw LanguageFlagError("languageFlag is not an integer");
    co_return int(d);
}

QString localeOf(int flag)
{
    switch (flag) {
    case 1:
        return QStringLiteral("zh_CN");
    case 2:
        return QStringLiteral("en_US");
    default:
        return {};
    }
}

void chooseLanguage(int flag)
{
    Localization::instance().setLocale(localeOf(flag));
    // Removed before it is set, so the value afterwards is flag.
    Storage::removeData(storageKeys::languageFlag);
    Storage::setData(storageKeys::languageFlag, flag);
}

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
