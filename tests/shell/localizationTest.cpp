// The locale at start, switching and saving, and look-ups without fallback.
#include "service/localization.h"
#include "service/storage.h"
#include "widgets/icons.h"

#include "coroTest.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace mirel;

TEST(Localization, StartLocaleTable)
{
    struct Case {
        std::optional<QString> saved;
        QString system;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, "en_US", "en_US"},
        {std::nullopt, "zh_CN", "zh_CN"},
        {std::nullopt, "en_GB", "zh_CN"},   // language alone does not match
        {std::nullopt, "fr_FR", "zh_CN"},
        {std::nullopt, "zh_TW", "zh_CN"},
        {QString("en_US"), "fr_FR", "en_US"},
        {QString("en_US"), "zh_CN", "en_US"},
        {QString("zh_CN"), "en_US", "zh_CN"},
        {QString("en_GB"), "en_US", "zh_CN"}, // a saved choice is matched the same way
        {QString(""), "en_US", "en_US"},      // an empty saved text is no choice
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Localization::startLocale(c.saved, QLocale(c.system)), c.expected)
            << (c.saved ? c.saved->toStdString() : "none") << " / " << c.system.toStdString();
    }
}

TEST(Localization, SwitchingLoadsTheFileAndSavesTheChoice)
{
    Localization &l = Localization::instance();
    Storage::store().remove("locale");
    test::runTask(l.ensureInitialized());
    QStringList changes;
    QObject::connect(&l, &Localization::localeChanged, [&](const QString &loc) { changes << loc; });

    test::runTask(l.setLocale("en_US"));
    EXPECT_EQ(l.locale(), "en_US");
    EXPECT_EQ(Storage::store().value("locale").toString(), "en_US");
    EXPECT_EQ(l.text("settings"), "Settings");
    test::runTask(l.setLocale("zh_CN"));
    EXPECT_EQ(l.text("settings"), "设置");
    EXPECT_EQ(Storage::store().value("locale").toString(), "zh_CN");
    EXPECT_EQ(changes, (QStringList{"en_US", "zh_CN"}));

    // An unsupported locale changes nothing; a missing key reads as itself.
    test::runTask(l.setLocale("fr_FR"));
    EXPECT_EQ(l.locale(), "zh_CN");
    EXPECT_EQ(Storage::store().value("locale").toString(), "zh_CN");
    EXPECT_EQ(l.text("no_such_key"), "no_such_key");

    // The next start takes the saved choice.
    Storage::store().setValue("locale", "en_US");
    test::runTask(l.ensureInitialized());
    EXPECT_EQ(l.locale(), "en_US");
}

TEST(Localization, FileNamesUseAHyphen)
{
    EXPECT_EQ(Localization::fileFor("zh_CN"), ":/assets/langs/zh-CN.json");
    EXPECT_EQ(Localization::fileFor("en_US"), ":/assets/langs/en-US.json");
    EXPECT_EQ(Localization::supportedLocales(), (QStringList{"zh_CN", "en_US"}));
}
