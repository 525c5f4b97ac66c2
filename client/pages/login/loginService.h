#pragma once
// Operations of the log-in area.

#include <QCoroTask>

namespace mirel {

class HttpsClient;

namespace loginService {

HttpsClient &httpsClient();
// Fetches the route list ("route/ips") and, on code 0, stores its "data" under
// "routeinfo"; otherwise nothing changes. Never throws.
QCoro::Task<void> getRouteip();

} // namespace loginService
} // namespace mirel
