/*
 * Draws a fixed 34 by 34 avatar: the white stock icon until a URL is set, then that URL's image
 * clipped to a circle.
 */
#include "widgets/avatar.h"

#include "widgets/icons.h"
#include "widgets/swiper.h"

#include <QPainter>
#include <QPainterPath>

namespace mirel {

Avatar::Avatar(QString stockIcon, QWidget *parent) : QWidget(parent), stockIcon_(std::move(stockIcon))
{
    setFixedSize(34, 34);
}

void Avatar::setUrl(const QString &url)
{
    // An unchanged URL keeps the current image; an empty one deletes it and brings the stock icon
    // back.
    if (url == url_)
        return;
    url_ = url;
    delete image_;
    image_ = nullptr;
    if (!url.isEmpty()) {
        image_ = new ImagePage(34, 34, url, this);
        image_->hide(); // drawn here, inside the circle
    }
    update();
}

void Avatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!image_) {
        p.drawPixmap(rect(), icons::named(stockIcon_, 34, Qt::white, devicePixelRatioF()));
        return;
    }
    // An image that does not load leaves the avatar empty.
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    p.setClipPath(circle);
    image_->paintInto(p, QRectF(rect()));
}

} // namespace mirel
