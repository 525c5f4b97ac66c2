/*
 * Implements the SMS-code flow that the code pages share: a phone check, a send request that
 * toasts the server's reply and starts the resend countdown on code 0, and a post of the entered
 * code whose answer the page judges itself. SmsCodeState owns the code entry and an SmsCountdown,
 * passes the countdown's changed signal on as its own, and cancels the countdown when it is
 * destroyed. PhoneCodeState adds the phone entry and the dial code, and builds the user name it
 * sends from them.
 */
#include "service/smsCode.h"

#include "service/smsCountdown.h"
#include "widgets/notifier.h"

#include <QRegularExpression>

namespace mirel {

namespace smsCode {

bool isPhoneValid(const QString &phone)
{
    // The pattern is static, so it is compiled once. anchoredPattern makes it match the whole
    // text, so "13800000000" (11 digits) passes, while 12 digits or a leading "+" fail.
    static const QRegularExpression rule(QRegularExpression::anchoredPattern(QStringLiteral("1[0-9]{10}")));
    return rule.match(phone).hasMatch();
}

void toastMsg(const QJsonObject &envelope, Toaster &toaster)
{
    const QJsonValue msg = envelope.value(QLatin1String("msg"));
    if (msg.isString())
        toaster.show(msg.toString());
}

QCoro::Task<void> request(JsonMap body, QPointer<SmsCountdown> countdown, Toaster *toaster)
{
    HttpsClient client;
    const HttpReply reply = co_await client.post(QString::fromLatin1("user/sendsms"), std::move(body));
    if (!reply) {
        toaster->show(QString::fromUtf8("请求失败,请检查网络"));
        co_return;
    }
    if (!reply->isObject())
        co_return;
    const QJsonObject envelope = reply->toObject();
    toastMsg(envelope, *toaster);
    // Only a JSON object whose "code" equals 0 starts the countdown. A reply that is not an object
    // ends with no toast at all.
    if (envelope.value(QLatin1String("code")) == QJsonValue(0) && countdown)
        countdown->showTimer();
}

} // namespace smsCode

bool CodeAnswer::ok() const
{
    return envelope.value(QLatin1String("code")) == QJsonValue(0);
}

// ---------------------------------------------------------------------------

SmsCodeState::SmsCodeState(Navigator &router, Toaster &toaster, QObject *parent)
    : QObject(parent), router_(router), toaster_(toaster), code_(new TextController(this)), countdown_(new SmsCountdown(this))
{
    // Forwarding the signal lets a page watch only the state for the countdown's ticks.
    connect(countdown_, &SmsCountdown::changed, this, &SmsCodeState::changed);
}

SmsCodeState::~SmsCodeState()
{
    // Stops the countdown's timer while the countdown still exists; as a QObject child, the
    // countdown is deleted only later.
    countdown_->cancel();
}

bool SmsCodeState::canSendCode() const
{
    return countdown_->canSendCode();
}

int SmsCodeState::countdownSeconds() const
{
    return countdown_->countdownSeconds();
}

void SmsCodeState::showTimer()
{
    countdown_->showTimer();
}

QCoro::Task<void> SmsCodeState::requestCode(QString username, QString temp)
{
    // The body is built before the await: GCC 12 fails on a braced list inside one.
    const JsonMap body{{QString::fromLatin1("username"), username}, {QString::fromLatin1("temp"), temp}};
    co_await smsCode::request(body, countdown_, &toaster_);
}

QCoro::Task<std::optional<CodeAnswer>> SmsCodeState::postCode(QString path, QString username)
{
    // Taken before the await, because the raw this may dangle afterwards, whereas self turns null
    // if the state is destroyed during the post.
    QPointer<SmsCodeState> self = this;
    // The code text is read here, before the await, and goes under the key "captche" as spelled.
    const JsonMap body{{QString::fromLatin1("username"), username}, {QString::fromLatin1("captche"), code_->text()}};
    HttpsClient client;
    const HttpReply reply = co_await client.post(path, body);
    // A page that has gone stores, shows and opens nothing.
    if (!self)
        co_return std::nullopt;
    if (!reply) {
        toaster_.show(QString::fromUtf8("网络异常"));
        co_return std::nullopt;
    }
    if (!reply->isObject())
        co_return std::nullopt;
    // Both the raw reply and its object are returned, and an answer whose ok() is false is still
    // returned; the caller decides what to do with it.
    co_return CodeAnswer{*reply, reply->toObject()};
}

// ---------------------------------------------------------------------------

PhoneCodeState::PhoneCodeState(Navigator &router, Toaster &toaster, QObject *parent)
    : SmsCodeState(router, toaster, parent), phone_(new TextController(this))
{
}

QString PhoneCodeState::userName() const
{
    // For example, dial code "86" and phone "13800000000" give "+8613800000000". Nothing is
    // validated here.
    return QStringLiteral("+") + dialCode_ + phone_->text();
}

void PhoneCodeState::setDialCode(const QString &dialCode)
{
    dialCode_ = dialCode;
    emit changed();
}

QCoro::Task<void> PhoneCodeState::requestPhoneCode(QString temp)
{
    // Only the phone text is checked, not the dial code, so the eleven-digit rule applies whatever
    // the country.
    if (!smsCode::isPhoneValid(phone_->text())) {
        toaster_.show(QString::fromUtf8("手机号格式不合法"));
        co_return;
    }
    const QString username = userName();
    co_await requestCode(username, temp);
}

bool PhoneCodeState::entriesFilled() const
{
    return !phone_->text().isEmpty() && !code_->text().isEmpty();
}

} // namespace mirel
