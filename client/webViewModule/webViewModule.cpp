// The web-view module: QtWebEngine windows with a title bar of their own,
// reporting every address they request. Loaded by the program on first use.
#include "service/webViewEngine.h"

#include <QAbstractNativeEventFilter>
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

// Qt never leaves a title empty at the X11 window manager: it writes the
// application's name instead, when the window is made and again after it is
// shown. These windows get the empty name back each time Qt writes one.
class NamelessWindows : public QAbstractNativeEventFilter {
public:
    static NamelessWindows *instance()
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return nullptr;
        static NamelessWindows *filter = [x11] {
            auto *f = new NamelessWindows(x11->connection());
            qGuiApp->installNativeEventFilter(f);
            return f;
        }();
        return filter;
    }

    void keep(QWidget *window)
    {
        const auto id = xcb_window_t(window->winId());
        if (ids_.value(id) == window)
            return;
        forget(window); // its earlier native window is gone
        ids_.insert(id, window);
        QObject::connect(window, &QObject::destroyed, [this, window] { forget(window); });
        clear(id, netWmName_);
        clear(id, XCB_ATOM_WM_NAME);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (change->state == XCB_PROPERTY_NEW_VALUE && ids_.contains(change->window)
            && (change->atom == netWmName_ || change->atom == XCB_ATOM_WM_NAME))
            clear(change->window, change->atom);
        return false;
    }

private:
    explicit NamelessWindows(xcb_connection_t *c) : c_(c)
    {
        static const char name[] = "_NET_WM_NAME";
        static const char utf8[] = "UTF8_STRING";
        xcb_intern_atom_cookie_t a = xcb_intern_atom(c_, 0, sizeof name - 1, name);
        xcb_intern_atom_cookie_t b = xcb_intern_atom(c_, 0, sizeof utf8 - 1, utf8);
        for (auto [cookie, atom] : {std::pair{a, &netWmName_}, std::pair{b, &utf8_}}) {
            xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c_, cookie, nullptr);
            *atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            free(reply);
        }
    }

    void forget(const QWidget *window)
    {
        ids_.removeIf([window](const QHash<xcb_window_t, const QWidget *>::iterator &it) { return it.value() == window; });
    }

    // Writes the empty name unless it is empty already: the write itself
    // comes back as a change.
    void clear(xcb_window_t id, xcb_atom_t atom)
    {
        if (atom == XCB_ATOM_NONE)
            return;
        xcb_get_property_reply_t *now =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, id, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        const bool empty = now && now->type != XCB_ATOM_NONE && now->bytes_after == 0;
        free(now);
        if (empty)
            return;
        const xcb_atom_t kind = atom == netWmName_ ? utf8_ : xcb_atom_t(XCB_ATOM_STRING);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom, kind, 8, 0, nullptr);
        xcb_flush(c_);
    }

    xcb_connection_t *c_;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    QHash<xcb_window_t, const QWidget *> ids_;
};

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
        if (options.title.isEmpty())
            nameless_ = NamelessWindows::instance();
        show();
        if (nameless_)
            nameless_->keep(this);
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

protected:
    bool event(QEvent *e) override
    {
        // The browser's surface makes Qt replace the native window, named anew.
        if (e->type() == QEvent::WinIdChange && nameless_ && internalWinId())
            nameless_->keep(this);
        return QWidget::event(e);
    }

private:
    NamelessWindows *nameless_ = nullptr;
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
