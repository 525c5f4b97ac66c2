#pragma once
// Diagnostics of the WireGuard plugin: "mirel.plugin".

#include <QLoggingCategory>

namespace mirel::wgnative {
Q_DECLARE_LOGGING_CATEGORY(lcPlugin)
} // namespace mirel::wgnative
