/*
 * Draws a busy indicator as a 270-degree arc that turns continuously. A looping animation sweeps
 * an angle from 0 to 360 once a second, and each change stores the angle and repaints. The
 * animation runs only while the widget is shown.
 */
#include "widgets/spinner.h"

#include <QPainter>
#include <QVariantAnimation>

namespace mirel {

Spinner::Spinner(QWidget *parent, QColor color) : QWidget(parent), color_(color), turn_(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("spinner"));
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(1000);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        angle_ = v.toDouble();
        update();
    });
}

void Spinner::showEvent(QShowEvent *)
{
    turn_->start();
}

void Spinner::hideEvent(QHideEvent *)
{
    turn_->stop();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The circle is at most 36 across, and is inset by 2 on each side so the 4-pixel pen is not
    // cut off. For example, at 36 by 36 the arc's box is 32 by 32, placed at (2, 2).
    const int side = qMin(36, qMin(width(), height()));
    QRectF r((width() - side) / 2.0 + 2, (height() - side) / 2.0 + 2, side - 4, side - 4);
    p.setPen(QPen(color_, 4, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arc angles in sixteenths of a degree, and positive angles run anticlockwise, so
    // negating the angle turns the arc clockwise.
    p.drawArc(r, int(-angle_ * 16), 270 * 16);
}

} // namespace mirel
