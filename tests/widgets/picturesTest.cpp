// Network pictures: fetched over TLS with the API's trust configuration, only
// from http and https addresses, and only up to their size limit.
#include "service/pictures.h"
#include "widgets/swiper.h"

#include "service/appSettings.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "hostilePictures.h"
#include "loopGaps.h"
#include "override.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QtEndian>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

QByteArray png(const QColor &colour)
{
    QImage img(40, 40, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    img.save(&out, "PNG");
    return bytes;
}

QByteArray encoded(const QImage &img, const char *format)
{
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    img.save(&out, format);
    return bytes;
}

QImage filled(int width, int height, const QColor &colour)
{
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

// One red pixel: Qt writes no GIF, so its bytes are spelled out.
const QByteArray redGif = QByteArray::fromHex("474946383961010001008000" "00" "ff0000" "000000"
                                              "2c000000000100010000" "02" "024401" "00" "3b");

class PicturesTest : public ::testing::Test {
protected:
    void SetUp() override { site.installSettings(); }
    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(site.port()).arg(path); }
    // Waits for a page's fetch to end; a page whose address was refused has none.
    static bool settled(ImagePage &page)
    {
        return test::waitUntil([&] { return !page.isFetching(); }, 5s);
    }
    FakeApi site;
};

} // namespace

TEST_F(PicturesTest, PictureOverTlsLoadsWithTheExtraCa)
{
    site.route("GET", "/img/head.png", FakeApi::text(200, png(Qt::red), "image/png"));
    ImagePage page(40, 40, url("/img/head.png"));
    ASSERT_TRUE(test::waitUntil([&] { return page.isLoaded(); }, 5s)) << "the picture did not load over TLS";
    EXPECT_EQ(page.grab().toImage().pixelColor(20, 20), QColor(Qt::red));
    EXPECT_EQ(site.requests("/img/head.png").size(), 1);

    // The CA belongs to the settings in force: without it the picture fails.
    AppSettings s = AppSettings::current();
    s.extraCaFile.clear();
    Override settings(AppSettings::seam(), s);
    ImagePage untrusted(40, 40, url("/img/head.png"));
    test::spin(100ms);
    ASSERT_TRUE(settled(untrusted));
    EXPECT_FALSE(untrusted.isLoaded());
    EXPECT_EQ(site.requests("/img/head.png").size(), 1) << "nothing is asked over an unverified connection";
}

TEST_F(PicturesTest, OnlyHttpAndHttpsAddressesAreFetched)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("head.png");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png(Qt::red));
    f.close();
    // A named pipe that nobody writes: reading it would block the window.
    const QString fifo = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const struct Case {
        QString url;
        bool fetchable;
    } cases[] = {
        {QUrl::fromLocalFile(file).toString(), false},
        {QUrl::fromLocalFile(fifo).toString(), false},
        {fifo, false},
        {file, false},
        {"qrc:/assets/img/logo2.png", false},
        {":/assets/img/logo2.png", false},
        {"ftp://127.0.0.1/x.png", false},
        {"data:image/png;base64," + QString::fromLatin1(png(Qt::red).toBase64()), false},
        {"https:///x.png", false},
        {"", false},
        {"https://127.0.0.1:1/x.png", true},
        {"http://127.0.0.1:1/x.png", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.left(60).toStdString());
        EXPECT_EQ(pictures::fetchable(c.url), c.fetchable);
        if (c.fetchable)
            continue;
        ImagePage page(40, 40, c.url);
        EXPECT_FALSE(page.isFetching()) << "nothing is fetched";
        test::spin(50ms);
        EXPECT_FALSE(page.isLoaded());
    }
}

TEST_F(PicturesTest, PictureOverTheSizeLimitIsNotShown)
{
    // A valid picture with trailing bytes decodes all the same: only the limit
    // keeps it off the screen.
    const QByteArray picture = png(Qt::green);
    site.route("GET", "/small.png", FakeApi::text(200, picture + QByteArray(1024, '\0'), "image/png"));
    site.route("GET", "/big.png",
               FakeApi::text(200, picture + QByteArray(pictures::sizeLimit, '\0'), "image/png"));
    ImagePage small(40, 40, url("/small.png"));
    ImagePage big(40, 40, url("/big.png"));
    ASSERT_TRUE(test::waitUntil([&] { return small.isLoaded(); }, 5s));
    ASSERT_TRUE(settled(big));
    EXPECT_FALSE(big.isLoaded());
    EXPECT_EQ(site.requests("/big.png").size(), 1);
}

// Only PNG, JPEG and GIF of at most 4096 pixels each way are pictures, told
// apart by their first bytes; anything else (an SVG that takes seconds to
// draw, a small file that claims a huge picture, a BMP) is no picture. The
// window's event loop turns meanwhile.
TEST_F(PicturesTest, OnlySmallEnoughPngJpegAndGifArePictures)
{
    const struct Case {
        const char *what;
        QByteArray body;
        QByteArray contentType;
        bool shown;
    } cases[] = {
        {"PNG", png(Qt::red), "image/png", true},
        {"JPEG", encoded(filled(40, 40, Qt::red), "JPEG"), "image/jpeg", true},
        {"GIF", redGif, "image/gif", true},
        {"PNG at the pixel limit", encoded(filled(pictures::sideLimit, pictures::sideLimit, Qt::red), "PNG"),
         "image/png", true},
        {"SVG of 1000 half-transparent rectangles", test::svgBomb(), "image/svg+xml", false},
        {"SVG sent as a PNG", test::svgBomb(), "image/png", false},
        {"PNG of 20000 x 20000", test::blackPng(20000, 1), "image/png", false},
        {"PNG of 5000 x 5000", test::blackPng(5000, 8), "image/png", false},
        {"PNG one pixel too wide", encoded(filled(pictures::sideLimit + 1, 1, Qt::red), "PNG"), "image/png", false},
        {"BMP", encoded(filled(40, 40, Qt::red), "BMP"), "image/bmp", false},
        {"JPEG cut short", encoded(filled(40, 40, Qt::red), "JPEG").left(3), "image/jpeg", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.body.size(), pictures::sizeLimit);
        site.route("GET", "/pic", FakeApi::text(200, c.body, c.contentType));
        LoopGaps gaps;
        ImagePage page(40, 40, url("/pic"));
        ASSERT_TRUE(settled(page));
        EXPECT_LT(gaps.worst(), 100) << "the event loop stood still for " << gaps.worst() << " ms";
        EXPECT_EQ(page.isLoaded(), c.shown);
        const QColor middle = page.grab().toImage().pixelColor(20, 20);
        if (c.shown) {
            EXPECT_GT(middle.red(), 200);
            EXPECT_LT(middle.green(), 60);
        } else {
            EXPECT_EQ(middle, QColor(0x2A, 0x28, 0x3A)) << "the no-picture band";
        }
    }
}

// A decode whose owner has gone before it ends answers nobody; one whose
// owner stays answers it, later, on the owner's thread.
TEST_F(PicturesTest, ADecodeOutlivedByItsOwnerChangesNothing)
{
    const QByteArray big = encoded(filled(pictures::sideLimit, pictures::sideLimit, Qt::red), "PNG");
    int heardByGone = 0;
    auto *gone = new QObject;
    pictures::decode(big, gone, [&](const QImage &) { ++heardByGone; });
    delete gone;

    QObject stays;
    QImage got;
    Qt::HANDLE answeredOn = nullptr;
    pictures::decode(big, &stays, [&](const QImage &img) {
        got = img;
        answeredOn = QThread::currentThreadId();
    });
    EXPECT_TRUE(got.isNull()) << "the answer comes later, never inside the call";
    ASSERT_TRUE(test::waitUntil([&] { return !got.isNull(); }, 10s));
    EXPECT_EQ(got.size(), QSize(pictures::sideLimit, pictures::sideLimit));
    EXPECT_EQ(answeredOn, QThread::currentThreadId());
    test::spin(300ms);
    EXPECT_EQ(heardByGone, 0);
}
