#pragma once
// The WeChat QR log-in: a WeChat log-in token from the API, the address of
// WeChat's QR-connect page for it, the login socket opened for that token,
// and the web-view window that shows the page. Module state, one per program.

#include <QCoroTask>
#include <QObject>
#include <QRect>
#include <QString>

namespace mirel {

class HttpsClient;
class LoginSocket;
class Navigator;
class Toaster;
class WebViewFacility;

namespace wxqrService {

HttpsClient &httpsClient();
// The last "wxtoken" received and the QR-connect address made from it; empty
// until a token has arrived, and kept when a later request fails.
QString wechatLoginToken();
QString wechatQrUrl();
// The WeChat login socket, or null.
LoginSocket *wechatSocket();

// QR-connect address of the settings in force for token: appid,
// redirect_uri (the web site's "wxqrlogin"), response_type, scope, state.
QString qrConnectAddress(const QString &token);

// Posts "auth/wxqr/token", keeps the token and address, then opens the
// socket for owner. No reply: toast "网络异常,请检查网络"; another code or
// an unreadable "data": nothing. An owner gone by then gets no socket (and no toast).
QCoro::Task<void> getWxqrToken(QObject *owner, Navigator *router, Toaster *toaster);
// Opens the WeChat login socket for wechatLoginToken, owned by owner; the
// socket held before is closed first.
void wxQrSocketAuth(QObject *owner, Navigator &router, Toaster &toaster);
// Closes the WeChat login socket when owner holds it.
void closeWechatSocket(const QObject *owner);

// The WeChat button: a new web-view window (440 x 400, no title, 40-pixel
// title bar) centred over clientWindow, on the address held once the window
// exists; it closes itself 1 s after it requests an address whose path is
// exactly "/wxqrlogin". Run as root, no window opens and toaster says why.
QCoro::Task<void> openWechatQrWindow(WebViewFacility *facility, Toaster *toaster = nullptr, QRect clientWindow = {});

// The toast of the WeChat button in a client run as root.
inline const QString notAsRootText = QStringLiteral("微信登录需要以桌面用户身份运行客户端");

// Forgets the token, the address and the socket (tests).
void reset();

} // namespace wxqrService
} // namespace mirel
