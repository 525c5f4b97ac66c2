#pragma once
// Service side of the service-manager stand-in: the dispatcher of one
// own-process service.
//
//   int main() {
//       std::uint32_t e = mirel::scm::runServiceDispatcher(name, serviceMain);
//       // e == 1063 when the process was not started by the manager
//   }
//
// runServiceDispatcher connects back to the manager that started this process
// (it finds it through the environment the manager set), runs serviceMain on a
// thread of its own and blocks, handing each control request to the handler
// registered through the ServiceHandle, until the service reports stopped (or
// the manager goes away). Handlers run on the dispatcher's (calling) thread and
// must return quickly; status reports may be made from any thread. A SIGTERM
// reaches the handler as STOP (even before the service accepts STOP), and a
// manager that goes away as SHUTDOWN.

#include "scmTypes.h"

#include <functional>
#include <memory>

namespace mirel::scm {

class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    // The name the service was started under, the start arguments, and
    // whether the manager started it automatically when it started itself.
    virtual QString serviceName() const = 0;
    virtual QStringList startArguments() const = 0;
    virtual bool startedAtBoot() const = 0;
    // Replaces the control handler (set before reporting a state that accepts controls).
    virtual void setControlHandler(std::function<void(Control)> handler) = 0;
    // Reports a status; processId and startedAtBoot are filled in by the manager.
    // False when the manager is gone. Reporting stopped ends the dispatcher.
    virtual bool setStatus(const ServiceStatus &status) = 0;
    // Whether the manager's database is locked right now.
    virtual bool databaseLocked() = 0;
};

using ServiceMain = std::function<void(ServiceHandle &)>;

// Blocks for the service's life; 0 when the service ran and stopped, else a
// Windows error (1063: not started by the manager).
std::uint32_t runServiceDispatcher(const QString &serviceName, ServiceMain serviceMain);

} // namespace mirel::scm
