/*
 * Builds the user page: a header with avatar, name, UID, two fixed text lines, the expiry and an
 * order button, then a banner carousel and a row of five shortcut buttons. UserPageState owns the
 * banner URLs and the user record. Its constructor starts reading the record and emits changed
 * once the read succeeds. UserPage builds its widgets once and keeps pointers to the labels whose
 * text varies; rebuild() refills them from the state on every changed and on every locale change.
 * The shortcut order is shared by kShortcutKeys, the picture list in shortcuts() and the switch in
 * openShortcut.
 */
#include "pages/users/userPage.h"

#include "models/userDisplayName.h"
#include "pages/help/helpPage.h"
#include "pages/order/orderPage.h"
#include "pages/setting/settingPage.h"
#include "pages/userinfo/userinfoPage.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/keepAliveWrapper.h"
#include "service/localization.h"
#include "service/urlLauncher.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/swiper.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace mirel {

namespace {

// One key per shortcut, in column order. Each key names the button and its label and is the
// translation key for the label. Its index is also the case openShortcut switches on, so a
// reordering here must match the pictures in shortcuts() and the cases there.
const char *const kShortcutKeys[UserPage::shortcutCount] = {"account", "order", "help", "settings", "website"};

QWidget *badge(QWidget *parent, const QPixmap &icon)
{
    // A 34 by 34 label with a corner radius of 17, so the centred icon sits in a filled circle.
    auto *b = new QLabel(parent);
    b->setFixedSize(34, 34);
    b->setAlignment(Qt::AlignCenter);
    b->setPixmap(icon);
    b->setStyleSheet(QStringLiteral("background: rgba(255,255,255,30); border-radius: 17px;"));
    return b;
}

QLabel *line(const QString &text, int px, const QString &color, QWidget *parent)
{
    // PlainText shows the text literally, so a name that contains markup is not rendered as rich
    // text; px and color go straight into the style sheet.
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(color).arg(px));
    return l;
}

// An icon beside two lines of text.
QWidget *group(QWidget *icon, QLabel *top, QLabel *bottom, QWidget *parent)
{
    // The layouts reparent icon, top and bottom into w, whatever parent they were created with.
    auto *w = new QWidget(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(top);
    texts->addWidget(bottom);
    row->addLayout(texts);
    return w;
}

} // namespace

UserPageState::UserPageState(QObject *parent) : QObject(parent)
{
    // The web-site address is the banners' base; it ends in "/".
    const QString base = AppSettings::current().webSite;
    // The four banner addresses, in this order, are each base + "upload/custom/" + the file name.
    for (const char *file : {"goumai01.png", "lunbo01.png", "lunbo02.png", "lunbo03.png"})
        bannerUrls_ << base + QStringLiteral("upload/custom/") + QString::fromLatin1(file);
    // This call is not awaited. The task runs until its first suspension and finishes later on the
    // event loop, so the record is still the default one while the page is being built.
    getUserModelInfo();
}

QCoro::Task<void> UserPageState::getUserModelInfo()
{
    // The guarded pointer is taken before suspending. If the state object is deleted during the
    // wait, self reads null on resumption and nothing is written through this.
    QPointer<UserPageState> self = this;
    std::optional<UserInfoModel> user = co_await UserInfoServer::getUserModelLater();
    // A page closed before the read drops the result.
    if (self && user) {
        // A failed read (nullopt) keeps the default record and emits nothing.
        userModel_ = std::move(*user);
        emit changed();
    }
}

QString UserPageState::weixinHead() const
{
    // Empty when there is no WeChat record or when the record has no head image URL.
    return userModel_.weixinInfo ? userModel_.weixinInfo->headimgurl.value_or(QString()) : QString();
}

// ---------------------------------------------------------------------------

UserPage::UserPage(QWidget *parent) : PageFrame(false, parent), state_(new UserPageState(this))
{
    setObjectName(QStringLiteral("userPage"));
    // build must run before any rebuild, because it sets avatar_, name_, uid_, stopTime_ and
    // shortcutLabels_, which rebuild dereferences. It leaves the varying labels empty.
    build();
    connect(state_, &UserPageState::changed, this, &UserPage::rebuild);
    // A locale change retranslates the shortcut labels through rebuild.
    followLocale(this, [this] { rebuild(); });
}

void UserPage::build()
{
    QVBoxLayout *column = scrollingColumn(QStringLiteral("userScroll"), QMargins(0, 10, 0, 20), 0);
    // The scroll column's parent widget is the content widget that every section is created under.
    QWidget *content = column->parentWidget();
    column->addWidget(header(content));

    // The banner band: 300 high, 40 free above, 80 at each side.
    auto *band = new QWidget(content);
    auto *bandRow = new QHBoxLayout(band);
    bandRow->setContentsMargins(80, 40, 80, 0);
    auto *swiper = new Swiper(0, 300, state_->bannerUrls(), band);
    bandRow->addWidget(new KeepAliveWrapper(swiper, true, band));
    column->addWidget(band);
    column->addSpacing(30);
    // Centred horizontally; the stretch added after it keeps all sections at the top when the page
    // is taller than its content.
    column->addWidget(shortcuts(content), 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QWidget *UserPage::header(QWidget *parent)
{
    auto *w = new QWidget(parent);
    w->setObjectName(QStringLiteral("userHeader"));
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(40, 10, 40, 10);

    // Stored so that rebuild can set the avatar, name and UID later, which means header must run
    // once per page before any rebuild.
    avatar_ = new Avatar(QStringLiteral("account_circle"), w);
    avatar_->setObjectName(QStringLiteral("avatar"));
    name_ = line(QString(), 20, QStringLiteral("white"), w);
    name_->setObjectName(QStringLiteral("displayName"));
    uid_ = line(QString(), 12, QStringLiteral("rgba(255,255,255,130)"), w);
    uid_->setObjectName(QStringLiteral("uidLabel"));
    row->addWidget(group(avatar_, name_, uid_, w));
    row->addStretch(1);

    // Both badge icons are drawn at the widget's device pixel ratio, so they stay sharp on
    // high-density screens.
    row->addWidget(group(badge(w, icons::glyph(icons::member, 18, QColor(0xFF, 0xC9, 0xA2), devicePixelRatioF())),
                         line(QString::fromUtf8("无限流量"), 14, QStringLiteral("white"), w),
                         line(QString::fromUtf8("同时3台设备"), 14, QStringLiteral("white"), w), w));
    row->addStretch(1);

    stopTime_ = line(QString(), 14, QStringLiteral("white"), w);
    stopTime_->setObjectName(QStringLiteral("stopTimeLabel"));
    row->addWidget(group(badge(w, icons::named(QStringLiteral("hourglass"), 18, Qt::white, devicePixelRatioF())),
                         line(QString::fromUtf8("到期时间"), 14, QStringLiteral("white"), w), stopTime_, w));
    row->addStretch(1);

    auto *order = new QPushButton(QString::fromUtf8("订购套餐"), w);
    order->setObjectName(QStringLiteral("orderPlanButton"));
    order->setCursor(Qt::PointingHandCursor);
    order->setFixedHeight(34);
    order->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #7041C8; border: none;"
                                        " border-radius: 17px; font-size: 14px; padding: 0 16px; }"));
    // Navigates by route name through the application router. The lambda captures nothing, so it
    // does not touch this page.
    connect(order, &QPushButton::clicked, this, [] { router().goNamed(QStringLiteral("cart")); });
    row->addWidget(order);
    return w;
}

QWidget *UserPage::shortcuts(QWidget *parent)
{
    auto *grid = new QWidget(parent);
    grid->setObjectName(QStringLiteral("shortcutGrid"));
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(40);
    layout->setVerticalSpacing(8);
    // These are drawn at a device pixel ratio of 2.0, whatever the screen is.
    const QPixmap pictures[shortcutCount] = {
        icons::named(QStringLiteral("account_circle"), 26, Qt::white, 2.0),
        icons::named(QStringLiteral("list"), 26, Qt::white, 2.0),
        icons::named(QStringLiteral("notifications"), 26, Qt::white, 2.0),
        icons::named(QStringLiteral("settings"), 26, Qt::white, 2.0),
        QPixmap(QStringLiteral(":/assets/img/logo2.png")),
    };
    for (int i = 0; i < shortcutCount; ++i) {
        auto *button = new QToolButton(grid);
        button->setObjectName(QStringLiteral("shortcut_") + QString::fromLatin1(kShortcutKeys[i]));
        button->setFixedSize(48, 48);
        button->setCursor(Qt::PointingHandCursor);
        // The logo fills its button; the icons sit in the middle of theirs.
        const bool fill = i == shortcutCount - 1;
        // KeepAspectRatioByExpanding covers at least the 96 square: a 200 by 100 logo becomes 192
        // by 96. It is then drawn at the 48 by 48 icon size.
        button->setIcon(QIcon(fill ? pictures[i].scaled(96, 96, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                                   : pictures[i]));
        button->setIconSize(fill ? QSize(48, 48) : QSize(26, 26));
        button->setStyleSheet(QStringLiteral("QToolButton { background: rgba(255,255,255,30); border: none;"
                                             " border-radius: 10px; }"
                                             "QToolButton:hover { background: rgba(255,255,255,60); }"));
        // i is captured by value, so each button opens its own index.
        connect(button, &QToolButton::clicked, this, [this, i] { openShortcut(i); });
        layout->addWidget(button, 0, i, Qt::AlignHCenter);
        auto *label = line(QString(), 13, QStringLiteral("rgba(255,255,255,200)"), grid);
        label->setObjectName(QStringLiteral("shortcutLabel_") + QString::fromLatin1(kShortcutKeys[i]));
        label->setAlignment(Qt::AlignHCenter);
        layout->addWidget(label, 1, i, Qt::AlignHCenter);
        // Appended in column order, so shortcutLabels_[i] belongs to kShortcutKeys[i], which
        // rebuild relies on.
        shortcutLabels_ << label;
    }
    return grid;
}

void UserPage::rebuild()
{
    const UserInfoModel &user = state_->userModel();
    avatar_->setUrl(state_->weixinHead());
    name_->setText(userDisplayName(user));
    // An empty nickname still shows the "UID: " prefix.
    uid_->setText(QStringLiteral("UID: ") + user.nickname.value_or(QString()));
    stopTime_->setText(user.stopTime.value_or(QString()));
    for (int i = 0; i < shortcutCount; ++i)
        shortcutLabels_[i]->setText(trKey(QString::fromLatin1(kShortcutKeys[i])));
}

ModalOverlay *UserPage::openShortcut(int index)
{
    QWidget *page = nullptr;
    // Indices 0 to 3 open a page in a modal overlay over this page. Index 4, and any other value,
    // opens the web site and returns null.
    switch (index) {
    case 0: page = new UserinfoPage; break;
    case 1: page = new OrderPage; break;
    case 2: page = new HelpPage; break;
    case 3: page = new SettingPage; break;
    default:
        // Opening the site is not waited for; a failure shows nothing.
        urlLauncher::launchUrl(QUrl(AppSettings::current().webSite));
        return nullptr;
    }
    return ModalOverlay::open(this, page, DialogOptions{});
}

} // namespace mirel
