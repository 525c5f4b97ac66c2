#pragma once

#include <QJsonObject>

namespace mirel {

class VersionInfoServer {
public:
    // The stored online version record ("versioninfo"), or an empty object
    // when none is stored or the stored value is not an object.
    static QJsonObject getVersionInfo();
};

} // namespace mirel
