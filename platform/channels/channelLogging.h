#pragma once
// Diagnostics of the plugin channels: "mirel.channels".

#include <QLoggingCategory>

namespace mirel::channels {
Q_DECLARE_LOGGING_CATEGORY(lcChannels)
} // namespace mirel::channels
