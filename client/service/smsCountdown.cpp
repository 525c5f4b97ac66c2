#include "smsCountdown.h"

#include "ticker.h"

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
    countdownTimer_ = Ticker::make(this);
    connect(countdownTimer_, &Ticker::tick, this, &SmsCountdown::onTick);
    countdownTimer_->start(std::chrono::seconds(1));
}

void SmsCountdown::cancel()
{
    if (countdownTimer_) {
        countdownTimer_->cancel();
        countdownTimer_->deleteLater();
        countdownTimer_ = nullptr;
    }
}

void SmsCountdown::onTick()
{
    --countdownSeconds_;
    if (countdownSeconds_ <= 0) {
        cancel();
        canSendCode_ = true;
        countdownSeconds_ = startSeconds;
    }
    emit changed();
}

} // namespace mirel
