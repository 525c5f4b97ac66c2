#pragma once
// Diagnostics of the service manager and its dispatchers: "mirel.scm".
// Debug lines (every request) are off unless QT_LOGGING_RULES turns them on.

#include <QLoggingCategory>

namespace mirel::scm {
Q_DECLARE_LOGGING_CATEGORY(lcScm)
} // namespace mirel::scm
