/*
 * Shows the account's order history in a scroll list that stays hidden until orders arrive.
 * OrderPageState owns its HttpsClient, posts "user/order/list", and keeps the parsed orders,
 * emitting changed only when a reply parses fully. The page connects changed to rebuild before it
 * starts the request, so no result is missed. rebuild discards every row widget and builds one row
 * per order, each with an icon, the name line, the time and the amount. firstLine and amountText
 * are static, so a row's texts can be worked out without a page.
 */
#include "pages/order/orderPage.h"

#include "json/jsonFields.h"
#include "service/apiReply.h"
#include "json/jsonText.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mirel {

namespace {

// The article glyph, deep purple, cut to a circle.
class OrderIcon : public QWidget {
public:
    // The fixed 48 square matches the 48-pixel glyph that is drawn into it.
    explicit OrderIcon(QWidget *parent) : QWidget(parent) { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(rect());
        // Clipping to the ellipse of the widget's rect cuts the square glyph to a circle.
        p.setClipPath(circle);
        p.drawPixmap(0, 0, icons::named(QStringLiteral("article"), 48, QColor(0x67, 0x3A, 0xB7), devicePixelRatioF()));
    }
};

QString text(const std::optional<QString> &v)
{
    return v.value_or(QString());
}

QString number(const std::optional<qint64> &v)
{
    // An absent number gives empty text, never "0".
    return v ? QString::number(*v) : QString();
}

// One order's row: a 70-high line of icon, two vertically centred text lines and a right-aligned
// amount, then 10 of space and a 1-pixel divider. Plain text format shows any markup in the data
// literally, and the index in the object name tells rows apart.
QWidget *orderRow(int index, const OrderInfoModel &order, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("orderRow%1").arg(index));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *rowWidget = new QWidget(box);
    rowWidget->setFixedHeight(70);
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new OrderIcon(rowWidget));
    row->addSpacing(10);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(5);
    lines->addStretch(1);
    auto *first = new QLabel(OrderPage::firstLine(order), rowWidget);
    first->setObjectName(QStringLiteral("orderName"));
    first->setTextFormat(Qt::PlainText);
    first->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    auto *second = new QLabel(text(order.createTime), rowWidget);
    second->setObjectName(QStringLiteral("orderTime"));
    second->setTextFormat(Qt::PlainText);
    second->setStyleSheet(QStringLiteral("color: rgba(255,255,255,138);"));
    lines->addWidget(first, 0, Qt::AlignLeft);
    lines->addWidget(second, 0, Qt::AlignLeft);
    lines->addStretch(1);
    row->addLayout(lines, 1);
    auto *amount = new QLabel(OrderPage::amountText(order), rowWidget);
    amount->setObjectName(QStringLiteral("orderAmount"));
    amount->setTextFormat(Qt::PlainText);
    amount->setStyleSheet(QStringLiteral("color: white; font-size: 18px; font-weight: 600;"));
    row->addWidget(amount, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(rowWidget);
    column->addSpacing(10);
    // The separator begins 50 from the left edge.
    auto *line = new QHBoxLayout;
    line->setContentsMargins(50, 0, 0, 0);
    auto *divider = new QWidget(box);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,31);"));
    line->addWidget(divider);
    column->addLayout(line);
    return box;
}

} // namespace

OrderPageState::OrderPageState(QObject *parent) : QObject(parent) {}

QCoro::Task<void> OrderPageState::getOrderList()
{
    // this is wrapped in a QPointer so that load can find out whether the state was destroyed
    // while the request was pending.
    return load(QPointer<OrderPageState>(this));
}

QCoro::Task<void> OrderPageState::load(QPointer<OrderPageState> self)
{
    if (!self)
        co_return;
    const HttpReply reply = co_await self->client_.post(QStringLiteral("user/order/list"));
    // Checked again after the await: the page and its state may be gone by the time the reply
    // comes.
    if (!self)
        co_return;
    const std::optional<QJsonObject> envelope = successEnvelope(reply);
    if (!envelope)
        co_return;
    // fromJson may throw; orderList_ is then untouched and changed is not emitted.
    try {
        const OrderModel model = OrderModel::fromJson(*envelope);
        self->orderList_ = *model.data;
    } catch (const std::exception &) {
        co_return; // one order that does not read leaves the page as it was
    }
    emit self->changed();
}

OrderPage::OrderPage(QWidget *parent) : PageFrame(true, parent), state_(new OrderPageState(this))
{
    setObjectName(QStringLiteral("orderPage"));
    auto *layout = new QVBoxLayout(body());
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = PageFrame::seeThroughScroll(QStringLiteral("orderList"), body());
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(0);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(0);
    column->addLayout(rows_);
    column->addStretch(1);
    list_->setWidget(content);
    layout->addWidget(list_);
    // Hidden until rebuild finds at least one order.
    list_->hide();

    // Connected before the request starts, so the change signal cannot be missed.
    connect(state_, &OrderPageState::changed, this, &OrderPage::rebuild);
    state_->getOrderList();
}

QString OrderPage::firstLine(const OrderInfoModel &order)
{
    // mealCount 3 with mealCompany "x" gives "3x"; an absent count leaves just the company text.
    const QString count = number(order.mealCount) + text(order.mealCompany);
    const QString name = text(order.name);
    // With no name, the line is a single space and the count, e.g. " 3x".
    if (name.isEmpty())
        return QStringLiteral(" ") + count;
    // A name may be a JSON object of translations, of which only "zh_CN" is read; a name that is
    // not an object, such as "Tea", is shown as it stands.
    const std::optional<QJsonValue> decoded = jsonText::decode(name.toUtf8());
    QString shown;
    if (decoded && decoded->isObject()) {
        const QJsonValue entry = decoded->toObject().value(QStringLiteral("zh_CN"));
        // A non-string entry shows as its JSON text, e.g. 5 as "5"; a missing or null entry leaves
        // shown empty, so the line begins with two spaces.
        if (entry.isString())
            shown = entry.toString();
        else if (!entry.isUndefined() && !entry.isNull())
            shown = QString::fromUtf8(jsonText::encode(entry));
    } else {
        shown = name; // a plain name is shown as it stands
    }
    return shown + QStringLiteral("  ") + count;
}

QString OrderPage::amountText(const OrderInfoModel &order)
{
    // paymentAmount 30 gives "30.00"; an absent amount gives ".00".
    return number(order.paymentAmount) + QStringLiteral(".00");
}

void OrderPage::rebuild()
{
    // takeAt(0) returns null once the layout is empty; both the row widget and its layout item are
    // deleted.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<OrderInfoModel> &orders = state_->orderList();
    for (int i = 0; i < orders.size(); ++i)
        rows_->addWidget(orderRow(i, orders.at(i), list_->widget()));
    list_->setVisible(!orders.isEmpty());
}

} // namespace mirel
