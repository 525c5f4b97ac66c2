#pragma once
// Server bytes that look like pictures but must never be drawn: cheap to
// send, long to decode or draw.

#include <QByteArray>
#include <QtEndian>

namespace mirel::test {

inline quint32 crc32(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (const char ch : data) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

inline QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian(quint32(data.size()), chunk.data());
    const QByteArray body = QByteArray(type) + data;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(body), crc.data());
    return chunk + body + crc;
}

// A valid black greyscale PNG of side x side pixels at the given bit depth,
// in a few dozen KB: what a server can send within the size limit.
inline QByteArray blackPng(int side, int bitDepth = 8)
{
    const qsizetype row = 1 + (qsizetype(side) * bitDepth + 7) / 8; // filter byte, then the pixels
    QByteArray header(13, '\0');
    qToBigEndian(quint32(side), header.data());
    qToBigEndian(quint32(side), header.data() + 4);
    header[8] = char(bitDepth);
    header[9] = 0; // greyscale
    const QByteArray zlib = qCompress(QByteArray(row * side, '\0'), 9).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zlib)
        + pngChunk("IEND", {});
}

// 1000 large half-transparent rectangles: cheap to send, long to draw.
inline QByteArray svgBomb()
{
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"4000\">";
    for (int i = 0; i < 1000; ++i)
        svg += QByteArray("<rect x=\"") + QByteArray::number(i % 7) + "\" y=\"0\" width=\"4000\" height=\"4000\" "
               "fill=\"#ff0000\" fill-opacity=\"0.5\"/>";
    return svg + "</svg>";
}

} // namespace mirel::test
