#pragma once
// Binding a phone number to the account with an SMS code, and the dialog
// that holds it (opened from the account information page, after a
// verification and by the home screen's daily reminder).

#include "service/navigator.h"
#include "service/smsCode.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>

class QPushButton;

namespace mirel {

class CountryPicker;
class ModalOverlay;

// The bind page's state: the phone and code entries with the dial code, the
// countdown, and the requests of "user/sendsms" and "user/bindphone".
class BindPhonePageState : public PhoneCodeState {
    Q_OBJECT
public:
    BindPhonePageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);

    QCoro::Task<void> sendCode();
    QCoro::Task<void> bindPhone();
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
