#include "service/versionInfo.h"

#include "service/storage.h"

namespace mirel {

QJsonObject VersionInfoServer::getVersionInfo()
{
    const auto value = Storage::getData(QStringLiteral("versioninfo"));
    if (!value || !value->isObject())
        return {};
    return value->toObject();
}

} // namespace mirel
