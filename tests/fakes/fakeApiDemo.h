#pragma once
// The demo's data in the fake API that every account sees: the line list, the
// route list and the online version record.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace mirel::test {

class FakeApi;

struct DemoLine {
    QHostAddress address;
    quint16 port = 0;
    std::optional<QString> dns; // absent: the line has no "dns"

    // "IP:PORT" or "IP:PORT:DNS" (DNS as a wg-quick value, e.g. "10.1.0.1,10.1.0.2").
    static std::optional<DemoLine> parse(const QString &text);
};

// "/user/line/group/list" answers the lines in this order for any group and
// country; "route/ips" answers routes; "app/downurl" answers version with no
// update offered.
void addDemoRoutes(FakeApi &api, const QList<DemoLine> &lines, const QString &routes, const QString &version);

} // namespace mirel::test
