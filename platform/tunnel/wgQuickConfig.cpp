/*
 * Parses wg-quick text into a Config. parseWgQuick walks the text line by line, drops comments and
 * blank lines, tracks the current [Interface] or [Peer] section and hands each key=value pair to
 * that section's table of KeyHandler entries, which validate and store the value. The value
 * parsers throw ParseError on anything they refuse. checkComplete then rejects a configuration
 * with no interface private key or with a peer that has no public key. ParseError quotes the
 * offending text through quoted, so control characters cannot break the message.
 * Config::deduplicate is separate and is not called by the parser.
 */
#include "wgQuickConfig.h"

#include <algorithm>

namespace mirel::tunnel {

// m_reason keeps the reason without the quoted text, so it can be shown alone.
ParseError::ParseError(const QString &reason, const QString &offending)
    : std::runtime_error((reason + QStringLiteral(": ") + quoted(offending)).toStdString()), m_reason(reason)
{
}

QString quoted(const QString &text)
{
    // Example: the text a"b followed by a newline becomes "a\"b\n", outer quotes included.
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else if (!c.isPrint() && !c.isSurrogate())
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

namespace {

QByteArray parseKey(const QString &value)
{
    // Decoding aborts on any invalid character, and toLatin1 turns non-Latin-1 characters into
    // '?', which also aborts. Comparing the re-encoded bytes with the input refuses base64 whose
    // padding bits are not zero, even though such text would decode to the same 32 bytes.
    const auto r = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Only canonical base64 of 32 bytes: 43 characters and one "=".
    if (!r || r.decoded.size() != 32 || value.size() != 44 || r.decoded.toBase64() != value.toLatin1())
        throw ParseError(QStringLiteral("Keys must decode to exactly 32 bytes"), value);
    return r.decoded;
}

// Only ASCII digits pass, so signs, spaces and "0x" are refused. The 20-character cap matches the
// digits of the largest quint64, and toULongLong's ok flag catches 20-digit values above it.
// Leading zeros are allowed, for example "0080" gives 80. *out is written only on success.
bool parseUnsigned(const QString &value, quint64 max, quint64 *out)
{
    if (value.isEmpty() || value.size() > 20)
        return false;
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    const quint64 n = value.toULongLong(&ok);
    if (!ok || n > max)
        return false;
    *out = n;
    return true;
}

quint16 parsePort(const QString &value)
{
    quint64 n = 0;
    if (!parseUnsigned(value, 65535, &n))
        throw ParseError(QStringLiteral("Invalid port"), value);
    return quint16(n);
}

// Splits on commas and trims each item. Any empty item throws, including those from "a,,b" or a
// trailing comma as in "a,". A value without commas yields one item.
QStringList splitList(const QString &value)
{
    QStringList out;
    for (const QString &part : value.split(QLatin1Char(','))) {
        const QString t = part.trimmed();
        if (t.isEmpty())
            throw ParseError(QStringLiteral("Two commas in a row"), value);
        out << t;
    }
    return out;
}

// Text containing '%' is refused, so scoped IPv6 addresses never parse. Any result QHostAddress
// accepts that is neither IPv4 nor IPv6 is refused too.
std::optional<QHostAddress> parseAddress(const QString &text)
{
    QHostAddress a;
    if (text.contains(QLatin1Char('%')) || !a.setAddress(text))
        return std::nullopt;
    if (a.protocol() != QAbstractSocket::IPv4Protocol && a.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return a;
}

IpPrefix parsePrefix(const QString &text)
{
    IpPrefix p;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QString addr = slash < 0 ? text : text.left(slash);
    const auto a = parseAddress(addr);
    if (!a)
        throw ParseError(QStringLiteral("Invalid IP address"), text);
    p.address = *a;
    if (slash >= 0) {
        quint64 n = 0;
        if (!parseUnsigned(text.mid(slash + 1), quint64(p.hostLength()), &n))
            throw ParseError(QStringLiteral("Invalid network prefix length"), text);
        p.length = int(n);
    }
    return p;
}

// The port is taken after the last colon, so a bare IPv6 address would be split inside itself.
// This is why a colon left in an unbracketed host throws. For example, "[fe80::1]:51820" gives
// host fe80::1 and port 51820, while "fe80::1:51820" throws.
Endpoint parseEndpoint(const QString &value)
{
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        throw ParseError(QStringLiteral("Missing port from endpoint"), value);
    QString host = value.left(colon);
    const QString port = value.mid(colon + 1);
    if (port.isEmpty())
        throw ParseError(QStringLiteral("Missing port from endpoint"), value);
    // A bracket at either end demands both brackets with at least one character between them, and
    // the inside must be IPv6. The brackets are not kept in the stored host.
    if (host.startsWith(QLatin1Char('[')) || host.endsWith(QLatin1Char(']'))) {
        if (!host.startsWith(QLatin1Char('[')) || !host.endsWith(QLatin1Char(']')) || host.size() < 3)
            throw ParseError(QStringLiteral("Brackets must contain an IPv6 address"), value);
        host = host.mid(1, host.size() - 2);
        const auto a = parseAddress(host);
        if (!a || a->protocol() != QAbstractSocket::IPv6Protocol)
            throw ParseError(QStringLiteral("Brackets must contain an IPv6 address"), value);
    } else if (host.contains(QLatin1Char(':'))) {
        throw ParseError(QStringLiteral("Brackets must contain an IPv6 address"), value);
    }
    // Host names are not resolved here. Only an empty host or one containing whitespace or '/' is
    // refused.
    if (host.isEmpty())
        throw ParseError(QStringLiteral("Invalid endpoint host"), value);
    for (const QChar c : host)
        if (c.isSpace() || c == QLatin1Char('/'))
            throw ParseError(QStringLiteral("Invalid endpoint host"), value);
    return Endpoint{host, parsePort(port)};
}

quint16 parseKeepalive(const QString &value)
{
    // "off" in any case gives 0, the same value as an explicit "0".
    if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return 0;
    quint64 n = 0;
    if (!parseUnsigned(value, 65535, &n))
        throw ParseError(QStringLiteral("Invalid persistent keepalive"), value);
    return quint16(n);
}

// Names are compared in lower case, but numbers are read from the original text over the full
// 32-bit range. So "0" gives RouteTable::Number with tableNumber 0, not Off.
void parseTable(const QString &value, InterfaceConfig &iface)
{
    const QString v = value.toLower();
    quint64 n = 0;
    if (v == QLatin1String("off"))
        iface.table = RouteTable::Off;
    else if (v == QLatin1String("auto"))
        iface.table = RouteTable::Auto;
    else if (v == QLatin1String("main"))
        iface.table = RouteTable::Main;
    else if (parseUnsigned(value, 0xffffffffull, &n)) {
        iface.table = RouteTable::Number;
        iface.tableNumber = quint32(n);
    } else
        throw ParseError(QStringLiteral("Invalid table value"), value);
}

} // namespace

void Config::deduplicate()
{
    interface.addresses = firstOfEach(interface.addresses);
    interface.dns = firstOfEach(interface.dns);
    for (PeerConfig &p : peers)
        p.allowedIps = firstOfEach(p.allowedIps);
}

namespace {

// One key of a section and how its value is read into the section's record.
template <typename Record>
struct KeyHandler {
    const char *key; // lower case
    void (*apply)(Record &, const QString &value);
};

// Accepts 576 to 65535. An explicit 0 is refused, so InterfaceConfig's 0 ("follow the default
// route") comes only from leaving MTU out.
void parseMtu(InterfaceConfig &i, const QString &value)
{
    quint64 n = 0;
    if (!parseUnsigned(value, 65535, &n) || n < 576)
        throw ParseError(QStringLiteral("Invalid MTU"), value);
    i.mtu = quint16(n);
}

void parseDns(InterfaceConfig &i, const QString &value)
{
    for (const QString &d : splitList(value)) {
        if (const auto a = parseAddress(d))
            i.dns << *a;
        else
            i.dnsSearch << d;
    }
}

// When a key repeats within a section, scalar keys overwrite the earlier value, while Address and
// DNS append and leave repeats for deduplicate.
const KeyHandler<InterfaceConfig> kInterfaceKeys[] = {
    {"privatekey", [](InterfaceConfig &i, const QString &v) { i.privateKey = parseKey(v); }},
    {"listenport", [](InterfaceConfig &i, const QString &v) { i.listenPort = parsePort(v); }},
    {"mtu", parseMtu},
    {"address",
     [](InterfaceConfig &i, const QString &v) {
         for (const QString &a : splitList(v))
             i.addresses << parsePrefix(a);
     }},
    {"dns", parseDns},
    {"preup", [](InterfaceConfig &i, const QString &v) { i.preUp = v; }},
    {"postup", [](InterfaceConfig &i, const QString &v) { i.postUp = v; }},
    {"predown", [](InterfaceConfig &i, const QString &v) { i.preDown = v; }},
    {"postdown", [](InterfaceConfig &i, const QString &v) { i.postDown = v; }},
    {"table", [](InterfaceConfig &i, const QString &v) { parseTable(v, i); }},
};

// As with the interface, a repeated AllowedIPs appends, while the keys, Endpoint and
// PersistentKeepalive overwrite.
const KeyHandler<PeerConfig> kPeerKeys[] = {
    {"publickey", [](PeerConfig &p, const QString &v) { p.publicKey = parseKey(v); }},
    {"presharedkey", [](PeerConfig &p, const QString &v) { p.presharedKey = parseKey(v); }},
    {"allowedips",
     [](PeerConfig &p, const QString &v) {
         for (const QString &a : splitList(v))
             p.allowedIps << parsePrefix(a);
     }},
    {"endpoint", [](PeerConfig &p, const QString &v) { p.endpoint = parseEndpoint(v); }},
    {"persistentkeepalive", [](PeerConfig &p, const QString &v) { p.persistentKeepalive = parseKeepalive(v); }},
};

// A linear search of a small table. The key must already be lower case to match, and an unknown
// key throws with the section's message and the key as the offending text.
template <typename Record, std::size_t N>
void applyKey(const KeyHandler<Record> (&table)[N], const QString &unknownKey, Record &record, const QString &key,
              const QString &value)
{
    for (const KeyHandler<Record> &h : table) {
        if (key == QLatin1String(h.key)) {
            h.apply(record, value);
            return;
        }
    }
    throw ParseError(unknownKey, key);
}

void interfaceKey(InterfaceConfig &i, const QString &key, const QString &value)
{
    applyKey(kInterfaceKeys, QStringLiteral("Invalid key for [Interface] section"), i, key, value);
}

void peerKey(PeerConfig &p, const QString &key, const QString &value)
{
    applyKey(kPeerKeys, QStringLiteral("Invalid key for [Peer] section"), p, key, value);
}

// A line without its comment and the spaces around it.
QString contentOf(QString line)
{
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        line.truncate(hash);
    return line.trimmed();
}

// An [Interface] header alone is not enough; its PrivateKey must have been set. The offending text
// is a fixed placeholder because there is no line to quote.
void checkComplete(const Config &cfg, bool sawInterface)
{
    if (!sawInterface || cfg.interface.privateKey.isEmpty())
        throw ParseError(QStringLiteral("An interface must have a private key"), QStringLiteral("[none specified]"));
    for (const PeerConfig &p : cfg.peers)
        if (p.publicKey.isEmpty())
            throw ParseError(QStringLiteral("All peers must have public keys"), QStringLiteral("[none specified]"));
}

} // namespace

Config parseWgQuick(const QString &text, const QString &name)
{
    enum class Section { None, Interface, Peer } section = Section::None;
    Config cfg;
    cfg.name = name;
    bool sawInterface = false;
    // Splitting only on '\n' leaves the '\r' of CRLF text at each line end, and trimmed() in
    // contentOf removes it.
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = contentOf(raw);
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        // Headers match in any case but must fill the whole line. A repeated [Interface] reuses
        // the same record.
        if (lower == QLatin1String("[interface]")) {
            section = Section::Interface;
            sawInterface = true;
            continue;
        }
        if (lower == QLatin1String("[peer]")) {
            section = Section::Peer;
            // Each [Peer] header starts a new record, so the keys after it go to cfg.peers.last().
            cfg.peers.append(PeerConfig{});
            continue;
        }
        if (section == Section::None)
            throw ParseError(QStringLiteral("Line must occur in a section"), line);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            throw ParseError(QStringLiteral("Config key is missing an equals separator"), line);
        // The split is at the first '=', so values may themselves contain '=', as base64 keys do.
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (value.isEmpty())
            throw ParseError(QStringLiteral("Key must have a value"), line);
        if (section == Section::Interface)
            interfaceKey(cfg.interface, key, value);
        else
            peerKey(cfg.peers.last(), key, value);
    }
    checkComplete(cfg, sawInterface);
    return cfg;
}

} // namespace mirel::tunnel
