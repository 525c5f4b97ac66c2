// One-off: renders the committed SVG sources to the raster assets.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
// Draws the SVG scaled to w×h onto a transparent premultiplied ARGB image, so areas the drawing
// does not cover stay transparent. Returns false if the SVG does not load or the save fails; fmt
// picks the image writer ("PNG" or "ICO").
static bool render(const char *src, const char *dst, int w, int h, const char *fmt) {
    QSvgRenderer r{QString::fromUtf8(src)};
    if (!r.isValid()) return false;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img); r.render(&p); p.end();
    return img.save(QString::fromUtf8(dst), fmt);
}
int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    // argv[1] is the directory of the SVG sources, argv[2] the output directory.
    const char *s = argv[1], *d = argv[2];
    auto path = [](const char *a, const char *b) { return std::string(a) + "/" + b; };
    // && stops at the first failure, so later assets are not rendered, and the exit status is 1.
    bool ok = render(path(s,"logo2.svg").c_str(), path(d,"logo2.png").c_str(), 256, 256, "PNG")
      && render(path(s,"welcom.svg").c_str(), path(d,"welcom.png").c_str(), 600, 800, "PNG")
      && render(path(s,"tray_hui.svg").c_str(), path(d,"tray_hui.ico").c_str(), 64, 64, "ICO")
      && render(path(s,"tray_icon.svg").c_str(), path(d,"tray_icon.ico").c_str(), 64, 64, "ICO");
    std::puts(ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
