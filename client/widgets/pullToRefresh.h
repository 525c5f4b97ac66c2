#pragma once
// Pull-to-refresh over a scroll area: pulling down past the top (a wheel turn
// or a mouse drag while the list stands at its top) asks for a refresh. The
// indicator shows while pulling; the refresh itself is not waited for.

#include <QObject>
#include <QPointer>
#include <QTimer>

class QAbstractScrollArea;
class QEvent;

namespace mirel {

class Spinner;

class PullToRefresh : public QObject {
    Q_OBJECT
public:
    // Pull distance (logical pixels, or wheel eighths of a degree) that asks.
    static constexpr int threshold = 80;

    explicit PullToRefresh(QAbstractScrollArea *area);

    Spinner *indicator() const { return indicator_; }

signals:
    void refreshRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool atTop() const;
    void pull(int distance);
    void release();

    QPointer<QAbstractScrollArea> area_;
    Spinner *indicator_;
    QTimer wheelIdle_; // a wheel pull that stops short is let go
    int pulled_ = 0;
    int pressY_ = -1;
};

} // namespace mirel
