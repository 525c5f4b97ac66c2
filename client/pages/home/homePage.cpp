/*
 * Builds the home screen and keeps it in step with the tunnel. HomePage lays out its widgets once.
 * On each changed signal from its HomePageState, rebuild() rereads the state into those widgets.
 * The state loads the stored user record, the stored route list and the plugin's stage stream.
 * Stage events set the connection status, the gauge's ring angle and the tray, and the start/stop
 * button goes through pressStartStop into homeService. Once the record has loaded, the phone
 * reminder, the update prompt and a one-off stage query follow.
 */
#include "pages/home/homePage.h"

#include "pages/home/homeService.h"
#include "router/router.h"
#include "service/clientLogging.h"
#include "service/storage.h"
#include "service/storageKeys.h"
#include "service/tray.h"
#include "service/userInfoServer.h"
#include "service/utils.h"
#include "wg_win_plugin.h"
#include "wg_win_plugin_method_channel.h"
#include "widgets/circleSpeed.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/logoDialog.h"
#include "widgets/passButton.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QCoroTimer>

namespace mirel {

namespace {

// One top-row category: the glyph drawn in white and its label, held as UTF-8 bytes and converted
// when the item is built.
struct Category {
    char32_t glyph;
    const char *label;
};
// Shown left to right in this order; each entry's position becomes part of its item's object name.
const Category kCategories[] = {
    {icons::game, "游戏"}, {icons::video, "影音"}, {icons::music, "音乐"},
    {icons::meeting, "会议"}, {icons::general, "综合"},
};

// Shared by the start/stop button and the order button's style sheet.
const QColor kButtonColour{0xFF7041C8};

// Builds one column, icon over label, parented so Qt deletes it with the page body. The pixmap is
// drawn at the widget's device pixel ratio so it stays sharp on scaled screens. index only feeds
// the object name, e.g. 2 gives "homeCategory2".
QWidget *categoryItem(int index, const Category &c, QWidget *parent)
{
    auto *item = new QWidget(parent);
    item->setObjectName(QStringLiteral("homeCategory%1").arg(index));
    auto *column = new QVBoxLayout(item);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *icon = new QLabel(item);
    icon->setPixmap(icons::glyph(c.glyph, 30, Qt::white, item->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto *label = new QLabel(QString::fromUtf8(c.label), item);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    column->addWidget(icon);
    column->addWidget(label);
    return item;
}

} // namespace

// ---------------------------------------------------------------------------

HomePageState::HomePageState(HomePage *page) : QObject(page), page_(page)
{
    // Every changed emission redraws the page; the state is created inside the page's constructor,
    // so this link exists before any loader can emit.
    connect(this, &HomePageState::changed, page, &HomePage::rebuild);
    // One plugin instance for the process; the page does not own it.
    WireGuardPlugin::registerWith();
    plugin_ = &homeService::wgWinPlugin();

    // getUserModelInfo suspends at its zero sleep and returns here at once, so its record load and
    // emissions come only after both constructors and the page's first rebuild. The next three run
    // synchronously.
    getUserModelInfo();
    getRouteInfo();
    getConnstatus();
    tray::initSystemTray();
}

// Ends the stage subscription and the countdown so neither calls back into a state being
// destroyed.
HomePageState::~HomePageState()
{
    if (subscription_)
        subscription_->cancel();
    if (connectingTimer_)
        connectingTimer_->cancel();
}

HomePage *HomePageState::page() const
{
    return page_;
}

QCoro::Task<void> HomePageState::getUserModelInfo()
{
    // The guard turns null if the state is deleted while the coroutine is suspended; each resume
    // checks it before touching members.
    QPointer<HomePageState> self(this);
    // The stored record is read from the event loop, after the screen has
    // been built once.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    const QJsonObject map = UserInfoServer::getUserInfo();
    // An empty record skips the model, the expiry test and the line choice, but still falls
    // through to the reminder, the update prompt and the stage query below.
    if (!map.isEmpty()) {
        try {
            userModel_ = UserInfoModel::fromJson(map);
        } catch (const std::exception &e) {
            qCInfo(lcHome).noquote() << "the stored record does not read:" << e.what();
            // A record that fails to parse ends the load here, so none of the three follow-up
            // tasks start.
            co_return;
        }
        emit changed();
        // accountValid_ keeps its default true when there is no stop time or it does not parse, so
        // the member icon stays gold then.
        if (userModel_.stopTime) {
            try {
                accountValid_ = Utils::compareStopTime(*userModel_.stopTime);
                emit changed();
            } catch (const DateTimeFormatError &) {
                // Not a date-time: the test is skipped.
            }
        }
        // The line choice pings each offered line in turn; homeService::line() stays empty until
        // it succeeds, and a failure ends the load before the follow-up tasks.
        if (userModel_.userGroupId && userModel_.country) {
            try {
                co_await homeService::getServerline(*userModel_.userGroupId, *userModel_.country);
            } catch (const std::exception &e) {
                qCInfo(lcHome).noquote() << "no line chosen:" << e.what();
                co_return;
            }
            if (!self)
                co_return;
        }
    }
    // None of these tasks is awaited: each runs to its first suspension and then continues on its
    // own.
    isBindPhone();
    showVersionUpdateDialog();
    initStatus();
}

void HomePageState::getRouteInfo()
{
    const auto route = Storage::getData(storageKeys::routeinfo);
    if (route && route->isString() && !route->toString().isEmpty())
        allowedIps_ = route->toString();
}

void HomePageState::getConnstatus()
{
    // No snapshot means no subscription; the screen then learns the stage only from initStatus.
    stream_ = plugin_->vpnStageSnapshot();
    if (!stream_)
        return;
    subscription_ = stream_->listen(this);
    connect(subscription_, &VpnStageSubscription::stage, this, &HomePageState::onStage);
    connect(subscription_, &VpnStageSubscription::error, this, [](const channels::ChannelError &error) {
        qCInfo(lcHome).noquote() << "stage stream error:" << error.what();
    });
    connect(subscription_, &VpnStageSubscription::done, this,
            [] { qCInfo(lcHome).noquote() << "the stage stream ended"; });
}

// Used by a connected stage event and by the startup query alike: the ring resets, the page
// redraws and the tray shows connected.
void HomePageState::showConnected()
{
    connectionStatus_ = ConnectionState::connected;
    ringAngle_ = 0;
    emit changed();
    tray::initSystemTray(stateCode(ConnectionState::connected));
}

void HomePageState::onStage(VpnStage stage)
{
    qCDebug(lcConnect).noquote() << "home page stage" << stageCode(stage);
    switch (stage) {
    case VpnStage::connected:
        showConnected();
        break;
    case VpnStage::disconnected:
        ringAngle_ = 0;
        connectionStatus_ = ConnectionState::disconnected;
        emit changed();
        tray::initSystemTray(stateCode(ConnectionState::disconnected));
        break;
    case VpnStage::connecting:
        // A full ring while connecting; the countdown promotes the status to connected if no other
        // stage arrives first.
        ringAngle_ = 360;
        connectionStatus_ = ConnectionState::connecting;
        emit changed();
        startCountdown();
        break;
    default:
        break;
    }
}

// An older timer is cancelled first, so only one countdown ever ticks.
void HomePageState::startCountdown()
{
    if (connectingTimer_)
        connectingTimer_->cancel();
    // The timer belongs to this state: it cannot tick once the state is gone.
    connectingTimer_ = Clock::periodic(countdownPeriod, [this] {
        // The first tick after countdownPeriod (15 s) while still connecting sets connected and
        // redraws, leaving the tray and ring alone. The next tick finds the status changed and
        // cancels the timer. A disconnect in between makes the first tick cancel it instead.
        if (connectionStatus_ == ConnectionState::connecting) {
            connectionStatus_ = ConnectionState::connected;
            emit changed();
        } else if (connectingTimer_) {
            connectingTimer_->cancel();
        }
    });
}

QCoro::Task<void> HomePageState::initStatus()
{
    QPointer<HomePageState> self(this);
    // The plugin pointer is copied before the suspension; after it, the state is reached only
    // through the self guard.
    WgWinPluginInterface *plugin = plugin_;
    VpnStage stage;
    try {
        stage = co_await plugin->stage();
    } catch (const std::exception &e) {
        qCInfo(lcHome).noquote() << "stage query failed:" << e.what();
        co_return;
    }
    // Only a connected answer changes anything; any other stage keeps the disconnected default.
    if (self && stage == VpnStage::connected)
        self->showConnected();
}

QCoro::Task<void> HomePageState::pressStartStop()
{
    QPointer<HomePageState> self(this);
    // Only a start checks the membership. An absent or unreadable stop time (nullopt) ends here
    // with at most a log line. A valid one connects, and an expired one opens the buy dialog.
    if (connectionStatus_ == ConnectionState::disconnected) {
        const std::optional<bool> valid = co_await homeService::membershipValid(userModel_, lcHome);
        if (!valid || !self)
            co_return;
        if (*valid)
            homeService::connect(stateCode(connectionStatus_), userModel_, allowedIps_, AppToaster::instance());
        else
            buyDialog();
        co_return;
    }
    // Connecting or connected go straight through: homeService::connect disconnects for connected
    // and does nothing for connecting.
    homeService::connect(stateCode(connectionStatus_), userModel_, allowedIps_, AppToaster::instance());
}

ModalOverlay *HomePageState::buyDialog()
{
    if (!page_)
        return nullptr;
    // The close callback needs the overlay that open() is still creating, so it captures a shared
    // slot filled in after open() returns. The QPointer in it turns null if the overlay is already
    // gone, and close() is then skipped.
    auto overlay = std::make_shared<QPointer<ModalOverlay>>();
    *overlay = LogoDialog::open(page_, QStringLiteral("已过期，去订购"), QStringLiteral("2"), [overlay] {
        if (*overlay)
            (*overlay)->close();
        router().goNamed(QStringLiteral("cart"));
    });
    return *overlay;
}

// ---------------------------------------------------------------------------

HomePage::HomePage(QWidget *parent) : PageFrame(false, parent)
{
    setObjectName(QStringLiteral("homePage"));
    auto *column = new QVBoxLayout(body());
    column->setContentsMargins(30, 16, 30, 24);
    column->setSpacing(0);
    column->addLayout(topRow());

    column->addStretch(1);
    // Constructed with zeros; the first rebuild sets it from the state.
    gauge_ = new CircleSpeed(0, 0, body());
    // The page's colour lies behind it: its frames repaint nothing else.
    gauge_->setBackdrop(theme::pageBackground);
    column->addWidget(gauge_, 0, Qt::AlignHCenter);

    // The callback goes through state_, which is null before the constructor finishes and after
    // the destructor runs, so a press then does nothing.
    auto *pass = new PassButton(QStringLiteral("开始加速"), [this] {
        if (state_)
            state_->pressStartStop();
    }, kButtonColour, 6, 46, 200, 40, body());
    startStop_ = pass->button();
    startStop_->setObjectName(QStringLiteral("startStopButton"));
    column->addWidget(pass, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // Created after every widget exists, since rebuild() writes into them; the explicit rebuild
    // draws the defaults before the record loads.
    state_ = new HomePageState(this);
    rebuild();
}

// The categories on the left; the membership and "订购套餐" on the right.
QHBoxLayout *HomePage::topRow()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(28);
    // One column per kCategories entry in array order; the stretch then pushes the member block
    // and order button to the right edge.
    for (int i = 0; i < int(std::size(kCategories)); ++i)
        row->addWidget(categoryItem(i, kCategories[i], body()));
    row->addStretch(1);
    row->addWidget(memberBlock());

    auto *order = new QPushButton(QStringLiteral("订购套餐"), body());
    order->setObjectName(QStringLiteral("orderButton"));
    order->setCursor(Qt::PointingHandCursor);
    order->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                        " border-radius: 6px; padding: 8px 14px; }")
                             .arg(kButtonColour.name()));
    // Opens the cart directly, without the membership check the start button makes.
    connect(order, &QPushButton::clicked, this, [] { router().goNamed(QStringLiteral("cart")); });
    row->addWidget(order);
    return row;
}

// The membership icon beside "会员详情 >" and the stop time.
QWidget *HomePage::memberBlock()
{
    auto *member = new QWidget(body());
    member->setObjectName(QStringLiteral("memberBlock"));
    auto *memberRow = new QHBoxLayout(member);
    memberRow->setContentsMargins(0, 0, 0, 0);
    memberRow->setSpacing(8);
    memberIcon_ = new QLabel(member);
    memberIcon_->setObjectName(QStringLiteral("memberIcon"));
    memberRow->addWidget(memberIcon_);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto *details = new QLabel(QStringLiteral("会员详情 >"), member);
    details->setTextFormat(Qt::PlainText);
    details->setObjectName(QStringLiteral("memberDetails"));
    details->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    // Its text is set by rebuild: "到期时间: " followed by the stop time, or by nothing when the
    // record has none.
    stopTime_ = new QLabel(member);
    stopTime_->setTextFormat(Qt::PlainText);
    stopTime_->setObjectName(QStringLiteral("stopTime"));
    stopTime_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,160); font-size: 12px;"));
    lines->addWidget(details);
    lines->addWidget(stopTime_);
    memberRow->addLayout(lines);
    return member;
}

HomePage::~HomePage()
{
    // The state goes first, so nothing it ends can reach a half-gone page.
    delete state_;
    // A changed emitted during teardown then reaches rebuild with a null state and returns without
    // touching widgets.
    state_ = nullptr;
}

void HomePage::rebuild()
{
    if (!state_)
        return;
    const HomePageState &s = *state_;
    // Gold while the stop time is not past or unknown, grey once compareStopTime reports it past.
    memberColor_ = s.accountValid() ? gold : grey;
    memberIcon_->setPixmap(icons::glyph(icons::member, 34, memberColor_, devicePixelRatioF()));
    const auto &stop = s.userModel().stopTime;
    stopTime_->setText(QStringLiteral("到期时间: ") + (stop ? *stop : QString()));
    gauge_->set(s.ringAngle(), s.connectionStatus());
    // Compares the state's number with the disconnected code; connecting and connected both show
    // "停止加速".
    const bool stopped = s.connectionStatus() == stateCode(ConnectionState::disconnected);
    startStop_->setText(stopped ? QStringLiteral("开始加速") : QStringLiteral("停止加速"));
}

} // namespace mirel
