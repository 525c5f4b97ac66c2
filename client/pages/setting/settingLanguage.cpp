#include "pages/setting/settingLanguage.h"

#include "service/localization.h"
#include "service/storage.h"

#include <QJsonValue>

#include <cmath>

namespace mirel::settingService {

namespace {
const QString kLanguageFlag = QStringLiteral("languageFlag");
} // namespace

QCoro::Task<int> getLanguage()
{
    const auto stored = Storage::getData(kLanguageFlag);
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
    Storage::removeData(kLanguageFlag);
    Storage::setData(kLanguageFlag, flag);
}

} // namespace mirel::settingService
