#pragma once
// A periodic timer that tests can drive by hand: pages make theirs through
// Ticker::make, and a test puts its own factory in force.

#include <QObject>

#include <chrono>
#include <functional>

namespace mirel {

class Ticker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start(std::chrono::milliseconds interval) = 0;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;

    using Factory = std::function<Ticker *(QObject *parent)>;
    // A new ticker owned by parent: a QTimer-driven one unless a test's factory is in force.
    static Ticker *make(QObject *parent);
    // Puts a factory in force (an empty one: the QTimer-driven tickers again).
    static void setFactory(Factory factory);

signals:
    void tick();
};

} // namespace mirel
