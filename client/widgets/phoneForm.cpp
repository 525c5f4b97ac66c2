/*
 * Free functions that build the parts of the SMS-code forms. Each entry row is a one-cell grid
 * holding a MyTextFiled with a digits hint. overEnd stacks further widgets into that same cell,
 * aligned to one end, so a dial-code button or send button sits over the field. The field's text
 * indent keeps typed text clear of a left overlay. showDialCode and showCountdown only write text
 * and state into buttons the page already made. openCountryPicker writes the picked dial code into
 * a PhoneCodeState.
 */
#include "widgets/phoneForm.h"

#include "service/smsCode.h"
#include "service/smsCountdown.h"
#include "widgets/countryPicker.h"
#include "widgets/myTextField.h"
#include "widgets/pageFrame.h"
#include "widgets/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirel::phoneForm {

namespace {
// A row holding one numeric entry, with widgets laid over its ends.
QGridLayout *entryRow(QWidget *row, const QString &hint, TextController *text, int indent, const QString &name)
{
    auto *grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 0, 0);
    // Only a maximum width is set, so a narrower page shrinks the row.
    row->setMaximumWidth(rowWidth);
    // The empty callback means changes reach the page only through the TextController.
    auto *field = new MyTextFiled(hint, Qt::ImhDigitsOnly, [](const QString &) {}, text, indent, row);
    field->edit()->setObjectName(name);
    grid->addWidget(field, 0, 0);
    return grid;
}

void overEnd(QGridLayout *grid, QWidget *widget, Qt::Alignment end)
{
    // setParent makes the widget the row's newest child, which stacks it above the field sharing
    // its cell.
    widget->setParent(grid->parentWidget());
    // The widget goes into cell 0,0 together with the field and is aligned to the given end and
    // centred vertically.
    grid->addWidget(widget, 0, 0, end | Qt::AlignVCenter);
}
} // namespace

// With scrollBarWidth 6 the margins are 50, 10, 44 and 20, and the rows are 10 apart.
QVBoxLayout *list(PageFrame *page)
{
    // The right margin leaves room for the scroll bar of a list taller than its dialog.
    return page->scrollingColumn(QStringLiteral("phoneList"), QMargins(50, 10, 50 - PageFrame::scrollBarWidth, 20), 10);
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // PlainText keeps text from being read as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QStringLiteral("phoneHeading"));
    l->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: bold;"));
    return l;
}

QLabel *label(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 14px;"));
    return l;
}

QPushButton *link(const QString &text, const QString &name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // name() gives the link colour as #rrggbb.
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; font-size: 14px; }").arg(theme::blue.name()));
    return b;
}

QWidget *phoneRow(TextController *phone, int indent, QWidget *lead, QWidget *parent)
{
    auto *row = new QWidget(parent);
    // The phone row always takes a lead, unlike codeRow, where lead may be null.
    QGridLayout *grid = entryRow(row, QString::fromUtf8("请输入手机号"), phone, indent, QStringLiteral("phoneField"));
    overEnd(grid, lead, Qt::AlignLeft);
    return row;
}

QPushButton *dialButton(int width, int paddingLeft, QWidget *parent)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QStringLiteral("dialCodeButton"));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedWidth(width);
    b->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; font-size: 16px;"
                                    " text-align: left; padding-left: %1px; }")
                         .arg(paddingLeft));
    return b;
}

QWidget *codeRow(TextController *code, int indent, QWidget *lead, QPushButton **sendButton, QWidget *parent)
{
    auto *row = new QWidget(parent);
    QGridLayout *grid = entryRow(row, QString::fromUtf8("请输入验证码"), code, indent, QStringLiteral("codeField"));
    // A null lead leaves the field's left end bare.
    if (lead)
        overEnd(grid, lead, Qt::AlignLeft);
    auto *send = new QPushButton(row);
    send->setObjectName(QStringLiteral("sendCodeButton"));
    send->setFixedSize(110, 36);
    send->setCursor(Qt::PointingHandCursor);
    send->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                                       " border-radius: 6px; font-size: 14px; }"
                                       "QPushButton:disabled { background: rgba(255,255,255,40);"
                                       " color: rgba(255,255,255,150); }")
                            .arg(theme::accent.name()));
    overEnd(grid, send, Qt::AlignRight);
    *sendButton = send;
    return row;
}

void showDialCode(QPushButton *dialButton, const QString &dialCode)
{
    // A dial code of "86" shows as "+86 >".
    dialButton->setText(QStringLiteral("+") + dialCode + QStringLiteral(" >"));
}

void showCountdown(QPushButton *sendButton, const SmsCountdown *countdown)
{
    sendButton->setText(countdown->buttonText());
    // The button is enabled exactly when the countdown allows another send.
    sendButton->setEnabled(countdown->canSendCode());
}

CountryPicker *openCountryPicker(QWidget *page, PhoneCodeState *state)
{
    // The QPointer lets a pick made after the state was deleted do nothing.
    QPointer<PhoneCodeState> alive = state;
    return CountryPicker::showCountryPicker(page, CountryPickerOptions::phonePages(), [alive](const Country &country) {
        if (alive)
            alive->setDialCode(country.phoneCode);
    });
}

void dropFocus(QWidget *page)
{
    // If nothing on the page has focus, nothing happens.
    if (QWidget *focused = page->focusWidget())
        focused->clearFocus();
}

} // namespace mirel::phoneForm
