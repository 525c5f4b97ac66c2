// Pictures of the plan shop with its payment code, the notice list, a notice
// and the order list, taken from the display when asked for
// (MIREL_SCREENS_DIR set, run under Xvfb with QT_QPA_PLATFORM=xcb).
#include "appWindow.h"
#include "pages/cart/cartPage.h"
#include "pages/help/contentPage.h"
#include "pages/help/helpPage.h"
#include "pages/order/orderPage.h"
#include "router/router.h"
#include "service/storage.h"
#include "widgets/dialogHost.h"

#include "screenShots.h"
#include "shopFixture.h"

#include <QDir>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

TEST(Screens, ShopNoticesAndOrders)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    QDir().mkpath(dir);
    ShopFixture f;
    Storage::setData("userinfo", QJsonObject{{"id", "1"}, {"username", "13800138000"}, {"nickname", "阿明"},
                                             {"stop_time", "2027-12-15 20:00:00"}});

    AppWindow window;
    window.resize(900, 600);
    MyApp::build(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    router().go("/cart");
    auto *cart = shown<CartPage>(&window);
    ASSERT_TRUE(cart);
    ASSERT_TRUE(waitUntil([&] { return cart->state()->qrReady && !cart->state()->cartList.isEmpty(); }));
    spin(800ms); // past the fade
    save(dir, "shop_qr", &window);

    router().go("/help");
    auto *help = shown<HelpPage>(&window);
    ASSERT_TRUE(help);
    ASSERT_TRUE(waitUntil([&] { return help->state()->notices().size() == 11; }));
    save(dir, "notice_list", &window);

    help->openNotice(0);
    auto *notice = shown<ContentPage>(&window);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(waitUntil([&] { return !notice->showsSpinner(); }));
    save(dir, "notice", &window);
    ModalOverlay::enclosing(notice)->close();

    // The personal centre opens the orders as a plain dialog.
    router().go("/user");
    spin(400ms);
    auto *orders = new OrderPage;
    ModalOverlay::open(router().view()->shellPage(), orders);
    ASSERT_TRUE(waitUntil([&] { return !orders->state()->orderList().isEmpty(); }));
    save(dir, "orders", &window);
    ModalOverlay::enclosing(orders)->close();
    Storage::removeData("userinfo");
}
