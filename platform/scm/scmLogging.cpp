/*
 * Defines the scm category; debug messages stay off by default.
 */
#include "scmLogging.h"

namespace mirel::scm {
Q_LOGGING_CATEGORY(lcScm, "mirel.scm", QtInfoMsg)
} // namespace mirel::scm
