#include "service/httpsClient.h"
#include "service/appSettings.h"
#include "service/storage.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "override.h"
#include "rootTest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Storage::store().clear();
        api.installSettings();
    }
    static void storeToken(const QJsonValue &token)
    {
        Storage::setData("tokeninfo", QJsonObject{{"token", token}, {"expire_time", "null"}});
    }
    FakeApi api;
    HttpsClient client;
};

QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

TEST(HttpsClientUrl, JoinsPathsOntoTheBaseUrl)
{
    AppSettings s = AppSettings::current();
    s.apiBaseUrl = "https://api.example.test/api/";
    Override settings(AppSettings::seam(), s);
    HttpsClient client;
    struct Case {
        const char *path;
        const char *url;
    } cases[] = {
        {"user/userinfo", "https://api.example.test/api/user/userinfo"},
        {"/user/line/group/list", "https://api.example.test/api/user/line/group/list"},
        {"route/ips", "https://api.example.test/api/route/ips"},
        {"a//b///c", "https://api.example.test/api/a/b//c"},
        {"x/../y", "https://api.example.test/api/y"},
        {"./x/./y", "https://api.example.test/api/x/y"},
        {"../../up", "https://api.example.test/up"},
        {"https://other.test//p//q", "https://other.test/p/q"},
        {"http://other.test/a/../b", "http://other.test/b"},
        {"notice/info?cid=3", "https://api.example.test/api/notice/info?cid=3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::requestUrl(c.path), c.url) << c.path;
}

TEST(HttpsClientUrl, FormEncodesQueryParameters)
{
    AppSettings s = AppSettings::current();
    s.apiBaseUrl = "https://api.example.test/api/";
    Override settings(AppSettings::seam(), s);
    HttpsClient client;
    struct Case {
        const char *path;
        JsonMap query;
        QString url;
    } cases[] = {
        {"notice/list", {{"page", "2"}, {"page_size", "11"}}, "https://api.example.test/api/notice/list?page=2&page_size=11"},
        {"notice/info", {{"cid", 7}}, "https://api.example.test/api/notice/info?cid=7"},
        {"a", {{"k", QJsonValue::Null}}, "https://api.example.test/api/a?k"},
        {"a", {{"q", "a b+c&d=e/f"}}, "https://api.example.test/api/a?q=a+b%2Bc%26d%3De%2Ff"},
        {"a", {{QString::fromUtf8("键 k"), QString::fromUtf8("值~-._")}},
         "https://api.example.test/api/a?%E9%94%AE+k=%E5%80%BC~-._"},
        {"a?x=1", {{"platform", "windows"}}, "https://api.example.test/api/a?x=1&platform=windows"},
        {"a", {{"f", 2.5}, {"b", true}}, "https://api.example.test/api/a?f=2.5&b=true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::requestUrl(c.path, &c.query), c.url) << c.path;
}

TEST_F(HttpsClientTest, PostSendsJsonBodyAndHeadersAndGivesTheEnvelope)
{
    const QJsonObject data{{"uid", 5}, {"name", QString::fromUtf8("名")}};
    api.route("POST", "/api/user/sendsms", FakeApi::envelope(0, QString::fromUtf8("已发送"), data));
    storeToken("tk-1");

    const HttpReply reply =
        runTask(client.post("user/sendsms", {{"username", "13800138000"}, {"temp", "1830999"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->toObject(), (QJsonObject{{"code", 0}, {"msg", QString::fromUtf8("已发送")}, {"data", data}}));

    ASSERT_EQ(api.requests().size(), 1);
    const FakeRequest r = api.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/user/sendsms");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-tool-Token"), "tk-1");
    EXPECT_EQ(r.body, R"({"username":"13800138000","temp":"1830999"})") << "keys in the order written";
}

TEST_F(HttpsClientTest, BodylessPostAndGetCarryTheHeadersToo)
{
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok"));
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", "0.0.0.0/1, 128.0.0.0/1"));
    storeToken("tk-2");

    ASSERT_TRUE(runTask(client.post("user/userinfo")));
    const HttpReply ips = runTask(client.get("route/ips"));
    ASSERT_TRUE(ips);
    EXPECT_EQ(ips->toObject().value("data").toString(), "0.0.0.0/1, 128.0.0.0/1");

    ASSERT_EQ(api.requests().size(), 2);
    for (const FakeRequest &r : api.requests()) {
        EXPECT_TRUE(r.body.isEmpty()) << r.path.toStdString();
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path.toStdString();
        EXPECT_EQ(r.header("X-tool-Token"), "tk-2") << r.path.toStdString();
    }
    EXPECT_EQ(api.requests()[0].method, "POST");
    EXPECT_EQ(api.requests()[1].method, "GET");
}

TEST_F(HttpsClientTest, LeadingSlashPathLandsUnderApi)
{
    api.route("POST", "/api/user/line/group/list", FakeApi::envelope(0, "ok", QJsonArray{}));
    const HttpReply reply = runTask(client.post(
        "/user/line/group/list",
        {{"user_group_id", "2"}, {"line_type", "wireguard"}, {"country", QString::fromUtf8("中国")}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->toObject().value("code").toInt(-9), 0);
    ASSERT_EQ(api.requests().size(), 1);
    EXPECT_EQ(api.requests().first().path, "/api/user/line/group/list");
    EXPECT_EQ(api.requests().first().body,
              QString::fromUtf8(R"({"user_group_id":"2","line_type":"wireguard","country":"中国"})").toUtf8());
}

TEST_F(HttpsClientTest, PostFormSendsTheMapAsBodyAndAsQuery)
{
    api.route("POST", "/api/notice/list", FakeApi::envelope(0, "ok"));
    api.route("POST", "/api/auth/token", FakeApi::envelope(0, "ok"));
    ASSERT_TRUE(runTask(client.postForm("notice/list", {{"page", "2"}, {"page_size", "11"}})));
    ASSERT_TRUE(runTask(client.postForm("auth/token", {{"platform", "windows pc"}, {"n", 3}})));

    ASSERT_EQ(api.requests().size(), 2);
    const FakeRequest list = api.requests()[0];
    EXPECT_EQ(list.query, "page=2&page_size=11");
    EXPECT_EQ(list.json().toObject(), (QJsonObject{{"page", "2"}, {"page_size", "11"}}));
    EXPECT_EQ(list.header("Content-Type"), "application/json");
    const FakeRequest token = api.requests()[1];
    EXPECT_EQ(token.query, "platform=windows+pc&n=3");
    EXPECT_EQ(token.queryItems().queryItemValue("platform", QUrl::FullyDecoded), "windows+pc")
        << "QUrlQuery keeps '+'; the raw query above is the form encoding";
    EXPECT_EQ(token.body, R"({"platform":"windows pc","n":3})");
}

TEST_F(HttpsClientTest, TokenHeaderOnlyForANonEmptyTextToken)
{
    struct Case {
        const char *name;
        std::optional<QJsonValue> token; // nothing: no record stored
        bool sent;                       // request reaches the server
        QByteArray header;               // empty: no header
    } cases[] = {
        {"no record", std::nullopt, true, {}},
        {"empty token", QJsonValue(""), true, {}},
        {"text null", QJsonValue("null"), true, "null"},
        {"token", QJsonValue("abc.def"), true, "abc.def"},
        {"number token", QJsonValue(12), false, {}},
        {"json null token", QJsonValue(QJsonValue::Null), false, {}},
    };
    api.route("POST", "/api/user/order/list", FakeApi::envelope(0, "ok"));
    for (const Case &c : cases) {
        Storage::removeData("tokeninfo");
        if (c.token)
            storeToken(*c.token);
        api.clearRequests();
        const HttpReply reply = runTask(client.post("user/order/list"));
        EXPECT_EQ(reply.has_value(), c.sent) << c.name;
        ASSERT_EQ(api.requests().size(), c.sent ? 1 : 0) << c.name;
        if (!c.sent)
            continue;
        const FakeRequest r = api.requests().first();
        EXPECT_EQ(r.hasHeader("X-tool-Token"), !c.header.isEmpty()) << c.name;
        EXPECT_EQ(r.header("X-tool-Token"), c.header) << c.name;
    }
    // A record without a "token" key fails the header building as well.
    Storage::setData("tokeninfo", QJsonObject{{"expire_time", "1"}});
    EXPECT_FALSE(runTask(client.post("user/order/list")));
}

TEST_F(HttpsClientTest, RepliesAreDecodedByContentTypeAndStatus)
{
    const QByteArray envelope = R"({"code":0,"msg":"m","data":null})";
    struct Case {
        const char *name;
        int status;
        QByteArray contentType;
        QByteArray body;
        HttpReply expected;
    } cases[] = {
        {"json", 200, "application/json", envelope, QJsonValue(parse(envelope))},
        {"json with charset", 200, "application/json; charset=utf-8", envelope, QJsonValue(parse(envelope))},
        {"text/json", 200, "Text/JSON", envelope, QJsonValue(parse(envelope))},
        {"+json", 200, "application/problem+json", envelope, QJsonValue(parse(envelope))},
        {"json scalar", 200, "application/json", "42", QJsonValue(42)},
        {"json list", 201, "application/json", "[1]", QJsonValue(QJsonArray{1})},
        {"html", 200, "text/html", "<html>hi</html>", QJsonValue("<html>hi</html>")},
        {"no content type", 200, "", envelope, QJsonValue(QString::fromLatin1(envelope))},
        {"empty json body", 200, "application/json", "", QJsonValue("")},
        {"bad utf-8 text", 200, "text/plain", "a\xff" "b", QJsonValue(QString::fromUtf8("a\xef\xbf\xbd" "b"))},
        {"malformed json", 200, "application/json", "{\"code\":0,", std::nullopt},
        {"two json values", 200, "application/json", "{} {}", std::nullopt},
        {"status 500 with envelope", 500, "application/json", envelope, std::nullopt},
        {"status 404", 404, "application/json", envelope, std::nullopt},
        {"status 299", 299, "application/json", envelope, QJsonValue(parse(envelope))},
        {"status 300", 300, "application/json", envelope, std::nullopt},
        {"status 204", 204, "application/json", "", QJsonValue("")},
    };
    for (const Case &c : cases) {
        api.route("POST", "/api/app/downurl", FakeApi::text(c.status, c.body, c.contentType));
        const HttpReply reply = runTask(client.post("app/downurl", QJsonObject{{"platform", "windows"}}));
        EXPECT_EQ(reply, c.expected) << c.name;
    }
}

TEST_F(HttpsClientTest, ReplyKeepsTheOrderItWasSentIn)
{
    api.route("POST", "/api/user/userinfo",
              FakeApi::text(200, R"({"code":0, "data":{"username":"u","id":"1","weixin_info":{"openid":"o","id":"2"}}})",
                            "application/json"));
    const HttpReply reply = runTask(client.post("user/userinfo"));
    ASSERT_TRUE(reply);
    const auto body = reply->map();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->keys(), (QStringList{"code", "data"}));
    const auto data = body->object("data");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->toJson(), R"({"username":"u","id":"1","weixin_info":{"openid":"o","id":"2"}})");

    api.route("POST", "/api/user/userinfo", FakeApi::text(200, "[1]", "application/json"));
    const HttpReply list = runTask(client.post("user/userinfo"));
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->map()) << "a list is not an object";
}

TEST_F(HttpsClientTest, FailuresGiveNothing)
{
    api.route("POST", "/api/close", FakeApi::closeConnection());
    EXPECT_FALSE(runTask(client.post("close")));
    EXPECT_FALSE(runTask(client.post("unknown/path")));
    EXPECT_EQ(api.requests("/api/unknown/path").size(), 1);

    // A port nobody listens on: refused at once.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 freePort = probe.serverPort();
    probe.close();
    EXPECT_FALSE(runTask(client.get(QStringLiteral("https://127.0.0.1:%1/api/x").arg(freePort))));
}

TEST_F(HttpsClientTest, ServerNotSignedByATrustedCaGivesNothing)
{
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok"));
    AppSettings s = AppSettings::current();
    s.extraCaFile.clear();
    Override settings(AppSettings::seam(), s);
    EXPECT_FALSE(runTask(client.post("user/userinfo")));
    EXPECT_TRUE(api.requests().isEmpty()) << "nothing may be sent over an unverified connection";

    // The same server answers once its CA is trusted.
    api.installSettings();
    EXPECT_TRUE(runTask(client.post("user/userinfo")));
}

TEST_F(HttpsClientTest, ConcurrentRequestsGetTheirOwnReplies)
{
    api.route("POST", "/api/notice/info", FakeApi::Handler([](const FakeRequest &r) {
        const QString cid = r.json().toObject().value("cid").toString();
        return FakeApi::delayed(FakeApi::envelope(0, cid), std::chrono::milliseconds(50 * (5 - cid.toInt())));
    }));
    std::vector<QCoro::Task<HttpReply>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(client.postForm("notice/info", QJsonObject{{"cid", QString::number(i)}}));
    for (int i = 0; i < 5; ++i) {
        const HttpReply reply = runTask(std::move(tasks[i]));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->toObject().value("msg").toString(), QString::number(i));
    }
    EXPECT_EQ(api.requests().size(), 5);
}

// The waits below are the behaviour under test: the reply must begin within
// 3 s of sending, the connection must open within 5 s.
TEST_F(HttpsClientTest, ReplyThatNeverBeginsEndsAfterTheReceiveLimit)
{
    api.route("POST", "/api/slow", FakeApi::delayed(FakeApi::envelope(0, "late but in time"), 1500ms));
    api.route("POST", "/api/late", FakeApi::delayed(FakeApi::envelope(0, "too late"), 4500ms));
    api.route("POST", "/api/silent", FakeApi::neverAnswer());

    const HttpReply slow = runTask(client.post("slow"), 8s);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->toObject().value("msg").toString(), "late but in time");

    for (const char *path : {"late", "silent"}) {
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(runTask(client.post(path), 8s)) << path;
        EXPECT_GE(t.elapsed(), 2500) << path << ": gave up before the receive limit";
    }
}

TEST_F(HttpsClientTest, ReplyThatStallsMidBodyEnds)
{
    FakeResponse big = FakeApi::envelope(0, QString(4000, 'x'));
    api.route("POST", "/api/stall", FakeApi::stallBody(big));
    EXPECT_FALSE(runTask(client.post("stall"), 8s));
}

TEST_F(HttpsClientTest, ListenerThatNeverSpeaksTlsEndsAfterTheConnectLimit)
{
    SilentListener silent;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(runTask(client.post(QStringLiteral("https://127.0.0.1:%1/api/user/userinfo").arg(silent.port())), 10s));
    EXPECT_GE(t.elapsed(), 4500);
    EXPECT_EQ(silent.accepted(), 1);
}

ROOT_TEST(HttpsTimeouts, DroppedConnectEndsAfterTheConnectLimit)
{
    constexpr quint16 kDropped = 4431;
    if (!inDroppingNetns()) {
        const int rc = runInDroppingNetns("HttpsTimeouts.DroppedConnectEndsAfterTheConnectLimit", kDropped, 40s);
        if (rc == -1)
            GTEST_SKIP() << "unshare is not available";
        EXPECT_EQ(rc, 0) << "the test failed inside its network namespace";
        return;
    }
    // Inside the test's own namespace: SYNs to the port vanish, so a connect
    // neither succeeds nor is refused.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, kDropped);
    EXPECT_FALSE(probe.waitForConnected(1000));
    EXPECT_EQ(probe.error(), QAbstractSocket::SocketTimeoutError) << "the connect was answered, not dropped";
    probe.abort();

    AppSettings s = AppSettings::current();
    s.apiBaseUrl = QStringLiteral("https://127.0.0.1:%1/api/").arg(kDropped);
    Override settings(AppSettings::seam(), s);
    HttpsClient client;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(runTask(client.post("user/userinfo"), 15s));
    EXPECT_GE(t.elapsed(), 4500);
}

// The server takes a request and ends the connection without answering. The
// request reaches it once, whichever way of sending it is and however the
// connection ends, on a new connection or on one kept alive from an answered
// request (where the network manager would send it again).
TEST_F(HttpsClientTest, RequestEndedWithoutAnAnswerIsSentOnce)
{
    using Send = std::function<QCoro::Task<HttpReply>(HttpsClient &)>;
    const struct Call {
        const char *path;
        Send send;
    } calls[] = {
        {"/api/user/smslogin", [](HttpsClient &c) { return c.post("user/smslogin", {{"username", "+8613800138000"}, {"captche", "1"}}); }},
        {"/api/user/sms/verif", [](HttpsClient &c) { return c.post("user/sms/verif", {{"username", "u"}, {"captche", "1"}}); }},
        {"/api/user/bindphone", [](HttpsClient &c) { return c.post("user/bindphone", {{"username", "u"}, {"captche", "1"}}); }},
        {"/api/auth/token", [](HttpsClient &c) { return c.postForm("auth/token", {{"platform", "windows"}}); }},
        {"/api/shop/list", [](HttpsClient &c) { return c.post("shop/list", {{"id", "1"}}); }},
        {"/api/user/alipay/qrcode", [](HttpsClient &c) { return c.post("user/alipay/qrcode", {{"shop_id", "1"}}); }},
        {"/api/user/order/list", [](HttpsClient &c) { return c.post("user/order/list"); }},
        {"/api/route/ips", [](HttpsClient &c) { return c.get("route/ips"); }},
    };
    const struct Ending {
        const char *name;
        FakeResponse response;
    } endings[] = {{"closed", FakeApi::closeConnection()},
                   {"reset", FakeApi::resetConnection()},
                   {"cut in the status line", FakeApi::cutAnswer()}};
    api.route("POST", "/api/ok", FakeApi::envelope(0, "ok"));

    for (const Ending &ending : endings) {
        for (const Call &call : calls) {
            for (const bool keptAlive : {false, true}) {
                const std::string what = std::string(call.path) + ", " + ending.name + (keptAlive ? ", kept alive" : ", new");
                const QString path = QString::fromLatin1(call.path);
                api.route(path == "/api/route/ips" ? "GET" : "POST", path, ending.response);
                HttpsClient::sharedClient().clearConnectionCache();
                if (keptAlive) {
                    ASSERT_TRUE(runTask(client.post("ok"))) << what;
                }
                api.clearRequests();

                EXPECT_FALSE(runTask(call.send(client))) << what;
                // Resends follow within milliseconds; give them ample time to show.
                api.waitForRequests(2, 300ms);
                EXPECT_EQ(api.requests(path).size(), 1) << what;
                EXPECT_EQ(api.requests().size(), 1) << what;
            }
        }
    }

    // The client is still fit for use: the next request is answered.
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok"));
    EXPECT_TRUE(runTask(client.post("user/userinfo")));
}

// A reply body over the limit is no reply; one just under it is read.
TEST_F(HttpsClientTest, ReplyOverTheSizeLimitIsNoReply)
{
    const auto padded = [](qint64 size) {
        QByteArray body = R"({"code":0,"msg":"ok","data":")";
        const QByteArray end = "\"}";
        body += QByteArray(size - body.size() - end.size(), 'x');
        return body + end;
    };
    api.route("POST", "/api/big", FakeApi::text(200, padded(HttpsClient::replyLimit + 1), "application/json"));
    api.route("POST", "/api/fits", FakeApi::text(200, padded(HttpsClient::replyLimit), "application/json"));
    EXPECT_FALSE(runTask(client.post("big"), 20s));
    const HttpReply fits = runTask(client.post("fits"), 20s);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->toObject().value("msg").toString(), "ok");
}
