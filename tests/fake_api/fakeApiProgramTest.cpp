// mirel_fake_api as the demo runs it: a separate process whose CA file is the
// only thing that lets the client's own HTTP stack trust it.
#include "models/line_server_model.h"
#include "models/userinfo_model.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "pages/login/loginSocket.h"
#include "service/navigator.h"
#include "service/storage.h"
#include "service/tokenInfo.h"
#include "service/utils.h"

#include "coroTest.h"

#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The fake is a built program found under the build tree's tests/fakes folder.
QString programPath()
{
    return binaryDir() + "/tests/fakes/mirel_fake_api";
}

// One running fake API; stopped (and reaped) whatever the test's outcome.
class FakeApiProcess {
public:
    explicit FakeApiProcess(QStringList extra = {})
    {
        caPath = dir.path() + "/ca/demo-ca.pem"; // a folder that does not exist yet
        proc.setProgram(programPath());
        // Port 0 leaves the choice of port to the fake, which prints it in its start-up line;
        // extra options come after the fixed ones.
        proc.setArguments(QStringList{"--port", "0", "--ca-out", caPath} + extra);
        proc.start();
    }
    ~FakeApiProcess()
    {
        // Asked to end first, so that it removes its CA folder; killed only
        // when it does not.
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(5000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
    }
    // The port from the start-up line, or 0 when it never came.
    quint16 waitListening(const QString &host = QStringLiteral("127.0.0.1"))
    {
        const QRegularExpression re("listening on https://" + QRegularExpression::escape(host) + R"(:(\d+)/api/)");
        // Waits up to 30 s and stops early if the process exits; in that case the match fails and
        // 0 is returned.
        waitUntil([this, &re] { return re.match(output()).hasMatch() || proc.state() == QProcess::NotRunning; }, 30s);
        const auto m = re.match(output());
        return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    }
    QString output()
    {
        // readAllStandardOutput drains what it returns, so the new text is appended to log and the
        // whole output is returned each time.
        log += QString::fromUtf8(proc.readAllStandardOutput());
        return log;
    }
    bool waitEnded(std::chrono::milliseconds limit)
    {
        return waitUntil([this] { return proc.state() == QProcess::NotRunning; }, limit);
    }

    QTemporaryDir dir;
    QString caPath;
    QProcess proc;
    QString log;
};

// Replaces the process-wide settings with a copy that has the given base URL and extra CA file; an
// empty file name adds no CA.
void useApi(quint16 port, const QString &caFile, const QString &host = QStringLiteral("127.0.0.1"))
{
    AppSettings s = AppSettings::current();
    s.apiBaseUrl = QStringLiteral("https://%1:%2/api/").arg(host).arg(port);
    s.extraCaFile = caFile;
    AppSettings::seam().exchange(s);
}

QJsonObject envelopeOf(const HttpReply &reply)
{
    // Gives an empty object when the reply failed or is not an object, so a later value("code") is
    // undefined and the comparison fails rather than crashing.
    return reply && reply->isObject() ? reply->toObject() : QJsonObject();
}

} // namespace

TEST(FakeApiProgram, AnswersTheClientsStartUpRequestsOverTlsTrustedByItsCa)
{
    // A fixed SMS code, so the test knows which code logs in.
    FakeApiProcess fake({"--sms-code", "246810"});
    const quint16 port = fake.waitListening();
    ASSERT_NE(port, 0) << fake.output().toStdString();

    // Without the written CA the client must refuse the server.
    useApi(port, QString());
    {
        HttpsClient client;
        // Without the CA file the request fails outright and yields no reply value at all.
        EXPECT_FALSE(runTask(client.post("user/userinfo"), 15s).has_value());
    }

    useApi(port, fake.caPath);
    // Clears stored data so no token left over from an earlier test is sent.
    Storage::store().clear();
    HttpsClient client;

    // The account is known only to a token the fake handed out at a log-in.
    EXPECT_EQ(envelopeOf(runTask(client.post("user/userinfo"), 15s)).value("code"), QJsonValue(-1));
    // The fake logs the code with the template id taken from "temp", in the line form that the
    // walk demo's log reader expects.
    const QJsonObject phone{{"username", "+8613800000000"}, {"temp", "1830999"}};
    EXPECT_EQ(envelopeOf(runTask(client.post("user/sendsms", phone), 15s)).value("code"), QJsonValue(0));
    EXPECT_TRUE(waitUntil([&] { return fake.output().contains("SMS code for +8613800000000 (template 1830999): 246810"); }, 5s))
        << fake.output().toStdString();
    const QJsonObject wrong{{"username", "+8613800000000"}, {"captche", "111111"}};
    // A wrong code gives code 1; the right one below gives code 0 and a token.
    EXPECT_EQ(envelopeOf(runTask(client.post("user/smslogin", wrong), 15s)).value("code"), QJsonValue(1));
    const QJsonObject right{{"username", "+8613800000000"}, {"captche", "246810"}};
    const QJsonObject loggedIn = envelopeOf(runTask(client.post("user/smslogin", right), 15s));
    ASSERT_EQ(loggedIn.value("code"), QJsonValue(0)) << fake.output().toStdString();
    const QString token = loggedIn.value("data").toObject().value("token").toString();
    ASSERT_FALSE(token.isEmpty());
    // Once the token is stored as tokeninfo, the same client's userinfo request succeeds where it
    // gave -1 before.
    Storage::setData("tokeninfo", QJsonObject{{"token", token}, {"expire_time", "x"}});

    const QJsonObject user = envelopeOf(runTask(client.post("user/userinfo"), 15s));
    ASSERT_EQ(user.value("code"), QJsonValue(0)) << fake.output().toStdString();
    // The user record does not echo the token back.
    EXPECT_FALSE(user.value("data").toObject().contains("token"));
    const UserInfoModel record = UserInfoModel::fromJson(user.value("data").toObject());
    EXPECT_EQ(record.username.value_or(""), "+8613800000000");
    EXPECT_EQ(record.country.value_or(""), QString::fromUtf8("中国"));
    ASSERT_TRUE(record.stopTime && record.soleNum && record.nickname && record.moblie && record.userGroupId);
    EXPECT_TRUE(Utils::compareStopTime(*record.stopTime));
    const QDateTime stop = Utils::parseIsoDateTime(*record.stopTime);
    // The account's stop time lies more than 300 days ahead.
    EXPECT_GT(stop, QDateTime::currentDateTime().addDays(300));

    const QJsonObject version = envelopeOf(runTask(client.post("app/downurl", QJsonObject{{"platform", ""}}), 15s));
    EXPECT_EQ(version.value("code"), QJsonValue(0));
    // win_version has at least three parts separated by '+'.
    EXPECT_GE(version.value("data").toObject().value("win_version").toString().split('+').size(), 3);

    const QJsonObject routes = envelopeOf(runTask(client.get("route/ips"), 15s));
    EXPECT_EQ(routes.value("code"), QJsonValue(0));
    EXPECT_EQ(routes.value("data"), QJsonValue("0.0.0.0/0"));

    const QJsonObject lines = envelopeOf(runTask(
        client.post("/user/line/group/list",
                    QJsonObject{{"user_group_id", *record.userGroupId}, {"line_type", "wireguard"}, {"country", *record.country}}),
        15s));
    const LineServerModel model = LineServerModel::fromJson(lines);
    EXPECT_EQ(model.code, 0);
    ASSERT_EQ(model.data.size(), 1);
    EXPECT_EQ(model.data[0].lineAddress.value_or(""), "127.0.0.1");
    EXPECT_TRUE(model.data[0].port.has_value());

    // The notice pages: 11 a page of the 25, then the rest; one notice in full.
    const QJsonObject notices = envelopeOf(runTask(client.postForm("notice/list", {{"page", "1"}, {"page_size", "11"}}), 15s));
    EXPECT_EQ(notices.value("code"), QJsonValue(0));
    const QJsonArray firstPage = notices.value("data").toObject().value("list").toArray();
    ASSERT_EQ(firstPage.size(), 11);
    const QJsonObject lastPage =
        envelopeOf(runTask(client.postForm("notice/list", {{"page", "3"}, {"page_size", "11"}}), 15s));
    // At 11 per page, page 3 holds the last 25 - 22 = 3 notices.
    EXPECT_EQ(lastPage.value("data").toObject().value("list").toArray().size(), 3);
    const QJsonObject notice = envelopeOf(
        runTask(client.postForm("notice/info", {{"cid", firstPage.at(0).toObject().value("cid")}}), 15s));
    EXPECT_EQ(notice.value("code"), QJsonValue(0));
    EXPECT_EQ(notice.value("data").toObject().value("title"), firstPage.at(0).toObject().value("title"));
    EXPECT_TRUE(notice.value("data").toObject().value("content").toString().contains("<p>"));
    // An unknown cid must give a non-zero code.
    EXPECT_NE(envelopeOf(runTask(client.postForm("notice/info", {{"cid", "no such"}}), 15s)).value("code"), QJsonValue(0));

    // The shop's plans for the catalogue id, and a payment code for one of them.
    const QJsonObject shop =
        envelopeOf(runTask(client.post("shop/list", QJsonObject{{"id", AppSettings::current().planCatalogueId}}), 15s));
    EXPECT_EQ(shop.value("code"), QJsonValue(0));
    const QJsonArray plans = shop.value("data").toArray();
    ASSERT_EQ(plans.size(), 3);
    const QJsonObject plan = plans.at(1).toObject();
    // The plan's name is itself JSON text, and its zh_CN entry goes into the payment subject.
    const QString zh = QJsonDocument::fromJson(plan.value("name").toString().toUtf8()).object().value("zh_CN").toString();
    // The money is the plan's price times 100; the next request, with money 1, must be refused.
    const QJsonObject qr = envelopeOf(runTask(
        client.post("user/alipay/qrcode", QJsonObject{{"subject", "Mirel-" + zh},
                                                       {"shop_id", plan.value("id")},
                                                       {"money", plan.value("price").toInteger() * 100}}),
        15s));
    EXPECT_EQ(qr.value("code"), QJsonValue(0));
    const QByteArray png = QByteArray::fromBase64(qr.value("data").toObject().value("qrcode").toString().toLatin1());
    EXPECT_FALSE(QImage::fromData(png).isNull());
    const QJsonObject wrongAmount = envelopeOf(runTask(
        client.post("user/alipay/qrcode", QJsonObject{{"subject", "Mirel-" + zh}, {"shop_id", plan.value("id")}, {"money", 1}}),
        15s));
    EXPECT_NE(wrongAmount.value("code"), QJsonValue(0));

    const QJsonObject orders = envelopeOf(runTask(client.post("user/order/list"), 15s));
    EXPECT_EQ(orders.value("code"), QJsonValue(0));
    EXPECT_FALSE(orders.value("data").toArray().isEmpty());

    // Every request shows in its log, the query of a form post included.
    waitUntil([&] { return fake.output().contains("user/order/list"); }, 5s);
    const QString log = fake.output();
    // The form post's query string, page=1&page_size=11, must appear in its log line.
    for (const char *line : {"POST /api/user/userinfo", "POST /api/app/downurl", "GET /api/route/ips",
                             "POST /api/user/line/group/list", "POST /api/notice/list?page=1&page_size=11",
                             "POST /api/shop/list", "POST /api/user/order/list"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.toStdString();
}

// The demo's set-up: the fake on an address of its own, certified for it, with
// the line list and the route list it is given.
TEST(FakeApiProgram, ServesTheGivenLinesAndRoutesOnTheGivenAddress)
{
    // Each --line is address:port with an optional third part that becomes the line's dns; the
    // fake listens only on 127.0.0.2.
    FakeApiProcess fake({"--listen", "127.0.0.2", "--line", "127.0.0.3:7000:10.201.1.1", "--line", "127.0.0.4:7001",
                         "--routes", "10.201.0.0/16"});
    const quint16 port = fake.waitListening("127.0.0.2");
    ASSERT_NE(port, 0) << fake.output().toStdString();
    useApi(port, fake.caPath, "127.0.0.2");
    HttpsClient client;

    const QJsonObject lines = envelopeOf(runTask(
        client.post("/user/line/group/list", QJsonObject{{"user_group_id", "1"}, {"line_type", "wireguard"}, {"country", "c"}}),
        15s));
    const LineServerModel model = LineServerModel::fromJson(lines);
    ASSERT_EQ(model.data.size(), 2) << fake.output().toStdString();
    EXPECT_EQ(model.data[0].lineAddress.value_or(""), "127.0.0.3");
    EXPECT_EQ(model.data[0].port, 7000);
    EXPECT_EQ(model.data[0].dns.value_or(""), "10.201.1.1");
    EXPECT_EQ(model.data[1].lineAddress.value_or(""), "127.0.0.4");
    EXPECT_EQ(model.data[1].port, 7001);
    EXPECT_FALSE(model.data[1].dns.has_value());
    // Without a third part the dns key is absent from the raw JSON, not merely empty.
    EXPECT_FALSE(lines.value("data").toArray().at(1).toObject().contains("dns"));

    EXPECT_EQ(envelopeOf(runTask(client.get("route/ips"), 15s)).value("data"), QJsonValue("10.201.0.0/16"));

    // Nothing answers on loopback's usual address.
    useApi(port, fake.caPath);
    HttpsClient loopback;
    EXPECT_FALSE(runTask(loopback.get("route/ips"), 15s).has_value());
}

TEST(FakeApiProgram, EndsOnSignalsAndAtItsRequestLimit)
{
    // Both signals must end the fake with a normal exit and exit code 0.
    for (int sig : {SIGTERM, SIGINT}) {
        FakeApiProcess fake;
        ASSERT_NE(fake.waitListening(), 0) << fake.output().toStdString();
        ::kill(pid_t(fake.proc.processId()), sig);
        ASSERT_TRUE(fake.waitEnded(10s)) << sig;
        EXPECT_EQ(fake.proc.exitStatus(), QProcess::NormalExit) << sig;
        EXPECT_EQ(fake.proc.exitCode(), 0) << sig;
    }

    // With --max-requests 2 the fake exits on its own after the second request.
    FakeApiProcess fake({"--max-requests", "2"});
    const quint16 port = fake.waitListening();
    ASSERT_NE(port, 0) << fake.output().toStdString();
    useApi(port, fake.caPath);
    HttpsClient client;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(envelopeOf(runTask(client.post("user/order/list"), 15s)).value("code"), QJsonValue(0)) << i;
    ASSERT_TRUE(fake.waitEnded(10s)) << fake.output().toStdString();
    EXPECT_EQ(fake.proc.exitCode(), 0);
}

TEST(FakeApiProgram, RefusesToStartWithoutItsPortOrWithBadOptions)
{
    QTcpServer taken;
    // This test holds the port open so the fake finds it busy.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString busy = QString::number(taken.serverPort());
    QTemporaryDir dir;
    const QString ca = dir.path() + "/ca.pem";
    // Only the busy port gives exit code 1. Each bad or missing option gives 2: no --ca-out, a
    // port out of range, a zero request limit, a non-numeric line port, an empty SMS code, a
    // negative confirm delay, a listen address that is a name or IPv6, and a line with no port,
    // port 0 or a host name.
    const struct {
        QStringList args;
        int exitCode;
    } cases[] = {
        {{"--port", busy, "--ca-out", ca}, 1},
        {{"--port", "0"}, 2},
        {{"--port", "70000", "--ca-out", ca}, 2},
        {{"--port", "0", "--ca-out", ca, "--max-requests", "0"}, 2},
        {{"--port", "0", "--ca-out", ca, "--line-port", "x"}, 2},
        {{"--port", "0", "--ca-out", ca, "--sms-code", ""}, 2},
        {{"--port", "0", "--ca-out", ca, "--qr-confirm-after", "-1"}, 2},
        {{"--port", "0", "--ca-out", ca, "--listen", "nowhere"}, 2},
        {{"--port", "0", "--ca-out", ca, "--listen", "::1"}, 2},
        {{"--port", "0", "--ca-out", ca, "--line", "127.0.0.3"}, 2},
        {{"--port", "0", "--ca-out", ca, "--line", "127.0.0.3:0"}, 2},
        {{"--port", "0", "--ca-out", ca, "--line", "127.0.0.3:7000", "--line", "host:7000"}, 2},
    };
    for (const auto &c : cases) {
        QProcess p;
        p.start(programPath(), c.args);
        ASSERT_TRUE(p.waitForFinished(30000)) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), c.exitCode) << c.args.join(' ').toStdString();
        // In no failing case may the fake claim to listen or write the CA file.
        EXPECT_FALSE(p.readAllStandardOutput().contains("listening on")) << c.args.join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(ca)) << c.args.join(' ').toStdString();
    }
}

namespace {
// Stands in for both navigator and toaster, recording each call as text so the test can wait for
// "go /home".
struct Recorder : Navigator, Toaster {
    QStringList calls;
    void go(const QString &path) override { calls << "go " + path; }
    void show(const QString &text) override { calls << "toast " + text; }
};
} // namespace

TEST(FakeApiProgram, ConfirmsAnAppQrCodeOnItsLoginSocketOverTheSameTls)
{
    // With --qr-confirm-after set, the fake confirms the QR code on its own, so no app is needed.
    FakeApiProcess fake({"--qr-confirm-after", "1"});
    const quint16 port = fake.waitListening();
    ASSERT_NE(port, 0) << fake.output().toStdString();
    useApi(port, fake.caPath);
    Storage::store().clear();
    HttpsClient client;
    // The form post returns a qrtoken and a base64 QR code image.
    const QJsonObject qr = envelopeOf(runTask(client.postForm("auth/token", {{"platform", "macos"}}), 15s));
    ASSERT_EQ(qr.value("code"), QJsonValue(0)) << fake.output().toStdString();
    const QString token = qr.value("data").toObject().value("qrtoken").toString();
    ASSERT_FALSE(token.isEmpty());
    EXPECT_FALSE(QByteArray::fromBase64(qr.value("data").toObject().value("qrcode").toString().toLatin1()).isEmpty());

    Recorder rec;
    // The socket address is built from the fake's host, port and QR token.
    LoginSocket socket(loginSocketAddress(QString("127.0.0.1:%1").arg(port), token), rec, rec);
    // Once the fake confirms, the socket navigates to /home; the wait lasts up to 15 s.
    ASSERT_TRUE(waitUntil([&] { return rec.calls.contains("go /home"); }, 15s)) << fake.output().toStdString();
    // The socket also stores the issued token, so userinfo succeeds below without an explicit
    // log-in.
    const QString issued = TokenInfo::getTokenInfo().value("token").toString();
    ASSERT_FALSE(issued.isEmpty());
    EXPECT_EQ(envelopeOf(runTask(client.post("user/userinfo"), 15s)).value("code"), QJsonValue(0));
    // The fake logs the socket it opened for that QR token.
    EXPECT_TRUE(fake.output().contains("login socket open for " + token));
}
