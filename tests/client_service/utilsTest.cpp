#include "service/utils.h"

#include "fakeClock.h"

#include <QTimeZone>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace mirel;

namespace {

// Runs the tests in a zone eight hours east of UTC, so a text read in the
// wrong zone gives the wrong answer, and a clock the test sets.
class StopTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldTz = qgetenv("TZ");
        qputenv("TZ", "Asia/Shanghai");
        tzset();
    }
    void TearDown() override
    {
        if (oldTz.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        tzset();
    }
    void nowIs(const QDateTime &t)
    {
        if (clock)
            clock->setNow(t);
        else
            clock.emplace(t);
    }
    static QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
    {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
    }
    QByteArray oldTz;
    std::optional<test::FakeClock> clock;
};

} // namespace

TEST_F(StopTime, ZoneIsReallyEastOfUtc)
{
    // Guards the other cases: they mean something only with an offset zone.
    EXPECT_EQ(QDateTime(QDate(2024, 3, 5), QTime(8, 0), Qt::LocalTime).toUTC(), utc(2024, 3, 5, 0, 0, 0));
}

TEST_F(StopTime, ComparesWithTheCurrentTime)
{
    struct Case {
        const char *stop;
        QDateTime now;
        bool valid;
    } cases[] = {
        // local wall time, no zone (local = UTC+8)
        {"2024-03-05 08:00:00", utc(2024, 3, 5, 0, 0, 0), true},        // equal
        {"2024-03-05 08:00:00", utc(2024, 3, 5, 0, 0, 0, 1), false},    // instants, not seconds
        {"2024-03-05 08:00:00", utc(2024, 3, 5, 0, 0, 0, 999), false},
        {"2024-03-05 08:00:00", utc(2024, 3, 5, 0, 0, 1), false},
        {"2024-03-05T08:00:00", utc(2024, 3, 4, 23, 59, 59), true},
        {"2024-03-05T08:00", utc(2024, 3, 4, 23, 59, 59, 999), true},
        {"2024-03-05T08:00", utc(2024, 3, 5, 0, 0, 0, 500), false},
        {"2024-03-05T08:00", utc(2024, 3, 5, 0, 0, 1), false},
        // a date alone: local midnight at the start of the day
        {"2024-03-05", utc(2024, 3, 4, 15, 59, 59), true},
        {"2024-03-05", utc(2024, 3, 4, 16, 0, 0), true},
        {"2024-03-05", utc(2024, 3, 4, 16, 0, 0, 1), false},
        {"2024-03-05", utc(2024, 3, 4, 16, 0, 1), false},
        {"2024-03-05", utc(2024, 3, 5, 3, 0, 0), false}, // still 5 March in UTC, ended locally
        // an instant in UTC or with an offset, whatever the local zone
        {"2024-03-05T08:00:00Z", utc(2024, 3, 5, 7, 0, 0), true},
        {"2024-03-05T08:00:00Z", utc(2024, 3, 5, 8, 0, 0), true},
        {"2024-03-05T08:00:00Z", utc(2024, 3, 5, 8, 0, 0, 1), false},
        {"2024-03-05T08:00:00Z", utc(2024, 3, 5, 8, 0, 1), false},
        {"2024-03-05T08:00:00+02:00", utc(2024, 3, 5, 6, 0, 0), true},
        {"2024-03-05T08:00:00+02:00", utc(2024, 3, 5, 6, 0, 1), false},
        {"2024-03-05T08:00:00-0130", utc(2024, 3, 5, 9, 30, 0), true},
        {"2024-03-05T08:00:00-0130", utc(2024, 3, 5, 9, 30, 1), false},
        {"2024-03-05 08:00:00z", utc(2024, 3, 5, 8, 0, 0), true},
        // fractions count when given
        {"2024-03-05T08:00:00.250Z", utc(2024, 3, 5, 8, 0, 0, 250), true},
        {"2024-03-05T08:00:00.250Z", utc(2024, 3, 5, 8, 0, 0, 251), false},
        {"20240305T080000Z", utc(2024, 3, 5, 8, 0, 0), true},
        {"20240305T080000Z", utc(2024, 3, 5, 8, 0, 1), false},
        // across a year
        {"2030-01-01 00:00:00", utc(2026, 12, 15, 0, 0, 0), true},
        {"2023-12-31 23:59:59", utc(2026, 12, 15, 0, 0, 0), false},
    };
    for (const Case &c : cases) {
        nowIs(c.now.toLocalTime());
        EXPECT_EQ(Utils::compareStopTime(c.stop), c.valid) << c.stop << " at " << c.now.toString(Qt::ISODateWithMs).toStdString();
    }
}

TEST_F(StopTime, TextsThatDoNotParseReachTheCaller)
{
    const char *bad[] = {"",         "null",          "2024-13-01",          "2024-02-30",
                         "2024-03-05T25:00:00", "2024-03-05T08:61", "05/03/2024", "2024-03-05X08:00",
                         "2024-03-05T08:00:00+25:00", "2024-03-05Z", " 2024-03-05", "2024-3-5"};
    nowIs(utc(2024, 3, 5, 0, 0, 0));
    for (const char *text : bad) {
        EXPECT_THROW(Utils::compareStopTime(text), DateTimeFormatError) << text;
    }
    // The error is a runtime_error, so a caller catching those sees it.
    EXPECT_THROW(Utils::compareStopTime("nope"), std::runtime_error);
}

TEST_F(StopTime, RealClockIsUsedWithoutAReplacement)
{
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime now = Clock::current().now();
    EXPECT_LE(before.msecsTo(now), 60000);
    EXPECT_GE(before.msecsTo(now), 0);
    EXPECT_TRUE(Utils::compareStopTime("9999-12-31"));
    EXPECT_FALSE(Utils::compareStopTime("2000-01-01T00:00:00Z"));
}
