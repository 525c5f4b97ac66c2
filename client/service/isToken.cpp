#include "isToken.h"

#include "httpsClient.h"
#include "storage.h"
#include "tokenInfo.h"
#include "userInfoServer.h"
#include "service/storageKeys.h"

#include <QJsonObject>

#include <memory>

namespace mirel::isToken {

namespace {
HttpsClient &client()
{
    static std::unique_ptr<HttpsClient> c = std::make_unique<HttpsClient>();
    return *c;
}
} // namespace

QCoro::Task<void> isTokenInfo()
{
    try {
        const HttpReply reply = co_await client().post(QStringLiteral("user/userinfo"));
        if (!reply || !reply->isObject())
            co_return;
        const QJsonObject envelope = reply->toObject();
        const QJsonValue code = envelope.value(QStringLiteral("code"));
        if (!code.isDouble())
            co_return;
        if (code.toDouble() == 0) {
            // Stored as received, less the token: the order of the reply's keys stays.
            const std::optional<JsonMap> body = reply->map();
            const std::optional<JsonMap> user = body ? body->object(QStringLiteral("data")) : std::nullopt;
            if (!user)
                co_return;
            UserInfoServer::setUserInfo(*user);
        } else if (code.toDouble() == -1) {
            Storage::removeData(storageKeys::userinfo);
            TokenInfo::delToken();
        }
    } catch (...) {
        // The refresh is best effort; the stored records stay as they were.
    }
}

} // namespace mirel::isToken
