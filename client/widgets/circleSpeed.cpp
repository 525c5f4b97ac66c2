/*
 * Draws and animates the speed gauge. SpeedPainter paints a still face and a ring of ticks into a
 * box. CircleSpeedState wraps a looping one-second animation; its 0-to-1 value, times the widget's
 * angle, gives the ring's rotation in degrees. CircleSpeed owns the state and connects each
 * animation step to a repaint. Its paintEvent draws a cached face pixmap and redraws only the
 * ticks on every frame.
 */
#include "widgets/circleSpeed.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace mirel {

void SpeedPainter::paint(QPainter &p, const QRectF &box) const
{
    // The ticks are drawn after the face, so where they meet the rim's outer edge the ticks lie on
    // top.
    paintFace(p, box);
    paintTicks(p, box);
}

void SpeedPainter::paintFace(QPainter &p, const QRectF &box) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    // With the 200 x 200 box, r is 100; a box that is not square uses its shorter side.
    const qreal r = std::min(box.width(), box.height()) / 2;

    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawEllipse(c, r, r);

    // The stroke is centred on the circle: it covers r - 15 to r + 15.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rim, 30));
    p.drawEllipse(c, r, r);

    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(c, 8.0, 8.0);
    p.setBrush(eyes);
    // For r = 100 the eyes sit 50 left and right of the centre and 20 above it, each with radius
    // 10.
    p.drawEllipse(c + QPointF(-0.5 * r, -0.2 * r), 0.1 * r, 0.1 * r);
    p.drawEllipse(c + QPointF(0.5 * r, -0.2 * r), 0.1 * r, 0.1 * r);

    // Qt's angles run counter-clockwise in 1/16 degree; ours clockwise.
    if (status_ == 0) {
        p.setBrush(smile);
        const QRectF oval(QPointF(c.x() - 0.4 * r, c.y() + 0.2 * r), QPointF(c.x() + 0.4 * r, c.y() + 0.45 * r));
        p.drawChord(oval, -30 * 16, -120 * 16);
    } else if (status_ == 1) {
        p.setBrush(redMouth);
        const QRectF oval(QPointF(c.x() - 0.4 * r, c.y() + 0.2 * r), QPointF(c.x() + 0.4 * r, c.y() + 0.4 * r));
        p.drawChord(oval, 0, -180 * 16);
    }
    p.restore();
}

void SpeedPainter::paintTicks(QPainter &p, const QRectF &box) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    const qreal r = std::min(box.width(), box.height()) / 2;

    // The gradient belongs to the box, not to the ticks.
    QLinearGradient shade(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
    shade.setColorAt(0, tickTop);
    shade.setColorAt(1, tickBottom);
    shade.setSpread(QGradient::PadSpread);
    QPen tick(QBrush(shade), 1);
    tick.setCapStyle(Qt::RoundCap);
    p.setPen(tick);
    QLineF lines[tickCount];
    for (int k = 0; k < tickCount; ++k) {
        // Ninety ticks 4 degrees apart fill 360 degrees, and rotation_ shifts them all. Since
        // screen y grows downward, a rotation of 90 moves tick 0 from 3 o'clock to 6 o'clock.
        const qreal a = (4.0 * k + rotation_) * M_PI / 180.0;
        const QPointF d(std::cos(a), std::sin(a));
        // For r = 100 each tick runs from 114 to 140 from the centre, which CircleSpeed's 40
        // margin just holds.
        lines[k] = QLineF(c + (r + tickInner) * d, c + (r + tickOuter) * d);
    }
    p.drawLines(lines, tickCount);
    p.restore();
}

// ---------------------------------------------------------------------------

CircleSpeedState::CircleSpeedState(QObject *parent) : QObject(parent), controller_(new QVariantAnimation(this))
{
    controller_->setStartValue(0.0);
    controller_->setEndValue(1.0);
    controller_->setDuration(1000);
    // A loop count of -1 repeats the 0-to-1 sweep once per second until stop is called.
    controller_->setLoopCount(-1);
    // Every value change emits ticked, and CircleSpeed connects that to update. Frames therefore
    // come only while the controller runs, or once when a hold is set.
    connect(controller_, &QVariantAnimation::valueChanged, this, &CircleSpeedState::ticked);
}

CircleSpeedState::~CircleSpeedState()
{
    controller_->stop();
}

qreal CircleSpeedState::value() const
{
    // A held value (0 or above) overrides the controller, and -1 means no hold. A stopped
    // controller reads as 0, so a still gauge shows its ticks unrotated.
    if (held_ >= 0)
        return held_;
    return controller_->state() == QAbstractAnimation::Running ? controller_->currentValue().toReal() : 0.0;
}

bool CircleSpeedState::isRunning() const
{
    return controller_->state() == QAbstractAnimation::Running;
}

void CircleSpeedState::follow(qreal angle)
{
    // Once holdAt has set a value, angle changes no longer start or stop the controller.
    if (held_ >= 0)
        return;
    // The controller is started only when it is not already running, so it keeps its phase when
    // the angle moves between two non-zero values.
    if (angle != 0 && !isRunning())
        controller_->start();
    else if (angle == 0 && isRunning())
        controller_->stop();
}

void CircleSpeedState::holdAt(qreal value)
{
    controller_->stop();
    held_ = value;
    // The stopped controller sends no more steps, so this signal gives the one repaint that shows
    // the held value.
    emit ticked();
}

// ---------------------------------------------------------------------------

CircleSpeed::CircleSpeed(qreal angle, int status, QWidget *parent)
    : QWidget(parent), angle_(angle), status_(status), state_(new CircleSpeedState(this))
{
    setObjectName(QStringLiteral("circleSpeed"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The widget is fixed at 280 x 280: the 200 box plus 40 on each side for the ticks.
    setFixedSize(sizeHint());
    // The whole widget each frame: a region around the ring costs more to
    // clip and flush than the face it would spare.
    connect(state_, &CircleSpeedState::ticked, this, qOverload<>(&QWidget::update));
    state_->follow(angle_);
}

void CircleSpeed::set(qreal angle, int status)
{
    // Unchanged values skip the repaint. Otherwise update is needed even with a stopped
    // controller, because a status change alters the face.
    if (angle == angle_ && status == status_)
        return;
    angle_ = angle;
    status_ = status;
    state_->follow(angle_);
    update();
}

SpeedPainter CircleSpeed::painter() const
{
    // At value 0.5 and angle 360, the ring is turned 180 degrees.
    return SpeedPainter(state_->value() * angle_, status_);
}

QRectF CircleSpeed::box() const
{
    return QRectF(margin, margin, boxSize, boxSize);
}

void CircleSpeed::setBackdrop(const QColor &colour)
{
    // Only fully opaque colours are kept; a translucent colour leaves the widget transparent. An
    // opaque paint event must cover every pixel itself.
    backdrop_ = colour.isValid() && colour.alpha() == 255 ? colour : QColor();
    setAttribute(Qt::WA_OpaquePaintEvent, backdrop_.isValid());
    // Dropping the cached face makes the next paint refill it with the new backdrop.
    face_ = QPixmap();
    update();
}

QSize CircleSpeed::sizeHint() const
{
    return QSize(boxSize + 2 * margin, boxSize + 2 * margin);
}

void CircleSpeed::paintEvent(QPaintEvent *)
{
    // One painter serves both layers, so the face and the ticks come from the same frame.
    const SpeedPainter frame = painter();
    const qreal dpr = devicePixelRatioF();
    // The face is rebuilt only when it is missing, when the status has changed, or when the pixel
    // ratio has changed.
    if (face_.isNull() || faceStatus_ != status_ || face_.devicePixelRatio() != dpr) {
        face_ = QPixmap(size() * dpr);
        face_.setDevicePixelRatio(dpr);
        face_.fill(backdrop_.isValid() ? backdrop_ : QColor(Qt::transparent));
        QPainter fp(&face_);
        frame.paintFace(fp, box());
        faceStatus_ = status_;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, face_);
    frame.paintTicks(p, box());
}

} // namespace mirel
