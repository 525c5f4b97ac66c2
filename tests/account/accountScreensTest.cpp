// Pictures of the personal centre, the account information page (in its
// dialog and as the route "/userinfo") and the phone verification and
// binding dialogs, taken from the display when asked for (MIREL_SCREENS_DIR
// set, run under Xvfb with QT_QPA_PLATFORM=xcb).
#include "appWindow.h"
#include "pages/userinfo/bindPhonePage.h"
#include "pages/userinfo/modifyPhonePage.h"
#include "pages/userinfo/userinfoPage.h"
#include "pages/users/userPage.h"
#include "router/router.h"
#include "service/appSettings.h"
#include "service/localization.h"
#include "service/storage.h"
#include "widgets/dialogHost.h"
#include "widgets/swiper.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "override.h"
#include "screenShots.h"

#include <QBuffer>
#include <QDir>
#include <QJsonObject>
#include <QPainter>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The web site's pictures on loopback: each banner a coloured band with its
// file name, the head image a face-coloured square.
class PictureServer {
public:
    PictureServer()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    const QByteArray head = s->readAll();
                    const QString target = QString::fromLatin1(head.split(' ').value(1));
                    const QByteArray body = picture(target.section('/', -1));
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString base() const { return QString("http://127.0.0.1:%1/").arg(server_.serverPort()); }

private:
    static QByteArray picture(const QString &name)
    {
        const bool head = name.startsWith("head");
        QImage image(head ? QSize(96, 96) : QSize(1200, 400), QImage::Format_ARGB32);
        QPainter p(&image);
        const QColor colour = head                           ? QColor(0xE0, 0xA0, 0x70)
                              : name.startsWith("goumai")    ? QColor(0x70, 0x41, 0xC8)
                              : name.startsWith("lunbo01")   ? QColor(0x1E, 0x88, 0xE5)
                              : name.startsWith("lunbo02")   ? QColor(0x43, 0xA0, 0x47)
                                                             : QColor(0xF4, 0x51, 0x1E);
        image.fill(colour);
        if (!head) {
            p.setPen(Qt::white);
            QFont f = p.font();
            f.setPixelSize(80);
            p.setFont(f);
            p.drawText(image.rect(), Qt::AlignCenter, name);
        }
        p.end();
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        image.save(&out, "PNG");
        return out.data();
    }

    QTcpServer server_;
};

} // namespace

TEST(AccountScreens, PersonalCentreAccountInformationAndPhoneDialogs)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    QDir().mkpath(dir);
    FakeApi api;
    api.installSettings();
    PictureServer pictures;
    AppSettings settings = AppSettings::current();
    settings.webSite = pictures.base();
    Override site(AppSettings::seam(), settings);
    Storage::setData("userinfo",
                     QJsonObject{{"id", "1"},
                                 {"username", "+8613800138000"},
                                 {"nickname", QString::fromUtf8("阿明")},
                                 {"stop_time", "2027-12-15 20:00:00"},
                                 {"weixin_info", QJsonObject{{"wxnickname", "Tom"},
                                                             {"headimgurl", pictures.base() + "head.png"}}}});

    // The shortcut labels come from the translation files, as at start-up.
    runTask(Localization::instance().ensureInitialized());
    AppWindow window;
    window.resize(900, 600);
    MyApp::build(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    router().go("/user");
    auto *user = shown<UserPage>(&window);
    ASSERT_TRUE(user);
    auto *swiper = user->findChild<Swiper *>();
    ASSERT_TRUE(swiper);
    ASSERT_TRUE(waitUntil([&] { return !swiper->pages().isEmpty() && swiper->pages()[0]->isLoaded(); }));
    ASSERT_TRUE(waitUntil([&] {
        auto *head = user->findChild<Avatar *>("avatar")->findChild<ImagePage *>();
        return head && head->isLoaded();
    }));
    spin(800ms); // past the fade
    save(dir, "user-page", &window);

    // The account information shortcut: a plain dialog over the whole window.
    ModalOverlay *infoDialog = user->openShortcut(0);
    ASSERT_TRUE(infoDialog);
    ASSERT_TRUE(qobject_cast<UserinfoPage *>(infoDialog->content()));
    save(dir, "userinfo-dialog", &window);
    infoDialog->close();

    // The page alone at "/userinfo", as a binding ends.
    router().go("/userinfo");
    auto *info = shown<UserinfoPage>(&window);
    ASSERT_TRUE(info);
    spin(200ms);
    save(dir, "userinfo-route", &window);

    // "修改 >": the verification dialog; then the bind dialog as a success leaves it.
    QTest::mouseClick(info->findChild<QPushButton *>("phoneAction"), Qt::LeftButton);
    ModalOverlay *verify = ModalOverlay::enclosing(shown<ModifyPhonePage>(&window));
    ASSERT_TRUE(verify);
    save(dir, "modify-phone-dialog", &window);
    verify->close();
    spin(200ms);
    ModalOverlay *bind = bindPhoneDialog(info);
    ASSERT_TRUE(bind);
    save(dir, "bind-phone-dialog", &window);
    bind->close();
    Storage::removeData("userinfo");
}
