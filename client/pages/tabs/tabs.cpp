/*
 * Builds the main window's left bar and the area beside it where routed pages go. Each of the
 * three tabs is a hand-drawn TabColumn made from the kTabs table. A tap asks the router for that
 * tab's named route. The highlight moves only when setTopIndex is called, with an index that
 * topIndexFor can derive from a location. An optional settings menu comes from a shared factory
 * seam, read once while the bar is built.
 */
#include "pages/tabs/tabs.h"

#include "router/router.h"
#include "widgets/icons.h"
#include "widgets/pageFrame.h"
#include "widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace mirel {

namespace {
struct TabDef {
    const char *label;
    const char *icon;
    const char *route;
};
// Rows are indexed 0 to 2. The constructor, topIndexFor and the tap handler all read them by that
// index, so this order fixes which tab is which.
const TabDef kTabs[] = {
    {"加速", "bolt", "home"},
    {"订阅", "shopping_cart", "cart"},
    {"个人中心", "manage_accounts", "user"},
};
} // namespace

TabColumn::TabColumn(int index, QString label, QString icon, bool selected, QWidget *parent)
    : QWidget(parent), index_(index), label_(std::move(label)), icon_(std::move(icon)), selected_(selected)
{
    setObjectName(QStringLiteral("tab%1").arg(index));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void TabColumn::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

QColor TabColumn::color() const
{
    return selected_ ? theme::tabSelected : theme::tabUnselected;
}

QSize TabColumn::sizeHint() const
{
    QFont f = font();
    f.setBold(true);
    // The width is the bar's fixed 100. The height is the 40-pixel ring, a 5-pixel gap and one
    // line of bold text, e.g. 40 + 5 + 17 = 62 for a 17-pixel font.
    return QSize(100, 40 + 5 + QFontMetrics(f).height());
}

void TabColumn::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = color();
    // The ring is centred across the column: at width 100 it spans x 30 to 70. Shrinking it by 1
    // keeps the 2-pixel pen inside, and the 28-pixel icon then starts at (36, 6).
    const QRectF circle((width() - 40) / 2.0, 0, 40, 40);
    p.setPen(QPen(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    const QPixmap icon = icons::named(icon_, 28, c, devicePixelRatioF());
    p.drawPixmap(QPointF(circle.center().x() - 14, circle.center().y() - 14), icon);
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    p.setPen(c);
    p.drawText(QRect(0, 45, width(), height() - 45), Qt::AlignHCenter | Qt::AlignTop, label_);
}

void TabColumn::mouseReleaseEvent(QMouseEvent *event)
{
    // Emits only when the left button is released inside the column, so pressing and then dragging
    // off gives no tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit tapped(index_);
}

// ---------------------------------------------------------------------------

Tabs::Tabs(int topIndex, QWidget *parent) : QWidget(parent), topIndex_(topIndex)
{
    setObjectName(QStringLiteral("tabs"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *scroll = PageFrame::seeThroughScroll(QStringLiteral("tabBar"), this);
    scroll->setFixedWidth(100);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto *bar = new QWidget;
    auto *column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 20, 0, 20);
    column->setSpacing(24);

    auto *logo = new QLabel(bar);
    logo->setObjectName(QStringLiteral("logo"));
    initAssets();
    logo->setPixmap(QPixmap(QStringLiteral(":/assets/img/logo2.png"))
                        .scaled(QSize(50, 50) * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                                Qt::SmoothTransformation));
    logo->setFixedSize(50, 50);
    logo->setScaledContents(true);
    column->addWidget(logo, 0, Qt::AlignHCenter);

    for (int i = 0; i < 3; ++i)
        column->addWidget(buildColumn(i, QString::fromUtf8(kTabs[i].label), QString::fromLatin1(kTabs[i].icon)), 0,
                          Qt::AlignHCenter);
    column->addStretch(1);

    // The seam is read only here, so a factory set after this bar is built never reaches it. No
    // factory, or one that returns null, leaves the bar without a menu.
    if (const MenuFactory &make = menuFactorySeam().get()) {
        if (QWidget *menu = make(bar)) {
            menu->setObjectName(QStringLiteral("setMenu"));
            column->addWidget(menu, 0, Qt::AlignHCenter);
        }
    }
    scroll->setWidget(bar);
    row->addWidget(scroll);

    pageArea_ = new QWidget(this);
    pageArea_->setObjectName(QStringLiteral("shellPageArea"));
    auto *stack = new QStackedLayout(pageArea_);
    // StackAll keeps every widget added to the area visible at once, layered over each other.
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    row->addWidget(pageArea_, 1);
}

int Tabs::topIndexFor(const QString &location)
{
    const QString path = Router::pathOf(location);
    for (int i = 0; i < 3; ++i) {
        // Compares the path to "/" plus the route, e.g. "/cart" gives 1. A result of -1 passed to
        // setTopIndex deselects every tab.
        if (path == QLatin1Char('/') + QLatin1String(kTabs[i].route))
            return i;
    }
    return -1;
}

void Tabs::setTopIndex(int index)
{
    topIndex_ = index;
    for (TabColumn *c : columns_)
        c->setSelected(c->index() == index);
}

TabColumn *Tabs::column(int index) const
{
    return index >= 0 && index < columns_.size() ? columns_[index] : nullptr;
}

TabColumn *Tabs::buildColumn(int index, const QString &label, const QString &icon)
{
    auto *c = new TabColumn(index, label, icon, index == topIndex_, this);
    // The handler only navigates, looking the route up in kTabs by the tapped index; the selection
    // itself changes only through setTopIndex.
    connect(c, &TabColumn::tapped, this, [](int i) { router().goNamed(QString::fromLatin1(kTabs[i].route)); });
    columns_.append(c);
    return c;
}

Seam<Tabs::MenuFactory> &Tabs::menuFactorySeam()
{
    // One seam shared by every Tabs, created on first use.
    static Seam<MenuFactory> s;
    return s;
}

void Tabs::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Only the 100-pixel bar strip is filled; the page area gets no background from here.
    p.fillRect(QRect(0, 0, 100, height()), theme::barBackground);
}

} // namespace mirel
