#pragma once
// A picture carousel: one page per URL, moving on by itself every 5 s, with
// a row of page dots. The page view has no last page: position k shows page
// k mod n.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QVariantAnimation;

namespace mirel {

class Timer;

// One page: a network picture scaled to cover its box.
class ImagePage : public QWidget {
    Q_OBJECT
public:
    ImagePage(qreal width, qreal height, QString url, QWidget *parent = nullptr);
    ~ImagePage() override;

    QString url() const { return url_; }
    bool isLoaded() const { return !image_.isNull(); }
    // Its picture is being fetched.
    bool isFetching() const { return !reply_.isNull(); }
    void paintInto(QPainter &p, const QRectF &box) const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString url_;
    QImage image_;
    QPointer<QNetworkReply> reply_;
};

// The page view's position, moved by swipes and animations.
class PageController : public QObject {
    Q_OBJECT
public:
    explicit PageController(int initialPage = 0, QObject *parent = nullptr);

    double position() const { return position_; }
    int page() const;
    void jumpTo(double position);
    void animateToPage(int page, int durationMs);
    bool isAnimating() const;

signals:
    void positionChanged(double position);
    void pageChanged(int page); // the rounded position changed

private:
    double position_;
    int lastPage_;
    QPointer<QVariantAnimation> animation_;
};

class PageView : public QWidget {
    Q_OBJECT
public:
    PageView(PageController *controller, std::function<ImagePage *(int position)> pageAt, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    PageController *controller_;
    std::function<ImagePage *(int)> pageAt_;
    bool dragging_ = false;
    double dragStartX_ = 0;
    double dragStartPosition_ = 0;
};

class Swiper : public QWidget {
    Q_OBJECT
public:
    static constexpr int tickMs = 5000;
    static constexpr int animationMs = 200;

    Swiper(qreal width, qreal height, QStringList imageUrls, QWidget *parent = nullptr);
    ~Swiper() override;

    // The pictures' network manager, shared by every carousel.
    static QNetworkAccessManager &imageClient();

    int currentIndex() const { return currentIndex_; }
    const QList<ImagePage *> &pages() const { return pages_; }
    PageController *pageController() const { return controller_; }
    // Its ticks, on the clock in force when it was made.
    const Timer *ticks() const { return ticks_.get(); }

    // The position a tick moves to, or -1 with no pages.
    int nextPosition() const;
    void tick();

    QSize sizeHint() const override;

    // Blue for the current page, grey for the others.
    QColor dotColor(int index) const;

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void onPageChanged(int position);

    qreal width_;
    qreal height_;
    int currentIndex_ = 0;
    QList<ImagePage *> pages_;
    PageController *controller_;
    PageView *view_;
    QWidget *dots_;
    std::unique_ptr<Timer> ticks_;
};

} // namespace mirel
