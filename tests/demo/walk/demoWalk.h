#pragma once
// The newcomer's walk through the running client, done through the screens'
// own controls (found by object name): log in with the phone and the SMS code
// that the fake API printed, see the expiry, "开始加速" until the home screen and
// the tray show the tunnel connected, ping the line's tunnel address, and
// "停止加速" until both show it stopped. The demo runs it under Xvfb when there
// is no display; the end-to-end test runs it offscreen.

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QWidget;

namespace mirel::demo {

class WalkFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WalkOptions {
    QString phone = QStringLiteral("13800000000");
    // The code the fake API printed for "+86" and the phone; empty until it has.
    std::function<QString()> smsCode;
    // The tunnel address of the line the client chose is pinged through the
    // tunnel; lineTunnelAddress maps a line's address to it.
    std::function<QString(const QString &lineAddress)> lineTunnelAddress;
    // A picture of the screen as it is after each step, when wanted.
    std::function<void(const QString &step)> shoot;
    // What happens, for a person to read.
    std::function<void(const QString &line)> say;
    std::chrono::milliseconds stepLimit{std::chrono::seconds(60)};
};

// What the walk saw.
struct WalkRecord {
    QString expiryText;          // the home screen's expiry line after log-in
    QString lineAddress;         // the line chosen when "开始加速" was pressed
    QString pinged;              // the tunnel address pinged
    QString pingOutput;
    QStringList stages;          // stage codes from the plugin's stream, in order
    bool sawConnecting = false;  // the gauge turned
};

class DemoWalk {
public:
    DemoWalk(QWidget *window, WalkOptions options);
    ~DemoWalk();
    DemoWalk(const DemoWalk &) = delete;
    DemoWalk &operator=(const DemoWalk &) = delete;

    // Each step throws WalkFailed, saying what did not show, when its screen
    // does not reach the state it waits for within the step limit.
    void logIn();
    void start();
    void ping();
    void stop();
    // All four in order.
    void run();

    const WalkRecord &record() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace mirel::demo
