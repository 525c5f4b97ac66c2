/*
 * Opens content as a modal overlay over a host screen. hostFor climbs from the anchor to the
 * nearest widget marked as a host, or to its window. The overlay covers that widget, dims it and
 * centres the content inside the option insets. It follows the host's resizes through an event
 * filter. It ends through close, which emits finished once and deletes the overlay. closePage
 * sends a page's close to its enclosing overlay, or to the router.
 */
#include "widgets/dialogHost.h"

#include "router/router.h"
#include "widgets/theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace mirel {

namespace {
const char *kHostProperty = "mirelDialogHost";

QWidget *hostFor(QWidget *anchor)
{
    // The first marked ancestor wins. A window stops the climb even when unmarked, and a null
    // anchor gives null.
    for (QWidget *w = anchor; w; w = w->parentWidget()) {
        if (w->property(kHostProperty).toBool())
            return w;
        if (w->isWindow())
            return w;
    }
    return nullptr;
}
} // namespace

void ModalOverlay::markAsHost(QWidget *screen)
{
    screen->setProperty(kHostProperty, true);
}

ModalOverlay *ModalOverlay::open(QWidget *anchor, QWidget *content, const DialogOptions &options)
{
    QWidget *host = hostFor(anchor);
    if (!host) {
        // With no host the content is deleted here, so open takes ownership in every case.
        delete content;
        return nullptr;
    }
    auto *overlay = new ModalOverlay(host, content, options);
    overlay->show();
    overlay->raise();
    content->setFocus();
    return overlay;
}

ModalOverlay *ModalOverlay::enclosing(const QWidget *w)
{
    for (const QWidget *p = w; p; p = p->parentWidget()) {
        if (auto *o = qobject_cast<ModalOverlay *>(const_cast<QWidget *>(p)))
            return o;
    }
    return nullptr;
}

ModalOverlay::ModalOverlay(QWidget *host, QWidget *content, const DialogOptions &options)
    : QWidget(host), content_(content), options_(options)
{
    setObjectName(QStringLiteral("modalOverlay"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Strong focus lets the overlay receive keys, so Escape reaches keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    content->setParent(this);
    // A reparented widget stays hidden until it is shown again.
    content->show();
    setGeometry(host->rect());
    host->installEventFilter(this);
    layoutContent();
}

QRect ModalOverlay::contentGeometry() const
{
    return content_ ? content_->geometry() : QRect();
}

void ModalOverlay::layoutContent()
{
    if (!content_)
        return;
    // A 1000 x 700 overlay with the default insets leaves 920 x 652. With maxSize 600 x 500, the
    // content gets 600 x 500 at (200, 100).
    const QRect avail = rect().marginsRemoved(options_.insets);
    QSize size = options_.fitContent ? content_->sizeHint() : avail.size();
    if (options_.maxSize.isValid())
        size = size.boundedTo(options_.maxSize);
    // expandedTo(0, 0) keeps the size from going negative when the overlay is smaller than its
    // insets.
    size = size.boundedTo(avail.size()).expandedTo(QSize(0, 0));
    // A content's own limits win over the hint (a fixed width, say): centre
    // the size it will take, not the one asked for.
    size = size.expandedTo(content_->minimumSize()).boundedTo(content_->maximumSize());
    const QPoint topLeft((width() - size.width()) / 2, (height() - size.height()) / 2);
    content_->setGeometry(QRect(topLeft, size));
}

void ModalOverlay::close(const QVariant &result)
{
    // The flag makes repeated closes, such as a press followed by Escape, emit finished only once.
    if (closing_)
        return;
    closing_ = true;
    hide();
    emit finished(result);
    // Deferred deletion lets slots connected to finished still use the overlay. The content goes
    // with it as a child.
    deleteLater();
}

void ModalOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 138));
}

void ModalOverlay::mousePressEvent(QMouseEvent *event)
{
    // Presses inside the content never reach the barrier.
    if (options_.dismissOnOutsideClick && !contentGeometry().contains(event->position().toPoint()))
        close();
    event->accept();
}

void ModalOverlay::keyPressEvent(QKeyEvent *event)
{
    // Escape dismisses the dialog only when outside clicks do. Other keys are accepted so they do
    // not reach the screen behind.
    if (event->key() == Qt::Key_Escape && options_.dismissOnOutsideClick) {
        close();
        return;
    }
    event->accept();
}

bool ModalOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // The overlay keeps covering the host and recentres the content each time the host
        // resizes.
        setGeometry(parentWidget()->rect());
        layoutContent();
    }
    return QWidget::eventFilter(watched, event);
}

void closePage(QWidget *page)
{
    if (ModalOverlay *overlay = ModalOverlay::enclosing(page)) {
        overlay->close();
        return;
    }
    // A page standing as a route of its own has no page under it to go back to.
    router().go(QStringLiteral("/home"));
}

void DialogPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, theme::dialogBackground);
}

} // namespace mirel
