#pragma once
// The log-in screen ("/login"): phone number and SMS code, and the entrance
// to Sign in with Apple, the WeChat QR code and the app QR code.

#include "service/httpsClient.h"
#include "service/navigator.h"
#include "service/smsCode.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QWidget>

class QCheckBox;
class QHBoxLayout;
class QPushButton;
class QToolButton;

namespace mirel {

class AppleSignIn;
class CountryPicker;
class WebViewFacility;

// The page's state: its fields, countdown and HTTP client live as long as the page.
class LoginPageState : public PhoneCodeState {
    Q_OBJECT
public:
    // Starts the route-list refresh and the WeChat token request (not awaited).
    LoginPageState(Navigator &router, Toaster &toaster, QObject *parent = nullptr);
    // Closes the WeChat login socket (the countdown goes with the base).
    ~LoginPageState() override;

    bool autoLoginChecked() const { return autoLoginChecked_; }
    QString appleEmail() const { return appleEmail_; }
    QString appleFullname() const { return appleFullname_; }
    QString appleCode() const { return appleCode_; }

    // Eleven ASCII digits, the first a 1, whatever the dial code.
    static bool isPhoneValid(const QString &phone);

    void setAutoLoginChecked(bool checked);

    QCoro::Task<void> sendCode();
    QCoro::Task<void> doRegisterLogin();
    // The Apple button: asks the facility for a credential, then appleSign.
    QCoro::Task<void> appleSignIn(AppleSignIn *facility);
    QCoro::Task<void> appleSign();

private:
    bool autoLoginChecked_ = true;
    HttpsClient httpsClient_;
    QString appleEmail_;
    QString appleFullname_;
    QString appleCode_;
};

class LoginPage : public QWidget {
    Q_OBJECT
public:
    // The application's page: the app's router and toast overlay.
    explicit LoginPage(QWidget *parent = nullptr);
    LoginPage(Navigator &router, Toaster &toaster, QWidget *parent = nullptr);

    LoginPageState *state() const { return state_; }

    // The country picker's settings: dial codes shown, favourites CN, HK, JP,
    // US, a "Search" field not focused at first, no world-wide entry.
    CountryPicker *openCountryPicker();
    // The app-QR dialog (at most 400 x 400) holding a new AppqrPage.
    QWidget *openAppQrDialog();
    // Facilities of the Apple and WeChat buttons (tests replace them).
    void setAppleSignIn(AppleSignIn *facility) { apple_ = facility; }
    void setWebViewFacility(WebViewFacility *facility) { webView_ = facility; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void build();
    QWidget *leftPanel();
    QWidget *form();
    QHBoxLayout *titleRow(QWidget *form);
    QWidget *phoneField(QWidget *form);
    QWidget *codeField(QWidget *form);
    QHBoxLayout *thirdPartyDivider(QWidget *form);
    QWidget *autoLogin();
    QWidget *otherLogin();
    void rebuild();

    LoginPageState *state_;
    AppleSignIn *apple_;
    WebViewFacility *webView_;
    QPushButton *dialButton_ = nullptr;
    QPushButton *sendButton_ = nullptr;
    QCheckBox *autoLoginBox_ = nullptr;
};

} // namespace mirel
