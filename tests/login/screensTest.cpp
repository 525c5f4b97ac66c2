// Pictures of the log-in page, the open country picker and the app-QR
// dialog, taken from the display when asked for (MIREL_SCREENS_DIR set, run
// under Xvfb with QT_QPA_PLATFORM=xcb).
#include "loginFixture.h"
#include "screenShots.h"

#include "pages/login/appqrPage.h"
#include "pages/login/loginPage.h"
#include "widgets/countryPicker.h"
#include "widgets/toast.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

class LoginScreens : public LoginTest {
protected:
    void SetUp() override
    {
        dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
        // An empty or unset directory skips the case before LoginTest::SetUp runs, so nothing of
        // the fixture is built and TearDown must not tear it down.
        if (dir.isEmpty())
            GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
        LoginTest::SetUp();
        QDir().mkpath(dir);
        window = std::make_unique<QWidget>();
        window->setWindowFlag(Qt::FramelessWindowHint, true);
        window->resize(900, 600);
        page = new LoginPage(rec, rec, window.get());
        // The page fills the frameless 900×600 window, so each picture is the page alone.
        page->setGeometry(window->rect());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Pictures wait until the login service holds a WeChat token, so the page is in its
        // settled state.
        ASSERT_TRUE(waitUntil([&] { return !login->lastWechatToken().isEmpty(); }));
    }
    void TearDown() override
    {
        // The window, and with it the page as its child, goes before the fixture's teardown, since
        // the page was given the fixture's rec.
        window.reset();
        if (!dir.isEmpty())
            LoginTest::TearDown();
    }
    void take(const QString &name) { save(dir, name, window.get()); }

    QString dir;
    std::unique_ptr<QWidget> window;
    LoginPage *page = nullptr;
};

} // namespace

TEST_F(LoginScreens, Page)
{
    QTest::keyClicks(page->findChild<QLineEdit *>("phoneField"), "13800000000");
    page->state()->showTimer(); // the send button counting down
    take("login-page");
}

TEST_F(LoginScreens, CountryPicker)
{
    QTest::mouseClick(page->findChild<QPushButton *>("dialCodeButton"), Qt::LeftButton);
    ASSERT_TRUE(page->findChild<CountryPicker *>("countryPicker"));
    take("login-country-picker");
}

TEST_F(LoginScreens, AppQrDialog)
{
    auto *qr = qobject_cast<AppqrPage *>(page->openAppQrDialog());
    ASSERT_TRUE(qr);
    ASSERT_TRUE(waitUntil([&] { return qr->state()->qrLoaded(); }, 10s));
    take("login-app-qr");
}

TEST_F(LoginScreens, ToastsOfTheEmptyFields)
{
    // Each pair is a file name and the toast text it shows; each toast is shown over the window
    // and pictured in turn.
    const char *texts[][2] = {{"toast-phone-or-code", "手机号或验证码不能为空"}, {"toast-phone-code", "手机号/验证码不能为空"}};
    for (const auto &t : texts) {
        ToastOverlay::of(window.get())->showMessage(QString::fromUtf8(t[1]));
        take(t[0]);
    }
}

TEST_F(LoginScreens, AutoLoginTick)
{
    auto *tick = page->findChild<QCheckBox *>("autoLoginCheck");
    ASSERT_TRUE(tick);
    ASSERT_TRUE(tick->isChecked());
    // The whole page, and the tick alone four times as large.
    const auto zoomed = [&](const QString &name) {
        take(name);
        const QPixmap shot = save(dir, name + "-zoom", nullptr);
        // The tick's rectangle in global coordinates, the frame the shot taken with no widget is
        // cropped in.
        const QRect r(tick->mapToGlobal(QPoint(0, 0)), tick->size());
        // The crop is scaled by four, e.g. a 16×16 tick becomes 64×64.
        EXPECT_TRUE(shot.copy(r).scaled(r.size() * 4).save(dir + "/" + name + "-zoom.png"));
    };
    zoomed("login-tick-checked");
    // The click lands 8 pixels in from the left at half height, e.g. (8, 10) for a 20-pixel tick,
    // to hit the box rather than its label.
    QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(8, tick->height() / 2));
    ASSERT_FALSE(tick->isChecked());
    zoomed("login-tick-unchecked");
}
