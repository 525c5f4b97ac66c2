#pragma once
// What both tunnel benchmarks read off the service manager: every status event
// of one service with the instant it arrived (on the ring log's clock).

#include "scmTypes.h"
#include "tunnelBench.h"

#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace mirel::test {

inline double ms(std::int64_t fromNs, std::int64_t toNs) { return double(toNs - fromNs) / 1e6; }

// Every status event of the service, with the instant it arrived.
class StatusLog {
public:
    StatusLog(const QString &socket, const QString &service)
    {
        if (!m_sock.connectTo(socket) || !m_sock.write({{"op", "watch"}, {"name", service}, {"id", 1}}) ||
            !m_sock.read(5000))
            throw std::runtime_error("cannot watch the service");
        m_thread = std::thread([this] {
            while (!m_done) {
                const auto msg = m_sock.read(50);
                if (!msg) {
                    if (m_sock.closed())
                        return;
                    continue;
                }
                const std::int64_t at = realtimeNs();
                if (msg->value("event").toString() != QLatin1String("status"))
                    continue;
                std::lock_guard l(m_mutex);
                m_events.push_back({at, scm::ServiceStatus::fromJson(msg->value("status").toObject())});
            }
        });
    }
    ~StatusLog()
    {
        m_done = true;
        m_thread.join();
    }
    // The first event at or after `since` that pred accepts (0: none yet).
    std::int64_t first(std::int64_t since, const std::function<bool(const scm::ServiceStatus &)> &pred)
    {
        std::lock_guard l(m_mutex);
        for (const auto &[at, s] : m_events)
            if (at >= since && pred(s))
                return at;
        return 0;
    }

private:
    scm::detail::LineSocket m_sock;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::pair<std::int64_t, scm::ServiceStatus>> m_events;
};

} // namespace mirel::test
