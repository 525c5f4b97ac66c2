/*
 * Builds an underlined single-line entry around a QLineEdit and keeps it in step with an optional
 * TextController in both directions. Controller changes are written into the edit only when they
 * differ from its text. Edits go first to the controller, then to onChanged. The equality checks
 * here and in TextController::setText stop the two from echoing each other. paintEvent draws the
 * underline on the widget's last pixel row.
 */
#include "widgets/myTextField.h"

#include "widgets/notifier.h"

#include <QHBoxLayout>
#include <QPainter>

namespace mirel {

MyTextFiled::MyTextFiled(QString hintText, Qt::InputMethodHints keyboardType,
                         std::function<void(const QString &)> onChanged, TextController *controller,
                         qreal paddingLeft, QWidget *parent)
    : QWidget(parent), controller_(controller), paddingLeft_(paddingLeft)
{
    setObjectName(QStringLiteral("myTextFiled"));
    setFixedHeight(40);
    auto *row = new QHBoxLayout(this);
    // The 1-pixel bottom margin keeps the edit off the last row, where paintEvent draws the
    // underline.
    row->setContentsMargins(0, 0, 0, 1);
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText(hintText);
    edit_->setInputMethodHints(keyboardType);
    edit_->setFrame(false);
    // Text margins take whole pixels, so a padding of 1.6 becomes 2.
    edit_->setTextMargins(qRound(paddingLeft), 0, 0, 0);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: white; font-size: 18px;"
                                        " border: none; padding: 0; }"));
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 120));
    edit_->setPalette(pal);
    row->addWidget(edit_);
    // The controller's text is copied in before the edit's textChanged is connected below, so the
    // initial text neither calls onChanged nor is written back to the controller.
    if (controller) {
        edit_->setText(controller->text());
        connect(controller, &TextController::textChanged, edit_, [this](const QString &t) {
            // Skips text the edit already shows, as when the change started in this edit.
            if (edit_->text() != t)
                edit_->setText(t);
        });
    }
    connect(edit_, &QLineEdit::textChanged, this, [this, onChanged](const QString &t) {
        // controller_ is a QPointer, so a controller deleted since construction is skipped.
        if (controller_)
            controller_->setText(t);
        if (onChanged)
            onChanged(t);
    });
}

void MyTextFiled::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(QPen(QColor(255, 255, 255, 50), 1));
    p.drawLine(0, height() - 1, width(), height() - 1);
}

} // namespace mirel
