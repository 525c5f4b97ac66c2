/*
 * An application-wide event filter turns wheel turns and left-button drags over one scroll area's
 * viewport into a pull distance. pull places the spinner from that distance. release emits
 * refreshRequested when the distance reached threshold, then resets. pulled_ holds the current
 * distance, and pressY_ is -1 while no drag is tracked. The wheel idle timer lets go of a wheel
 * pull that stops short.
 */
#include "widgets/pullToRefresh.h"

#include "widgets/spinner.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace mirel {

// The filter is parented to the area, so it is deleted with it.
PullToRefresh::PullToRefresh(QAbstractScrollArea *area) : QObject(area), area_(area)
{
    setObjectName(QStringLiteral("pullToRefresh"));
    indicator_ = new Spinner(area);
    indicator_->setObjectName(QStringLiteral("pullIndicator"));
    indicator_->hide();
    wheelIdle_.setSingleShot(true);
    wheelIdle_.setInterval(300);
    connect(&wheelIdle_, &QTimer::timeout, this, [this] {
        // The timeout only ends wheel pulls; a drag in progress is left alone.
        if (pressY_ < 0)
            pull(0);
    });
    // Rows take their own presses, so drags are watched application-wide and
    // kept to those inside this list.
    QCoreApplication::instance()->installEventFilter(this);
}

bool PullToRefresh::atTop() const
{
    // A deleted area counts as not at the top.
    return area_ && area_->verticalScrollBar()->value() == area_->verticalScrollBar()->minimum();
}

void PullToRefresh::pull(int distance)
{
    pulled_ = qMax(0, distance);
    if (pulled_ > 0 && area_) {
        const QSize s = indicator_->sizeHint();
        // The spinner is centred horizontally, and its top sits at half the pull capped at
        // threshold: a pull of 60 puts it at 30, and any pull of 80 or more puts it at 40.
        indicator_->setGeometry((area_->width() - s.width()) / 2, qMin(pulled_, threshold) / 2, s.width(), s.height());
        indicator_->show();
        indicator_->raise();
    } else {
        indicator_->hide();
    }
}

void PullToRefresh::release()
{
    // Read before pull(0) clears pulled_.
    const bool ask = pulled_ >= threshold;
    pull(0);
    pressY_ = -1;
    // The refresh is started, not waited for: the indicator ends at once.
    if (ask)
        emit refreshRequested();
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event)
{
    auto *target = qobject_cast<QWidget *>(watched);
    // Only the area's viewport and the widgets inside it are handled; every other event passes on
    // untouched.
    if (!area_ || !target || (target != area_->viewport() && !area_->viewport()->isAncestorOf(target)))
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Wheel: {
        // A wheel turn that the rows ignore reaches the viewport once.
        if (target != area_->viewport())
            break;
        auto *wheel = static_cast<QWheelEvent *>(event);
        const int dy = wheel->angleDelta().y();
        if (dy > 0 && atTop()) {
            // A third of the wheel delta: one 120-eighth notch adds 40, so two quick notches reach
            // 80 and release at once.
            pull(pulled_ + dy / 3);
            if (pulled_ >= threshold)
                release();
            else
                wheelIdle_.start();
            // Consumed so the list does not also react to the turn.
            return true;
        }
        // An upward turn, or any turn away from the top, cancels a pull.
        pull(0);
        break;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && atTop())
            pressY_ = qRound(mouse->globalPosition().y());
        break;
    }
    case QEvent::MouseMove:
        if (pressY_ >= 0) {
            // An upward drag gives a negative distance, which pull clamps to 0 and lets pass on.
            const int distance = qRound(static_cast<QMouseEvent *>(event)->globalPosition().y()) - pressY_;
            pull(distance);
            if (distance > 0)
                return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (pressY_ >= 0) {
            const bool pulledSome = pulled_ > 0;
            // Ends tracking even when nothing was pulled.
            release();
            if (pulledSome)
                return true; // a pull is not a tap on the row under it
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace mirel
