#pragma once
// The notice list, as the notices page pages through it and the plan shop
// takes its first notice from it.

#include "service/httpsClient.h"

#include <QJsonArray>
#include <QCoroTask>

#include <optional>

namespace mirel::noticeService {

// One page of "notice/list" (the form "page" and "page_size", both texts):
// the "list" of the reply's data, or nothing when there is no successful
// reply or its "list" is not a list.
QCoro::Task<std::optional<QJsonArray>> getNoticeList(HttpsClient client, int page, int pageSize);

} // namespace mirel::noticeService
