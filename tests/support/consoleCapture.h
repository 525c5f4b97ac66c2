#pragma once
// Collects what the code under test prints through Qt's message handler, from
// any thread. One capture at a time sees the lines; a nested one takes over
// until it goes away.

#include <QStringList>
#include <QtGlobal>

namespace mirel::test {

class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    QStringList lines() const;
    QString text() const;                      // the lines joined by newlines
    bool contains(const QString &text) const;  // some line contains text
    void clear();

private:
    QtMessageHandler m_previous;
};

} // namespace mirel::test
