/*
 * Wraps a fixed-size QPushButton in a column whose top margin makes the gap above it. The outer
 * widget is fixed to width by marginTop plus height, so the defaults give 500 by 90. The
 * stylesheet takes its fill from color and its corner rounding from radius.
 */
#include "widgets/passButton.h"

#include <QVBoxLayout>

namespace mirel {

PassButton::PassButton(QString text, std::function<void()> onPressed, QColor color, qreal radius, qreal height,
                       qreal width, qreal marginTop, QWidget *parent)
    : QWidget(parent), radius_(radius), marginTop_(marginTop)
{
    setObjectName(QStringLiteral("passButton"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, qRound(marginTop), 0, 0);
    column->setSpacing(0);
    button_ = new QPushButton(text, this);
    button_->setFixedSize(qRound(width), qRound(height));
    button_->setCursor(Qt::PointingHandCursor);
    // HexArgb keeps color's alpha in the stylesheet.
    button_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; font-size: 15px;"
                                          " border: none; border-radius: %2px; }"
                                          "QPushButton:pressed { background: %3; }")
                               .arg(color.name(QColor::HexArgb))
                               .arg(radius)
                               .arg(color.darker(115).name(QColor::HexArgb)));
    column->addWidget(button_);
    setFixedSize(qRound(width), qRound(marginTop + height));
    // onPressed is captured by copy; an empty function is skipped rather than called.
    connect(button_, &QPushButton::clicked, this, [onPressed] {
        if (onPressed)
            onPressed();
    });
}

} // namespace mirel
