// The carousel on a clock the test moves: tick timing, positions, dots,
// empty and single lists, swipes past the end, disposal, what it draws, and
// the personal centre's banner carousel.
#include "widgets/swiper.h"

#include "pages/users/userPage.h"
#include "service/appSettings.h"
#include "service/keepAliveWrapper.h"
#include "service/storage.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "fakeClock.h"
#include "override.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

QStringList urls(int n)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QStringLiteral("qrc:/assets/img/logo2.png");
    return l;
}

// A carousel on a clock of its own.
struct Fixture {
    explicit Fixture(int n) : swiper(std::make_unique<Swiper>(600, 300, urls(n)))
    {
        swiper->resize(600, 300);
    }
    // One tick and the page animation it starts, run to its end.
    void tickAndSettle()
    {
        clock.advance(std::chrono::milliseconds(Swiper::tickMs));
        ASSERT_TRUE(test::waitUntil([&] { return !swiper->pageController()->isAnimating(); }, 2s));
    }
    test::FakeClock clock;
    std::unique_ptr<Swiper> swiper;
};

} // namespace

TEST(Swiper, TicksEveryFiveSecondsAndWrapsToTheFirstPage)
{
    Fixture f(4);
    EXPECT_EQ(f.clock.running().value(0), 5000ms);
    EXPECT_EQ(f.swiper->currentIndex(), 0);
    f.clock.advance(4999ms);
    EXPECT_EQ(f.clock.fired(), 0) << "the first tick comes 5 s after set-up";

    const int expected[] = {1, 2, 3, 0, 1};
    for (int want : expected) {
        f.tickAndSettle();
        EXPECT_EQ(f.swiper->currentIndex(), want);
        EXPECT_DOUBLE_EQ(f.swiper->pageController()->position(), want) << "list positions, not onward pages";
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f.swiper->dotColor(i), i == want ? QColor(0x21, 0x96, 0xF3) : QColor(0x9E, 0x9E, 0x9E));
    }
}

TEST(Swiper, BackFromTheLastPageCrossesThePagesBetween)
{
    Fixture f(4);
    f.swiper->pageController()->jumpTo(3);
    ASSERT_EQ(f.swiper->currentIndex(), 3);
    QList<int> seen;
    QObject::connect(f.swiper->pageController(), &PageController::pageChanged, [&](int p) { seen << p; });
    f.tickAndSettle();
    EXPECT_EQ(seen, (QList<int>{2, 1, 0}));
    EXPECT_EQ(f.swiper->currentIndex(), 0);
}

TEST(Swiper, SwipedPastTheEndTheTickComesBackWithinTheList)
{
    struct Case {
        int n;
        double swipedTo;
        int index;
        int next;
    };
    const Case cases[] = {{4, 5, 1, 2}, {4, 7, 3, 0}, {4, 8, 0, 1}, {3, 10, 1, 2}};
    for (const Case &c : cases) {
        Fixture f(c.n);
        f.swiper->pageController()->jumpTo(c.swipedTo);
        EXPECT_EQ(f.swiper->currentIndex(), c.index) << c.n << " " << c.swipedTo;
        EXPECT_EQ(f.swiper->nextPosition(), c.next);
        f.tickAndSettle();
        EXPECT_DOUBLE_EQ(f.swiper->pageController()->position(), c.next);
    }
}

TEST(Swiper, OnePageStaysAndAnEmptyListDoesNothing)
{
    Fixture one(1);
    one.tickAndSettle();
    one.tickAndSettle();
    EXPECT_EQ(one.swiper->currentIndex(), 0);
    EXPECT_DOUBLE_EQ(one.swiper->pageController()->position(), 0);

    Fixture none(0);
    EXPECT_TRUE(none.swiper->pages().isEmpty());
    EXPECT_EQ(none.swiper->nextPosition(), -1);
    none.tickAndSettle();
    EXPECT_EQ(none.clock.fired(), 1);
    EXPECT_FALSE(none.swiper->pageController()->isAnimating());
    EXPECT_EQ(none.swiper->currentIndex(), 0);
    EXPECT_EQ(none.swiper->height(), 300) << "an empty band 300 high";
}

TEST(Swiper, DisposalStopsTheTicks)
{
    test::FakeClock clock;
    auto *swiper = new Swiper(600, 300, urls(2));
    ASSERT_EQ(clock.activeTimers(), 1);
    delete swiper;
    EXPECT_EQ(clock.activeTimers(), 0);
}

namespace {

// Pictures of one colour each, served over TLS by a fake of the web site whose
// CA only the client's trust configuration knows.
struct Pictures {
    Pictures() { site.installSettings(); }
    // The site's address, ending in "/".
    QString base() const { return QStringLiteral("https://127.0.0.1:%1/").arg(site.port()); }
    QStringList write(const QStringList &names, const QList<QColor> &colors)
    {
        QStringList list;
        for (int i = 0; i < names.size(); ++i) {
            QImage img(60, 30, QImage::Format_RGB32);
            img.fill(colors[i]);
            QByteArray png;
            QBuffer out(&png);
            out.open(QIODevice::WriteOnly);
            img.save(&out, "PNG");
            site.route("GET", "/" + names[i], test::FakeApi::text(200, png, "image/png"));
            list << base() + names[i];
        }
        return list;
    }
    test::FakeApi site;
};

const QColor red(0xE0, 0x20, 0x20), green(0x20, 0xC0, 0x40), yellow(0xF0, 0xD0, 0x10), white(0xFF, 0xFF, 0xFF);

bool allLoaded(const Swiper &s)
{
    return std::all_of(s.pages().begin(), s.pages().end(), [](const ImagePage *p) { return p->isLoaded(); });
}

// The colour at a point, as "#rrggbb" so that a failure reads well.
std::string at(const QImage &shot, int x, int y)
{
    return shot.pixelColor(x, y).name().toStdString();
}

std::string hex(const QColor &c)
{
    return c.name().toStdString();
}

// The centre of dot i of n across a carousel 600 wide: 20 a dot, the row
// centred, the dots 2 above the pages' bottom edge.
QPoint dotCentre(int i, int n)
{
    return {(600 - n * 20) / 2 + i * 20 + 10, 300 - 2 - 10};
}

} // namespace

TEST(Swiper, ShowsThePictureOfEachPositionAndTheDotOfTheCurrentPage)
{
    Pictures pictures;
    const QStringList list = pictures.write({"a.png", "b.png", "c.png"}, {red, green, yellow});
    test::FakeClock clock;
    Swiper swiper(600, 300, list);
    swiper.resize(600, 300);
    ASSERT_TRUE(test::waitUntil([&] { return allLoaded(swiper); }, 5s));
    ASSERT_EQ(swiper.pages().size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(swiper.pages()[i]->url(), list[i]) << "one page per URL, in list order";

    auto expectShown = [&](const QColor &picture, int currentDot, const char *what) {
        const QImage shot = swiper.grab().toImage();
        EXPECT_EQ(at(shot, 300, 150), hex(picture)) << what;
        EXPECT_EQ(at(shot, 10, 10), hex(picture)) << what << ": the picture covers the page";
        for (int i = 0; i < 3; ++i) {
            const QPoint c = dotCentre(i, 3);
            EXPECT_EQ(at(shot, c.x(), c.y()), i == currentDot ? "#2196f3" : "#9e9e9e")
                << what << ": dot " << i;
        }
    };
    expectShown(red, 0, "at first");
    clock.advance(std::chrono::milliseconds(Swiper::tickMs));
    ASSERT_TRUE(test::waitUntil([&] { return !swiper.pageController()->isAnimating(); }, 2s));
    expectShown(green, 1, "after one tick");

    // Halfway through a swipe past the end: position 4 (page 1) on the left,
    // position 5 (page 2) coming in on the right.
    swiper.pageController()->jumpTo(4.5);
    const QImage shot = swiper.grab().toImage();
    EXPECT_EQ(at(shot, 100, 150), hex(green));
    EXPECT_EQ(at(shot, 500, 150), hex(yellow));
    swiper.pageController()->jumpTo(6);
    expectShown(red, 0, "position 6 of 3 pages");
}

TEST(Swiper, AnEmptyListShowsNoDots)
{
    test::FakeClock clock;
    Swiper swiper(600, 300, {});
    swiper.resize(600, 300);
    const QImage shot = swiper.grab().toImage();
    for (int i = 0; i < 4; ++i) {
        const QPoint c = dotCentre(i, 4);
        EXPECT_EQ(at(shot, c.x(), c.y()), at(shot, 300, 150)) << "nothing drawn where a dot would be";
    }
    clock.advance(std::chrono::milliseconds(Swiper::tickMs));
    EXPECT_EQ(swiper.grab().toImage(), shot) << "a tick changes nothing";
}

// The personal centre's banners: its four pictures in order under the web
// site's address, in a carousel kept alive by its wrapper, which the page's
// rebuild with the stored record keeps with its position.
TEST(Swiper, TheBannerCarouselOfThePersonalCentre)
{
    Pictures pictures;
    const QStringList names = {"upload/custom/goumai01.png", "upload/custom/lunbo01.png", "upload/custom/lunbo02.png",
                               "upload/custom/lunbo03.png"};
    const QStringList list = pictures.write(names, {red, green, yellow, white});
    AppSettings site = AppSettings::current();
    site.webSite = pictures.base();
    std::optional<test::Override> settings;
    settings.emplace(AppSettings::seam(), site);
    Storage::setData("userinfo", QJsonObject{{"username", "13800000000"}, {"nickname", "n"}});

    UserPage page;
    settings.reset();
    EXPECT_EQ(page.state()->bannerUrls(), list);
    QPointer<Swiper> swiper = page.findChild<Swiper *>();
    ASSERT_TRUE(swiper);
    auto *wrapper = qobject_cast<KeepAliveWrapper *>(swiper->parentWidget());
    ASSERT_NE(wrapper, nullptr) << "the carousel sits in its keep-alive wrapper";
    EXPECT_EQ(wrapper->child(), swiper.data());
    EXPECT_TRUE(KeepAliveWrapper::wantsKeepAlive(wrapper->parentWidget())) << "its band asks to be kept";
    ASSERT_EQ(swiper->pages().size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(swiper->pages()[i]->url(), list[i]);
    EXPECT_TRUE(swiper->ticks()->isActive());

    // A tick, while the stored record is read and the page rebuilds with it.
    swiper->tick();
    auto *name = page.findChild<QLabel *>("displayName");
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !swiper || (!swiper->pageController()->isAnimating() && name->text() == "13800***000"); }, 2s));
    ASSERT_TRUE(swiper) << "the rebuild keeps the carousel";
    EXPECT_EQ(page.findChild<Swiper *>(), swiper.data());
    EXPECT_EQ(swiper->currentIndex(), 1) << "and its position";
    EXPECT_TRUE(swiper->ticks()->isActive()) << "and its timer";
    page.resize(900, 600);
    page.show();
    ASSERT_TRUE(test::waitUntil([&] { return allLoaded(*swiper); }, 5s));
    ASSERT_GT(swiper->width(), 0);
    EXPECT_EQ(at(swiper->grab().toImage(), swiper->width() / 2, 150), hex(green)) << "the second banner";
    Storage::removeData("userinfo");
}
