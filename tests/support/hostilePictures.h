#pragma once
// Server bytes that look like pictures but must never be drawn: cheap to
// send, long to decode or draw.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace mirel::test {

// count large half-transparent rectangles, side x side.
inline QByteArray svgOfRects(int count = 1000, int side = 1000)
{
    const QByteArray s = QByteArray::number(side);
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s + "\">";
    for (int i = 0; i < count; ++i)
        svg += "<rect x=\"" + QByteArray::number(i % 7) + "\" y=\"0\" width=\"" + s + "\" height=\"" + s
               + "\" fill=\"#ff0000\" fill-opacity=\"0.5\"/>";
    return svg + "</svg>";
}

// A black greyscale PNG of side x side pixels; small, as it compresses well.
inline QByteArray blackPngOf(int side)
{
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(0);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG", 0);
    return bytes;
}

} // namespace mirel::test
