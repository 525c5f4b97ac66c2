#pragma once
// What the SMS-code pages (log-in, phone binding, phone verification) share
// besides their countdown: the phone rule, the code request with its toasts,
// and the state every such page holds.

#include "service/httpsClient.h"
#include "json/jsonMap.h"
#include "service/navigator.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace mirel {

class SmsCountdown;
class TextController;

namespace smsCode {

// Eleven ASCII digits, the first a 1, whatever the dial code.
bool isPhoneValid(const QString &phone);

// Posts "user/sendsms" with body and toasts the outcome: "请求失败,请检查网络"
// without a reply, else the reply's "msg". Code 0 starts the countdown while
// it still exists; the toast shows even when its page has gone.
QCoro::Task<void> request(JsonMap body, QPointer<SmsCountdown> countdown, Toaster *toaster);

// Toasts the envelope's "msg" when it is a text.
void toastMsg(const QJsonObject &envelope, Toaster &toaster);

} // namespace smsCode

// An answer to a posted code: the reply as received and its envelope.
struct CodeAnswer {
    HttpBody reply;
    QJsonObject envelope;
    bool ok() const;
};

// The state of a page that requests and checks an SMS code: the code entry,
// the resend countdown (cancelled with the state), and where the page goes
// and toasts.
class SmsCodeState : public QObject {
    Q_OBJECT
public:
    ~SmsCodeState() override;

    TextController *codeController() const { return code_; }
    SmsCountdown *countdown() const { return countdown_; }
    bool canSendCode() const;
    int countdownSeconds() const;
    Navigator &navigator() const { return router_; }
    Toaster &toaster() const { return toaster_; }
    // Starts the countdown.
    void showTimer();

signals:
    void changed();

protected:
    SmsCodeState(Navigator &router, Toaster &toaster, QObject *parent);

    // "user/sendsms" for username with the SMS template temp.
    QCoro::Task<void> requestCode(QString username, QString temp);
    // Posts username and the code text ("captche") to path. Nothing when the
    // state has gone meanwhile, when no reply came ("网络异常" toasted) or
    // when it is not an object.
    QCoro::Task<std::optional<CodeAnswer>> postCode(QString path, QString username);

    Navigator &router_;
    Toaster &toaster_;
    TextController *code_;
    SmsCountdown *countdown_;
};

// A code page that also takes a phone number with its country's dial code.
class PhoneCodeState : public SmsCodeState {
    Q_OBJECT
public:
    TextController *phoneController() const { return phone_; }
    QString dialCode() const { return dialCode_; }
    // "+", the dial code and the phone text run together.
    QString userName() const;
    void setDialCode(const QString &dialCode);

protected:
    PhoneCodeState(Navigator &router, Toaster &toaster, QObject *parent);

    // The phone rule ("手机号格式不合法", nothing sent), then the code
    // request for userName() with the template temp.
    QCoro::Task<void> requestPhoneCode(QString temp);
    // Neither the phone nor the code entry is empty.
    bool entriesFilled() const;

    TextController *phone_;
    QString dialCode_ = QStringLiteral("86");
};

} // namespace mirel
