/*
 * Fetches an app-login QR code and its token from "auth/token", decodes the Base64 image off the
 * window's thread through pictures::decode, and only then opens a LoginSocket for that token.
 * AppqrPage shows a spinner until the state reports the image as loaded, then shows the picture
 * cropped to a 250-pixel square. State and page talk only through the changed signal, and each
 * emission makes the page read the state's getters again.
 */
#include "pages/login/appqrPage.h"

#include "pages/login/loginSocket.h"
#include "service/appSettings.h"
#include "service/navigator.h"
#include "service/pictures.h"
#include "widgets/spinner.h"

#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace mirel {

AppqrPageState::AppqrPageState(Navigator &router, Toaster &toaster, QObject *parent)
    : QObject(parent), router_(router), toaster_(toaster)
{
    // Starts getQrcode without awaiting it. The coroutine runs up to its first co_await and then
    // hands control back to this constructor.
    getQrcode();
}

AppqrPageState::~AppqrPageState()
{
    // socket_ is a QPointer, so it reads as null once the socket has been deleted elsewhere.
    if (socket_)
        socket_->close();
}

QCoro::Task<void> AppqrPageState::getQrcode()
{
    // The request below may finish after the page and its state are gone. Checking this guard
    // after the co_await keeps the code from touching destroyed members.
    QPointer<AppqrPageState> self = this;
    const JsonMap form{{QString::fromLatin1("platform"), QString::fromLatin1("macos")}};
    const HttpReply reply = co_await httpsClient_.postForm(QString::fromLatin1("auth/token"), form);
    if (!self)
        co_return;
    // Only a transport failure shows a toast. A nonzero code or missing fields return quietly
    // below, which leaves the spinner showing.
    if (!reply) {
        toaster_.show(QString::fromUtf8("网络异常,请检查网络"));
        co_return;
    }
    // Only a numeric 0 counts as success; a string "0" does not.
    if (!reply->isObject() || reply->toObject().value(QLatin1String("code")) != QJsonValue(0))
        co_return;
    const QJsonObject data = reply->toObject().value(QLatin1String("data")).toObject();
    const QJsonValue qrcode = data.value(QLatin1String("qrcode"));
    const QJsonValue qrtoken = data.value(QLatin1String("qrtoken"));
    if (!qrcode.isString() || !qrtoken.isString())
        co_return;
    // A character outside Latin-1 becomes "?", which the decoder refuses.
    const auto decoded = QByteArray::fromBase64Encoding(qrcode.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // With AbortOnBase64DecodingErrors, any invalid Base64 makes this result false, so no partial
    // image is ever shown.
    if (!decoded)
        co_return;
    // Decoded once, off the window's thread; the reply is taken in with its
    // picture. A page gone meanwhile hears nothing.
    pictures::decode(decoded.decoded, this,
                     [this, bytes = decoded.decoded, token = qrtoken.toString()](const QImage &picture) {
                         qrImageBytes_ = bytes;
                         qrPicture_ = picture;
                         qrToken_ = token;
                         qrLoaded_ = true;
                         emit changed();
                         // Called last so that qrToken_ is already set when the socket address is
                         // built from it.
                         webSocketAuth();
                     });
}

void AppqrPageState::webSocketAuth()
{
    // Deleting through a null QPointer does nothing. Deleting an earlier socket runs its
    // destructor, which closes it, so a repeated load never leaves two sockets listening.
    delete socket_.data();
    // Parented to the state, so the socket is also destroyed along with it.
    socket_ = new LoginSocket(loginSocketAddress(AppSettings::current().wsHost, qrToken_), router_, toaster_, this);
}

// ---------------------------------------------------------------------------

namespace {
class WhitePanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // An 8-pixel corner radius, filled white over the whole widget rect.
        path.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(path, Qt::white);
    }
};

// The picture scaled to cover a square of side pixels, its middle kept.
QPixmap cover(const QImage &picture, int side, qreal dpr)
{
    if (picture.isNull())
        return {};
    // Example: with side 250 and dpr 2, px is 500. A 600x400 picture expands to 750x500, and the
    // copy then starts at x (750-500)/2 = 125, y 0 and takes 500x500. The pixel ratio of 2 makes
    // that lay out as 250 logical pixels.
    const int px = qRound(side * dpr);
    // FastTransformation samples the nearest pixel, so the QR modules keep hard edges instead of
    // being blurred.
    const QImage scaled = picture.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::FastTransformation);
    QPixmap out = QPixmap::fromImage(scaled.copy((scaled.width() - px) / 2, (scaled.height() - px) / 2, px, px));
    out.setDevicePixelRatio(dpr);
    return out;
}
} // namespace

AppqrPage::AppqrPage(Navigator &router, Toaster &toaster, QWidget *parent)
    : PageFrame(true, parent), state_(new AppqrPageState(router, toaster, this))
{
    setObjectName(QStringLiteral("appqrPage"));
    auto *outer = new QVBoxLayout(body());
    outer->setContentsMargins(0, 0, 0, 0);
    auto *panel = new WhitePanel(body());
    panel->setObjectName(QStringLiteral("appqrPanel"));
    outer->addWidget(panel);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 16, 16, 16);
    column->addStretch(1);
    auto *text = new QLabel(QString::fromUtf8("打开Mirel手机App\n  扫描二维码登录"), panel);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("appqrText"));
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("color: #202020; font-size: 16px;"));
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto *holder = new QWidget(panel);
    holder->setFixedSize(250, 250);
    // Index 0 is the spinner box and index 1 is the image label. rebuild switches between them by
    // these indices, so the order of the addWidget calls matters.
    stack_ = new QStackedLayout(holder);
    auto *spinner = new Spinner(holder);
    spinner->setObjectName(QStringLiteral("appqrSpinner"));
    auto *spinnerBox = new QWidget(holder);
    auto *spinnerLayout = new QVBoxLayout(spinnerBox);
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    stack_->addWidget(spinnerBox);
    image_ = new QLabel(holder);
    image_->setObjectName(QStringLiteral("appqrImage"));
    image_->setFixedSize(250, 250);
    stack_->addWidget(image_);
    column->addWidget(holder, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Connected before the first rebuild. That rebuild shows the spinner, because qrLoaded_ starts
    // false.
    connect(state_, &AppqrPageState::changed, this, &AppqrPage::rebuild);
    rebuild();
}

void AppqrPage::rebuild()
{
    if (!state_->qrLoaded()) {
        stack_->setCurrentIndex(0);
        return;
    }
    // The pixmap is rebuilt at the current devicePixelRatioF each time changed fires.
    image_->setPixmap(cover(state_->qrPicture(), 250, devicePixelRatioF()));
    stack_->setCurrentIndex(1);
}

} // namespace mirel
