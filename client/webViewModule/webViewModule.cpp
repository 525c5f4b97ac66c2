// The web-view module: QtWebEngine windows with a title bar of their own,
// reporting every address they request. Loaded by the program on first use.
#include "service/webViewEngine.h"

#include <QCoreApplication>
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
#include <QWindow>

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
