#pragma once
// The version dialogs: the home screen's daily update prompt, and the about
// and check-update dialogs of the settings menu. All are LogoDialogs that a
// click outside does not close.

#include "service/appVersion.h"

#include <QDate>
#include <QString>
#include <QUrl>

class QWidget;

namespace mirel {

class ModalOverlay;

namespace versionDialogs {

// "v <online version>, <update text>".
QString updateMessage(const appVersion::Info &modeInfo);
// The once-a-day marker of a date: "2024-3-5".
QString dayMarker(const QDate &date);
// The release's download address: the online version record's "win_url",
// when it is an http or https address; empty otherwise.
QUrl downloadUrl();

// An update dialog: the update message, the record's update mode; its
// confirm action closes it and opens the download address.
ModalOverlay *openUpdateDialog(QWidget *anchor, const appVersion::Info &modeInfo);

// The home screen's prompt: when an update is offered and no prompt was shown
// today ("lastUpdateTime"), opens the update dialog and marks today. Gives the
// dialog, or null when none was opened.
ModalOverlay *showVersionUpdateDialog(QWidget *anchor);

// "v <version> <build number>" with one "确定" that closes it.
ModalOverlay *aboutDialog(QWidget *anchor, const appVersion::Info &appInfo);
// The update dialog when one is offered, else "当前没有可用的更新". Stores nothing.
ModalOverlay *checkVersionDialog(QWidget *anchor, const appVersion::Info &modeInfo, bool offered);

} // namespace versionDialogs
} // namespace mirel
