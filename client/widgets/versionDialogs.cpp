/*
 * Builds the version dialogs on LogoDialog through openClosing. openClosing wraps the confirm
 * action so that it closes the overlay with the confirm result and then runs an optional
 * follow-up. The update dialog's follow-up opens the download address, but only when that address
 * passes an http or https check. The daily prompt requires an offered update and a stored day
 * marker that differs from today. It writes today's marker only after a dialog has actually
 * opened.
 */
#include "widgets/versionDialogs.h"

#include "service/clock.h"
#include "service/storage.h"
#include "service/storageKeys.h"
#include "service/urlLauncher.h"
#include "service/versionInfo.h"
#include "widgets/dialogHost.h"
#include "widgets/logoDialog.h"

#include <QJsonValue>
#include <QPointer>

#include <functional>
#include <memory>

namespace mirel::versionDialogs {

namespace {
const QString kConfirmed = QStringLiteral("确定");

// A LogoDialog whose confirm action closes it (result "确定"), then runs then.
ModalOverlay *openClosing(QWidget *anchor, const QString &message, const QString &mode,
                          std::function<void()> then = {})
{
    // The pointer is shared with the callback and filled in when open returns, so a click reads it
    // then. The QPointer becomes null if the overlay is destroyed, and the close is then skipped.
    auto overlay = std::make_shared<QPointer<ModalOverlay>>();
    *overlay = LogoDialog::open(anchor, message, mode, [overlay, then = std::move(then)] {
        if (*overlay)
            (*overlay)->close(kConfirmed);
        if (then)
            then();
    });
    return *overlay;
}
} // namespace

QString updateMessage(const appVersion::Info &modeInfo)
{
    return QStringLiteral("v ") + modeInfo.value(QStringLiteral("appOnlineversion")) + QStringLiteral(", ")
           + modeInfo.value(QStringLiteral("appOnlinetext"));
}

QString dayMarker(const QDate &date)
{
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QUrl downloadUrl()
{
    const QJsonValue value = VersionInfoServer::getVersionInfo().value(QStringLiteral("win_url"));
    // A missing or non-string value gives an empty URL, and no launch follows.
    if (!value.isString())
        return {};
    // Only a web address: the default handler would also run a local file.
    const QUrl url(value.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A host is required, so a file URL with no host is rejected, and so is any scheme other than
    // http or https.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return {};
    return url;
}

ModalOverlay *openUpdateDialog(QWidget *anchor, const appVersion::Info &modeInfo)
{
    return openClosing(anchor, updateMessage(modeInfo), modeInfo.value(QStringLiteral("appEnforceNum")), [] {
        const QUrl url = downloadUrl();
        // A handler that fails is not reported: the dialog has gone already.
        if (!url.isEmpty())
            urlLauncher::launchUrl(url);
    });
}

ModalOverlay *showVersionUpdateDialog(QWidget *anchor)
{
    const appVersion::Info modeInfo = appVersion::getOnlineModeInfo();
    const bool offered = appVersion::compareVersion();
    const auto stored = Storage::getData(storageKeys::lastUpdateTime);
    // A missing or non-string marker becomes an empty string, which never equals today's marker.
    const QString last = stored && stored->isString() ? stored->toString() : QString();
    const QString today = dayMarker(Clock::current().now().date());
    if (!offered || today == last)
        return nullptr;
    ModalOverlay *dialog = openUpdateDialog(anchor, modeInfo);
    // Today is marked only when an overlay was returned, so if opening fails the prompt is tried
    // again next time.
    if (dialog)
        Storage::setData(storageKeys::lastUpdateTime, today);
    return dialog;
}

ModalOverlay *aboutDialog(QWidget *anchor, const appVersion::Info &appInfo)
{
    return openClosing(anchor, QStringLiteral("v ") + appInfo.value(QStringLiteral("version")) + QLatin1Char(' ')
                                  + appInfo.value(QStringLiteral("buildNumber")),
                       QStringLiteral("2"));
}

ModalOverlay *checkVersionDialog(QWidget *anchor, const appVersion::Info &modeInfo, bool offered)
{
    if (offered)
        return openUpdateDialog(anchor, modeInfo);
    // With no update offered, the dialog shows a plain message, and confirming only closes it.
    return openClosing(anchor, QStringLiteral("当前没有可用的更新"), QStringLiteral("2"));
}

} // namespace mirel::versionDialogs
