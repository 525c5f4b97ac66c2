/*
 * Parses wg-quick style text into a Config, throwing ParseError with a reason and the quoted
 * offending text at the first bad line or value. parseWgQuick tracks the current section, hands
 * each value to a small parser for keys, numbers, ports, comma lists, addresses, prefixes,
 * endpoints, keepalive or table, and checks the required keys at the end. deduplicate trims
 * repeated list entries afterward.
 */
#include "config.h"

#include <algorithm>

namespace mirel::tunnel {

// what() reads as the reason, a colon and the quoted offender, e.g. Invalid port: "70000";
// m_reason keeps the bare reason.
ParseError::ParseError(const QString &reason, const QString &offending)
    : std::runtime_error((reason + QStringLiteral(": ") + quoted(offending)).toStdString()), m_reason(reason)
{
}

// Wraps the text in double quotes and escapes it so every character shows on one log line: a tab
// becomes \t and byte 0x01 becomes \x01.
QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            // Below 0x20 and DEL get two hex digits and other unprintable characters get four;
            // surrogates are copied as they are, so each pair still forms one character.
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
    // AbortOnBase64DecodingErrors rejects characters outside the alphabet; the re-encoding
    // comparison then rejects spellings with spare low bits set, which would decode to the same 32
    // bytes.
    const auto r = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Only canonical base64 of 32 bytes: 43 characters and one "=".
    if (!r || r.decoded.size() != 32 || value.size() != 44 || r.decoded.toBase64() != value.toLatin1())
        throw ParseError(QStringLiteral("Keys must decode to exactly 32 bytes"), value);
    return r.decoded;
}

// Takes plain decimal digits only, with no sign, space or prefix; leading zeros are fine, so
// "0080" gives 80. toULongLong still catches twenty-digit values past the quint64 range. On
// failure *out is left untouched.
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

// Trims each item and rejects any empty one, so "a,,b", "a," and ",a" all fail with the same
// message.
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

// Rejects scoped text such as fe80::1%eth0 before QHostAddress sees it, and keeps only IPv4 or
// IPv6 results.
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

// Splits at the last colon, so "[fd00::1]:51820" yields host fd00::1 and port 51820. An
// unbracketed host with colons is rejected. Names pass unresolved with only whitespace and '/'
// refused, and the port is checked last.
Endpoint parseEndpoint(const QString &value)
{
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        throw ParseError(QStringLiteral("Missing port from endpoint"), value);
    QString host = value.left(colon);
    const QString port = value.mid(colon + 1);
    if (port.isEmpty())
        throw ParseError(QStringLiteral("Missing port from endpoint"), value);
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
    if (host.isEmpty())
        throw ParseError(QStringLiteral("Invalid endpoint host"), value);
    for (const QChar c : host)
        if (c.isSpace() || c == QLatin1Char('/'))
            throw ParseError(QStringLiteral("Invalid endpoint host"), value);
    return Endpoint{host, parsePort(port)};
}

// "off" in any case and "0" both give 0.
quint16 parseKeepalive(const QString &value)
{
    if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return 0;
    quint64 n = 0;
    if (!parseUnsigned(value, 65535, &n))
        throw ParseError(QStringLiteral("Invalid persistent keepalive"), value);
    return quint16(n);
}

// Keywords match in any case; anything else must be a decimal up to 0xffffffff, and only then is
// tableNumber set.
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

// Applies firstOfEach to addresses, DNS servers and each peer's allowed IPs; the search list and
// scalar fields stay as parsed.
void Config::deduplicate()
{
    interface.addresses = firstOfEach(interface.addresses);
    interface.dns = firstOfEach(interface.dns);
    for (PeerConfig &p : peers)
        p.allowedIps = firstOfEach(p.allowedIps);
}

Config parseWgQuick(const QString &text, const QString &name)
{
    enum class Section { None, Interface, Peer } section = Section::None;
    Config cfg;
    cfg.name = name;
    bool sawInterface = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // A '#' anywhere starts a comment, so no value can contain one; the trim also removes a
        // trailing '\r' from CRLF text.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        // Headers match in any case; a second [Interface] continues the same interface, while each
        // [Peer] appends a new peer that the following keys fill.
        if (lower == QLatin1String("[interface]")) {
            section = Section::Interface;
            sawInterface = true;
            continue;
        }
        if (lower == QLatin1String("[peer]")) {
            section = Section::Peer;
            cfg.peers.append(PeerConfig{});
            continue;
        }
        if (section == Section::None)
            throw ParseError(QStringLiteral("Line must occur in a section"), line);
        // Splits at the first '=', so base64 padding stays in the value: "PrivateKey = abc=" gives
        // key privatekey and value abc=.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            throw ParseError(QStringLiteral("Config key is missing an equals separator"), line);
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (value.isEmpty())
            throw ParseError(QStringLiteral("Key must have a value"), line);

        // A repeated scalar key overwrites the earlier value; Address, DNS and AllowedIPs
        // accumulate across repeats.
        if (section == Section::Interface) {
            InterfaceConfig &i = cfg.interface;
            if (key == QLatin1String("privatekey")) {
                i.privateKey = parseKey(value);
            } else if (key == QLatin1String("listenport")) {
                i.listenPort = parsePort(value);
            } else if (key == QLatin1String("mtu")) {
                quint64 n = 0;
                if (!parseUnsigned(value, 65535, &n) || n < 576)
                    throw ParseError(QStringLiteral("Invalid MTU"), value);
                i.mtu = quint16(n);
            } else if (key == QLatin1String("address")) {
                for (const QString &a : splitList(value))
                    i.addresses << parsePrefix(a);
            } else if (key == QLatin1String("dns")) {
                // Items that parse as addresses become DNS servers; any other item, such as a
                // domain, goes to the search list.
                for (const QString &d : splitList(value)) {
                    if (const auto a = parseAddress(d))
                        i.dns << *a;
                    else
                        i.dnsSearch << d;
                }
            } else if (key == QLatin1String("preup")) {
                i.preUp = value;
            } else if (key == QLatin1String("postup")) {
                i.postUp = value;
            } else if (key == QLatin1String("predown")) {
                i.preDown = value;
            } else if (key == QLatin1String("postdown")) {
                i.postDown = value;
            } else if (key == QLatin1String("table")) {
                parseTable(value, i);
            } else {
                throw ParseError(QStringLiteral("Invalid key for [Interface] section"), key);
            }
        } else {
            PeerConfig &p = cfg.peers.last();
            if (key == QLatin1String("publickey")) {
                p.publicKey = parseKey(value);
            } else if (key == QLatin1String("presharedkey")) {
                p.presharedKey = parseKey(value);
            } else if (key == QLatin1String("allowedips")) {
                for (const QString &a : splitList(value))
                    p.allowedIps << parsePrefix(a);
            } else if (key == QLatin1String("endpoint")) {
                p.endpoint = parseEndpoint(value);
            } else if (key == QLatin1String("persistentkeepalive")) {
                p.persistentKeepalive = parseKeepalive(value);
            } else {
                throw ParseError(QStringLiteral("Invalid key for [Peer] section"), key);
            }
        }
    }
    // parseKey only returns 32-byte values, so an empty key here means its line never appeared.
    if (!sawInterface || cfg.interface.privateKey.isEmpty())
        throw ParseError(QStringLiteral("An interface must have a private key"), QStringLiteral("[none specified]"));
    for (const PeerConfig &p : std::as_const(cfg.peers))
        if (p.publicKey.isEmpty())
            throw ParseError(QStringLiteral("All peers must have public keys"), QStringLiteral("[none specified]"));
    return cfg;
}

} // namespace mirel::tunnel
