#pragma once
// Binding a phone number to the account with an SMS code, and the dialog
// that holds it (opened from the account information page, after a
// verification and by the home screen's daily reminder).

#include "service/navigator.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

class QPushButton;

namespace mirel {

class CountryPicker;
class ModalOverlay;
class SmsCountdown;
class TextController;

class BindPhonePageState : public QObject {
    Q_OBJECT
public:
    BindPhonePageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);
    ~BindPhonePageState() override;

    TextController *phoneController() const { return phone_; }
    TextController *codeController() const { return code_; }
    QString dialCode() const { return dialCode_; }
    SmsCountdown *countdown() const { return countdown_; }
    bool canSendCode() const;
    int countdownSeconds() const;
    Navigator &navigator() const { return router_; }
    Toaster &toaster() const { return toaster_; }

    // "+", the dial code and the phone text run together.
    QString userName() const;
    void setDialCode(const QString &dialCode);

    QCoro::Task<void> sendCode();
    QCoro::Task<void> bindPhone();
    void showTimer();

signals:
    void changed();

private:
    Navigator &router_;
    Toaster &toaster_;
    TextController *phone_;
    TextController *code_;
    QString dialCode_ = QStringLiteral("86");
    SmsCountdown *countdown_;
};

class BindPhonePage : public PageFrame {
    Q_OBJECT
public:
    explicit BindPhonePage(QWidget *parent = nullptr);
    BindPhonePage(Navigator &router, Toaster &toaster, QWidget *parent = nullptr);

    BindPhonePageState *state() const { return state_; }
    // Dial codes shown, favourites CN, HK, JP, US, a "Search" field.
    CountryPicker *openCountryPicker();

private:
    void build();
    void rebuild();

    BindPhonePageState *state_;
    QPushButton *dialButton_ = nullptr;
    QPushButton *sendButton_ = nullptr;
};

// Opens a new BindPhonePage over the screen that holds anchor, at most
// 600 x 500; a click outside closes it. Not waited for.
ModalOverlay *bindPhoneDialog(QWidget *anchor);
ModalOverlay *bindPhoneDialog(QWidget *anchor, Navigator &router, Toaster &toaster);

} // namespace mirel
