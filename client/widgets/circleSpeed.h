#pragma once
// The speed gauge: a dark face with rim, centre dot, eyes and a mouth by
// connection state, inside a ring of 90 gradient ticks that turns once a
// second while angle is not 0. The face sits in a 200 x 200 box; the ticks
// reach 40 beyond it, so the widget keeps that room around the box.

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

class QPainter;
class QVariantAnimation;

namespace mirel {

// Draws one frame of the gauge into a box; no clipping.
class SpeedPainter {
public:
    static inline const QColor face{0xFF201E2E};
    static inline const QColor rim{0xFF1A1825};
    static inline const QColor dot{0xFF9E9E9E};
    static inline const QColor eyes{0xFF171623};
    static inline const QColor smile{0xFF171623};
    static inline const QColor redMouth{0xFFF44336};
    static inline const QColor tickTop{0xFF2196F3};
    static inline const QColor tickBottom{0xFF9C27B0};
    static constexpr int tickCount = 90;
    static constexpr qreal tickInner = 14;  // beyond r
    static constexpr qreal tickOuter = 40;  // beyond r

    SpeedPainter(qreal rotation, int status) : rotation_(rotation), status_(status) {}

    qreal rotation() const { return rotation_; }
    int status() const { return status_; }

    // box: the gauge's box in the painter's coordinates.
    void paint(QPainter &painter, const QRectF &box) const;
    // The two layers of paint(): what never moves, and the tick ring.
    void paintFace(QPainter &painter, const QRectF &box) const;
    void paintTicks(QPainter &painter, const QRectF &box) const;

private:
    qreal rotation_;
    int status_;
};

// Owns the gauge's one-second repeating controller. It runs only while the
// ring turns (angle not 0): a still gauge is not repainted.
class CircleSpeedState : public QObject {
    Q_OBJECT
public:
    explicit CircleSpeedState(QObject *parent = nullptr);
    ~CircleSpeedState() override;

    qreal value() const;        // the controller's value, 0 to 1
    bool isRunning() const;
    // Follows the gauge's angle: runs while it is not 0, keeping its phase
    // when the angle or status merely changes.
    void follow(qreal angle);
    // Tests: stop the controller at a value.
    void holdAt(qreal value);

signals:
    void ticked();

private:
    QVariantAnimation *controller_;
    qreal held_ = -1;
};

class CircleSpeed : public QWidget {
    Q_OBJECT
public:
    static constexpr int boxSize = 200;
    static constexpr int margin = 40;

    explicit CircleSpeed(qreal angle = 0, int status = 0, QWidget *parent = nullptr);

    qreal angle() const { return angle_; }
    int status() const { return status_; }
    // Takes effect at the next frame; the controller is not restarted.
    void set(qreal angle, int status);

    CircleSpeedState *state() const { return state_; }
    // The painter of the frame shown now.
    SpeedPainter painter() const;
    // The 200 x 200 box within the widget.
    QRectF box() const;
    // The colour that lies behind the gauge. Once it is given the gauge paints
    // it itself and is opaque, so nothing behind it repaints at each frame.
    void setBackdrop(const QColor &colour);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    qreal angle_;
    int status_;
    CircleSpeedState *state_;
    // The face drawn once per status: only the ticks are drawn every frame.
    QPixmap face_;
    int faceStatus_ = 0;
    QColor backdrop_;                               // invalid: transparent
};

} // namespace mirel
