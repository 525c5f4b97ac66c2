// The carousel on a clock the test moves: tick timing, positions, dots,
// empty and single lists, swipes past the end, and disposal.
#include "widgets/swiper.h"

#include "coroTest.h"

#include <gtest/gtest.h>

#include <memory>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

struct ClockState {
    int interval = 0;
    int elapsed = 0;
    bool active = false;
    int ticks = 0;
    std::function<void()> tick;
};

class ManualTicks : public TickSource {
public:
    explicit ManualTicks(std::shared_ptr<ClockState> s) : state(std::move(s)) {}
    ~ManualTicks() override { state->active = false; }
    void start(int intervalMs, std::function<void()> tick) override
    {
        state->interval = intervalMs;
        state->tick = std::move(tick);
        state->active = true;
        state->elapsed = 0;
    }
    void stop() override
    {
        state->active = false;
        state->tick = nullptr;
    }
    bool isActive() const override { return state->active; }
    std::shared_ptr<ClockState> state;
};

// Moves the clock on, firing every tick that falls due.
void advance(ClockState &c, int ms)
{
    for (int t = 0; t < ms; ++t) {
        if (!c.active)
            return;
        if (++c.elapsed % c.interval == 0) {
            ++c.ticks;
            c.tick();
        }
    }
}

QStringList urls(int n)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QStringLiteral("qrc:/assets/img/logo2.png");
    return l;
}

struct Fixture {
    explicit Fixture(int n) : clock(std::make_shared<ClockState>())
    {
        swiper = std::make_unique<Swiper>(600, 300, urls(n), nullptr, new ManualTicks(clock));
        swiper->resize(600, 300);
    }
    // One tick and the page animation it starts, run to its end.
    void tickAndSettle()
    {
        advance(*clock, Swiper::tickMs);
        ASSERT_TRUE(test::waitUntil([&] { return !swiper->pageController()->isAnimating(); }, 2s));
    }
    std::shared_ptr<ClockState> clock;
    std::unique_ptr<Swiper> swiper;
};

} // namespace

TEST(Swiper, TicksEveryFiveSecondsAndWrapsToTheFirstPage)
{
    Fixture f(4);
    EXPECT_EQ(f.clock->interval, 5000);
    EXPECT_EQ(f.swiper->currentIndex(), 0);
    advance(*f.clock, 4999);
    EXPECT_EQ(f.clock->ticks, 0) << "the first tick comes 5 s after set-up";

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
    EXPECT_EQ(none.clock->ticks, 1);
    EXPECT_FALSE(none.swiper->pageController()->isAnimating());
    EXPECT_EQ(none.swiper->currentIndex(), 0);
    EXPECT_EQ(none.swiper->height(), 300) << "an empty band 300 high";
}

TEST(Swiper, PagesComeFromTheListAtCreationAndDisposalStopsTheTicks)
{
    QStringList list = urls(2);
    auto clock = std::make_shared<ClockState>();
    auto *swiper = new Swiper(600, 300, list, nullptr, new ManualTicks(clock));
    list << "qrc:/assets/img/welcom.png";
    EXPECT_EQ(swiper->pages().size(), 2);
    EXPECT_TRUE(swiper->pages()[0]->isLoaded());
    ASSERT_TRUE(clock->active);
    delete swiper;
    EXPECT_FALSE(clock->active);
}
