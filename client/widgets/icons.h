#pragma once
// The program's own icon source: the "myIcon" glyphs keyed by their code
// points, plus a few named outline icons, drawn from SVG files in the assets.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace mirel {

// Makes the bundled assets (":/assets/...") available; safe to call often.
void initAssets();

namespace icons {

// Code points of the "myIcon" glyphs.
inline constexpr char32_t qr = 0xE600;
inline constexpr char32_t wechat = 0xE601;
inline constexpr char32_t video = 0xE60E;
inline constexpr char32_t music = 0xE623;
inline constexpr char32_t meeting = 0xE62A;
inline constexpr char32_t general = 0xE62B;
inline constexpr char32_t phone = 0xE632;
inline constexpr char32_t smsCode = 0xE675;
inline constexpr char32_t member = 0xE73A;
inline constexpr char32_t apple = 0xE881;
inline constexpr char32_t game = 0xEDC8;

// Resource path of a glyph (":/assets/icons/e600.svg") or a named icon.
QString glyphPath(char32_t codePoint);
QString namedPath(const QString &name);

// The icon drawn size x size logical pixels in one colour; a null pixmap
// when there is no such icon.
QPixmap glyph(char32_t codePoint, int size, const QColor &color, qreal dpr = 1.0);
QPixmap named(const QString &name, int size, const QColor &color, qreal dpr = 1.0);

} // namespace icons
} // namespace mirel
