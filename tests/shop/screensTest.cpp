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
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>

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

    // A notice whose markup names local files, a pipe nobody writes, an
    // endless device and a remote picture: the text alone shows, each picture
    // an empty space of the size the markup gives, and the window answers.
    QTemporaryDir scratch;
    const QString fifo = scratch.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString hostile =
        "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"file:///etc/hostname\"></head>"
        "<p>第一段：下面的图片都不会被读取。</p><img src=\"file:///etc/hostname\">"
        "<img src=\"" + QUrl::fromLocalFile(fifo).toString() + "\" width=120 height=40>"
        "<img src=\"file:///dev/zero\" width=40 height=40><img src=\"https://127.0.0.1:1/x.png\" width=80 height=40>"
        "<p style=\"background-image: url(file:///etc/hostname)\">第二段，带背景图的段落。</p>"
        "<h3>小标题</h3><p><a href=\"file:///etc/passwd\">本地链接</a> 与 <b>粗体</b> 文字。</p>";
    f.api.route("POST", "/api/notice/info",
                FakeApi::envelope(0, "ok", QJsonObject{{"title", "含外部引用的公告"}, {"create_time", "2026-12-01 10:00:00"},
                                                       {"content", hostile}}));
    help->openNotice(1);
    notice = shown<ContentPage>(&window);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(waitUntil([&] { return !notice->showsSpinner(); }));
    save(dir, "notice_markup", &window);
    ModalOverlay::enclosing(notice)->close();

    // The next page under way: the footer spinner at the list's end.
    const FakeApi::Handler pages = [](const FakeRequest &r) {
        if (r.queryItems().queryItemValue("page") != "1")
            return FakeApi::neverAnswer();
        QJsonArray list;
        for (int i = 0; i < 11; ++i)
            list.append(fakeShop::notices().at(i));
        return FakeApi::envelope(0, "ok", QJsonObject{{"list", list}});
    };
    f.api.route("POST", "/api/notice/list", pages);
    router().go("/home");
    router().go("/help");
    help = shown<HelpPage>(&window);
    ASSERT_TRUE(help);
    ASSERT_TRUE(waitUntil([&] { return help->state()->notices().size() == 11; }));
    QScrollBar *bar = help->list()->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return !help->state()->idle(); }));
    spin(300ms);
    bar->setValue(bar->maximum());
    save(dir, "notice_list_loading", &window);
    addShopRoutes(f.api);

    // A plan whose name is longer than its tile.
    QJsonArray plans = fakeShop::plans();
    QJsonObject first = plans[0].toObject();
    first["name"] = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"zh_CN", QString::fromUtf8("尊享年度会员·全球高速线路不限流量·多台设备同时在线专属套餐")}})
            .toJson(QJsonDocument::Compact));
    plans[0] = first;
    f.api.route("POST", "/api/shop/list", FakeApi::envelope(0, "ok", plans));
    router().go("/cart");
    cart = shown<CartPage>(&window);
    ASSERT_TRUE(cart);
    ASSERT_TRUE(waitUntil([&] { return cart->state()->cartList.size() == 3; }));
    waitUntil([&] { return cart->state()->qrReady; }, 3s); // the fake may refuse a code for a plan it does not sell
    spin(800ms);
    save(dir, "shop_long_plan_name", &window);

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
