#pragma once
// Collects what the code under test prints through Qt's message handler.

#include <QStringList>
#include <QtGlobal>

namespace mirel::test {

class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    const QStringList &lines() const;
    bool contains(const QString &text) const; // some line contains text
    void clear();

private:
    QtMessageHandler m_previous;
};

} // namespace mirel::test
