/*
 * Lays out a page as a WinAppbar above a body that takes the remaining height, all painted on the
 * theme's page background. scrollingColumn gives the body a layout holding one scroll area whose
 * content column the caller fills. The two static helpers build and style such scroll areas for
 * other lists too.
 */
#include "widgets/pageFrame.h"

#include "widgets/theme.h"
#include "widgets/win_appbar.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mirel {

PageFrame::PageFrame(bool withClose, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Without withClose the leading slot gets a null icon and stays empty.
    appbar_ = new WinAppbar(withClose ? WinAppbar::closeIcon() : nullptr);
    column->addWidget(appbar_);
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("pageBody"));
    // Stretch 1 gives the body all the height left under the bar.
    column->addWidget(body_, 1);
}

QVBoxLayout *PageFrame::scrollingColumn(const QString &name, const QMargins &margins, int spacing)
{
    auto *outer = new QVBoxLayout(body_);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = seeThroughScroll(name, body_);
    // This replaces the stylesheet just set by seeThroughScroll; its own rules repeat the
    // transparency rule, so the page colour still shows through.
    styleScrolling(scroll);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

QScrollArea *PageFrame::seeThroughScroll(const QString &name, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(name);
    // The content follows the area's width, so only vertical scrolling is ever needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The child selector reaches the viewport and the content widget inside it, so neither paints
    // over the page.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    return scroll;
}

void PageFrame::styleScrolling(QScrollArea *scroll)
{
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: %1px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,60); border-radius: 3px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                              .arg(scrollBarWidth));
}

void PageFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::pageBackground);
}

} // namespace mirel
