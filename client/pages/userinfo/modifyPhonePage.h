#pragma once
// Proving by SMS code that the bound phone is the user's before another one
// is bound; a success puts the bind dialog in its place.

#include "models/userinfo_model.h"
#include "service/navigator.h"
#include "service/smsCode.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>

class QLabel;
class QPushButton;

namespace mirel {

class ModalOverlay;

// The verify page's state: the code entry, the countdown, the stored record
// and the requests of "user/sendsms" and "user/sms/verif".
class ModifyPhonePageState : public SmsCodeState {
    Q_OBJECT
public:
    // Starts getUserModelInfo (not awaited).
    ModifyPhonePageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);

    const UserInfoModel &userModel() const { return userModel_; }
    // The stored record's "username", or "" when it has none.
    QString userName() const;

    QCoro::Task<void> getUserModelInfo();
    QCoro::Task<void> sendCode();
    QCoro::Task<void> validateCode();

signals:
    // The current phone is proven: the page puts the bind dialog in its place.
    void verified();

private:
    UserInfoModel userModel_;
};

class ModifyPhonePage : public PageFrame {
    Q_OBJECT
public:
    explicit ModifyPhonePage(QWidget *parent = nullptr);
    ModifyPhonePage(Navigator &router, Toaster &toaster, QWidget *parent = nullptr);

    ModifyPhonePageState *state() const { return state_; }

private:
    void build();
    void rebuild();
    // Closes the dialog that holds this page and opens the bind dialog over
    // the same screen.
    void replaceByBindDialog();

    ModifyPhonePageState *state_;
    QLabel *sentTo_ = nullptr;
    QPushButton *sendButton_ = nullptr;
};

// Opens a new ModifyPhonePage over the screen that holds anchor, at most 600 x 500.
ModalOverlay *modifyPhoneDialog(QWidget *anchor, Navigator &router, Toaster &toaster);

} // namespace mirel
