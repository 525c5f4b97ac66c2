#pragma once
// Starts of the program inside a test process: the program's own steps with
// the toolkit already there and the test's event loop, and the fixture that
// puts back the process-wide state a start leaves (the router and its screen,
// the window manager, the close handler, the tray), as a fresh process has it.
#include "appWindow.h"
#include "programSteps.h"
#include "router/router.h"
#include "service/storage.h"
#include "service/tray.h"
#include "service/windowManager.h"

#include "coroTest.h"
#include "override.h"

#include <gtest/gtest.h>

namespace mirel::test {

class InProcessSteps : public ProgramSteps {
public:
    InProcessSteps() : ProgramSteps(argc_, nullptr) {}
    ~InProcessSteps() override { delete window_; }
    void initToolkit() override { initialised = true; }
    // Many starts share one test process: none hands over to another.
    bool handOverToRunningClient() override { return false; }
    int runEventLoop(QCoro::Task<void> sequence) override
    {
        runTask(std::move(sequence), std::chrono::seconds(20));
        return 0;
    }
    void fail(const QString &e) override { failure = e; }
    bool initialised = false;
    QString failure;

private:
    static inline int argc_ = 0;
};

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override { freshRecords(); }
    void TearDown() override { freshRecords(); }

    static void freshRecords()
    {
        for (const char *key : {"userinfo", "tokeninfo", "versioninfo"})
            Storage::removeData(QString::fromLatin1(key));
    }

private:
    // A fresh window manager (with no close handler), tray state and router
    // in force while the test runs; the router and its screens go first.
    WindowManager windowManager_;
    Override windowManagerInForce_{WindowManager::seam(), &windowManager_};
    tray::State trayState_;
    Override trayStateInForce_{tray::stateSeam(), &trayState_};
    Router router_{Router::appRoutes()};
    Override routerInForce_{routerSeam(), &router_};
};

} // namespace mirel::test
