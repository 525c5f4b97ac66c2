/*
 * Turns the demo's command-line line specs into DemoLine values and installs the canned routes
 * every account sees: the line list as JSON objects with line_ip, port and an optional dns, the
 * route text, and a version record that offers no update.
 */
#include "fakeApiDemo.h"

#include "fakeApi.h"

#include <QJsonArray>
#include <QJsonObject>

namespace mirel::test {

std::optional<DemoLine> DemoLine::parse(const QString &text)
{
    // Two parts give a line without dns and three give one with it; any extra colon makes the
    // count wrong and the text is refused.
    const QStringList parts = text.split(':');
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    DemoLine line;
    bool ok = false;
    const uint port = parts[1].toUInt(&ok);
    // Port 0 and anything above 65535 are refused before the narrowing cast to quint16.
    if (!line.address.setAddress(parts[0]) || line.address.protocol() != QAbstractSocket::IPv4Protocol || !ok
        || port == 0 || port > 65535)
        return std::nullopt;
    line.port = quint16(port);
    if (parts.size() == 3)
        line.dns = parts[2];
    return line;
}

void addDemoRoutes(FakeApi &api, const QList<DemoLine> &lines, const QString &routes, const QString &version)
{
    QJsonArray list;
    for (const DemoLine &l : lines) {
        QJsonObject o{{"line_ip", l.address.toString()}, {"port", int(l.port)}};
        if (l.dns)
            o.insert("dns", *l.dns);
        list.append(o);
    }
    api.route("POST", "/api/user/line/group/list", FakeApi::envelope(0, "ok", list));
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", routes));
    // Update mode 0 with the version the client already runs: no update offered.
    api.route("POST", "/api/app/downurl", FakeApi::envelope(0, "ok", QJsonObject{{"win_version", version + "+0+"}}));
}

} // namespace mirel::test
