// The settings menu in the tab bar: its rows and place, the about and
// check-update entries, the language sub-menu and the log-out confirmation.
#include "pages/setting/settingPage.h"
#include "pages/tabs/tabs.h"
#include "service/localization.h"
#include "service/storage.h"
#include "widgets/setMenu.h"
#include "widgets/showDialog.h"

#include "coroTest.h"
#include "override.h"
#include "settingsFixture.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <gtest/gtest.h>

using namespace mirel;

namespace {

struct MenuFixture : ::testing::Test {
    void SetUp() override
    {
        // Builds a bare window holding only a Tabs bar, so the gear is reached through the tab bar
        // as the shell reaches it. Each test starts in zh_CN with no stored version record and no
        // language flag.
        QCoreApplication::setApplicationVersion("1.0.2+5");
        // Without a stored record, check-update shows the no-update dialog, and the first table
        // case below depends on that.
        Storage::removeData("versioninfo");
        Storage::removeData("languageFlag");
        // The localization object is shared across tests, so the zh_CN texts compared below, such
        // as 设置, need this reset before each test.
        test::runTask(Localization::instance().setLocale("zh_CN"));
        window.resize(900, 600);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        tabs = new Tabs(1, &window);
        column->addWidget(tabs);
        // Marking the window as host lets ModalOverlay dialogs open as its direct children, which
        // is where test::openDialogs looks for them.
        ModalOverlay::markAsHost(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The gear is only found if Tabs built it through the menuFactory override, which is in
        // force because that member is declared and constructed before SetUp runs.
        setMenu = tabs->findChild<SetMenu *>("setMenu");
        ASSERT_NE(setMenu, nullptr);
    }
    void TearDown() override
    {
        // The sub-menu is closed before the menu it was opened from. Afterwards the locale is put
        // back, because the language test leaves en_US selected.
        if (setMenu->subMenu())
            setMenu->subMenu()->close();
        if (setMenu->menu())
            setMenu->menu()->close();
        test::runTask(Localization::instance().setLocale("zh_CN"));
    }

    QMenu *open()
    {
        // Opens the menu by clicking the gear button, as a user would. EXPECT is used rather than
        // ASSERT because gtest's ASSERT macros can only sit in functions returning void, and this
        // one returns the menu.
        QTest::mouseClick(setMenu->button(), Qt::LeftButton);
        EXPECT_TRUE(setMenu->menu() && setMenu->menu()->isVisible());
        return setMenu->menu();
    }
    // Taps the text of a row.
    static void tapEntry(QMenu *menu, const char *row)
    {
        auto *r = menu->findChild<QWidget *>(row);
        ASSERT_NE(r, nullptr) << row;
        // The click lands on the row's "entry" label on purpose. A click elsewhere on the language
        // row only closes the menu, as the last language test shows.
        QTest::mouseClick(r->findChild<QLabel *>("entry"), Qt::LeftButton);
    }
    // menu() and subMenu() may be null before the first opening or once a closed menu has been
    // deleted, so both the pointer and visibility are checked.
    bool menuOpen() const { return setMenu->menu() && setMenu->menu()->isVisible(); }
    bool subMenuOpen() const { return setMenu->subMenu() && setMenu->subMenu()->isVisible(); }
    // The top-left of a menu in the window's coordinates.
    QPoint placeOf(QMenu *m) const { return window.mapFromGlobal(m->geometry().topLeft()); }

    // Declared before window, so Tabs is built with the SetMenu factory in place, and destroyed
    // after window, so the override outlives every widget made through it.
    test::Override menuFactory{Tabs::menuFactorySeam(),
                               [](QWidget *parent) -> QWidget * { return new SetMenu(parent); }};
    QWidget window;
    Tabs *tabs = nullptr;
    SetMenu *setMenu = nullptr;
};

} // namespace

TEST_F(MenuFixture, GearAtTheFootOfTheBarOpensFourRows)
{
    EXPECT_EQ(setMenu->button()->toolTip(), "设置");
    EXPECT_EQ(setMenu->button()->iconSize(), QSize(20, 20));
    const QRect bar = tabs->findChild<QWidget *>("tabBar")->geometry();
    const QRect gear(setMenu->mapTo(&window, QPoint(0, 0)), setMenu->size());
    EXPECT_TRUE(bar.contains(gear.center()));
    // The gear must sit inside the tab bar and lower than the top of tabs->column(2).
    EXPECT_GT(gear.top(), tabs->column(2)->mapTo(&window, QPoint(0, 0)).y()) << "below the tabs";

    QMenu *m = open();
    QStringList texts;
    // Every action must be a QWidgetAction. Its row is looked up by the default widget's object
    // name, and its text is read from the row's "entry" label.
    for (QAction *a : m->actions()) {
        auto *w = qobject_cast<QWidgetAction *>(a);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(a->isEnabled());
        QWidget *row = m->findChild<QWidget *>(w->defaultWidget()->objectName());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->height(), 48);
        texts << row->findChild<QLabel *>("entry")->text();
    }
    EXPECT_EQ(texts, (QStringList{"关于我们", "检查更新", "语言切换", "退出登录"}));
    // 40 right of and 5 below the gear's corner, moved up to stay in the window.
    const QPoint place = placeOf(m);
    EXPECT_EQ(place.x(), gear.left() + 40);
    EXPECT_LE(place.y(), gear.top() + 5);
    EXPECT_LE(place.y() + m->height(), window.height() - 8);
    EXPECT_EQ(place.y() + m->height(), std::min(window.height() - 8, gear.top() + 5 + m->height()));
    // Row 3's text stands 12 in from the row's start.
    auto *languageRow = m->findChild<QWidget *>("languageItem");
    EXPECT_EQ(languageRow->findChild<QLabel *>("entry")->x(), 12);

    // Built afresh at each opening.
    QPointer<QMenu> first = m;
    m->close();
    // Flushing deferred deletes lets the closed menu actually be deleted. The QPointer then being
    // null shows the next opening cannot reuse it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(open(), nullptr);
}

TEST_F(MenuFixture, AboutAndCheckUpdate)
{
    tapEntry(open(), "aboutItem");
    EXPECT_FALSE(menuOpen());
    auto dialogs = test::openDialogs(&window);
    ASSERT_EQ(dialogs.size(), 1);
    // The app version "1.0.2+5" is shown as the version and build number joined by a space.
    EXPECT_EQ(test::logoOf(dialogs[0])->message(), "v 1.0.2 5");
    dialogs[0]->close();

    struct Case {
        std::optional<QJsonObject> record;
        QString message;
        QStringList buttons;
    };
    // win_version reads "version+mode+text". An equal version, or no record at all, gives the
    // no-update message. A higher version with mode 1 offers 取消 and 更新, while mode 2 offers only
    // 确定.
    const Case cases[] = {
        {std::nullopt, "当前没有可用的更新", {"确定"}},
        {QJsonObject{{"win_version", "1.0.2+1+same"}}, "当前没有可用的更新", {"确定"}},
        {QJsonObject{{"win_version", "1.0.9+1+new"}}, "v 1.0.9, new", {"取消", "更新"}},
        {QJsonObject{{"win_version", "1.0.9+2+new"}}, "v 1.0.9, new", {"确定"}},
    };
    for (const Case &c : cases) {
        // The record is removed first so that the no-record case does not see the previous
        // iteration's record.
        Storage::removeData("versioninfo");
        if (c.record)
            Storage::setData("versioninfo", *c.record);
        tapEntry(open(), "checkUpdateItem");
        EXPECT_FALSE(menuOpen());
        dialogs = test::openDialogs(&window);
        ASSERT_EQ(dialogs.size(), 1) << c.message.toStdString();
        EXPECT_EQ(test::logoOf(dialogs[0])->message(), c.message);
        EXPECT_EQ(test::buttonTexts(test::logoOf(dialogs[0])), c.buttons);
        dialogs[0]->close();
    }
    // Check-update never writes the daily marker; only the home screen's prompt does.
    EXPECT_FALSE(Storage::getData("lastUpdateTime"));
}

TEST_F(MenuFixture, LanguageSubMenuSwitchesEveryTranslatedText)
{
    // A translated text on screen beside the menu.
    auto *settings = new SettingPage;
    // The settings page, opened beside the menu, provides translated texts that must follow a
    // language switch.
    ModalOverlay::open(&window, settings);
    EXPECT_EQ(settings->heading()->text(), "设置");

    QMenu *m = open();
    tapEntry(m, "languageItem");
    ASSERT_TRUE(subMenuOpen());
    EXPECT_TRUE(menuOpen()) << "the settings menu stays open beneath";
    QMenu *sub = setMenu->subMenu();
    // The sub-menu sits at x 215 and at the window height minus 140, in window coordinates. With a
    // 600-high window that puts its top at 460.
    EXPECT_EQ(placeOf(sub), QPoint(215, 600 - 140));
    EXPECT_EQ(sub->findChild<QWidget *>("zhItem")->findChild<QLabel *>("entry")->text(), "中文-简体");
    EXPECT_EQ(sub->findChild<QWidget *>("enItem")->findChild<QLabel *>("entry")->text(), "English");
    EXPECT_EQ(sub->findChild<QWidget *>("enItem")->height(), 48);

    // Picking English closes only the sub-menu. The locale is saved under "locale", and
    // languageFlag is stored as 2 (1 for zh_CN).
    tapEntry(sub, "enItem");
    EXPECT_FALSE(subMenuOpen());
    EXPECT_TRUE(menuOpen());
    EXPECT_EQ(Localization::instance().locale(), "en_US");
    EXPECT_EQ(Storage::store().value("locale").toString(), "en_US");
    EXPECT_EQ(Storage::getData("languageFlag"), QJsonValue(2));
    EXPECT_EQ(settings->heading()->text(), "Settings");
    EXPECT_EQ(settings->languageLabel()->text(), "Language");
    // The tab labels and the menu's own rows are fixed texts.
    EXPECT_EQ(tabs->column(1)->label(), "订阅");

    tapEntry(m, "languageItem");
    tapEntry(setMenu->subMenu(), "zhItem");
    EXPECT_EQ(Localization::instance().locale(), "zh_CN");
    EXPECT_EQ(Storage::getData("languageFlag"), QJsonValue(1));
    EXPECT_EQ(settings->heading()->text(), "设置");
    m->close();

    // The place follows the window's size at the menu's opening.
    window.resize(1000, 700);
    // The short spin lets the resize take effect before reopening. With a height of 700 the
    // expected top is then 560.
    test::spin(std::chrono::milliseconds(10));
    tapEntry(open(), "languageItem");
    ASSERT_TRUE(subMenuOpen());
    EXPECT_EQ(placeOf(setMenu->subMenu()), QPoint(215, 700 - 140));
}

TEST_F(MenuFixture, ATapBesideTheLanguageTextOnlyClosesTheMenu)
{
    QMenu *m = open();
    auto *row = m->findChild<QWidget *>("languageItem");
    // Clicks five pixels in from the row's right end, away from the "entry" label.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 5, row->height() / 2));
    EXPECT_FALSE(menuOpen());
    EXPECT_FALSE(subMenuOpen());
    EXPECT_FALSE(Storage::getData("languageFlag"));
    EXPECT_TRUE(test::openDialogs(&window).isEmpty());
}

TEST_F(MenuFixture, TheLogOutDialogStandsInTheMiddleOfTheWindow)
{
    // The log-out seam is a no-op here, since only the dialog's position matters in this test.
    test::Override logOut(SetMenu::logOutSeam(), [] {});
    tapEntry(open(), "logoutItem");
    const auto dialogs = test::openDialogs(&window);
    ASSERT_EQ(dialogs.size(), 1);
    QWidget *dialog = dialogs[0]->content();
    const QRect r(dialog->mapTo(&window, QPoint(0, 0)), dialog->size());
    const QPoint centre = window.rect().center();
    // The dialog's centre may differ from the window's by up to 1 pixel, which allows for integer
    // halving of odd sizes.
    EXPECT_LE(qAbs(r.center().x() - centre.x()), 1) << "left " << r.x() << ", width " << r.width();
    EXPECT_LE(qAbs(r.center().y() - centre.y()), 1) << "top " << r.y() << ", height " << r.height();
    dialogs[0]->close();
}

TEST_F(MenuFixture, LogOutAsksFirst)
{
    int logOuts = 0;
    // Counts calls through the log-out seam instead of really logging out.
    test::Override logOut(SetMenu::logOutSeam(), [&] { ++logOuts; });
    tapEntry(open(), "logoutItem");
    EXPECT_FALSE(menuOpen());
    auto dialogs = test::openDialogs(&window);
    ASSERT_EQ(dialogs.size(), 1);
    auto *confirm = qobject_cast<ShowDialog *>(dialogs[0]->content());
    ASSERT_NE(confirm, nullptr);
    // A click beside it does nothing; 取消 closes it and changes nothing.
    QTest::mouseClick(dialogs[0], Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(test::openDialogs(&window).size(), 1);
    QTest::mouseClick(confirm->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(test::openDialogs(&window).isEmpty());
    EXPECT_EQ(logOuts, 0);

    tapEntry(open(), "logoutItem");
    dialogs = test::openDialogs(&window);
    ASSERT_EQ(dialogs.size(), 1);
    QTest::mouseClick(qobject_cast<ShowDialog *>(dialogs[0]->content())->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(logOuts, 1);
    EXPECT_EQ(test::openDialogs(&window).size(), 1) << "the dialog leaves with the shell, not by itself";
}
