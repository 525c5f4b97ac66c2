#pragma once
// The personal centre ("/user"): the account's name, the fixed plan facts,
// the expiry, the way to the plan shop, a banner carousel and five shortcuts.

#include "models/userinfo_model.h"
#include "widgets/avatar.h"
#include "widgets/pageFrame.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

class QLabel;
class QPushButton;
class QToolButton;

namespace mirel {

class ModalOverlay;

class UserPageState : public QObject {
    Q_OBJECT
public:
    // Sets bannerUrls, then starts getUserModelInfo (not awaited).
    explicit UserPageState(QObject *parent = nullptr);

    const QStringList &bannerUrls() const { return bannerUrls_; }
    const UserInfoModel &userModel() const { return userModel_; }
    // The record is read once, for the life of the page.
    QCoro::Task<void> getUserModelInfo();
    // The WeChat head image's URL, or empty for the stock icon.
    QString weixinHead() const;

signals:
    void changed();

private:
    QStringList bannerUrls_;
    UserInfoModel userModel_;
};

class UserPage : public PageFrame {
    Q_OBJECT
public:
    explicit UserPage(QWidget *parent = nullptr);

    UserPageState *state() const { return state_; }
    // The shortcut dialogs: plain dialogs with insets of 40 and 24, no maximum.
    ModalOverlay *openShortcut(int index);

    static constexpr int shortcutCount = 5;

private:
    void build();
    QWidget *header(QWidget *parent);
    QWidget *shortcuts(QWidget *parent);
    void rebuild();

    UserPageState *state_;
    Avatar *avatar_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *uid_ = nullptr;
    QLabel *stopTime_ = nullptr;
    QList<QLabel *> shortcutLabels_;
};

} // namespace mirel
