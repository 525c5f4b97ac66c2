#pragma once
// The plan shop: the account's name and expiry, the plans of "shop/list" as
// tiles, and an Alipay QR code from the server for the selected plan.

#include "models/cart_model.h"
#include "models/userinfo_model.h"
#include "service/httpsClient.h"
#include "widgets/pageFrame.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QList>
#include <QPointer>

#include <memory>

class QHBoxLayout;
class QPushButton;
class QStackedLayout;

namespace mirel {

class Avatar;
class BoolNotifier;
class CartPage;
class PlanGrid;
class Toaster;

using Plan = std::shared_ptr<const CartModel>;

// A plan's name on its tile: one line, cut with "…" to the room the tile's
// inset leaves; text() keeps the whole name.
class PlanNameLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlanNameLabel(const QString &name, QWidget *parent = nullptr);
    // The line as drawn at the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *) override;
};

class CartPageState : public QObject {
    Q_OBJECT
public:
    // Prefix of the payment subject.
    static inline const QString subjectPrefix = QStringLiteral("Mirel-");

    explicit CartPageState(Toaster &toaster, QObject *parent = nullptr);

    // Fields, as the page shows them.
    QList<Plan> cartList;
    BoolNotifier *isLoading;
    UserInfoModel userModel;
    QString selectedName;
    QString selectedId;
    qint64 selectedPrice = 0;
    int selectedIndex = 0;
    QByteArray qrImage;
    QImage qrPicture; // qrImage decoded; null when it is no picture
    bool qrReady = false;
    QJsonObject firstNotice;

    // The plan load, then the QR and notice requests (not waited for).
    QCoro::Task<void> loadData();
    // Empties the list, loads the plans all or nothing, selects the first.
    QCoro::Task<void> getCartInfo();
    QCoro::Task<void> getAliQrcode();
    QCoro::Task<void> getNoticeFisrtCid();
    void getUserModelInfo();

    bool isCartSelected(const Plan &plan) const;
    // Copies the plan into the selection; its position in cartList, -1 when absent.
    int getCartIndex(const Plan &plan);
    // A tap on a tile: select it, then ask for its QR code.
    void selectPlan(const Plan &plan);
    // The refresh button: a load, then the toast "更新成功" whatever its
    // outcome. A press during a load waits for that load instead of starting
    // another beside it.
    void refresh();

    // The cid the help link opens: firstNotice's "cid" as a text, "null" without one.
    QString helpNoticeId() const;
    // The plan name shown and sent: the "zh_CN" entry of the name, "" when
    // the name holds no such text.
    static QString planName(const CartModel &plan);

    bool loadRunning() const { return loadsRunning_ > 0; }

signals:
    void changed();

private:
    static QCoro::Task<void> runLoad(QPointer<CartPageState> self);
    static QCoro::Task<void> fetchPlans(QPointer<CartPageState> self);
    static QCoro::Task<void> fetchQr(QPointer<CartPageState> self);
    static QCoro::Task<void> fetchFirstNotice(QPointer<CartPageState> self);
    void select(const Plan &plan);

    HttpsClient client_;
    Toaster &toaster_;
    int loadsRunning_ = 0;
    bool toastAfterLoad_ = false;
    quint64 qrRequests_ = 0; // the latest QR request's number
    quint64 qrDecodes_ = 0;  // the latest applied answer's decode
};

class CartPage : public PageFrame {
    Q_OBJECT
public:
    explicit CartPage(QWidget *parent = nullptr, Toaster *toaster = nullptr);

    CartPageState *state() const { return state_; }

private:
    // The page's sections, built once by the constructor.
    QHBoxLayout *accountRow(QWidget *content);
    QHBoxLayout *plansRow(QWidget *content);
    QWidget *paymentPanel(QWidget *content);
    QWidget *qrBox(QWidget *panel);
    void rebuild();
    void openNotice(const QString &cid);

    CartPageState *state_;
    QLabel *name_;
    QLabel *expiry_;
    Avatar *avatar_;
    PlanGrid *grid_;
    QStackedLayout *qrStack_;
    QLabel *qr_;
};

} // namespace mirel
