// Any text pushed on a login socket is read as one of its kinds; only a
// log-in success carries a user, that user holds what the JSON parser reads
// from the text, and it survives being written and read again in its order.
#include "pages/login/loginSocketMessage.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace mirel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QString message = QString::fromUtf8(bytes);
    // An odd first byte puts the input in the "data" text of a message, so that
    // the user object's reader is reached, not only the outer object's.
    const bool wrapped = data[0] & 1;
    QJsonObject sent;
    if (wrapped) {
        QString text = message;
        const qsizetype marker = text.indexOf(QLatin1String("api_user_"));
        if (marker >= 0)
            text.remove(marker, 9);
        sent = QJsonDocument::fromJson(text.toUtf8()).object();
        const QJsonObject outer{{"type", (data[0] & 2) ? "loginSuccess" : "loginFailure"}, {"data", message}};
        message = QString::fromUtf8(QJsonDocument(outer).toJson(QJsonDocument::Compact));
    }
    const LoginSocketMessage parsed = parseLoginSocketMessage(message);
    using Kind = LoginSocketMessage::Kind;
    if ((parsed.kind == Kind::empty) != message.isEmpty())
        std::abort();
    if (parsed.kind != Kind::loginSuccess && !parsed.user.isEmpty())
        std::abort();
    if (parsed.kind == Kind::loginSuccess) {
        // Compared as maps: QJsonObject orders keys of unpaired or replaced
        // UTF-16 inconsistently, so two objects of the same members can
        // compare unequal.
        if (wrapped && parsed.user.toObject().toVariantMap() != sent.toVariantMap())
            std::abort();
        const std::optional<JsonMap> again = JsonMap::fromText(parsed.user.toJson());
        if (!again || !(*again == parsed.user) || again->keys() != parsed.user.keys())
            std::abort();
    }
    return 0;
}
