// Typed reading of plans and orders.
#include "models/cart_model.h"
#include "models/order_model.h"

#include "fakeApiShop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace mirel;
using namespace mirel::test;

namespace {
// Parses text and returns its top-level object; text that is not valid JSON, or is JSON but not an
// object, gives an empty object, which fromJson then rejects like any other missing key.
QJsonObject parse(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}
} // namespace

// Plan 1 must read into typed fields, and toJson must give back the identical object, so reading
// and writing cover the same keys with nothing added or lost.
TEST(CartModel, ReadsEveryKeyAndWritesThemBack)
{
    const QJsonObject json = fakeShop::plans().at(1).toObject();
    const CartModel m = CartModel::fromJson(json);
    EXPECT_EQ(m.id, "p-quarter");
    EXPECT_EQ(m.price, 88);
    EXPECT_EQ(m.orgPrice, 135);
    EXPECT_EQ(m.indexSort, 2);
    EXPECT_EQ(m.mealCount, 90);
    EXPECT_EQ(m.class1.id, "c1");
    EXPECT_EQ(m.toJson(), json);
}

// Each top-level key is broken three ways: removed, set to null, and retyped (a string becomes the
// number 1, anything else becomes the text "1"). Every variant must throw JsonTypeError.
TEST(CartModel, EveryKeyIsRequiredWithItsType)
{
    const QJsonObject good = fakeShop::plans().at(0).toObject();
    for (const QString &key : good.keys()) {
        QJsonObject missing = good;
        missing.remove(key);
        EXPECT_THROW(CartModel::fromJson(missing), JsonTypeError) << key.toStdString() << " missing";
        QJsonObject null = good;
        null.insert(key, QJsonValue::Null);
        EXPECT_THROW(CartModel::fromJson(null), JsonTypeError) << key.toStdString() << " null";
        QJsonObject retyped = good;
        retyped.insert(key, good.value(key).isString() ? QJsonValue(1) : QJsonValue("1"));
        EXPECT_THROW(CartModel::fromJson(retyped), JsonTypeError) << key.toStdString() << " retyped";
    }
    // Keys of the nested class object are checked only by removing them one at a time.
    for (const QString &key : good.value("class").toObject().keys()) {
        QJsonObject c = good.value("class").toObject();
        c.remove(key);
        QJsonObject plan = good;
        plan.insert("class", c);
        EXPECT_THROW(CartModel::fromJson(plan), JsonTypeError) << "class." << key.toStdString();
    }
    // A price with a fraction is not an integer. (The JSON parser keeps a
    // whole value written 30.0 as the integer 30.)
    for (const char *price : {"30.5", "29.99", "1e300"}) {
        // The price is edited in the serialized text. The replace only works if the compact form
        // holds "price":30 followed by a comma, so plan 0 must cost 30 and have a key after price.
        // The assert below stops a missed replace from silently testing the unchanged plan.
        QByteArray text = QJsonDocument(good).toJson(QJsonDocument::Compact);
        text.replace("\"price\":30,", QByteArray("\"price\":") + price + ",");
        ASSERT_TRUE(text.contains(price));
        EXPECT_THROW(CartModel::fromJson(parse(text)), JsonTypeError) << price;
    }
}

// Order fields are optional: a value that is present must have its type, and one that is absent
// reads as nothing.
TEST(OrderModel, ReadsPresentValuesWithTheirTypesAndAbsentOnesAsNothing)
{
    const OrderModel m = OrderModel::fromJson(QJsonObject{{"code", 0}, {"msg", "ok"}, {"data", fakeShop::orders()}});
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.msg, "ok");
    ASSERT_TRUE(m.data);
    ASSERT_EQ(m.data->size(), 3);
    EXPECT_EQ(m.data->at(0).paymentAmount, 198);
    EXPECT_EQ(m.data->at(2).mealCount, 30);
    EXPECT_EQ(m.data->at(0).toJson(), fakeShop::orders().at(0).toObject());

    // An element with no keys still reads. Written back, it has all 10 keys, each null, so absent
    // fields come out as null instead of being left out.
    const OrderModel empty = OrderModel::fromJson(QJsonObject{{"data", QJsonArray{QJsonObject{}}}});
    EXPECT_FALSE(empty.code);
    EXPECT_FALSE(empty.msg);
    const QJsonObject written = empty.data->at(0).toJson();
    EXPECT_EQ(written.keys().size(), 10);
    for (const QString &key : written.keys())
        EXPECT_TRUE(written.value(key).isNull()) << key.toStdString();
    EXPECT_EQ(empty.toJson().value("data").toArray().size(), 1);
    // A default OrderModel has no list at all, and its toJson leaves out the data key rather than
    // writing null.
    OrderModel noList;
    EXPECT_FALSE(noList.toJson().contains("data"));

    struct Bad {
        const char *what;
        QByteArray reply;
    };
    // The list itself is required and must be an array of objects. Inside an element, a value may
    // be absent but a wrong type throws, including a fraction where an integer is expected.
    const Bad bad[] = {
        {"no data", R"({"code":0})"},
        {"data null", R"({"code":0,"data":null})"},
        {"data an object", R"({"code":0,"data":{}})"},
        {"an element not an object", R"({"data":[{}, 1]})"},
        {"amount with a fraction", R"({"data":[{"payment_amount":29.5}]})"},
        {"count as text", R"({"data":[{"meal_count":"30"}]})"},
        {"name a number", R"({"data":[{"name":5}]})"},
        {"code a text", R"({"code":"0","data":[]})"},
    };
    for (const Bad &b : bad)
        EXPECT_THROW(OrderModel::fromJson(parse(b.reply)), JsonTypeError) << b.what;
    // A top-level value that is not an object is rejected too.
    EXPECT_THROW(OrderModel::fromJson(QJsonValue("text")), JsonTypeError);
}
