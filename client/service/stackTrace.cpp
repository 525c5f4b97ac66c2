/*
 * Builds a text stack trace with glibc's backtrace and backtrace_symbols, then demangles the C++
 * name inside each symbol line with the ABI demangler.
 */
#include "stackTrace.h"

#include <QStringList>

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>

namespace mirel {

namespace {

// "module(mangled+0x1c) [0x5555]" -> "module(demangled+0x1c) [0x5555]".
QString readable(const char *symbol)
{
    QString line = QString::fromLocal8Bit(symbol);
    const qsizetype open = line.indexOf(QLatin1Char('('));
    // Searches for '+' only after the '(', so a '+' in the module path is not taken. An empty name
    // such as "module(+0x1c)" is returned unchanged.
    const qsizetype plus = line.indexOf(QLatin1Char('+'), open);
    if (open < 0 || plus <= open + 1)
        return line;
    const QByteArray mangled = line.mid(open + 1, plus - open - 1).toLocal8Bit();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence the free below. A nonzero status, as for a name
    // that is not mangled, keeps the text as it is.
    char *name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    if (status == 0 && name)
        line.replace(open + 1, plus - open - 1, QString::fromLocal8Bit(name));
    std::free(name);
    return line;
}

} // namespace

QString stackTrace()
{
    constexpr int kFrames = 64;
    void *frames[kFrames];
    const int n = backtrace(frames, kFrames);
    char **symbols = backtrace_symbols(frames, n);
    QStringList lines;
    // Starting at 1 skips this function's own frame and numbers the rest from #0. A null symbols
    // array still yields one "?" line per frame.
    for (int i = 1; i < n; ++i)
        lines << QStringLiteral("#%1 %2").arg(i - 1).arg(symbols ? readable(symbols[i]) : QStringLiteral("?"));
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

} // namespace mirel
