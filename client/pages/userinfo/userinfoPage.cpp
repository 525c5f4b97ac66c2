/*
 * Shows the phone and WeChat binding of the stored record and leads into the phone dialogs. The
 * state reads the record once in the background and emits changed. The page builds its two cards
 * once, and rebuild rewrites their values and button texts from the record. needsPhone decides
 * whether the phone row binds or verifies, both for its text and for the dialog its button opens.
 */
#include "pages/userinfo/userinfoPage.h"

#include "pages/userinfo/bindPhonePage.h"
#include "pages/userinfo/modifyPhonePage.h"
#include "router/router.h"
#include "service/userInfoServer.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/toast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirel {

namespace {

QString textOf(const std::optional<QString> &value)
{
    // A missing value reads as empty text, so a missing value and an empty one compare equal.
    return value.value_or(QString());
}

QString wechatNickname(const UserInfoModel &user)
{
    // No WeChat block, or one without a nickname, gives empty text, which the page shows as
    // unbound.
    return user.weixinInfo ? textOf(user.weixinInfo->wxnickname) : QString();
}

// A card: its heading over one row of icon, name, value and a red text button.
QWidget *card(const QString &title, char32_t glyph, const QString &name, QLabel **value, Qt::Alignment valueAlign,
              QPushButton **action, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("infoCard"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#infoCard { background: rgba(255,255,255,18); border-radius: 8px; }"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(12);
    auto *heading = new QLabel(title, box);
    // Every label in a card uses plain text, so text from the record is never read as markup.
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: bold;"));
    column->addWidget(heading);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    auto *icon = new QLabel(box);
    icon->setPixmap(icons::glyph(glyph, 22, Qt::white, 2.0));
    icon->setFixedSize(22, 22);
    row->addWidget(icon);
    auto *label = new QLabel(name, box);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    row->addWidget(label);
    // The 150-pixel value label sits between two stretches, so it stays mid-row; the alignment
    // passed in places the text inside it.
    row->addStretch(1);
    *value = new QLabel(box);
    (*value)->setTextFormat(Qt::PlainText);
    (*value)->setFixedWidth(150);
    (*value)->setAlignment(valueAlign | Qt::AlignVCenter);
    (*value)->setStyleSheet(QStringLiteral("color: rgba(255,255,255,180); font-size: 14px;"));
    row->addWidget(*value);
    row->addStretch(1);
    *action = new QPushButton(box);
    (*action)->setFlat(true);
    (*action)->setCursor(Qt::PointingHandCursor);
    (*action)->setStyleSheet(QStringLiteral("QPushButton { color: #F44336; border: none; font-size: 14px; }"));
    row->addWidget(*action);
    column->addLayout(row);
    return box;
}

} // namespace

UserinfoPageState::UserinfoPageState(QObject *parent) : QObject(parent)
{
    getUserModelInfo();
}

QCoro::Task<void> UserinfoPageState::getUserModelInfo()
{
    QPointer<UserinfoPageState> self = this;
    std::optional<UserInfoModel> user = co_await UserInfoServer::getUserModelLater();
    // A page closed before the read drops the result.
    if (self && user) {
        userModel_ = std::move(*user);
        emit changed();
    }
}

// ---------------------------------------------------------------------------

UserinfoPage::UserinfoPage(QWidget *parent) : UserinfoPage(router(), AppToaster::instance(), parent) {}

UserinfoPage::UserinfoPage(Navigator &router, Toaster &toaster, QWidget *parent)
    : PageFrame(true, parent), router_(router), toaster_(toaster), state_(new UserinfoPageState(this))
{
    setObjectName(QStringLiteral("userinfoPage"));
    build();
    connect(state_, &UserinfoPageState::changed, this, &UserinfoPage::rebuild);
    rebuild();
}

bool UserinfoPage::needsPhone(const UserInfoModel &user)
{
    // Both fields are compared as text, e.g. "abc" and "abc" need a phone. With both missing, as
    // in the empty record before the read, the result is also true.
    return textOf(user.username) == textOf(user.nickname);
}

void UserinfoPage::build()
{
    auto *column = new QVBoxLayout(body());
    column->setContentsMargins(40, 10, 40, 20);
    column->setSpacing(20);
    auto *heading = new QLabel(QString::fromUtf8("账户信息"), body());
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("userinfoHeading"));
    heading->setStyleSheet(QStringLiteral("color: white; font-size: 24px; font-weight: bold;"));
    column->addWidget(heading);
    column->addWidget(card(QString::fromUtf8("基本资料"), icons::phone, QString::fromUtf8("手机"), &phoneValue_,
                           Qt::AlignLeft, &phoneAction_, body()));
    column->addWidget(card(QString::fromUtf8("账户绑定"), icons::wechat, QString::fromUtf8("微信"), &wechatValue_,
                           Qt::AlignHCenter, &wechatAction_, body()));
    column->addStretch(1);
    // card creates the value and action widgets through its out-parameters, so their object names
    // are set only after it returns.
    phoneValue_->setObjectName(QStringLiteral("phoneValue"));
    phoneAction_->setObjectName(QStringLiteral("phoneAction"));
    wechatValue_->setObjectName(QStringLiteral("wechatValue"));
    wechatAction_->setObjectName(QStringLiteral("wechatAction"));
    connect(phoneAction_, &QPushButton::clicked, this, [this] { openPhoneDialog(); });
    // No WeChat binding flow exists: the button takes the click and does nothing.
}

void UserinfoPage::rebuild()
{
    const UserInfoModel &user = state_->userModel();
    const bool bind = needsPhone(user);
    // A record that needs a phone shows no number, and its button offers binding.
    phoneValue_->setText(bind ? QString() : textOf(user.username));
    phoneAction_->setText(bind ? QString::fromUtf8("绑定 >") : QString::fromUtf8("修改 >"));
    const QString wechat = wechatNickname(user);
    wechatValue_->setText(wechat);
    // An empty nickname counts as unbound, as it does before the record arrives.
    wechatAction_->setText(wechat.isEmpty() ? QString::fromUtf8("去绑定 >") : QString::fromUtf8("解绑 >"));
}

ModalOverlay *UserinfoPage::openPhoneDialog()
{
    // Decided from the record as read so far; before it arrives, the empty record leads to the
    // bind dialog.
    if (needsPhone(state_->userModel()))
        return bindPhoneDialog(this, router_, toaster_);
    return modifyPhoneDialog(this, router_, toaster_);
}

} // namespace mirel
