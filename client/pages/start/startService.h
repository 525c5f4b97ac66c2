#pragma once

#include <QCoroTask>

namespace mirel::startService {

// Fetches the online version record from "app/downurl" and stores its "data"
// under "versioninfo". Never fails: without a good reply the stored record stays.
QCoro::Task<void> getOnlineVInfo();

} // namespace mirel::startService
