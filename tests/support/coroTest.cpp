/*
 * Out-of-line helpers: a fixed-length event-loop spin, plus the source and build folders taken
 * from the environment with the build-time paths as fallback.
 */
#include "coroTest.h"

namespace mirel::test {

void spin(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

QString sourceDir()
{
    return qEnvironmentVariable("MIREL_SOURCE_DIR", QStringLiteral(MIREL_BUILD_SOURCE_DIR));
}

QString binaryDir()
{
    return qEnvironmentVariable("MIREL_BINARY_DIR", QStringLiteral(MIREL_BUILD_BINARY_DIR));
}

} // namespace mirel::test
