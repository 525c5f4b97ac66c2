// The phone log-in page driven through its own controls against the fake API
// over real TLS: the phone rule, refusals, the countdown on a hand-driven
// clock, the country picker, each log-in ending in the success sequence.
#include "loginFixture.h"

#include "pages/login/loginPage.h"
#include "service/appleSignIn.h"
#include "service/smsCountdown.h"
#include "service/tokenInfo.h"
#include "service/userInfoServer.h"
#include "widgets/countryPicker.h"
#include "widgets/notifier.h"
#include "widgets/theme.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The send button's label while no countdown runs. The countdown test expects it both before the
// first send and again after the tenth tick.
const QString sendButtonIdle = QString::fromUtf8("获取验证码");

// Adds a page to the log-in fixture. The recorder serves as both its navigator and its toaster,
// and the helpers find and drive the page's child widgets by object name.
class LoginPageTest : public LoginTest {
protected:
    // Shows the page at 900x600 so that clicks on its children land and grabs of it hold pixels.
    // The new page is built before assigning it destroys any earlier one.
    LoginPage *makePage()
    {
        page = std::make_unique<LoginPage>(rec, rec);
        page->resize(900, 600);
        page->show();
        return page.get();
    }
    // Looks a widget up by object name. A missing one records a non-fatal failure naming it and
    // returns null.
    template <typename T>
    T *child(const char *name)
    {
        T *w = page->findChild<T *>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    // Clears the field first so each case starts from empty text. Real key clicks then go through
    // the field's own input handling, as a user's typing would.
    void type(const char *field, const QString &text)
    {
        QLineEdit *edit = child<QLineEdit>(field);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    void click(const char *button) { QTest::mouseClick(child<QAbstractButton>(button), Qt::LeftButton); }
    // Requests the fake API recorded for one path, in order of arrival. They pile up over a whole
    // test, so cases compare counts before and after an action.
    QList<FakeRequest> sent(const char *path) { return api->requests(QString::fromLatin1(path)); }

    std::unique_ptr<LoginPage> page;
};

} // namespace

// Valid only for exactly eleven ASCII digits with a leading 1. Surrounding whitespace, a sign, a
// trailing newline, a letter and non-ASCII digits all fail.
TEST(PhoneRule, ElevenAsciiDigitsStartingWithOne)
{
    const struct {
        const char *phone;
        bool valid;
    } cases[] = {
        {"13800000000", true},   {"19999999999", true},    {"1380000000", false},  {"138000000000", false},
        {"23800000000", false},  {"12345678", false},      {" 13800000000", false}, {"+13800000000", false},
        {"13800000000 ", false}, {"13800000000\n", false}, {"1380000000a", false},  {"", false},
        {"１3800000000", false}, // a full-width digit is no ASCII digit
        {"1٣800000000", false},  // nor is an Arabic-Indic one
    };
    for (const auto &c : cases)
        EXPECT_EQ(LoginPageState::isPhoneValid(QString::fromUtf8(c.phone)), c.valid) << c.phone;
}

// The phone rule applies whatever the dial code. The eight-digit number under 852 is refused,
// while the eleven-digit one is sent as "+" + dial + phone, e.g. "+852" + "13800000000" gives
// "+85213800000000".
TEST_F(LoginPageTest, CodeRequestTestsThePhoneWhateverTheDialCode)
{
    makePage();
    const struct {
        const char *dial;
        const char *phone;
        bool sent;
    } cases[] = {
        {"86", "13800000000", true}, {"852", "13800000000", true}, {"852", "91234567", false},
        {"86", " 13800000000", false}, {"86", "+13800000000", false},
    };
    for (const auto &c : cases) {
        page->state()->setDialCode(c.dial);
        type("phoneField", c.phone);
        // Requests pile up across cases in one fake API, so only the growth from this count
        // belongs to the current case.
        const qsizetype before = sent("/api/user/sendsms").size();
        // Cleared so that toasts() sees only this case's toast.
        rec.calls.clear();
        // runTask waits for the whole coroutine, so the request and its toast are complete before
        // the checks.
        runTask(page->state()->sendCode());
        const auto requests = sent("/api/user/sendsms");
        ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0)) << c.dial << " " << c.phone;
        if (c.sent) {
            EXPECT_EQ(requests.last().json().toObject(),
                      (QJsonObject{{"username", QString("+") + c.dial + c.phone}, {"temp", "1830999"}}));
            EXPECT_EQ(rec.toasts(), QStringList{QString::fromUtf8("验证码已发送")});
        } else {
            EXPECT_EQ(rec.toasts(), QStringList{QString::fromUtf8("手机号格式不合法")}) << c.phone;
        }
        // A successful send starts a countdown. Cancelling it lets the next case send again, since
        // canSendCode stays false while a countdown runs.
        page->state()->countdown()->cancel();
    }
}

// Every empty combination gives the same refusal toast.
TEST_F(LoginPageTest, EmptyFieldsAreRefusedAndNothingIsSent)
{
    makePage();
    const struct {
        const char *phone;
        const char *code;
    } cases[] = {{"13800000000", ""}, {"", "123456"}, {"", ""}};
    for (const auto &c : cases) {
        type("phoneField", c.phone);
        type("codeField", c.code);
        rec.calls.clear();
        click("loginButton");
        EXPECT_EQ(rec.toasts(), QStringList{QString::fromUtf8("手机号/验证码不能为空")}) << c.phone << "/" << c.code;
    }
    // Gives any request that might still be on its way time to reach the fake before the check
    // that none came.
    spin(200ms);
    EXPECT_TRUE(sent("/api/user/smslogin").isEmpty());
}

// "123" fails the phone rule, yet the log-in is still sent as "+86" followed by the typed text.
// The fake refuses code "9", so no navigation happens and no token is stored.
TEST_F(LoginPageTest, LogInSendsThePhoneAsTypedAndShowsARefusal)
{
    makePage();
    type("phoneField", "123");
    type("codeField", "9");
    click("loginButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证码错误")));
    const auto requests = sent("/api/user/smslogin");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].json().toObject(), (QJsonObject{{"username", "+86123"}, {"captche", "9"}}));
    EXPECT_FALSE(rec.calls.contains("go /home"));
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
    EXPECT_EQ(child<QLineEdit>("phoneField")->text(), "123") << "the fields keep their text";
}

TEST_F(LoginPageTest, LoggingInThroughThePageControlsEndsInTheSuccessSequence)
{
    makePage();
    type("phoneField", "13800000000");
    click("sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证码已发送")));
    // The fake keeps the six-digit code it issued for this number, so the test can type it as a
    // user would.
    const QString code = login->codeFor("+8613800000000");
    ASSERT_EQ(code.size(), 6);
    type("codeField", code);
    click("loginButton");
    ASSERT_TRUE(rec.waitFor("go /home"));
    // Counts from "go /home" onward, so earlier toasts such as the code-sent one don't matter.
    // Navigation comes first, then the success toast.
    EXPECT_EQ(rec.calls.mid(rec.calls.indexOf("go /home")),
              (QStringList{"go /home", QString::fromUtf8("toast 登录成功")}));

    const QString token = login->lastIssuedToken();
    ASSERT_FALSE(token.isEmpty());
    const QJsonObject record = TokenInfo::getTokenInfo();
    EXPECT_EQ(record.value("token"), QJsonValue(token));
    EXPECT_FALSE(record.value("expire_time").toString().isEmpty());
    // The raw stored text must not contain the token even though getTokenInfo returns it, so it is
    // stored in some other form than plain text.
    EXPECT_FALSE(Storage::store().value("tokeninfo").toString().contains(token)) << "token stored in the clear";
    const QJsonObject user = UserInfoServer::getUserInfo();
    // The token is kept only in the token record, never in the user record.
    EXPECT_FALSE(user.contains("token"));
    EXPECT_EQ(user.value("username"), QJsonValue("+8613800000000"));
    EXPECT_EQ(user.value("nickname"), QJsonValue("Nick"));
    EXPECT_TRUE(UserInfoServer::getUserLoginState());

    // The fake now knows the token: "user/userinfo" answers 0 for it, -1 without it.
    HttpsClient client;
    // The same client is used before and after the token record is removed. The answer changes
    // from 0 to -1, so the client reads the token from storage on each request.
    EXPECT_EQ(runTask(client.post("user/userinfo"))->toObject().value("code"), QJsonValue(0));
    Storage::removeData("tokeninfo");
    EXPECT_EQ(runTask(client.post("user/userinfo"))->toObject().value("code"), QJsonValue(-1));
}

// The countdown runs on a hand-driven clock: running() lists the intervals of live timers, and
// each advance(1s) fires one tick. The text reads 10 right after the send, then 9 down to 1, then
// the idle label, which makes eleven entries.
TEST_F(LoginPageTest, TheSendButtonCountsTenDownToOneThenOffersAgain)
{
    // The fake clock is in place before the page exists, so the countdown's timer comes from it.
    FakeClock clock;
    makePage();
    QPushButton *send = child<QPushButton>("sendCodeButton");
    EXPECT_EQ(send->text(), sendButtonIdle);
    type("phoneField", "13800000000");
    click("sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 验证码已发送")));
    ASSERT_EQ(clock.running().size(), 1);
    EXPECT_EQ(clock.running()[0], 1s);
    QStringList shown{send->text()};
    EXPECT_FALSE(send->isEnabled());
    for (int i = 0; i < 10; ++i) {
        clock.advance(1s);
        shown << send->text();
    }
    QStringList expected;
    for (int n = 10; n >= 1; --n)
        expected << QString::number(n) + QString::fromUtf8("秒后重发");
    expected << sendButtonIdle;
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(send->isEnabled());
    EXPECT_TRUE(clock.running().isEmpty());
    // The count is back at its full ten once the countdown ends, ready for the next send.
    EXPECT_EQ(page->state()->countdownSeconds(), 10);
}

// Two ticks bring the count from 10 to 8. A second showTimer makes a new timer (made() is 2) but
// leaves only one running, and the count continues 8 to 7 instead of starting again at 10.
TEST_F(LoginPageTest, ASecondCountdownReplacesTheFirstAndGoesOnFromItsCount)
{
    FakeClock clock;
    makePage();
    LoginPageState *state = page->state();
    state->showTimer();
    clock.advance(1s);
    clock.advance(1s);
    ASSERT_EQ(state->countdownSeconds(), 8);
    state->showTimer();
    EXPECT_EQ(clock.running().size(), 1) << "at most one countdown";
    EXPECT_EQ(clock.made(), 2);
    clock.advance(1s);
    EXPECT_EQ(state->countdownSeconds(), 7);
    EXPECT_FALSE(state->canSendCode());
}

// A refusal envelope shows the server's message. An HTTP 500 shows the network text even though
// its body says code 0. Neither makes a timer, so the button stays idle and enabled.
TEST_F(LoginPageTest, ARefusedOrUnansweredCodeRequestStartsNoCountdown)
{
    FakeClock clock;
    makePage();
    type("phoneField", "13800000000");
    api->route("POST", "/api/user/sendsms", FakeApi::envelope(1, QString::fromUtf8("发送过于频繁")));
    click("sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 发送过于频繁")));
    api->route("POST", "/api/user/sendsms", FakeApi::json(500, QJsonObject{{"code", 0}, {"msg", "x"}}));
    click("sendCodeButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 请求失败,请检查网络")));
    EXPECT_EQ(clock.made(), 0);
    EXPECT_TRUE(child<QPushButton>("sendCodeButton")->isEnabled());
    EXPECT_EQ(child<QPushButton>("sendCodeButton")->text(), sendButtonIdle);
}

// The reply is held back 300ms. The page is destroyed after the request arrives but before the
// answer, and the recorder, which outlives the page, still gets the toast, but no timer is ever
// made.
TEST_F(LoginPageTest, ACodeReplyAfterThePageHasGoneToastsButStartsNoCountdown)
{
    FakeClock clock;
    makePage();
    api->route("POST", "/api/user/sendsms", FakeApi::delayed(FakeApi::envelope(0, "sent"), 300ms));
    type("phoneField", "13800000000");
    click("sendCodeButton");
    ASSERT_TRUE(waitUntil([&] { return sent("/api/user/sendsms").size() == 1; }));
    page.reset();
    ASSERT_TRUE(rec.waitFor("toast sent"));
    EXPECT_EQ(clock.made(), 0);
}

// Destroying the page stops its timer at once. The WeChat socket it opened at creation closes on
// the server side only later, hence the wait.
TEST_F(LoginPageTest, DisposalCancelsTheCountdownAndClosesTheWechatSocket)
{
    FakeClock clock;
    makePage();
    ASSERT_TRUE(waitUntil([&] { return login->openSockets(login->lastWechatToken()) == 1; }, 10s));
    page->state()->showTimer();
    ASSERT_EQ(clock.running().size(), 1);
    page.reset();
    EXPECT_TRUE(clock.running().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return login->openSockets(login->lastWechatToken()) == 0; }, 10s));
}

// Each creation sends its own WeChat token request and its own routes request. The token request
// names the platform in both the body and the query. The route string from the answer lands in
// storage under "routeinfo".
TEST_F(LoginPageTest, EachCreationFetchesRoutesAndAWechatTokenAnew)
{
    api->route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", "10.0.0.0/8"));
    for (int i = 1; i <= 2; ++i) {
        makePage();
        ASSERT_TRUE(waitUntil([&] { return sent("/api/auth/wxqr/token").size() == i && sent("/api/route/ips").size() == i; }));
        EXPECT_EQ(sent("/api/auth/wxqr/token").last().json().toObject(), (QJsonObject{{"platform", "macos"}}));
        EXPECT_EQ(sent("/api/auth/wxqr/token").last().query, "platform=macos");
        page.reset();
    }
    EXPECT_TRUE(waitUntil([] { return Storage::getData("routeinfo") == QJsonValue("10.0.0.0/8"); }));
}

// The dial button starts at "+86 >". The picker shows four favourites first and then a full list
// of over 200 that repeats them. A search for "852" narrows the list to HK, and choosing it
// changes the button and the user name but not the phone text.
TEST_F(LoginPageTest, ChoosingHongKongMakesTheButtonReadPlus852)
{
    makePage();
    type("phoneField", "91234567");
    QPushButton *dial = child<QPushButton>("dialCodeButton");
    EXPECT_EQ(dial->text(), "+86 >");
    click("dialCodeButton");
    // A QPointer becomes null if the picker is deleted on a choice, which the check after the
    // click allows.
    QPointer<CountryPicker> picker = page->findChild<CountryPicker *>("countryPicker");
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->isVisible());
    const QStringList codes = picker->shownCodes();
    ASSERT_GT(codes.size(), 200);
    EXPECT_EQ(codes.mid(0, 4), (QStringList{"CN", "HK", "JP", "US"}));
    EXPECT_TRUE(codes.mid(4).contains("CN")) << "the favourites also stand in the full list";
    EXPECT_FALSE(codes.contains("WW"));
    EXPECT_FALSE(picker->searchField()->hasFocus()) << "the search field waits for a click";
    EXPECT_EQ(picker->searchField()->placeholderText(), "Search");
    // Item 1 is HK, the second favourite, so its text must show its dial code.
    EXPECT_TRUE(picker->list()->item(1)->text().contains("+852")) << "dial codes shown";

    QTest::keyClicks(picker->searchField(), "852");
    EXPECT_EQ(picker->shownCodes(), QStringList{"HK"});
    QListWidgetItem *hk = picker->list()->item(0);
    // Item clicks go through the list's viewport, aimed at the centre of the item's rectangle.
    QTest::mouseClick(picker->list()->viewport(), Qt::LeftButton, {}, picker->list()->visualItemRect(hk).center());
    EXPECT_TRUE(!picker || !picker->isVisible()) << "the sheet closes on a choice";
    EXPECT_EQ(dial->text(), "+852 >");
    EXPECT_EQ(page->state()->userName(), "+85291234567");
    EXPECT_EQ(child<QLineEdit>("phoneField")->text(), "91234567") << "the phone field keeps its text";
}

// In both locales, every entry has a two-letter code and a non-empty dial code, and no code
// appears twice. Non-country codes such as 001 never appear.
TEST(CountryList, DialCodesFromLibphonenumberAndNoRegions)
{
    for (const char *locale : {"zh_CN", "en_US"}) {
        const QList<Country> all = CountryPicker::countries(locale);
        QSet<QString> seen;
        for (const Country &c : all) {
            EXPECT_EQ(c.countryCode.size(), 2) << c.countryCode.toStdString();
            EXPECT_FALSE(c.phoneCode.isEmpty());
            EXPECT_FALSE(seen.contains(c.countryCode)) << c.countryCode.toStdString();
            seen.insert(c.countryCode);
        }
        EXPECT_FALSE(seen.contains("001"));
    }
    const struct {
        const char *code;
        const char *dial;
    } known[] = {{"CN", "86"}, {"HK", "852"}, {"JP", "81"}, {"US", "1"}, {"GB", "44"}, {"MO", "853"}, {"TW", "886"}};
    for (const auto &k : known) {
        const auto c = CountryPicker::byCode(k.code, "en_US");
        ASSERT_TRUE(c) << k.code;
        EXPECT_EQ(c->phoneCode, k.dial) << k.code;
    }
    // The name depends on the locale passed in, while the dial code does not.
    EXPECT_EQ(CountryPicker::byCode("JP", "zh_CN")->name, QString::fromUtf8("日本"));
    EXPECT_EQ(CountryPicker::byCode("JP", "en_US")->name, "Japan");
}

namespace {
// A stub that records the scopes it was asked for and hands back a preset credential, which is
// empty unless a test sets one.
class GrantingApple : public AppleSignIn {
public:
    std::optional<AppleIdCredential> credential;
    QList<Scope> asked;
    QCoro::Task<std::optional<AppleIdCredential>> getAppleIDCredential(QList<Scope> scopes) override
    {
        asked = scopes;
        co_return credential;
    }
};
} // namespace

// With no stub installed, the click sends nothing and shows nothing. The page's own start-up
// traffic is awaited and then cleared, so that only the click's effects would show.
TEST_F(LoginPageTest, TheAppleButtonSendsNothingWhereThePlatformGivesNoCredential)
{
    makePage();
    ASSERT_TRUE(waitUntil([&] { return sent("/api/auth/wxqr/token").size() == 1; }));
    spin(100ms);
    rec.calls.clear();
    click("appleButton");
    spin(300ms);
    EXPECT_TRUE(sent("/api/auth/apple").isEmpty());
    EXPECT_TRUE(rec.calls.isEmpty()) << rec.calls.join("; ").toStdString();
}

// The posted body carries an empty email for the absent first field, only "Ann" as fullname, and
// the code. The token record stores the numeric expire_time 5 as the text "5".
TEST_F(LoginPageTest, AnAppleCredentialIsPostedAndItsLogInEndsInTheSuccessSequence)
{
    makePage();
    GrantingApple apple;
    apple.credential = AppleIdCredential{std::nullopt, QString("Ann"), QString("Lee"), "auth-code"};
    page->setAppleSignIn(&apple);
    api->route("POST", "/api/auth/apple",
               FakeApi::envelope(0, "welcome", QJsonObject{{"username", "apple-1"}, {"token", "tk"}, {"expire_time", 5}}));
    click("appleButton");
    ASSERT_TRUE(rec.waitFor("toast welcome"));
    EXPECT_EQ(apple.asked, (QList<AppleSignIn::Scope>{AppleSignIn::Scope::email, AppleSignIn::Scope::fullName}));
    const auto requests = sent("/api/auth/apple");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].json().toObject(), (QJsonObject{{"email", ""}, {"fullname", "Ann"}, {"code", "auth-code"}}));
    EXPECT_EQ(page->state()->appleFullname(), "Ann");
    EXPECT_TRUE(rec.calls.contains("go /home"));
    EXPECT_EQ(TokenInfo::getTokenInfo(), (QJsonObject{{"token", "tk"}, {"expire_time", "5"}}));

    // A refusal shows its message; no reply shows the network text.
    api->route("POST", "/api/auth/apple", FakeApi::envelope(3, "no"));
    // Code 3 is a refusal, so its message "no" is shown. A dropped connection then shows the
    // network text instead.
    click("appleButton");
    ASSERT_TRUE(rec.waitFor("toast no"));
    api->route("POST", "/api/auth/apple", FakeApi::closeConnection());
    click("appleButton");
    ASSERT_TRUE(rec.waitFor(QString::fromUtf8("toast 网络异常,请检查网络")));
}

// The box starts checked. One click near its left edge toggles the widget and the page state
// together.
TEST_F(LoginPageTest, TheAutoLoginBoxKeepsItsOwnState)
{
    makePage();
    auto *box = child<QCheckBox>("autoLoginCheck");
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(page->state()->autoLoginChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_FALSE(page->state()->autoLoginChecked());
    EXPECT_FALSE(box->isChecked());
}

// Judges the drawn indicator by its pixels. A pixel counts as accent when the summed channel
// distance to the accent colour is under 60, and as light above lightness 150. Checked needs over
// a third accent plus some light tick pixels. Unchecked needs no accent and a light outline
// covering under half the area.
TEST_F(LoginPageTest, TheAutoLoginTickShowsOnTheDarkPage)
{
    makePage();
    auto *box = child<QCheckBox>("autoLoginCheck");
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    ASSERT_FALSE(indicator.isEmpty());
    struct Counts {
        int accent = 0, light = 0, all = 0;
    };
    // The indicator as the page shows it, over the page's own background.
    const auto look = [&] {
        // Grabbed from the page rather than the box, so the page's dark background shows around
        // the indicator.
        const QImage img =
            page->grab(QRect(box->mapTo(page.get(), indicator.topLeft()), indicator.size())).toImage();
        Counts c;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor px(img.pixel(x, y));
                ++c.all;
                // A pixel 19 off in each channel sums to 57 and counts as accent. One 20 off in
                // each sums to 60 and does not.
                c.accent += qAbs(px.red() - theme::accent.red()) + qAbs(px.green() - theme::accent.green())
                        + qAbs(px.blue() - theme::accent.blue())
                    < 60;
                c.light += px.lightness() > 150;
            }
        return c;
    };
    ASSERT_TRUE(box->isChecked());
    const Counts on = look();
    EXPECT_GT(on.accent, on.all / 3) << "filled with the accent";
    EXPECT_GT(on.light, 0) << "a white tick";
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    ASSERT_FALSE(box->isChecked());
    const Counts off = look();
    EXPECT_EQ(off.accent, 0);
    EXPECT_GT(off.light, 0) << "a light outline on the dark page";
    EXPECT_LT(off.light, off.all / 2) << "an outline, not a white box";
}
