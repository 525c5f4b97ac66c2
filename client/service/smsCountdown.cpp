/*
 * Drives the resend button. showTimer blocks sending and starts a one-second periodic timer; each
 * tick counts down, and at zero the timer is dropped and sending is allowed again.
 */
#include "smsCountdown.h"

namespace mirel {

SmsCountdown::SmsCountdown(QObject *parent) : QObject(parent) {}

QString SmsCountdown::buttonText() const
{
    if (canSendCode_)
        return QString::fromUtf8("获取验证码");
    return QString::number(countdownSeconds_) + QString::fromUtf8("秒后重发");
}

void SmsCountdown::showTimer()
{
    canSendCode_ = false;
    emit changed();
    cancel();
    countdownTimer_ = Clock::periodic(std::chrono::seconds(1), [this] { onTick(); });
}

void SmsCountdown::cancel()
{
    countdownTimer_.reset();
}

void SmsCountdown::onTick()
{
    --countdownSeconds_;
    if (countdownSeconds_ <= 0) {
        cancel();
        canSendCode_ = true;
        // Resets the count, so the next round again lasts 10 ticks.
        countdownSeconds_ = startSeconds;
    }
    emit changed();
}

} // namespace mirel
