// The web-view module: QtWebEngine windows with a title bar of their own,
// reporting every address they request. Loaded by the program on first use.
#include "service/webViewEngine.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <QScreen>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace QtWebEngineCore {
// The engine's set-up of the OpenGL context it shares with Qt. Linked into a
// program, the engine does it before the application object exists; loaded
// later, it leaves it to this call, which must come before its first view.
Q_DECL_IMPORT void initialize();
} // namespace QtWebEngineCore

namespace mirel {

namespace {

// One profile per user-data folder for the whole process. Off the record:
// cookies, cache and storage stay in memory and go with the process.
QWebEngineProfile *profileFor(const QString &folder)
{
    static QHash<QString, QPointer<QWebEngineProfile>> profiles;
    QPointer<QWebEngineProfile> &p = profiles[folder];
    if (!p) {
        p = new QWebEngineProfile(QCoreApplication::instance());
        // A link of another scheme is never handed to the desktop's handler.
        p->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    }
    return p;
}

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// Qt never leaves a title empty at the X11 window manager: it gives the
// application's name instead. Set the window's name there to the empty text
// itself, after Qt has set its own.
void clearNameAtWindowManager(QWidget *window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *c = x11->connection();
    const auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    };
    const xcb_atom_t netWmName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (netWmName == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    const auto id = xcb_window_t(window->winId());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWmName, utf8, 8, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
}

// Where a window of size opens centred over over, kept on the screen that
// holds over's centre.
QPoint centredOver(const QRect &over, const QSize &size)
{
    QRect r(QPoint(over.x() + (over.width() - size.width()) / 2, over.y() + (over.height() - size.height()) / 2),
            size);
    if (const QScreen *screen = QGuiApplication::screenAt(over.center())) {
        const QRect area = screen->availableGeometry();
        r.moveLeft(qMax(area.left(), qMin(r.left(), area.right() + 1 - r.width())));
        r.moveTop(qMax(area.top(), qMin(r.top(), area.bottom() + 1 - r.height())));
    }
    return r.topLeft();
}

class ReportingPage : public QWebEnginePage {
public:
    ReportingPage(QWebEngineProfile *profile, std::function<void(const QUrl &)> requested, QObject *parent)
        : QWebEnginePage(profile, parent), requested_(std::move(requested))
    {
    }

protected:
    // Every request is reported; only web addresses load.
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (requested_)
            requested_(url);
        return isWebAddress(url);
    }

private:
    std::function<void(const QUrl &)> requested_;
};

class TitleBar : public QWidget {
public:
    TitleBar(const QString &title, int height, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("webViewTitleBar"));
        setFixedHeight(height);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(0xF3, 0xF3, 0xF3));
        setPalette(pal);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 0, 0, 0);
        auto *label = new QLabel(title, this);
        label->setTextFormat(Qt::PlainText);
        row->addWidget(label, 1);
        auto *close = new QToolButton(this);
        close->setObjectName(QStringLiteral("webViewClose"));
        close->setText(QStringLiteral("✕"));
        close->setAutoRaise(true);
        close->setFixedSize(46, height);
        row->addWidget(close);
        connect(close, &QToolButton::clicked, parent, &QWidget::close);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && window()->windowHandle())
            window()->windowHandle()->startSystemMove();
    }
};

// The window's widget; the window object goes with it.
class EngineWindow : public QWidget, public WebViewEngineWindow {
public:
    EngineWindow(const WebViewOptions &options, WebViewEngineEvents events) : closed_(std::move(events.closed))
    {
        setObjectName(QStringLiteral("webViewWindow"));
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowFlag(Qt::FramelessWindowHint, true);
        setWindowTitle(options.title);
        resize(options.windowSize);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new TitleBar(options.title, options.titleBarHeight, this));
        auto *view = new QWebEngineView(this);
        page_ = new ReportingPage(profileFor(options.userDataFolder), std::move(events.requested), view);
        view->setPage(page_);
        column->addWidget(view, 1);
        // The page must go before its profile, which lives until the application ends.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QWidget::close);
        if (options.centreOver.isValid())
            move(centredOver(options.centreOver, size()));
        if (options.title.isEmpty()) {
            winId(); // the native window, with Qt's name on it
            clearNameAtWindowManager(this);
        }
        show();
    }

    ~EngineWindow() override
    {
        if (closed_)
            closed_();
    }

    void load(const QUrl &url) override
    {
        if (page_)
            page_->load(url);
    }

    void close() override { QWidget::close(); }

private:
    QPointer<ReportingPage> page_;
    std::function<void()> closed_;
};

} // namespace

} // namespace mirel

extern "C" Q_DECL_EXPORT mirel::WebViewEngineWindow *mirelWebViewOpen(const mirel::WebViewOptions &options,
                                                                       mirel::WebViewEngineEvents events)
{
    static const bool initialized = (QtWebEngineCore::initialize(), true);
    Q_UNUSED(initialized);
    return new mirel::EngineWindow(options, std::move(events));
}

static_assert(std::is_same_v<decltype(&mirelWebViewOpen), mirel::WebViewEngineOpen>);
