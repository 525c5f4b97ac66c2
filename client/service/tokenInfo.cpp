#include "tokenInfo.h"

#include "storage.h"

namespace mirel {

QJsonObject TokenInfo::getTokenInfo()
{
    const auto v = Storage::getData(QStringLiteral("tokeninfo"));
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

void TokenInfo::delToken()
{
    Storage::removeData(QStringLiteral("tokeninfo"));
}

} // namespace mirel
