/*
 * Drives the plan shop page. CartPageState fetches the plan list, a payment QR code for the
 * selected plan, the first notice and the stored account, and emits changed after updating them.
 * CartPage builds its widgets once; on each changed it refills the account labels, rebuilds every
 * plan tile and shows either the spinner or the code. The coroutines hold the state through a
 * QPointer and stop once it has been destroyed during an await. A tile tap selects its plan,
 * rebuilds the tiles and asks for a new code, and only the newest code reply and decode are
 * applied.
 */
#include "pages/cart/cartPage.h"

#include "json/jsonFields.h"
#include "models/userDisplayName.h"
#include "pages/help/contentPage.h"
#include "pages/help/noticeService.h"
#include "service/apiReply.h"
#include "service/appSettings.h"
#include "service/pictures.h"
#include "json/jsonText.h"
#include "service/userInfoServer.h"
#include "widgets/RefresWidget.h"
#include "widgets/avatar.h"
#include "widgets/dialogHost.h"
#include "widgets/icons.h"
#include "widgets/notifier.h"
#include "widgets/spinner.h"
#include "widgets/tapArea.h"
#include "widgets/toast.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace mirel {

// ---- state ----

CartPageState::CartPageState(Toaster &toaster, QObject *parent)
    : QObject(parent), isLoading(new BoolNotifier(true, this)), toaster_(toaster)
{
}

// A name that is not JSON text of an object with a text "zh_CN" shows as empty.
QString CartPageState::planName(const CartModel &plan)
{
    return jsonFields::zhCnName(plan.name).value_or(QString());
}

QString CartPageState::helpNoticeId() const
{
    // A text cid is used as it is; any other value, such as the number 12, becomes its JSON text
    // "12".
    const QJsonValue cid = firstNotice.value(QStringLiteral("cid"));
    if (cid.isString())
        return cid.toString();
    return QString::fromUtf8(jsonText::encode(cid)); // a missing one as "null"
}

void CartPageState::getUserModelInfo()
{
    // The record is read synchronously, and on success changed lets the page refill the name,
    // expiry and avatar.
    const QJsonObject stored = UserInfoServer::getUserInfo();
    if (stored.isEmpty())
        return;
    try {
        userModel = UserInfoModel::fromJson(stored);
    } catch (const std::exception &) {
        return; // an unreadable record leaves the empty one
    }
    emit changed();
}

QCoro::Task<void> CartPageState::loadData()
{
    // Each public entry point starts a coroutine with a guarded pointer to this state, so the
    // coroutine can tell when the state is gone.
    return runLoad(QPointer<CartPageState>(this));
}

QCoro::Task<void> CartPageState::getCartInfo()
{
    return fetchPlans(QPointer<CartPageState>(this));
}

QCoro::Task<void> CartPageState::getAliQrcode()
{
    return fetchQr(QPointer<CartPageState>(this));
}

QCoro::Task<void> CartPageState::getNoticeFisrtCid()
{
    return fetchFirstNotice(QPointer<CartPageState>(this));
}

QCoro::Task<void> CartPageState::runLoad(QPointer<CartPageState> self)
{
    if (!self)
        co_return;
    // loadsRunning_ counts loads still in progress; the toast below waits until it is back at
    // zero.
    ++self->loadsRunning_;
    // Plans are awaited first because the QR request reads the selection that fetchPlans sets.
    co_await fetchPlans(self);
    if (!self)
        co_return;
    // The code and notice requests start without being awaited, so loading ends once the plans are
    // in, and those requests update the page later on their own.
    self->getAliQrcode();
    self->getNoticeFisrtCid();
    --self->loadsRunning_;
    self->isLoading->setValue(false);
    // fetchPlans emits nothing, so this changed is what rebuilds the tiles from the new list.
    emit self->changed();
    // A refresh asked for during a load shows its toast once, after a load ends with no other
    // still running.
    if (self->toastAfterLoad_ && self->loadsRunning_ == 0) {
        self->toastAfterLoad_ = false;
        self->toaster_.show(QStringLiteral("更新成功"));
    }
}

QCoro::Task<void> CartPageState::fetchPlans(QPointer<CartPageState> self)
{
    if (!self)
        co_return;
    try {
        self->cartList.clear(); // no rebuild: the tiles stay until the load ends
        // Bodies are built outside the co_await: GCC 12 cannot keep a braced
        // list's literals there.
        const JsonMap body{{"id", AppSettings::current().planCatalogueId}};
        const HttpReply reply = co_await self->client_.post(QStringLiteral("shop/list"), body);
        if (!self)
            co_return;
        // A reply that is not a success, or whose data is not an array, leaves the list empty and
        // the selection fields as they were.
        const std::optional<QJsonValue> data = successData(reply);
        if (!data || !data->isArray())
            co_return;
        QList<Plan> plans;
        for (const QJsonValue &element : data->toArray()) {
            // A non-object element drops the whole list, just as an unreadable plan does through
            // the catch below.
            if (!element.isObject())
                co_return;
            // Each plan is shared, so a tile and the list hold the same object, and indexOf finds
            // it by pointer.
            plans.append(std::make_shared<const CartModel>(CartModel::fromJson(element.toObject())));
        }
        if (plans.isEmpty())
            co_return;
        self->cartList.append(plans);
        // The first plan is selected whenever a list arrives, replacing any earlier choice.
        self->select(plans.first());
        self->selectedIndex = 0;
    } catch (const std::exception &) {
        // One plan that does not read leaves the whole list empty.
    }
}

QCoro::Task<void> CartPageState::fetchQr(QPointer<CartPageState> self)
{
    if (!self)
        co_return;
    const quint64 number = ++self->qrRequests_;
    // "money" is the price times 100, so a plan priced 30 is sent as 3000.
    const JsonMap body{{"subject", subjectPrefix + self->selectedName},
                       {"shop_id", self->selectedId},
                       {"money", self->selectedPrice * 100}};
    const HttpReply reply = co_await self->client_.post(QStringLiteral("user/alipay/qrcode"), body);
    // Only the answer for the selection asked last is shown, so the code on
    // screen never names a plan other than the latest one asked for.
    if (!self || number != self->qrRequests_)
        co_return;
    const std::optional<QJsonValue> data = successData(reply);
    if (!data)
        co_return;
    const QJsonValue qrcode = data->toObject().value(QStringLiteral("qrcode"));
    if (!qrcode.isString())
        co_return;
    // Decoding is strict, so text with characters outside the base64 alphabet gives no result
    // rather than partial bytes.
    const auto decoded = QByteArray::fromBase64Encoding(qrcode.toString().toLatin1(),
                                                        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        co_return; // not base64 text
    // Decoded once, off the window's thread; the answer is applied with its
    // picture, unless a later answer has come meanwhile.
    const quint64 decode = ++self->qrDecodes_;
    CartPageState *state = self.data();
    pictures::decode(*decoded, state, [state, decode, bytes = *decoded](const QImage &picture) {
        if (decode != state->qrDecodes_)
            return;
        // qrReady stays true once any code has been shown, so after a new selection the old
        // picture remains until the new one arrives.
        state->qrImage = bytes;
        state->qrPicture = picture;
        state->qrReady = true;
        emit state->changed();
    });
}

QCoro::Task<void> CartPageState::fetchFirstNotice(QPointer<CartPageState> self)
{
    if (!self)
        co_return;
    const std::optional<QJsonArray> list = co_await noticeService::getNoticeList(self->client_, 1, 1000);
    if (!self)
        co_return;
    // A failed request, an empty list or a first entry that is not an object keeps the previous
    // notice.
    if (!list || list->isEmpty() || !list->first().isObject())
        co_return;
    self->firstNotice = list->first().toObject();
    emit self->changed();
}

void CartPageState::select(const Plan &plan)
{
    // Copies what the QR request needs, so the request does not depend on the list, which
    // fetchPlans clears.
    selectedId = plan->id;
    selectedName = planName(*plan);
    selectedPrice = plan->price;
}

bool CartPageState::isCartSelected(const Plan &plan) const
{
    // A plan not in the list has index -1 and so is never selected while selectedIndex is 0 or
    // more.
    return cartList.indexOf(plan) == selectedIndex;
}

int CartPageState::getCartIndex(const Plan &plan)
{
    // The plan is selected as a side effect; a plan not in the list still sets the selection
    // fields but returns -1.
    select(plan);
    return int(cartList.indexOf(plan));
}

void CartPageState::selectPlan(const Plan &plan)
{
    // changed comes before the QR request so the tiles show the new choice at once while the code
    // loads.
    selectedIndex = getCartIndex(plan);
    emit changed();
    getAliQrcode();
}

void CartPageState::refresh()
{
    // When loadRunning() reports a load, none starts here; the flag makes the load already in
    // progress show the toast when it ends.
    toastAfterLoad_ = true;
    if (!loadRunning())
        loadData();
}

// ---- widgets ----

PlanNameLabel::PlanNameLabel(const QString &name, QWidget *parent) : QLabel(name, parent)
{
    setObjectName(QStringLiteral("planName"));
    setTextFormat(Qt::PlainText);
    // Any width the tile gives: a long name asks for no more than that.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString PlanNameLabel::shownText() const
{
    // The text is cut with an ellipsis to the label's inner width, so a long name in a narrow tile
    // ends in "…".
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void PlanNameLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Painted by hand so the elided text, not the full name, is drawn on a single line.
    style()->drawItemText(&p, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(), shownText(),
                          foregroundRole());
}

namespace {

const QColor kSelected{0x70, 0x41, 0xC8};

class PlanTile : public TapArea {
public:
    PlanTile(int index, const Plan &plan, bool selected, std::function<void()> onTap, QWidget *parent)
        : TapArea(std::move(onTap), parent), plan_(plan), selected_(selected)
    {
        setObjectName(QStringLiteral("planTile%1").arg(index));
        // The "selected" property lets a style sheet tell chosen tiles apart.
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(6);
        auto *name = new PlanNameLabel(CartPageState::planName(*plan_), this);
        name->setStyleSheet(QStringLiteral("color: white; font-size: 18px; font-weight: bold;"));
        auto *org = new QLabel(QStringLiteral("原价需¥%1元").arg(plan_->orgPrice), this);
        org->setTextFormat(Qt::PlainText);
        org->setObjectName(QStringLiteral("planOrgPrice"));
        org->setStyleSheet(QStringLiteral("color: rgba(255,255,255,153); font-size: 13px;"));
        auto *priceRow = new QHBoxLayout;
        priceRow->setSpacing(2);
        auto *yuan = new QLabel(QStringLiteral("¥"), this);
        yuan->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
        auto *price = new QLabel(QString::number(plan_->price), this);
        price->setTextFormat(Qt::PlainText);
        price->setObjectName(QStringLiteral("planPrice"));
        price->setStyleSheet(QStringLiteral("color: white; font-size: 30px; font-weight: bold;"));
        priceRow->addWidget(yuan, 0, Qt::AlignBottom);
        priceRow->addWidget(price, 0, Qt::AlignBottom);
        priceRow->addStretch(1);
        column->addWidget(name);
        column->addWidget(org);
        column->addStretch(1);
        column->addLayout(priceRow);
    }

    bool selected() const { return selected_; }

protected:
    // Paints only the background: a rounded rectangle in kSelected when chosen and black
    // otherwise, with the labels painting on top.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(selected_ ? kSelected : QColor(Qt::black));
        p.drawRoundedRect(rect(), 20, 20);
    }

private:
    Plan plan_;
    bool selected_;
};

QLabel *panelText(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: white;"));
    return l;
}

QPushButton *panelLink(const QString &name, const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: #2196F3; }"));
    return b;
}

QToolButton *roundButton(const QString &name, int size, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setFixedSize(size, size);
    // A radius of half the size makes the button round; a size of 46 gives a radius of 23.
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: %1px; background: rgba(255,255,255,20); }"
                                    "QToolButton:pressed { background: rgba(255,255,255,46); }")
                         .arg(size / 2));
    return b;
}

} // namespace

// Two columns of tiles 1.4 times as wide as high, 20 apart across and 40
// down, as tall as its rows.
class PlanGrid : public QWidget {
public:
    static constexpr int columns = 2;
    static constexpr int gapAcross = 20;
    static constexpr int gapDown = 40;
    static constexpr qreal ratio = 1.4;

    explicit PlanGrid(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("planGrid"));
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setTiles(QList<QWidget *> tiles)
    {
        // A tap on a tile rebuilds the grid from inside that tile's handler.
        for (QWidget *old : tiles_) {
            // Hiding at once but deleting later lets the tapped tile's handler finish before its
            // widget goes.
            old->hide();
            old->deleteLater();
        }
        tiles_ = std::move(tiles);
        for (QWidget *t : tiles_)
            t->show();
        place();
        updateGeometry();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Rounded up, so 3 tiles need 2 rows.
        const int rows = int((tiles_.size() + columns - 1) / columns);
        if (rows == 0)
            return 0;
        // For width 500, the tile width is (500 - 20) / 2 = 240 and its height is qRound(240 /
        // 1.4) = 171, so 3 tiles need 2 × 171 + 40 = 382.
        return rows * tileHeight(width) + (rows - 1) * gapDown;
    }
    QSize sizeHint() const override { return {500, heightForWidth(500)}; }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }

private:
    static int tileWidth(int width) { return (width - gapAcross * (columns - 1)) / columns; }
    static int tileHeight(int width) { return qRound(tileWidth(width) / ratio); }

    void place()
    {
        const int w = tileWidth(width());
        const int h = tileHeight(width());
        // Tile i goes to column i % 2 and row i / 2; at width 500, tile 3 sits at (260, 211).
        for (int i = 0; i < tiles_.size(); ++i)
            tiles_[i]->setGeometry((i % columns) * (w + gapAcross), (i / columns) * (h + gapDown), w, h);
        // A fixed height keeps the scroll content exactly as tall as the rows at the current
        // width.
        setFixedHeight(heightForWidth(width()));
    }

    QList<QWidget *> tiles_;
};

// With no toaster given, the app-wide one is used.
CartPage::CartPage(QWidget *parent, Toaster *toaster)
    : PageFrame(false, parent), state_(new CartPageState(toaster ? *toaster : AppToaster::instance(), this))
{
    setObjectName(QStringLiteral("cartPage"));

    auto *scroll = PageFrame::seeThroughScroll(QStringLiteral("cartScroll"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 0, 40, 20);
    column->setSpacing(0);
    // accountRow, plansRow and paymentPanel create every widget that rebuild touches, so they must
    // run before the first rebuild.
    column->addLayout(accountRow(content));
    column->addSpacing(50);
    column->addLayout(plansRow(content));
    column->addStretch(1);
    scroll->setWidget(content);

    auto *bodyLayout = new QVBoxLayout(body());
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    // The refresh wrapper is given isLoading, which starts true and is set false when runLoad
    // ends.
    bodyLayout->addWidget(new RefresWidget(state_->isLoading, scroll, body()));

    connect(state_, &CartPageState::changed, this, &CartPage::rebuild);
    // The first rebuild runs with the empty state, showing the spinner and no tiles. loadData then
    // starts fetching, and getUserModelInfo may emit changed at once.
    rebuild();
    state_->loadData();
    state_->getUserModelInfo();
}

// Top row: avatar, name and expiry on the left; refresh on the right.
QHBoxLayout *CartPage::accountRow(QWidget *content)
{
    auto *top = new QHBoxLayout;
    auto *head = roundButton(QStringLiteral("avatarButton"), 46, content);
    auto *headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(6, 6, 6, 6);
    avatar_ = new Avatar(QStringLiteral("reddit"), head);
    avatar_->setObjectName(QStringLiteral("weixinHead"));
    // The avatar lets clicks pass through so the round button under it receives them.
    avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
    headLayout->addWidget(avatar_);
    top->addWidget(head);
    top->addSpacing(10);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    name_ = new QLabel(content);
    name_->setObjectName(QStringLiteral("displayName"));
    name_->setTextFormat(Qt::PlainText);
    name_->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    expiry_ = new QLabel(content);
    expiry_->setObjectName(QStringLiteral("expiry"));
    expiry_->setTextFormat(Qt::PlainText);
    expiry_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,153);"));
    lines->addWidget(name_);
    lines->addWidget(expiry_);
    top->addLayout(lines);
    top->addStretch(1);
    auto *refresh = roundButton(QStringLiteral("refreshButton"), 40, content);
    refresh->setIcon(QIcon(icons::named(QStringLiteral("refresh"), 24, Qt::white, 2.0)));
    refresh->setIconSize(QSize(24, 24));
    connect(refresh, &QToolButton::clicked, state_, &CartPageState::refresh);
    top->addWidget(refresh);
    return top;
}

// The grid and, 20 to its right, the payment panel.
QHBoxLayout *CartPage::plansRow(QWidget *content)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(20);
    grid_ = new PlanGrid(content);
    row->addWidget(grid_, 1, Qt::AlignTop);
    row->addWidget(paymentPanel(content), 0, Qt::AlignTop);
    return row;
}

QWidget *CartPage::paymentPanel(QWidget *content)
{
    auto *panel = new QWidget(content);
    panel->setObjectName(QStringLiteral("paymentPanel"));
    panel->setFixedWidth(200);
    auto *panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(0, 0, 0, 0);
    panelColumn->setSpacing(8);
    panelColumn->addWidget(panelText(QStringLiteral("支付方式"), panel));
    panelColumn->addWidget(qrBox(panel), 0, Qt::AlignHCenter);
    panelColumn->addWidget(panelText(QStringLiteral("使用支付宝扫码付款"), panel));
    auto *help = panelLink(QStringLiteral("helpLink"), QStringLiteral("遇到问题？戳这里"), panel);
    // The help notice id is read at click time, since the first notice arrives after the page is
    // built.
    connect(help, &QPushButton::clicked, this, [this] { openNotice(state_->helpNoticeId()); });
    panelColumn->addWidget(help);
    panelColumn->addWidget(panelText(QStringLiteral("开通会员既同意"), panel));
    auto *agreement = panelLink(QStringLiteral("agreementLink"), QStringLiteral("《自动续费服务协议》"), panel);
    connect(agreement, &QPushButton::clicked, this,
            [this] { openNotice(AppSettings::current().agreementNoticeId); });
    panelColumn->addWidget(agreement);
    panelColumn->addStretch(1);
    return panel;
}

// A spinner while the QR code loads, then the code itself.
QWidget *CartPage::qrBox(QWidget *panel)
{
    auto *box = new QWidget(panel);
    qrStack_ = new QStackedLayout(box);
    auto *waiting = new QWidget(box);
    auto *waitingColumn = new QVBoxLayout(waiting);
    waitingColumn->setContentsMargins(0, 40, 0, 0);
    auto *qrSpinner = new Spinner(waiting);
    qrSpinner->setObjectName(QStringLiteral("qrSpinner"));
    waitingColumn->addWidget(qrSpinner, 0, Qt::AlignHCenter | Qt::AlignTop);
    qrStack_->addWidget(waiting);
    auto *picture = new QWidget(box);
    // The picture page holds the 180 × 160 label plus its 20 empty rows, and rebuild scales the
    // code to exactly that label size.
    picture->setFixedSize(180, 180);
    qr_ = new QLabel(picture);
    qr_->setObjectName(QStringLiteral("qrImage"));
    qr_->setGeometry(0, 20, 180, 160); // the top 20 stay empty
    qrStack_->addWidget(picture);
    return box;
}

void CartPage::openNotice(const QString &cid)
{
    DialogOptions options;
    options.maxSize = dialogSizes::notice;
    // Each click opens a new ContentPage for the given cid in a modal overlay capped at the notice
    // size.
    ModalOverlay::open(this, new ContentPage(cid), options);
}

void CartPage::rebuild()
{
    const UserInfoModel &user = state_->userModel;
    // All account fields are refreshed on every changed, whatever caused it.
    name_->setText(userDisplayName(user));
    expiry_->setText(QStringLiteral("到期时间: ") + user.stopTime.value_or(QString()));
    const QString head = user.weixinInfo ? user.weixinInfo->headimgurl.value_or(QString()) : QString();
    avatar_->setUrl(head);

    QList<QWidget *> tiles;
    for (int i = 0; i < state_->cartList.size(); ++i) {
        const Plan &plan = state_->cartList.at(i);
        // The handler captures the shared plan rather than the index, so a tap still names its
        // plan after the list is rebuilt.
        tiles.append(new PlanTile(i, plan, state_->isCartSelected(plan), [this, plan] { state_->selectPlan(plan); },
                                  grid_));
    }
    // Tiles are made fresh on each rebuild, and setTiles disposes of the previous ones.
    grid_->setTiles(std::move(tiles));

    if (state_->qrReady) {
        const QImage &img = state_->qrPicture;
        if (!img.isNull()) {
            // Scaled to cover 180 x 160.
            const qreal dpr = devicePixelRatioF();
            // At device pixel ratio 2, a 400 × 400 code scales to 360 × 360; the middle 360 × 320
            // is then kept, dropping 20 rows at the top and 20 at the bottom.
            QImage cover = img.scaled(QSize(180, 160) * dpr, Qt::KeepAspectRatioByExpanding, Qt::FastTransformation);
            cover = cover.copy((cover.width() - qRound(180 * dpr)) / 2, (cover.height() - qRound(160 * dpr)) / 2,
                               qRound(180 * dpr), qRound(160 * dpr));
            QPixmap pm = QPixmap::fromImage(cover);
            // The pixel ratio makes the label show the 360 × 320 pixmap at a logical size of 180 ×
            // 160.
            pm.setDevicePixelRatio(dpr);
            qr_->setPixmap(pm);
        } else {
            qr_->clear(); // not a picture: the box stays empty
        }
        qrStack_->setCurrentIndex(1);
    } else {
        // Index 0 is the spinner, shown until a code has arrived once.
        qrStack_->setCurrentIndex(0);
    }
}

} // namespace mirel
