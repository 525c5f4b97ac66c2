// The connect road: line list, best line, checks, connect and disconnect,
// against the fake API, a fake line server and a recording plugin.

#include "consoleCapture.h"
#include "coroTest.h"
#include "fakeApi.h"
#include "fakeClock.h"
#include "fakeLineServer.h"
#include "netns.h"
#include "override.h"
#include "recordingPlugin.h"

#include "models/line_server_model.h"
#include "pages/home/homeService.h"
#include "pages/login/loginService.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "json/jsonText.h"
#include "service/navigator.h"
#include "service/storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QCoroTimer>
#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using namespace mirel;
using mirel::test::ConsoleCapture;
using mirel::test::FakeApi;
using mirel::test::FakeLineServer;
using mirel::test::FakeResponse;
using mirel::test::Override;
using mirel::test::RecordingPlugin;
using mirel::test::runTask;
using mirel::test::waitUntil;

namespace {

// The line-list endpoint; tests route it on the fake API and read back the requests that were sent
// to it.
const QString kLinePath = QStringLiteral("/api/user/line/group/list");

// Builds one line-list entry as the API sends it. The dns key is written only when one is given,
// so a test can tell an absent DNS apart from an empty one.
QJsonObject lineJson(const QString &ip, int port = 4000, std::optional<QString> dns = std::nullopt)
{
    QJsonObject o{{"line_ip", ip}, {"port", port}};
    if (dns)
        o.insert("dns", *dns);
    return o;
}

// The parsed counterpart of lineJson, used for expected values and to set the chosen line
// directly.
Line makeLine(const QString &ip, int port, std::optional<QString> dns = std::nullopt)
{
    Line l;
    l.lineAddress = ip;
    l.port = port;
    l.dns = std::move(dns);
    return l;
}

// Listening on port 0 lets the system pick a free port, and the probe is then closed, leaving a
// local port where a connection is refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// One object stands in for both the navigator and the toaster and records every call, so a test
// can check whether a flow used routes, toasts or tray notifications.
struct RecordingUi : Navigator, Toaster {
    QStringList routes;
    QStringList toasts;
    QStringList notifications;
    void go(const QString &path) override { routes << path; }
    void show(const QString &text) override { toasts << text; }
    // The returned callback captures this, so the RecordingUi must outlive any flow that is given
    // it.
    std::function<void(const QString &)> notifier()
    {
        return [this](const QString &t) { notifications << t; };
    }
};

// Pings answered from a table of address -> whole milliseconds (absent: no
// echo); records the order and that pings never overlap.
struct RecordedPing {
    std::map<QString, std::optional<double>> times;
    QStringList asked;
    // Counts pings between their start and the end of their sleep; overlapped is set once two
    // pings run at the same time and never cleared.
    int inFlight = 0;
    bool overlapped = false;
    bool unavailable = false;

    homeService::PingFacility facility()
    {
        // The function captures this, so this object must outlive the override that installs it.
        return [this](QString address) { return ping(address); };
    }
    QCoro::Task<std::optional<double>> ping(QString address)
    {
        asked << address;
        // The throw comes before inFlight is raised, so an unavailable ping never counts as in
        // flight.
        if (unavailable)
            throw PingUnavailable("no ping program");
        if (++inFlight > 1)
            overlapped = true;
        // The short sleep is where concurrent callers could interleave; only here could inFlight
        // go above one.
        co_await QCoro::sleepFor(5ms);
        --inFlight;
        const auto it = times.find(address);
        // An address missing from the table and one mapped to nullopt both give nullopt, meaning
        // no echo.
        co_return it == times.end() ? std::nullopt : it->second;
    }
};

// Each test starts with no chosen line, none of the three keys a connect stores, a user of group 3
// with a country, and a listening fake line server. The two overrides put the recording plugin and
// the table-driven ping in force for the whole test.
class ConnectRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        api.installSettings();
        // The chosen line is shared state, so without this reset one test's choice would carry
        // into the next.
        homeService::line() = Line{};
        QSettings &store = Storage::store();
        for (const char *key : {"serverarray", "server_ip", "serve_port"})
            store.remove(key);
        Storage::replaceData("userinfo", QJsonObject{{"username", "u"}, {"nickname", "ab"}, {"sole_num", "12345"},
                                                     {"user_group_id", "3"}, {"country", "中国"}});
        // An ASSERT in SetUp stops the test before its body runs if the fake line server cannot
        // listen.
        ASSERT_TRUE(lineServer.listen());
    }
    void TearDown() override
    {
        // Let every started flow end before the fixtures go.
        waitUntil([] { return !homeService::flowsPending(); }, 10s);
    }

    // Points the chosen line at the fake line server on the loopback address, so connect flows
    // reach it.
    void chooseLocalLine(std::optional<QString> dns = std::nullopt)
    {
        homeService::line() = makeLine("127.0.0.1", lineServer.port(), std::move(dns));
    }
    // Reads a stored key as text; an absent key gives an empty text.
    QString stored(const char *key) { return Storage::store().value(key).toString(); }

    FakeApi api;
    FakeLineServer lineServer;
    RecordingPlugin plugin;
    RecordedPing ping;
    ConsoleCapture console;
    // Members are destroyed in reverse order, so these overrides are undone before the plugin and
    // the ping they point at are destroyed.
    Override pluginInForce{homeService::pluginSeam(), &plugin};
    Override pingInForce{homeService::pingSeam(), ping.facility()};
};

// A minimal user for the check tests: only the user name and the country, which decides the region
// check.
UserInfoModel user(std::optional<QString> country)
{
    UserInfoModel u;
    u.username = "u";
    u.country = std::move(country);
    return u;
}

} // namespace

// ---- models ----

TEST(LineModel, ReadsAndRefusesByType)
{
    // Each case gives a JSON map and whether reading it must throw JsonTypeError; otherwise it
    // gives the expected line, and that line must also survive toJson and fromJson unchanged.
    struct Case {
        const char *name;
        JsonMap json;
        bool throws;
        Line expected;
    } cases[] = {
        {"all fields", {{"line_ip", "10.0.0.1"}, {"port", 7000}, {"dns", "1.1.1.1"}}, false,
         makeLine("10.0.0.1", 7000, "1.1.1.1")},
        {"nulls are absent", {{"line_ip", QJsonValue::Null}, {"port", QJsonValue::Null}}, false, Line{}},
        {"unknown keys ignored", {{"line_ip", "h"}, {"extra", 1}}, false, [] { Line l; l.lineAddress = "h"; return l; }()},
        {"port as text", {{"line_ip", "h"}, {"port", "7000"}}, true, {}},
        {"port with a fraction", {{"port", 1.5}}, true, {}},
        {"port written 7000.0", *JsonMap::fromText(R"({"port":7000.0})"), true, {}},
        {"port written 7e3", *JsonMap::fromText(R"({"port":7e3})"), true, {}},
        {"port written 7000", *JsonMap::fromText(R"({"port":7000})"), false, [] { Line l; l.port = 7000; return l; }()},
        {"port beyond an int", {{"port", qint64(1) << 32}}, true, {}},
        {"address as number", {{"line_ip", 10}}, true, {}},
        {"dns as list", {{"dns", QJsonArray{"1.1.1.1"}}}, true, {}},
    };
    // The cases built with JsonMap::fromText show that the written form decides: 7000 is read as a
    // port, while 7000.0 and 7e3, equal in value, are refused, and so is 2^32, which is beyond an
    // int.
    for (const Case &c : cases) {
        if (c.throws) {
            EXPECT_THROW(Line::fromJson(c.json), JsonTypeError) << c.name;
        } else {
            const Line l = Line::fromJson(c.json);
            EXPECT_EQ(l, c.expected) << c.name;
            EXPECT_EQ(Line::fromJson(l.toJson()), l) << c.name << " round trip";
        }
    }
}

// The integer-versus-real distinction must survive a whole decoded reply: one port written as
// 7001.0, or a code written as 0.0, fails the conversion, as do a text entry, data given as an
// object, and a bare array.
TEST(LineModel, ARepliedLineListKeepsItsIntegersApartFromReals)
{
    struct Case {
        const char *text;
        bool throws;
    } cases[] = {
        {R"({"code":0,"data":[{"line_ip":"a","port":7000},{"line_ip":"b","port":7001}]})", false},
        {R"({"code":0,"data":[{"line_ip":"a","port":7000},{"line_ip":"b","port":7001.0}]})", true},
        {R"({"code":0.0,"data":[]})", true},
        {R"({"code":0,"data":[{"line_ip":"a"},"b"]})", true},
        {R"({"code":0,"data":{"line_ip":"a"}})", true},
        {R"([{"line_ip":"a"}])", true},
    };
    for (const Case &c : cases) {
        const HttpBody reply(*jsonText::decode(c.text), c.text);
        if (c.throws) {
            EXPECT_THROW(LineServerModel::fromJson(reply), JsonTypeError) << c.text;
            continue;
        }
        const LineServerModel m = LineServerModel::fromJson(reply);
        ASSERT_EQ(m.data.size(), 2);
        // Only the first case gets here; its second line has no dns, so the expected line has an
        // empty optional.
        EXPECT_EQ(m.data[1], makeLine("b", 7001, {}));
    }
}

TEST(LineModel, LineListNeedsAListOfObjects)
{
    // A missing or null data, data given as an object, a list holding a text, and a bare text all
    // throw; the last is what an HTML page becomes when read as a JSON string.
    const QJsonValue bad[] = {
        QJsonObject{{"code", 0}},
        QJsonObject{{"code", 0}, {"data", QJsonValue::Null}},
        QJsonObject{{"code", 0}, {"data", QJsonObject{{"line_ip", "h"}}}},
        QJsonObject{{"code", 0}, {"data", QJsonArray{"10.0.0.1"}}},
        QJsonValue("<html>"),
    };
    for (const QJsonValue &v : bad)
        EXPECT_THROW(LineServerModel::fromJson(v), JsonTypeError) << QJsonDocument(QJsonArray{v}).toJson().constData();

    const LineServerModel m = LineServerModel::fromJson(
        QJsonObject{{"code", 0}, {"msg", "ok"}, {"data", QJsonArray{lineJson("a"), lineJson("b")}}});
    ASSERT_EQ(m.data.size(), 2);
    EXPECT_EQ(m.data[1].lineAddress, "b");
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(LineServerModel::fromJson(m.toJson()).data, m.data);
}

// ---- line list and best line ----

TEST_F(ConnectRoad, AsksForTheGroupsWireguardLines)
{
    // The request body must be exactly the group, the line type wireguard and the country, with no
    // other keys.
    api.route("POST", kLinePath, FakeApi::envelope(0, "ok", QJsonArray{lineJson("10.0.0.1")}));
    const QList<Line> lines = runTask(homeService::getServers("7", "中国"));
    ASSERT_EQ(lines.size(), 1);
    ASSERT_EQ(api.requests(kLinePath).size(), 1);
    EXPECT_EQ(api.requests(kLinePath).first().json().toObject(),
              (QJsonObject{{"user_group_id", "7"}, {"line_type", "wireguard"}, {"country", "中国"}}));
}

// A line replaces the best one only when its time is strictly lower. For 40, 25, 25 the best drops
// to 25 at the second line, and the third's 25 is not lower, so index 1 is chosen and printed as
// 25.0 ms. Lines with no echo are skipped. When none answers, the first line is taken and "ping
// err" is printed. An empty list keeps the earlier choice.
TEST_F(ConnectRoad, ChoosesTheStrictlyFastestLine)
{
    const std::optional<double> none;
    struct Case {
        const char *name;
        QList<std::optional<double>> times; // per line a, b, c ...
        int chosen;                         // index, or -1: unchanged
        QString printed;                    // a line that must be printed
    } cases[] = {
        {"40 25 25 takes the second", {40, 25, 25}, 1, "selectedLine: 10.0.0.2, Ping: 25.0 ms, dns: null"},
        {"first of a tie", {7, 7}, 0, "selectedLine: 10.0.0.1, Ping: 7.0 ms, dns: null"},
        {"silent lines skipped", {none, 30, none, 20}, 3, "selectedLine: 10.0.0.4, Ping: 20.0 ms, dns: null"},
        {"zero counts", {3, 0}, 1, "selectedLine: 10.0.0.2, Ping: 0.0 ms, dns: null"},
        {"none answers takes the first", {none, none, none}, 0, "ping err"},
        {"empty list keeps the choice", {}, -1, "ping err"},
    };
    for (const Case &c : cases) {
        QJsonArray lines;
        ping.times.clear();
        ping.asked.clear();
        for (int i = 0; i < c.times.size(); ++i) {
            const QString ip = QStringLiteral("10.0.0.%1").arg(i + 1);
            lines.append(lineJson(ip, 4000 + i));
            ping.times[ip] = c.times[i];
        }
        api.route("POST", kLinePath, FakeApi::envelope(0, "ok", lines));
        const Line previous = makeLine("192.0.2.9", 1);
        homeService::line() = previous;
        console.clear();

        const Line result = runTask(homeService::getServerline("3", "中国"));

        const Line expected = c.chosen < 0 ? previous : Line::fromJson(lines[c.chosen].toObject());
        EXPECT_EQ(result, expected) << c.name;
        EXPECT_EQ(homeService::line(), expected) << c.name;
        EXPECT_TRUE(console.lines().contains(c.printed)) << c.name << ": " << console.lines().join('|').toStdString();
        // Each line is pinged once and one after another, so asked matches the line count and
        // overlapped stays false.
        EXPECT_EQ(ping.asked.size(), c.times.size()) << c.name;
        EXPECT_FALSE(ping.overlapped) << c.name;
    }
}

TEST_F(ConnectRoad, PrintsTheLinesDns)
{
    api.route("POST", kLinePath, FakeApi::envelope(0, "ok", QJsonArray{lineJson("10.0.0.1", 1, "9.9.9.9")}));
    // A line that has its own DNS prints that value in place of null.
    ping.times["10.0.0.1"] = 23;
    runTask(homeService::getServerline("3", "c"));
    EXPECT_TRUE(console.lines().contains("selectedLine: 10.0.0.1, Ping: 23.0 ms, dns: 9.9.9.9"));
}

TEST_F(ConnectRoad, BadLineListsLeaveTheChoiceAlone)
{
    struct Case {
        const char *name;
        FakeResponse response;
        bool throws;
    } cases[] = {
        {"data not a list", FakeApi::envelope(0, "ok", QJsonObject{{"line_ip", "10.0.0.1"}}), true},
        {"data missing", FakeApi::json(200, QJsonObject{{"code", 0}}), true},
        {"line without address", FakeApi::envelope(0, "ok", QJsonArray{lineJson("10.0.0.1"), QJsonObject{{"port", 1}}}), true},
        {"html page", FakeApi::text(200, "<html></html>", "text/html"), true},
        {"server error: no lines", FakeApi::envelope(0, "ok", QJsonArray{lineJson("10.0.0.1")}), false},
    };
    for (Case &c : cases) {
        // The server-error case shares a valid envelope, so status 500 alone must reject it; the
        // flow then returns the previous line without throwing.
        if (QByteArray(c.name).startsWith("server error"))
            c.response.status = 500;
        api.route("POST", kLinePath, c.response);
        const Line previous = makeLine("192.0.2.9", 1);
        homeService::line() = previous;
        ping.asked.clear();
        if (c.throws)
            EXPECT_ANY_THROW(runTask(homeService::getServerline("3", "c"))) << c.name;
        else
            EXPECT_EQ(runTask(homeService::getServerline("3", "c")), previous) << c.name;
        // In every case the chosen line is unchanged and no ping is sent, so a bad list is
        // rejected before the search for the best line.
        EXPECT_EQ(homeService::line(), previous) << c.name;
        EXPECT_TRUE(ping.asked.isEmpty()) << c.name;
    }
}

TEST_F(ConnectRoad, MissingPingProgramFailsTheChoice)
{
    api.route("POST", kLinePath, FakeApi::envelope(0, "ok", QJsonArray{lineJson("10.0.0.1")}));
    // Removing the ping override and pointing the ping command at a missing program makes the real
    // ping path fail to start; this must surface as PingUnavailable, not as a line with no echo.
    Override systemPing(homeService::pingSeam(), nullptr);
    Override command(homeService::pingCommandSeam(), {"/nonexistent/ping"});
    EXPECT_THROW(runTask(homeService::getServerline("3", "c")), PingUnavailable);
    // Nothing was chosen: the line reset by SetUp still has no address.
    EXPECT_FALSE(homeService::line().lineAddress);
}

TEST(PingOutput, GivesWholeMilliseconds)
{
    // Only the number after time= counts: 23.456 gives 23 and 0.045 gives 0. Output with no time=
    // value, such as a loss summary, an error or nothing at all, gives nullopt.
    struct Case {
        const char *output;
        std::optional<double> expected;
    } cases[] = {
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=23.456 ms\n", 23},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n", 0},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=25.000 ms\n", 25},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=1999 ms\n", 1999},
        {"PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n\n1 packets transmitted, 0 received, 100% packet loss\n",
         std::nullopt},
        {"ping: connect: Network is unreachable\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(homeService::parsePingTime(c.output), c.expected) << c.output;
}

// ---- validity ----

TEST(AccountValidity, ComparesStopTimeWithNow)
{
    const QDateTime now = QDateTime(QDate(2025, 6, 1), QTime(12, 0, 0));
    // The clock stays replaced while this object lives. A stop time equal to now is valid, one
    // second earlier is not, and a date alone on the next day is still valid.
    mirel::test::FakeClock clock(now);
    UserInfoModel u;
    u.stopTime = "2025-06-01T12:00:00";
    EXPECT_TRUE(runTask(homeService::compareStopTime(u)));
    u.stopTime = "2025-06-01T11:59:59";
    EXPECT_FALSE(runTask(homeService::compareStopTime(u)));
    u.stopTime = "2025-06-02";
    EXPECT_TRUE(runTask(homeService::compareStopTime(u)));
    u.stopTime = "soon";
    EXPECT_ANY_THROW(runTask(homeService::compareStopTime(u)));
    // An absent stop time fails the task as well; it is not treated as an expired account.
    u.stopTime.reset();
    EXPECT_ANY_THROW(runTask(homeService::compareStopTime(u)));
}

// ---- the checks of the start/stop requests ----

TEST_F(ConnectRoad, HomeScreenChecksBeforeConnecting)
{
    struct Case {
        const char *name;
        bool lineChosen;
        std::optional<QString> country;
        int state;
        QString toast;   // empty: none
        bool connects;
        bool disconnects;
    } cases[] = {
        {"no line yet", false, "中国", 0, "智能选择最优线路中,稍后重试", false, false},
        {"refused region", true, "缅甸", 0, "本产品不支持该地区使用", false, false},
        {"no country is fine", true, std::nullopt, 0, "", true, false},
        {"connected: disconnects", true, "中国", 1, "", false, true},
        {"connecting: nothing", true, "中国", 3, "", false, false},
    };
    // As the cases show, state 0 asks to connect, 1 to disconnect and 3 does nothing. The no-line
    // and refused-region checks end the flow with a toast before any server is contacted.
    for (const Case &c : cases) {
        RecordingUi ui;
        plugin.calls.clear();
        const int connectionsBefore = lineServer.connectionCount();
        homeService::line() = c.lineChosen ? makeLine("127.0.0.1", lineServer.port()) : Line{};
        // connect starts the flow and returns without waiting, so the test waits until no flow is
        // pending before it checks anything.
        homeService::connect(c.state, user(c.country), "0.0.0.0/0", ui);
        ASSERT_TRUE(waitUntil([] { return !homeService::flowsPending(); }, 10s)) << c.name;
        EXPECT_EQ(ui.toasts, c.toast.isEmpty() ? QStringList{} : QStringList{c.toast}) << c.name;
        EXPECT_EQ(plugin.callsOf("start").size(), c.connects ? 1 : 0) << c.name;
        // For cases that neither connect nor disconnect, the line server's connection count must
        // stay as it was.
        if (!c.connects && !c.disconnects) {
            EXPECT_EQ(lineServer.connectionCount(), connectionsBefore) << c.name << ": no server contacted";
        }
        // The disconnect case follows a successful connect, so it has a peer to remove.
        EXPECT_EQ(plugin.callsOf("stop").size(), c.disconnects ? 1 : 0) << c.name;
    }
}

TEST_F(ConnectRoad, TrayChecksNotifiesAndAnswersItsState)
{
    struct Case {
        const char *name;
        bool lineChosen;
        std::optional<QString> country;
        int state;
        QString notification;
        int answer;
        bool connects;
    } cases[] = {
        {"no line yet", false, "中国", 0, "智能选择最优线路中,稍后重试", 0, false},
        {"refused region", true, "缅甸", 0, "本产品不支持该地区使用", 0, false},
        {"connects", true, "中国", 0, "", 1, true},
        {"disconnects", true, "中国", 1, "", 0, false},
        {"other state", true, "中国", 3, "", 0, false},
    };
    for (const Case &c : cases) {
        RecordingUi ui;
        plugin.calls.clear();
        homeService::line() = c.lineChosen ? makeLine("127.0.0.1", lineServer.port()) : Line{};
        // Unlike connect, trayConnect returns a state at once: 1 only when it starts a connect,
        // and 0 otherwise. It reports through the notifier and never through a toast.
        const int answer = homeService::trayConnect(c.state, user(c.country), "0.0.0.0/0", ui, ui.notifier());
        ASSERT_TRUE(waitUntil([] { return !homeService::flowsPending(); }, 10s)) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        // Every case, refused ones included, navigates to /home exactly once.
        EXPECT_EQ(ui.routes, QStringList{"/home"}) << c.name;
        EXPECT_EQ(ui.notifications, c.notification.isEmpty() ? QStringList{} : QStringList{c.notification}) << c.name;
        EXPECT_TRUE(ui.toasts.isEmpty()) << c.name;
        EXPECT_EQ(plugin.callsOf("start").size(), c.connects ? 1 : 0) << c.name;
    }
}

// ---- connect ----

TEST_F(ConnectRoad, ConnectComposesTheConfigurationAndStoresWhatDisconnectNeeds)
{
    chooseLocalLine();
    // Two ranges show that the AllowedIPs line copies the route text exactly as given.
    runTask(homeService::winConnect("10.0.0.0/8, 192.168.0.0/16"));

    ASSERT_TRUE(console.lines().contains("Connect success")) << console.lines().join('|').toStdString();
    ASSERT_EQ(lineServer.peers().size(), 1);
    const FakeLineServer::Peer peer = lineServer.peers().first();
    ASSERT_EQ(plugin.callsOf("start").size(), 1);
    const QStringList args = plugin.callsOf("start").first().args;
    const QString endpoint = "127.0.0.1:51820";
    EXPECT_EQ(args[0], endpoint);
    EXPECT_EQ(args[2], "wg_win_plugin");
    // serverarray holds the line server's reply as a JSON list of nine texts.
    const QStringList reply = QJsonDocument::fromJson(stored("serverarray").toUtf8()).toVariant().toStringList();
    ASSERT_EQ(reply.size(), 9);
    // Private key, address and preshared key are those the fake server recorded for the peer; the
    // server's public key is field 5 of the reply; DNS falls back to a fixed pair and MTU is 1420;
    // the endpoint is the line's address with port 51820.
    const QString expected = "[Interface]\n"
                             "PrivateKey = " + peer.privateKey + "\n"
                             "Address = " + peer.address + "\n"
                             "DNS = 223.5.5.5,8.8.8.8\n"
                             "MTU = 1420\n"
                             "\n"
                             "[Peer]\n"
                             "PublicKey = " + reply[5] + "\n"
                             "PresharedKey = " + peer.presharedKey + "\n"
                             "AllowedIPs = 10.0.0.0/8, 192.168.0.0/16\n"
                             "Endpoint = " + endpoint + "\n"
                             "PersistentKeepalive = 16\n";
    EXPECT_EQ(args[1], expected);

    // The stored reply keeps everything but the two keys; field 8 is the endpoint.
    EXPECT_EQ(reply[1], peer.id);
    // Fields 2 and 3, the private and preshared keys in the line server's reply, are blanked
    // before storing.
    EXPECT_EQ(reply[2], "");
    EXPECT_EQ(reply[3], "");
    EXPECT_EQ(reply[7], peer.address);
    EXPECT_EQ(reply[8], endpoint);
    EXPECT_FALSE(stored("serverarray").contains(peer.privateKey));
    // server_ip and serve_port record where a later disconnect must send its request.
    EXPECT_EQ(stored("server_ip"), "127.0.0.1");
    EXPECT_EQ(Storage::store().value("serve_port").toInt(), lineServer.port());
}

TEST_F(ConnectRoad, DnsLineFollowsTheLine)
{
    struct Case {
        const char *name;
        std::optional<QString> dns;
        QString line;
    } cases[] = {
        {"absent: fallback", std::nullopt, "DNS = 223.5.5.5,8.8.8.8\n"},
        {"own value", QString("1.1.1.1"), "DNS = 1.1.1.1\n"},
        {"empty stays empty", QString(""), "DNS = \n"},
    };
    // An empty DNS from the line is written as is, so the DNS line has no value; only an absent
    // DNS falls back to the fixed pair.
    for (const Case &c : cases) {
        plugin.calls.clear();
        chooseLocalLine(c.dns);
        runTask(homeService::winConnect("0.0.0.0/0"));
        ASSERT_EQ(plugin.callsOf("start").size(), 1) << c.name;
        // The MTU stays 1420 whatever the DNS is.
        EXPECT_TRUE(plugin.callsOf("start").first().args[1].contains("\nMTU = 1420\n"));
        EXPECT_TRUE(plugin.callsOf("start").first().args[1].contains("\n" + c.line)) << c.name;
    }
}

TEST_F(ConnectRoad, FailedConnectsStoreNothingAndStartNoTunnel)
{
    // The line server reply limit is cut to 300 ms, so the silent case fails quickly.
    Override silentAfter(HttpsClient::lineServerReplyLimitSeam(), 300ms);
    // eight has one field fewer than the nine that a connect stores; injected has all nine, but
    // its address field holds a line break that would add a line to the configuration text.
    const QStringList eight{"0", "1", "k", "p", "x", "s", "y", "10.7.0.2/32"};
    QStringList injected{"0", "1", "k", "p", "x", "s", "y", "10.7.0.2/32\nPostUp = touch /tmp/x", "51820"};
    struct Case {
        const char *name;
        FakeLineServer::Behaviour behaviour;
        QByteArray reply;
        bool lineChosen;
        bool refused;
    } cases[] = {
        {"eight fields", FakeLineServer::Behaviour::Chunks, mirel::test::encodeLineFields(eight), true, false},
        {"a field with a line break", FakeLineServer::Behaviour::Chunks, mirel::test::encodeLineFields(injected), true, false},
        {"closes without answering", FakeLineServer::Behaviour::CloseAfterRequest, {}, true, false},
        {"never answers", FakeLineServer::Behaviour::Silent, {}, true, false},
        {"refuses", FakeLineServer::Behaviour::Answer, {}, true, true},
        {"no line", FakeLineServer::Behaviour::Answer, {}, false, false},
    };
    for (const Case &c : cases) {
        console.clear();
        lineServer.setBehaviour(c.behaviour);
        lineServer.setChunks({c.reply});
        // The refused case points at a closed port; the no-line case has no address at all.
        homeService::line() = c.lineChosen ? makeLine("127.0.0.1", c.refused ? closedPort() : lineServer.port()) : Line{};
        runTask(homeService::winConnect("0.0.0.0/0"));
        // Every failure prints only the failure line, stores none of the keys and makes no plugin
        // call.
        EXPECT_EQ(console.lines(), QStringList{"Win Connect Fail"}) << c.name;
        EXPECT_FALSE(Storage::store().contains("serverarray")) << c.name;
        EXPECT_FALSE(Storage::store().contains("server_ip")) << c.name;
        EXPECT_TRUE(plugin.calls.isEmpty()) << c.name;
    }
}

TEST_F(ConnectRoad, RefusedStartIsReportedAfterStoring)
{
    // The plugin refuses start, which happens only after the reply has been stored.
    plugin.failStart = true;
    chooseLocalLine();
    runTask(homeService::winConnect("0.0.0.0/0"));
    EXPECT_EQ(console.lines(), QStringList{"Win Connect Fail"});
    EXPECT_EQ(plugin.callsOf("start").size(), 1);
    // The peer exists at the line server, so a disconnect must be able to remove it.
    EXPECT_TRUE(Storage::store().contains("serverarray"));
}

// ---- disconnect ----

TEST_F(ConnectRoad, DisconnectRemovesThePeerThenStopsTheTunnel)
{
    chooseLocalLine();
    runTask(homeService::winConnect("0.0.0.0/0"));
    ASSERT_EQ(lineServer.peers().size(), 1);
    const QString id = lineServer.peers().firstKey();
    console.clear();
    // The disconnect removes the peer at the line server and then stops the tunnel.
    runTask(homeService::winDisconnect());
    EXPECT_EQ(console.lines(), QStringList{"Disconnect success"});
    EXPECT_EQ(lineServer.removedPeers(), QStringList{id});
    EXPECT_TRUE(lineServer.peers().isEmpty());
    EXPECT_EQ(plugin.callsOf("stop").size(), 1);

    // The stored reply stays: a second disconnect removes the same peer again.
    runTask(homeService::winDisconnect());
    // The line server may record the second removal after the task returns, so the test polls for
    // it.
    ASSERT_TRUE(waitUntil([&] { return lineServer.removedPeers().size() == 2; }));
    EXPECT_EQ(lineServer.removedPeers().last(), id);
}

TEST_F(ConnectRoad, DisconnectWithNothingOrGarbageStoredSendsNothing)
{
    struct Case {
        const char *name;
        std::optional<QString> serverarray;
    } cases[] = {
        {"nothing stored", std::nullopt},
        {"empty list", QString("[]")},
        {"not JSON", QString("{oops")},
        {"peer id not a text", QString("[\"0\", 17]")},
    };
    // Each case lacks a readable peer id (nothing stored, an empty list, text that is not JSON, or
    // a number in field 1), so the flow fails before any connection is made.
    for (const Case &c : cases) {
        console.clear();
        QSettings &store = Storage::store();
        store.remove("serverarray");
        if (c.serverarray)
            store.setValue("serverarray", *c.serverarray);
        store.setValue("server_ip", "127.0.0.1");
        store.setValue("serve_port", lineServer.port());
        runTask(homeService::winDisconnect());
        EXPECT_EQ(console.lines(), QStringList{"Win Disconnect Fail"}) << c.name;
    }
    // A short spin lets any stray connection arrive before the count is read.
    mirel::test::spin(100ms);
    EXPECT_EQ(lineServer.connectionCount(), 0);
    EXPECT_TRUE(plugin.calls.isEmpty());
}

TEST_F(ConnectRoad, DisconnectStopsTheTunnelWhenTheLineServerIsUnreachable)
{
    QSettings &store = Storage::store();
    store.setValue("serverarray", "[\"0\",\"1001\",\"\",\"\"]");
    store.setValue("server_ip", "127.0.0.1");
    store.setValue("serve_port", closedPort());
    // With the line server unreachable the tunnel is still stopped and success is printed; only a
    // plugin that refuses stop makes the disconnect fail.
    runTask(homeService::winDisconnect());
    EXPECT_EQ(plugin.callsOf("stop").size(), 1);
    EXPECT_TRUE(console.lines().contains("Disconnect success"));

    plugin.failStop = true;
    console.clear();
    runTask(homeService::winDisconnect());
    EXPECT_TRUE(console.lines().contains("Win Disconnect Fail"));
}

TEST_F(ConnectRoad, FlowsDoNotOverlap)
{
    // The line server answers late; a disconnect asked for meanwhile must
    // wait, and then find the connect's peer stored.
    const QStringList full{"0", "2001", mirel::test::WgKeyPair::generate().privateKey, mirel::test::WgKeyPair::generatePreshared(),
                           "x", mirel::test::WgKeyPair::generate().publicKey, "y", "10.7.0.2/32", "51820"};
    lineServer.setBehaviour(FakeLineServer::Behaviour::Chunks);
    // The reply is split into an empty first chunk and the nine fields, with 300 passed as the
    // gap, so the connect is still waiting when the disconnect is asked for.
    lineServer.setChunks({QByteArray(), mirel::test::encodeLineFields(full)}, 300);
    chooseLocalLine();
    QStringList order;
    plugin.onCall = [&](const RecordingPlugin::Call &c) { order << c.method; };

    RecordingUi ui;
    homeService::connect(0, user("中国"), "0.0.0.0/0", ui);
    // Both flows start without being awaited; the second must queue behind the first.
    homeService::connect(1, user("中国"), "0.0.0.0/0", ui);
    EXPECT_TRUE(homeService::flowsPending());
    ASSERT_TRUE(waitUntil([] { return !homeService::flowsPending(); }, 10s));

    // start before stop, and removal of peer 2001, show that the disconnect ran only after the
    // connect had stored its reply.
    EXPECT_EQ(order, (QStringList{"start", "stop"}));
    EXPECT_TRUE(console.lines().contains("Connect success"));
    EXPECT_TRUE(console.lines().contains("Disconnect success"));
    ASSERT_TRUE(waitUntil([&] { return !lineServer.removedPeers().isEmpty(); }));
    EXPECT_EQ(lineServer.removedPeers(), QStringList{"2001"});
}

// ---- plugin start-up and route list ----

TEST_F(ConnectRoad, InitializePrintsItsOutcome)
{
    runTask(homeService::initialize());
    EXPECT_EQ(plugin.callsOf("initialize").size(), 1);
    // initialize passes the app name as its only argument.
    EXPECT_EQ(plugin.callsOf("initialize").first().args, QStringList{"Mirel"});
    EXPECT_TRUE(console.lines().contains("initialize success"));

    plugin.failInitialize = true;
    console.clear();
    // A refusal must not escape initialize; it is printed as a single console entry.
    EXPECT_NO_THROW(runTask(homeService::initialize()));
    EXPECT_FALSE(console.contains("initialize success"));
    ASSERT_EQ(console.lines().size(), 1) << console.lines().join('|').toStdString();
    // The error, a line feed, then the stack: frames numbered from #0.
    const QStringList printed = console.lines().first().split('\n');
    ASSERT_GE(printed.size(), 3) << printed.join('|').toStdString();
    EXPECT_EQ(printed[0], "failed to initialize: ChannelError(init_failed, the native half refused)");
    for (int i = 1; i < printed.size(); ++i)
        EXPECT_TRUE(printed[i].startsWith(QStringLiteral("#%1 ").arg(i - 1))) << printed[i].toStdString();
    // The first frame must name the test binary or the library.
    EXPECT_TRUE(printed[1].contains("test_connect") || printed[1].contains("libmirel")) << printed[1].toStdString();
}

TEST_F(ConnectRoad, RouteListIsStoredOnlyOnCodeZero)
{
    const QString path = "/api/route/ips";
    struct Case {
        const char *name;
        FakeResponse response;
        QString expected;
    } cases[] = {
        {"code 0 stores", FakeApi::envelope(0, "ok", "10.0.0.0/8"), "10.0.0.0/8"},
        {"code 1 keeps", FakeApi::envelope(1, "no", "1.0.0.0/8"), "10.0.0.0/8"},
        {"text reply keeps", FakeApi::text(200, "<html>", "text/html"), "10.0.0.0/8"},
        {"status 500 keeps", [] { auto r = FakeApi::envelope(0, "ok", "2.0.0.0/8"); r.status = 500; return r; }(), "10.0.0.0/8"},
        {"code 0 again replaces", FakeApi::envelope(0, "ok", "172.16.0.0/12"), "172.16.0.0/12"},
    };
    // Cases run in order, so each one that is not stored leaves the value of the last code-0 case;
    // code 1, a text reply and status 500 keep it, and a later code 0 replaces it.
    for (const Case &c : cases) {
        api.route("GET", path, c.response);
        runTask(loginService::getRouteip());
        EXPECT_EQ(Storage::getData("routeinfo").value_or(QJsonValue()).toString(), c.expected) << c.name;
    }
    // Every case sent its request, even those whose reply was not stored.
    EXPECT_EQ(api.requests(path).size(), qsizetype(std::size(cases)));
}
