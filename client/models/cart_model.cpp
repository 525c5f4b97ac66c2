/*
 * Converts Class and CartModel records to and from QJsonObject. fromJson wraps the object in a
 * JsonMap, which follows QJsonObject's sorted key order, and reads each key with a required
 * reader, so any missing, null or wrongly typed key throws JsonTypeError and no partial record
 * comes back. CartModel holds a Class under "class", read as an object and handed to
 * Class::fromJson. toJson writes the same keys back; QJsonObject sorts them, so the key order of
 * the source is not kept.
 */
#include "models/cart_model.h"

#include "json/jsonFields.h"

namespace mirel {

using namespace jsonFields;

Class Class::fromJson(const QJsonObject &object)
{
    const JsonMap map(object);
    Class c;
    c.id = requiredText(map, "id");
    c.createTime = requiredText(map, "create_time");
    c.updateTime = requiredText(map, "update_time");
    c.status = requiredText(map, "status");
    c.name = requiredText(map, "name");
    return c;
}

QJsonObject Class::toJson() const
{
    return QJsonObject{{"id", id},
                       {"create_time", createTime},
                       {"update_time", updateTime},
                       {"status", status},
                       {"name", name}};
}

CartModel CartModel::fromJson(const QJsonObject &object)
{
    const JsonMap map(object);
    CartModel m;
    m.id = requiredText(map, "id");
    m.createTime = requiredText(map, "create_time");
    m.updateTime = requiredText(map, "update_time");
    m.status = requiredText(map, "status");
    m.name = requiredText(map, "name");
    m.image = requiredText(map, "image");
    // The map was built from a QJsonObject, so integers are judged by the value's type: a price of
    // 12.5 throws.
    m.price = requiredInt(map, "price");
    m.orgPrice = requiredInt(map, "org_price");
    m.des = requiredText(map, "des");
    m.iphoneStr = requiredText(map, "iphone_str");
    m.indexSort = requiredInt(map, "index_sort");
    m.mealCount = requiredInt(map, "meal_count");
    m.mealCompany = requiredText(map, "meal_company");
    // requiredObject returns a JsonMap; toObject turns it back into a QJsonObject for
    // Class::fromJson, which throws if any of its five keys is wrong.
    m.class1 = Class::fromJson(requiredObject(map, "class").toObject());
    m.classId = requiredText(map, "class_id");
    m.currency = requiredText(map, "currency");
    return m;
}

QJsonObject CartModel::toJson() const
{
    return QJsonObject{{"id", id},
                       {"create_time", createTime},
                       {"update_time", updateTime},
                       {"status", status},
                       {"name", name},
                       {"image", image},
                       {"price", price},
                       {"org_price", orgPrice},
                       {"des", des},
                       {"iphone_str", iphoneStr},
                       {"index_sort", indexSort},
                       {"meal_count", mealCount},
                       {"meal_company", mealCompany},
                       {"class", class1.toJson()},
                       {"class_id", classId},
                       {"currency", currency}};
}

} // namespace mirel
