#pragma once
// A message under the logo with buttons by mode: "1" gives "取消" and "更新",
// any other text (or none) one "确定". The confirming button does not close
// the dialog itself; its action does.

#include "widgets/dialogHost.h"

#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QPushButton;

namespace mirel {

class ModalOverlay;

class LogoDialog : public DialogPanel {
    Q_OBJECT
public:
    LogoDialog(QString message, std::optional<QString> mode, std::function<void()> onConfirm,
               QWidget *parent = nullptr);

    // An exact comparison with the text "1".
    static bool hasTwoButtons(const std::optional<QString> &mode);

    // Opens the dialog modally over the screen of anchor; a click outside
    // does not close it.
    static ModalOverlay *open(QWidget *anchor, QString message, std::optional<QString> mode,
                              std::function<void()> onConfirm);

    QString message() const { return message_; }
    QList<QPushButton *> buttons() const { return buttons_; }

private:
    QHBoxLayout *cancelAndUpdate(QWidget *box, const std::function<void()> &confirm);
    QPushButton *confirmButton(QWidget *box, const std::function<void()> &confirm);

    QString message_;
    QList<QPushButton *> buttons_;
};

} // namespace mirel
