#pragma once
// Proving by SMS code that the bound phone is the user's before another one
// is bound; a success puts the bind dialog in its place.

#include "models/userinfo_model.h"
#include "service/navigator.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

class QLabel;
class QPushButton;

namespace mirel {

class ModalOverlay;
class SmsCountdown;
class TextController;

class ModifyPhonePageState : public QObject {
    Q_OBJECT
public:
    // Starts getUserModelInfo (not awaited).
    ModifyPhonePageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);
    ~ModifyPhonePageState() override;

    TextController *codeController() const { return code_; }
    const UserInfoModel &userModel() const { return userModel_; }
    SmsCountdown *countdown() const { return countdown_; }
    bool canSendCode() const;
    int countdownSeconds() const;
    Navigator &navigator() const { return router_; }
    Toaster &toaster() const { return toaster_; }
    // The stored record's "username", or "" when it has none.
    QString userName() const;

    QCoro::Task<void> getUserModelInfo();
    QCoro::Task<void> sendCode();
    QCoro::Task<void> validateCode();
    void showTimer();

signals:
    void changed();
    // The current phone is proven: the page puts the bind dialog in its place.
    void verified();

private:
    Navigator &router_;
    Toaster &toaster_;
    TextController *code_;
    UserInfoModel userModel_;
    SmsCountdown *countdown_;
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
