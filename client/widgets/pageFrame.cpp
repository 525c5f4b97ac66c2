#include "widgets/pageFrame.h"

#include "widgets/theme.h"
#include "widgets/win_appbar.h"

#include <QPainter>
#include <QVBoxLayout>

namespace mirel {

PageFrame::PageFrame(bool withClose, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    appbar_ = new WinAppbar(withClose ? WinAppbar::closeIcon() : nullptr);
    column->addWidget(appbar_);
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("pageBody"));
    column->addWidget(body_, 1);
}

void PageFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::pageBackground);
}

} // namespace mirel
