// The WeChat button's web-view window: through a recording facility, and real
// QtWebEngine windows with the engine's sandbox (one follows a redirect to
// "/wxqrlogin" on loopback). Run as root, the button opens none.
#include "loginFixture.h"

#include "asUser.h"
#include "consoleCapture.h"
#include "rootTest.h"
#include "screenShots.h"

#include "pages/login/loginPage.h"
#include "service/appSettings.h"
#include "service/webViewWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <iostream>
#include <unistd.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

class RecordedWindow : public WebViewWindow {
public:
    QList<QUrl> launched;
    bool isClosed = false;
    void launch(const QUrl &url) override { launched << url; }
    void close() override
    {
        isClosed = true;
        emit closed();
    }
};

class RecordingFacility : public WebViewFacility {
public:
    QList<WebViewOptions> options;
    QList<QPointer<RecordedWindow>> windows;
    QCoro::Task<WebViewWindow *> create(WebViewOptions o) override
    {
        options << o;
        auto *w = new RecordedWindow;
        windows << w;
        co_return w;
    }
    ~RecordingFacility() override
    {
        for (auto &w : windows)
            delete w.data();
    }
};

class WechatWindowTest : public LoginTest {};

// Why this machine cannot give an unprivileged user the browser engine's
// sandbox (it needs new user, PID and network namespaces); empty when it can.
QString sandboxUnavailable()
{
    const ProcResult r = runCommand({"unshare", "--user", "--pid", "--net", "--fork", "true"});
    if (r.ok())
        return {};
    return QStringLiteral("the browser engine's sandbox needs unprivileged user namespaces, which this machine "
                          "refuses (unshare --user --pid --net: %1)")
        .arg(QString::fromUtf8(r.err + r.out).trimmed());
}

// The browser engine keeps its sandbox, which it cannot have as root: as root
// a real-window case runs again as an unprivileged user, and its result is
// this one's; done says whether it was (the case is then over here).
void runAsUserWhenRoot(bool &done)
{
    done = ::geteuid() == 0;
    if (!done)
        return;
    const UserRun run = rerunCurrentTestAs(65534, 65534);
    if (!run.notRun.isEmpty())
        GTEST_SKIP() << run.notRun.toStdString();
    else if (run.skipped)
        GTEST_SKIP() << "as user 65534: " << run.process.out.constData();
    else
        EXPECT_TRUE(run.passed) << "as user 65534: " << run.process.describe().toStdString();
}

QByteArray statusField(const QString &pid, const QByteArray &field)
{
    QFile f("/proc/" + pid + "/status");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed();
    return {};
}

// The browser engine's processes below this one. The sandboxed zygote (the
// one without "--no-zygote-sandbox") runs in PID and user namespaces of its
// own and forks a process for each page, which shows the zygote's command
// line two levels further down, confined by a seccomp filter.
struct EngineProcess {
    QString pid;
    int depth = 0; // 1: a child of this process
    QByteArray argv, seccomp, nspid;
    bool pidNamespace() const { return nspid.split('\t').size() >= 2; }
};

QList<EngineProcess> engineProcesses()
{
    QList<EngineProcess> out;
    const QString self = QString::number(::getpid());
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmd("/proc/" + pid + "/cmdline");
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        QByteArray argv = cmd.readAll();
        if (!argv.contains("QtWebEngineProcess"))
            continue;
        int depth = 0;
        QString up = pid;
        while (depth < 8 && up != self && !up.isEmpty() && up != "0") {
            up = QString::fromLatin1(statusField(up, "PPid"));
            ++depth;
        }
        if (up == self)
            out << EngineProcess{pid, depth, argv.replace('\0', ' '), statusField(pid, "Seccomp"),
                                 statusField(pid, "NSpid")};
    }
    return out;
}
// A plain HTTP server on loopback standing for the pages a web view loads:
// records each request's target and answers with what respond gives for it.
class PageServer {
public:
    explicit PageServer(std::function<QByteArray(const QByteArray &target)> respond) : m_respond(std::move(respond))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray target = s->readAll().split(' ').value(1);
                    served << QString::fromLatin1(target);
                    s->write(m_respond(target));
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString base() const { return QString("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QStringList served;

private:
    QTcpServer m_server;
    std::function<QByteArray(const QByteArray &)> m_respond;
};

// The web-view window on the screen, if one is.
QWidget *visibleWebViewWindow()
{
    QWidget *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "webViewWindow" && w->isVisible())
            found = w;
    return found;
}

} // namespace

TEST_F(WechatWindowTest, EachPressOpensAWindowOnTheAddressHeldThen)
{
    LoginPage page(rec, rec);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return !wxqrService::wechatQrUrl().isEmpty(); }));
    RecordingFacility facility;
    page.setWebViewFacility(&facility);
    auto *button = page.findChild<QToolButton *>("wechatButton");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return facility.windows.size() == 2; }));
    for (int i = 0; i < 2; ++i) {
        const WebViewOptions &o = facility.options[i];
        EXPECT_EQ(o.windowSize, QSize(440, 400));
        EXPECT_EQ(o.title, "");
        EXPECT_EQ(o.titleBarHeight, 40);
        EXPECT_EQ(o.userDataFolder, "webview_window_WebView2");
        EXPECT_EQ(o.centreOver, page.window()->frameGeometry()) << "over the client's window";
        EXPECT_EQ(facility.windows[i]->launched, QList<QUrl>{QUrl(wxqrService::wechatQrUrl())});
        EXPECT_FALSE(facility.windows[i]->isClosed) << "earlier windows stay open";
    }
}

TEST_F(WechatWindowTest, ClosesOneSecondAfterRequestingExactlyWxqrlogin)
{
    const struct {
        const char *url;
        bool closes;
    } cases[] = {
        {"https://www.mirel.example/wxqrlogin?code=1&state=t", true},
        {"https://elsewhere.example/wxqrlogin", true},
        {"https://www.mirel.example/wxqrlogin/", false},
        {"https://www.mirel.example/wxqrlogin2", false},
        {"https://www.mirel.example/a/wxqrlogin", false},
        {"https://open.weixin.example/connect/qrconnect?redirect_uri=https://www.mirel.example/wxqrlogin", false},
    };
    for (const auto &c : cases) {
        RecordingFacility facility;
        runTask(wxqrService::openWechatQrWindow(&facility));
        ASSERT_EQ(facility.windows.size(), 1);
        RecordedWindow *w = facility.windows[0];
        emit w->urlRequested(QUrl(c.url));
        EXPECT_FALSE(w->isClosed) << c.url << ": not at once";
        if (c.closes)
            EXPECT_TRUE(waitUntil([&] { return w->isClosed; }, 3s)) << c.url;
        else {
            spin(1300ms);
            EXPECT_FALSE(w->isClosed) << c.url;
        }
    }
}

TEST_F(WechatWindowTest, ARealWindowFollowsTheRedirectToWxqrloginAndClosesItself)
{
    bool done = false;
    runAsUserWhenRoot(done);
    if (done)
        return;
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"));
    if (const QString why = sandboxUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // The QR-connect page sends the browser on to "/wxqrlogin".
    PageServer server([](const QByteArray &target) -> QByteArray {
        const QByteArray body = "<html><body>ok</body></html>";
        if (target.startsWith("/connect/qrconnect"))
            return "HTTP/1.1 302 Found\r\nLocation: /wxqrlogin?code=c&state=t\r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size())
               + "\r\n\r\n" + body;
    });
    ASSERT_TRUE(server.listen());
    const QStringList &served = server.served;
    AppSettings s = AppSettings::current();
    s.wechatQrUrl = server.base() + "/connect/qrconnect";
    Override settings(AppSettings::seam(), s);
    api->route("POST", "/api/auth/wxqr/token", FakeApi::envelope(0, "ok", QJsonObject{{"wxtoken", "tok"}}));
    QObject owner;
    runTask(wxqrService::getWxqrToken(&owner, &rec, &rec));
    ASSERT_TRUE(wxqrService::wechatQrUrl().startsWith(s.wechatQrUrl + "?appid="));

    runTask(wxqrService::openWechatQrWindow(&WebViewFacility::instance()), 30s);
    QPointer<QWidget> widget = visibleWebViewWindow();
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->size(), QSize(440, 400));
    EXPECT_EQ(widget->windowTitle(), "");
    EXPECT_EQ(widget->findChild<QWidget *>("webViewTitleBar")->height(), 40);
    // The page renders in a process of the sandboxed zygote, which confines
    // itself with a seccomp filter once it starts.
    EngineProcess page;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const EngineProcess &p : engineProcesses())
                if (p.depth >= 3 && p.seccomp == "2")
                    page = p;
            return !page.pid.isEmpty();
        },
        30s))
        << "no confined page process";
    EXPECT_TRUE(page.pidNamespace()) << page.pid.toStdString() << " NSpid " << page.nspid.constData();
    EXPECT_FALSE(page.argv.contains("--no-sandbox")) << page.argv.constData();
    EXPECT_TRUE(waitUntil([&] { return served.size() >= 2; }, 30s)) << served.join(", ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return !widget || !widget->isVisible(); }, 10s)) << "closes itself after /wxqrlogin";
    ASSERT_GE(served.size(), 2);
    EXPECT_TRUE(served[0].startsWith("/connect/qrconnect?appid=")) << served[0].toStdString();
    EXPECT_EQ(served[1], "/wxqrlogin?code=c&state=t");
}

namespace {

// Stands for the desktop's URL handler of the schemes a page might hand out.
class DesktopHandler : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Every file below dir, folders left out.
QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace

TEST_F(WechatWindowTest, ARealWindowLoadsOnlyWebAddressesHandsNothingToTheDesktopAndKeepsNothingOnDisk)
{
    bool done = false;
    runAsUserWhenRoot(done);
    if (done)
        return;
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"));
    if (const QString why = sandboxUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Where a profile on disk would keep its cookies, storage and cache.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("cache")));

    // The page is one link over the whole window to a scheme of no web use;
    // clicking it first tells the server. It also sets a cookie and storage.
    PageServer server([](const QByteArray &target) -> QByteArray {
        QByteArray body = "ok";
        if (target == "/")
            body = "<html><body style='margin:0'>"
                   "<a id='out' href='mirelx-test://handed-out' onclick=\"fetch('/clicked')\""
                   " style='display:block;width:100vw;height:100vh'>out</a>"
                   "<script>localStorage.setItem('k','v');document.cookie='c=1; max-age=86400';"
                   "fetch('/ready');</script></body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: kept=1; Max-Age=86400\r\n"
               "Cache-Control: max-age=86400\r\nContent-Length: "
               + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    });
    ASSERT_TRUE(server.listen());
    const QStringList &served = server.served;
    const QString base = server.base();

    DesktopHandler desktop;
    QDesktopServices::setUrlHandler("mirelx-test", &desktop, "open");
    QDesktopServices::setUrlHandler("file", &desktop, "open");
    const auto unsetHandlers = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler("mirelx-test");
        QDesktopServices::unsetUrlHandler("file");
    });

    WebViewWindow *window = runTask(WebViewFacility::instance().create(WebViewOptions{}), 30s);
    ASSERT_TRUE(window);
    QPointer<WebViewWindow> alive(window);
    QList<QUrl> requested;
    QObject::connect(window, &WebViewWindow::urlRequested, [&](const QUrl &u) { requested << u; });
    window->launch(QUrl(base + "/"));
    ASSERT_TRUE(waitUntil([&] { return served.contains("/ready"); }, 30s)) << served.join(", ").toStdString();

    QWidget *widget = visibleWebViewWindow();
    ASSERT_TRUE(widget);
    QWidget *view = nullptr;
    for (QWidget *w : widget->findChildren<QWidget *>())
        if (w->inherits("QWebEngineView"))
            view = w;
    ASSERT_TRUE(view);
    QWidget *surface = view->focusProxy() ? view->focusProxy() : view;
    // A click of the user's own: the kind of navigation the engine would hand out.
    for (int i = 0; i < 20 && !served.contains("/clicked"); ++i) {
        QTest::mouseClick(surface, Qt::LeftButton, {}, surface->rect().center());
        waitUntil([&] { return served.contains("/clicked"); }, 500ms);
    }
    ASSERT_TRUE(served.contains("/clicked")) << "the link was clicked";
    spin(1500ms);
    EXPECT_TRUE(desktop.opened.isEmpty()) << desktop.opened.value(0).toString().toStdString();

    // A local page is asked for, reported and not loaded.
    QTemporaryDir pages;
    ASSERT_TRUE(pages.isValid());
    QFile local(pages.filePath("local.html"));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(("<html><body><img src='" + base + "/local-page-loaded'></body></html>").toUtf8());
    local.close();
    const QUrl localUrl = QUrl::fromLocalFile(local.fileName());
    window->launch(localUrl);
    EXPECT_TRUE(waitUntil([&] { return requested.contains(localUrl); }, 10s)) << "still reported";
    spin(1500ms);
    EXPECT_FALSE(served.contains("/local-page-loaded"));

    // The window still loads web addresses.
    window->launch(QUrl(base + "/after"));
    EXPECT_TRUE(waitUntil([&] { return served.contains("/after"); }, 30s));
    EXPECT_TRUE(desktop.opened.isEmpty());
    EXPECT_TRUE(requested.contains(QUrl(base + "/after")));

    window->close();
    ASSERT_TRUE(waitUntil([&] { return !alive; }, 10s));
    spin(500ms);
    EXPECT_EQ(filesBelow(home.path()).join("\n").toStdString(), "") << "the profile keeps nothing on disk";
}


namespace {

// An X server of the test's own, open to every local user (the case runs
// again as another user), for what only the window manager's side shows.
class PrivateXvfb {
public:
    PrivateXvfb()
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start("Xvfb", {"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        if (!process.waitForStarted(5000))
            return;
        QByteArray out;
        waitUntil([&] {
            out += process.readAllStandardOutput();
            return out.contains('\n');
        }, 10s);
        if (!out.trimmed().isEmpty())
            display = ":" + QString::fromLatin1(out.trimmed());
    }
    ~PrivateXvfb()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
    QString display;
    QProcess process;
};

// The window's name at the window manager, as xprop reads it.
QString nameAtWindowManager(WId id)
{
    const ProcResult r = runCommand({"xprop", "-id", QString::number(id), "_NET_WM_NAME", "WM_NAME"});
    return QString::fromUtf8(r.out + r.err).trimmed();
}

} // namespace

TEST_F(WechatWindowTest, ARealWindowOpensCentredOverTheClientWithNoNameAtTheWindowManager)
{
    // The window manager's side needs an X server: under Xvfb already, or one of the case's own.
    std::unique_ptr<PrivateXvfb> xvfb;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM"), display = qgetenv("DISPLAY");
    if (::geteuid() == 0 && platform != "xcb" && !QStandardPaths::findExecutable("Xvfb").isEmpty()) {
        xvfb = std::make_unique<PrivateXvfb>();
        if (!xvfb->display.isEmpty()) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            qputenv("DISPLAY", xvfb->display.toUtf8());
        }
    }
    const auto restore = qScopeGuard([&] {
        qputenv("QT_QPA_PLATFORM", platform);
        qputenv("DISPLAY", display);
    });
    bool done = false;
    runAsUserWhenRoot(done);
    if (done)
        return;
    if (const QString why = sandboxUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    PageServer server([](const QByteArray &) -> QByteArray {
        const QByteArray body = "<html><body style='background:#2a9d3a;color:white;font:20px sans-serif'>"
                                "<p style='margin:140px 0;text-align:center'>QR-connect</p></body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size())
               + "\r\n\r\n" + body;
    });
    ASSERT_TRUE(server.listen());
    AppSettings s = AppSettings::current();
    s.wechatQrUrl = server.base() + "/connect/qrconnect";
    Override settings(AppSettings::seam(), s);

    // The client's window away from the screen's corner.
    QWidget client;
    client.setWindowFlag(Qt::FramelessWindowHint, true);
    client.setGeometry(260, 130, 900, 600);
    auto *page = new LoginPage(rec, rec, &client);
    page->setGeometry(client.rect());
    client.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&client));
    ASSERT_TRUE(waitUntil([&] { return !wxqrService::wechatQrUrl().isEmpty(); }));
    QTest::mouseClick(page->findChild<QToolButton *>("wechatButton"), Qt::LeftButton);
    QPointer<QWidget> widget;
    ASSERT_TRUE(waitUntil([&] { return (widget = visibleWebViewWindow()) != nullptr; }, 30s));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    EXPECT_TRUE(waitUntil([&] { return server.served.size() >= 1; }, 30s));
    const QPoint centre = client.frameGeometry().center(), webCentre = widget->frameGeometry().center();
    EXPECT_LE(qAbs(webCentre.x() - centre.x()), 1) << webCentre.x() << " vs " << centre.x();
    EXPECT_LE(qAbs(webCentre.y() - centre.y()), 1) << webCentre.y() << " vs " << centre.y();
    EXPECT_EQ(widget->windowTitle(), "");
    if (QGuiApplication::platformName() == "xcb") {
        spin(300ms);
        // xprop shows an empty value as nothing after the "=".
        EXPECT_EQ(nameAtWindowManager(widget->winId()).toStdString(), "_NET_WM_NAME(UTF8_STRING) = \nWM_NAME(STRING) =");
        if (const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            spin(1500ms); // the page painted
            save(dir, "wechat-window-over-client", nullptr);
        }
    } else {
        std::cout << "no X server: the name at the window manager is not checked\n";
    }
    widget->close();
    EXPECT_TRUE(waitUntil([&] { return !widget; }, 10s));
}

ROOT_TEST_F(WechatWindowTest, AsRootThePressOpensNoWebViewSaysWhyAndTheProgramGoesOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The engine would end the process here, as it does without its sandbox.
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"));
    LoginPage page(rec, rec);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return !wxqrService::wechatQrUrl().isEmpty(); }));
    auto *button = page.findChild<QToolButton *>("wechatButton");
    ASSERT_TRUE(button);
    ConsoleCapture console;
    const QString why = QStringLiteral("web view: not opened: the browser engine does not run as root");
    for (int press = 1; press <= 2; ++press) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return console.lines().filter(why).size() == press; })) << console.text().toStdString();
        // The user is told too, in the client's words.
        EXPECT_TRUE(waitUntil([&] { return rec.toasts().count("微信登录需要以桌面用户身份运行客户端") == press; }))
            << rec.calls.join(" | ").toStdString();
    }
    spin(500ms);
    EXPECT_EQ(console.lines().filter(why).size(), 2) << "one line a press: " << console.text().toStdString();
    EXPECT_EQ(rec.toasts().count(wxqrService::notAsRootText), 2) << "one toast a press";
    EXPECT_FALSE(WebViewFacility::moduleLoaded()) << "the browser engine was never loaded";
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_NE(w->objectName(), "webViewWindow");
    // The page lives on and still works: a third press says why again.
    EXPECT_TRUE(page.isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return console.lines().filter(why).size() == 3; }));
}

#include "webViewTest.moc"
