// mirel_fake_line: one line server of the demo as a program of its own. Run
// inside a network namespace, it brings up a WireGuard interface there
// (wireguard-go), answers the line-server exchange on a TCP address with a
// fresh peer of that interface, and removes the peer on request. Logs one line
// per message; takes the interface down again when it ends.
#include "fakeLineServer.h"
#include "fakeProgram.h"
#include "netns.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>

using namespace mirel::test;

int main(int argc, char **argv)
{
    // This runs before anything else is built; if the parent is already gone, the program ends
    // quietly with status 0.
    if (!endWithParent())
        return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirel_fake_line"));

    QCommandLineParser cli;
    cli.setApplicationDescription(
        QStringLiteral("Fake Mirel line server with a WireGuard peer, run inside a network namespace."));
    cli.addHelpOption();
    const QCommandLineOption listenOpt("listen", "IPv4 address of the exchange.", "address");
    const QCommandLineOption portOpt("port", "TCP port of the exchange.", "port");
    const QCommandLineOption ifOpt("wg-if", "Name of the WireGuard interface to make.", "name");
    const QCommandLineOption wgPortOpt("wg-port", "UDP port of the WireGuard interface.", "port");
    const QCommandLineOption addressOpt("wg-address", "The interface's tunnel address with prefix length.", "cidr");
    const QCommandLineOption poolOpt("pool", "Peer addresses handed out: this prefix and 2, 3, ...", "prefix");
    const QCommandLineOption maxSecondsOpt("max-seconds", "Stop after this many seconds (0: no limit).", "s", "0");
    cli.addOptions({listenOpt, portOpt, ifOpt, wgPortOpt, addressOpt, poolOpt, maxSecondsOpt});
    cli.process(app);

    QHostAddress listen;
    bool portOk = false, wgPortOk = false, secondsOk = false;
    const uint port = cli.value(portOpt).toUInt(&portOk);
    const uint wgPort = cli.value(wgPortOpt).toUInt(&wgPortOk);
    const qlonglong maxSeconds = cli.value(maxSecondsOpt).toLongLong(&secondsOk);
    const QString ifname = cli.value(ifOpt);
    // Linux interface names hold at most 15 characters, and ports must be 1 to 65535. A usage
    // error gives exit status 2, while failures to set up give 1.
    if (!listen.setAddress(cli.value(listenOpt)) || listen.protocol() != QAbstractSocket::IPv4Protocol
        || !portOk || port == 0 || port > 65535 || !wgPortOk || wgPort == 0 || wgPort > 65535
        || ifname.isEmpty() || ifname.size() > 15 || cli.value(addressOpt).isEmpty() || cli.value(poolOpt).isEmpty()
        || !secondsOk || maxSeconds < 0) {
        std::fprintf(stderr, "mirel_fake_line: bad or missing option value (see --help)\n");
        return 2;
    }
    // Must follow the creation of app, because the signal notifier is parented to the application.
    if (!quitOnSignals())
        return 1;

    // wg is declared before server, so server is destroyed first and removes its peers while the
    // interface still exists.
    std::unique_ptr<WgPeer> wg;
    FakeLineServer server;
    try {
        WgPeer::Options o;
        o.ifname = ifname;
        o.keys = WgKeyPair::generate();
        o.address = cli.value(addressOpt);
        o.listenPort = quint16(wgPort);
        wg = std::make_unique<WgPeer>(NetNs::current(), o);
        // This reads the interface's public key and listen port with wg show; a failure there, or
        // in bringing up the interface, ends the program with status 1.
        server.attachWireGuard(NetNs::current(), ifname);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mirel_fake_line: cannot bring up %s: %s\n", qPrintable(ifname), e.what());
        return 1;
    }
    // Peers are handed the pool prefix followed by 2, 3, and so on.
    server.setAddressPool(cli.value(poolOpt), 2);
    if (!server.listen(listen, quint16(port))) {
        std::fprintf(stderr, "mirel_fake_line: cannot listen on %s:%u\n", qPrintable(listen.toString()), port);
        return 1;
    }
    // Runs once per decoded message. A request counts as answered only if the newest peer carries
    // its nickname and sole_num; otherwise the wg error is logged.
    QObject::connect(&server, &FakeLineServer::messageHandled, &server, [&server] {
        const QStringList m = server.messages().last();
        if (m.value(0) == QLatin1String("0")) {
            // Ids count up from 1001, so the newest peer has the greatest key.
            const auto &peers = server.peers();
            if (!peers.isEmpty() && peers.last().nickname == m.value(1) && peers.last().soleNum == m.value(2))
                say(QStringLiteral("peer %1 for %2 (%3): %4")
                        .arg(peers.last().id, m.value(1), m.value(2), peers.last().address));
            else
                say(QStringLiteral("request of %1 (%2) not answered: %3").arg(m.value(1), m.value(2), server.lastError()));
        } else {
            // The second field of a removal is the peer id; it is logged whether or not that id
            // was known.
            say(QStringLiteral("removal of peer %1").arg(m.value(1)));
        }
    });
    // A limit of 0 means no timer, so the program runs until a signal stops it.
    if (maxSeconds > 0)
        QTimer::singleShot(std::chrono::seconds(maxSeconds), &app, [] {
            say(QStringLiteral("time limit reached, stopping"));
            QCoreApplication::quit();
        });
    say(QStringLiteral("listening on %1:%2, WireGuard %3 on port %4 with %5")
            .arg(listen.toString())
            .arg(port)
            .arg(ifname)
            .arg(wgPort)
            .arg(cli.value(addressOpt)));
    // The event loop returns on a signal or on the time limit, and the destructors then clean up
    // the peers and the interface.
    return app.exec();
}
