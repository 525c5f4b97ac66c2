#pragma once
// The settings menu: a gear button at the foot of the tab bar whose pop-up
// menu offers "关于我们", "检查更新", the language sub-menu and "退出登录".

#include "service/seam.h"

#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace mirel {

class ModalOverlay;

class SetMenu : public QWidget {
    Q_OBJECT
public:
    explicit SetMenu(QWidget *parent = nullptr);

    // The open settings menu and language sub-menu, or null.
    QMenu *menu() const { return menu_; }
    QMenu *subMenu() const { return subMenu_; }
    QToolButton *button() const { return button_; }

    // Builds the menu afresh and opens it 40 right of and 5 below the
    // button's own corner, kept inside the window.
    void openMenu();
    // Opens the language sub-menu at 215 from the window's left and 140
    // above its bottom (the size taken at the menu's last rebuild).
    void showSubMenu(qreal height, qreal width);
    // The log-out confirmation; "确定" runs the log-out sequence.
    ModalOverlay *logoutDialog();

    // What "确定" of the log-out confirmation runs (the tray's log-out
    // sequence, from the settings menu).
    using LogOut = std::function<void()>;
    static Seam<LogOut> &logOutSeam();

private:
    void rebuild();
    void closeMenu();
    void about();
    void checkUpdate();
    void chooseLanguage(int flag);

    QToolButton *button_;
    QPointer<QMenu> menu_;
    QPointer<QMenu> subMenu_;
    qreal width_ = 0;
    qreal height_ = 0;
};

} // namespace mirel
