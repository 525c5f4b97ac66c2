/*
 * Sends every Qt log message into one process-wide list, then on to the handler that was installed
 * before. The constructor clears the list and installs the hook, and the destructor puts the
 * earlier handler back.
 */
#include "consoleCapture.h"

namespace mirel::test {

namespace {
QStringList &captured()
{
    static QStringList lines;
    return lines;
}
QtMessageHandler &previous()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}
// Forwarding keeps messages visible on the console while they are recorded.
void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    captured() << msg;
    if (previous())
        previous()(type, ctx, msg);
}
} // namespace

ConsoleCapture::ConsoleCapture()
{
    // Only one list exists, so a second live capture shares it and wipes the first one's lines.
    captured().clear();
    m_previous = qInstallMessageHandler(handler);
    previous() = m_previous;
}

ConsoleCapture::~ConsoleCapture()
{
    qInstallMessageHandler(m_previous);
    previous() = nullptr;
}

const QStringList &ConsoleCapture::lines() const
{
    return captured();
}

bool ConsoleCapture::contains(const QString &text) const
{
    for (const QString &l : captured())
        if (l.contains(text))
            return true;
    return false;
}

void ConsoleCapture::clear()
{
    captured().clear();
}

} // namespace mirel::test
