/*
 * Checks HttpsClient against a local fake HTTPS server: how paths and query maps become URLs,
 * which headers and bodies are sent, how replies are decoded by content type and status, and how
 * failures, time limits, resends, redirects and an oversized reply end. Each fixture test starts
 * with empty Storage and the fake server's settings installed, then runs the client's coroutines
 * to completion with runTask and inspects what FakeApi recorded. The shared calls table marks each
 * request as a read or a call with effects, and the resend and redirect tests loop over it, so
 * adding a call there puts it under every ending and redirect case.
 */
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

// Each test gets its own FakeApi and HttpsClient. api is declared before client, so it is
// constructed first and destroyed last, outliving any request the client still holds.
class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears every stored record, so a token left by an earlier test cannot turn up in this
        // test's headers.
        Storage::store().clear();
        // Points the settings at this test's fake server. The CA test shows these settings include
        // the CA the client trusts, so requests made before this call fail verification.
        api.installSettings();
    }
    // Takes any JSON value as the token, so the header tests can store numbers and JSON null as
    // well as text. expire_time is the text "null", not a JSON null.
    static void storeToken(const QJsonValue &token)
    {
        Storage::setData("tokeninfo", QJsonObject{{"token", token}, {"expire_time", "null"}});
    }
    // Records every request it receives, with method, path, query, headers, body and connection,
    // for the assertions below.
    FakeApi api;
    HttpsClient client;
};

// Returns an empty object when the text is not a JSON object, because QJsonDocument::fromJson then
// gives a null document.
QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// requestUrl resolves a path against the base URL. A leading slash still lands under /api/, dot
// segments are resolved, and "../../up" climbs above /api/ to /up. A full URL replaces the base.
// Each run of slashes loses one slash, so a//b///c becomes a/b//c. A query already in the path is
// kept.
TEST(HttpsClientUrl, JoinsPathsOntoTheBaseUrl)
{
    // Copies the current settings and changes only the base URL, installed through the settings
    // seam so requestUrl resolves against this host instead of the fake server.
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
    // Streaming the path names the failing case in the test output.
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::requestUrl(c.path), c.url) << c.path;
}

// Parameters are form-encoded in the order given. A space becomes '+', and '+', '&', '=' and '/'
// are percent-encoded. UTF-8 text becomes percent-encoded bytes, while ~-._ stay as they are. A
// JSON null gives a bare key, numbers and bools become text, and a query already in the path is
// extended with '&'.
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
    // The query is passed by pointer. The URL test above calls the same function with the path
    // alone.
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::requestUrl(c.path, &c.query), c.url) << c.path;
}

// post returns the whole envelope with code, msg and data, not just data, and sends the map as a
// JSON body with the stored token in X-tool-Token.
TEST_F(HttpsClientTest, PostSendsJsonBodyAndHeadersAndGivesTheEnvelope)
{
    const QJsonObject data{{"uid", 5}, {"name", QString::fromUtf8("名")}};
    api.route("POST", "/api/user/sendsms", FakeApi::envelope(0, QString::fromUtf8("已发送"), data));
    storeToken("tk-1");

    // runTask waits for the coroutine and hands back its HttpReply.
    const HttpReply reply =
        runTask(client.post("user/sendsms", {{"username", "13800138000"}, {"temp", "1830999"}}));
    // HttpReply is empty on failure. When present, -> reaches the decoded QJsonValue.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->toObject(), (QJsonObject{{"code", 0}, {"msg", QString::fromUtf8("已发送")}, {"data", data}}));

    ASSERT_EQ(api.requests().size(), 1);
    const FakeRequest r = api.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/user/sendsms");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-tool-Token"), "tk-1");
    // Bytes are compared exactly, so the body must be compact JSON with keys in the initializer's
    // order.
    EXPECT_EQ(r.body, R"({"username":"13800138000","temp":"1830999"})") << "keys in the order written";
}

// A request without a map still declares a JSON content type and carries the token, with an empty
// body.
TEST_F(HttpsClientTest, BodylessPostAndGetCarryTheHeadersToo)
{
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok"));
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", "0.0.0.0/1, 128.0.0.0/1"));
    storeToken("tk-2");

    ASSERT_TRUE(runTask(client.post("user/userinfo")));
    const HttpReply ips = runTask(client.get("route/ips"));
    ASSERT_TRUE(ips);
    // data may be any JSON value, here a string.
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

// postForm sends one map two ways. In the query, "windows pc" becomes windows+pc and the number 3
// becomes the text 3. In the JSON body, the space stays and 3 stays a number.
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

// Traced per case: a missing record or an empty text token still sends the request, with no
// header. Any non-empty text, even the word "null", is sent as given. A number or JSON null token
// stops the request before it leaves, so the reply is empty and the server sees nothing.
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
        // Each case starts without a record, so the previous case's token cannot carry over.
        Storage::removeData("tokeninfo");
        if (c.token)
            storeToken(*c.token);
        // Clears the log so the request count covers only this case.
        api.clearRequests();
        const HttpReply reply = runTask(client.post("user/order/list"));
        EXPECT_EQ(reply.has_value(), c.sent) << c.name;
        ASSERT_EQ(api.requests().size(), c.sent ? 1 : 0) << c.name;
        if (!c.sent)
            continue;
        const FakeRequest r = api.requests().first();
        // hasHeader tells an absent header apart from one present but empty, which header() alone
        // cannot.
        EXPECT_EQ(r.hasHeader("X-tool-Token"), !c.header.isEmpty()) << c.name;
        EXPECT_EQ(r.header("X-tool-Token"), c.header) << c.name;
    }
    // A record without a "token" key fails the header building as well.
    Storage::setData("tokeninfo", QJsonObject{{"expire_time", "1"}});
    EXPECT_FALSE(runTask(client.post("user/order/list")));
}

// Only JSON content types are parsed: application/json with parameters, Text/JSON in any case, and
// a +json suffix. Any other type, or none, gives the body as a string, with invalid UTF-8 replaced
// by U+FFFD. An empty JSON body gives an empty string rather than a failure. Malformed JSON,
// trailing data, and any status outside 200..299 give nothing.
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
        // Every case re-routes the same path, replacing the previous case's response.
        api.route("POST", "/api/app/downurl", FakeApi::text(c.status, c.body, c.contentType));
        const HttpReply reply = runTask(client.post("app/downurl", QJsonObject{{"platform", "windows"}}));
        // Compares the whole optional, so the failure cases must be empty, not just different.
        EXPECT_EQ(reply, c.expected) << c.name;
    }
}

// QJsonObject sorts its keys, which would put "id" before "username". map() and toJson() keep the
// order the server sent, nested objects included.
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
    // map() is empty for a reply that is not a JSON object.
    EXPECT_FALSE(list->map()) << "a list is not an object";
}

// Three failures, each giving nothing: a connection closed without an answer, a path with no route
// (still received once by the server), and a refused port.
TEST_F(HttpsClientTest, FailuresGiveNothing)
{
    api.route("POST", "/api/close", FakeApi::closeConnection());
    EXPECT_FALSE(runTask(client.post("close")));
    EXPECT_FALSE(runTask(client.post("unknown/path")));
    EXPECT_EQ(api.requests("/api/unknown/path").size(), 1);

    // A port nobody listens on: refused at once.
    QTcpServer probe;
    // Binding port 0 finds a free port. Closing it leaves that port with no listener, so the
    // connect is refused at once.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 freePort = probe.serverPort();
    probe.close();
    EXPECT_FALSE(runTask(client.get(QStringLiteral("https://127.0.0.1:%1/api/x").arg(freePort))));
}

// With the extra CA cleared, the TLS handshake fails before any request is written, so the fake
// server logs nothing.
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

// The delay is 50 ms × (5 − cid): cid 0 waits 250 ms and cid 4 waits 50 ms, so answers arrive in
// reverse order of sending, and each task must still get back its own cid.
TEST_F(HttpsClientTest, ConcurrentRequestsGetTheirOwnReplies)
{
    api.route("POST", "/api/notice/info", FakeApi::Handler([](const FakeRequest &r) {
        const QString cid = r.json().toObject().value("cid").toString();
        return FakeApi::delayed(FakeApi::envelope(0, cid), std::chrono::milliseconds(50 * (5 - cid.toInt())));
    }));
    std::vector<QCoro::Task<HttpReply>> tasks;
    // All five requests are created before the first is awaited, so they are in flight together.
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
    // Against the 3 s receive limit: slow answers after 1.5 s and must succeed, late after 4.5 s
    // and must fail, and silent never answers.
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
        // 2500 ms rather than 3000 leaves room for timer slack while still catching a client that
        // gives up early.
        EXPECT_GE(t.elapsed(), 2500) << path << ": gave up before the receive limit";
    }
}

// The response announces a body of about 4000 bytes and stops partway, so only a stall limit can
// end the request. 8 s bounds the wait.
TEST_F(HttpsClientTest, ReplyThatStallsMidBodyEnds)
{
    FakeResponse big = FakeApi::envelope(0, QString(4000, 'x'));
    api.route("POST", "/api/stall", FakeApi::stallBody(big));
    EXPECT_FALSE(runTask(client.post("stall"), 8s));
}

// The listener accepts TCP but never starts TLS. The request must fail near the 5 s connect limit,
// and a single accepted connection shows the client did not try again.
TEST_F(HttpsClientTest, ListenerThatNeverSpeaksTlsEndsAfterTheConnectLimit)
{
    SilentListener silent;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(runTask(client.post(QStringLiteral("https://127.0.0.1:%1/api/user/userinfo").arg(silent.port())), 10s));
    EXPECT_GE(t.elapsed(), 4500);
    EXPECT_EQ(silent.accepted(), 1);
}

// Outside the namespace, the test reruns itself by name inside a new network namespace where SYNs
// to kDropped are dropped, and reports that run's exit code. A result of -1 means the namespace
// could not be made, so the test is skipped.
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
    // Confirms the drop is in force. A one-second connect must time out rather than be refused, or
    // the timing below would prove nothing.
    probe.connectToHost(QHostAddress::LocalHost, kDropped);
    EXPECT_FALSE(probe.waitForConnected(1000));
    EXPECT_EQ(probe.error(), QAbstractSocket::SocketTimeoutError) << "the connect was answered, not dropped";
    probe.abort();

    AppSettings s = AppSettings::current();
    // Pointing the API base at the dropped port leaves the connect hanging. The client must stop
    // at about the 5 s connect limit, checked as at least 4.5 s within a 15 s bound.
    s.apiBaseUrl = QStringLiteral("https://127.0.0.1:%1/api/").arg(kDropped);
    Override settings(AppSettings::seam(), s);
    HttpsClient client;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(runTask(client.post("user/userinfo"), 15s));
    EXPECT_GE(t.elapsed(), 4500);
}

namespace {

using Send = std::function<QCoro::Task<HttpReply>(HttpsClient &)>;

// Requests as the client sends them, with what each does on the server: a
// read may go once more when its connection closed before the answer began,
// a call with effects never.
const struct Call {
    // Path as the server logs it, used to pick this call's requests out of the log.
    const char *path;
    // True when the client may send the request once more after its connection ended before the
    // answer began.
    bool read;
    Send send;
    // POST unless given. route/ips is the only GET.
    QByteArray method = "POST";
} calls[] = {
    {"/api/user/sendsms", false, [](HttpsClient &c) { return c.post("user/sendsms", {{"username", "+8613800138000"}, {"temp", "1"}}); }},
    {"/api/user/smslogin", false, [](HttpsClient &c) { return c.post("user/smslogin", {{"username", "+8613800138000"}, {"captche", "1"}}); }},
    {"/api/user/sms/verif", false, [](HttpsClient &c) { return c.post("user/sms/verif", {{"username", "u"}, {"captche", "1"}}); }},
    {"/api/user/bindphone", false, [](HttpsClient &c) { return c.post("user/bindphone", {{"username", "u"}, {"captche", "1"}}); }},
    {"/api/user/alipay/qrcode", false, [](HttpsClient &c) { return c.post("user/alipay/qrcode", {{"shop_id", "1"}}); }},
    {"/api/auth/apple", false, [](HttpsClient &c) { return c.post("auth/apple", {{"email", "e"}, {"fullname", "f"}, {"code", "c"}}); }},
    {"/api/route/ips", true, [](HttpsClient &c) { return c.get("route/ips"); }, "GET"},
    {"/api/user/userinfo", true, [](HttpsClient &c) { return c.post("user/userinfo"); }},
    {"/api/user/line/group/list", true, [](HttpsClient &c) { return c.post("/user/line/group/list", {{"user_group_id", "2"}}); }},
    {"/api/shop/list", true, [](HttpsClient &c) { return c.post("shop/list", {{"id", "1"}}); }},
    {"/api/notice/list", true, [](HttpsClient &c) { return c.postForm("notice/list", {{"page", "1"}, {"page_size", "10"}}); }},
    {"/api/notice/info", true, [](HttpsClient &c) { return c.postForm("notice/info", {{"cid", "3"}}); }},
    {"/api/user/order/list", true, [](HttpsClient &c) { return c.post("user/order/list"); }},
    {"/api/app/downurl", true, [](HttpsClient &c) { return c.post("app/downurl", {{"platform", "windows"}}); }},
    {"/api/auth/token", true, [](HttpsClient &c) { return c.postForm("auth/token", {{"platform", "macos"}}); }},
    {"/api/auth/wxqr/token", true, [](HttpsClient &c) { return c.postForm("auth/wxqr/token", {{"platform", "macos"}}); }},
};

} // namespace

// The server takes every request and ends its connection without answering,
// on a new connection or on one kept alive from an answered request. A call
// with effects reaches it once. A read goes once more, on a new connection,
// when the connection ended before the answer's status line, and no more; an
// answer whose status line came is not asked for again.
TEST_F(HttpsClientTest, RequestEndedWithoutAnAnswerIsSentOnceAReadAtMostTwice)
{
    // Bounds on how many times a read reaches the server for each ending. A plain close gives
    // exactly two sends, and a cut in the body exactly one.
    const struct Ending {
        const char *name;
        FakeResponse response;
        int readsAtLeast, readsAtMost;
    } endings[] = {{"closed", FakeApi::closeConnection(), 2, 2},
                   // A reset may reach the client before the request has left.
                   {"reset", FakeApi::resetConnection(), 1, 2},
                   // To the network manager a part of a status line is no answer yet.
                   {"cut in the status line", FakeApi::cutAnswer(), 1, 2},
                   {"cut in the body", FakeApi::cutBody(), 1, 1}};
    // An answered request used to open a connection that the next call reuses.
    api.route("POST", "/api/ok", FakeApi::envelope(0, "ok"));

    for (const Ending &ending : endings) {
        for (const Call &call : calls) {
            for (const bool keptAlive : {false, true}) {
                const std::string what = std::string(call.path) + ", " + ending.name + (keptAlive ? ", kept alive" : ", new");
                const QString path = QString::fromLatin1(call.path);
                api.route(call.method, path, ending.response);
                // Empties the shared client's connection cache so the "new" case opens a fresh
                // connection.
                HttpsClient::sharedClient().clearConnectionCache();
                if (keptAlive) {
                    // Leaves a kept-alive connection from an answered request for the call to
                    // reuse.
                    ASSERT_TRUE(runTask(client.post("ok"))) << what;
                }
                api.clearRequests();

                // Every ending leaves the caller with no reply, whether or not a resend happened.
                EXPECT_FALSE(runTask(call.send(client))) << what;
                // Resends follow within milliseconds; give them ample time to show.
                api.waitForRequests(3, 300ms);
                const auto sent = api.requests(path);
                // Every request logged went to this call's path, so the warm-up request was
                // cleared and nothing went elsewhere.
                EXPECT_EQ(api.requests().size(), sent.size()) << what;
                if (!call.read) {
                    EXPECT_EQ(sent.size(), 1) << what;
                    continue;
                }
                EXPECT_GE(sent.size(), ending.readsAtLeast) << what;
                EXPECT_LE(sent.size(), ending.readsAtMost) << what;
                // A resend must use a different connection and repeat the body byte for byte.
                if (sent.size() == 2) {
                    EXPECT_NE(sent[1].connection, sent[0].connection) << what;
                    EXPECT_EQ(sent[1].body, sent[0].body) << what;
                }
            }
        }
    }

    // The client is still fit for use: the next request is answered.
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(0, "ok"));
    EXPECT_TRUE(runTask(client.post("user/userinfo")));
}

// The server answers a request on a connection, keeps it alive, and closes it
// just as the next request arrives. A read is answered on a new connection;
// a call with effects reaches the server exactly once and fails.
TEST_F(HttpsClientTest, KeepAliveRaceAnswersAReadAndSendsACallWithEffectsOnce)
{
    // Sets up a kept-alive connection with an answered request. closingKeptAlive then closes it as
    // this call arrives.
    api.route("POST", "/api/ok", FakeApi::envelope(0, "ok"));
    for (const Call &call : calls) {
        const QString path = QString::fromLatin1(call.path);
        api.route(call.method, path, FakeApi::closingKeptAlive(FakeApi::envelope(0, "answered")));
        HttpsClient::sharedClient().clearConnectionCache();
        ASSERT_TRUE(runTask(client.post("ok"))) << call.path;
        api.clearRequests();

        const HttpReply reply = runTask(call.send(client));
        api.waitForRequests(3, 300ms);
        const auto sent = api.requests(path);
        ASSERT_FALSE(sent.isEmpty()) << call.path;
        // onConnection counts earlier requests on the same connection: 1 means the call followed
        // the ok request, 0 means a fresh connection.
        EXPECT_EQ(sent[0].onConnection, 1) << call.path << ": went on the kept-alive connection";
        if (!call.read) {
            EXPECT_FALSE(reply) << call.path;
            EXPECT_EQ(sent.size(), 1) << call.path;
            continue;
        }
        ASSERT_TRUE(reply) << call.path;
        EXPECT_EQ(reply->toObject().value("msg").toString(), "answered") << call.path;
        ASSERT_EQ(sent.size(), 2) << call.path;
        EXPECT_EQ(sent[1].onConnection, 0) << call.path << ": went on a new connection";
        // The resend repeats method, query and body unchanged.
        EXPECT_EQ(sent[1].method, sent[0].method) << call.path;
        EXPECT_EQ(sent[1].query, sent[0].query) << call.path;
        EXPECT_EQ(sent[1].body, sent[0].body) << call.path;
    }
}

// A redirect on the API's origin is followed for both kinds. 307 and 308 ask
// for the same request at the new address, so the body goes there too; the
// older ones continue as a GET without body. One to another origin is not
// followed, and the token never leaves.
TEST_F(HttpsClientTest, SameOriginRedirectsAreFollowedAndTemporaryOnesTakeTheBody)
{
    storeToken("tk-r");
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(api.port());
    const QString otherOrigin = QStringLiteral("https://localhost:%1").arg(api.port());
    const struct Case {
        const char *name;
        int status;
        QString location;
        bool followed;
        QByteArray method; // of the request at the new address
        bool body;         // it carries the first request's body
    } cases[] = {
        {"307, path", 307, "/api/moved", true, "POST", true},
        {"308, path", 308, "/api/moved", true, "POST", true},
        {"307, relative", 307, "moved", true, "POST", true},
        {"308, same origin URL", 308, origin + "/api/moved", true, "POST", true},
        {"302", 302, "/api/moved", true, "GET", false},
        {"303", 303, "/api/moved", true, "GET", false},
        {"307 to another origin", 307, otherOrigin + "/api/moved", false, "", false},
        {"308 to plain http", 308, QStringLiteral("http://127.0.0.1:%1/api/moved").arg(api.port()), false, "", false},
    };
    // The asserts below check that these indices still pick one call with effects and one read.
    const Call *kinds[] = {&calls[0], &calls[11]}; // user/sendsms (effects), notice/info (a read)
    ASSERT_FALSE(kinds[0]->read);
    ASSERT_TRUE(kinds[1]->read);
    for (const Case &c : cases) {
        for (const Call *call : kinds) {
            const std::string what = std::string(c.name) + ", " + call->path;
            const QString path = QString::fromLatin1(call->path);
            // "moved" relative to .../user/sendsms and .../notice/info.
            const QString moved = c.location == "moved" ? path.left(path.lastIndexOf('/') + 1) + "moved" : "/api/moved";
            api.route("POST", path, FakeApi::redirect(c.status, c.location.toUtf8()));
            // Both methods are routed so either way of following the redirect is answered and
            // logged.
            for (const QByteArray method : {"POST", "GET"})
                api.route(method, moved, FakeApi::envelope(0, "moved"));
            api.clearRequests();

            const HttpReply reply = runTask(call->send(client));
            api.waitForRequests(3, 200ms);
            const auto first = api.requests(path);
            // The first request went exactly once: redirects must not cause a resend.
            ASSERT_EQ(first.size(), 1) << what;
            const auto there = api.requests(moved);
            if (!c.followed) {
                EXPECT_FALSE(reply) << what;
                EXPECT_TRUE(there.isEmpty()) << what;
                // When the redirect is not followed, nothing else reaches the server and the
                // caller gets no reply.
                EXPECT_EQ(api.requests().size(), 1) << what;
                continue;
            }
            ASSERT_TRUE(reply) << what;
            EXPECT_EQ(reply->toObject().value("msg").toString(), "moved") << what;
            ASSERT_EQ(there.size(), 1) << what;
            EXPECT_EQ(there[0].method, c.method) << what;
            // A 307 or 308 carries the first body. A 302 or 303 arrives as a bodyless GET. Both
            // calls have bodies, which the next check confirms, so the comparison means something.
            EXPECT_EQ(there[0].body, c.body ? first[0].body : QByteArray()) << what;
            EXPECT_FALSE(first[0].body.isEmpty()) << what;
            // On a same-origin follow, the token header goes along.
            EXPECT_EQ(there[0].header("X-tool-Token"), "tk-r") << what;
        }
    }
}

// A reply body over the limit is no reply; one just under it is read.
TEST_F(HttpsClientTest, ReplyOverTheSizeLimitIsNoReply)
{
    // Builds a reply exactly size bytes long: the prefix is 29 bytes and the closing quote and
    // brace 2 more, so the filler is size − 31 bytes of 'x'.
    const auto padded = [](qint64 size) {
        QByteArray body = R"({"code":0,"msg":"ok","data":")";
        const QByteArray end = "\"}";
        body += QByteArray(size - body.size() - end.size(), 'x');
        return body + end;
    };
    // One byte over the limit must fail; exactly at the limit must be read. 20 s allows time for a
    // body that large.
    api.route("POST", "/api/big", FakeApi::text(200, padded(HttpsClient::replyLimit + 1), "application/json"));
    api.route("POST", "/api/fits", FakeApi::text(200, padded(HttpsClient::replyLimit), "application/json"));
    EXPECT_FALSE(runTask(client.post("big"), 20s));
    const HttpReply fits = runTask(client.post("fits"), 20s);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->toObject().value("msg").toString(), "ok");
}
