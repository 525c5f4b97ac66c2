/*
 * Keeps one HttpsClient for the log-in area's requests and refreshes the stored route list from
 * "route/ips", replacing it only when the reply is a success envelope.
 */
#include "loginService.h"

#include "service/httpsClient.h"
#include "service/storage.h"
#include "service/storageKeys.h"

#include <QJsonObject>

namespace mirel::loginService {

HttpsClient &httpsClient()
{
    // A function-local static, created on the first call and shared by every later caller.
    static HttpsClient client;
    return client;
}

QCoro::Task<void> getRouteip()
{
    const HttpReply reply = co_await httpsClient().get(QStringLiteral("route/ips"));
    // A reply that is not an envelope (an HTML page, say) changes nothing.
    if (!reply || !reply->isObject())
        co_return;
    const QJsonObject envelope = reply->toObject();
    const QJsonValue code = envelope.value(QStringLiteral("code"));
    if (!code.isDouble() || code.toDouble() != 0)
        co_return;
    const QJsonValue data = envelope.value(QStringLiteral("data"));
    // An envelope without "data" stores null, so the earlier list is still replaced.
    Storage::replaceData(storageKeys::routeinfo, data.isUndefined() ? QJsonValue(QJsonValue::Null) : data);
}

} // namespace mirel::loginService
