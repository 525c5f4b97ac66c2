#pragma once
// Steps of the connect road as they happen: "mirel.connect", debug level
// (off unless asked for), so that a benchmark can time what the user waits for.

#include <QLoggingCategory>

namespace mirel {
Q_DECLARE_LOGGING_CATEGORY(lcConnect)
} // namespace mirel
