#pragma once
// The running program's version and the online version record's reading.

#include <QMap>
#include <QString>

namespace mirel::appVersion {

using Info = QMap<QString, QString>;

// "packageName", "version", "buildNumber": the application version text is
// "<version>+<build number>".
Info getAppVersionInfo();
// "appOnlineversion", "appEnforceNum", "appOnlinetext" from the record's
// "win_version" ("<version>+<mode>+<text>"); empty without a usable record.
Info getOnlineModeInfo();
// An update is offered when the online version text differs from ours.
bool compareVersion();

} // namespace mirel::appVersion
