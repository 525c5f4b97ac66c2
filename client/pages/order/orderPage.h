#pragma once
// The order history: the account's orders as "user/order/list" gives them,
// one row each. Loads once per opening; nothing but a close icon.

#include "models/order_model.h"
#include "service/httpsClient.h"
#include "widgets/pageFrame.h"

#include <QList>
#include <QPointer>

class QScrollArea;
class QVBoxLayout;

namespace mirel {

class OrderPageState : public QObject {
    Q_OBJECT
public:
    explicit OrderPageState(QObject *parent = nullptr);

    const QList<OrderInfoModel> &orderList() const { return orderList_; }

    // Replaces orderList with the reply's orders; any failure changes nothing.
    QCoro::Task<void> getOrderList();

signals:
    void changed();

private:
    static QCoro::Task<void> load(QPointer<OrderPageState> self);

    HttpsClient client_;
    QList<OrderInfoModel> orderList_;
};

class OrderPage : public PageFrame {
    Q_OBJECT
public:
    explicit OrderPage(QWidget *parent = nullptr);

    OrderPageState *state() const { return state_; }
    QScrollArea *list() const { return list_; }

    // A row's texts: the name line, the amount.
    static QString firstLine(const OrderInfoModel &order);
    static QString amountText(const OrderInfoModel &order);

private:
    void rebuild();

    OrderPageState *state_;
    QScrollArea *list_;
    QVBoxLayout *rows_;
};

} // namespace mirel
