#include "webViewWindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

namespace mirel {

namespace {

// One profile per user-data folder for the whole process.
QWebEngineProfile *profileFor(const QString &folder)
{
    static QHash<QString, QPointer<QWebEngineProfile>> profiles;
    QPointer<QWebEngineProfile> &p = profiles[folder];
    if (!p)
        p = new QWebEngineProfile(folder, QCoreApplication::instance());
    return p;
}

class ReportingPage : public QWebEnginePage {
public:
    ReportingPage(QWebEngineProfile *profile, WebViewWindow *window, QObject *parent)
        : QWebEnginePage(profile, parent), window_(window)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (window_)
            emit window_->urlRequested(url);
        return true;
    }

private:
    QPointer<WebViewWindow> window_;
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

class EngineWindow;

class EngineWidget : public QWidget {
public:
    explicit EngineWidget(EngineWindow *owner) : owner_(owner) {}
    ~EngineWidget() override;

private:
    EngineWindow *owner_;
};

class EngineWindow : public WebViewWindow {
public:
    explicit EngineWindow(const WebViewOptions &options)
    {
        widget_ = new EngineWidget(this);
        widget_->setObjectName(QStringLiteral("webViewWindow"));
        widget_->setAttribute(Qt::WA_DeleteOnClose);
        widget_->setWindowFlag(Qt::FramelessWindowHint, true);
        widget_->setWindowTitle(options.title);
        widget_->resize(options.windowSize);
        auto *column = new QVBoxLayout(widget_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new TitleBar(options.title, options.titleBarHeight, widget_));
        view_ = new QWebEngineView(widget_);
        page_ = new ReportingPage(profileFor(options.userDataFolder), this, view_);
        view_->setPage(page_);
        column->addWidget(view_, 1);
        // The page must go before its profile, which lives until the application ends.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, widget_, &QWidget::close);
        widget_->show();
    }

    void launch(const QUrl &url) override
    {
        if (page_)
            page_->load(url);
    }

    void close() override
    {
        if (widget_)
            widget_->close();
    }

    void widgetGone()
    {
        widget_ = nullptr;
        emit closed();
        deleteLater();
    }

private:
    QPointer<EngineWidget> widget_;
    QWebEngineView *view_ = nullptr;
    QPointer<ReportingPage> page_;

    friend class EngineWidget;
};

EngineWidget::~EngineWidget()
{
    owner_->widgetGone();
}

class EngineFacility : public WebViewFacility {
public:
    QCoro::Task<WebViewWindow *> create(WebViewOptions options) override
    {
        co_return new EngineWindow(options);
    }
};

WebViewFacility *&replaced()
{
    static WebViewFacility *facility = nullptr;
    return facility;
}

} // namespace

WebViewFacility &WebViewFacility::instance()
{
    static EngineFacility engine;
    return replaced() ? *replaced() : engine;
}

void WebViewFacility::replace(WebViewFacility *facility)
{
    replaced() = facility;
}

} // namespace mirel
