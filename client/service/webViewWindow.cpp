#include "webViewWindow.h"

#include "clientLogging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPointer>

#include <unistd.h>

namespace mirel {

namespace {

// The module's entry point, resolved once; null while it cannot be loaded.
WebViewEngineOpen &engineOpen()
{
    static WebViewEngineOpen open = nullptr;
    return open;
}

WebViewEngineOpen loadModule()
{
    if (engineOpen())
        return engineOpen();
    QStringList reasons;
    for (const QString &folder : WebViewFacility::moduleFolders()) {
        // Never a bare name: the loader's search path could pick up a stranger.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QString path = QDir(folder).absoluteFilePath(QString::fromLatin1(webViewModuleFile));
        if (!QFileInfo::exists(path)) {
            reasons << path + QStringLiteral(": not found");
            continue;
        }
        // Kept loaded for the rest of the run: its windows and profiles live on.
        auto *library = new QLibrary(path, QCoreApplication::instance());
        auto open = reinterpret_cast<WebViewEngineOpen>(library->resolve(webViewEngineOpenSymbol));
        if (open) {
            engineOpen() = open;
            return open;
        }
        reasons << library->errorString();
        delete library;
    }
    qCWarning(lcWebView).noquote() << "cannot load the web-view module:" << reasons.join(QStringLiteral("; "));
    return nullptr;
}

class EngineWindow : public WebViewWindow {
public:
    explicit EngineWindow(WebViewEngineOpen open, const WebViewOptions &options)
    {
        QPointer<EngineWindow> self(this);
        WebViewEngineEvents events;
        events.requested = [self](const QUrl &url) {
            if (self)
                emit self->urlRequested(url);
        };
        events.closed = [self] {
            if (self)
                self->windowGone();
        };
        window_ = open(options, std::move(events));
    }

    ~EngineWindow() override
    {
        if (window_)
            window_->close();
    }

    void launch(const QUrl &url) override
    {
        if (window_)
            window_->load(url);
    }

    void close() override
    {
        if (window_)
            window_->close();
    }

private:
    void windowGone()
    {
        window_ = nullptr;
        emit closed();
        deleteLater();
    }

    WebViewEngineWindow *window_ = nullptr;
};

class EngineFacility : public WebViewFacility {
public:
    QCoro::Task<WebViewWindow *> create(WebViewOptions options) override
    {
        // Run as root, the browser engine refuses to start without its sandbox
        // and ends the whole process; a web page must not run as root anyway.
        if (::getuid() == 0 || ::geteuid() == 0) {
            qWarning().noquote() << "web view: not opened: the browser engine does not run as root;"
                                    " start mirel_desktop as your own user";
            co_return nullptr;
        }
        WebViewEngineOpen open = loadModule();
        co_return open ? new EngineWindow(open, options) : nullptr;
    }
};

} // namespace

WebViewFacility &WebViewFacility::instance()
{
    static EngineFacility engine;
    WebViewFacility *f = seam().get();
    return f ? *f : engine;
}

Seam<WebViewFacility *> &WebViewFacility::seam()
{
    static Seam<WebViewFacility *> s(nullptr);
    return s;
}

QStringList WebViewFacility::moduleFolders()
{
    const QString own = QCoreApplication::applicationDirPath();
    // The build folder only for a program of that build (tests live in other
    // folders of it): an installed program loads its own module alone.
    const QString build = QStringLiteral(MIREL_BUILD_DIR);
    if (own == build || own.startsWith(build + QLatin1Char('/')))
        return {own, QStringLiteral(MIREL_WEBVIEW_MODULE_DIR)};
    return {own};
}

bool WebViewFacility::moduleLoaded()
{
    return engineOpen() != nullptr;
}

} // namespace mirel
