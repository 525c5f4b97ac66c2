// The login socket: its message table, the WeChat token, address and socket
// against the fake API's WebSocket over the same TLS, and the app-QR page.
#include "loginFixture.h"

#include "pages/login/appqrPage.h"
#include "pages/login/loginPage.h"
#include "pages/login/loginSocket.h"
#include "service/appSettings.h"
#include "service/tokenInfo.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"

#include "hostilePictures.h"
#include "loopGaps.h"
#include "override.h"

#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include <cstdio>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The failure and success toasts that socket handling shows. The tests build the expected "toast
// ..." entries from them.
const QString failed = QString::fromUtf8("登录失败");
const QString succeeded = QString::fromUtf8("登录成功");

// The owner stands in for the page: getWxqrToken ties the WeChat socket to it, and resetting it
// acts out the page going away.
class QrLoginTest : public LoginTest {
protected:
    // The owner of the WeChat socket, as the log-in page would be.
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
};

} // namespace

// "data" is checked before "type": a known type without data is dropped, while data with an
// unknown, numeric or missing type is "other". Data must be a text holding a JSON object,
// optionally after "api_user_". Empty text has its own kind, and trailing text after the JSON
// drops the message.
TEST(LoginSocketMessage, ParsingOrder)
{
    using Kind = LoginSocketMessage::Kind;
    const struct {
        const char *message;
        Kind kind;
    } cases[] = {
        {"", Kind::empty},
        {R"({"type":"loginFailure","data":"{}"})", Kind::loginFailure},
        {R"({"type":"loginFailure"})", Kind::dropped},           // no "data": dropped before "type"
        {R"({"type":"loginSuccess","data":"{\"token\":\"t\"}"})", Kind::loginSuccess},
        {R"({"type":"loginSuccess","data":"api_user_{\"token\":\"t\"}"})", Kind::loginSuccess},
        {R"({"type":"loginSuccess","data":{"token":"t"}})", Kind::dropped}, // "data" must be a text
        {R"({"type":"loginSuccess","data":"[1]"})", Kind::dropped},
        {R"({"type":"loginSuccess","data":"null"})", Kind::dropped},
        {R"({"type":"loginSuccess","data":"api_user_"})", Kind::dropped},
        {R"({"type":"loginSuccess","data":"{broken"})", Kind::dropped},
        {R"({"type":"loginSuccess","data":null})", Kind::dropped},
        {R"({"type":"hello","data":"{}"})", Kind::other},
        {R"({"type":5,"data":"{}"})", Kind::other},
        {R"({"data":"{}"})", Kind::other},
        {"not json", Kind::dropped},
        {" ", Kind::dropped},
        {"[]", Kind::dropped},
        {R"("text")", Kind::dropped},
        {"null", Kind::dropped},
        {R"({"type":"loginSuccess","data":"{}"} trailing)", Kind::dropped},
    };
    // The kinds are compared as ints so that a failure prints a readable number.
    for (const auto &c : cases)
        EXPECT_EQ(int(parseLoginSocketMessage(QString::fromUtf8(c.message)).kind), int(c.kind)) << c.message;
}

// Only the first "api_user_" is removed: the prefix goes, but "api_user_7" inside the username
// stays. In the second message the first marker sits inside, so "{\"a\":api_user_1}" becomes
// {"a":1}.
TEST(LoginSocketMessage, OnlyTheFirstApiUserMarkerIsRemoved)
{
    const auto parsed =
        parseLoginSocketMessage(R"({"type":"loginSuccess","data":"api_user_{\"username\":\"api_user_7\",\"token\":\"t\"}"})");
    ASSERT_EQ(int(parsed.kind), int(LoginSocketMessage::Kind::loginSuccess));
    EXPECT_EQ(parsed.user.toObject(), (QJsonObject{{"username", "api_user_7"}, {"token", "t"}}));
    // The marker may stand anywhere in the text.
    const auto inside = parseLoginSocketMessage(R"({"type":"loginSuccess","data":"{\"a\":api_user_1}"})");
    EXPECT_EQ(inside.user.toObject(), (QJsonObject{{"a", 1}}));
}

TEST(LoginSocketMessage, HandlingShowsAndStoresWhatThePartAsks)
{
    // Cleared so that a token left by an earlier test can't mask the empty check below.
    Storage::store().clear();
    const struct {
        const char *message;
        QStringList calls;
    } cases[] = {
        {"", {"toast " + failed}},
        {R"({"type":"loginFailure","data":"{}"})", {"toast " + failed}},
        {R"({"type":"loginFailure"})", {}},
        {R"({"type":"other","data":"{}"})", {}},
        {"garbage", {}},
    };
    for (const auto &c : cases) {
        // A fresh recorder for each case, so each case's calls stand alone.
        Recorder rec;
        handleLoginSocketMessage(QString::fromUtf8(c.message), rec, rec);
        EXPECT_EQ(rec.calls, c.calls) << c.message;
    }
    // None of the non-success messages stores a token.
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());

    Recorder rec;
    handleLoginSocketMessage(R"({"type":"loginSuccess","data":"api_user_{\"username\":\"wx\",\"nickname\":\"N\"}"})", rec, rec);
    EXPECT_EQ(rec.calls, (QStringList{"go /home", "toast " + succeeded}));
    // A user object with no token or expire_time still yields a token record, with the text "null"
    // in both fields.
    EXPECT_EQ(TokenInfo::getTokenInfo(), (QJsonObject{{"token", "null"}, {"expire_time", "null"}}))
        << "a user object without token stores the text null";
    EXPECT_EQ(UserInfoServer::getUserInfo(), (QJsonObject{{"username", "wx"}, {"nickname", "N"}}));
    // QJsonObject would sort "nickname" before "username", so the raw stored text keeping the
    // server's order shows the text is stored as received.
    EXPECT_EQ(Storage::store().value("userinfo").toString(), R"({"username":"wx","nickname":"N"})")
        << "stored in the order the server sent";
}

TEST(LoginSocketAddress, TokenGoesInAsItIs)
{
    EXPECT_EQ(loginSocketAddress("api.mirel.example", "abc"), "wss://api.mirel.example/api/ws/websocket?user_id=abc&group=api");
    EXPECT_EQ(loginSocketAddress("127.0.0.1:8443", "a b"), "wss://127.0.0.1:8443/api/ws/websocket?user_id=a b&group=api");
}

// Settings are swapped through the seam for this test. redirect_uri is the web site followed by
// "wxqrlogin", left unencoded. The five keys come in a fixed order, and "#wechat_redirect" follows
// the state.
TEST(WechatQrAddress, QueryKeysInOrderAndTheRedirectUnencoded)
{
    AppSettings s = AppSettings::current();
    s.wechatQrUrl = "https://open.weixin.example/connect/qrconnect";
    s.wechatAppId = "wxAPP";
    s.webSite = "https://www.mirel.example/";
    Override settings(AppSettings::seam(), s);
    const QString url = wxqrService::qrConnectAddress("TOKEN1");
    EXPECT_EQ(url, "https://open.weixin.example/connect/qrconnect?appid=wxAPP&redirect_uri=https://www.mirel.example/wxqrlogin"
                   "&response_type=code&scope=snsapi_login&state=TOKEN1#wechat_redirect");
    QStringList keys;
    for (const auto &item : QUrlQuery(QUrl(url)).queryItems())
        keys << item.first;
    EXPECT_EQ(keys, (QStringList{"appid", "redirect_uri", "response_type", "scope", "state"}));
    EXPECT_EQ(QUrl(url).path(), "/connect/qrconnect");
}

// A token request stores the token and the QR address built from it, and opens a socket with
// user_id set to the token. Noise and rubbish do nothing, a rejection toasts failure, and a
// confirmation logs the user in. A later token replaces the socket, and closing for the owner ends
// the last one.
TEST_F(QrLoginTest, WechatTokenOpensASocketOnWhichTheServerLogsTheUserIn)
{
    runTask(wxqrService::getWxqrToken(owner.get(), &rec, &rec));
    const QString token = login->lastWechatToken();
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(wxqrService::wechatLoginToken(), token);
    EXPECT_EQ(wxqrService::wechatQrUrl(), wxqrService::qrConnectAddress(token));
    const auto sent = api->requests("/api/auth/wxqr/token");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].json().toObject(), (QJsonObject{{"platform", "macos"}}));
    EXPECT_EQ(sent[0].query, "platform=macos");

    // The socket opens asynchronously, so the server-side count is awaited before its upgrade
    // request is checked.
    ASSERT_TRUE(waitUntil([&] { return login->openSockets(token) == 1; }, 10s));
    const auto upgrade = api->requests(FakeLogin::socketPath);
    ASSERT_EQ(upgrade.size(), 1);
    EXPECT_EQ(upgrade[0].query, "user_id=" + token + "&group=api");

    // Other types, failures and rubbish leave the socket listening.
    login->push(token, R"({"type":"noise","data":"{}"})");
    login->push(token, "rubbish");
    login->reject(token);
    ASSERT_TRUE(rec.waitFor("toast " + failed));
    ASSERT_EQ(login->confirm(token), 1);
    ASSERT_TRUE(rec.waitFor("go /home"));
    // The exact list shows that the noise and rubbish messages added no calls and left the socket
    // open for the confirmation.
    EXPECT_EQ(rec.calls, (QStringList{"toast " + failed, "go /home", "toast " + succeeded}));
    EXPECT_EQ(TokenInfo::getTokenInfo().value("token"), QJsonValue(login->lastIssuedToken()));
    EXPECT_FALSE(UserInfoServer::getUserInfo().contains("token"));
    EXPECT_EQ(UserInfoServer::getUserInfo().value("nickname"), QJsonValue("Nick"));

    // A later token closes the socket of the earlier one; the owner's going closes the last.
    runTask(wxqrService::getWxqrToken(owner.get(), &rec, &rec));
    const QString second = login->lastWechatToken();
    ASSERT_NE(second, token);
    EXPECT_TRUE(waitUntil([&] { return login->openSockets(token) == 0 && login->openSockets(second) == 1; }, 10s));
    wxqrService::closeWechatSocket(owner.get());
    EXPECT_TRUE(waitUntil([&] { return login->openSockets(second) == 0; }, 10s));
}

// The token reply arrives 300ms after the owner is gone. The module still keeps the token, but no
// socket is made and nothing is shown.
TEST_F(QrLoginTest, ATokenReplyAfterTheOwnerHasGoneOpensNoSocket)
{
    api->route("POST", "/api/auth/wxqr/token",
               FakeApi::delayed(FakeApi::envelope(0, "ok", QJsonObject{{"wxtoken", "late"}}), 300ms));
    auto task = wxqrService::getWxqrToken(owner.get(), &rec, &rec);
    owner.reset();
    // runTask waits for the delayed reply even though the owner has gone.
    runTask(std::move(task));
    EXPECT_EQ(wxqrService::wechatLoginToken(), "late") << "the module keeps the token";
    EXPECT_EQ(wxqrService::wechatSocket(), nullptr);
    spin(300ms);
    EXPECT_TRUE(api->requests(FakeLogin::socketPath).isEmpty());
    EXPECT_TRUE(rec.calls.isEmpty());
}

// Starts from a good token "first" with its socket closed. Then a dropped connection toasts the
// network text, while a refusal, a missing wxtoken, a numeric wxtoken and an HTML page stay
// silent. Each leaves the token, the address and the absent socket as they were.
TEST_F(QrLoginTest, WechatTokenFailuresKeepTheLastTokenAndOpenNoSocket)
{
    api->route("POST", "/api/auth/wxqr/token", FakeApi::envelope(0, "ok", QJsonObject{{"wxtoken", "first"}}));
    runTask(wxqrService::getWxqrToken(owner.get(), &rec, &rec));
    ASSERT_EQ(wxqrService::wechatLoginToken(), "first");
    const QString address = wxqrService::wechatQrUrl();
    wxqrService::closeWechatSocket(owner.get());
    const struct {
        FakeResponse reply;
        QStringList toasts;
    } cases[] = {
        {FakeApi::closeConnection(), {QString::fromUtf8("网络异常,请检查网络")}},
        {FakeApi::envelope(1, "no"), {}},
        {FakeApi::envelope(0, "ok"), {}},
        {FakeApi::envelope(0, "ok", QJsonObject{{"wxtoken", 12}}), {}},
        {FakeApi::text(200, "<html>", "text/html"), {}},
    };
    for (const auto &c : cases) {
        rec.calls.clear();
        api->route("POST", "/api/auth/wxqr/token", c.reply);
        runTask(wxqrService::getWxqrToken(owner.get(), &rec, &rec));
        EXPECT_EQ(rec.toasts(), c.toasts);
        EXPECT_EQ(wxqrService::wechatLoginToken(), "first");
        EXPECT_EQ(wxqrService::wechatQrUrl(), address);
        EXPECT_EQ(wxqrService::wechatSocket(), nullptr);
    }
}

// Listening on port 0 takes a free port, and closing at once leaves it refusing connections. A
// socket there, and one whose server is destroyed, both end unconnected without a toast or
// navigation.
TEST_F(QrLoginTest, ASocketThatNeverConnectsOrIsDroppedEndsQuietly)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close(); // nothing listens there now
    {
        // Lives only in this block, so it is destroyed before the real socket is opened.
        LoginSocket never("wss://127.0.0.1:" + QString::number(port) + "/api/ws/websocket?user_id=x&group=api", rec, rec);
        EXPECT_TRUE(waitUntil([&] { return never.socket().state() == QAbstractSocket::UnconnectedState; }, 10s));
    }
    runTask(wxqrService::getWxqrToken(owner.get(), &rec, &rec));
    const QString token = login->lastWechatToken();
    ASSERT_TRUE(waitUntil([&] { return login->openSockets(token) == 1; }, 10s));
    // Destroying the fake API closes its sockets from the server side.
    api.reset(); // the server goes away with its sockets
    EXPECT_TRUE(waitUntil([&] { return wxqrService::wechatSocket()->socket().state() == QAbstractSocket::UnconnectedState; }, 10s));
    spin(100ms);
    EXPECT_TRUE(rec.calls.isEmpty()) << rec.calls.join("; ").toStdString();
}

namespace {

// A "loginFailure" message of exactly size bytes: shown as "登录失败" when it is read.
QString paddedFailure(qsizetype size)
{
    const QByteArray head = R"({"type":"loginFailure","data":"{}","pad":")";
    const QByteArray tail = "\"}";
    // The head is 42 bytes and the tail 2, so a size of 100 gives 56 'x' bytes of padding.
    return QString::fromLatin1(head + QByteArray(size - head.size() - tail.size(), 'x') + tail);
}

// Returns the first number after the field name, e.g. "VmHWM:   12345 kB" gives 12345. It returns
// -1 if the file can't be opened or no line starts with the field.
qint64 procStatusKiB(const char *field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

// A message over the limit ends the socket before it is read: nothing is
// shown, and the next one never arrives. One just under it is still read.
TEST_F(QrLoginTest, AMessageOverTheLimitIsDroppedAndShowsNothing)
{
    // A message just under or at the limit is read and toasts failure, keeping the socket open.
    // One of 1 MiB closes the socket unread. The small rejection after it then shows up only where
    // the socket stayed open.
    const struct {
        const char *name;
        qsizetype size;
        QStringList calls;
        bool stillOpen;
    } cases[] = {
        {"just under the limit", qsizetype(LoginSocket::messageLimit) - 16, {"toast " + failed}, true},
        {"at the limit", qsizetype(LoginSocket::messageLimit), {"toast " + failed}, true},
        {"1 MiB", 1024 * 1024, {}, false},
    };
    for (const auto &c : cases) {
        rec.calls.clear();
        // A token per size, so openSockets counts only this case's socket.
        const QString token = QStringLiteral("cap-%1").arg(c.size);
        // Local to the loop body, so each case's socket is destroyed before the next case starts.
        LoginSocket socket(loginSocketAddress(AppSettings::current().wsHost, token), rec, rec);
        ASSERT_TRUE(waitUntil([&] { return login->openSockets(token) == 1; }, 10s)) << c.name;
        // push returns how many open sockets took the message, which must be exactly this one.
        ASSERT_EQ(login->push(token, paddedFailure(c.size)), 1) << c.name;
        if (c.stillOpen) {
            EXPECT_TRUE(rec.waitFor("toast " + failed)) << c.name;
        } else {
            EXPECT_TRUE(waitUntil([&] { return socket.socket().state() == QAbstractSocket::UnconnectedState; }, 10s))
                << c.name;
        }
        // A small message after it is read only while the socket stays open.
        login->reject(token);
        // Gives the small rejection time to arrive if it ever will.
        spin(300ms);
        QStringList expected = c.calls;
        if (c.stillOpen)
            expected << "toast " + failed;
        EXPECT_EQ(rec.calls, expected) << c.name;
        EXPECT_EQ(socket.socket().state() == QAbstractSocket::ConnectedState, c.stillOpen) << c.name;
    }
}

// The client's side runs in a process of its own so that its peak memory is
// measured apart from the fake server's, which holds the whole message.
TEST(LoginSocketMemory, AHugeMessageLeavesTheClientsMemoryFlat)
{
    // A 64 MiB message, while the allowed peak growth is 16 MiB, a quarter of it.
    constexpr qsizetype kMessage = 64 * 1024 * 1024;
    constexpr qint64 kGrowthKiB = 16 * 1024;
    // The same binary runs twice, and a non-empty variable selects the child's side.
    const QString childAddress = qEnvironmentVariable("MIREL_LOGIN_SOCKET_CHILD");
    if (!childAddress.isEmpty()) {
        AppSettings s = AppSettings::current();
        // The child gets the fake's CA file so its TLS connection to the fake succeeds.
        s.extraCaFile = qEnvironmentVariable("MIREL_LOGIN_SOCKET_CA");
        Override settings(AppSettings::seam(), s);
        Recorder rec;
        LoginSocket socket(childAddress, rec, rec);
        ASSERT_TRUE(waitUntil([&] { return socket.socket().state() == QAbstractSocket::ConnectedState; }, 10s))
            << socket.socket().errorString().toStdString();
        // Peak memory counts from here (writing 5 resets the high-water mark).
        QFile clear("/proc/self/clear_refs");
        ASSERT_TRUE(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        clear.close();
        const qint64 before = procStatusKiB("VmHWM:");
        // The parent pushes the message once it reads this.
        std::fputs("login socket ready\n", stdout);
        std::fflush(stdout);
        // The outcome is not used here; the state check below reports whether the socket ended.
        waitUntil([&] { return socket.socket().state() == QAbstractSocket::UnconnectedState; }, 20s);
        const qint64 growth = procStatusKiB("VmHWM:") - before;
        EXPECT_EQ(socket.socket().state(), QAbstractSocket::UnconnectedState) << "the socket took the message";
        EXPECT_TRUE(rec.calls.isEmpty()) << rec.calls.join("; ").toStdString();
        EXPECT_LT(growth, kGrowthKiB) << "peak memory grew by " << growth << " KiB";
        // Returns so the child never runs the parent's side below.
        return;
    }

    Storage::store().clear();
    FakeApi api;
    api.installSettings();
    FakeLogin *login = new FakeLogin(api, fakeAccount);
    // Built in the parent before the child starts, so the message's memory is never counted in the
    // child.
    const QString message = paddedFailure(kMessage);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MIREL_LOGIN_SOCKET_CHILD", loginSocketAddress(AppSettings::current().wsHost, "huge"));
    env.insert("MIREL_LOGIN_SOCKET_CA", FakeApi::caFile());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter makes the child run only this test, which then takes the child's branch.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=LoginSocketMemory.AHugeMessageLeavesTheClientsMemoryFlat"});
    ASSERT_TRUE(child.waitForStarted(5000));
    QByteArray output;
    // Collects output until the ready line appears or the child has exited.
    const bool ready = waitUntil([&] {
        output += child.readAll();
        return output.contains("login socket ready\n") || child.state() == QProcess::NotRunning;
    }, 20s);
    // Pushes only when the child is ready and its socket is open. Otherwise the assertions below
    // report the collected output.
    if (ready && login->openSockets("huge") == 1)
        EXPECT_EQ(login->push("huge", message), 1);
    // A child that hasn't ended within a minute is killed, and its exit status then fails the
    // checks.
    const bool ended = waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s);
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    output += child.readAll();
    ASSERT_TRUE(ready) << output.toStdString();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    // An exit code of 0 means every assertion inside the child passed.
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
}

// ---------------------------------------------------------------------------

namespace {

// The page is built and shown in SetUp. Its own WeChat token exchange is awaited and its calls
// cleared, so each test sees only what the app-QR dialog does.
class AppQrTest : public LoginTest {
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        page = std::make_unique<LoginPage>(rec, rec);
        page->resize(900, 600);
        page->show();
        // The page's own WeChat token request has been answered.
        ASSERT_TRUE(waitUntil([&] { return !login->lastWechatToken().isEmpty(); }));
        spin(50ms);
        rec.calls.clear();
    }
    void TearDown() override
    {
        // The page goes before the base teardown, which spins the loop and drops the fake API.
        page.reset();
        LoginTest::TearDown();
    }
    // qobject_cast gives null if the opened widget is no AppqrPage.
    AppqrPage *open() { return qobject_cast<AppqrPage *>(page->openAppQrDialog()); }
    // Waits up to 10s for the QR answer to be taken in.
    static bool loaded(AppqrPage *p) { return waitUntil([&] { return p->state()->qrLoaded(); }, 10s); }

    std::unique_ptr<LoginPage> page;
};

} // namespace

// The dialog is capped at 400x400, and its spinner shows until the QR answer loads. The image is
// then shown at 250x250. Confirming on the socket opened for the QR token logs the user in.
TEST_F(AppQrTest, TheDialogShowsTheQrImageAndItsSocketLogsTheUserIn)
{
    QToolButton *button = page->findChild<QToolButton *>("appQrButton");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<AppqrPage> qr = page->findChild<AppqrPage *>("appqrPage");
    ASSERT_TRUE(qr);
    ModalOverlay *dialog = ModalOverlay::enclosing(qr);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->options().maxSize, QSize(400, 400));
    EXPECT_LE(dialog->contentGeometry().width(), 400);
    EXPECT_TRUE(qr->findChild<QWidget *>("appqrSpinner")->isVisibleTo(qr));
    ASSERT_TRUE(loaded(qr));
    const auto sent = api->requests("/api/auth/token");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].json().toObject(), (QJsonObject{{"platform", "macos"}}));
    EXPECT_EQ(sent[0].query, "platform=macos");
    EXPECT_EQ(qr->state()->qrToken(), login->lastAppQrToken());
    auto *image = qr->findChild<QLabel *>("appqrImage");
    EXPECT_TRUE(image->isVisibleTo(qr));
    // deviceIndependentSize keeps the check the same at any device pixel ratio.
    EXPECT_EQ(image->pixmap().deviceIndependentSize().toSize(), QSize(250, 250));
    EXPECT_EQ(qr->findChild<QLabel *>("appqrText")->text(), QString::fromUtf8("打开Mirel手机App\n  扫描二维码登录"));

    ASSERT_TRUE(waitUntil([&] { return login->openSockets(qr->state()->qrToken()) == 1; }, 10s));
    ASSERT_EQ(login->confirm(qr->state()->qrToken()), 1);
    ASSERT_TRUE(rec.waitFor("go /home"));
    EXPECT_EQ(rec.calls, (QStringList{"go /home", "toast " + succeeded}));
    EXPECT_EQ(TokenInfo::getTokenInfo().value("token"), QJsonValue(login->lastIssuedToken()));
}

// Closing a dialog and running its deferred deletion closes its socket. The next opening sends a
// new token request and gets a different token with its own socket.
TEST_F(AppQrTest, EachOpeningHasItsOwnTokenAndSocketWhichCloseWithTheDialog)
{
    AppqrPage *first = open();
    ASSERT_TRUE(loaded(first));
    const QString firstToken = first->state()->qrToken();
    ModalOverlay::enclosing(first)->close();
    // Runs pending deleteLater deletions now, without spinning the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppqrPage *second = open();
    ASSERT_TRUE(loaded(second));
    const QString secondToken = second->state()->qrToken();
    EXPECT_EQ(api->requests("/api/auth/token").size(), 2);
    EXPECT_NE(firstToken, secondToken);
    EXPECT_TRUE(waitUntil([&] { return login->openSockets(firstToken) == 0 && login->openSockets(secondToken) == 1; }, 10s));

    // The close icon of its title bar closes the dialog and its socket.
    QTest::mouseClick(second->findChild<QToolButton *>("closePage"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waitUntil([&] { return login->openSockets(secondToken) == 0; }, 10s));
    EXPECT_TRUE(rec.calls.isEmpty());
}

// A dropped connection, a refusal, missing data, a qrcode that isn't base64 text and a numeric
// token all leave the dialog unloaded. Each keeps the spinner, holds no image bytes and opens no
// socket. Only the dropped connection shows a toast.
TEST_F(AppQrTest, UnusableRepliesKeepTheSpinnerAndOpenNoSocket)
{
    const struct {
        FakeResponse reply;
        QStringList toasts;
    } cases[] = {
        {FakeApi::closeConnection(), {QString::fromUtf8("网络异常,请检查网络")}},
        {FakeApi::envelope(1, "no"), {}},
        {FakeApi::envelope(0, "ok"), {}},
        {FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", "not base64!"}, {"qrtoken", "t"}}), {}},
        {FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", "QUJD"}, {"qrtoken", 5}}), {}},
        {FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", 5}, {"qrtoken", "t"}}), {}},
        {FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", QString::fromUtf8("QUJ€")}, {"qrtoken", "t"}}), {}},
    };
    for (const auto &c : cases) {
        rec.calls.clear();
        const qsizetype before = api->requests("/api/auth/token").size();
        api->route("POST", "/api/auth/token", c.reply);
        AppqrPage *qr = open();
        ASSERT_TRUE(waitUntil([&] { return api->requests("/api/auth/token").size() == before + 1; }));
        // A loaded machine may take a while to notice the dropped connection.
        if (!c.toasts.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return !rec.toasts().isEmpty(); }, 10s));
        }
        // Leaves time for any late toast, so the exact toast list below is final.
        spin(300ms);
        EXPECT_EQ(rec.toasts(), c.toasts);
        EXPECT_FALSE(qr->state()->qrLoaded());
        EXPECT_TRUE(qr->state()->qrImageBytes().isEmpty());
        EXPECT_EQ(qr->state()->socket(), nullptr);
        EXPECT_TRUE(qr->findChild<QWidget *>("appqrSpinner")->isVisibleTo(qr));
        ModalOverlay::enclosing(qr)->close();
    }
    // Across all cases, the socket path saw only the one upgrade from the page's WeChat socket.
    EXPECT_TRUE(api->requests(FakeLogin::socketPath).size() == 1) << "only the page's WeChat socket";
}

// Only a PNG, JPEG or GIF of at most 4096 pixels each way is drawn; other
// bytes leave the square empty, the socket still opens, and the window's
// event loop turns meanwhile.
TEST_F(AppQrTest, AQrThatIsNoSmallPictureLeavesTheSquareEmptyAndTheWindowAnswering)
{
    // A 200x200 all-black greyscale PNG made in memory stands for an ordinary QR picture.
    QImage qr(200, 200, QImage::Format_Grayscale8);
    qr.fill(0);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    qr.save(&out, "PNG");
    // Each case stores the bytes exactly as sent and opens its socket. Only the small PNG is
    // drawn, and the event loop must never stall for 100ms or more.
    const struct Case {
        const char *what;
        QByteArray picture;
        bool shown;
    } cases[] = {
        {"a PNG QR code", png, true},
        {"an SVG of 1000 half-transparent rectangles", svgBomb(), false},
        {"a PNG of 5000 x 5000", blackPng(5000), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A token per case, so the socket check sees only this dialog's socket.
        const QString token = QString("picture-%1").arg(++n);
        api->route("POST", "/api/auth/token",
                   FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", QString(c.picture.toBase64())}, {"qrtoken", token}}));
        LoopGaps gaps;
        AppqrPage *qr = open();
        ASSERT_TRUE(loaded(qr));
        spin(100ms);
        EXPECT_LT(gaps.worst(), 100) << "the event loop stood still for " << gaps.worst() << " ms";
        EXPECT_EQ(qr->state()->qrImageBytes(), c.picture);
        auto *image = qr->findChild<QLabel *>("appqrImage");
        EXPECT_TRUE(image->isVisibleTo(qr)) << "the square, not the spinner";
        EXPECT_EQ(!image->pixmap().isNull(), c.shown);
        EXPECT_TRUE(waitUntil([&] { return login->openSockets(token) == 1; }, 10s));
        ModalOverlay::enclosing(qr)->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The reply is held back 300ms, and the dialog is closed once its request has arrived. The 600ms
// spin outlasts the delay, after which only the page's socket upgrade exists and nothing was
// shown.
TEST_F(AppQrTest, ADialogClosedWhileItsRequestRunsShowsAndOpensNothing)
{
    api->route("POST", "/api/auth/token",
               FakeApi::delayed(FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", "QUJD"}, {"qrtoken", "late"}}), 300ms));
    AppqrPage *qr = open();
    ASSERT_TRUE(waitUntil([&] { return api->requests("/api/auth/token").size() == 1; }));
    ModalOverlay::enclosing(qr)->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    spin(600ms);
    EXPECT_EQ(api->requests(FakeLogin::socketPath).size(), 1) << "only the page's WeChat socket";
    EXPECT_TRUE(rec.calls.isEmpty());
}
