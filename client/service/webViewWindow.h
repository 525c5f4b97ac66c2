#pragma once
// Web-view windows: a separate window per request, on QtWebEngine, that
// reports every address it requests. Tests put a facility of their own in force.

#include "service/seam.h"
#include "service/webViewEngine.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

namespace mirel {

class WebViewWindow : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Loads url; the load runs in the background.
    virtual void launch(const QUrl &url) = 0;
    // Closes the window; the object goes with it.
    virtual void close() = 0;

signals:
    // Every address the window requests: its own loads, links, redirects.
    void urlRequested(const QUrl &url);
    void closed();
};

class WebViewFacility {
public:
    virtual ~WebViewFacility() = default;
    // A new window, shown; the window owns itself until it is closed. Null
    // when no window can be made; always so for a program run as root, where
    // the browser engine would have no sandbox.
    virtual QCoro::Task<WebViewWindow *> create(WebViewOptions options) = 0;

    // The facility in force: QtWebEngine windows unless a test's is (not owned).
    static WebViewFacility &instance();
    static Seam<WebViewFacility *> &seam();

    // Where the QtWebEngine windows' module is looked for, in order: the
    // program's folder, then, for a program inside this build's folder, the
    // folder this build put it in.
    static QStringList moduleFolders();
    // Whether the module is loaded in this process.
    static bool moduleLoaded();
};

} // namespace mirel
