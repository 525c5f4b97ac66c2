#pragma once
// What the SMS-code pages share besides their countdown: the phone rule and
// the code request with its toasts.

#include "service/jsonMap.h"
#include "service/navigator.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

namespace mirel {

class SmsCountdown;

namespace smsCode {

// Eleven ASCII digits, the first a 1, whatever the dial code.
bool isPhoneValid(const QString &phone);

// Posts "user/sendsms" with body and toasts the outcome: "请求失败,请检查网络"
// without a reply, else the reply's "msg". Code 0 starts the countdown while
// it still exists; the toast shows even when its page has gone.
QCoro::Task<void> request(JsonMap body, QPointer<SmsCountdown> countdown, Toaster *toaster);

} // namespace smsCode
} // namespace mirel
