/*
 * Makes an area and a plain-text label that run an action when tapped. Each accepts the mouse
 * press so that the release is delivered to it. The action runs only on a left-button release
 * inside the widget's own rectangle, so a press that is dragged off before release does nothing.
 */
#include "widgets/tapArea.h"

#include <QMouseEvent>

namespace mirel {

namespace {
void runOnRelease(QWidget *w, QMouseEvent *event, const std::function<void()> &onTap)
{
    // The release is accepted even when no action runs, so it never propagates to the parent.
    event->accept();
    if (event->button() == Qt::LeftButton && w->rect().contains(event->position().toPoint()) && onTap)
        onTap();
}
} // namespace

TapArea::TapArea(std::function<void()> onTap, QWidget *parent) : QWidget(parent), onTap_(std::move(onTap))
{
    setCursor(Qt::PointingHandCursor);
}

void TapArea::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void TapArea::mouseReleaseEvent(QMouseEvent *event)
{
    runOnRelease(this, event, onTap_);
}

TapLabel::TapLabel(const QString &text, std::function<void()> onTap, QWidget *parent)
    : QLabel(text, parent), onTap_(std::move(onTap))
{
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
}

void TapLabel::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void TapLabel::mouseReleaseEvent(QMouseEvent *event)
{
    runOnRelease(this, event, onTap_);
}

} // namespace mirel
