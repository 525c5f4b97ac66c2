/*
 * Builds a 300-wide confirmation panel and opens it in a modal overlay. The panel has a bold
 * title, a centred message, and a bottom row of two equal buttons divided by hairlines. Cancel
 * finds the overlay that encloses the panel and closes it. Confirm only calls the supplied
 * callback and never closes the panel itself, so any closing is left to that callback. open asks
 * the overlay to fit its content and to ignore clicks outside, so those clicks do not dismiss it.
 */
#include "widgets/showDialog.h"

#include "widgets/dialogHost.h"
#include "widgets/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirel {

namespace {
// Gives a 1-pixel grey rule. An HLine gets a fixed height of 1 and any other shape a fixed width
// of 1; NoFrame leaves the stylesheet background as the only paint.
QFrame *thinLine(QFrame::Shape shape, QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setStyleSheet(QStringLiteral("background: #E0E0E0;"));
    if (shape == QFrame::HLine)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

// Each button is 50 high and expands sideways, so two of them added with stretch 1 split the row
// evenly around the 1-pixel divider.
QPushButton *halfButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFixedHeight(50);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: #333; font-size: 15px; }"
                                    "QPushButton:pressed { background: #EEEEEE; }"));
    return b;
}
} // namespace

ShowDialog::ShowDialog(std::function<void()> onConfirm, QWidget *parent) : DialogPanel(parent)
{
    setObjectName(QStringLiteral("showDialog"));
    setFixedWidth(300);
    auto *column = new QVBoxLayout(this);
    // There is only a top margin, so the rule and the buttons run to the panel's side and bottom
    // edges.
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(16);
    auto *title = new QLabel(QStringLiteral("退出登陆"), this);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: black; font-size: 18px; font-weight: bold;"));
    auto *content = new QLabel(QStringLiteral("您确定要注销吗?"), this);
    content->setTextFormat(Qt::PlainText);
    content->setAlignment(Qt::AlignCenter);
    content->setStyleSheet(QStringLiteral("color: #333;"));
    column->addWidget(title);
    column->addWidget(content);

    // Zero spacing sets the horizontal rule directly on top of the button row.
    auto *bottom = new QVBoxLayout;
    bottom->setSpacing(0);
    bottom->addWidget(thinLine(QFrame::HLine, this));
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    cancel_ = halfButton(QStringLiteral("取消"), this);
    confirm_ = halfButton(QStringLiteral("确定"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    confirm_->setObjectName(QStringLiteral("confirm"));
    row->addWidget(cancel_, 1);
    row->addWidget(thinLine(QFrame::VLine, this));
    row->addWidget(confirm_, 1);
    bottom->addLayout(row);
    column->addLayout(bottom);

    // When the panel sits in no overlay, enclosing gives null and the click does nothing.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (ModalOverlay *o = ModalOverlay::enclosing(this))
            o->close();
    });
    // The callback is captured by copy, and an empty function is skipped, so a panel built without
    // an action is harmless.
    connect(confirm_, &QPushButton::clicked, this, [onConfirm] {
        if (onConfirm)
            onConfirm();
    });
}

ModalOverlay *ShowDialog::open(QWidget *anchor, std::function<void()> onConfirm)
{
    DialogOptions options;
    options.fitContent = true;
    options.dismissOnOutsideClick = false;
    return ModalOverlay::open(anchor, new ShowDialog(std::move(onConfirm)), options);
}

} // namespace mirel
