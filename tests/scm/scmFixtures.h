#pragma once
// What the manager's tests share: the test service, requests on the wire and
// their expected answers, and a manager with a group and its tunnel program.

#include "coroTest.h"
#include "scmd.h"
#include "users.h"

#include "manager.h"

#include <QFile>
#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace mirel::scmtest {

using namespace mirel::scm;
using mirel::test::Scmd;

inline QString testService() { return test::binaryDir() + "/tests/scm/scm_test_service"; }

inline std::uint32_t errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.code();
    }
    return 0;
}

// One request on the wire and the error number its answer must carry; a
// null code means no answer at all.
struct WireCase {
    const char *what;
    QJsonObject request;
    std::optional<std::uint32_t> code;
};

// Sends each request on one connection and describes every answer that is
// not the expected one. A request that must go unanswered is followed by a
// lockStatus, whose answer must then be the next one.
inline QStringList wrongAnswers(const QString &socket, const std::vector<WireCase> &cases)
{
    detail::LineSocket sock;
    if (!sock.connectTo(socket))
        return {"cannot connect"};
    QStringList wrong;
    double id = 100;
    for (const WireCase &c : cases) {
        QJsonObject request = c.request;
        request.insert("id", ++id);
        sock.write(request);
        if (!c.code)
            sock.write({{"op", "lockStatus"}, {"id", ++id}});
        std::optional<QJsonObject> answer;
        while ((answer = sock.read(5000)) && !answer->contains("id")) {
        } // events of a watch
        if (!answer) {
            wrong << QStringLiteral("%1: no answer").arg(c.what);
            continue;
        }
        const std::uint32_t code = std::uint32_t(answer->value("error").toDouble(-1));
        if (answer->value("id").toDouble() != id)
            wrong << QStringLiteral("%1: answered although it must not be").arg(c.what);
        else if (c.code && code != *c.code)
            wrong << QStringLiteral("%1: error %2, not %3").arg(c.what).arg(code).arg(*c.code);
    }
    return wrong;
}

// A daemon with a manager group, its tunnel program (the real Mirel_svc, in a
// network of its own) in a folder the daemon trusts. `before` runs once the
// trusted folder is there and before the daemon starts: it may lay out the
// tunnel folder or point `program` elsewhere.
struct TunnelEnv {
    test::TrustedFolder trusted{{test::binaryDir() + "/tunnel_service/Mirel_svc",
                                 test::binaryDir() + "/tunnel_service/libmirel.so"}};
    QString folder = trusted.file("tunnels");
    QString program = trusted.file("Mirel_svc");
    bool prepared;
    Scmd scmd{{.arguments = {"--manager-group", QString::number(test::kManagerGid), "--tunnel-program", program,
                             "--tunnel-folder", folder},
               .environment = {"MIREL_DPAPI_MACHINE_KEY=" + trusted.file("machine.key"),
                               "MIREL_REGISTRY_ROOT=" + trusted.file("registry"),
                               "MIREL_EVENTLOG_FILE=" + trusted.file("events.jsonl")},
               .wrap = Scmd::ownNetwork}};
    Manager root{scmd.socket()};
    explicit TunnelEnv(const std::function<void(TunnelEnv &)> &before = {})
        : prepared((before ? before(*this) : void(), true))
    {
        QFile::setPermissions(scmd.folder(), QFile::Permissions(0x7777));
    }

    ServiceConfig tunnel(const QString &name) const
    {
        ServiceConfig c;
        c.name = "MIREL$" + name;
        c.commandLine = {program, "-service", "-config-file", folder + "/" + name + ".conf.dpapi"};
        return c;
    }
};

inline QJsonObject createOf(const ServiceConfig &c) { return {{"op", "create"}, {"config", c.toJson()}}; }
inline QJsonObject updateOf(const ServiceConfig &c) { return {{"op", "update"}, {"config", c.toJson()}}; }
inline QJsonObject named(const char *op, const QString &name) { return {{"op", op}, {"name", name}}; }
inline QJsonObject stopOf(const QString &name)
{
    return {{"op", "control"}, {"name", name}, {"control", double(Control::Stop)}};
}

} // namespace mirel::scmtest
