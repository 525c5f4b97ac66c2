/*
 * Keeps one application window, attached by the program, and acts on it through a guarded pointer,
 * so every action does nothing until a window is attached and after it is gone. Start-up waits for
 * the window, then frames, sizes, centres and shows it. A close request runs the registered
 * listeners, raises windowClose, and ends the program through the quit action unless prevent-close
 * was on when the request came in.
 */
#include "service/windowManager.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QCoroTimer>

namespace mirel {

WindowManager &WindowManager::instance()
{
    return inForceOr(seam(), [] { return new WindowManager; });
}

Seam<WindowManager *> &WindowManager::seam()
{
    static Seam<WindowManager *> s(nullptr);
    return s;
}

void WindowManager::attach(QWidget *window)
{
    window_ = window;
}

QCoro::Task<void> WindowManager::ensureInitialized()
{
    co_return;
}

QCoro::Task<void> WindowManager::waitUntilReadyToShow()
{
    // Our window exists before the sequence starts; only a missing one waits,
    // and then for at most the next turns of the loop.
    for (int i = 0; i < 100 && !window_; ++i)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    // After 100 waits of 10 ms, about a second, with no window, the sequence fails by throwing.
    if (!window_)
        throw std::runtime_error("no application window");
}

QRect WindowManager::centredOn(const QList<QRect> &availableAreas, int primary, QPoint cursor, QSize size)
{
    QRect area;
    for (const QRect &r : availableAreas) {
        if (r.contains(cursor)) {
            area = r;
            break;
        }
    }
    // No area holds the cursor: fall back to the primary index if it is in range; with neither,
    // the rectangle stays at the origin.
    if (area.isNull() && primary >= 0 && primary < availableAreas.size())
        area = availableAreas[primary];
    QRect rect(QPoint(0, 0), size);
    if (!area.isNull())
        rect.moveCenter(area.center());
    return rect;
}

QCoro::Task<void> WindowManager::applyStartupOptions()
{
    co_await waitUntilReadyToShow();
    QWidget *w = window_;
    // The title bar is hidden; our own caption buttons stand in for it.
    w->setWindowFlag(Qt::FramelessWindowHint, true);
    // Cleared first, so the geometry set below applies to a normal window.
    if (w->isFullScreen() || w->isMaximized() || w->isMinimized())
        w->setWindowState(Qt::WindowNoState);
    QList<QRect> areas;
    // Index 0 stands as primary when the primary screen is not among the listed screens.
    int primary = 0;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        areas << screens[i]->availableGeometry();
        if (screens[i] == QGuiApplication::primaryScreen())
            primary = i;
    }
    w->setGeometry(centredOn(areas, primary, QCursor::pos(), QSize(900, 600)));
    w->setAttribute(Qt::WA_TranslucentBackground, true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0, 0));
    w->setPalette(pal);
    w->setWindowFlag(Qt::Tool, false); // shown in the taskbar
    show();
    focus();
}

QCoro::Task<void> WindowManager::setPreventClose(bool on)
{
    preventClose_ = on;
    co_return;
}

QCoro::Task<bool> WindowManager::isPreventClose() const
{
    co_return preventClose_;
}

void WindowManager::show()
{
    if (!window_)
        return;
    // The minimised bit is cleared first, so show brings the window back instead of leaving it in
    // the taskbar.
    if (window_->isMinimized())
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void WindowManager::focus()
{
    if (window_)
        window_->activateWindow();
}

void WindowManager::hide()
{
    if (window_)
        window_->hide();
}

void WindowManager::close()
{
    if (window_)
        window_->close();
}

void WindowManager::destroy()
{
    if (window_) {
        window_->hide();
        // Then the quit action, or QCoreApplication::quit; neither prevent-close nor the listeners
        // are consulted.
        window_->deleteLater();
    }
    if (quit_)
        quit_();
    else
        QCoreApplication::quit();
}

void WindowManager::minimize()
{
    if (window_)
        window_->showMinimized();
}

void WindowManager::restore()
{
    if (window_)
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void WindowManager::maximize()
{
    if (window_)
        window_->showMaximized();
}

void WindowManager::unmaximize()
{
    if (window_)
        window_->showNormal();
}

bool WindowManager::isMaximized() const
{
    return window_ && window_->isMaximized();
}

bool WindowManager::isMinimized() const
{
    return window_ && window_->isMinimized();
}

void WindowManager::startDragging()
{
    if (window_ && window_->windowHandle())
        window_->windowHandle()->startSystemMove();
}

bool WindowManager::handleCloseRequest()
{
    // Read before the listeners run, so a listener that changes the flag affects only later
    // requests.
    const bool prevent = preventClose_;
    // Listeners decide what a prevented close does (hide, in practice).
    const QList<Listener> current = listeners_;
    // Iterates a copy, so a handler that adds a listener does not disturb the loop; a listener
    // whose owner is destroyed is skipped.
    for (const Listener &l : current) {
        if (l.owner && l.handler)
            l.handler();
    }
    emit windowClose();
    if (prevent)
        return false;
    if (quit_)
        quit_();
    else
        QCoreApplication::quit();
    // True means the close goes ahead; false, above, keeps the window.
    return true;
}

void WindowManager::addCloseListener(QObject *owner, std::function<void()> handler)
{
    // Entries are never removed: one whose owner dies stays in the list but is skipped and not
    // counted. The same owner may be added more than once.
    listeners_.append({owner, std::move(handler)});
}

int WindowManager::closeListenerCount() const
{
    int n = 0;
    for (const Listener &l : listeners_)
        n += l.owner ? 1 : 0;
    return n;
}

void WindowManager::setQuitAction(std::function<void()> quit)
{
    quit_ = std::move(quit);
}

} // namespace mirel
