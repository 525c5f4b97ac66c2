#pragma once
// The parts the bind and verify pages share: their list, headings, labels
// and the code entry with its send button.

#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace mirel {

class PageFrame;
class SmsCountdown;
class TextController;

namespace phoneForm {

// The page's vertically scrolling list under its title bar.
QVBoxLayout *list(PageFrame *page);
QLabel *heading(const QString &text, QWidget *parent);
QLabel *label(const QString &text, QWidget *parent);
// The code entry ("请输入验证码") with the send button over its right end.
QWidget *codeRow(TextController *code, QPushButton **sendButton, QWidget *parent);
// "获取验证码" and enabled, or the count and "秒后重发", disabled.
void showCountdown(QPushButton *sendButton, const SmsCountdown *countdown);
// Takes the keyboard focus away from the page's entries.
void dropFocus(QWidget *page);

} // namespace phoneForm
} // namespace mirel
