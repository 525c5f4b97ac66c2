#pragma once
// Web-view windows: a separate window per request, on QtWebEngine, that
// reports every address it requests. Tests put a facility of their own in force.

#include <QCoroTask>
#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

namespace mirel {

struct WebViewOptions {
    QSize windowSize{440, 400};
    QString title;                                   // empty: no title
    int titleBarHeight = 40;
    QString userDataFolder = QStringLiteral("webview_window_WebView2");
};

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
    // A new window, shown; the window owns itself until it is closed.
    virtual QCoro::Task<WebViewWindow *> create(WebViewOptions options) = 0;

    // The facility in force: QtWebEngine windows unless replaced.
    static WebViewFacility &instance();
    // Replaces the facility in force (null: the QtWebEngine one again); not owned.
    static void replace(WebViewFacility *facility);
};

} // namespace mirel
