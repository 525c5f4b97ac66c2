// Pictures of the open settings menu, the language page in English and the
// update prompt over the shell, taken from the display when asked for
// (MIREL_SCREENS_DIR set, run under Xvfb with QT_QPA_PLATFORM=xcb).
#include "appWindow.h"
#include "pages/setting/settingPage.h"
#include "router/router.h"
#include "service/localization.h"
#include "service/storage.h"
#include "service/utils.h"
#include "widgets/setMenu.h"
#include "widgets/versionDialogs.h"

#include "coroTest.h"
#include "screenShots.h"
#include "settingsFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMenu>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;


TEST(Screens, SettingsMenuLanguagePageAndUpdatePrompt)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    QDir().mkpath(dir);
    QCoreApplication::setApplicationVersion("1.0.2+5");
    Storage::setData("userinfo", QJsonObject{{"id", "1"}, {"username", "alice"}, {"nickname", "alice"}});
    Storage::removeData("lastUpdateTime");
    Storage::removeData("languageFlag");
    Storage::removeData("versioninfo"); // the home screen's own load prompts nothing
    test::runTask(Localization::instance().setLocale("zh_CN"));

    AppWindow window;
    window.resize(900, 600);
    MyApp::build(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    router().go("/home");
    test::spin(800ms); // past the fade
    auto *menu = window.findChild<SetMenu *>("setMenu");
    ASSERT_NE(menu, nullptr);

    menu->openMenu();
    ASSERT_TRUE(menu->menu());
    test::save(dir, "settings_menu", &window);
    menu->menu()->close();

    // The log-out confirmation, in the middle of the window.
    ModalOverlay *logout = menu->logoutDialog();
    ASSERT_NE(logout, nullptr);
    test::save(dir, "logout_dialog", &window);
    logout->close();

    // The language page over the settings page, in English.
    auto *settings = new SettingPage;
    ModalOverlay::open(menu, settings);
    ModalOverlay *language = settings->openLanguagePage();
    ASSERT_NE(language, nullptr);
    QTest::mouseClick(language->content()->findChild<QWidget *>("languageRow2"), Qt::LeftButton);
    ASSERT_EQ(Localization::instance().locale(), "en_US");
    test::save(dir, "language_page_en", &window);
    language->close();
    test::save(dir, "settings_page_en", &window);
    ModalOverlay::enclosing(settings)->close();
    test::runTask(Localization::instance().setLocale("zh_CN"));

    Storage::setData("versioninfo", QJsonObject{{"win_version", "1.1.0+1+更快的线路"}});
    ModalOverlay *prompt = versionDialogs::showVersionUpdateDialog(router().view()->shellPage());
    ASSERT_NE(prompt, nullptr);
    test::save(dir, "update_dialog", &window);
    prompt->close();
    ModalOverlay *about = versionDialogs::aboutDialog(menu, appVersion::getAppVersionInfo());
    test::save(dir, "about_dialog", &window);
    about->close();
}
