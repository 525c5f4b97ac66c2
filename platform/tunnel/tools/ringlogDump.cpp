// mirel_ringlog: prints a ring log, oldest line first.
//   mirel_ringlog [path/to/log.bin]   (default: ./log.bin)
#include "ringLog.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("log.bin");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "mirel_ringlog: %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
        return 1;
    }
    for (const auto &line : mirel::tunnel::readRingLog(f.readAll()))
        std::printf("%s\n", mirel::tunnel::formatRingLine(line).toUtf8().constData());
    return 0;
}
