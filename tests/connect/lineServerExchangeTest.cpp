// The line-server exchange against a fake line server on loopback.

#include "consoleCapture.h"
#include "coroTest.h"
#include "fakeLineServer.h"
#include "netns.h"
#include "override.h"
#include "service/httpsClient.h"
#include "service/storage.h"
#include "rootTest.h"

#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using mirel::HttpsClient;
using mirel::LineServerError;
using mirel::Storage;
using mirel::test::FakeLineServer;
using mirel::test::runTask;

namespace {

// Each int is cut to a char, so byte values 128..255 can be written as plain numbers.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A port on loopback that nobody listens on.
quint16 closedPort()
{
    // Binding port 0 lets the system pick a free port. Once the probe is closed, nothing listens
    // there and connecting to it is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void storeUser(const QJsonObject &user)
{
    Storage::replaceData(QStringLiteral("userinfo"), user);
}

// Before each test, the fixture stores a default user record and starts the line server. ask()
// runs the fetch against that server with a 15 s bound.
class LineServerExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        storeUser({{"username", "u1"}, {"nickname", "ab"}, {"sole_num", "12345"}});
        ASSERT_TRUE(server.listen());
    }

    QStringList ask() { return runTask(HttpsClient::getwireguardtcp("127.0.0.1", server.port()), 15s); }

    FakeLineServer server;
};

} // namespace

// A field is one length byte followed by the low byte of each UTF-16 unit. A Latin-1 character
// stays whole, and a character outside the BMP counts as two units. 255 units is the most one
// length byte can state.
TEST(LineServerCodec, EncodesOneFieldAsLengthAndLowBytes)
{
    const QString longest(255, QChar('x'));
    struct Case {
        const char *name;
        QString text;
        QByteArray expected;
    } cases[] = {
        {"ascii", "ab", bytes({2, 'a', 'b'})},
        {"empty", "", bytes({0})},
        {"latin1 kept whole", QString(QChar(0xe9)), bytes({1, 0xe9})},
        {"two Chinese characters: low bytes", QString::fromUtf8("中文"), bytes({2, 0x2d, 0x87})},
        {"outside the BMP: two units", QString::fromUtf8("\xF0\x9F\x98\x80"), bytes({2, 0x3d, 0x00})},
        {"255 units", longest, QByteArray(1, char(255)) + QByteArray(255, 'x')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::tcpwireguardgetbyte(c.text), c.expected) << c.name;
}

TEST(LineServerCodec, RefusesAFieldLongerThanALengthByteCanSay)
{
    // Instead of letting the length byte wrap, 256 units throw std::invalid_argument.
    EXPECT_THROW(HttpsClient::tcpwireguardgetbyte(QString(256, QChar('x'))), std::invalid_argument);
}

// Parsing reads a length byte, then takes that many bytes as Latin-1 characters. It stops at the
// first field that does not fit and keeps the whole fields before it. For example,
// {2,'a','b',2,'c'} gives only "ab", because the second field claims 2 bytes while only 1 is left.
TEST(LineServerCodec, ParsesReplies)
{
    const QStringList nineFields{"0", "7", "p", "s", "x", "k", "y", "10.0.0.2/32", "51820"};
    QByteArray ninthShort = mirel::test::encodeLineFields(nineFields);
    // Dropping the last byte leaves the ninth field short, so only the first eight fields survive.
    ninthShort.chop(1);
    struct Case {
        const char *name;
        QByteArray reply;
        QStringList expected;
    } cases[] = {
        {"empty field in the middle", bytes({2, 'a', 'b', 0, 1, 'c'}), {"ab", "", "c"}},
        {"last field does not fit", bytes({2, 'a', 'b', 2, 'c'}), {"ab"}},
        {"first field does not fit", bytes({3, 'a', 'b'}), {}},
        {"nothing", QByteArray(), {}},
        {"lone length byte", bytes({5}), {}},
        {"trailing zero length", bytes({1, 'a', 0}), {"a", ""}},
        {"high bytes are characters 128..255", bytes({2, 0x80, 0xff}), {QString(QChar(0x80)) + QChar(0xff)}},
        {"ninth field one byte short", ninthShort, nineFields.mid(0, 8)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpsClient::tcpwireguardparse(c.reply), c.expected) << c.name;
}

TEST_F(LineServerExchange, SendsTheThirteenByteRequestAndGivesTheReplyFields)
{
    const QStringList fields = ask();

    ASSERT_EQ(server.rawConnections().size(), 1);
    EXPECT_EQ(server.rawConnections().first(),
              bytes({1, '0', 2, 'a', 'b', 5, '1', '2', '3', '4', '5', 1, '1'}));
    // In the nine reply fields, indexes 1, 2, 3 and 7 carry the peer's id, private key, preshared
    // key and address.
    ASSERT_EQ(fields.size(), 9);
    ASSERT_EQ(server.peers().size(), 1);
    const FakeLineServer::Peer peer = server.peers().first();
    EXPECT_EQ(fields[1], peer.id);
    EXPECT_EQ(fields[2], peer.privateKey);
    EXPECT_EQ(fields[3], peer.presharedKey);
    EXPECT_EQ(fields[7], peer.address);
    EXPECT_EQ(peer.nickname, "ab");
    EXPECT_EQ(peer.soleNum, "12345");
    // The handed-out key pair is a real one.
    EXPECT_EQ(mirel::test::wgPublicKeyOf(fields[2]), peer.publicKey);
}

TEST_F(LineServerExchange, SendsNonAsciiNicknamesByLowBytes)
{
    storeUser({{"nickname", QString::fromUtf8("中文")}, {"sole_num", ""}});
    ask();
    ASSERT_EQ(server.rawConnections().size(), 1);
    // An empty sole_num becomes a single zero length byte, so the request shrinks to 8 bytes.
    EXPECT_EQ(server.rawConnections().first(), bytes({1, '0', 2, 0x2d, 0x87, 0, 1, '1'}));
}

// Every bad record must throw LineServerError. The server still sees one connection per case, but
// never any bytes.
TEST_F(LineServerExchange, FailsWithoutSendingWhenTheRecordLacksTextFields)
{
    struct Case {
        const char *name;
        QJsonObject user;
    } cases[] = {
        {"no record", {}},
        {"no nickname", {{"sole_num", "1"}}},
        {"no sole_num", {{"nickname", "a"}}},
        {"nickname null", {{"nickname", QJsonValue::Null}, {"sole_num", "1"}}},
        {"sole_num a number", {{"nickname", "a"}, {"sole_num", 12345}}},
        {"nickname too long for a field", {{"nickname", QString(300, QChar('n'))}, {"sole_num", "1"}}},
    };
    for (const Case &c : cases) {
        storeUser(c.user);
        EXPECT_THROW(ask(), LineServerError) << c.name;
    }
    // The wait is needed because the server may record a connection only after the client has
    // already thrown.
    ASSERT_TRUE(mirel::test::waitUntil([&] { return server.rawConnections().size() == qsizetype(std::size(cases)); }));
    for (const QByteArray &raw : server.rawConnections())
        EXPECT_TRUE(raw.isEmpty());
    EXPECT_TRUE(server.messages().isEmpty());
}

TEST_F(LineServerExchange, FailsWhenTheServerRefusesClosesOrStaysSilent)
{
    // Shortening the reply limit to 300 ms makes the silent case fail well within its 5 s bound.
    mirel::test::Override silentAfter(HttpsClient::lineServerReplyLimitSeam(), 300ms);
    struct Case {
        const char *name;
        FakeLineServer::Behaviour behaviour;
        bool listening;
    } cases[] = {
        {"refuses", FakeLineServer::Behaviour::Answer, false},
        {"closes on accept", FakeLineServer::Behaviour::CloseAtOnce, true},
        {"closes after the request (empty reply)", FakeLineServer::Behaviour::CloseAfterRequest, true},
        {"never answers", FakeLineServer::Behaviour::Silent, true},
    };
    for (const Case &c : cases) {
        server.setBehaviour(c.behaviour);
        // Only the refusing case uses a port with no listener.
        const quint16 port = c.listening ? server.port() : closedPort();
        EXPECT_THROW(runTask(HttpsClient::getwireguardtcp("127.0.0.1", port), 5s), LineServerError) << c.name;
    }
    EXPECT_TRUE(server.peers().isEmpty());
}

// The reply is split after 20 bytes, and the second chunk comes later. The client parses only the
// first chunk, so fewer than nine fields come back.
TEST_F(LineServerExchange, TakesOnlyTheFirstChunkOfASplitReply)
{
    const QStringList full{"0", "42", "priv", "psk", "cpub", "spub", "x", "10.1.0.2/32", "51820"};
    const QByteArray reply = mirel::test::encodeLineFields(full);
    server.setBehaviour(FakeLineServer::Behaviour::Chunks);
    server.setChunks({reply.left(20), reply.mid(20)}, 300);

    const QStringList fields = ask();
    EXPECT_EQ(fields, HttpsClient::tcpwireguardparse(reply.left(20)));
    EXPECT_LT(fields.size(), 9);
    // The second chunk comes later and must change nothing (and crash nothing).
    mirel::test::spin(500ms);
}

TEST_F(LineServerExchange, KeepsEveryWholeFieldOfAnOverlongReply)
{
    QStringList many;
    for (int i = 0; i < 12; ++i)
        many << QString::number(i);
    server.setBehaviour(FakeLineServer::Behaviour::Chunks);
    // Twelve whole fields are followed by a length byte of 200 with just one byte after it. All
    // twelve fields are kept and the partial field is dropped.
    server.setChunks({mirel::test::encodeLineFields(many) + bytes({200, 'z'})});
    EXPECT_EQ(ask(), many);
}

TEST_F(LineServerExchange, RemovalSendsIdAndCloses)
{
    runTask(HttpsClient::delremotewireguard("127.0.0.1", server.port(), "1001"));
    ASSERT_TRUE(mirel::test::waitUntil([&] { return server.messages().size() == 1; }));
    EXPECT_EQ(server.messages().first(), (QStringList{"1", "1001"}));
    ASSERT_TRUE(mirel::test::waitUntil([&] { return server.rawConnections().size() == 1; }));
    // The removal message is "1" and the id, (1+1)+(1+4) = 7 bytes, with no reply awaited.
    EXPECT_EQ(server.rawConnections().first(), bytes({1, '1', 4, '1', '0', '0', '1'}));
}

TEST_F(LineServerExchange, RemovalRemovesTheHandedOutPeer)
{
    const QStringList fields = ask();
    ASSERT_EQ(server.peers().size(), 1);
    runTask(HttpsClient::delremotewireguard("127.0.0.1", server.port(), fields[1]));
    ASSERT_TRUE(mirel::test::waitUntil([&] { return server.peers().isEmpty(); }));
    // Removing by the id in field 1 takes off exactly the peer handed out earlier.
    EXPECT_EQ(server.removedPeers(), QStringList{fields[1]});
}

// A refused connect or a port past 65535 must not throw. The failure shows up only as printed
// output.
TEST(LineServerRemoval, PrintsAndCompletesWhenItCannotReachTheServer)
{
    struct Case {
        const char *name;
        QString host;
        int port;
    } cases[] = {
        {"refused", "127.0.0.1", closedPort()},
        {"port out of range", "127.0.0.1", 70000},
    };
    for (const Case &c : cases) {
        mirel::test::ConsoleCapture console;
        EXPECT_NO_THROW(runTask(HttpsClient::delremotewireguard(c.host, c.port, "7"), 10s)) << c.name;
        EXPECT_FALSE(console.lines().isEmpty()) << c.name;
    }
}

ROOT_TEST(FakeLineServerWireGuard, AddsAndRemovesThePeerOnItsInterface)
{
    mirel::test::NetNs ns(QStringLiteral("lsf"));
    mirel::test::WgPeer::Options o;
    o.ifname = mirel::test::uniqueName(QStringLiteral("wls"));
    o.keys = mirel::test::WgKeyPair::generate();
    o.address = QStringLiteral("10.77.0.1/24");
    o.listenPort = 51820;
    mirel::test::WgPeer wg(ns, o);

    storeUser({{"nickname", "n"}, {"sole_num", "s"}});
    FakeLineServer server;
    server.attachWireGuard(ns, o.ifname);
    ASSERT_TRUE(server.listen());

    // With WireGuard attached, field 5 is the interface's public key and field 8 its listen port.
    const QStringList fields = runTask(HttpsClient::getwireguardtcp("127.0.0.1", server.port()));
    ASSERT_EQ(fields.size(), 9);
    EXPECT_EQ(fields[5], o.keys.publicKey);
    EXPECT_EQ(fields[8], "51820");
    const QString clientPublic = mirel::test::wgPublicKeyOf(fields[2]);
    const QString dump = wg.show(QStringLiteral("dump"));
    // The client's public key, derived from the handed-out private key, must appear next to the
    // preshared key in the dump, along with the handed-out address.
    EXPECT_TRUE(dump.contains(clientPublic + '\t' + fields[3])) << dump.toStdString();
    EXPECT_TRUE(dump.contains(fields[7])) << dump.toStdString();

    runTask(HttpsClient::delremotewireguard("127.0.0.1", server.port(), fields[1]));
    ASSERT_TRUE(mirel::test::waitUntil([&] { return server.peers().isEmpty(); }));
    EXPECT_FALSE(wg.show(QStringLiteral("peers")).contains(clientPublic));
}
