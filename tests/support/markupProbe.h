#pragma once
// For the tests of text from outside drawn as text: markup that, rendered as
// rich text, would draw a bold word and a picture read from the local disk.

#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

namespace mirel::test {

struct LocalPictureMarkup {
    LocalPictureMarkup()
    {
        QImage red(40, 40, QImage::Format_RGB32);
        red.fill(QColor(255, 0, 0));
        path = dir.filePath("some.png");
        saved = red.save(path);
        markup = "<b>x</b><img src=\"" + QUrl::fromLocalFile(path).toString() + "\">";
    }
    QTemporaryDir dir;
    QString path;
    QString markup;
    bool saved = false;
};

// How many pixels of w, as drawn now, are the picture's pure red.
inline int redPixels(QWidget *w)
{
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c(img.pixel(x, y));
            n += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    return n;
}

} // namespace mirel::test
