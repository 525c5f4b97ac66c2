#include "service/smsCode.h"

#include "service/httpsClient.h"
#include "service/smsCountdown.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace mirel::smsCode {

bool isPhoneValid(const QString &phone)
{
    static const QRegularExpression rule(QRegularExpression::anchoredPattern(QStringLiteral("1[0-9]{10}")));
    return rule.match(phone).hasMatch();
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
    const QJsonValue msg = envelope.value(QLatin1String("msg"));
    if (msg.isString())
        toaster->show(msg.toString());
    if (envelope.value(QLatin1String("code")) == QJsonValue(0) && countdown)
        countdown->showTimer();
}

} // namespace mirel::smsCode
