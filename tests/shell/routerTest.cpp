// The route table: the "/login" redirect, tab selection, the shell and its
// fade, names, unknown locations, and dialogs leaving with their screen.
#include "pages/login/loginPage.h"
#include "pages/tabs/tabs.h"
#include "router/router.h"
#include "service/storage.h"
#include "service/win_manager_listener.h"
#include "widgets/dialogHost.h"

#include "coroTest.h"
#include "programRun.h"

#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

// Each case stores or clears the "userinfo" record and then builds a router with no start
// location, so the redirect decides where it lands. The cases expect an empty "username" to count
// as no record, while a record that lacks the key altogether still reaches "/home".
TEST(Router, LoginRedirectFollowsTheStoredRecord)
{
    struct Case {
        const char *what;
        std::optional<QJsonObject> record;
        QString first;
    };
    const Case cases[] = {
        {"no record", std::nullopt, "/login"},
        {"empty record", QJsonObject{}, "/login"},
        {"empty user name", QJsonObject{{"id", "1"}, {"username", ""}}, "/login"},
        {"no user name key", QJsonObject{{"id", "1"}, {"nickname", "n"}}, "/home"},
        {"a user name", QJsonObject{{"id", "1"}, {"username", "alice"}}, "/home"},
    };
    for (const Case &c : cases) {
        // Cleared first because every case shares the one store, and a record left by the previous
        // case would otherwise decide a "no record" case.
        Storage::removeData("userinfo");
        if (c.record)
            Storage::setData("userinfo", *c.record);
        Router r(Router::appRoutes());
        RouterView *view = r.view();
        EXPECT_EQ(r.location(), c.first) << c.what;
        // Only these two outcomes occur, so the expected location decides both screen checks:
        // "/home" must show the tab frame and no LoginPage, and "/login" must show a LoginPage and
        // no tabs.
        const bool shell = c.first == "/home";
        EXPECT_EQ(view->tabs() != nullptr, shell) << c.what;
        EXPECT_EQ(qobject_cast<LoginPage *>(view->screen()) != nullptr, !shell) << c.what;
        // Going to "/login" again runs the redirect again.
        r.go("/cart");
        // Leaving for "/cart" first makes this a real change of location, so the redirect is
        // judged afresh instead of the router staying where it was.
        r.go("/login");
        EXPECT_EQ(r.location(), c.first) << c.what;
    }
}

TEST(Router, SelectedTabComesFromThePath)
{
    struct Case {
        QString location;
        int index;
    };
    const Case cases[] = {
        {"/home", 0}, {"/cart", 1}, {"/user", 2}, {"/home?from=tray", 0}, {"/cart?x=1&y=2", 1},
        {"/user#top", 2}, {"/login", -1}, {"/homes", -1}, {"/", -1}, {"", -1}, {"/help", -1},
    };
    // The cases expect only the path to pick a tab. A "?..." or "#..." part is ignored, and a path
    // that matches no tab exactly, such as "/homes" or "/", gives -1.
    for (const Case &c : cases)
        EXPECT_EQ(Tabs::topIndexFor(c.location), c.index) << c.location.toStdString();

    // Drawn: the selected column alone in purple; none for no match.
    Tabs none(-1);
    // With index -1, each of the three columns is unselected and drawn white at alpha 61 of 255.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(none.column(i)->isSelected());
        EXPECT_EQ(none.column(i)->color(), QColor(255, 255, 255, 61));
    }
    none.setTopIndex(2);
    EXPECT_EQ(none.column(2)->color(), QColor(0x89, 0x0E, 0x8D));
    EXPECT_FALSE(none.column(0)->isSelected());
    EXPECT_FALSE(none.column(1)->isSelected());
}

TEST(Router, ShellKeepsItsFrameAndFadesThePagesIn)
{
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    Router r(Router::appRoutes(), "/home");
    RouterView *view = r.view();
    view->resize(900, 600);
    Tabs *shell = view->tabs();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->topIndex(), 0);
    // The first page's own fade must be over, so the isFading check after the tab change can only
    // come from that change.
    ASSERT_TRUE(test::waitUntil([&] { return !view->isFading(); }, 2s));

    // A QPointer turns null when its widget is deleted, which is how the test sees the old page
    // outlive the fade and then go.
    QPointer<QWidget> homePage = view->shellPage();
    r.goNamed("cart");
    EXPECT_EQ(r.location(), "/cart");
    EXPECT_EQ(view->tabs(), shell) << "the shell frame stays across tab changes";
    EXPECT_EQ(shell->topIndex(), 1);
    EXPECT_TRUE(view->isFading());
    EXPECT_TRUE(homePage) << "the old page stays under the fading one";
    ASSERT_TRUE(test::waitUntil([&] { return !view->isFading() && !homePage; }, 2s));
    EXPECT_EQ(view->shellPage()->graphicsEffect(), nullptr) << "opaque once faded in";

    // The same location again builds nothing new; a query string is a new location.
    QPointer<QWidget> cartPage = view->shellPage();
    r.go("/cart");
    EXPECT_EQ(view->shellPage(), cartPage.data());
    r.go("/cart?from=tray");
    EXPECT_EQ(r.location(), "/cart?from=tray");
    EXPECT_EQ(shell->topIndex(), 1);
    EXPECT_NE(view->shellPage(), cartPage.data()) << "the same path with a query builds a new page";
    QPointer<QWidget> queriedPage = view->shellPage();
    r.go("/cart?from=tray");
    EXPECT_EQ(view->shellPage(), queriedPage.data());
    // Going from "/cart?from=tray" to "/cart" is again a new location string, so a third page is
    // built. The tab index stays 1 because only the path selects it.
    r.go("/cart");
    EXPECT_NE(view->shellPage(), queriedPage.data()) << "and without it again another";
    r.go("/home?from=tray");
    EXPECT_EQ(shell->topIndex(), 0);
}

// The tabs go through the application's router; it starts afresh here and
// is dropped afterwards.
using AppRouter = test::ProgramStart;

TEST_F(AppRouter, TappingATabGoesToItsRoute)
{
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    RouterView *view = router().view();
    view->resize(900, 600);
    view->show();
    ASSERT_EQ(router().location(), "/home");
    // Clicking 2, 1, 0 from "/home" makes every click a change: first "/user", then "/cart", then
    // back to "/home".
    for (int i : {2, 1, 0}) {
        QTest::mouseClick(view->tabs()->column(i), Qt::LeftButton);
        EXPECT_EQ(router().location(), (QStringList{"/home", "/cart", "/user"}[i]));
        EXPECT_TRUE(view->tabs()->column(i)->isSelected());
    }
}

TEST(Router, UnknownLocationsAndNamesChangeNothing)
{
    Router r(Router::appRoutes());
    r.view();
    const QString start = r.location();
    r.go("/nowhere");
    EXPECT_EQ(r.location(), start);
    r.goNamed("nowhere");
    EXPECT_EQ(r.location(), start);
    // Unlike "nowhere", "help" is a named route, and its screen stands outside the shell.
    r.goNamed("help");
    EXPECT_EQ(r.location(), "/help");
    EXPECT_EQ(r.view()->tabs(), nullptr) << "help stands without the tab bar";
}

TEST(Router, RedirectLoopsStopAfterFive)
{
    int calls = 0;
    QList<RouteDef> routes = {
        {"/a", "a", false, [] { return new QWidget; }, [&] { ++calls; return std::optional<QString>("/b"); }},
        {"/b", "b", false, [] { return new QWidget; }, [&] { ++calls; return std::optional<QString>("/a"); }},
        {"/c", "c", false, [] { return new QWidget; }, {}},
    };
    // "/a" and "/b" redirect to each other. The router gives up after maxRedirects + 1 redirect
    // calls and keeps "/c", where it started.
    Router r(routes, "/c");
    r.view();
    r.go("/a");
    EXPECT_EQ(r.location(), "/c");
    EXPECT_EQ(calls, Router::maxRedirects + 1);
}

TEST(Router, DialogsGoWithTheScreenTheyWereOpenedOver)
{
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    Router r(Router::appRoutes(), "/home");
    RouterView *view = r.view();
    view->resize(900, 600);
    QPointer<ModalOverlay> dialog = ModalOverlay::open(view->shellPage(), new QWidget);
    ASSERT_TRUE(dialog);
    r.go("/user");
    test::spin(50ms);
    EXPECT_TRUE(dialog) << "a tab change keeps the dialog over the shell";
    // With no record, "/login" is not redirected back to "/home", so this really leaves the shell.
    Storage::removeData("userinfo");
    r.go("/login");
    EXPECT_FALSE(dialog && dialog->isVisibleTo(view)) << "leaving the shell takes the dialog away";
    // The dialog may be removed with a deferred delete, so the check above allows it to linger
    // while hidden. It becomes null only after the posted deletions run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog);
}
