/*
 * One process-wide handler appends every Qt message to a shared list under a mutex and forwards it
 * to the handler in place before the first capture. Each capture reinstalls the handler it
 * replaced when it goes.
 */
#include "consoleCapture.h"

#include <QMutex>

namespace mirel::test {

namespace {
QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// The previous handler is called after the lock is released, so a handler that logs again cannot
// deadlock on the non-recursive mutex.
void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    QtMessageHandler previous;
    {
        QMutexLocker l(&g_mutex);
        g_lines << msg;
        previous = g_previous;
    }
    if (previous)
        previous(type, ctx, msg);
}
} // namespace

ConsoleCapture::ConsoleCapture()
{
    QMutexLocker l(&g_mutex);
    // Starting a capture empties the shared list, including lines an outer capture had gathered.
    g_lines.clear();
    m_previous = qInstallMessageHandler(handler);
    // Chained to whatever printed before, but not to a capture of our own.
    g_previous = m_previous == handler ? nullptr : m_previous;
}

ConsoleCapture::~ConsoleCapture()
{
    QMutexLocker l(&g_mutex);
    qInstallMessageHandler(m_previous);
    // Only the outermost capture clears forwarding; a nested one leaves it for the outer capture.
    if (m_previous != handler)
        g_previous = nullptr;
}

QStringList ConsoleCapture::lines() const
{
    QMutexLocker l(&g_mutex);
    return g_lines;
}

QString ConsoleCapture::text() const
{
    return lines().join('\n');
}

bool ConsoleCapture::contains(const QString &text) const
{
    for (const QString &l : lines())
        if (l.contains(text))
            return true;
    return false;
}

void ConsoleCapture::clear()
{
    QMutexLocker l(&g_mutex);
    g_lines.clear();
}

} // namespace mirel::test
