// The real ping program, run inside a test namespace.

#include "consoleCapture.h"
#include "coroTest.h"
#include "fakeApi.h"
#include "netns.h"
#include "override.h"

#include "pages/home/homeService.h"
#include "rootTest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace mirel;
using mirel::test::FakeApi;
using mirel::test::NetNs;
using mirel::test::runTask;

namespace {

// The ping program run inside the namespace while it lives.
struct PingCommandIn {
    explicit PingCommandIn(const NetNs &ns) : command(homeService::pingCommandSeam(), ns.wrap({"ping"})) {}
    mirel::test::Override command;
};

} // namespace

ROOT_TEST(SystemPing, ReadsTheEchoTimeOrNothing)
{
    NetNs ns(QStringLiteral("png"));
    PingCommandIn in(ns);
    const std::optional<double> local = runTask(homeService::systemPing("127.0.0.1"), 10s);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, 0);
    // No route there inside the namespace: no echo, no failure.
    EXPECT_FALSE(runTask(homeService::systemPing("10.250.0.1"), 10s).has_value());
    // An address that looks like an option is not taken as one.
    EXPECT_FALSE(runTask(homeService::systemPing("-f"), 10s).has_value());
}

TEST(SystemPing, MissingProgramFails)
{
    mirel::test::Override command(homeService::pingCommandSeam(), {"/nonexistent/ping"});
    EXPECT_THROW(runTask(homeService::systemPing("127.0.0.1"), 10s), PingUnavailable);
}

ROOT_TEST(SystemPing, ChoosesTheLineThatAnswers)
{
    // The kernel here has no netem, so real delays cannot be made; the
    // fastest-line rule is covered with recorded pings. This runs the real
    // program through the line choice: only the second line answers.
    NetNs ns(QStringLiteral("pc"));
    FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/line/group/list",
              FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "10.250.0.1"}, {"port", 4000}},
                                                    QJsonObject{{"line_ip", "127.0.0.1"}, {"port", 4001}}}));
    PingCommandIn in(ns);
    mirel::test::Override ping(homeService::pingSeam(), nullptr);
    mirel::test::ConsoleCapture console;

    const Line chosen = runTask(homeService::getServerline("3", "c"), 30s);
    EXPECT_EQ(chosen.lineAddress, "127.0.0.1");
    EXPECT_EQ(chosen.port, 4001);
    EXPECT_TRUE(console.lines().contains("selectedLine: 127.0.0.1, Ping: 0.0 ms, dns: null"))
        << console.lines().join('|').toStdString();
}
