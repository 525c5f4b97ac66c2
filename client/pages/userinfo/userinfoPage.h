#pragma once
// The account information page: the phone and WeChat binding of the stored
// record, with the way into phone binding or verification. Shown in a dialog
// from the personal centre and as the route "/userinfo".

#include "models/userinfo_model.h"
#include "service/navigator.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>
#include <QObject>

class QLabel;
class QPushButton;

namespace mirel {

class ModalOverlay;

class UserinfoPageState : public QObject {
    Q_OBJECT
public:
    // Starts getUserModelInfo (not awaited): the first build shows the empty record.
    explicit UserinfoPageState(QObject *parent = nullptr);

    const UserInfoModel &userModel() const { return userModel_; }
    // The record is read once, for the life of the page.
    QCoro::Task<void> getUserModelInfo();

signals:
    void changed();

private:
    UserInfoModel userModel_;
};

class UserinfoPage : public PageFrame {
    Q_OBJECT
public:
    explicit UserinfoPage(QWidget *parent = nullptr);
    UserinfoPage(Navigator &router, Toaster &toaster, QWidget *parent = nullptr);

    UserinfoPageState *state() const { return state_; }
    // Whether the account has no phone of its own ("username" equals "nickname").
    static bool needsPhone(const UserInfoModel &user);
    // The phone row's action: the bind dialog, or the verify dialog first.
    ModalOverlay *openPhoneDialog();

private:
    void build();
    void rebuild();

    Navigator &router_;
    Toaster &toaster_;
    UserinfoPageState *state_;
    QLabel *phoneValue_ = nullptr;
    QPushButton *phoneAction_ = nullptr;
    QLabel *wechatValue_ = nullptr;
    QPushButton *wechatAction_ = nullptr;
};

} // namespace mirel
