#include "pages/start/startService.h"

#include "service/httpsClient.h"
#include "service/storage.h"
#include "service/storageKeys.h"

#include <QJsonObject>

namespace mirel::startService {

namespace {
HttpsClient &client()
{
    static HttpsClient c;
    return c;
}
} // namespace

QCoro::Task<void> getOnlineVInfo()
{
    try {
        // Built outside the co_await: GCC 12 miscompiles an initializer list inside it.
        const JsonMap body{{QStringLiteral("platform"), QString()}};
        const HttpReply reply = co_await client().post(QStringLiteral("app/downurl"), body);
        if (!reply || !reply->isObject())
            co_return;
        const QJsonObject answer = reply->toObject();
        const QJsonValue code = answer.value(QStringLiteral("code"));
        if (!code.isDouble() || code.toDouble() != 0)
            co_return;
        Storage::removeData(storageKeys::versioninfo);
        // Stored as received: an object keeps the order of its keys.
        const std::optional<JsonMap> received = reply->map();
        const std::optional<JsonMap> data = received ? received->object(QStringLiteral("data")) : std::nullopt;
        if (data)
            Storage::setData(storageKeys::versioninfo, *data);
        else
            Storage::setData(storageKeys::versioninfo, answer.value(QStringLiteral("data")));
    } catch (...) {
        // The start goes on without a fresh record.
    }
}

} // namespace mirel::startService
