/*
 * Reads and deletes the stored token record through Storage, which protects it.
 */
#include "tokenInfo.h"

#include "storage.h"
#include "service/storageKeys.h"

namespace mirel {

QJsonObject TokenInfo::getTokenInfo()
{
    const auto v = Storage::getData(storageKeys::tokeninfo);
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

void TokenInfo::delToken()
{
    Storage::removeData(storageKeys::tokeninfo);
}

} // namespace mirel
