#pragma once
// The log-out confirmation: "退出登陆", "您确定要注销吗?", "取消" and "确定".
// "确定" runs its action and leaves the dialog open.

#include "widgets/dialogHost.h"

#include <QWidget>

#include <functional>

class QPushButton;

namespace mirel {

class ModalOverlay;

class ShowDialog : public DialogPanel {
    Q_OBJECT
public:
    explicit ShowDialog(std::function<void()> onConfirm, QWidget *parent = nullptr);

    static ModalOverlay *open(QWidget *anchor, std::function<void()> onConfirm);

    QPushButton *cancelButton() const { return cancel_; }
    QPushButton *confirmButton() const { return confirm_; }

private:
    QPushButton *cancel_;
    QPushButton *confirm_;
};

} // namespace mirel
