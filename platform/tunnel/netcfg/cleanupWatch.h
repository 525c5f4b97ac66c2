#pragma once
// Undoes what a tunnel leaves behind when its process dies without its stop
// sequence (SIGKILL, a crash, the stop watchdog). The kernel takes the
// interface and the firewall table away with their owners, but not the policy
// rules or the resolver entry: a small watch process, forked when the tunnel
// starts, removes those once its end of a pipe closes without a clean finish.
//
// The watch process also keeps the firewall's netlink socket open, so the
// table (whose owner is that socket) stays until the rest has been undone:
// between a crash and the clean-up, traffic outside the tunnel stays blocked.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

#include <sys/types.h>

namespace mirel::tunnel {

class CleanupWatch {
public:
    struct Plan {
        QList<QByteArray> ruleRemovals;  // rtnetlink requests (Routing::ruleRemovals)
        QStringList dnsRemoval;          // a command that removes the resolver entry
    };

    CleanupWatch() = default;
    ~CleanupWatch();  // finish()
    CleanupWatch(const CleanupWatch &) = delete;
    CleanupWatch &operator=(const CleanupWatch &) = delete;

    // Forks the watch process; it holds the nftables sockets open now.
    bool start(const Plan &plan, QString *error);
    // What is in place and must be undone if this process dies; set before
    // adding a thing, cleared once it has been removed.
    void setRulesInPlace(bool inPlace);
    void setDnsInPlace(bool inPlace);
    // Everything was removed in order: the watch process ends undoing nothing.
    void finish();

    pid_t pid() const { return m_pid; }

private:
    void send();

    std::mutex m_mutex;
    pid_t m_pid = -1;
    int m_pipe = -1;
    unsigned char m_state = 0;
};

} // namespace mirel::tunnel
