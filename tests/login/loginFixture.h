#pragma once
// What the log-in tests share: a recorder of navigation and toasts and a fake
// API with its log-in side over real TLS.

#include "pages/login/wxqrService.h"
#include "service/navigator.h"
#include "service/storage.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "fakeApiLogin.h"
#include "fakeClock.h"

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
