/*
 * Converts the order-list reply and its orders between JSON and models. Every order field is
 * optional and read with the shared typed readers, so a present value of the wrong type throws
 * JsonTypeError. The reply's "data" must be an array of objects, and one bad element rejects the
 * whole reply.
 */
#include "models/order_model.h"

#include "json/jsonFields.h"

#include <QJsonArray>

namespace mirel {

using namespace jsonFields;

OrderInfoModel OrderInfoModel::fromJson(const QJsonObject &object)
{
    const JsonMap map(object);
    OrderInfoModel o;
    o.id = optionalText(map, "id");
    o.name = optionalText(map, "name");
    o.mealCount = optionalInt(map, "meal_count");
    o.mealCompany = optionalText(map, "meal_company");
    o.paymentAmount = optionalInt(map, "payment_amount");
    o.paymentType = optionalText(map, "payment_type");
    o.shopId = optionalText(map, "shop_id");
    o.createTime = optionalText(map, "create_time");
    o.status = optionalText(map, "status");
    o.currency = optionalText(map, "currency");
    return o;
}

QJsonObject OrderInfoModel::toJson() const
{
    return QJsonObject{{"id", orNull(id)},
                       {"name", orNull(name)},
                       {"meal_count", orNull(mealCount)},
                       {"meal_company", orNull(mealCompany)},
                       {"payment_amount", orNull(paymentAmount)},
                       {"payment_type", orNull(paymentType)},
                       {"shop_id", orNull(shopId)},
                       {"create_time", orNull(createTime)},
                       {"status", orNull(status)},
                       {"currency", orNull(currency)}};
}

OrderModel OrderModel::fromJson(const QJsonValue &reply)
{
    if (!reply.isObject())
        throw JsonTypeError("the order list reply is not an object");
    const JsonMap map(reply.toObject());
    OrderModel m;
    m.code = optionalInt(map, "code");
    m.msg = optionalText(map, "msg");
    const QJsonValue data = map.value(QStringLiteral("data"));
    // A missing "data" reads as undefined and fails this test too, so a model returned by fromJson
    // always has data set.
    if (!data.isArray())
        throw JsonTypeError("\"data\" is not a list");
    // Orders gather in a local list and move into the model only after every element has read.
    QList<OrderInfoModel> orders;
    for (const QJsonValue &element : data.toArray()) {
        if (!element.isObject())
            throw JsonTypeError("an order is not an object");
        orders.append(OrderInfoModel::fromJson(element.toObject()));
    }
    m.data = std::move(orders);
    return m;
}

QJsonObject OrderModel::toJson() const
{
    QJsonObject out{{"code", orNull(code)}, {"msg", orNull(msg)}};
    // data is absent only in a model not made by fromJson; in that case the key is left out rather
    // than written as null.
    if (data) {
        QJsonArray list;
        for (const OrderInfoModel &o : *data)
            list.append(o.toJson());
        out.insert(QStringLiteral("data"), list);
    }
    return out;
}

} // namespace mirel
