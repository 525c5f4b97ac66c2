/*
 * Holds the WeChat QR log-in state in one function-local Module and drives it in order.
 * getWxqrToken posts for a token, checks that "code" is 0 and that "data"."wxtoken" is a string,
 * then stores the token and the QR-connect address made from it. If the owner still exists, it
 * opens the login socket through wxQrSocketAuth. openWechatQrWindow reads the address held when
 * its window exists, so the token request must have finished first. closeWechatSocket acts only
 * for the owner that opened the current socket, and reset clears everything.
 */
#include "pages/login/wxqrService.h"

#include "pages/login/loginSocket.h"
#include "service/appSettings.h"
#include "service/clock.h"
#include "service/httpsClient.h"
#include "service/navigator.h"
#include "service/webViewWindow.h"

#include <QJsonObject>
#include <QPointer>

#include <unistd.h>

namespace mirel::wxqrService {

namespace {

// socket is a QPointer, so it reads null once the socket is destroyed with its parent; socketOwner
// records which owner opened the socket held now.
struct Module {
    QString wechatLoginToken;
    QString wechatQrUrl;
    QPointer<LoginSocket> socket;
    QPointer<QObject> socketOwner;
};

Module &module()
{
    static Module m;
    return m;
}

} // namespace

HttpsClient &httpsClient()
{
    static HttpsClient client;
    return client;
}

QString wechatLoginToken()
{
    return module().wechatLoginToken;
}

QString wechatQrUrl()
{
    return module().wechatQrUrl;
}

LoginSocket *wechatSocket()
{
    return module().socket;
}

QString qrConnectAddress(const QString &token)
{
    const AppSettings &s = AppSettings::current();
    return s.wechatQrUrl + QStringLiteral("?appid=") + s.wechatAppId + QStringLiteral("&redirect_uri=") + s.webSite
        + QStringLiteral("wxqrlogin&response_type=code&scope=snsapi_login&state=") + token
        + QStringLiteral("#wechat_redirect");
}

QCoro::Task<void> getWxqrToken(QObject *ownerObject, Navigator *router, Toaster *toaster)
{
    // The coroutine resumes after the request, when the owner may be gone; router and toaster are
    // used only while owner is still alive.
    QPointer<QObject> owner = ownerObject;
    const JsonMap form{{QString::fromLatin1("platform"), QString::fromLatin1("macos")}};
    const HttpReply reply = co_await httpsClient().postForm(QString::fromLatin1("auth/wxqr/token"), form);
    if (!reply) {
        if (owner)
            toaster->show(QString::fromUtf8("网络异常,请检查网络"));
        co_return;
    }
    if (!reply->isObject())
        co_return;
    const QJsonObject envelope = reply->toObject();
    // code must be the number 0: a missing code or the string "0" ends here with nothing changed.
    if (envelope.value(QLatin1String("code")) != QJsonValue(0))
        co_return;
    const QJsonValue token = envelope.value(QLatin1String("data")).toObject().value(QLatin1String("wxtoken"));
    if (!token.isString())
        co_return;
    // Stored before the owner check, so a token arrives even when no socket is opened for it.
    module().wechatLoginToken = token.toString();
    module().wechatQrUrl = qrConnectAddress(module().wechatLoginToken);
    if (!owner)
        co_return;
    wxQrSocketAuth(owner, *router, *toaster);
}

void wxQrSocketAuth(QObject *owner, Navigator &router, Toaster &toaster)
{
    Module &m = module();
    // The previous socket is destroyed at once, whoever opened it, so the module holds at most
    // one.
    if (m.socket)
        delete m.socket.data();
    // owner becomes the Qt parent, so the socket is destroyed with it and m.socket then reads
    // null.
    m.socket = new LoginSocket(loginSocketAddress(AppSettings::current().wsHost, m.wechatLoginToken), router,
                               toaster, owner);
    m.socketOwner = owner;
}

void closeWechatSocket(const QObject *owner)
{
    Module &m = module();
    // A call from an owner that did not open the current socket leaves it open; socket is nulled
    // at once so wechatSocket reports none before the deferred deletion runs.
    if (m.socket && m.socketOwner == owner) {
        m.socket->close();
        m.socket->deleteLater();
        m.socket = nullptr;
    }
}

QCoro::Task<void> openWechatQrWindow(WebViewFacility *facility, Toaster *toaster, QRect clientWindow)
{
    WebViewOptions options;
    options.centreOver = clientWindow;
    QPointer<WebViewWindow> window = co_await facility->create(options);
    if (!window) {
        // The facility opens none for a program run as root; the user sees why.
        if (toaster && (::getuid() == 0 || ::geteuid() == 0))
            toaster->show(notAsRootText);
        co_return;
    }
    // The connection's context is the window itself, so the lambda and its raw pointer never
    // outlive it; the path must equal "/wxqrlogin" exactly, so "/wxqrlogin/" is ignored.
    QObject::connect(window, &WebViewWindow::urlRequested, window, [w = window.data()](const QUrl &url) {
        if (url.path(QUrl::FullyEncoded) != QLatin1String("/wxqrlogin"))
            return;
        // The window may close by other means within the second, so the timer holds a QPointer and
        // checks it.
        Clock::after(std::chrono::seconds(1), [w = QPointer<WebViewWindow>(w)] {
            if (w)
                w->close();
        });
    });
    window->launch(QUrl(module().wechatQrUrl));
}

void reset()
{
    Module &m = module();
    delete m.socket.data();
    m = Module{};
}

} // namespace mirel::wxqrService
