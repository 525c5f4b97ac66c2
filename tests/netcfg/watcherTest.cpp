/*
 * Tests InterfaceWatcher, which waits for a watched interface to come up, configures it once
 * through the supplied callbacks, and then reports route changes and errors. Recorder provides the
 * four callbacks (configure, error, set-up done, route change) and counts each one under a single
 * mutex. Its until() helper polls those counts with the lock held. Each test calls open before
 * watch, and some end with stop.
 */
#include "netcfgFixture.h"
#include "netcfg/interfaceWatcher.h"
#include "rootTest.h"

#include <QMutex>

using namespace mirel::test;
using namespace mirel::tunnel;
using namespace std::chrono_literals;

namespace {
// failConfigure makes the configure callback fail, so the error path can be checked.
struct Recorder {
    QMutex mutex;
    int configured = 0, setUp = 0, routeChanges = 0;
    QList<QPair<int, QString>> errors;
    bool failConfigure = false;

    InterfaceWatcher::Callbacks callbacks()
    {
        return {
            [this](QString *error, int *code) {
                QMutexLocker l(&mutex);
                ++configured;
                if (failConfigure) {
                    *error = "no addresses today";
                    *code = 10;
                    return false;
                }
                return true;
            },
            [this](int code, const QString &m) { QMutexLocker l(&mutex); errors << qMakePair(code, m); },
            [this] { QMutexLocker l(&mutex); ++setUp; },
            [this] { QMutexLocker l(&mutex); ++routeChanges; },
        };
    }
    // Evaluates f under the mutex at each poll, up to limit (5 s by default).
    template <typename F>
    bool until(F f, std::chrono::milliseconds limit = 5s)
    {
        return waitUntil([&] { QMutexLocker l(&mutex); return f(); }, limit);
    }
};
} // namespace

class WatcherTest : public NetcfgFixture {};

ROOT_TEST_F(WatcherTest, ConfiguresOnceWhenTheInterfaceComesUpThenReportsRouteChanges)
{
    local.must({"ip", "link", "set", "tn0", "down"});
    NetNsScope in(local);
    Recorder rec;
    InterfaceWatcher w;
    QString error;
    ASSERT_TRUE(w.open(&error));
    w.watch(tunIndex, rec.callbacks(), 20s);
    spin(300ms);
    // No configure while the interface stays down, even after 300 ms.
    EXPECT_EQ(rec.configured, 0);  // still down
    local.must({"ip", "link", "set", "tn0", "up"});
    ASSERT_TRUE(rec.until([&] { return rec.setUp == 1; }));
    EXPECT_EQ(rec.configured, 1);
    // A route added on another device (up0) must still be reported as a route change.
    local.must({"ip", "route", "add", "203.0.113.0/24", "dev", "up0"});
    EXPECT_TRUE(rec.until([&] { return rec.routeChanges > 0; }));
    local.must({"ip", "link", "set", "tn0", "down"});
    local.must({"ip", "link", "set", "tn0", "up"});
    spin(200ms);
    w.stop();
    EXPECT_EQ(rec.configured, 1);
    EXPECT_TRUE(rec.errors.isEmpty());
}

ROOT_TEST_F(WatcherTest, ReportsAnInterfaceThatNeverAppearsAndAFailedSetUp)
{
    NetNsScope in(local);
    {
        Recorder rec;
        InterfaceWatcher w;
        ASSERT_TRUE(w.open(nullptr));
        // This index belongs to no interface. The 400 ms limit produces code 3 with the fixed
        // one-minute message, whatever limit was passed.
        w.watch(0x7ffffff0u, rec.callbacks(), 400ms);
        ASSERT_TRUE(rec.until([&] { return !rec.errors.isEmpty(); }));
        EXPECT_EQ(rec.errors.front().first, 3);
        EXPECT_EQ(rec.errors.front().second, "TCP/IP interface for adapter did not appear after one minute");
        EXPECT_EQ(rec.setUp, 0);
    }
    {
        Recorder rec;
        rec.failConfigure = true;
        InterfaceWatcher w;
        ASSERT_TRUE(w.open(nullptr));
        w.watch(tunIndex, rec.callbacks(), 20s);
        ASSERT_TRUE(rec.until([&] { return !rec.errors.isEmpty(); }));
        EXPECT_EQ(rec.errors.front(), qMakePair(10, QString("no addresses today")));
        EXPECT_EQ(rec.setUp, 0);
    }
}

ROOT_TEST_F(WatcherTest, ReportsAnInterfaceThatGoesAwayAfterItsSetUp)
{
    NetNsScope in(local);
    Recorder rec;
    InterfaceWatcher w;
    ASSERT_TRUE(w.open(nullptr));
    w.watch(tunIndex, rec.callbacks(), 20s);
    ASSERT_TRUE(rec.until([&] { return rec.setUp == 1; }));
    // Deleting tn0 after set-up produces exactly one code-3 error with goneMessage(), and stop
    // adds no further error.
    local.must({"ip", "link", "del", "tn0"});
    ASSERT_TRUE(rec.until([&] { return !rec.errors.isEmpty(); }));
    EXPECT_EQ(rec.errors.front(), qMakePair(3, InterfaceWatcher::goneMessage()));
    w.stop();
    EXPECT_EQ(rec.errors.size(), 1);
}
