/*
 * Runs a picture carousel. Swiper makes one hidden ImagePage per URL, and each page fetches its
 * own picture. A PageController holds a fractional position that drags and animations move.
 * PageView repaints on every position change, drawing the two pages on either side of that
 * position through a lookup that wraps it modulo the page count. Each change of the rounded page
 * updates the current index and the dots, and a periodic clock tick animates to the index after
 * the current one.
 */
#include "widgets/swiper.h"

#include "service/clock.h"
#include "service/pictures.h"

#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QVariantAnimation>

#include <cmath>

namespace mirel {

QNetworkAccessManager &Swiper::imageClient()
{
    return pictures::client();
}

namespace {

// Gives a non-negative remainder, for example floorMod(-1, 3) = 2. Both callers check for an empty
// list first, so n is always above 0.
int floorMod(int k, int n)
{
    return ((k % n) + n) % n;
}

// The page dots, drawn over the bottom edge of the pages.
class SwiperDots : public QWidget {
public:
    // The dots ignore the mouse, so drags over them reach the page view beneath.
    explicit SwiperDots(Swiper *swiper) : QWidget(swiper), swiper_(swiper)
    {
        setObjectName(QStringLiteral("swiperDots"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const int n = int(swiper_->pages().size());
        // Each dot has a 20-wide cell, and the row is centred. For example, a width of 300 with 3
        // pages gives x0 = 120, so the dots are drawn at x = 125, 145 and 165, each 10 across.
        const int x0 = (width() - n * 20) / 2;
        for (int i = 0; i < n; ++i) {
            p.setBrush(swiper_->dotColor(i));
            p.drawEllipse(QRectF(x0 + i * 20 + 5, 5, 10, 10));
        }
    }

private:
    Swiper *swiper_;
};
} // namespace

ImagePage::ImagePage(qreal width, qreal height, QString url, QWidget *parent) : QWidget(parent), url_(std::move(url))
{
    setObjectName(QStringLiteral("imagePage"));
    resize(qRound(width), qRound(height));
    // The address is data from the server or the settings: only http and
    // https are fetched, never a file or a resource it might name.
    reply_ = pictures::fetch(url_, this, [this](const QImage &img) {
        if (img.isNull())
            return;
        image_ = img;
        update();
        if (parentWidget())
            parentWidget()->update();
    });
}

ImagePage::~ImagePage()
{
    // The reply's connections to this page are cut before abort, because abort finishes the reply
    // and would otherwise call back into a page being destroyed. reply_ is a QPointer, so a reply
    // that was already deleted is skipped.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void ImagePage::paintInto(QPainter &p, const QRectF &box) const
{
    if (image_.isNull()) {
        // Loading or failed: a quiet band.
        p.fillRect(box, QColor(0x2A, 0x28, 0x3A));
        return;
    }
    // Scales to cover the box. For example, a 400 by 200 image in a 300 by 300 box becomes 600 by
    // 300 and is centred, spanning x = -150 to 450, and the clip trims it to the box.
    const QSizeF scaled = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    QRectF target(QPointF(0, 0), scaled);
    target.moveCenter(box.center());
    p.save();
    // Within the caller's clip (a round avatar's, say), not in place of it.
    p.setClipRect(box, Qt::IntersectClip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
    p.restore();
}

void ImagePage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintInto(p, rect());
}

// ---------------------------------------------------------------------------

PageController::PageController(int initialPage, QObject *parent)
    : QObject(parent), position_(initialPage), lastPage_(initialPage)
{
}

int PageController::page() const
{
    // std::lround rounds halves away from zero, so position 1.5 counts as page 2.
    return int(std::lround(position_));
}

void PageController::jumpTo(double position)
{
    // Negative positions clamp to 0. positionChanged fires on every call, but pageChanged fires
    // only when the rounded page differs from the last one reported.
    position_ = std::max(0.0, position);
    emit positionChanged(position_);
    if (page() != lastPage_) {
        lastPage_ = page();
        emit pageChanged(lastPage_);
    }
}

void PageController::animateToPage(int page, int durationMs)
{
    // The old animation was started with DeleteWhenStopped, so stopping it also disposes of it.
    // Only the new animation drives jumpTo after this.
    if (animation_)
        animation_->stop();
    auto *a = new QVariantAnimation(this);
    // The animation starts from the current fractional position, so a release mid-drag slides on
    // from where it was left.
    a->setStartValue(position_);
    a->setEndValue(double(page));
    a->setDuration(durationMs);
    a->setEasingCurve(QEasingCurve::Linear);
    connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { jumpTo(v.toDouble()); });
    animation_ = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

bool PageController::isAnimating() const
{
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

// ---------------------------------------------------------------------------

PageView::PageView(PageController *controller, std::function<ImagePage *(int)> pageAt, QWidget *parent)
    : QWidget(parent), controller_(controller), pageAt_(std::move(pageAt))
{
    setObjectName(QStringLiteral("pageView"));
    connect(controller, &PageController::positionChanged, this, qOverload<>(&QWidget::update));
}

void PageView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // For example, position 2.25 at width 400 gives first = 2 and offset = 100. Page 2 is then
    // drawn at x = -100 and page 3 at x = 300.
    const double pos = controller_->position();
    const int first = int(std::floor(pos));
    const double offset = (pos - first) * width();
    for (int k = first; k <= first + 1; ++k) {
        ImagePage *page = pageAt_(k);
        if (!page)
            continue;
        const QRectF box((k - first) * width() - offset, 0, width(), height());
        if (box.right() < 0 || box.left() > width())
            continue;
        page->paintInto(p, box);
    }
}

void PageView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = true;
    dragStartX_ = event->position().x();
    dragStartPosition_ = controller_->position();
}

void PageView::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging_ || width() <= 0)
        return;
    // Dragging left by one full width adds 1 to the position. For example, at width 400, a drag of
    // -100 from position 1 gives 1.25.
    controller_->jumpTo(dragStartPosition_ - (event->position().x() - dragStartX_) / width());
}

void PageView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    dragging_ = false;
    // On release the view snaps to the nearest page, taken from the rounded position, over
    // animationMs.
    controller_->animateToPage(controller_->page(), Swiper::animationMs);
}

// ---------------------------------------------------------------------------

Swiper::Swiper(qreal width, qreal height, QStringList imageUrls, QWidget *parent)
    : QWidget(parent), width_(width), height_(height)
{
    setObjectName(QStringLiteral("swiper"));
    // The pages are made once, from the list given now.
    for (const QString &url : imageUrls) {
        // Pages are 300 high, matching the view strip set in resizeEvent. They stay hidden because
        // the view paints them.
        auto *page = new ImagePage(width, 300, url, this);
        page->hide(); // drawn by the page view
        pages_.append(page);
    }
    controller_ = new PageController(0, this);
    view_ = new PageView(
        controller_,
        [this](int position) -> ImagePage * {
            if (pages_.isEmpty() || position < 0)
                return nullptr;
            return pages_[floorMod(position, int(pages_.size()))];
        },
        this);
    connect(controller_, &PageController::pageChanged, this, &Swiper::onPageChanged);
    dots_ = new SwiperDots(this);
    // The timer is owned through ticks_, so its ticks end when the swiper is destroyed.
    ticks_ = Clock::periodic(std::chrono::milliseconds(tickMs), [this] { tick(); });
    setMinimumHeight(300);
    resize(sizeHint());
}

Swiper::~Swiper() = default;

QSize Swiper::sizeHint() const
{
    return QSize(qRound(width_), qRound(height_));
}

int Swiper::nextPosition() const
{
    const int n = int(pages_.size());
    if (n == 0)
        return -1;
    // For example, with 3 pages and current index 2, the next position is 0.
    return (currentIndex_ + 1) % n;
}

void Swiper::tick()
{
    const int next = nextPosition();
    if (next < 0)
        return;
    // The target is an index below n, so from the last page the position animates back down to 0.
    controller_->animateToPage(next, animationMs);
}

void Swiper::onPageChanged(int position)
{
    if (pages_.isEmpty())
        return;
    // For example, position 5 with 3 pages gives index 2, and the dots are repainted to show it.
    currentIndex_ = floorMod(position, int(pages_.size()));
    dots_->update();
}

void Swiper::resizeEvent(QResizeEvent *)
{
    view_->setGeometry(0, 0, width(), 300);
    // 2 above the pages' bottom edge, centred across the full width.
    dots_->setGeometry(0, 300 - 2 - 20, width(), 20);
    // Raising on every resize keeps the dots stacked over the page view.
    dots_->raise();
}

QColor Swiper::dotColor(int index) const
{
    return index == currentIndex_ ? QColor(0x21, 0x96, 0xF3) : QColor(0x9E, 0x9E, 0x9E);
}

} // namespace mirel
