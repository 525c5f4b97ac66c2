/*
 * Builds a fixed 40-high title bar: an optional leading widget, an expanding drag area and the
 * caption buttons aligned to the top. The drag area starts a window-manager drag on a left press,
 * and a left double click toggles between maximised and restored. The bar paints itself in the
 * page background colour. closeIcon makes a 40 by 40 button whose click hands the button itself to
 * closePage.
 */
#include "widgets/win_appbar.h"

#include "service/windowManager.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/theme.h"
#include "widgets/win_button.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace mirel {

DragToMoveArea::DragToMoveArea(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dragToMoveArea"));
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DragToMoveArea::mousePressEvent(QMouseEvent *event)
{
    // Only the left button starts a drag. dragStarted is emitted before the window manager begins
    // the move.
    if (event->button() == Qt::LeftButton) {
        emit dragStarted();
        WindowManager::instance().startDragging();
    }
}

void DragToMoveArea::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    WindowManager &wm = WindowManager::instance();
    if (wm.isMaximized())
        wm.unmaximize();
    else
        wm.maximize();
}

WinAppbar::WinAppbar(QWidget *leading, qreal height, QWidget *parent) : QWidget(parent), leading_(leading)
{
    (void)height; // the bar is always 40 high
    setObjectName(QStringLiteral("winAppbar"));
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (leading) {
        // The leading widget is reparented into the bar and centred vertically, with no stretch.
        leading->setParent(this);
        row->addWidget(leading, 0, Qt::AlignVCenter);
    }
    drag_ = new DragToMoveArea(this);
    row->addWidget(drag_, 1);
    buttons_ = new WinButton(this);
    // The caption box keeps its 138 x 50 and hangs from the top of the 40-high
    // bar; the bar shows its upper 40, where the glyphs are.
    row->addWidget(buttons_, 0, Qt::AlignTop);
}

QSize WinAppbar::sizeHint() const
{
    // The preferred width follows the parent, or is 900 when there is none.
    return QSize(parentWidget() ? parentWidget()->width() : 900, 40);
}

void WinAppbar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::pageBackground);
}

QWidget *WinAppbar::closeIcon(QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(QStringLiteral("closePage"));
    b->setAutoRaise(true);
    b->setFixedSize(40, 40);
    b->setIcon(QIcon(icons::named(QStringLiteral("close"), 24, Qt::white, 2.0)));
    b->setIconSize(QSize(24, 24));
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // The button is both the capture and the connection's context, so the connection ends with the
    // button. closePage receives the button so it can find the page that holds it.
    QObject::connect(b, &QToolButton::clicked, b, [b] { closePage(b); });
    return b;
}

} // namespace mirel
