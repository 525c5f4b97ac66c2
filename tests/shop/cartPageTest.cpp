// The plan shop: loads, selection, the payment code, refresh and links.
#include "pages/cart/cartPage.h"
#include "pages/help/contentPage.h"
#include "service/appSettings.h"
#include "service/storage.h"
#include "widgets/RefresWidget.h"
#include "widgets/dialogHost.h"
#include "widgets/notifier.h"

#include "shopFixture.h"

#include "hostilePictures.h"
#include "loopGaps.h"

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The plan's name field holds a JSON document inside a string. zh parses it and takes the zh_CN
// entry. A name that is not a JSON object, or that lacks the key, yields an empty string.
QString zh(const QJsonObject &plan)
{
    return QJsonDocument::fromJson(plan.value("name").toString().toUtf8()).object().value("zh_CN").toString();
}

QJsonObject planAt(int i)
{
    return fakeShop::plans().at(i).toObject();
}

// This is the JSON body of the n-th request the page sent to the QR-code endpoint, counting from
// zero.
QJsonObject qrBody(const ShopFixture &f, int n)
{
    return f.sent("user/alipay/qrcode").at(n).json().toObject();
}

// This is the body the page must send for a plan: the subject is the prefix plus the zh_CN name,
// shop_id is the plan's id, and money is the price times 100. For example, a price of 30 gives
// 3000.
QJsonObject expectedQrBody(const QJsonObject &plan)
{
    return QJsonObject{{"subject", "Mirel-" + zh(plan)},
                       {"shop_id", plan.value("id")},
                       {"money", plan.value("price").toInteger() * 100}};
}

// Shop builds a CartPage that reports its toasts to its own RecordingToaster and shows it through
// the fixture. The helpers find tiles and labels by object name, so tests read what the window
// draws.
struct Shop {
    explicit Shop(ShopFixture &f) : fixture(f)
    {
        // toaster is a member and is constructed before the constructor body runs, so the page
        // receives the address of a live object.
        page = f.show(new CartPage(nullptr, &toaster));
    }
    CartPageState *state() const { return page->state(); }
    // The tile shown at position i (replaced tiles linger hidden until deleted).
    QWidget *tile(int i) const
    {
        // After a reload, several widgets can carry the same planTile name, so the first visible
        // one is taken. A null result means no tile is shown at that position.
        for (QWidget *t : page->findChildren<QWidget *>(QString("planTile%1").arg(i)))
            if (!t->isHidden())
                return t;
        return nullptr;
    }
    QList<QWidget *> tiles() const
    {
        QList<QWidget *> out;
        // Tiles are numbered from zero without gaps, so counting stops at the first position that
        // has no visible tile.
        for (int i = 0; tile(i); ++i)
            out << tile(i);
        return out;
    }
    QStringList tileNames() const
    {
        QStringList names;
        for (QWidget *t : tiles())
            names << labelText(t, "planName");
        return names;
    }
    // This returns the index of the first visible tile whose "selected" property is true, or -1
    // when none is. That lets tests check the drawn highlight apart from the state's
    // selectedIndex.
    int highlighted() const
    {
        const QList<QWidget *> all = tiles();
        for (int i = 0; i < all.size(); ++i)
            if (all[i]->property("selected").toBool())
                return i;
        return -1;
    }
    // The click lands on the tile's centre in the tile's own coordinates. tile(i) must exist when
    // tap is called.
    void tap(int i) const { QTest::mouseClick(tile(i), Qt::LeftButton, {}, tile(i)->rect().center()); }
    void refresh() const { QTest::mouseClick(page->findChild<QToolButton *>("refreshButton"), Qt::LeftButton); }
    bool loaded() const { return !state()->isLoading->value(); }
    // The picture in the panel, as an image (null when none is shown).
    QImage qrShown() const
    {
        const auto *l = page->findChild<QLabel *>("qrImage");
        // A missing label and a hidden label both give a null image.
        return l && l->isVisible() ? l->pixmap().toImage() : QImage();
    }

    ShopFixture &fixture;
    RecordingToaster toaster;
    CartPage *page;
};

} // namespace

// On the first load, the spinner stays until the list and the first code have arrived. The list
// request carries the catalogue id from the settings, the first plan becomes selected, and exactly
// one QR request is made for it.
TEST(CartPage, AFirstLoadShowsThePlansInTheAnswersOrderAndAsksForTheFirstPlansCode)
{
    ShopFixture f;
    Shop shop(f);
    EXPECT_TRUE(shop.page->findChild<RefresWidget *>()->showsSpinner());
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }));
    EXPECT_FALSE(shop.page->findChild<RefresWidget *>()->showsSpinner());

    EXPECT_EQ(f.sent("shop/list").first().json().toObject(),
              (QJsonObject{{"id", AppSettings::current().planCatalogueId}}));
    // "index_sort" runs 3, 2, 1: the tiles keep the answer's order.
    EXPECT_EQ(shop.tileNames(), (QStringList{"月度会员", "季度会员", "年度会员"}));
    // planOrgPrice carries the original price inside fixed text, while planPrice holds only the
    // number.
    EXPECT_EQ(labelText(shop.tile(0), "planOrgPrice"), "原价需¥45元");
    EXPECT_EQ(labelText(shop.tile(2), "planPrice"), "198");
    EXPECT_EQ(shop.highlighted(), 0);
    EXPECT_EQ(shop.state()->selectedIndex, 0);
    EXPECT_EQ(shop.state()->selectedId, "p-month");
    EXPECT_EQ(shop.state()->selectedPrice, 30);

    ASSERT_EQ(f.sent("user/alipay/qrcode").size(), 1);
    EXPECT_EQ(qrBody(f, 0), expectedQrBody(planAt(0)));
    // money must come back as a JSON integer and not as a double such as 3000.0.
    EXPECT_EQ(qrBody(f, 0).value("money").toVariant().typeId(), QMetaType::LongLong) << "money is an integer";
    EXPECT_EQ(qrBody(f, 0).value("money"), 3000);
    // In the order the API names the fields.
    EXPECT_EQ(QString::fromUtf8(f.sent("user/alipay/qrcode").first().body),
              R"({"subject":"Mirel-月度会员","shop_id":"p-month","money":3000})");
    EXPECT_FALSE(QImage::fromData(shop.state()->qrImage).isNull());
    EXPECT_FALSE(shop.qrShown().isNull());
    EXPECT_EQ(shop.page->findChild<QLabel *>("qrImage")->geometry(), QRect(0, 20, 180, 160));

    // The grid: two columns, tiles 1.4 as wide as high, 20 across, 40 down.
    const QRect a = shop.tile(0)->geometry(), b = shop.tile(1)->geometry(), c = shop.tile(2)->geometry();
    // right() and bottom() are the last pixel inside a rectangle, hence the extra 1. If tile a
    // ends at column 199 and b starts at 220, the gap is 20.
    EXPECT_EQ(b.left() - a.right() - 1, 20);
    EXPECT_EQ(c.top() - a.bottom() - 1, 40);
    EXPECT_NEAR(double(a.width()) / a.height(), 1.4, 0.02);
    // The third tile wraps under the first, which is what makes the grid two columns wide.
    EXPECT_EQ(c.left(), a.left());
    EXPECT_EQ(shop.page->findChild<QWidget *>("paymentPanel")->width(), 200);
}

// A tap moves the highlight and the selection at once. While the new code is on its way, the old
// picture stays and qrReady stays true. realQr answers after 800 ms with a real code built from
// the request's own payment text.
TEST(CartPage, ATapHighlightsThePlanAndKeepsThePictureUntilItsCodeComes)
{
    ShopFixture f;
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }));
    const QByteArray firstPicture = shop.state()->qrImage;

    const auto realQr = [](const FakeRequest &r) {
        const QJsonObject body = r.json().toObject();
        const QByteArray png = fakeShop::qrPng(fakeShop::paymentText(body.value("subject").toString(),
                                                                     body.value("shop_id").toString(),
                                                                     body.value("money").toInteger())
                                                   .toUtf8());
        return FakeApi::delayed(FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", QString(png.toBase64())}}), 800ms);
    };
    f.api.route("POST", "/api/user/alipay/qrcode", FakeApi::Handler(realQr));
    shop.tap(2);
    EXPECT_EQ(shop.highlighted(), 2);
    EXPECT_EQ(shop.state()->selectedId, "p-year");
    // The count reaches 2 once the tap's request follows the one the load sent for plan 0.
    ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 2));
    EXPECT_EQ(qrBody(f, 1), expectedQrBody(planAt(2)));
    // The 800 ms answer is still pending at this point, so the old bytes must remain.
    EXPECT_EQ(shop.state()->qrImage, firstPicture) << "the first plan's picture stays meanwhile";
    EXPECT_TRUE(shop.state()->qrReady);
    ASSERT_TRUE(waitUntil([&] { return shop.state()->qrImage != firstPicture; }));
    EXPECT_EQ(shop.highlighted(), 2);
}

// Each case spoils the list in one way: a fractional price, a dropped currency, a class that is a
// string, a trailing number, an empty list, data that is not a list, code 1, or a closed
// connection. The whole list is rejected, so no tile is shown and the selection keeps its start
// values, index 0 and an empty id.
TEST(CartPage, AnUnreadablePlanListLeavesTheGridEmptyAndTheSelectionAsBefore)
{
    QJsonArray fraction = fakeShop::plans();
    QJsonObject p = fraction[1].toObject();
    p["price"] = 88.5;
    fraction[1] = p;
    QJsonArray missing = fakeShop::plans();
    p = missing[2].toObject();
    p.remove("currency");
    missing[2] = p;
    QJsonArray badClass = fakeShop::plans();
    p = badClass[0].toObject();
    p["class"] = "c1";
    badClass[0] = p;
    QJsonArray notObject = fakeShop::plans();
    notObject.append(5);

    struct Case {
        const char *what;
        FakeResponse answer;
    };
    const Case cases[] = {
        {"a price with a fraction", FakeApi::envelope(0, "ok", fraction)},
        {"a missing key", FakeApi::envelope(0, "ok", missing)},
        {"a class that is not an object", FakeApi::envelope(0, "ok", badClass)},
        {"an element that is not an object", FakeApi::envelope(0, "ok", notObject)},
        {"an empty list", FakeApi::envelope(0, "ok", QJsonArray{})},
        {"data not a list", FakeApi::envelope(0, "ok", QJsonObject{})},
        {"code 1", FakeApi::envelope(1, "no", fakeShop::plans())},
        {"no answer", FakeApi::closeConnection()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        f.api.route("POST", "/api/shop/list", c.answer);
        Shop shop(f);
        ASSERT_TRUE(waitUntil([&] { return shop.loaded(); }));
        EXPECT_TRUE(shop.state()->cartList.isEmpty());
        EXPECT_TRUE(shop.tiles().isEmpty());
        EXPECT_EQ(shop.state()->selectedIndex, 0);
        EXPECT_EQ(shop.state()->selectedId, "");
        // The QR request still goes out, with the selection as it stands.
        ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 1));
        EXPECT_EQ(qrBody(f, 0), (QJsonObject{{"subject", "Mirel-"}, {"shop_id", ""}, {"money", 0}}));
        // The pause gives any late answer time to arrive before the test checks that qrReady
        // stayed false.
        spin(200ms);
        EXPECT_FALSE(shop.state()->qrReady) << "the fake refuses a code for no plan";
    }
}

// The third plan is tapped and its picture arrives first. A refresh then reloads the list, moves
// the selection back to the first plan and requests its code as the third QR request. The toast
// list must hold exactly one entry, so a second toast would fail the test.
TEST(CartPage, ARefreshSelectsTheFirstPlanAgainAndToasts)
{
    ShopFixture f;
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }));
    const QByteArray firstPicture = shop.state()->qrImage;
    shop.tap(2);
    ASSERT_TRUE(waitUntil([&] { return shop.state()->qrImage != firstPicture; }));

    shop.refresh();
    ASSERT_TRUE(waitUntil([&] { return !shop.toaster.shown.isEmpty(); }));
    EXPECT_EQ(shop.toaster.shown, QStringList{"更新成功"});
    EXPECT_EQ(f.sent("shop/list").size(), 2);
    EXPECT_EQ(shop.highlighted(), 0);
    EXPECT_EQ(shop.state()->selectedId, "p-month");
    ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 3));
    EXPECT_EQ(qrBody(f, 2), expectedQrBody(planAt(0)));
    // The toast comes once the notice is asked for, not once the server has it.
    ASSERT_TRUE(f.waitFor("notice/list", 2));
    // The two notice requests come from the first load and from the refresh.
    EXPECT_EQ(f.sent("notice/list").size(), 2) << "each load asks for the help notice";
}

// When all three routes close the connection, the refresh still shows the toast and the grid
// empties. The selection stays on the second plan, at index 1 with id p-quarter, and its code is
// requested again. The failed answer leaves the picture and qrReady as they were.
TEST(CartPage, ARefreshWithoutTheServerEmptiesTheGridButKeepsSelectionAndPicture)
{
    ShopFixture f;
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }));
    const QByteArray firstPicture = shop.state()->qrImage;
    shop.tap(1);
    ASSERT_TRUE(waitUntil([&] { return shop.state()->qrImage != firstPicture; }));
    const QByteArray picture = shop.state()->qrImage;

    // The routes are replaced on the live fixture, so only requests sent after this line meet the
    // closed connection.
    for (const char *path : {"/api/shop/list", "/api/user/alipay/qrcode", "/api/notice/list"})
        f.api.route("POST", path, FakeApi::closeConnection());
    shop.refresh();
    ASSERT_TRUE(waitUntil([&] { return !shop.toaster.shown.isEmpty(); }));
    EXPECT_EQ(shop.toaster.shown, QStringList{"更新成功"});
    EXPECT_TRUE(shop.tiles().isEmpty());
    EXPECT_EQ(shop.state()->selectedId, "p-quarter");
    EXPECT_EQ(shop.state()->selectedIndex, 1);
    ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 3));
    EXPECT_EQ(qrBody(f, 2), expectedQrBody(planAt(1)));
    spin(200ms);
    EXPECT_EQ(shop.state()->qrImage, picture);
    EXPECT_TRUE(shop.state()->qrReady);
    EXPECT_FALSE(shop.page->findChild<RefresWidget *>()->showsSpinner()) << "no spinner covers a refresh";
}

// Both refresh clicks come while the first load's 500 ms answer is pending and must join that
// load. The result is one list request, one toast and three tiles. The 700 ms spin outlasts the
// delay, so a second load would have had time to show.
TEST(CartPage, ARefreshDuringALoadWaitsForItInsteadOfLoadingTwice)
{
    ShopFixture f;
    f.api.route("POST", "/api/shop/list", FakeApi::delayed(FakeApi::envelope(0, "ok", fakeShop::plans()), 500ms));
    Shop shop(f);
    ASSERT_TRUE(f.waitFor("shop/list", 1));
    shop.refresh();
    shop.refresh();
    ASSERT_TRUE(waitUntil([&] { return !shop.toaster.shown.isEmpty(); }));
    spin(700ms);
    EXPECT_EQ(f.sent("shop/list").size(), 1);
    EXPECT_EQ(shop.toaster.shown, QStringList{"更新成功"});
    EXPECT_EQ(shop.tiles().size(), 3) << "no plan twice";
}

// The answers arrive out of order. The second plan's code waits 600 ms and the third's comes at
// once, so the third's picture lands first. The page must keep the picture for the request it sent
// last.
TEST(CartPage, OnlyTheCodeAskedForLastIsShown)
{
    ShopFixture f;
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }));
    const QByteArray first = shop.state()->qrImage;
    // The second plan's code is slow, the third's quick: the slow one comes last.
    f.api.route("POST", "/api/user/alipay/qrcode", FakeApi::Handler([](const FakeRequest &r) {
        const QJsonObject body = r.json().toObject();
        // Each fake picture encodes only the plan id, so the expected bytes can be rebuilt with
        // qrPng("p-year") and compared exactly.
        const QByteArray png = fakeShop::qrPng(body.value("shop_id").toString().toUtf8());
        const auto answer = FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", QString(png.toBase64())}});
        return body.value("shop_id") == "p-quarter" ? FakeApi::delayed(answer, 600ms) : answer;
    }));
    shop.tap(1);
    ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 2));
    shop.tap(2);
    ASSERT_TRUE(waitUntil([&] { return shop.state()->qrImage != first; }));
    const QByteArray third = fakeShop::qrPng("p-year");
    EXPECT_EQ(shop.state()->qrImage, third);
    // 900 ms outlasts the 600 ms delay, so the stale answer has had time to arrive before the
    // check.
    spin(900ms);
    EXPECT_EQ(shop.state()->qrImage, third) << "the late answer for the second plan is dropped";
}

// A qrcode that is not a plain base64 string is rejected: stray characters, a data-URL prefix and
// a number all count. In that case qrReady stays false and the spinner stays. Base64 of bytes that
// are no image is accepted, so qrReady turns true and the spinner goes, yet no picture is drawn.
TEST(CartPage, QrAnswersThatAreNotBase64ChangeNothing)
{
    struct Case {
        const char *what;
        QJsonValue qrcode;
        bool applied;
        bool picture;
    };
    const Case cases[] = {
        {"not base64", "@@not base64@@", false, false},
        {"a data URL", "data:image/png;base64,iVBORw0KGgo=", false, false},
        {"a number", 5, false, false},
        {"base64 of no picture", QString(QByteArray("hello").toBase64()), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        f.api.route("POST", "/api/user/alipay/qrcode", FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", c.qrcode}}));
        Shop shop(f);
        ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 1));
        // The rejected cases have no state change to wait for, so a fixed 300 ms gives their
        // answer time to be handled.
        if (c.applied)
            ASSERT_TRUE(waitUntil([&] { return shop.state()->qrReady; }));
        else
            spin(300ms);
        EXPECT_EQ(shop.state()->qrReady, c.applied);
        EXPECT_EQ(!shop.qrShown().isNull(), c.picture);
        EXPECT_EQ(shop.page->findChild<QWidget *>("qrSpinner")->isVisible(), !c.applied);
    }
}

// Only a PNG, JPEG or GIF of at most 4096 pixels each way is drawn; other
// bytes (an SVG that takes seconds to draw, a huge PNG) leave the box empty,
// and the window's event loop turns meanwhile.
TEST(CartPage, AQrAnswerThatIsNoSmallPictureLeavesTheBoxEmptyAndTheWindowAnswering)
{
    // In every case the answer's bytes are stored in qrImage as sent. Only the PNG QR code is
    // drawn, and in every case the spinner gives way to the box.
    const struct Case {
        const char *what;
        QByteArray picture;
        bool shown;
    } cases[] = {
        {"a PNG QR code", fakeShop::qrPng("p-month"), true},
        {"an SVG of 1000 half-transparent rectangles", svgBomb(), false},
        {"a PNG of 5000 x 5000", blackPng(5000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShopFixture f;
        f.api.route("POST", "/api/user/alipay/qrcode",
                    FakeApi::envelope(0, "ok", QJsonObject{{"qrcode", QString(c.picture.toBase64())}}));
        // gaps is created before the page, so its measurement covers the construction, the answers
        // and the rebuilds that follow. worst() is compared in milliseconds against 100.
        LoopGaps gaps;
        Shop shop(f);
        ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.state()->qrReady; }, 10s));
        ASSERT_TRUE(f.waitFor("notice/list", 1));
        spin(200ms); // the rebuilds after the answer
        EXPECT_LT(gaps.worst(), 100) << "the event loop stood still for " << gaps.worst() << " ms";
        EXPECT_EQ(shop.state()->qrImage, c.picture);
        EXPECT_EQ(!shop.qrShown().isNull(), c.shown);
        EXPECT_FALSE(shop.page->findChild<QWidget *>("qrSpinner")->isVisible()) << "the box, not the spinner";
    }
}

// The agreement link opens the id from the settings. The help link opens "null" until the delayed
// notice list arrives, and the first notice's cid after that. Each click must open a 700 by 500
// overlay. openedBy deletes that overlay so the next click finds only its own.
TEST(CartPage, LinksOpenTheHelpNoticeAndTheAgreement)
{
    ShopFixture f;
    // The notice list answers late: until then the help link opens "null".
    f.api.route("POST", "/api/notice/list",
                FakeApi::delayed(FakeApi::envelope(0, "ok", QJsonObject{{"list", fakeShop::notices()}}), 600ms));
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded(); }));
    const auto openedBy = [&](const char *link) -> std::optional<QString> {
        QTest::mouseClick(shop.page->findChild<QPushButton *>(link), Qt::LeftButton);
        auto *overlay = f.window.findChild<ModalOverlay *>();
        // When there is no overlay, or its content is no ContentPage, openedBy returns a marker
        // string that none of the expected ids equals.
        if (!overlay)
            return QString("<no dialog>");
        const auto *content = qobject_cast<ContentPage *>(overlay->content());
        const std::optional<QString> id = content ? content->noticeId() : QString("<no page>");
        EXPECT_EQ(overlay->contentGeometry().size(), QSize(700, 500));
        delete overlay;
        return id;
    };
    EXPECT_EQ(openedBy("helpLink"), QString("null"));
    EXPECT_EQ(openedBy("agreementLink"), AppSettings::current().agreementNoticeId);
    ASSERT_TRUE(waitUntil([&] { return !shop.state()->firstNotice.isEmpty(); }));
    // The notice list is requested as page 1 with a page size of 1000, sent in the query string.
    EXPECT_EQ(f.sent("notice/list").first().query, "page=1&page_size=1000");
    EXPECT_EQ(openedBy("helpLink"), fakeShop::notices().first().toObject().value("cid").toString());
    EXPECT_EQ(openedBy("agreementLink"), AppSettings::current().agreementNoticeId);
}

// The name shows a masked username or email and falls back to the guest text. In the second case,
// the 11-character username keeps its first 5 and last 3 characters with *** between them. In the
// third case, the email's first 6 characters are shown followed by ***. A numeric username makes
// the whole record unreadable, so its stop_time is ignored as well.
TEST(CartPage, TheTopRowShowsTheStoredAccount)
{
    struct Case {
        std::optional<QJsonObject> stored;
        QString name;
        QString expiry;
    };
    const Case cases[] = {
        {std::nullopt, "游客", "到期时间: "},
        {QJsonObject{{"username", "13800138000"}, {"nickname", "阿明"}, {"stop_time", "2027-01-01 00:00:00"}},
         "13800***000", "到期时间: 2027-01-01 00:00:00"},
        {QJsonObject{{"username", "a"}, {"nickname", "a"}, {"email", "someone@mirel.example"}}, "someon***", "到期时间: "},
        {QJsonObject{{"username", 5}, {"stop_time", "x"}}, "游客", "到期时间: "}, // unreadable: the empty record
    };
    for (const Case &c : cases) {
        // Storage persists across cases and tests, so each case clears userinfo first and the test
        // clears it again at the end.
        Storage::removeData("userinfo");
        if (c.stored)
            Storage::setData("userinfo", *c.stored);
        ShopFixture f;
        Shop shop(f);
        EXPECT_EQ(labelText(shop.page, "displayName"), c.name);
        EXPECT_EQ(labelText(shop.page, "expiry"), c.expiry);
    }
    Storage::removeData("userinfo");
}

// A name that is not JSON leaves the tile name and the subject's name part empty. The plan still
// keeps its place and its selection, and its id and money of 3000 still go out.
TEST(CartPage, NamesAreTheZhCnEntriesAndOddNamesShowNothing)
{
    QJsonArray plans = fakeShop::plans();
    QJsonObject odd = plans[0].toObject();
    odd["name"] = "plain text";
    plans[0] = odd;
    ShopFixture f;
    f.api.route("POST", "/api/shop/list", FakeApi::envelope(0, "ok", plans));
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded(); }));
    EXPECT_EQ(shop.tileNames(), (QStringList{"", "季度会员", "年度会员"}));
    EXPECT_EQ(shop.highlighted(), 0);
    ASSERT_TRUE(f.waitFor("user/alipay/qrcode", 1));
    EXPECT_EQ(qrBody(f, 0), (QJsonObject{{"subject", "Mirel-"}, {"shop_id", "p-month"}, {"money", 3000}}));
}

// A name too long for the tile keeps its full text but shows a prefix ending in an ellipsis, and
// that prefix fits the label's contents width. The label stays inside a 20-pixel inset on every
// side.
TEST(CartPage, ALongPlanNameIsCutWithAnEllipsisInsideTheTilesInset)
{
    const QString longName = QString::fromUtf8("尊享年度会员·全球高速线路不限流量·多台设备同时在线专属套餐");
    QJsonArray plans = fakeShop::plans();
    QJsonObject first = plans[0].toObject();
    first["name"] = QString::fromUtf8(QJsonDocument(QJsonObject{{"zh_CN", longName}}).toJson(QJsonDocument::Compact));
    plans[0] = first;
    ShopFixture f;
    f.api.route("POST", "/api/shop/list", FakeApi::envelope(0, "ok", plans));
    Shop shop(f);
    ASSERT_TRUE(waitUntil([&] { return shop.loaded() && shop.tile(2); }));
    // The pause lets layout and eliding settle after the last tile appears.
    spin(200ms);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        QWidget *tile = shop.tile(i);
        auto *name = tile->findChild<PlanNameLabel *>("planName");
        ASSERT_TRUE(name);
        const QRect inset = tile->rect().marginsRemoved(QMargins(20, 20, 20, 20));
        EXPECT_TRUE(inset.contains(name->geometry())) << "inside the inset";
        const QString shown = name->shownText();
        EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), name->contentsRect().width());
        if (i == 0) {
            EXPECT_EQ(name->text(), longName) << "the whole name is kept";
            // QChar(0x2026) is the horizontal ellipsis. chopped(1) removes it, so what remains
            // must be a prefix of the full name.
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(longName.startsWith(shown.chopped(1)));
        } else {
            EXPECT_EQ(shown, zh(planAt(1))) << "a short name shows whole";
        }
    }
    // Nothing of the name is drawn in the tile's right inset.
    QWidget *tile = shop.tile(0);
    const QRect nameRect = tile->findChild<QWidget *>("planName")->geometry();
    // grab() renders at the device pixel ratio, so logical coordinates are scaled by dpr before
    // each pixel is read. The columns from width-20 to width-3 lie in the right inset, and any
    // pixel there that differs from the fill colour counts as stray.
    const QImage shot = tile->grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    const QColor fill(0x70, 0x41, 0xC8);
    int stray = 0;
    for (int y = nameRect.top(); y <= nameRect.bottom(); ++y)
        for (int x = tile->width() - 20; x < tile->width() - 2; ++x)
            if (QColor(shot.pixel(int(x * dpr), int(y * dpr))) != fill)
                ++stray;
    EXPECT_EQ(stray, 0) << "pixels of the name in the right inset";
}

// The page is deleted while its delayed list and notice answers are still on the way. The 700 ms
// spin lets both arrive, and neither may show a toast or lead to a QR request. The QPointer turns
// null once the page is gone.
TEST(CartPage, AnswersAfterThePageClosedAreDropped)
{
    ShopFixture f;
    for (const char *path : {"/api/shop/list", "/api/notice/list"})
        f.api.route("POST", path, FakeApi::delayed(FakeApi::envelope(0, "ok", fakeShop::plans()), 300ms));
    RecordingToaster toaster;
    QPointer<CartPage> page = f.show(new CartPage(nullptr, &toaster));
    page->state()->refresh();
    ASSERT_TRUE(f.waitFor("shop/list", 1));
    delete page;
    spin(700ms);
    EXPECT_TRUE(toaster.shown.isEmpty());
    EXPECT_TRUE(f.sent("user/alipay/qrcode").isEmpty()) << "a gone page asks for nothing more";
}
