#pragma once
// The app-QR log-in: the content of the log-in page's app-QR dialog. It
// fetches a QR image and its token, shows the image for the phone app to
// scan and listens on a login socket for that token.

#include "pages/login/loginSocket.h"
#include "service/httpsClient.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include "widgets/pageFrame.h"

class QLabel;
class QStackedLayout;

namespace mirel {

class Navigator;
class Toaster;

class AppqrPageState : public QObject {
    Q_OBJECT
public:
    // Starts getQrcode (not awaited).
    AppqrPageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);
    // Closes the login socket.
    ~AppqrPageState() override;

    QByteArray qrImageBytes() const { return qrImageBytes_; }
    // qrImageBytes decoded; null when they are no picture.
    QImage qrPicture() const { return qrPicture_; }
    QString qrToken() const { return qrToken_; }
    bool qrLoaded() const { return qrLoaded_; }
    LoginSocket *socket() const { return socket_; }

    // Posts "auth/token"; on code 0 with a Base64 "qrcode" and a text
    // "qrtoken" keeps both, marks the image loaded and opens the socket.
    QCoro::Task<void> getQrcode();
    // Opens the page's login socket for qrToken, closing the one held before.
    void webSocketAuth();

signals:
    void changed();

private:
    Navigator &router_;
    Toaster &toaster_;
    HttpsClient httpsClient_;
    QByteArray qrImageBytes_;
    QImage qrPicture_;
    QString qrToken_;
    bool qrLoaded_ = false;
    QPointer<LoginSocket> socket_;
};

class AppqrPage : public PageFrame {
    Q_OBJECT
public:
    AppqrPage(Navigator &router, Toaster &toaster, QWidget *parent = nullptr);

    AppqrPageState *state() const { return state_; }

private:
    void rebuild();

    AppqrPageState *state_;
    QStackedLayout *stack_;
    QLabel *image_;
};

} // namespace mirel
