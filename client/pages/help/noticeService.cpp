#include "pages/help/noticeService.h"

#include "service/apiReply.h"

namespace mirel::noticeService {

QCoro::Task<std::optional<QJsonArray>> getNoticeList(HttpsClient client, int page, int pageSize)
{
    // Built outside the co_await: GCC 12 cannot keep a braced list's literals there.
    const JsonMap form{{"page", QString::number(page)}, {"page_size", QString::number(pageSize)}};
    const HttpReply reply = co_await client.postForm(QStringLiteral("notice/list"), form);
    const std::optional<QJsonValue> data = successData(reply);
    if (!data)
        co_return std::nullopt;
    const QJsonValue list = data->toObject().value(QStringLiteral("list"));
    if (!list.isArray())
        co_return std::nullopt;
    co_return list.toArray();
}

} // namespace mirel::noticeService
