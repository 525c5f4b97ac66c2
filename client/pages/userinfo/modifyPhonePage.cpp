/*
 * Asks the user to prove the current phone with an SMS code before another one is bound, inside a
 * modal dialog. The state reads the stored record in the background and sends the code to its
 * username with the verify template. It then posts the entered code to "user/sms/verif". A success
 * emits verified, and the page then closes its own dialog and opens the bind dialog over the same
 * screen.
 */
#include "pages/userinfo/modifyPhonePage.h"

#include "pages/userinfo/bindPhonePage.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/smsCountdown.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"
#include "widgets/notifier.h"
#include "widgets/passButton.h"
#include "widgets/phoneForm.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>


namespace mirel {

ModifyPhonePageState::ModifyPhonePageState(Navigator &router, Toaster &toaster, QObject *parent)
    : SmsCodeState(router, toaster, parent)
{
    getUserModelInfo();
}

QString ModifyPhonePageState::userName() const
{
    // Empty until the background read fills the record, so the sent-to text, and any code
    // requested that early, carry an empty name.
    return userModel_.username.value_or(QString());
}

QCoro::Task<void> ModifyPhonePageState::getUserModelInfo()
{
    // If the state is deleted while the read is pending, the guard turns null and the result is
    // dropped.
    QPointer<ModifyPhonePageState> self = this;
    // Read from the event loop: the page shows its texts first.
    std::optional<UserInfoModel> user = co_await UserInfoServer::getUserModelLater();
    if (self && user) {
        userModel_ = std::move(*user);
        emit changed();
    }
}

QCoro::Task<void> ModifyPhonePageState::sendCode()
{
    const QString username = userName();
    const QString temp = AppSettings::current().smsTemplateVerify;
    co_await requestCode(username, temp);
}

QCoro::Task<void> ModifyPhonePageState::validateCode()
{
    // Only the code is checked, as this page has no phone entry.
    if (code_->text().isEmpty()) {
        toaster_.show(QString::fromUtf8("验证码不能为空"));
        co_return;
    }
    const QString username = userName();
    const std::optional<CodeAnswer> answer = co_await postCode(QString::fromLatin1("user/sms/verif"), username);
    // A page that has gone opens no bind dialog.
    if (!answer)
        co_return;
    // verified can close the dialog that holds this state, so the toaster is taken as a local
    // reference before the emit.
    Toaster &toaster = toaster_;
    if (answer->ok()) {
        // Both objects share one thread, so the default connection runs replaceByBindDialog inside
        // this emit, before the toast below.
        emit verified();
        QThread::msleep(50);
    }
    // The server's message is shown whether or not the code was accepted.
    smsCode::toastMsg(answer->envelope, toaster);
}

// ---------------------------------------------------------------------------

ModifyPhonePage::ModifyPhonePage(QWidget *parent) : ModifyPhonePage(router(), AppToaster::instance(), parent) {}

ModifyPhonePage::ModifyPhonePage(Navigator &router, Toaster &toaster, QWidget *parent)
    : PageFrame(true, parent), state_(new ModifyPhonePageState(router, toaster, this))
{
    setObjectName(QStringLiteral("modifyPhonePage"));
    build();
    connect(state_, &ModifyPhonePageState::changed, this, &ModifyPhonePage::rebuild);
    connect(state_, &ModifyPhonePageState::verified, this, &ModifyPhonePage::replaceByBindDialog);
    rebuild();
}

void ModifyPhonePage::build()
{
    QVBoxLayout *column = phoneForm::list(this);
    QWidget *list = column->parentWidget();
    column->addWidget(phoneForm::heading(QString::fromUtf8("验证手机号"), list));
    column->addSpacing(10);
    sentTo_ = phoneForm::label(QString(), list);
    sentTo_->setObjectName(QStringLiteral("sentToLabel"));
    column->addWidget(sentTo_);
    column->addWidget(phoneForm::label(QString::fromUtf8("请在下面输入"), list));
    column->addWidget(phoneForm::label(QString::fromUtf8("验证码"), list));
    column->addWidget(phoneForm::codeRow(state_->codeController(), 12, nullptr, &sendButton_, list));
    connect(sendButton_, &QPushButton::clicked, this, [this] { state_->sendCode(); });
    auto *confirm = new PassButton(QString::fromUtf8("确认"), [this] {
        phoneForm::dropFocus(this);
        state_->validateCode();
    }, theme::accent, 8, 46, phoneForm::rowWidth, 20, list);
    confirm->button()->setObjectName(QStringLiteral("confirmButton"));
    column->addWidget(confirm);
    column->addStretch(1);
}

void ModifyPhonePage::rebuild()
{
    // Runs again on each changed, which the record read emits, so the name appears once the record
    // arrives.
    sentTo_->setText(QString::fromUtf8("我们已经向") + state_->userName() + QString::fromUtf8("发送了验证码"));
    phoneForm::showCountdown(sendButton_, state_->countdown());
}

void ModifyPhonePage::replaceByBindDialog()
{
    ModalOverlay *overlay = ModalOverlay::enclosing(this);
    // A dialog already on its way out has been closed by the user.
    if (overlay && overlay->isHidden())
        return;
    // The bind dialog goes on the overlay's parent screen, or on this page's window when the page
    // is not in a dialog.
    QWidget *screen = overlay ? overlay->parentWidget() : window();
    // Router and toaster are fetched before close, which may take this page and its state with it.
    Navigator &router = state_->navigator();
    Toaster &toaster = state_->toaster();
    if (overlay)
        overlay->close();
    bindPhoneDialog(screen, router, toaster);
}

ModalOverlay *modifyPhoneDialog(QWidget *anchor, Navigator &router, Toaster &toaster)
{
    DialogOptions options;
    options.maxSize = dialogSizes::phone;
    return ModalOverlay::open(anchor, new ModifyPhonePage(router, toaster), options);
}

} // namespace mirel
