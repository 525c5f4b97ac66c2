/*
 * Checks the tunnel configuration layer from the outside. parseWgQuick turns INI-style text into a
 * Config, and Config::deduplicate then drops repeats from it. parseConfigBytes and loadConfigFile
 * wrap that parser with encoding detection, file-name rules and dpapi-protected files. Helper
 * functions map paths to tunnel names, names to service names and error codes to text. A second
 * group drives RingLog, a fixed-size file of log slots that is reopened across runs and read back
 * with readRingLog. Each refusal is checked by its exact message: a reason followed by the
 * offending text in quotes.
 */
#include "wgQuickConfig.h"
#include "configFile.h"
#include "dpapi.h"
#include "ringLog.h"
#include "body/exitCodes.h"
#include "tunnelContract.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace mirel::tunnel;

namespace {
// Fixed base64 keys used as private, public and preshared key; the parser requires each to decode
// to exactly 32 bytes, as the refused "AAAA" case shows, and the tests compare parsed fields with
// their decoded bytes.
const QString keyA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const QString keyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const QString keyC = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// The text the client composes: twelve lines, LF-ended.
QString composed(const QString &dns = "223.5.5.5,8.8.8.8", const QString &allowed = "0.0.0.0/0")
{
    return "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.8.0.2/32\nDNS = " + dns
           + "\nMTU = 1420\n\n[Peer]\nPublicKey = " + keyB + "\nPresharedKey = " + keyC + "\nAllowedIPs = " + allowed
           + "\nEndpoint = 203.0.113.5:51820\nPersistentKeepalive = 16\n";
}

// Returns the ParseError's what() text, which is the reason plus the quoted text, or an empty
// string when the text parses; any other exception type propagates to the test.
std::string errorOf(const QString &text)
{
    try {
        // The tunnel name passed here does not matter, because only the failure message is kept.
        parseWgQuick(text, "t");
    } catch (const ParseError &e) {
        return e.what();
    }
    return "";
}
} // namespace

TEST(WgQuick, ClientTextParses)
{
    const Config c = parseWgQuick(composed(), "mirel");
    EXPECT_EQ(c.name, "mirel");
    EXPECT_EQ(c.interface.privateKey, QByteArray::fromBase64(keyA.toLatin1()));
    ASSERT_EQ(c.interface.addresses.size(), 1);
    EXPECT_EQ(c.interface.addresses[0].address, QHostAddress("10.8.0.2"));
    EXPECT_EQ(c.interface.addresses[0].length, 32);
    EXPECT_EQ(c.interface.dns, (QList<QHostAddress>{QHostAddress("223.5.5.5"), QHostAddress("8.8.8.8")}));
    EXPECT_EQ(c.interface.mtu, 1420);
    ASSERT_EQ(c.peers.size(), 1);
    const PeerConfig &p = c.peers[0];
    EXPECT_EQ(p.publicKey, QByteArray::fromBase64(keyB.toLatin1()));
    EXPECT_EQ(p.presharedKey, QByteArray::fromBase64(keyC.toLatin1()));
    ASSERT_EQ(p.allowedIps.size(), 1);
    EXPECT_TRUE(p.allowedIps[0].isDefault());
    EXPECT_EQ(p.endpoint, (Endpoint{"203.0.113.5", 51820}));
    EXPECT_EQ(p.persistentKeepalive, 16);
    EXPECT_EQ(c.interface.table, RouteTable::Auto);

    // An empty value is refused, and the quoted text is the trimmed line, so "DNS = " shows as
    // "DNS =".
    EXPECT_EQ(errorOf(composed("")), "Key must have a value: \"DNS =\"");
}

TEST(WgQuick, EveryKeyInAnyCaseWithComments)
{
    const Config c = parseWgQuick("# head\n[INTERFACE]\nprivatekey=" + keyA + " # trailing\nLISTENPORT = 51000\n"
                                  "Address = 10.0.0.1/24, fd00::1/64, 10.0.0.1/24\nAddress = 10.0.0.9\n"
                                  "DNS = 1.1.1.1, corp.example, 1.1.1.1, 2606:4700::1111\nPreUp = echo pre\n"
                                  "PostUp = echo post\nPreDown = echo pd\nPostDown = echo pod\nTable = 1234\n"
                                  "[peer]\nPublicKey = " + keyB + "\nEndpoint = [fd00::2]:51820\n"
                                  "AllowedIPs = 10.0.0.0/8, 10.0.0.0/8\nPersistentKeepalive = off\n"
                                  "[Peer]\nPublicKey = " + keyC + "\nEndpoint = vpn.example.com:1\n",
                                  "t");
    EXPECT_EQ(c.interface.listenPort, 51000);
    EXPECT_EQ(c.interface.addresses.size(), 4);
    EXPECT_EQ(c.interface.addresses[3].length, -1);
    EXPECT_EQ(c.interface.dnsSearch, QStringList{"corp.example"});
    EXPECT_EQ(c.interface.preUp, "echo pre");
    EXPECT_EQ(c.interface.postDown, "echo pod");
    EXPECT_EQ(c.interface.table, RouteTable::Number);
    EXPECT_EQ(c.interface.tableNumber, 1234u);
    ASSERT_EQ(c.peers.size(), 2);
    // An IPv6 endpoint is written in brackets, and the stored host has them removed.
    EXPECT_EQ(c.peers[0].endpoint, (Endpoint{"fd00::2", 51820}));
    // PersistentKeepalive "off" is stored as 0.
    EXPECT_EQ(c.peers[0].persistentKeepalive, 0);
    EXPECT_EQ(c.peers[1].endpoint, (Endpoint{"vpn.example.com", 1}));

    Config d = c;
    d.deduplicate();
    EXPECT_EQ(d.interface.addresses.size(), 3);
    EXPECT_EQ(d.interface.dns.size(), 2);
    EXPECT_EQ(d.interface.dns[0], QHostAddress("1.1.1.1"));
    EXPECT_EQ(d.peers[0].allowedIps.size(), 1);

    // Table words match in any case: off and OFF give Off, main gives Main, and a number gives
    // Number with tableNumber set.
    for (const char *t : {"off", "OFF"})
        EXPECT_EQ(parseWgQuick("[Interface]\nPrivateKey=" + keyA + "\nTable=" + t, "t").interface.table, RouteTable::Off);
    EXPECT_EQ(parseWgQuick("[Interface]\nPrivateKey=" + keyA + "\nTable=main", "t").interface.table, RouteTable::Main);
}

// Repeats are dropped from lists of tens of thousands of allowed IPs,
// addresses and DNS servers, each kept at its first place and in its first
// spelling; a host with or without its full length is one, an IPv4 address
// and its IPv6-mapped form are two.
TEST(WgQuick, DeduplicatesLongListsInOrder)
{
    // With the interleaved alternate spellings and the two final entries, the address list holds
    // 20000 + 10000 + 20000 + 2 = 50002 items.
    const int n = 20000;
    // Entry k of n distinct ones: IPv4 and IPv6, hosts and networks; alt is
    // another spelling of the same entry.
    const auto spell = [](int k, bool alt) {
        const bool v6 = k % 2, host = k % 3 == 0;
        if (!v6 && host)
            return QString("10.200.%1.%2").arg(k / 256).arg(k % 256) + (alt ? "/32" : "");
        if (!v6)
            return QString("10.%1.%2.0/24").arg(k / 256).arg(k % 256);
        const QString hex = QString::number(k, 16);
        if (host)
            return "fd00::" + hex + (alt ? "/128" : "");
        // The alternate network spelling only changes the case of the hex digits, which
        // QHostAddress treats as the same address.
        return QString("fd00:0:%1::/48").arg(alt ? hex.toUpper() : hex);
    };
    // 7919 and 20000 share no factor, so i -> i*7919 mod n hits every value once; order(0) = 0 and
    // order(1) = 7919.
    const auto order = [n](int i) { return int((qint64(i) * 7919) % n); }; // a scrambled order of 0..n-1
    QStringList first, all;
    for (int i = 0; i < n; ++i) {
        first << spell(order(i), false);
        all << first.last();
        // After each odd i, the alternate spelling of the entry at position i/2, which is already
        // in the list, is appended; repeats are thus interleaved with first occurrences rather
        // than all coming at the end.
        if (i % 2)
            all << spell(order(i / 2), true);
    }
    // A second full pass repeats all n entries, alternating plain and alternate spellings.
    for (int i = 0; i < n; ++i)
        all << spell(order(i), i % 2);
    first << "::ffff:10.200.0.0";
    all << first.last() << "10.200.0.0"; // the mapped form, then a repeat of the plain one
    ASSERT_EQ(spell(order(0), false), "10.200.0.0");

    QStringList dnsFirst, dnsAll;
    for (int k = 0; k < n; ++k)
        dnsFirst << (k % 2 ? QString("fd01::%1").arg(k, 0, 16) : QString("10.201.%1.%2").arg(k / 256).arg(k % 256));
    // Each server appears twice, with the second copy reversed, so the last original is repeated
    // right after itself and the first original is the very last item.
    dnsAll = dnsFirst + dnsFirst;
    std::reverse(dnsAll.begin() + n, dnsAll.end());

    // The same list serves as Address and as the first peer's AllowedIPs; the second peer gets
    // only the first ten entries, to show that peers are deduplicated separately.
    Config c = parseWgQuick("[Interface]\nPrivateKey = " + keyA + "\nAddress = " + all.join(", ") + "\nDNS = "
                                + dnsAll.join(",") + "\n[Peer]\nPublicKey = " + keyB + "\nAllowedIPs = "
                                + all.join(",") + "\n[Peer]\nPublicKey = " + keyC + "\nAllowedIPs = "
                                + first.mid(0, 10).join(","),
                            "t");
    // Before deduplicate() nothing is dropped: all 50002 allowed IPs are stored.
    ASSERT_EQ(c.peers[0].allowedIps.size(), all.size());
    // The time is only printed, never asserted.
    QElapsedTimer clock;
    clock.start();
    c.deduplicate();
    std::printf("deduplicating %lld allowed IPs, %lld addresses and %lld DNS servers: %lld ms\n",
                qint64(all.size()), qint64(all.size()), qint64(dnsAll.size()), qint64(clock.elapsed()));

    // "" when equal, else where the two first differ (the lists are too long to print).
    const auto difference = [](const QStringList &got, const QStringList &want) {
        // Reports the first differing index, since a full list comparison would be too long to
        // print.
        for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
            if (got[i] != want[i])
                return QString("at %1: %2, not %3").arg(i).arg(got[i], want[i]).toStdString();
        return got.size() == want.size() ? std::string()
                                         : QString("%1 entries, not %2").arg(got.size()).arg(want.size()).toStdString();
    };
    const auto texts = [](const QList<IpPrefix> &list) {
        QStringList out;
        for (const IpPrefix &p : list)
            out << p.address.toString() + (p.length < 0 ? QString() : "/" + QString::number(p.length));
        return out;
    };
    const auto canonical = [](const QStringList &list) {
        QStringList out;
        for (const QString &t : list) {
            // QString::left with a negative count returns the whole string, so an entry without a
            // slash passes whole through QHostAddress; otherwise the /length part is kept as
            // written.
            const qsizetype slash = t.indexOf('/');
            out << QHostAddress(t.left(slash)).toString() + (slash < 0 ? QString() : t.mid(slash));
        }
        return out;
    };
    EXPECT_EQ(difference(texts(c.peers[0].allowedIps), canonical(first)), "");
    // n distinct entries plus the IPv6-mapped form.
    EXPECT_EQ(c.peers[0].allowedIps.size(), n + 1);
    EXPECT_EQ(difference(texts(c.interface.addresses), canonical(first)), "");
    EXPECT_EQ(difference(texts(c.peers[1].allowedIps), canonical(first.mid(0, 10))), ""); // each peer on its own
    QStringList dns;
    for (const QHostAddress &a : c.interface.dns)
        dns << a.toString();
    EXPECT_EQ(difference(dns, canonical(dnsFirst)), "");
    EXPECT_EQ(dns.size(), n);
}

TEST(WgQuick, RefusedTextsNameTheReasonAndTheText)
{
    // iface is the smallest valid interface section and peer adds a minimal peer, so each case
    // fails only because of its last line.
    const QString iface = "[Interface]\nPrivateKey = " + keyA + "\n";
    const QString peer = iface + "[Peer]\nPublicKey = " + keyB + "\n";
    // The message is the reason plus quoted text. The quote holds the trimmed line for syntax
    // faults, the lowercased key for unknown keys, the value for bad values, and "[none
    // specified]" when a required key is missing. MTU 575, 65536 and -1 are all refused. An
    // unbracketed IPv6 endpoint and a bracketed IPv4 one share one message. Double quotes in a key
    // are escaped with backslashes in the message.
    struct Case {
        QString text;
        std::string error;
    } cases[] = {
        {"PrivateKey = " + keyA, "Line must occur in a section: \"PrivateKey = " + keyA.toStdString() + "\""},
        {iface + "MTU", "Config key is missing an equals separator: \"MTU\""},
        {iface + "MTU = ", "Key must have a value: \"MTU =\""},
        {iface + "Foo = 1", "Invalid key for [Interface] section: \"foo\""},
        {peer + "MTU = 1420", "Invalid key for [Peer] section: \"mtu\""},
        {"[Interface]\nPrivateKey = AAAA", "Keys must decode to exactly 32 bytes: \"AAAA\""},
        {iface + "MTU = 575", "Invalid MTU: \"575\""},
        {iface + "MTU = 65536", "Invalid MTU: \"65536\""},
        {iface + "MTU = -1", "Invalid MTU: \"-1\""},
        {iface + "ListenPort = 65536", "Invalid port: \"65536\""},
        {iface + "ListenPort = 1x", "Invalid port: \"1x\""},
        {peer + "PersistentKeepalive = 65536", "Invalid persistent keepalive: \"65536\""},
        {peer + "Endpoint = 1.2.3.4", "Missing port from endpoint: \"1.2.3.4\""},
        {peer + "Endpoint = 1.2.3.4:", "Missing port from endpoint: \"1.2.3.4:\""},
        {peer + "Endpoint = 1.2.3.4:99999", "Invalid port: \"99999\""},
        {peer + "Endpoint = fd00::1:80", "Brackets must contain an IPv6 address: \"fd00::1:80\""},
        {peer + "Endpoint = [1.2.3.4]:80", "Brackets must contain an IPv6 address: \"[1.2.3.4]:80\""},
        {peer + "AllowedIPs = 10.0.0.0/8,,10.1.0.0/16", "Two commas in a row: \"10.0.0.0/8,,10.1.0.0/16\""},
        {peer + "AllowedIPs = 10.0.0.0/33", "Invalid network prefix length: \"10.0.0.0/33\""},
        {peer + "AllowedIPs = 10.0.0.300/8", "Invalid IP address: \"10.0.0.300/8\""},
        {iface + "Table = sometimes", "Invalid table value: \"sometimes\""},
        {"[Interface]\nListenPort = 1", "An interface must have a private key: \"[none specified]\""},
        {iface + "[Peer]\nAllowedIPs = 0.0.0.0/0", "All peers must have public keys: \"[none specified]\""},
        {iface + "DNS = 1.1.1.1\tx\n\"q\" = 1", "Invalid key for [Interface] section: \"\\\"q\\\"\""},
    };
    for (const Case &c : cases) {
        // Tags any failing expectation with the input text.
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(errorOf(c.text), c.error);
    }
}

// tunnelNameFromPath removes a final .conf.dpapi or .conf and refuses any other ending or an empty
// remainder; earlier dots stay in the name, as "a.b" shows.
TEST(WgQuick, NamesPathsAndCodes)
{
    struct Path {
        const char *path;
        const char *name; // nullptr: refused
    } paths[] = {
        {"/etc/mirel/x.conf.dpapi", "x"}, {"/etc/mirel/x.conf", "x"},  {"/a/.conf", nullptr},
        {"/a/.conf.dpapi", nullptr},      {"/a/x.conf.txt", nullptr},   {"x.dpapi", nullptr},
        {"relative/a.b.conf", "a.b"},
    };
    for (const Path &p : paths) {
        SCOPED_TRACE(p.path);
        const auto n = tunnelNameFromPath(p.path);
        if (!p.name)
            EXPECT_FALSE(n.has_value());
        else
            EXPECT_EQ(n, p.name);
    }
    // According to these cases, a valid name is 1 to 32 characters with no space, slash or
    // non-ASCII letter. The part before its last dot must not be a reserved device name in any
    // letter case: COM1.x, lpt9.y and nul. fail, while x.COM1 and lpt9.y.z pass. COM10 and AUX1
    // are not reserved.
    struct Name {
        QString name;
        bool valid;
    } names[] = {
        {"mirel", true},  {"a_b=c+d.e-f", true}, {QString(32, 'a'), true}, {QString(33, 'a'), false},
        {"CON", false},   {"con", false},        {"Com1", false},          {"COM1.x", false},
        {"x.COM1", true}, {"COM10", true},       {"lpt9.y.z", true},       {"lpt9.y", false},
        {"nul.", false},  {"a b", false},        {"", false},              {"ä", false},
        {".conf", true},  {"a/b", false},        {"PRN.", false},          {"AUX1", true},
    };
    for (const Name &n : names) {
        SCOPED_TRACE(n.name.toStdString());
        EXPECT_EQ(isValidTunnelName(n.name), n.valid);
    }
    // The service name is the tunnel name after a fixed prefix; serviceErrorText gives fixed texts
    // for 0, 3 and 16 and the unknown-error text for 17.
    EXPECT_EQ(serviceName("x"), "MIREL$x");
    EXPECT_EQ(serviceErrorText(0), "No error");
    EXPECT_EQ(serviceErrorText(3), "Unable to create network adapter");
    EXPECT_EQ(serviceErrorText(16), "An internal Windows error has occurred");
    EXPECT_EQ(serviceErrorText(17), "An unknown error has occurred");
}

TEST(ConfigFile, EncodingsAreTriedInTurn)
{
    const QString text = composed();
    // The same text in UTF-8, UTF-16 and UTF-32 in both byte orders, each with and without a byte
    // order mark, must parse to one peer; the trace value 2*enc+bom tells the ten runs apart.
    for (const auto enc : {QStringConverter::Utf8, QStringConverter::Utf16LE, QStringConverter::Utf16BE,
                           QStringConverter::Utf32LE, QStringConverter::Utf32BE}) {
        for (const bool bom : {false, true}) {
            SCOPED_TRACE(int(enc) * 2 + bom);
            QStringEncoder e(enc, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
            const QByteArray bytes = e.encode(text);
            EXPECT_EQ(parseConfigBytes(bytes, "t").peers.size(), 1);
        }
    }
    // None parses: the error of the text as read.
    QStringEncoder e(QStringConverter::Utf16LE);
    // This text fails under every reading. The reason checked is a section error, not the MTU or
    // private-key error that the UTF-16LE reading would lead to, so the reported error comes from
    // a reading other than UTF-16LE.
    const QByteArray bad = e.encode(QString("[Interface]\nMTU = 1\n"));
    try {
        parseConfigBytes(bad, "t");
        ADD_FAILURE() << "parsed";
    } catch (const ParseError &err) {
        // reason() is the message without the quoted text.
        EXPECT_EQ(err.reason(), "Line must occur in a section");
    }
}

TEST(ConfigFile, PlainAndProtectedFiles)
{
    QTemporaryDir dir;
    // Creates or overwrites a file in the temporary folder and returns its full path, so the
    // loaded tunnel name comes from that file name.
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QByteArray text = composed().toUtf8();
    // The tunnel name is the file name without .conf.
    EXPECT_EQ(loadConfigFile(write("plain.conf", text)).name, "plain");
    using mirel::dpapi::Scope;
    // protect() binds the bytes to the name "sealed", which loading compares with the name taken
    // from the path.
    const Config sealed = loadConfigFile(write("sealed.conf.dpapi", mirel::dpapi::protect(text, "sealed", Scope::LocalMachine)));
    EXPECT_EQ(sealed.name, "sealed");
    EXPECT_EQ(sealed.interface.mtu, 1420);

    // Every case must fail: a sealed blob under another name, plain text under a .dpapi name, text
    // that fails to parse, and an unknown ending. An empty expected error only requires that some
    // std::exception is thrown.
    struct Case {
        QString file;
        QByteArray bytes;
        std::string error; // empty: any text
    } cases[] = {
        {"other.conf.dpapi", mirel::dpapi::protect(text, "sealed", Scope::LocalMachine),
         "input name does not match the stored name"},
        {"raw.conf.dpapi", text, ""},
        {"bad.conf", "[Peer]\n", ""},
        {"x.txt", text, "Path must end in either .conf.dpapi or .conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        try {
            loadConfigFile(write(c.file, c.bytes));
            ADD_FAILURE() << "loaded";
        } catch (const std::exception &e) {
            if (!c.error.empty()) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    // A missing file is a std::runtime_error, not a ParseError.
    EXPECT_THROW(loadConfigFile(dir.filePath("missing.conf")), std::runtime_error);
}

TEST(RingLog, KeepsTheLast2048LinesAcrossOpens)
{
    // Writes 2104 lines over two opens into a ring of 2048: "before the name", 2100 numbered
    // lines, then "two\nlines" split into two slots, and one long line.
    QTemporaryDir dir;
    const QString path = dir.filePath("log.bin");
    {
        auto log = RingLog::open(path);
        log->log("before the name");
        // From here on each line carries [mirel]; the tag lasts only for this open, as the second
        // open shows.
        log->setTunnelName("mirel");
        for (int i = 0; i < 2100; ++i)
            log->log(QString("line %1").arg(i));
    }
    {
        auto log = RingLog::open(path); // a new run goes on with the same ring, untagged until it has a name
        log->log("two\nlines");
        // 600 two-byte characters make 1200 UTF-8 bytes.
        log->log(QString(600, QChar(0x00e9))); // longer than a slot: cut on a character boundary
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The file always has the fixed size, whatever was written.
    EXPECT_EQ(bytes.size(), RingLog::fileSize);
    const auto lines = readRingLog(bytes);
    ASSERT_EQ(lines.size(), 2048u);
    // 2102 lines written after "before the name" (2100 + 3): the oldest kept is line 55.
    EXPECT_EQ(lines.front().text, "[TUN] [mirel] line 55");
    // Index 2044 is the last line of the first open: 2048 kept, minus the 3 slots of the second
    // open, minus 1.
    EXPECT_EQ(lines[2044].text, "[TUN] [mirel] line 2099");
    EXPECT_EQ(lines[2045].text, "[TUN] two");
    EXPECT_EQ(lines[2046].text, "[TUN] lines");
    EXPECT_TRUE(lines[2047].text.startsWith("[TUN] \u00e9\u00e9"));
    EXPECT_FALSE(lines[2047].text.contains(QChar::ReplacementCharacter));
    // The ring has wrapped, so these checks show that slots come back oldest first, not in file
    // order from slot 0; a step back of up to one second is allowed.
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_LE(lines[i - 1].timeNs, lines[i].timeNs + 1000000000LL);
    // formatRingLine puts a prefix ending in ": " before the text.
    EXPECT_TRUE(formatRingLine(lines[0]).endsWith(": [TUN] [mirel] line 55"));
}

TEST(RingLog, ForeignOrDamagedFiles)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log.bin");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a ring log");
    }
    {
        // A file that is not a ring log is overwritten instead of causing an error.
        auto log = RingLog::open(path); // started afresh
        log->setTunnelName("t");
        log->log("hello");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    // Only the new line is read back; nothing of the foreign bytes is kept.
    ASSERT_EQ(readRingLog(bytes).size(), 1u);
    EXPECT_EQ(readRingLog(bytes)[0].text, "[TUN] [t] hello");
    // A slot caught mid-write (time still 0) is skipped; a cut-off file keeps its whole slots.
    QByteArray midWrite = bytes;
    // The first 8 bytes after the header are the first slot's time; zeroing them marks the only
    // line as unwritten.
    std::memset(midWrite.data() + RingLog::headerSize, 0, 8);
    EXPECT_TRUE(readRingLog(midWrite).empty());
    // Truncation to the header plus one whole slot keeps that line; a partial slot and a file
    // shorter than the header give nothing.
    EXPECT_EQ(readRingLog(bytes.left(RingLog::headerSize + RingLog::slotSize)).size(), 1u);
    EXPECT_TRUE(readRingLog(bytes.left(RingLog::headerSize + 100)).empty());
    EXPECT_TRUE(readRingLog(QByteArray(10, 'x')).empty());
    // open does not create missing parent folders; it throws instead.
    EXPECT_THROW(RingLog::open(dir.filePath("no/such/folder/log.bin")), std::runtime_error);
}

// What stands in the log's place is taken away without being followed or
// opened, and the log made anew: a link's target keeps what it held, and a
// folder with something in it is moved aside whole.
TEST(RingLog, WhatIsInItsPlaceIsReplacedUnfollowed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log.bin"), target = dir.filePath("target");
    const QByteArray kept = "not to be touched\n";
    const auto writeFile = [](const QString &to, const QByteArray &bytes) {
        QFile f(to);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(writeFile(target, kept));
    // Each case plants one kind of object at the log path. replaced() must begin with the case's
    // label. Afterwards the path must be a new regular file with one link and mode 0600, holding
    // only the one line, while target keeps its bytes.
    struct Case {
        const char *replaced;
        std::function<bool()> plant;
    } cases[] = {
        {"a symbolic link", [&] { return QFile::link(target, path); }},
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"a folder", [&] { return QDir().mkdir(path); }},
        {"a folder, moved aside to log.bin.moved-", [&] { return QDir().mkdir(path) && writeFile(path + "/inside", kept); }},
        {"a file with 2 names", [&] { return ::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.replaced);
        ASSERT_TRUE(c.plant());
        {
            auto log = RingLog::open(path);
            EXPECT_TRUE(log->replaced().startsWith(c.replaced)) << log->replaced().toStdString();
            log->log("line");
        }
        QFile target(dir.filePath("target"));
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), kept);
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(readRingLog(f.readAll()).size(), 1u);
        f.close();
        // Removed so the next case plants into an empty path.
        ASSERT_TRUE(QFile::remove(path));
    }
    // The moved folder is still there with what it held.
    const QStringList aside = QDir(dir.path()).entryList({"log.bin.moved-*"}, QDir::Dirs);
    // Exactly one folder was moved aside: the non-empty one. The empty folder case leaves no
    // log.bin.moved-* entry.
    ASSERT_EQ(aside.size(), 1);
    QFile inside(dir.filePath(aside.first() + "/inside"));
    ASSERT_TRUE(inside.open(QIODevice::ReadOnly));
    EXPECT_EQ(inside.readAll(), kept);
    // Its own file is kept, with what it holds.
    {
        // A ring log the class made itself is reopened without replacement, so both lines remain.
        auto log = RingLog::open(path);
        log->log("first");
    }
    {
        auto log = RingLog::open(path);
        EXPECT_TRUE(log->replaced().isEmpty());
        log->log("second");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(readRingLog(f.readAll()).size(), 2u);
}

