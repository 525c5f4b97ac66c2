#pragma once
// The home screen (acceleration): membership state and expiry, the speed
// gauge and the start/stop button. While it exists it follows the tunnel's
// stages and keeps the tray in step with them.

#include "models/userinfo_model.h"
#include "pages/home/connectionState.h"
#include "service/clock.h"
#include "widgets/pageFrame.h"

#include <QPointer>
#include <QCoroTask>

#include <memory>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace mirel {

class CircleSpeed;
class ModalOverlay;
class VpnStageStream;
class VpnStageSubscription;
class WgWinPluginInterface;
enum class VpnStage : int;

class HomePage;

// The home screen's state. It belongs to its page and goes with it; work
// still under way then (the record load and its pings, the stage query)
// ends without touching anything.
class HomePageState : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds countdownPeriod{15};

    explicit HomePageState(HomePage *page);
    ~HomePageState() override;

    HomePage *page() const;

    // ---- fields ----
    const UserInfoModel &userModel() const { return userModel_; }
    bool accountValid() const { return accountValid_; }
    qreal ringAngle() const { return ringAngle_; }
    QString allowedIps() const { return allowedIps_; }
    // The state's number, as the gauge and the tray take it.
    int connectionStatus() const { return stateCode(connectionStatus_); }
    bool countdownRunning() const { return connectingTimer_ && connectingTimer_->isActive(); }
    WgWinPluginInterface *plugin() const { return plugin_; }

    // ---- operations ----
    QCoro::Task<void> getUserModelInfo();
    void getRouteInfo();
    void getConnstatus();
    void startCountdown();
    QCoro::Task<void> initStatus();
    // The start/stop button.
    QCoro::Task<void> pressStartStop();
    ModalOverlay *buyDialog();

    // The daily phone-binding reminder (homeBindPhone.cpp).
    QCoro::Task<void> isBindPhone();
    // The daily update prompt (homeUpdatePrompt.cpp).
    QCoro::Task<void> showVersionUpdateDialog();

signals:
    // The page rebuilds from the state.
    void changed();

private:
    void onStage(VpnStage stage);
    void showConnected();

    QPointer<HomePage> page_;
    UserInfoModel userModel_;
    bool accountValid_ = true;
    qreal ringAngle_ = 0;
    QString allowedIps_ = QStringLiteral("0.0.0.0/0");
    ConnectionState connectionStatus_ = ConnectionState::disconnected;
    std::unique_ptr<Timer> connectingTimer_;
    WgWinPluginInterface *plugin_ = nullptr;
    std::unique_ptr<VpnStageStream> stream_;
    QPointer<VpnStageSubscription> subscription_;
};

class HomePage : public PageFrame {
    Q_OBJECT
public:
    explicit HomePage(QWidget *parent = nullptr);
    ~HomePage() override;

    HomePageState *state() const { return state_; }
    CircleSpeed *gauge() const { return gauge_; }
    QPushButton *startStopButton() const { return startStop_; }
    // The colour the membership icon is drawn in.
    QColor memberIconColor() const { return memberColor_; }

    static inline const QColor gold{0xFFC9A283};
    static inline const QColor grey{0xFFC0C0C0};

    // Redraws the screen from the state.
    void rebuild();

private:
    // The page's sections, built once by the constructor.
    QHBoxLayout *topRow();
    QWidget *memberBlock();

    HomePageState *state_ = nullptr;
    CircleSpeed *gauge_ = nullptr;
    QPushButton *startStop_ = nullptr;
    QLabel *memberIcon_ = nullptr;
    QLabel *stopTime_ = nullptr;
    QColor memberColor_;
};

} // namespace mirel
