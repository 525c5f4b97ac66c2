/*
 * A gear tool button that opens a freshly built QMenu on each click. Each row is a PopupItem whose
 * content widget handles its own taps, so the menu's actions are never triggered themselves. The
 * language row opens a second menu, placed from the window size recorded at the last rebuild.
 * About, check update and log-out close the menu before showing their dialog. Log-out runs
 * whatever the static seam holds. Menus delete themselves on close, after which the QPointers
 * menu_ and subMenu_ read null.
 */
#include "widgets/setMenu.h"

#include "pages/setting/settingService.h"
#include "service/appVersion.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/popupItem.h"
#include "widgets/showDialog.h"
#include "widgets/tapArea.h"
#include "widgets/versionDialogs.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

namespace mirel {

namespace {
// The hover rule applies to labels named "entry", which every row's text carries.
const char *kMenuStyle = "QMenu { background: white; border: 1px solid #D0D0D0; border-radius: 4px; padding: 8px 0; }"
                         "QLabel { color: #212121; font-size: 15px; background: transparent; }"
                         "QLabel#entry:hover { background: #EEEEEE; }";

// A row whose whole width is one tap target: rows 1, 2 and 4, and the
// sub-menu's rows.
QWidget *entryRow(const QString &name, const QString &text, std::function<void()> onTap)
{
    auto *rowArea = new QWidget;
    rowArea->setObjectName(name);
    auto *row = new QHBoxLayout(rowArea);
    row->setContentsMargins(0, 0, 0, 0);
    auto *entry = new TapLabel(text, std::move(onTap), rowArea);
    entry->setObjectName(QStringLiteral("entry"));
    entry->setContentsMargins(16, 0, 16, 0);
    // Expanding lets the label fill the row, so the whole width takes the tap.
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    row->addWidget(entry);
    return rowArea;
}

// Row 3: the text 12 in from the start carries its own tap; a tap elsewhere
// on the row runs onRow.
QWidget *languageRow(std::function<void()> onText, std::function<void()> onRow)
{
    auto *rowArea = new TapArea(std::move(onRow));
    rowArea->setObjectName(QStringLiteral("languageItem"));
    auto *row = new QHBoxLayout(rowArea);
    // The 12-pixel left margin puts the text 12 in from the start.
    row->setContentsMargins(12, 0, 16, 0);
    auto *text = new TapLabel(QStringLiteral("语言切换"), std::move(onText), rowArea);
    text->setObjectName(QStringLiteral("entry"));
    row->addWidget(text);
    // The stretch leaves the rest of the row to the TapArea, whose tap runs onRow.
    row->addStretch(1);
    return rowArea;
}

QMenu *newMenu(QWidget *parent, const QString &name)
{
    auto *m = new QMenu(parent);
    m->setObjectName(name);
    // Delete-on-close means every menu opened here is freed once it closes.
    m->setAttribute(Qt::WA_DeleteOnClose);
    m->setStyleSheet(QString::fromLatin1(kMenuStyle));
    return m;
}

// Pops menu up with its top-left at topLeft (window coordinates), kept
// inside the window, 8 from its edges, as far as it fits.
void popUpInWindow(QMenu *menu, QWidget *window, QPoint topLeft)
{
    const QSize size = menu->sizeHint();
    const QRect area = window->rect().adjusted(8, 8, -8, -8);
    // The clamp puts min before max, so the left edge wins when the menu is wider than the area.
    // In an 800-wide window the area spans 8 to 791; a 200-wide menu asked at x 700 moves to 592.
    topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - size.width())));
    topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - size.height())));
    menu->popup(window->mapToGlobal(topLeft));
}
} // namespace

SetMenu::SetMenu(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("setMenu"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    button_ = new QToolButton(this);
    button_->setObjectName(QStringLiteral("setMenuButton"));
    button_->setToolTip(QStringLiteral("设置"));
    button_->setAutoRaise(true);
    button_->setCursor(Qt::PointingHandCursor);
    button_->setFixedSize(40, 40);
    button_->setIcon(QIcon(icons::named(QStringLiteral("settings"), 20, QColor(255, 255, 255, 200), 2.0)));
    button_->setIconSize(QSize(20, 20));
    button_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; border-radius: 20px; }"
                                          "QToolButton:hover { background: rgba(255, 255, 255, 30); }"));
    column->addWidget(button_, 0, Qt::AlignCenter);
    connect(button_, &QToolButton::clicked, this, &SetMenu::openMenu);
}

Seam<SetMenu::LogOut> &SetMenu::logOutSeam()
{
    // A function-local static, so every SetMenu shares one seam.
    static Seam<LogOut> s;
    return s;
}

void SetMenu::rebuild()
{
    // The size is stored for the language row, which hands it to showSubMenu.
    width_ = window()->width();
    height_ = window()->height();
}

void SetMenu::openMenu()
{
    // Closing the previous menu makes it delete itself before the new one is built.
    if (menu_)
        menu_->close();
    rebuild();
    QMenu *m = newMenu(this, QStringLiteral("setMenuPopup"));
    m->addAction(new PopupItem(entryRow(QStringLiteral("aboutItem"), QStringLiteral("关于我们"), [this] { about(); }), m));
    m->addAction(new PopupItem(entryRow(QStringLiteral("checkUpdateItem"), QStringLiteral("检查更新"),
                                            [this] { checkUpdate(); }),
                               m));
    // The text opens the sub-menu from the stored size; a tap elsewhere on the row only closes the
    // menu.
    m->addAction(new PopupItem(languageRow([this] { showSubMenu(height_, width_); }, [this] { closeMenu(); }), m));
    m->addAction(new PopupItem(entryRow(QStringLiteral("logoutItem"), QStringLiteral("退出登录"),
                                            [this] {
                                                closeMenu();
                                                logoutDialog();
                                            }),
                               m));
    menu_ = m;
    QWidget *w = window();
    // The button's corner in window coordinates, moved 40 right and 5 down.
    popUpInWindow(m, w, mapTo(w, QPoint(0, 0)) + QPoint(40, 5));
}

void SetMenu::closeMenu()
{
    if (menu_)
        menu_->close();
}

void SetMenu::showSubMenu(qreal height, qreal width)
{
    Q_UNUSED(width); // the place's right edge (width - 215) leaves the menu its own width
    if (subMenu_)
        subMenu_->close();
    QMenu *m = newMenu(this, QStringLiteral("languageMenu"));
    const struct {
        const char *name;
        const char *text;
        int flag;
    } rows[] = {{"zhItem", "中文-简体", 1}, {"enItem", "English", 2}};
    for (const auto &r : rows) {
        const int flag = r.flag;
        m->addAction(new PopupItem(entryRow(QString::fromLatin1(r.name), QString::fromUtf8(r.text),
                                                [this, m, flag] {
                                                    m->close();
                                                    chooseLanguage(flag);
                                                }),
                                   m));
    }
    subMenu_ = m;
    // In a window 600 high the sub-menu is asked at y 460 before clamping.
    popUpInWindow(m, window(), QPoint(215, int(height) - 140));
}

void SetMenu::chooseLanguage(int flag)
{
    settingService::chooseLanguage(flag);
    // The window size is read again after the language change.
    rebuild();
}

void SetMenu::about()
{
    closeMenu();
    versionDialogs::aboutDialog(this, appVersion::getAppVersionInfo());
}

void SetMenu::checkUpdate()
{
    closeMenu();
    const appVersion::Info modeInfo = appVersion::getOnlineModeInfo();
    // Both values are read before the dialog opens and are passed to it.
    const bool offered = appVersion::compareVersion();
    versionDialogs::checkVersionDialog(this, modeInfo, offered);
}

ModalOverlay *SetMenu::logoutDialog()
{
    return ShowDialog::open(this, [] {
        // An empty seam value makes "确定" do nothing beyond what the dialog does.
        if (const LogOut &run = logOutSeam().get())
            run();
    });
}

} // namespace mirel
