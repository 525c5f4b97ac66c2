// The account pages and the phone binding and verification dialogs, driven
// through their controls against the fake API over real TLS.
#include "../login/loginFixture.h"

#include "models/userDisplayName.h"
#include "pages/userinfo/bindPhonePage.h"
#include "pages/userinfo/modifyPhonePage.h"
#include "pages/userinfo/userinfoPage.h"
#include "pages/users/userPage.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "service/smsCountdown.h"
#include "service/storage.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"
#include "widgets/swiper.h"

#include "markupProbe.h"

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// Looks the widget up by objectName. If it is missing, a test failure naming it is recorded and
// null is returned.
template <typename T>
T *child(QWidget *root, const char *name)
{
    T *w = root->findChild<T *>(QString::fromLatin1(name));
    EXPECT_TRUE(w) << name;
    return w;
}

// Clears first so earlier text does not mix in, then types key by key so the field reacts as it
// would to a user.
void type(QWidget *root, const char *field, const QString &text)
{
    QLineEdit *edit = child<QLineEdit>(root, field);
    edit->clear();
    QTest::keyClicks(edit, text);
}

// A real left click: a disabled button ignores it, which the countdown checks rely on.
void click(QWidget *root, const char *button)
{
    QTest::mouseClick(child<QAbstractButton>(root, button), Qt::LeftButton);
}

// The content of the topmost open dialog over host, or null.
template <typename Page>
Page *openDialog(QWidget *host)
{
    // Only direct ModalOverlay children of host are searched. Among those not explicitly hidden
    // that hold a Page, the last in child order wins and is taken as the topmost.
    Page *found = nullptr;
    for (ModalOverlay *o : host->findChildren<ModalOverlay *>(Qt::FindDirectChildrenOnly))
        if (o->isVisible() || !o->isHidden())
            if (auto *p = qobject_cast<Page *>(o->content()))
                found = p;
    return found;
}

// LoginTest's fake server and recorder, plus the web site pointed at the fake and a shown host
// widget that dialogs open over.
class AccountTest : public LoginTest {
protected:
    void SetUp() override
    {
        LoginTest::SetUp();
        // The banners are fetched from the web site: here the fake, on loopback.
        AppSettings settings = AppSettings::current();
        settings.webSite = QString("https://127.0.0.1:%1/").arg(api->port());
        site_.emplace(AppSettings::seam(), settings);
        // Marked as the dialog host and shown, so dialogs open over it and the visibility checks
        // in openDialog hold.
        host = std::make_unique<QWidget>();
        host->resize(900, 600);
        ModalOverlay::markAsHost(host.get());
        host->show();
    }
    void TearDown() override
    {
        // host, and the pages and dialogs parented to it, go before the base fixture's teardown.
        host.reset();
        LoginTest::TearDown();
    }
    // Logs in through the fake so that its token is stored.
    void logIn(const QString &username)
    {
        HttpsClient client;
        // The fake issues the SMS code (login->codeFor) and the log-in trades it for a token. Only
        // the token is stored, with "x" as a placeholder expiry.
        ASSERT_TRUE(runTask(client.post("user/sendsms", {{"username", username}, {"temp", "t"}})));
        const HttpReply reply = runTask(client.post("user/smslogin", {{"username", username},
                                                                     {"captche", login->codeFor(username)}}));
        ASSERT_TRUE(reply && reply->isObject());
        const QJsonObject data = reply->toObject().value("data").toObject();
        Storage::setData("tokeninfo", QJsonObject{{"token", data.value("token")}, {"expire_time", "x"}});
    }
    std::unique_ptr<QWidget> host;
    FakeClock clock;
    std::optional<Override> site_;
};

// The send-code button's text when no countdown runs.
const QString idle = QString::fromUtf8("获取验证码");

} // namespace

// When username and nickname differ, the username is masked as its first five characters, "***"
// and its last three. "abcdefghij" becomes "abcde***hij", and short names overlap: "abcd" becomes
// "abcd***bcd". When they match, the WeChat nickname wins over the email; with neither, "游客" is
// shown. A 10-character email is shown whole, while an 11-character one is cut to its first six
// characters plus "***".
TEST(DisplayName, FirstMatchingRule)
{
    const struct {
        const char *username, *nickname, *wx, *email, *shown;
    } cases[] = {
        {"abcdefghij", "n", "", "", "abcde***hij"},
        {"abcd", "n", "", "", "abcd***bcd"},
        {"ab", "n", "", "", "ab***ab"},
        {"same", "same", "Tom", "e@x", "Tom"},
        {"same", "same", "", "", "游客"},
        {"same", "same", "", "abcde@x.cn", "abcde@x.cn"},
        {"same", "same", "", "abcdef@x.cn", "abcdef***"},
    };
    for (const auto &c : cases) {
        UserInfoModel u;
        u.username = QString::fromUtf8(c.username);
        u.nickname = QString::fromUtf8(c.nickname);
        u.email = QString::fromUtf8(c.email);
        // WeChat info is present in every case, so an empty WeChat nickname is tested rather than
        // absent info.
        u.weixinInfo = WeixinInfo{};
        u.weixinInfo->wxnickname = QString::fromUtf8(c.wx);
        EXPECT_EQ(userDisplayName(u), QString::fromUtf8(c.shown)) << c.username << " " << c.email;
    }
}

TEST_F(AccountTest, EmptyRecordOnBothPages)
{
    UserPage user;
    UserinfoPage info(rec, rec);
    // Lets the pages' deferred record read run.
    spin(20ms);
    EXPECT_EQ(child<QLabel>(&user, "displayName")->text(), QString::fromUtf8("游客"));
    EXPECT_EQ(child<QLabel>(&user, "uidLabel")->text(), "UID: ");
    EXPECT_EQ(child<QLabel>(&user, "stopTimeLabel")->text(), "");
    EXPECT_EQ(child<QPushButton>(&info, "phoneAction")->text(), QString::fromUtf8("绑定 >"));
    EXPECT_EQ(child<QLabel>(&info, "phoneValue")->text(), "");
    EXPECT_EQ(child<QPushButton>(&info, "wechatAction")->text(), QString::fromUtf8("去绑定 >"));
}

TEST_F(AccountTest, StoredRecordIsReadOnceAndShown)
{
    Storage::setData("userinfo", QJsonObject{{"username", "13800000000"}, {"nickname", "Nick"},
                                             {"stop_time", "2099-01-01 00:00:00"},
                                             {"weixin_info", QJsonObject{{"wxnickname", "Tom"}, {"headimgurl", ""}}}});
    UserPage user;
    // Parented to host, over which the test later looks for the dialog that the phone action
    // opens.
    auto *info = new UserinfoPage(rec, rec, host.get());
    // The first build shows the empty record; the read comes from the event loop.
    EXPECT_EQ(child<QLabel>(&user, "displayName")->text(), QString::fromUtf8("游客"));
    // The read is queued on the event loop, so the labels change only after spinning.
    spin(20ms);
    EXPECT_EQ(child<QLabel>(&user, "displayName")->text(), "13800***000");
    EXPECT_EQ(child<QLabel>(&user, "uidLabel")->text(), "UID: Nick");
    EXPECT_EQ(child<QLabel>(&user, "stopTimeLabel")->text(), "2099-01-01 00:00:00");
    const QString site = AppSettings::current().webSite;
    // The banner URLs are built from the web site set in SetUp.
    EXPECT_EQ(user.state()->bannerUrls(),
              (QStringList{site + "upload/custom/goumai01.png", site + "upload/custom/lunbo01.png",
                           site + "upload/custom/lunbo02.png", site + "upload/custom/lunbo03.png"}));
    EXPECT_TRUE(user.state()->weixinHead().isEmpty());
    EXPECT_EQ(child<QLabel>(info, "phoneValue")->text(), "13800000000");
    EXPECT_EQ(child<QPushButton>(info, "phoneAction")->text(), QString::fromUtf8("修改 >"));
    EXPECT_EQ(child<QLabel>(info, "wechatValue")->text(), "Tom");
    EXPECT_EQ(child<QPushButton>(info, "wechatAction")->text(), QString::fromUtf8("解绑 >"));
    // A changed record shows only on a page made later.
    Storage::setData("userinfo", QJsonObject{{"username", "x"}, {"nickname", "x"}});
    spin(20ms);
    EXPECT_EQ(child<QLabel>(&user, "displayName")->text(), "13800***000");

    // "修改 >" opens verification, not binding.
    click(info, "phoneAction");
    EXPECT_TRUE(openDialog<ModifyPhonePage>(host.get()));
    EXPECT_FALSE(openDialog<BindPhonePage>(host.get()));
}

TEST_F(AccountTest, RecordTextIsDrawnAsText)
{
    // The probe's markup is put into every text field of the record. Each label that shows it must
    // use plain text and draw no red pixels.
    LocalPictureMarkup probe;
    ASSERT_TRUE(probe.saved);
    const QString m = probe.markup;
    // A WeChat account (its name is its nickname) and a phone account.
    const QJsonObject records[] = {
        {{"username", m}, {"nickname", m}, {"stop_time", m},
         {"weixin_info", QJsonObject{{"wxnickname", m}, {"headimgurl", ""}}}},
        {{"username", m}, {"nickname", "n" + m}, {"moblie", m}},
    };
    QStringList shown;
    for (const QJsonObject &record : records) {
        // Removed first so each record starts from nothing stored.
        Storage::removeData("userinfo");
        Storage::setData("userinfo", record);
        UserPage user;
        auto *info = new UserinfoPage(rec, rec, host.get());
        spin(20ms);
        // Gathers the names of all labels on both pages that show the markup, so the final list
        // proves which labels carry record text.
        for (QWidget *page : {static_cast<QWidget *>(&user), static_cast<QWidget *>(info)})
            for (QLabel *label : page->findChildren<QLabel *>())
                if (label->text().contains(m)) {
                    shown << label->objectName();
                    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
                    EXPECT_EQ(redPixels(label), 0) << label->objectName().toStdString();
                }
        // info is deleted and user leaves scope each round, so the next round's pages are the only
        // ones.
        delete info;
    }
    shown.removeDuplicates();
    shown.sort();
    // Names from both records, deduplicated and sorted, must be exactly these five.
    EXPECT_EQ(shown.join(",").toStdString(), "displayName,phoneValue,stopTimeLabel,uidLabel,wechatValue");
}

TEST_F(AccountTest, HeadImageIsCroppedToACircle)
{
    // Served over TLS by the fake: pictures are fetched from http and https only.
    QImage head(68, 68, QImage::Format_ARGB32);
    head.fill(Qt::red);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(head.save(&out, "PNG"));
    api->route("GET", "/img/head.png", FakeApi::text(200, png, "image/png"));
    const QString url = QString("https://127.0.0.1:%1/img/head.png").arg(api->port());
    Storage::setData("userinfo", QJsonObject{{"username", "a"}, {"nickname", "a"},
                                             {"weixin_info", QJsonObject{{"wxnickname", "Tom"},
                                                                         {"headimgurl", url}}}});
    UserPage user;
    auto *avatar = child<Avatar>(&user, "avatar");
    // Waits until the avatar's image child reports that the download has loaded.
    ASSERT_TRUE(waitUntil([&] {
        auto *image = avatar->findChild<ImagePage *>();
        return image && image->isLoaded();
    }));
    const QImage shown = avatar->grab().toImage();
    ASSERT_EQ(shown.size(), QSize(34, 34));
    // The centre pixel (17,17) must be red, and pixels one in from each corner must not be, since
    // a circle of diameter 34 does not reach them.
    EXPECT_EQ(shown.pixelColor(17, 17), QColor(Qt::red)) << "the image fills the middle";
    for (const QPoint corner : {QPoint(1, 1), QPoint(32, 1), QPoint(1, 32), QPoint(32, 32)})
        EXPECT_NE(shown.pixelColor(corner), QColor(Qt::red)) << "the corners lie outside the circle";
}

TEST_F(AccountTest, BindPageRefusalsAndFailures)
{
    auto *overlay = bindPhoneDialog(host.get(), rec, rec);
    ASSERT_TRUE(overlay);
    auto *page = qobject_cast<BindPhonePage *>(overlay->content());
    ASSERT_TRUE(page);
    // The dialog's content must fit within 600×500.
    EXPECT_LE(overlay->contentGeometry().width(), 600);
    EXPECT_LE(overlay->contentGeometry().height(), 500);

    // The phone rule, whatever the dial code; nothing is sent.
    for (const char *phone : {"1380000000", "138000000000", "23800000000", "1380000000 ", "+1380000000"}) {
        type(page, "phoneField", QString::fromLatin1(phone));
        click(page, "sendCodeButton");
    }
    EXPECT_EQ(rec.toasts().count(QString::fromUtf8("手机号格式不合法")), 5);
    EXPECT_TRUE(api->requests("/api/user/sendsms").isEmpty());

    // Empty phone or code: refused, nothing sent.
    type(page, "phoneField", "13800000001");
    type(page, "codeField", "");
    click(page, "bindButton");
    type(page, "phoneField", "");
    type(page, "codeField", "123");
    click(page, "bindButton");
    EXPECT_EQ(rec.toasts().count(QString::fromUtf8("手机号或验证码不能为空")), 2);
    EXPECT_TRUE(api->requests("/api/user/bindphone").isEmpty());

    // A code answered with code 0 starts the countdown with "+", dial code and phone.
    page->state()->setDialCode("852");
    type(page, "phoneField", "13800000001");
    click(page, "sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证码已发送")));
    const auto sent = api->requests("/api/user/sendsms");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].json().toObject().value("username").toString(), "+85213800000001");
    EXPECT_EQ(sent[0].json().toObject().value("temp").toString(), AppSettings::current().smsTemplateBind);
    auto *send = child<QPushButton>(page, "sendCodeButton");
    EXPECT_FALSE(send->isEnabled());
    // The countdown starts at 10 seconds and disables the button.
    EXPECT_EQ(send->text(), QString::fromUtf8("10秒后重发"));

    // A wrong code: the server's "msg", the page stays with its entries.
    type(page, "codeField", "000000x");
    click(page, "bindButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 登录已失效,请重新登录")));
    EXPECT_EQ(child<QLineEdit>(page, "codeField")->text(), "000000x");
    EXPECT_FALSE(rec.calls.contains("go /userinfo"));

    // No answer at all: "网络异常".
    api.reset();
    click(page, "bindButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 网络异常")));
    // Ten 1-second ticks of the fake clock end the countdown and restore the idle text. A send
    // with no server then gives its own toast, and the button stays enabled.
    click(page, "sendCodeButton"); // disabled during the countdown
    for (int i = 0; i < 10; ++i)
        clock.advance(1s);
    EXPECT_EQ(send->text(), idle);
    click(page, "sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 请求失败,请检查网络")));
    EXPECT_TRUE(send->isEnabled());
}

TEST_F(AccountTest, BindSuccessStoresTheRecordAndGoesToUserinfo)
{
    // The token from logIn is in place, and the old record is expected to be replaced by the bound
    // account. With no dial code set, "+86" is prefixed.
    logIn("+8613900000000");
    Storage::setData("userinfo", QJsonObject{{"username", "old"}, {"nickname", "old"}});
    auto *page = qobject_cast<BindPhonePage *>(bindPhoneDialog(host.get(), rec, rec)->content());
    type(page, "phoneField", "13800000002");
    click(page, "sendCodeButton");
    // The fake has a code only once the send request reached it.
    ASSERT_TRUE(waitUntil([&] { return !login->codeFor("+8613800000002").isEmpty(); }));
    type(page, "codeField", login->codeFor("+8613800000002"));
    click(page, "bindButton");
    ASSERT_TRUE(rec.waitFor("go /userinfo"));
    const QStringList toasts = rec.toasts();
    EXPECT_EQ(toasts.mid(toasts.size() - 2), (QStringList{QString::fromUtf8("绑定成功"), QString::fromUtf8("手机号绑定成功")}));
    EXPECT_EQ(UserInfoServer::getUserInfo().value("moblie").toString(), "+8613800000002");
    EXPECT_EQ(UserInfoServer::getUserInfo().value("username").toString(), "+8613800000002");
}

TEST_F(AccountTest, BindSuccessRepliesOfEveryShape)
{
    const QJsonObject old{{"username", "old"}, {"nickname", "old"}};
    const QJsonObject user{{"username", "+8613800000006"}, {"nickname", "old"}, {"moblie", "+8613800000006"}};
    const QString bound = QString::fromUtf8("绑定成功");
    struct Case {
        const char *name;
        QJsonObject reply;
        bool replacesRecord;
        QStringList toasts;
    };
    // The record is replaced only when "data" is an object. "msg" is toasted only when it is a
    // text, and a nonzero code shows only its msg.
    const Case cases[] = {
        {"a record", {{"code", 0}, {"msg", "ok"}, {"data", user}}, true, {bound, "ok"}},
        // A malformed success keeps the stored record: removing it would log the user out.
        {"no data", {{"code", 0}, {"msg", "ok"}}, false, {bound, "ok"}},
        {"data null", {{"code", 0}, {"msg", "ok"}, {"data", QJsonValue()}}, false, {bound, "ok"}},
        {"data a text", {{"code", 0}, {"msg", "ok"}, {"data", "x"}}, false, {bound, "ok"}},
        {"msg not a text", {{"code", 0}, {"msg", 5}, {"data", user}}, true, {bound}},
        {"a refusal", {{"code", 1}, {"msg", QString::fromUtf8("手机号已被绑定")}, {"data", user}}, false,
         {QString::fromUtf8("手机号已被绑定")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::setData("userinfo", old);
        rec.calls.clear();
        api->clearRequests();
        api->route("POST", "/api/user/bindphone", FakeApi::json(200, c.reply));
        auto *overlay = bindPhoneDialog(host.get(), rec, rec);
        auto *page = qobject_cast<BindPhonePage *>(overlay->content());
        type(page, "phoneField", "13800000006");
        type(page, "codeField", "123456");
        click(page, "bindButton");
        ASSERT_TRUE(waitUntil([&] { return api->requests("/api/user/bindphone").size() == 1; }));
        // The exact body: the phone with the "+86" prefix, and "captche" after "username".
        EXPECT_EQ(api->requests("/api/user/bindphone")[0].body, R"({"username":"+8613800000006","captche":"123456"})");
        // Success is awaited by its navigation and a refusal by its toast; the 50 ms spin that
        // follows lets any extra toast or navigation surface.
        const bool success = c.reply.value("code") == 0;
        if (success) {
            ASSERT_TRUE(rec.waitFor("go /userinfo"));
        } else {
            ASSERT_TRUE(waitUntil([&] { return !rec.toasts().isEmpty(); }));
        }
        spin(50ms);
        EXPECT_EQ(rec.toasts(), c.toasts);
        EXPECT_EQ(rec.calls.contains("go /userinfo"), success);
        EXPECT_EQ(UserInfoServer::getUserInfo(), c.replacesRecord ? user : old);
        delete overlay;
    }
}

TEST_F(AccountTest, VerifySuccessReplacesItsDialogByAFreshBindDialog)
{
    // The verification page shows the stored username as the target. The single sendsms request is
    // the one from logIn, so opening the page sends none.
    logIn("+8613900000003");
    Storage::setData("userinfo", QJsonObject{{"username", "+8613900000003"}, {"nickname", "Nick"}});
    auto *overlay = modifyPhoneDialog(host.get(), rec, rec);
    auto *page = qobject_cast<ModifyPhonePage *>(overlay->content());
    spin(20ms);
    EXPECT_EQ(child<QLabel>(page, "sentToLabel")->text(), QString::fromUtf8("我们已经向+8613900000003发送了验证码"));
    EXPECT_EQ(api->requests("/api/user/sendsms").size(), 1); // the log-in's only: the page sends none by itself

    // An empty code is refused locally.
    click(page, "confirmButton");
    EXPECT_TRUE(rec.toasts().contains(QString::fromUtf8("验证码不能为空")));

    click(page, "sendCodeButton");
    ASSERT_TRUE(waitUntil([&] { return !login->codeFor("+8613900000003").isEmpty(); }));
    // Verification codes use the verify template, not the bind one.
    EXPECT_EQ(api->requests("/api/user/sendsms").last().json().toObject().value("temp").toString(),
              AppSettings::current().smsTemplateVerify);
    type(page, "codeField", "wrong");
    click(page, "confirmButton");
    // A wrong code gets a toast and opens no bind dialog.
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证码错误")));
    EXPECT_FALSE(openDialog<BindPhonePage>(host.get()));

    type(page, "codeField", login->codeFor("+8613900000003"));
    click(page, "confirmButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证成功")));
    // Success hides the verification overlay and opens a new bind dialog. It has the default dial
    // code "86", no countdown carried over and an empty phone.
    auto *bind = openDialog<BindPhonePage>(host.get());
    ASSERT_TRUE(bind);
    EXPECT_TRUE(overlay->isHidden());
    EXPECT_EQ(bind->state()->dialCode(), "86");
    EXPECT_TRUE(bind->state()->canSendCode());
    EXPECT_TRUE(child<QLineEdit>(bind, "phoneField")->text().isEmpty());
}

TEST_F(AccountTest, AnswerAfterThePageClosedChangesNothing)
{
    logIn("+8613900000004");
    Storage::setData("userinfo", QJsonObject{{"username", "+8613900000004"}, {"nickname", "Nick"}});
    auto *overlay = modifyPhoneDialog(host.get(), rec, rec);
    auto *page = qobject_cast<ModifyPhonePage *>(overlay->content());
    spin(20ms);
    click(page, "sendCodeButton");
    ASSERT_TRUE(waitUntil([&] { return !login->codeFor("+8613900000004").isEmpty(); }));
    type(page, "codeField", login->codeFor("+8613900000004"));
    click(page, "confirmButton");
    // Closed right after confirming: the request still reaches the fake, but 300 ms after it no
    // bind dialog has opened.
    overlay->close();
    ASSERT_TRUE(waitUntil([&] { return api->requests("/api/user/sms/verif").size() == 1; }));
    spin(300ms);
    EXPECT_FALSE(openDialog<BindPhonePage>(host.get()));

    // A bind answer after its dialog went stores nothing and navigates nowhere.
    const QJsonObject before = UserInfoServer::getUserInfo();
    auto *bindOverlay = bindPhoneDialog(host.get(), rec, rec);
    auto *bind = qobject_cast<BindPhonePage *>(bindOverlay->content());
    type(bind, "phoneField", "13800000005");
    click(bind, "sendCodeButton");
    ASSERT_TRUE(waitUntil([&] { return !login->codeFor("+8613800000005").isEmpty(); }));
    type(bind, "codeField", login->codeFor("+8613800000005"));
    click(bind, "bindButton");
    // The bind dialog is deleted before the answer arrives; the record must stay unchanged and
    // nothing navigates.
    delete bindOverlay;
    ASSERT_TRUE(waitUntil([&] { return api->requests("/api/user/bindphone").size() == 1; }));
    spin(300ms);
    EXPECT_EQ(UserInfoServer::getUserInfo(), before);
    EXPECT_FALSE(rec.calls.contains("go /userinfo"));
}

// The stored record after a bind is the reply's "data" as received, less its
// "token": for a phone account and for a WeChat account, keys in their order.
TEST_F(AccountTest, BindStoresTheRecordAsReceivedLessItsToken)
{
    // Compares the stored text byte for byte, so key order, nested objects and the removal of
    // "token" alone are all checked.
    const struct Case {
        const char *name;
        const char *data;
        const char *stored;
    } cases[] = {
        {"phone account",
         R"({"id":"7","username":"+8613800000008","token":"tk-phone","nickname":"n","moblie":"+8613800000008","sole_num":"s7","stop_time":"2027-01-01 00:00:00"})",
         R"({"id":"7","username":"+8613800000008","nickname":"n","moblie":"+8613800000008","sole_num":"s7","stop_time":"2027-01-01 00:00:00"})"},
        {"WeChat account",
         R"({"username":"wx_1","nickname":"wx_1","moblie":"+8613800000009","weixin_info":{"id":"3","openid":"o","wxnickname":"Tom","headimgurl":""},"email":"","token":"tk-wx","connection":1})",
         R"({"username":"wx_1","nickname":"wx_1","moblie":"+8613800000009","weixin_info":{"id":"3","openid":"o","wxnickname":"Tom","headimgurl":""},"email":"","connection":1})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::setData("userinfo", QJsonObject{{"username", "old"}});
        rec.calls.clear();
        // Raw text rather than a QJsonObject, since QJsonObject orders keys by name and would hide
        // whether order is kept.
        api->route("POST", "/api/user/bindphone",
                   FakeApi::text(200, QByteArray(R"({"code":0,"msg":"ok","data":)") + c.data + "}", "application/json"));
        auto *overlay = bindPhoneDialog(host.get(), rec, rec);
        auto *page = qobject_cast<BindPhonePage *>(overlay->content());
        type(page, "phoneField", "13800000008");
        type(page, "codeField", "123456");
        click(page, "bindButton");
        ASSERT_TRUE(rec.waitFor("go /userinfo"));
        // The record is stored as JSON text, which is compared directly.
        EXPECT_EQ(Storage::store().value("userinfo").toString(), QString::fromLatin1(c.stored));
        delete overlay;
    }
}

// After a bind the account information page stands at "/userinfo". A bind
// started there goes to the location already shown, which replaces the page
// and the bind dialog over it.
TEST_F(AccountTest, BindFromUserinfoLeavesNoDialog)
{
    Storage::setData("userinfo", QJsonObject{{"username", "u"}, {"nickname", "n"}, {"moblie", ""}});
    api->route("POST", "/api/user/bindphone",
               FakeApi::envelope(0, "ok", QJsonObject{{"username", "u"}, {"nickname", "n"}, {"moblie", "+8613800000007"}}));
    // The router starts on the account page; two rounds show that a bind also works from the fresh
    // page the first one left.
    Router r(Router::appRoutes(), "/userinfo");
    RouterView *view = r.view();
    view->resize(900, 600);
    view->show();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        api->clearRequests();
        // QPointer turns null when its widget is destroyed, which the wait and checks below use to
        // see the dialog and the page go.
        QPointer<QWidget> screen = view->screen();
        ASSERT_TRUE(qobject_cast<UserinfoPage *>(screen.data()));
        QPointer<ModalOverlay> dialog = bindPhoneDialog(screen, r, rec);
        auto *page = qobject_cast<BindPhonePage *>(dialog->content());
        type(page, "phoneField", "13800000007");
        type(page, "codeField", "123456");
        click(page, "bindButton");
        ASSERT_TRUE(waitUntil([&] { return api->requests("/api/user/bindphone").size() == 1 && !dialog; }))
            << "the bind dialog is still open";
        // The location stays "/userinfo", but the page object is a new one.
        EXPECT_EQ(r.location(), "/userinfo");
        EXPECT_FALSE(screen) << "the page it stood over went with it";
        EXPECT_TRUE(qobject_cast<UserinfoPage *>(view->screen()));
        EXPECT_TRUE(view->findChildren<BindPhonePage *>().isEmpty());
        EXPECT_TRUE(view->findChildren<ModalOverlay *>().isEmpty());
    }
}
