// The order history: rows as the server gives them, blank on any failure.
#include "pages/order/orderPage.h"

#include "shopFixture.h"

#include <QPointer>
#include <QScrollArea>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// Starts from fixed id, payment type, shop, status and currency values. The given fields override
// or add keys, so order({{"status", "2"}}) changes only status.
QJsonObject order(QJsonObject fields)
{
    QJsonObject o{{"id", "o"}, {"payment_type", "alipay"}, {"shop_id", "p"}, {"status", "1"}, {"currency", "CNY"}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// The name is a JSON string of per-locale names; the zh_CN entry is the one shown.
const QString kMonthly = R"({"zh_CN":"月度会员","en_US":"Monthly"})";

} // namespace

TEST(OrderPage, RowsShowNameCountUnitTimeAndAmount)
{
    struct Case {
        QJsonObject order;
        QString first;
        QString amount;
        QString time;
    };
    // The first label is the name, two spaces, then the count and unit. An empty name leaves a
    // single space, and a name without zh_CN shows nothing but keeps the two spaces. A plain name
    // shows as it is. Amounts take two decimals, and a missing or null amount shows ".00".
    const Case cases[] = {
        {order({{"name", kMonthly}, {"meal_count", 30}, {"meal_company", "天"}, {"payment_amount", 30},
                {"create_time", "2026-12-01 20:15:42"}}),
         "月度会员  30天", "30.00", "2026-12-01 20:15:42"},
        {order({{"name", ""}, {"meal_count", 90}, {"meal_company", "天"}, {"payment_amount", 88}}), " 90天", "88.00", ""},
        {order({{"meal_count", 7}, {"meal_company", "天"}}), " 7天", ".00", ""},
        {order({{"name", QJsonValue::Null}, {"payment_amount", QJsonValue::Null}}), " ", ".00", ""},
        {order({{"name", R"({"en_US":"Yearly"})"}, {"meal_count", 365}, {"meal_company", "天"}}), "  365天", ".00", ""},
        {order({{"name", "年卡"}, {"meal_count", 1}, {"meal_company", "年"}}), "年卡  1年", ".00", ""},
    };
    QJsonArray list;
    for (const Case &c : cases)
        list.append(c.order);
    ShopFixture f;
    f.api.route("POST", "/api/user/order/list", FakeApi::envelope(0, "ok", list));
    auto *page = f.show(new OrderPage);
    ASSERT_TRUE(waitUntil([&] { return page->state()->orderList().size() == int(std::size(cases)); }));
    // The order list is requested with an empty body.
    EXPECT_TRUE(f.sent("user/order/list").first().body.isEmpty()) << "no body";
    EXPECT_TRUE(page->list()->isVisible());
    int previousY = -1;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        QWidget *row = page->findChild<QWidget *>(QString("orderRow%1").arg(i));
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(labelText(row, "orderName"), cases[i].first) << i;
        EXPECT_EQ(labelText(row, "orderAmount"), cases[i].amount) << i;
        EXPECT_EQ(labelText(row, "orderTime"), cases[i].time) << i;
        // Each row lies below the previous one, keeping the answer's order.
        EXPECT_GT(row->y(), previousY) << "the answer's order: " << i;
        previousY = row->y();
    }
    // Inset 40 on every side.
    EXPECT_EQ(page->findChild<QWidget *>("orderRow0")->x(), 40);
    EXPECT_EQ(page->findChild<QWidget *>("orderRow0")->y(), 40);
}

TEST(OrderPage, StaysBlankWithoutOrdersOrOnAnyFailure)
{
    QJsonObject fraction = order({{"name", kMonthly}, {"payment_amount", 30}});
    // The compact text is edited so the amount reaches the page as 29.5, a non-integer number.
    const QByteArray fractionText =
        QJsonDocument(QJsonObject{{"code", 0}, {"data", QJsonArray{fraction}}}).toJson(QJsonDocument::Compact)
            .replace("\"payment_amount\":30", "\"payment_amount\":29.5");
    struct Case {
        const char *what;
        FakeResponse answer;
    };
    // Every case must leave the page blank: no rows, a hidden list and no spinner. These include
    // an empty list, a nonzero code, a fractional amount, a count as text, a non-object element,
    // missing or object-shaped data, HTTP 500 and a dropped connection.
    const Case cases[] = {
        {"no orders", FakeApi::envelope(0, "ok", QJsonArray{})},
        {"code 1", FakeApi::envelope(1, "no", QJsonArray{fraction})},
        {"a fraction amount", FakeApi::text(200, fractionText, "application/json")},
        {"a count as text", FakeApi::envelope(0, "ok", QJsonArray{order({{"meal_count", "30"}})})},
        {"an element that is not an object", FakeApi::envelope(0, "ok", QJsonArray{fraction, 3})},
        {"no data", FakeApi::envelope(0, "ok")},
        {"data an object", FakeApi::envelope(0, "ok", QJsonObject{{"list", QJsonArray{fraction}}})},
        {"status 500", FakeApi::json(500, QJsonObject{{"code", 0}, {"data", QJsonArray{fraction}}})},
        {"no answer", FakeApi::closeConnection()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        f.api.route("POST", "/api/user/order/list", c.answer);
        auto *page = f.show(new OrderPage);
        ASSERT_TRUE(f.waitFor("user/order/list", 1));
        spin(300ms);
        EXPECT_TRUE(page->state()->orderList().isEmpty());
        EXPECT_FALSE(page->list()->isVisible());
        EXPECT_FALSE(page->findChild<QWidget *>("orderRow0"));
        EXPECT_FALSE(page->findChild<QWidget *>("spinner")) << "no spinner either";
    }
}

TEST(OrderPage, AnAnswerAfterTheDialogClosedIsDropped)
{
    ShopFixture f;
    // The 300 ms delay lets the page be deleted first, and the 600 ms spin lets the late answer
    // arrive on nothing.
    f.api.route("POST", "/api/user/order/list", FakeApi::delayed(FakeApi::envelope(0, "ok", fakeShop::orders()), 300ms));
    QPointer<OrderPage> page = f.show(new OrderPage);
    ASSERT_TRUE(f.waitFor("user/order/list", 1));
    delete page;
    spin(600ms);
    EXPECT_TRUE(page.isNull());
}
