// The stored language choice, the language page and the settings page, and
// the language choice switching the translated texts at once.
#include "pages/setting/languagePage.h"
#include "pages/setting/settingPage.h"
#include "pages/setting/settingService.h"
#include "service/localization.h"
#include "service/storage.h"

#include "coroTest.h"
#include "settingsFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QRadioButton>
#include <gtest/gtest.h>

using namespace mirel;

namespace {

// Removing first makes nullopt leave no stored choice at all, while a value replaces whatever an
// earlier case left behind.
void storeFlag(const std::optional<QJsonValue> &flag)
{
    Storage::removeData("languageFlag");
    if (flag)
        Storage::setData("languageFlag", *flag);
}

// 1 or 2 for the selected row, 0 for none.
int selectedRow(const LanguagePage &page)
{
    // If both rows are checked, the test records a failure and the function returns 2, the later
    // flag.
    int selected = 0;
    for (int flag : {1, 2}) {
        if (page.radio(flag)->isChecked()) {
            EXPECT_EQ(selected, 0) << "two rows selected";
            selected = flag;
        }
    }
    return selected;
}

// Each test starts and ends in zh_CN with no stored choice, so the texts it compares start out
// Chinese and no locale carries into the next test.
struct LanguageFixture : ::testing::Test {
    void SetUp() override
    {
        test::runTask(Localization::instance().setLocale("zh_CN"));
        storeFlag(std::nullopt);
    }
    void TearDown() override { test::runTask(Localization::instance().setLocale("zh_CN")); }
};

} // namespace

TEST_F(LanguageFixture, GetLanguageReadsTheStoredChoice)
{
    struct Case {
        const char *what;
        std::optional<QJsonValue> stored;
        std::optional<int> result; // none: the operation fails
    };
    // getLanguage accepts any whole number, including 0 and 3, and reads both an absent value and
    // null as 1. Texts, fractions, booleans, lists and 1e300 make it throw LanguageFlagError.
    const Case cases[] = {
        {"nothing stored", std::nullopt, 1},
        {"1", QJsonValue(1), 1},
        {"2", QJsonValue(2), 2},
        {"3", QJsonValue(3), 3},
        {"0", QJsonValue(0), 0},
        {"null", QJsonValue(QJsonValue::Null), 1},
        {"a text", QJsonValue("2"), std::nullopt},
        {"a fraction", QJsonValue(1.5), std::nullopt},
        {"a boolean", QJsonValue(true), std::nullopt},
        {"a list", QJsonValue(QJsonArray{2}), std::nullopt},
        {"too large", QJsonValue(1e300), std::nullopt},
    };
    for (const Case &c : cases) {
        storeFlag(c.stored);
        if (c.result)
            EXPECT_EQ(test::runTask(settingService::getLanguage()), *c.result) << c.what;
        else
            EXPECT_THROW(test::runTask(settingService::getLanguage()), settingService::LanguageFlagError) << c.what;
    }
    // A value that is not JSON at all reads as nothing stored.
    Storage::store().setValue("languageFlag", "{2");
    // Writing through store() directly bypasses setData, so the stored text is not valid JSON. It
    // reads back as the default 1, not as an error.
    EXPECT_EQ(test::runTask(settingService::getLanguage()), 1);
}

TEST_F(LanguageFixture, LanguagePagePreselectsTheStoredChoice)
{
    struct Case {
        const char *what;
        std::optional<QJsonValue> stored;
        QString locale;
        int selected; // 0: no row
    };
    // The page selects only flags 1 and 2, so a stored 3 selects no row. A stored text falls back
    // to row 1, although getLanguage throws on the same value. The current locale plays no part:
    // with nothing stored, en_US still gives row 1.
    const Case cases[] = {
        // The application runs in English (a system locale en_US), nothing stored.
        {"nothing stored, English", std::nullopt, "en_US", 1},
        {"nothing stored", std::nullopt, "zh_CN", 1},
        {"English stored", QJsonValue(2), "en_US", 2},
        {"Chinese stored", QJsonValue(1), "en_US", 1},
        {"3 stored", QJsonValue(3), "zh_CN", 0},
        {"not an integer", QJsonValue("2"), "zh_CN", 1},
    };
    for (const Case &c : cases) {
        storeFlag(c.stored);
        test::runTask(Localization::instance().setLocale(c.locale));
        LanguagePage page;
        // Radios are checked only after 20 ms of event-loop spinning, so a preselection made after
        // construction is counted.
        test::spin(std::chrono::milliseconds(20));
        EXPECT_EQ(selectedRow(page), c.selected) << c.what;
        // Each row names its language in that language, so these labels stay the same in both
        // locales.
        EXPECT_EQ(page.radio(1)->parentWidget()->findChild<QLabel *>()->text(), "中文-简体") << c.what;
        EXPECT_EQ(page.radio(2)->parentWidget()->findChild<QLabel *>()->text(), "English") << c.what;
    }
}

TEST_F(LanguageFixture, ChoosingARowSwitchesTheLanguageAtOnceAndKeepsTheDialog)
{
    test::Screen screen;
    auto *settings = new SettingPage;
    DialogOptions options;
    options.insets = QMargins(40, 24, 40, 24);
    ModalOverlay::open(&screen.window, settings, options);
    EXPECT_EQ(settings->heading()->text(), "设置");
    EXPECT_EQ(settings->languageLabel()->text(), "选择语言");

    QTest::mouseClick(settings->findChild<QWidget *>("chooseLanguageRow"), Qt::LeftButton);
    auto open = test::openDialogs(&screen.window);
    // The language dialog opens on top of the settings dialog, so it is the last of the two open
    // overlays.
    ASSERT_EQ(open.size(), 2);
    ModalOverlay *languageDialog = open.last();
    auto *page = qobject_cast<LanguagePage *>(languageDialog->content());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(languageDialog->options().maxSize, QSize(600, 500));
    EXPECT_LE(languageDialog->contentGeometry().width(), 600);
    EXPECT_LE(languageDialog->contentGeometry().height(), 500);
    test::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(selectedRow(*page), 1);

    QStringList locales;
    // Using page as the context ends this connection when the page is destroyed. The list records
    // every localeChanged emission, in order.
    QObject::connect(&Localization::instance(), &Localization::localeChanged, page,
                     [&](const QString &l) { locales << l; });
    QTest::mouseClick(page->findChild<QWidget *>("languageRow2"), Qt::LeftButton);
    // At once: the selection, the locale, the stored choice and the titles beneath.
    EXPECT_EQ(page->selectedFlag(), 2);
    EXPECT_EQ(selectedRow(*page), 2);
    EXPECT_EQ(Localization::instance().locale(), "en_US");
    // The choice is stored twice: the locale name under "locale" and the flag under
    // "languageFlag".
    EXPECT_EQ(Storage::store().value("locale").toString(), "en_US");
    EXPECT_EQ(Storage::getData("languageFlag"), QJsonValue(2));
    EXPECT_EQ(settings->heading()->text(), "Settings");
    EXPECT_EQ(settings->languageLabel()->text(), "Language");
    EXPECT_EQ(test::openDialogs(&screen.window).size(), 2) << "the dialog stays open";

    // The radio mark itself chooses too.
    QTest::mouseClick(page->radio(1), Qt::LeftButton);
    EXPECT_EQ(selectedRow(*page), 1);
    EXPECT_EQ(Storage::getData("languageFlag"), QJsonValue(1));
    EXPECT_EQ(settings->heading()->text(), "设置");
    // Exactly one emission per click, one from each language switch.
    EXPECT_EQ(locales, (QStringList{"en_US", "zh_CN"}));

    // A click outside the language page closes it (and only it).
    QTest::mouseClick(languageDialog, Qt::LeftButton, {}, QPoint(3, 3));
    open = test::openDialogs(&screen.window);
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0]->content(), settings);

    // A new language page reads the stored choice again.
    QTest::mouseClick(settings->findChild<QWidget *>("chooseLanguageRow"), Qt::LeftButton);
    // The old page was closed with its dialog, so the pointer now refers to the newly opened page.
    page = qobject_cast<LanguagePage *>(test::openDialogs(&screen.window).last()->content());
    test::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(selectedRow(*page), 1);
}
