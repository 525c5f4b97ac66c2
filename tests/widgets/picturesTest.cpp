// Network pictures: fetched over TLS with the API's trust configuration, only
// from http and https addresses, and only up to their size limit.
#include "service/pictures.h"
#include "widgets/swiper.h"

#include "service/appSettings.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "override.h"

#include <QBuffer>
#include <QImage>
#include <QFile>
#include <QTemporaryDir>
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
