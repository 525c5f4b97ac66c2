/*
 * Turns one text pushed on a login socket into a LoginSocketMessage, without side effects. The
 * empty text is its own kind. Any other text must be a JSON object whose "data" is a string that
 * itself parses as a JSON object. Only then does "type" choose the kind, and only loginSuccess
 * keeps the user object.
 */
#include "pages/login/loginSocketMessage.h"

#include "json/jsonText.h"

#include <QJsonObject>

namespace mirel {

LoginSocketMessage parseLoginSocketMessage(const QString &message)
{
    LoginSocketMessage out;
    if (message.isEmpty()) {
        out.kind = LoginSocketMessage::Kind::empty;
        return out;
    }
    const std::optional<QJsonValue> outer = jsonText::decode(message.toUtf8());
    if (!outer || !outer->isObject())
        return out;
    const QJsonObject object = outer->toObject();
    // "data" is looked at before "type": a message of any type without a
    // user object in it is dropped.
    const QJsonValue data = object.value(QStringLiteral("data"));
    if (!data.isString())
        return out;
    QString text = data.toString();
    // Only the first "api_user_" is cut, 9 being its length: a data text {"api_user_id":7} reads
    // as {"id":7}.
    const qsizetype marker = text.indexOf(QLatin1String("api_user_"));
    if (marker >= 0)
        text.remove(marker, 9);
    const std::optional<JsonMap> user = JsonMap::fromText(text.toUtf8());
    if (!user)
        return out;
    const QJsonValue type = object.value(QStringLiteral("type"));
    // A "type" that is missing, not a string, or another string gives other; the user object is
    // then dropped.
    if (type == QJsonValue(QStringLiteral("loginSuccess"))) {
        out.kind = LoginSocketMessage::Kind::loginSuccess;
        out.user = *user;
    } else if (type == QJsonValue(QStringLiteral("loginFailure"))) {
        out.kind = LoginSocketMessage::Kind::loginFailure;
    } else {
        out.kind = LoginSocketMessage::Kind::other;
    }
    return out;
}

} // namespace mirel
