#pragma once
// One plan of "shop/list" and its class record. Every key must be present
// with its type: a plan that lacks one, or holds another type, does not read.

#include "json/jsonFields.h" // JsonTypeError

#include <QJsonObject>
#include <QString>

namespace mirel {

class Class {
public:
    QString id;
    QString createTime;
    QString updateTime;
    QString status;
    QString name;

    // Throws JsonTypeError on a missing, null or mistyped key.
    static Class fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
};

class CartModel {
public:
    QString id;
    QString createTime;
    QString updateTime;
    QString status;
    QString name;      // JSON text of an object; its "zh_CN" entry is the plan name
    QString image;
    qint64 price = 0;  // whole yuan
    qint64 orgPrice = 0;
    QString des;
    QString iphoneStr;
    qint64 indexSort = 0;
    qint64 mealCount = 0;
    QString mealCompany;
    Class class1;
    QString classId;
    QString currency;

    // Throws JsonTypeError on a missing, null or mistyped key (a price with
    // a fraction, a "class" that is not an object).
    static CartModel fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
};

} // namespace mirel
