#pragma once
// The resend countdown of the SMS-code pages: idle (a code may be requested),
// then one-second ticks showing 10 down to 1, then idle again. At most one
// countdown timer; it goes with its owner.

#include "service/clock.h"

#include <QObject>
#include <QString>

#include <memory>

namespace mirel {

class SmsCountdown : public QObject {
    Q_OBJECT
public:
    static constexpr int startSeconds = 10;

    explicit SmsCountdown(QObject *parent = nullptr);

    bool canSendCode() const { return canSendCode_; }
    int countdownSeconds() const { return countdownSeconds_; }
    // The running countdown's timer, or null.
    const Timer *countdownTimer() const { return countdownTimer_.get(); }
    // "获取验证码" while a code may be requested, else e.g. "9秒后重发".
    QString buttonText() const;

    // Starts the countdown. A running one is cancelled first; the count goes
    // on from its current value.
    void showTimer();
    // Cancels the running countdown's timer (the owner goes away).
    void cancel();

signals:
    void changed();

private:
    void onTick();

    bool canSendCode_ = true;
    int countdownSeconds_ = startSeconds;
    std::unique_ptr<Timer> countdownTimer_;
};

} // namespace mirel
