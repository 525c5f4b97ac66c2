/*
 * Returns the stored version record when it is a JSON object, and an empty object otherwise.
 */
#include "service/versionInfo.h"

#include "service/storage.h"
#include "service/storageKeys.h"

namespace mirel {

QJsonObject VersionInfoServer::getVersionInfo()
{
    const auto value = Storage::getData(storageKeys::versioninfo);
    if (!value || !value->isObject())
        return {};
    return value->toObject();
}

} // namespace mirel
