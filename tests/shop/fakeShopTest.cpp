// The fake shop's payment codes are real QR codes: a reader decodes them.
#include "shopFixture.h"

#include "service/httpsClient.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QStandardPaths>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The text zbarimg reads from a PNG.
QString decodeQr(const QByteArray &png)
{
    // The PNG is written into a temporary directory that is removed when dir goes out of scope, so
    // zbarimg has to run before the function returns. -Sdisable turns off every symbology,
    // -Sqrcode.enable turns QR back on, and --raw prints only the decoded data.
    QTemporaryDir dir;
    const QString path = dir.path() + "/code.png";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(png) != png.size())
        return "<cannot write>";
    f.close();
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path});
    // If zbarimg does not finish within 30 s or exits non-zero, the function returns a marker with
    // its error output, and the comparison below then reports it.
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return "<no code read: " + QString::fromUtf8(zbar.readAllStandardError()) + ">";
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

// A correct request gets a square PNG whose QR code decodes to exactly the paymentText for its
// subject, id and money. Here money is 19800, the year plan's price of 198 times 100. A request
// whose money is not the plan's price gets a non-zero code and no qrcode.
TEST(FakeShop, PaymentCodesDecodeToTheirPaymentText)
{
    ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty()) << "zbar-tools is installed by install-deps.sh";
    ShopFixture f;
    const QJsonObject plan = fakeShop::plans().at(2).toObject();
    const QJsonObject body{{"subject", "Mirel-年度会员"}, {"shop_id", plan.value("id")}, {"money", 19800}};
    HttpsClient client;
    const HttpReply reply = runTask(client.post("user/alipay/qrcode", body), 15s);
    ASSERT_TRUE(reply && reply->isObject());
    ASSERT_EQ(reply->toObject().value("code"), 0);
    // The qrcode value is base64 text, so it is taken as Latin-1 bytes before decoding.
    const QByteArray png =
        QByteArray::fromBase64(reply->toObject().value("data").toObject().value("qrcode").toString().toLatin1());
    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    const QString text = decodeQr(png);
    EXPECT_EQ(text, fakeShop::paymentText("Mirel-年度会员", "p-year", 19800));
    EXPECT_TRUE(text.contains("money=19800"));

    // An amount that is not the plan's price gets no code.
    const HttpReply refused =
        runTask(client.post("user/alipay/qrcode", QJsonObject{{"subject", "Mirel-年度会员"}, {"shop_id", "p-year"}, {"money", 100}}), 15s);
    ASSERT_TRUE(refused && refused->isObject());
    EXPECT_NE(refused->toObject().value("code"), 0);
    EXPECT_FALSE(refused->toObject().value("data").toObject().contains("qrcode"));
}
