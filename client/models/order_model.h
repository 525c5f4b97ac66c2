#pragma once
// The reply of "user/order/list" and one order in it. Every field of an
// order may be absent; a present value must have its type.

#include "json/jsonFields.h" // JsonTypeError

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace mirel {

class OrderInfoModel {
public:
    std::optional<QString> id;
    std::optional<QString> name;          // JSON text of an object; "zh_CN" is shown
    std::optional<qint64> mealCount;
    std::optional<QString> mealCompany;
    std::optional<qint64> paymentAmount;  // whole yuan
    std::optional<QString> paymentType;
    std::optional<QString> shopId;
    std::optional<QString> createTime;
    std::optional<QString> status;
    std::optional<QString> currency;

    // Throws JsonTypeError when a present value has another type.
    static OrderInfoModel fromJson(const QJsonObject &map);
    // The ten keys, absent values as null.
    QJsonObject toJson() const;
};

class OrderModel {
public:
    std::optional<qint64> code;
    std::optional<QString> msg;
    std::optional<QList<OrderInfoModel>> data;

    // Throws JsonTypeError when "data" is missing or not a list, when an
    // element is not an object or does not read, or "code"/"msg" is mistyped.
    static OrderModel fromJson(const QJsonValue &reply);
    // "code" and "msg", and "data" only when the list is present.
    QJsonObject toJson() const;
};

} // namespace mirel
