/*
 * Builds the pieces the bind and verify phone pages share, each styled inline for a dark
 * background. list gives a page its scrolling column, and the other functions make widgets that
 * callers add to it. The pages call showCountdown again each time their state changes.
 */
#include "pages/userinfo/phoneForm.h"

#include "service/smsCountdown.h"
#include "widgets/myTextField.h"
#include "widgets/pageFrame.h"
#include "widgets/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mirel::phoneForm {

QVBoxLayout *list(PageFrame *page)
{
    // Installs a layout on the page body, so it is meant to be called once per page.
    auto *outer = new QVBoxLayout(page->body());
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(page->body());
    scroll->setObjectName(QStringLiteral("phoneList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area and its content are made transparent so the page background shows through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 10, 40, 20);
    column->setSpacing(10);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    // Callers reach the content widget, for parenting, through this layout's parentWidget.
    return column;
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("phoneHeading"));
    l->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: bold;"));
    return l;
}

QLabel *label(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Wraps by default; rows that put a label beside a link turn wrapping off.
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 14px;"));
    return l;
}

QWidget *codeRow(TextController *code, QPushButton **sendButton, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 0, 0);
    auto *field = new MyTextFiled(QString::fromUtf8("请输入验证码"), Qt::ImhDigitsOnly, [](const QString &) {}, code, 12,
                                  row);
    field->edit()->setObjectName(QStringLiteral("codeField"));
    grid->addWidget(field, 0, 0);
    auto *send = new QPushButton(row);
    send->setObjectName(QStringLiteral("sendCodeButton"));
    send->setFixedSize(110, 36);
    send->setCursor(Qt::PointingHandCursor);
    send->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                                       " border-radius: 6px; font-size: 14px; }"
                                       "QPushButton:disabled { background: rgba(255,255,255,40);"
                                       " color: rgba(255,255,255,150); }")
                            .arg(theme::accent.name()));
    // The field and the button share grid cell (0, 0), with the button aligned right, so it lies
    // over the end of the field.
    grid->addWidget(send, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    *sendButton = send;
    return row;
}

void showCountdown(QPushButton *sendButton, const SmsCountdown *countdown)
{
    sendButton->setText(countdown->buttonText());
    // The button is enabled only while the countdown allows a new code.
    sendButton->setEnabled(countdown->canSendCode());
}

void dropFocus(QWidget *page)
{
    if (QWidget *focused = page->focusWidget())
        focused->clearFocus();
}

} // namespace mirel::phoneForm
