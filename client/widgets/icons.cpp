/*
 * Loads icons from the bundled SVG resources and renders each one as a square, single-colour
 * pixmap at a given pixel ratio. The resources are registered on first use. Glyphs are found by
 * code point, other icons by name.
 */
#include "widgets/icons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

static void initMirelAssetsResource()
{
    // Q_INIT_RESOURCE must be used outside any namespace, which is why this helper sits at global
    // scope.
    Q_INIT_RESOURCE(mirel_assets);
}

namespace mirel {

void initAssets()
{
    // A function-local static runs its initialiser only once, even with concurrent callers.
    static const bool once = (initMirelAssetsResource(), true);
    (void)once;
}

namespace icons {
namespace {

QPixmap render(const QString &path, int size, const QColor &color, qreal dpr)
{
    initAssets();
    if (size <= 0 || !QFile::exists(path))
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    // The size is in device pixels: 24 logical pixels at ratio 1.5 give a 36 x 36 pixmap.
    const int px = qRound(size * dpr);
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // The sources are drawn in black; tint what they cover.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    // The ratio is set only after drawing, so the SVG fills the whole device-pixel area.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

} // namespace

QString glyphPath(char32_t codePoint)
{
    return QStringLiteral(":/assets/icons/%1.svg").arg(uint(codePoint), 0, 16);
}

QString namedPath(const QString &name)
{
    return QStringLiteral(":/assets/icons/%1.svg").arg(name);
}

QPixmap glyph(char32_t codePoint, int size, const QColor &color, qreal dpr)
{
    return render(glyphPath(codePoint), size, color, dpr);
}

QPixmap named(const QString &name, int size, const QColor &color, qreal dpr)
{
    return render(namedPath(name), size, color, dpr);
}

} // namespace icons
} // namespace mirel
