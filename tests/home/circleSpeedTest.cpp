// The speed gauge drawn to an image: the faces told apart at the pixels that
// differ, the ticks and their gradient, nothing clipped; and its controller,
// which runs only while the ring turns.
#include "widgets/circleSpeed.h"

#include "coroTest.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// The gauge's box in a 300 x 300 image, with room beyond the ticks.
constexpr QPointF kCentre{150, 150};

QImage draw(qreal rotation, int status)
{
    QImage img(300, 300, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    SpeedPainter(rotation, status).paint(p, QRectF(50, 50, 200, 200));
    p.end();
    return img;
}

QColor at(const QImage &img, QPointF offset)
{
    const QPoint px = (kCentre + offset).toPoint();
    return img.pixelColor(px);
}

// The most opaque pixel around a point on a thin line; its colour unmixed.
QColor onLine(const QImage &img, QPointF point)
{
    QColor best(Qt::transparent);
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor c = img.pixelColor(QPoint(int(std::floor(point.x())) + dx, int(std::floor(point.y())) + dy));
            if (c.alpha() > best.alpha())
                best = c;
        }
    return best;
}

bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

int differingPixels(const QImage &a, const QImage &b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.alpha() - q.alpha()) > 8 || !near(p, q, 8))
                ++n;
        }
    return n;
}

QPointF polar(qreal degrees, qreal radius)
{
    const qreal a = degrees * M_PI / 180;
    return kCentre + radius * QPointF(std::cos(a), std::sin(a));
}

} // namespace

TEST(SpeedPainter, FacesDifferOnlyInTheirMouth)
{
    struct Case {
        int status;
        QColor at35;  // 35 below the centre: inside the red mouth only
        QColor at42;  // 42 below: inside the smile only
    };
    const Case cases[] = {
        {0, SpeedPainter::face, SpeedPainter::smile},
        {1, SpeedPainter::redMouth, SpeedPainter::face},
        {3, SpeedPainter::face, SpeedPainter::face},
        {-1, SpeedPainter::face, SpeedPainter::face},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        const QImage img = draw(0, c.status);
        EXPECT_EQ(at(img, {0, 35}), c.at35);
        EXPECT_EQ(at(img, {0, 42}), c.at42);
        // The same in every face:
        EXPECT_EQ(at(img, {0, 0}), SpeedPainter::dot);
        EXPECT_EQ(at(img, {0, 10}), SpeedPainter::face) << "the dot has radius 8";
        EXPECT_EQ(at(img, {-50, -20}), SpeedPainter::eyes);
        EXPECT_EQ(at(img, {50, -20}), SpeedPainter::eyes);
        EXPECT_EQ(at(img, {-39, -20}), SpeedPainter::face) << "eyes have radius 10";
        EXPECT_EQ(at(img, {-70, 0}), SpeedPainter::face);
        EXPECT_EQ(at(img, {-90, 0}), SpeedPainter::rim) << "the rim covers r - 15 to r + 15";
        EXPECT_EQ(at(img, {-110, 0}), SpeedPainter::rim);
    }
    // The smile runs from 30 to 150 degrees: not at its chord's ends.
    const QImage smile = draw(0, 0);
    EXPECT_EQ(at(smile, {0, 37}), SpeedPainter::face);
    EXPECT_EQ(at(smile, {30, 42}), SpeedPainter::face);
}

TEST(SpeedPainter, TicksStandAtTheirAnglesBeyondTheBox)
{
    const QImage still = draw(0, 0);
    // Tick 0 points straight right, tick 45 straight left: 14 to 40 beyond r,
    // outside the 200 x 200 box.
    for (qreal radius : {116.0, 127.0, 138.0}) {
        EXPECT_GT(onLine(still, polar(0, radius)).alpha(), 100) << radius;
        EXPECT_GT(onLine(still, polar(180, radius)).alpha(), 100) << radius;
    }
    EXPECT_EQ(still.pixelColor(polar(0, 145).toPoint()).alpha(), 0) << "ticks end at r + 40";
    EXPECT_LT(still.pixelColor(polar(2, 127).toPoint()).alpha(), 16) << "between two ticks";

    // Turned by 2 degrees, a tick stands where there was none.
    const QImage turned = draw(2, 0);
    EXPECT_GT(onLine(turned, polar(2, 127)).alpha(), 100);
    EXPECT_LT(turned.pixelColor(polar(0, 127).toPoint()).alpha(), 16);
    // Half a turn maps the ring onto itself (up to rounding at a few edge
    // pixels), while 2 degrees move every tick.
    EXPECT_LE(differingPixels(draw(180, 0), still), 10);
    EXPECT_GT(differingPixels(turned, still), 1000);
}

TEST(SpeedPainter, TheGradientBelongsToTheBox)
{
    // Turned by 2 degrees, ticks point straight up and down: beyond r the
    // gradient holds its end colours.
    const QImage img = draw(2, 0);
    EXPECT_TRUE(near(onLine(img, polar(270, 127)), SpeedPainter::tickTop)) << onLine(img, polar(270, 127)).name().toStdString();
    EXPECT_TRUE(near(onLine(img, polar(90, 127)), SpeedPainter::tickBottom)) << onLine(img, polar(90, 127)).name().toStdString();
    // At the centre's height a tick is halfway between them.
    const QColor mid = onLine(draw(0, 0), polar(0, 127));
    const QColor halfway = QColor::fromRgbF((SpeedPainter::tickTop.redF() + SpeedPainter::tickBottom.redF()) / 2,
                                            (SpeedPainter::tickTop.greenF() + SpeedPainter::tickBottom.greenF()) / 2,
                                            (SpeedPainter::tickTop.blueF() + SpeedPainter::tickBottom.blueF()) / 2);
    EXPECT_TRUE(near(mid, halfway, 10)) << mid.name().toStdString();
}

TEST(CircleSpeed, TheControllerRunsOnlyWhileTheRingTurns)
{
    CircleSpeed gauge(0, 0);
    EXPECT_FALSE(gauge.state()->isRunning()) << "a still gauge costs nothing";
    EXPECT_EQ(gauge.painter().rotation(), 0);

    gauge.set(360, 3);
    EXPECT_TRUE(gauge.state()->isRunning());
    ASSERT_TRUE(test::waitUntil([&] { return gauge.state()->value() > 0.3; }));
    const qreal before = gauge.state()->value();
    gauge.set(360, 1); // a change of status keeps the phase
    EXPECT_TRUE(gauge.state()->isRunning());
    EXPECT_GE(gauge.state()->value(), before);
    EXPECT_EQ(gauge.painter().status(), 1);

    gauge.set(0, 1);
    EXPECT_FALSE(gauge.state()->isRunning());
    EXPECT_EQ(gauge.painter().rotation(), 0);
}

TEST(CircleSpeed, HalfwayThroughACycleTheRingIsTurnedHalfATurn)
{
    CircleSpeed gauge(360, 3);
    gauge.state()->holdAt(0.5);
    EXPECT_EQ(gauge.painter().rotation(), 180);
    EXPECT_EQ(gauge.painter().status(), 3);
    EXPECT_EQ(gauge.box(), QRectF(40, 40, 200, 200));
    EXPECT_EQ(gauge.size(), QSize(280, 280)) << "room for the ticks beyond the box";
}

TEST(CircleSpeed, WithABackdropTheWidgetShowsTheFrameOverIt)
{
    const QColor backdrop(0x20, 0x1E, 0x2E);
    for (int status : {0, 1, 3}) {
        CircleSpeed gauge(360, status);
        gauge.setBackdrop(backdrop);
        gauge.state()->holdAt(0.25);
        const QImage shown = gauge.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage expected(gauge.size(), QImage::Format_RGB32);
        expected.fill(backdrop);
        QPainter p(&expected);
        SpeedPainter(90, status).paint(p, gauge.box());
        p.end();
        EXPECT_EQ(differingPixels(shown, expected), 0) << "status " << status;
        EXPECT_EQ(shown.pixelColor(1, 1), backdrop) << "the corners show the backdrop";
    }
}
