// The bundled assets: every glyph and picture the screens name exists and
// draws, and both translation files hold every key the screens look up.
#include "service/localization.h"
#include "widgets/icons.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace mirel;

namespace {
// Counts pixels with any non-zero alpha. A blank or fully transparent pixmap gives 0, which the
// thresholds of 20 and 10 below treat as not drawn.
int paintedPixels(const QPixmap &pm)
{
    const QImage img = pm.toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}
} // namespace

TEST(Assets, EveryGlyphAndNamedIconDraws)
{
    // Each code point is drawn at size 32 in the same tint, and every failure message carries the
    // code point in hex.
    const char32_t glyphs[] = {0xEDC8, 0xE60E, 0xE623, 0xE62A, 0xE62B, 0xE73A, 0xE600, 0xE632, 0xE675, 0xE881, 0xE601};
    for (char32_t cp : glyphs) {
        const QPixmap pm = icons::glyph(cp, 32, QColor(0xC9, 0xA2, 0x83));
        ASSERT_FALSE(pm.isNull()) << std::hex << uint(cp);
        EXPECT_GT(paintedPixels(pm), 20) << std::hex << uint(cp);
        // Drawn in the colour asked for: the opaque pixels carry the tint.
        const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
        // Pixels with partial alpha, such as soft edges, are skipped. Only pixels with alpha 255
        // must match the tint exactly, and a single mismatch clears the flag for that code point.
        bool tinted = true;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) == 255 && QColor(img.pixel(x, y)).rgb() != QColor(0xC9, 0xA2, 0x83).rgb())
                    tinted = false;
        EXPECT_TRUE(tinted) << std::hex << uint(cp);
    }
    const char *named[] = {"bolt", "shopping_cart", "manage_accounts", "account_circle", "list", "notifications",
                           "settings", "hourglass", "close", "chevron_right", "article", "reddit",
                           "caption_minimize", "caption_maximize", "caption_restore", "caption_close"};
    for (const char *name : named)
        EXPECT_GT(paintedPixels(icons::named(name, 32, Qt::white)), 10) << name;
    // A code point with no glyph must give a null pixmap rather than an empty drawn one.
    EXPECT_TRUE(icons::glyph(0xE000, 32, Qt::white).isNull()) << "no glyph for an unknown code point";
}

TEST(Assets, PicturesAndTrayIconsLoad)
{
    initAssets();
    // The ':/' paths name Qt resources. QImage gives a null image for a path that does not
    // resolve, so a missing resource fails here.
    for (const char *path : {":/assets/img/logo2.png", ":/assets/img/welcom.png"})
        EXPECT_FALSE(QImage(path).isNull()) << path;
    // An .ico is checked through QIcon::pixmap, which is null when the icon has nothing to render
    // at 32 by 32.
    for (const char *path : {":/assets/img/tray_hui.ico", ":/assets/img/tray_icon.ico"})
        EXPECT_FALSE(QIcon(path).pixmap(32, 32).isNull()) << path;
}

TEST(Assets, TranslationFilesHoldEveryKey)
{
    const QStringList keys = {"account", "order", "help", "settings", "website", "chooselanguage"};
    // Each locale that Localization::supportedLocales reports is checked, so an added locale whose
    // file is missing or lacks a key fails.
    for (const QString &locale : Localization::supportedLocales()) {
        QFile f(Localization::fileFor(locale));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        // Input that is not JSON, or whose top level is not an object, yields an empty object
        // here, so every key check below fails instead of crashing.
        const QJsonObject texts = QJsonDocument::fromJson(f.readAll()).object();
        for (const QString &key : keys) {
            // A key that is missing, or that holds a number or null, fails this check. An empty
            // string fails the next one.
            EXPECT_TRUE(texts.value(key).isString()) << locale.toStdString() << " " << key.toStdString();
            EXPECT_FALSE(texts.value(key).toString().isEmpty());
        }
    }
}
