#pragma once
// The processes of scripts/demo.sh in namespaces of a test's own: a client
// namespace with the service manager (in a resolver sandbox) and a line
// namespace, joined by veth, with the fake API and line servers that hand out
// real WireGuard peers. The client itself is the test's to run. Everything
// goes away with the object.

#include "netns.h"
#include "scmd.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace mirel::test {

class DemoSystem {
public:
    static constexpr int kLines = 3;

    DemoSystem();
    ~DemoSystem();
    DemoSystem(const DemoSystem &) = delete;
    DemoSystem &operator=(const DemoSystem &) = delete;

    const NetNs &clientNs() const { return client_; }
    const NetNs &lineNs() const { return line_; }
    const ResolvSandbox &resolver() const { return box_; }

    QString apiBaseUrl() const { return apiBaseUrl_; }
    QString caFile() const;
    QString scmSocket() const;
    QString tunnelFolder() const;

    // Line i (0-based) of the line list: its exchange address, its WireGuard
    // interface and its own address on the tunnel.
    QString lineAddress(int i) const;
    QString lineInterface(int i) const { return lineIfs_.at(size_t(i)); }
    QString lineTunnelAddress(int i) const;
    // `wg show <line i's interface> <what>` in the line namespace.
    QString lineWg(int i, const QString &what) const;

    QByteArray apiOutput() { return api_->output(); }
    QByteArray lineOutput(int i) { return lines_.at(size_t(i))->output(); }
    QByteArray scmdOutput() const { return scmd_->output(); }
    // Ends the manager, which stops its services first; gives its exit code.
    int stopScmd();

private:
    QTemporaryDir dir_;
    NetNs client_{QStringLiteral("dc")};
    NetNs line_{QStringLiteral("dl")};
    ResolvSandbox box_;
    std::unique_ptr<Veth> veth_;
    std::vector<QString> lineIfs_;
    std::vector<std::unique_ptr<Background>> lines_;
    std::unique_ptr<Background> api_;
    std::unique_ptr<Scmd> scmd_;
    QString apiBaseUrl_;
};

} // namespace mirel::test
