/*
 * Binds a phone number to the account with an SMS code, as a page that can sit in a modal dialog.
 * The page builds its form once from phoneForm parts. Each time its state emits changed, it
 * refreshes only the dial-code button and the send button. The state, built on PhoneCodeState,
 * requests the code with the bind template and then posts to "user/bindphone". On success it
 * stores the returned record and routes to "/userinfo".
 */
#include "pages/userinfo/bindPhonePage.h"

#include "router/router.h"
#include "service/appSettings.h"
#include "service/smsCountdown.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"
#include "widgets/passButton.h"
#include "widgets/phoneForm.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace mirel {

BindPhonePageState::BindPhonePageState(Navigator &router, Toaster &toaster, QObject *parent)
    : PhoneCodeState(router, toaster, parent)
{
}

QCoro::Task<void> BindPhonePageState::sendCode()
{
    // The template is read from the current settings on each send.
    const QString temp = AppSettings::current().smsTemplateBind;
    co_await requestPhoneCode(temp);
}

QCoro::Task<void> BindPhonePageState::bindPhone()
{
    // Checked before any request, so an empty phone or code makes no round trip.
    if (!entriesFilled()) {
        toaster_.show(QString::fromUtf8("手机号或验证码不能为空"));
        co_return;
    }
    const QString username = userName();
    const std::optional<CodeAnswer> answer = co_await postCode(QString::fromLatin1("user/bindphone"), username);
    // With no answer the task ends without any toast.
    if (!answer)
        co_return;
    // A local reference to the Toaster itself, because after router_.go below no member of this
    // state is touched again.
    Toaster &toaster = toaster_;
    // A refused answer is shown from its envelope and leaves both the stored record and the screen
    // unchanged.
    if (!answer->ok()) {
        smsCode::toastMsg(answer->envelope, toaster);
        co_return;
    }
    // The record as the server sent it, in its order. A reply without one
    // keeps the stored record rather than leaving the user without any.
    if (const auto body = answer->reply.map(); body) {
        if (const auto user = body->object(QStringLiteral("data")); user)
            UserInfoServer::setUserInfo(*user);
    }
    toaster.show(QString::fromUtf8("绑定成功"));
    // The move replaces the whole screen, this dialog and its page included.
    router_.go(QStringLiteral("/userinfo"));
    QThread::msleep(50);
    // Two toasts follow a success: the fixed one, then the server's message, 50 ms later with the
    // thread held.
    smsCode::toastMsg(answer->envelope, toaster);
}

// ---------------------------------------------------------------------------

BindPhonePage::BindPhonePage(QWidget *parent) : BindPhonePage(router(), AppToaster::instance(), parent) {}

BindPhonePage::BindPhonePage(Navigator &router, Toaster &toaster, QWidget *parent)
    : PageFrame(true, parent), state_(new BindPhonePageState(router, toaster, this))
{
    setObjectName(QStringLiteral("bindPhonePage"));
    // build runs before the connect and rebuild after it, so the buttons exist when the first
    // rebuild fills them.
    build();
    connect(state_, &BindPhonePageState::changed, this, &BindPhonePage::rebuild);
    rebuild();
}

void BindPhonePage::build()
{
    QVBoxLayout *column = phoneForm::list(this);
    // Widgets are parented to the scrolling content widget, which is the layout's parent, not to
    // the page body.
    QWidget *list = column->parentWidget();
    column->addWidget(phoneForm::heading(QString::fromUtf8("绑定手机号"), list));
    column->addSpacing(10);
    column->addWidget(phoneForm::label(QString::fromUtf8("手机号"), list));
    dialButton_ = phoneForm::dialButton(90, 10, list);
    connect(dialButton_, &QPushButton::clicked, this, [this] { openCountryPicker(); });
    column->addWidget(phoneForm::phoneRow(state_->phoneController(), 100, dialButton_, list));

    column->addWidget(phoneForm::label(QString::fromUtf8("验证码"), list));
    column->addWidget(phoneForm::codeRow(state_->codeController(), 12, nullptr, &sendButton_, list));
    // The returned task is dropped; the request runs on by itself and reports through the toaster
    // and changed.
    connect(sendButton_, &QPushButton::clicked, this, [this] { state_->sendCode(); });

    auto *bind = new PassButton(QString::fromUtf8("绑定"), [this] {
        phoneForm::dropFocus(this);
        state_->bindPhone();
    }, theme::accent, 8, 46, phoneForm::rowWidth, 20, list);
    bind->button()->setObjectName(QStringLiteral("bindButton"));
    column->addWidget(bind);

    // Where "联系客服" and "申请退款。" should lead is not settled; they take the click only.
    auto *help = new QHBoxLayout;
    help->addStretch(1);
    auto *problem = phoneForm::label(QString::fromUtf8("遇到问题？"), list);
    // phoneForm::label wraps by default; turning wrapping off keeps the question on one line
    // beside its link, centred by the stretch on each side.
    problem->setWordWrap(false);
    help->addWidget(problem);
    help->addWidget(phoneForm::link(QString::fromUtf8("联系客服"), QStringLiteral("contactServiceButton"), list));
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
    refundRow->addWidget(phoneForm::link(QString::fromUtf8("申请退款。"), QStringLiteral("refundLink"), list));
    // Only a trailing stretch, so this row sits at the left edge, unlike the centred help row.
    refundRow->addStretch(1);
    column->addLayout(refundRow);
    column->addStretch(1);
}

void BindPhonePage::rebuild()
{
    // Runs on each changed and touches only the two buttons, never the entries.
    phoneForm::showDialCode(dialButton_, state_->dialCode());
    phoneForm::showCountdown(sendButton_, state_->countdown());
}

CountryPicker *BindPhonePage::openCountryPicker()
{
    return phoneForm::openCountryPicker(this, state_);
}

ModalOverlay *bindPhoneDialog(QWidget *anchor)
{
    // Takes the application router and toaster; the other overload lets a caller pass its own.
    return bindPhoneDialog(anchor, router(), AppToaster::instance());
}

ModalOverlay *bindPhoneDialog(QWidget *anchor, Navigator &router, Toaster &toaster)
{
    DialogOptions options;
    options.maxSize = dialogSizes::phone;
    return ModalOverlay::open(anchor, new BindPhonePage(router, toaster), options);
}

} // namespace mirel
