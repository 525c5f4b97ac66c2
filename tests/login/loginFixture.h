#pragma once
// What the log-in tests share: a recorder of navigation and toasts, tickers
// driven by hand, and a fake API with its log-in side over real TLS.

#include "pages/login/wxqrService.h"
#include "service/navigator.h"
#include "service/storage.h"
#include "service/ticker.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "fakeApiLogin.h"

#include <QJsonObject>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

namespace mirel::test {

struct Recorder : Navigator, Toaster {
    QStringList calls;
    void go(const QString &path) override { calls << "go " + path; }
    void show(const QString &text) override { calls << "toast " + text; }
    QStringList toasts() const
    {
        QStringList out;
        for (const QString &c : calls)
            if (c.startsWith("toast "))
                out << c.mid(6);
        return out;
    }
    bool waitFor(const QString &call, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return waitUntil([&] { return calls.contains(call); }, limit);
    }
};

// A ticker that ticks when the test says so.
class ManualTicker : public Ticker {
public:
    using Ticker::Ticker;
    void start(std::chrono::milliseconds interval) override
    {
        interval_ = interval;
        active_ = true;
    }
    void cancel() override { active_ = false; }
    bool isActive() const override { return active_; }
    void fire()
    {
        if (active_)
            emit tick();
    }
    std::chrono::milliseconds interval() const { return interval_; }

private:
    bool active_ = false;
    std::chrono::milliseconds interval_{0};
};

// Every ticker made while it lives is a ManualTicker it keeps track of.
class ManualClock {
public:
    ManualClock()
    {
        Ticker::setFactory([this](QObject *parent) {
            auto *t = new ManualTicker(parent);
            made_.append(t);
            return t;
        });
    }
    ~ManualClock() { Ticker::setFactory({}); }
    // Tickers made so far that still exist and run.
    QList<ManualTicker *> running() const
    {
        QList<ManualTicker *> out;
        for (const auto &t : made_)
            if (t && t->isActive())
                out << t.data();
        return out;
    }
    int made() const { return int(made_.size()); }
    // One second passes: every running ticker ticks once.
    void advance()
    {
        for (ManualTicker *t : running())
            t->fire();
    }

private:
    QList<QPointer<ManualTicker>> made_;
};

// The account the fake hands out at a log-in.
inline QJsonObject fakeAccount()
{
    return QJsonObject{{"id", "7"},
                       {"nickname", "Nick"},
                       {"sole_num", "100007"},
                       {"country", QString::fromUtf8("中国")},
                       {"user_group_id", "2"},
                       {"stop_time", "2099-01-01 00:00:00"},
                       {"weixin_info", QJsonValue(QJsonValue::Null)}};
}

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Storage::store().clear();
        wxqrService::reset();
        api = std::make_unique<FakeApi>();
        api->installSettings();
        login = new FakeLogin(*api, fakeAccount);
    }
    void TearDown() override
    {
        wxqrService::reset();
        spin(std::chrono::milliseconds(50)); // pages' deferred deletions
        api.reset();
    }

    std::unique_ptr<FakeApi> api;
    FakeLogin *login = nullptr; // owned by api
    Recorder rec;
};

} // namespace mirel::test
