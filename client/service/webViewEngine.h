#pragma once
// What the program and its web-view module share. The module links the
// browser engine; the program loads it when the first web-view window opens,
// so a run that opens none never maps the engine. The module uses no symbol
// of the program: plain virtual calls and callbacks only.

#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>

namespace mirel {

struct WebViewOptions {
    QSize windowSize{440, 400};
    QString title;                                   // empty: no title
    int titleBarHeight = 40;
    QString userDataFolder = QStringLiteral("webview_window_WebView2");
    QRect centreOver;                                // the window to open over; invalid: the system places it
};

// One window of the module; it owns itself and goes when it is closed.
class WebViewEngineWindow {
public:
    virtual void load(const QUrl &url) = 0;
    virtual void close() = 0;

protected:
    virtual ~WebViewEngineWindow() = default;
};

struct WebViewEngineEvents {
    std::function<void(const QUrl &)> requested;     // every address the window requests
    std::function<void()> closed;                    // the window is gone
};

// The module's entry point: a new window, shown.
using WebViewEngineOpen = WebViewEngineWindow *(*)(const WebViewOptions &options, WebViewEngineEvents events);
inline constexpr char webViewEngineOpenSymbol[] = "mirelWebViewOpen";
inline constexpr char webViewModuleFile[] = "libmirel_webview.so";

} // namespace mirel
