// Ends an application object after the client's shared network managers were
// made, each with a request under way, and fails unless every one of them was
// gone while the application still stood. A picture still decoding then
// must not take the process down.
#include "service/httpsClient.h"
#include "service/pictures.h"
#include "widgets/swiper.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int made = 0, goneInTime = 0;
    {
        QApplication app(argc, argv);
        // A server that takes the connection and never answers.
        QTcpServer silent;
        if (!silent.listen(QHostAddress::LocalHost, 0))
            return 2;
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()));
        for (QNetworkAccessManager *nam : {&mirel::HttpsClient::sharedClient(), &mirel::Swiper::imageClient()}) {
            ++made;
            QObject::connect(nam, &QObject::destroyed, [&] { goneInTime += QCoreApplication::instance() != nullptr; });
            nam->get(QNetworkRequest(url));
        }
        // Until both connections are taken: the managers' threads are at work.
        int taken = 0;
        for (int i = 0; i < 500 && taken < made; ++i) {
            silent.waitForNewConnection(10);
            QCoreApplication::processEvents();
            while (silent.hasPendingConnections()) {
                silent.nextPendingConnection();
                ++taken;
            }
        }
        if (taken < made)
            return 2;
        QImage big(mirel::pictures::sideLimit, mirel::pictures::sideLimit, QImage::Format_RGB32);
        big.fill(Qt::red);
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        big.save(&out, "PNG");
        mirel::pictures::decode(bytes, &silent, [](const QImage &) { std::printf("answered\n"); });
    }
    std::printf("%d of %d network managers went before the application object\n", goneInTime, made);
    return goneInTime == made ? 0 : 1;
}
