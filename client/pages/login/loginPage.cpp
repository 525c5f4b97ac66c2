/*
 * LoginPageState extends PhoneCodeState with the auto-login flag and the SMS and Apple log-in
 * requests, and both of those send their replies through handleLoginReply. Constructing it fires
 * the route-list refresh and the WeChat token request. LoginPage builds its layout once in build:
 * a 300-pixel gradient panel on the left and a 500-pixel form on the right. After that only
 * rebuild changes the page, copying the dial code, countdown and auto-login tick from the state
 * whenever changed fires. The QR link and the app-QR button both open an AppqrPage in a modal
 * overlay.
 */
#include "pages/login/loginPage.h"

#include "pages/login/appqrPage.h"
#include "pages/login/loginService.h"
#include "pages/login/wxqrService.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/appleSignIn.h"
#include "service/loginSuccess.h"
#include "service/webViewWindow.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/notifier.h"
#include "widgets/pageFrame.h"
#include "widgets/passButton.h"
#include "widgets/phoneForm.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <QToolButton>
#include <QVBoxLayout>

namespace mirel {

namespace {

// Toast text shown when a request brings back no reply at all.
const QString networkError = QString::fromUtf8("网络异常,请检查网络");

// Handles the reply of an SMS or Apple log-in: the success sequence on code
// 0, the server's "msg" otherwise; a reply that cannot be read does nothing.
void handleLoginReply(const HttpReply &reply, Navigator &router, Toaster &toaster)
{
    if (!reply) {
        toaster.show(networkError);
        return;
    }
    // A reply that exists but is not a JSON object is dropped without any toast.
    if (!reply->isObject())
        return;
    const QJsonObject envelope = reply->toObject();
    const QJsonValue msg = envelope.value(QStringLiteral("msg"));
    // Only a numeric 0 code counts as success. In that case msg is passed on to loginSuccess
    // whatever its type.
    if (envelope.value(QStringLiteral("code")) == QJsonValue(0)) {
        // The user record is stored in the order the server sent it.
        const std::optional<JsonMap> data = reply->map() ? reply->map()->object(QStringLiteral("data")) : std::nullopt;
        // A success envelope without a "data" object, or with no ordered map, does nothing at all.
        if (data)
            loginSuccess(*data, msg, router, toaster);
        return;
    }
    // A failure whose "msg" is not a string shows nothing.
    if (msg.isString())
        toaster.show(msg.toString());
}

// The tick of "自动登录" in the page's colours: an outlined box on the dark
// page, filled with the accent and a white tick when checked.
class TickStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Every other primitive is left to the base style, so only the checkbox indicator is
        // repainted.
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const bool on = option->state & State_On;
        // Insets the rect by 1 pixel on each side so the 1.5-pixel pen is not clipped at its
        // edges.
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        // save and restore keep the pen and brush changes from leaking into later primitives drawn
        // with this painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(on ? theme::accent : QColor(255, 255, 255, 200), 1.5));
        painter->setBrush(on ? QBrush(theme::accent) : QBrush(Qt::NoBrush));
        painter->drawRoundedRect(box, 3, 3);
        if (on) {
            QPainterPath tick;
            // The tick points are fractions of the box. For a 16-pixel option rect, the box is 14
            // wide at (1,1), so the tick runs (4.08, 8.28) to (6.88, 11.08) to (11.92, 5.2).
            tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
            tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
            tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
            painter->setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        }
        painter->restore();
    }
};

QLabel *glyphLabel(char32_t codePoint, int size, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(icons::glyph(codePoint, size, color, 2.0));
    label->setFixedSize(size, size);
    return label;
}

QWidget *dividerLine(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,40); border: none;"));
    return line;
}

// Alpha 150 matches the rgba(255,255,255,150) text colour used in the style sheets below.
const QColor dimWhite{255, 255, 255, 150};

} // namespace

// ---------------------------------------------------------------------------

LoginPageState::LoginPageState(Navigator &router, Toaster &toaster, QObject *parent)
    : PhoneCodeState(router, toaster, parent)
{
    // Neither call is awaited. The WeChat request gets pointers to this state's router and
    // toaster.
    loginService::getRouteip();
    wxqrService::getWxqrToken(this, &router_, &toaster_);
}

LoginPageState::~LoginPageState()
{
    // The WeChat socket is looked up by this state, the same key that was passed to getWxqrToken.
    wxqrService::closeWechatSocket(this);
}

bool LoginPageState::isPhoneValid(const QString &phone)
{
    return smsCode::isPhoneValid(phone);
}

void LoginPageState::setAutoLoginChecked(bool checked)
{
    autoLoginChecked_ = checked;
    // changed is emitted even when the value did not change. rebuild compares the values before
    // calling setChecked, so toggled does not fire again and no loop forms.
    emit changed();
}

QCoro::Task<void> LoginPageState::sendCode()
{
    // The SMS template is read from the current settings on each send.
    const QString temp = AppSettings::current().smsTemplateLogin;
    co_await requestPhoneCode(temp);
}

QCoro::Task<void> LoginPageState::doRegisterLogin()
{
    // The empty-field check comes before any request, so nothing is sent when a field is blank.
    if (!entriesFilled()) {
        toaster_.show(QString::fromUtf8("手机号/验证码不能为空"));
        co_return;
    }
    QPointer<LoginPageState> self = this;
    const JsonMap body{{QString::fromLatin1("username"), userName()}, {QString::fromLatin1("captche"), code_->text()}};
    const HttpReply reply = co_await httpsClient_.post(QString::fromLatin1("user/smslogin"), body);
    // The page may have closed while the post was in flight; if so, the reply is ignored.
    if (self)
        handleLoginReply(reply, self->router_, self->toaster_);
}

QCoro::Task<void> LoginPageState::appleSignIn(AppleSignIn *facility)
{
    QPointer<LoginPageState> self = this;
    std::optional<AppleIdCredential> credential;
    const QList<AppleSignIn::Scope> scopes{AppleSignIn::Scope::email, AppleSignIn::Scope::fullName};
    // Any exception from the facility ends the sign-in quietly, with no toast.
    try {
        credential = co_await facility->getAppleIDCredential(scopes);
    } catch (...) {
        co_return;
    }
    if (!self || !credential)
        co_return;
    // A missing email or name is sent as an empty string, and only the given name is used as
    // "fullname".
    appleEmail_ = credential->email.value_or(QString());
    appleFullname_ = credential->givenName.value_or(QString());
    appleCode_ = credential->authorizationCode;
    emit changed();
    // appleSign reads the three fields stored just above.
    co_await appleSign();
}

QCoro::Task<void> LoginPageState::appleSign()
{
    QPointer<LoginPageState> self = this;
    const JsonMap body{{QString::fromLatin1("email"), appleEmail_},
                       {QString::fromLatin1("fullname"), appleFullname_},
                       {QString::fromLatin1("code"), appleCode_}};
    const HttpReply reply = co_await httpsClient_.post(QString::fromLatin1("auth/apple"), body);
    if (self)
        handleLoginReply(reply, self->router_, self->toaster_);
}

// ---------------------------------------------------------------------------

LoginPage::LoginPage(QWidget *parent) : LoginPage(router(), AppToaster::instance(), parent) {}

// The Apple and web-view facilities default to the shared instances, and the setters can replace
// them afterwards.
LoginPage::LoginPage(Navigator &router, Toaster &toaster, QWidget *parent)
    : QWidget(parent),
      state_(new LoginPageState(router, toaster, this)),
      apple_(&AppleSignIn::instance()),
      webView_(&WebViewFacility::instance())
{
    setObjectName(QStringLiteral("loginPage"));
    build();
    connect(state_, &LoginPageState::changed, this, &LoginPage::rebuild);
    // Run once after the connect so the widgets start from the state. autoLoginChecked_ starts
    // true, so the box begins ticked.
    rebuild();
}

void LoginPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Fills the whole page with the theme background beneath both panels.
    p.fillRect(rect(), theme::pageBackground);
}

void LoginPage::build()
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(leftPanel());
    auto *right = new PageFrame(false, this);
    right->setObjectName(QStringLiteral("loginRight"));
    auto *body = new QVBoxLayout(right->body());
    body->setContentsMargins(0, 0, 0, 0);
    // Stretches of 1 and 2 place the form a third of the way down the free height. For example,
    // 300 free pixels give 100 above the form and 200 below it.
    body->addStretch(1);
    body->addWidget(form(), 0, Qt::AlignHCenter);
    body->addStretch(2);
    // The left panel has a fixed width, so stretch factor 1 gives the right side all of the extra
    // width.
    row->addWidget(right, 1);
}

namespace {
class GradientPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(0x2E, 0x1A, 0x4F));
        g.setColorAt(1, QColor(0x10, 0x0C, 0x1C));
        p.fillRect(rect(), g);
    }
};
} // namespace

QWidget *LoginPage::leftPanel()
{
    auto *panel = new GradientPanel(this);
    panel->setObjectName(QStringLiteral("loginLeftPanel"));
    panel->setFixedWidth(300);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 40, 0, 0);
    column->setSpacing(30);
    auto *logo = new QLabel(panel);
    logo->setObjectName(QStringLiteral("loginLogo"));
    // The logo is loaded at 100x100 and shown at 50x50; setScaledContents lets the label scale it
    // down.
    logo->setPixmap(QPixmap(QStringLiteral(":/assets/img/logo2.png")).scaled(100, 100, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    logo->setScaledContents(true);
    logo->setFixedSize(50, 50);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    auto *welcome = new QLabel(panel);
    welcome->setObjectName(QStringLiteral("loginWelcome"));
    const QPixmap picture(QStringLiteral(":/assets/img/welcom.png"));
    // scaledToHeight keeps the aspect ratio, and the label's fixed height of 400 matches it.
    welcome->setPixmap(picture.scaledToHeight(400, Qt::SmoothTransformation));
    welcome->setFixedHeight(400);
    welcome->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(welcome);
    column->addStretch(1);
    return panel;
}

QWidget *LoginPage::form()
{
    // The same width is passed to the log-in button so that it spans the whole form.
    constexpr int width = 500;
    auto *form = new QWidget(this);
    form->setObjectName(QStringLiteral("loginForm"));
    form->setFixedWidth(width);
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Title row with the "扫码登陆" link.
    column->addLayout(titleRow(form));
    column->addSpacing(10);

    // 2. Divider.
    column->addWidget(dividerLine(form));
    column->addSpacing(20);

    // 3. Phone row.
    column->addWidget(phoneField(form));
    column->addSpacing(20);

    // 4. Code row.
    column->addWidget(codeField(form));

    // 5. The log-in button.
    auto *login = new PassButton(QString::fromUtf8("登陆"), [this] { state_->doRegisterLogin(); }, theme::accent, 8, 46,
                                 width);
    login->button()->setObjectName(QStringLiteral("loginButton"));
    column->addWidget(login);
    column->addSpacing(12);

    // 6. "自动登录".
    column->addWidget(autoLogin());
    column->addSpacing(24);

    // 7. "第三方登录" between two lines.
    column->addLayout(thirdPartyDivider(form));
    column->addSpacing(20);

    // 8. Apple, WeChat, app QR.
    column->addWidget(otherLogin());
    return form;
}

QHBoxLayout *LoginPage::titleRow(QWidget *form)
{
    auto *row = new QHBoxLayout;
    auto *title = new QLabel(QString::fromUtf8("注册/登陆"), form);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("loginTitle"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: bold;"));
    row->addWidget(title);
    row->addStretch(1);
    auto *qrLink = new QPushButton(QString::fromUtf8("扫码登陆"), form);
    qrLink->setObjectName(QStringLiteral("qrLoginLink"));
    qrLink->setIcon(QIcon(icons::glyph(icons::qr, 18, dimWhite, 2.0)));
    qrLink->setIconSize(QSize(18, 18));
    qrLink->setFlat(true);
    qrLink->setCursor(Qt::PointingHandCursor);
    qrLink->setStyleSheet(QStringLiteral("QPushButton { color: rgba(255,255,255,150); border: none; font-size: 14px; }"));
    // The QR link and the app-QR circle button open the same dialog.
    connect(qrLink, &QPushButton::clicked, this, [this] { openAppQrDialog(); });
    row->addWidget(qrLink);
    return row;
}

// Glyph and dial-code button over the field's left end.
QWidget *LoginPage::phoneField(QWidget *form)
{
    auto *phoneLead = new QWidget(form);
    auto *phoneLeadRow = new QHBoxLayout(phoneLead);
    phoneLeadRow->setContentsMargins(4, 0, 0, 0);
    phoneLeadRow->setSpacing(8);
    phoneLeadRow->addWidget(glyphLabel(icons::phone, 22, dimWhite, phoneLead));
    // Kept so that rebuild can write the current dial code onto the button.
    dialButton_ = phoneForm::dialButton(96, 0, phoneLead);
    connect(dialButton_, &QPushButton::clicked, this, [this] { openCountryPicker(); });
    phoneLeadRow->addWidget(dialButton_);
    return phoneForm::phoneRow(state_->phoneController(), 140, phoneLead, form);
}

// Glyph over the field's left end, send button at its right end.
QWidget *LoginPage::codeField(QWidget *form)
{
    auto *codeGlyph = glyphLabel(icons::smsCode, 22, dimWhite, form);
    codeGlyph->setContentsMargins(4, 0, 0, 0);
    // codeRow writes the send button into sendButton_, so the connect below must come after this
    // call.
    QWidget *row = phoneForm::codeRow(state_->codeController(), 40, codeGlyph, &sendButton_, form);
    connect(sendButton_, &QPushButton::clicked, this, [this] { state_->sendCode(); });
    return row;
}

QHBoxLayout *LoginPage::thirdPartyDivider(QWidget *form)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(dividerLine(form), 1);
    auto *third = new QLabel(QString::fromUtf8("第三方登录"), form);
    third->setTextFormat(Qt::PlainText);
    third->setStyleSheet(QStringLiteral("color: rgba(255,255,255,150); font-size: 13px;"));
    row->addWidget(third);
    row->addWidget(dividerLine(form), 1);
    return row;
}

QWidget *LoginPage::autoLogin()
{
    autoLoginBox_ = new QCheckBox(QString::fromUtf8("自动登录"), this);
    autoLoginBox_->setObjectName(QStringLiteral("autoLoginCheck"));
    autoLoginBox_->setStyleSheet(QStringLiteral("QCheckBox { color: rgba(255,255,255,180); font-size: 13px; }"));
    auto *tick = new TickStyle;
    // QWidget::setStyle does not take ownership of the style. Parenting the style to the checkbox
    // deletes it together with the checkbox.
    tick->setParent(autoLoginBox_);
    autoLoginBox_->setStyle(tick);
    // The user's click feeds the state, and rebuild then copies the state's value back onto the
    // box.
    connect(autoLoginBox_, &QCheckBox::toggled, this, [this](bool checked) { state_->setAutoLoginChecked(checked); });
    return autoLoginBox_;
}

QWidget *LoginPage::otherLogin()
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("otherLogin"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto circle = [row](const char *name, char32_t glyph) {
        auto *b = new QToolButton(row);
        b->setObjectName(QString::fromLatin1(name));
        // A 44-pixel square with a 22-pixel border radius in its style sheet, which draws each
        // button as a circle.
        b->setFixedSize(44, 44);
        b->setCursor(Qt::PointingHandCursor);
        b->setIcon(QIcon(icons::glyph(glyph, 24, Qt::white, 2.0)));
        b->setIconSize(QSize(24, 24));
        b->setStyleSheet(QStringLiteral("QToolButton { background: rgba(255,255,255,30); border: none;"
                                        " border-radius: 22px; }"
                                        "QToolButton:hover { background: rgba(255,255,255,60); }"));
        return b;
    };
    QToolButton *apple = circle("appleButton", icons::apple);
    QToolButton *wechat = circle("wechatButton", icons::wechat);
    QToolButton *appQr = circle("appQrButton", icons::qr);
    connect(apple, &QToolButton::clicked, this, [this] { state_->appleSignIn(apple_); });
    connect(wechat, &QToolButton::clicked, this, [this] {
        // Passes the window's frame geometry along with the state's toaster.
        wxqrService::openWechatQrWindow(webView_, &state_->toaster(), window()->frameGeometry());
    });
    connect(appQr, &QToolButton::clicked, this, [this] { openAppQrDialog(); });
    layout->addStretch(1);
    layout->addWidget(apple);
    layout->addStretch(1);
    layout->addWidget(wechat);
    layout->addStretch(1);
    layout->addWidget(appQr);
    layout->addStretch(1);
    return row;
}

void LoginPage::rebuild()
{
    phoneForm::showDialCode(dialButton_, state_->dialCode());
    phoneForm::showCountdown(sendButton_, state_->countdown());
    // The guard stops setChecked from emitting toggled again when the box already matches the
    // state.
    if (autoLoginBox_->isChecked() != state_->autoLoginChecked())
        autoLoginBox_->setChecked(state_->autoLoginChecked());
}

CountryPicker *LoginPage::openCountryPicker()
{
    return phoneForm::openCountryPicker(this, state_);
}

QWidget *LoginPage::openAppQrDialog()
{
    DialogOptions options;
    options.maxSize = dialogSizes::appQr;
    // Each click builds a new AppqrPage, so each dialog makes its own token request and opens its
    // own socket. It shares the state's navigator and toaster.
    auto *page = new AppqrPage(state_->navigator(), state_->toaster());
    ModalOverlay::open(this, page, options);
    return page;
}

} // namespace mirel
