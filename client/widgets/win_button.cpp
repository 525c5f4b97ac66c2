/*
 * Draws three caption buttons and passes their clicks to the process's WindowManager.
 * CaptionButton paints a fill only while hovered or pressed, red for the close button and faint
 * white otherwise, then centres a 24-pixel icon looked up by name. WinButton puts three of them in
 * a row with no margins or spacing. Each time it is shown, it installs itself as an event filter
 * on its top-level window, so window-state changes switch the maximise icon between maximise and
 * restore.
 */
#include "widgets/win_button.h"

#include "service/windowManager.h"
#include "widgets/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace mirel {

CaptionButton::CaptionButton(QString icon, bool closeButton, QWidget *parent)
    : QAbstractButton(parent), icon_(std::move(icon)), close_(closeButton)
{
    // Three buttons of 46 give the 138 width that WinButton fixes for the row.
    setFixedWidth(46);
    setMinimumHeight(32);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // With NoFocus, a click on a caption button does not take keyboard focus.
    setFocusPolicy(Qt::NoFocus);
}

void CaptionButton::setIcon(QString icon)
{
    icon_ = std::move(icon);
    update();
}

void CaptionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The enter and leave handlers in the header only call update(), so this test is made again on
    // each repaint.
    const bool hot = underMouse() || isDown();
    if (hot)
        p.fillRect(rect(), close_ ? QColor(0xE8, 0x11, 0x23) : QColor(255, 255, 255, 40));
    // Light scheme: light glyphs over the dark pages.
    const QColor glyph = hot && close_ ? Qt::white : QColor(255, 255, 255, 220);
    const QPixmap pm = icons::named(icon_, 24, glyph, devicePixelRatioF());
    // Centres the icon: in a 46 x 50 cell, (46 - 24) / 2 = 11 and (50 - 24) / 2 = 13.
    p.drawPixmap((width() - 24) / 2, (height() - 24) / 2, pm);
}

WinButton::WinButton(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("winButton"));
    setFixedSize(138, 50);
    setAttribute(Qt::WA_TranslucentBackground);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    minimize_ = new CaptionButton(QStringLiteral("caption_minimize"), false, this);
    maximize_ = new CaptionButton(QStringLiteral("caption_maximize"), false, this);
    close_ = new CaptionButton(QStringLiteral("caption_close"), true, this);
    minimize_->setObjectName(QStringLiteral("captionMinimize"));
    maximize_->setObjectName(QStringLiteral("captionMaximize"));
    close_->setObjectName(QStringLiteral("captionClose"));
    row->addWidget(minimize_);
    row->addWidget(maximize_);
    row->addWidget(close_);

    // Works as a toggle: if the window manager reports the window as minimised, the click restores
    // it instead.
    connect(minimize_, &QAbstractButton::clicked, this, [] {
        WindowManager &wm = WindowManager::instance();
        if (wm.isMinimized())
            wm.restore();
        else
            wm.minimize();
    });
    connect(maximize_, &QAbstractButton::clicked, this, [] {
        WindowManager &wm = WindowManager::instance();
        if (wm.isMaximized())
            wm.unmaximize();
        else
            wm.maximize();
    });
    connect(close_, &QAbstractButton::clicked, this, [] { WindowManager::instance().close(); });
}

void WinButton::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (QWidget *w = window()) {
        // The filter is installed again on each show because window() may have changed since the
        // last one; the removal comes first.
        w->removeEventFilter(this);
        w->installEventFilter(this);
    }
    // Updates the icon at once, without waiting for the next WindowStateChange.
    followWindowState();
}

bool WinButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        followWindowState();
    // The event is passed on to the base filter, so the window still handles its own state change.
    return QWidget::eventFilter(watched, event);
}

void WinButton::followWindowState()
{
    // A widget with no window counts as not maximised.
    const bool maximized = window() && window()->isMaximized();
    maximize_->setIcon(maximized ? QStringLiteral("caption_restore") : QStringLiteral("caption_maximize"));
}

} // namespace mirel
