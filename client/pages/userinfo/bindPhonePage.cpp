#include "pages/userinfo/bindPhonePage.h"

#include "pages/userinfo/phoneForm.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "service/smsCode.h"
#include "service/smsCountdown.h"
#include "service/storage.h"
#include "widgets/countryPicker.h"
#include "widgets/dialogHost.h"
#include "widgets/myTextField.h"
#include "widgets/notifier.h"
#include "widgets/passButton.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace mirel {

BindPhonePageState::BindPhonePageState(Navigator &router, Toaster &toaster, QObject *parent)
    : QObject(parent),
      router_(router),
      toaster_(toaster),
      phone_(new TextController(this)),
      code_(new TextController(this)),
      countdown_(new SmsCountdown(this))
{
    connect(countdown_, &SmsCountdown::changed, this, &BindPhonePageState::changed);
}

BindPhonePageState::~BindPhonePageState()
{
    countdown_->cancel();
}

bool BindPhonePageState::canSendCode() const
{
    return countdown_->canSendCode();
}

int BindPhonePageState::countdownSeconds() const
{
    return countdown_->countdownSeconds();
}

QString BindPhonePageState::userName() const
{
    return QStringLiteral("+") + dialCode_ + phone_->text();
}

void BindPhonePageState::setDialCode(const QString &dialCode)
{
    dialCode_ = dialCode;
    emit changed();
}

void BindPhonePageState::showTimer()
{
    countdown_->showTimer();
}

QCoro::Task<void> BindPhonePageState::sendCode()
{
    if (!smsCode::isPhoneValid(phone_->text())) {
        toaster_.show(QString::fromUtf8("手机号格式不合法"));
        co_return;
    }
    const JsonMap body{{QString::fromLatin1("username"), userName()},
                       {QString::fromLatin1("temp"), AppSettings::current().smsTemplateBind}};
    co_await smsCode::request(body, countdown_, &toaster_);
}

QCoro::Task<void> BindPhonePageState::bindPhone()
{
    if (phone_->text().isEmpty() || code_->text().isEmpty()) {
        toaster_.show(QString::fromUtf8("手机号或验证码不能为空"));
        co_return;
    }
    QPointer<BindPhonePageState> self = this;
    const JsonMap body{{QString::fromLatin1("username"), userName()}, {QString::fromLatin1("captche"), code_->text()}};
    HttpsClient client;
    const HttpReply reply = co_await client.post(QString::fromLatin1("user/bindphone"), body);
    // A page that has gone stores nothing and shows nothing.
    if (!self)
        co_return;
    Toaster &toaster = toaster_;
    Navigator &router = router_;
    if (!reply) {
        toaster.show(QString::fromUtf8("网络异常"));
        co_return;
    }
    if (!reply->isObject())
        co_return;
    const QJsonObject envelope = reply->toObject();
    const QJsonValue msg = envelope.value(QLatin1String("msg"));
    if (envelope.value(QLatin1String("code")) != QJsonValue(0)) {
        if (msg.isString())
            toaster.show(msg.toString());
        co_return;
    }
    // The record as the server sent it, in its order. A reply without one
    // keeps the stored record rather than leaving the user without any.
    if (const auto body = reply->map(); body) {
        if (const auto user = body->object(QStringLiteral("data")); user) {
            Storage::removeData(QStringLiteral("userinfo"));
            Storage::setData(QStringLiteral("userinfo"), *user);
        }
    }
    toaster.show(QString::fromUtf8("绑定成功"));
    // The move replaces the whole screen, this dialog and its page included.
    router.go(QStringLiteral("/userinfo"));
    QThread::msleep(50);
    if (msg.isString())
        toaster.show(msg.toString());
}

// ---------------------------------------------------------------------------

BindPhonePage::BindPhonePage(QWidget *parent) : BindPhonePage(router(), AppToaster::instance(), parent) {}

BindPhonePage::BindPhonePage(Navigator &router, Toaster &toaster, QWidget *parent)
    : PageFrame(true, parent), state_(new BindPhonePageState(router, toaster, this))
{
    setObjectName(QStringLiteral("bindPhonePage"));
    build();
    connect(state_, &BindPhonePageState::changed, this, &BindPhonePage::rebuild);
    rebuild();
}

void BindPhonePage::build()
{
    QVBoxLayout *column = phoneForm::list(this);
    QWidget *list = column->parentWidget();
    column->addWidget(phoneForm::heading(QString::fromUtf8("绑定手机号"), list));
    column->addSpacing(10);
    column->addWidget(phoneForm::label(QString::fromUtf8("手机号"), list));

    auto *phoneRow = new QWidget(list);
    auto *phoneGrid = new QGridLayout(phoneRow);
    phoneGrid->setContentsMargins(0, 0, 0, 0);
    auto *phoneField = new MyTextFiled(QString::fromUtf8("请输入手机号"), Qt::ImhDigitsOnly, [](const QString &) {},
                                       state_->phoneController(), 100, phoneRow);
    phoneField->edit()->setObjectName(QStringLiteral("phoneField"));
    phoneGrid->addWidget(phoneField, 0, 0);
    dialButton_ = new QPushButton(phoneRow);
    dialButton_->setObjectName(QStringLiteral("dialCodeButton"));
    dialButton_->setFlat(true);
    dialButton_->setCursor(Qt::PointingHandCursor);
    dialButton_->setFixedWidth(90);
    dialButton_->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; font-size: 16px;"
                                              " text-align: left; padding-left: 10px; }"));
    connect(dialButton_, &QPushButton::clicked, this, [this] { openCountryPicker(); });
    phoneGrid->addWidget(dialButton_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(phoneRow);

    column->addWidget(phoneForm::label(QString::fromUtf8("验证码"), list));
    column->addWidget(phoneForm::codeRow(state_->codeController(), &sendButton_, list));
    connect(sendButton_, &QPushButton::clicked, this, [this] { state_->sendCode(); });

    auto *bind = new PassButton(QString::fromUtf8("绑定"), [this] {
        phoneForm::dropFocus(this);
        state_->bindPhone();
    }, theme::accent, 8, 46, 500, 20, list);
    bind->button()->setObjectName(QStringLiteral("bindButton"));
    column->addWidget(bind);

    auto *help = new QHBoxLayout;
    help->addStretch(1);
    auto *problem = phoneForm::label(QString::fromUtf8("遇到问题？"), list);
    problem->setWordWrap(false);
    help->addWidget(problem);
    // Where these two should lead is not settled; they take the click only.
    auto *service = new QPushButton(QString::fromUtf8("联系客服"), list);
    service->setObjectName(QStringLiteral("contactServiceButton"));
    service->setFlat(true);
    service->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; font-size: 14px; }").arg(theme::blue.name()));
    help->addWidget(service);
    help->addStretch(1);
    column->addLayout(help);

    column->addWidget(phoneForm::label(QString::fromUtf8("[绑定须知]"), list));
    column->addWidget(phoneForm::label(
        QString::fromUtf8("为了符合相关法律要求，使用信息发布、实时通讯等互联网服务需要进行身份信息验证。"), list));
    column->addWidget(phoneForm::label(
        QString::fromUtf8("绑定手机可以提高您的账号安全等级，便于您在任意设备上登录，无需担心账号丢失的问题。"), list));
    auto *refundRow = new QHBoxLayout;
    auto *refundText = phoneForm::label(QString::fromUtf8("如果您已经购买但不想绑定手机号，可以"), list);
    refundText->setWordWrap(false);
    refundRow->addWidget(refundText);
    auto *refund = new QPushButton(QString::fromUtf8("申请退款。"), list);
    refund->setObjectName(QStringLiteral("refundLink"));
    refund->setFlat(true);
    refund->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; font-size: 14px; }").arg(theme::blue.name()));
    refundRow->addWidget(refund);
    refundRow->addStretch(1);
    column->addLayout(refundRow);
    column->addStretch(1);
}

void BindPhonePage::rebuild()
{
    dialButton_->setText(QStringLiteral("+") + state_->dialCode() + QStringLiteral(" >"));
    phoneForm::showCountdown(sendButton_, state_->countdown());
}

CountryPicker *BindPhonePage::openCountryPicker()
{
    const CountryPickerOptions options = CountryPickerOptions::phonePages();
    QPointer<BindPhonePageState> state = state_;
    return CountryPicker::showCountryPicker(this, options, [state](const Country &country) {
        if (state)
            state->setDialCode(country.phoneCode);
    });
}

ModalOverlay *bindPhoneDialog(QWidget *anchor)
{
    return bindPhoneDialog(anchor, router(), AppToaster::instance());
}

ModalOverlay *bindPhoneDialog(QWidget *anchor, Navigator &router, Toaster &toaster)
{
    DialogOptions options;
    options.maxSize = dialogSizes::phone;
    return ModalOverlay::open(anchor, new BindPhonePage(router, toaster), options);
}

} // namespace mirel
