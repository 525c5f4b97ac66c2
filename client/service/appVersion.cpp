/*
 * Reports this build's name and version, reads the online version from the stored version record,
 * and compares the two.
 */
#include "service/appVersion.h"

#include "service/versionInfo.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QStringList>

namespace mirel::appVersion {

Info getAppVersionInfo()
{
    const QString full = QCoreApplication::applicationVersion();
    const qsizetype plus = full.indexOf(QLatin1Char('+'));
    Info info;
    info.insert(QStringLiteral("packageName"), QCoreApplication::applicationName());
    // "1.2.3+45" gives version "1.2.3" and buildNumber "45"; "1.2.3" gives an empty buildNumber.
    info.insert(QStringLiteral("version"), plus < 0 ? full : full.left(plus));
    info.insert(QStringLiteral("buildNumber"), plus < 0 ? QString() : full.mid(plus + 1));
    return info;
}

Info getOnlineModeInfo()
{
    const QJsonObject record = VersionInfoServer::getVersionInfo();
    if (record.isEmpty())
        return {};
    const QJsonValue winVersion = record.value(QStringLiteral("win_version"));
    if (!winVersion.isString())
        return {};
    // The string is split at every '+', so "2.0+1+note" gives three parts. "2.0+1+a+b" gives "a"
    // as the text and drops "b"; fewer than three parts give an empty result.
    const QStringList parts = winVersion.toString().split(QLatin1Char('+'));
    if (parts.size() < 3)
        return {};
    return {{QStringLiteral("appOnlineversion"), parts[0]},
            {QStringLiteral("appEnforceNum"), parts[1]},
            {QStringLiteral("appOnlinetext"), parts[2]}};
}

bool compareVersion()
{
    const Info online = getOnlineModeInfo();
    if (online.isEmpty())
        return false;
    // Any difference counts, an older online version included; with no usable online record the
    // result is false.
    return getAppVersionInfo().value(QStringLiteral("version")) != online.value(QStringLiteral("appOnlineversion"));
}

} // namespace mirel::appVersion
