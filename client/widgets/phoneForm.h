#pragma once
// The pieces the SMS-code pages (log-in, phone binding and verification)
// build their forms from: the phone entry with its dial-code button, the
// code entry with its send button, and the dialogs' list, headings and labels.

#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace mirel {

class CountryPicker;
class PageFrame;
class PhoneCodeState;
class SmsCountdown;
class TextController;

namespace phoneForm {

// The entries are as wide as the PassButton under them.
constexpr int rowWidth = 500;

// The dialog page's vertically scrolling list under its title bar.
QVBoxLayout *list(PageFrame *page);
QLabel *heading(const QString &text, QWidget *parent);
QLabel *label(const QString &text, QWidget *parent);
// A flat text button in the link colour; where it leads is up to the caller.
QPushButton *link(const QString &text, const QString &name, QWidget *parent);

// The phone entry ("phoneField", hint "请输入手机号", its text indent pixels
// in) with lead over its left end.
QWidget *phoneRow(TextController *phone, int indent, QWidget *lead, QWidget *parent);
// The dial-code button ("dialCodeButton"); the page opens the picker with it.
QPushButton *dialButton(int width, int paddingLeft, QWidget *parent);
// The code entry ("codeField", hint "请输入验证码", its text indent pixels in)
// with lead, when given, over its left end and the send button
// ("sendCodeButton") over its right end.
QWidget *codeRow(TextController *code, int indent, QWidget *lead, QPushButton **sendButton, QWidget *parent);

// "+", the dial code and " >".
void showDialCode(QPushButton *dialButton, const QString &dialCode);
// "获取验证码" and enabled, or the count and "秒后重发", disabled.
void showCountdown(QPushButton *sendButton, const SmsCountdown *countdown);
// The picker with the phone pages' options; a pick sets the dial code of a
// state that still exists.
CountryPicker *openCountryPicker(QWidget *page, PhoneCodeState *state);
// Takes the keyboard focus away from the page's entries.
void dropFocus(QWidget *page);

} // namespace phoneForm
} // namespace mirel
