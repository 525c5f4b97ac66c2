/*
 * Shows a short message near the top of a window, using one label per window. That label is found
 * among the window's direct children or created on first use. A single-shot timer hides it after
 * durationMs, and a new message replaces the text and restarts the timer. The label filters its
 * window's events so it can re-place itself on resize and stay above children added later.
 * AppToaster sends the service units' toasts to the window manager's current window.
 */
#include "widgets/toast.h"

#include "service/windowManager.h"

#include <QEvent>

namespace mirel {

ToastOverlay::ToastOverlay(QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("toast"));
    setAlignment(Qt::AlignCenter);
    // Messages are often the server's text: never markup.
    setTextFormat(Qt::PlainText);
    // The toast ignores the mouse, so clicks reach the widgets beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("QLabel#toast { background: rgba(40,40,40,220); color: white;"
                                 " border-radius: 8px; padding: 8px 16px; font-size: 14px; }"));
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
    hide();
}

ToastOverlay *ToastOverlay::of(QWidget *window)
{
    if (!window)
        return nullptr;
    // Only direct children are searched, so an overlay belonging to a nested widget is never
    // reused for the window.
    if (auto *t = window->findChild<ToastOverlay *>(QString(), Qt::FindDirectChildrenOnly))
        return t;
    return new ToastOverlay(window);
}

void ToastOverlay::showText(const QString &text)
{
    if (ToastOverlay *t = of(WindowManager::instance().window()))
        t->showMessage(text);
}

void ToastOverlay::showMessage(const QString &text)
{
    setText(text);
    place();
    show();
    raise();
    // start restarts a running timer, so a replacing message gets the full 2000 ms.
    timer_.start(durationMs);
}

void ToastOverlay::place()
{
    QWidget *w = parentWidget();
    // The width cap is the window width less 80, but never below 100. For example, a 500-wide
    // window allows 420.
    const int maxWidth = qMax(100, w->width() - 80);
    ensurePolished();
    // One line while it fits in the window; only a longer text wraps.
    setWordWrap(false);
    // The previous cap is cleared before measuring, so sizeHint gives the true one-line width.
    setMaximumWidth(QWIDGETSIZE_MAX);
    QSize size = sizeHint();
    if (size.width() > maxWidth) {
        setWordWrap(true);
        size = QSize(maxWidth, heightForWidth(maxWidth));
    }
    setMaximumWidth(maxWidth);
    resize(size);
    // The toast is centred horizontally, 48 below the window's top.
    move((w->width() - width()) / 2, 48);
}

bool ToastOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize)
            place();
        else if (event->type() == QEvent::ChildAdded && isVisible())
            raise(); // stay above screens and dialogs added later
    }
    // Events are only observed, never consumed, so the window still handles them.
    return QLabel::eventFilter(watched, event);
}

Toaster &AppToaster::instance()
{
    static AppToaster t;
    return t;
}

} // namespace mirel
