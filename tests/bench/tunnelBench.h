#pragma once
// The tunnel start-up benchmark's world: a client namespace and the line's
// peer in a second namespace, joined by a veth. The client has no route but
// the veth's own subnet, so the peer's tunnel address answers only through a
// tunnel; an echo reply proves it only together with the peer's byte count.

#include "peerNetwork.h"

#include <QProcess>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace mirel::test {

// CLOCK_REALTIME in ns: the ring log's clock, so that its lines and the
// benchmark's own instants compare.
std::int64_t realtimeNs();

// ICMP echo requests from inside a namespace to one address, one every
// interval, until the first reply that carries this pinger's own payload.
// Bounded in time and in number.
class Pinger {
public:
    static constexpr int kPayload = 1200;
    // An echo request's IP packet: what the peer must at least receive.
    static constexpr int kPacketBytes = 20 + 8 + kPayload;

    struct Result {
        bool answered = false;
        std::int64_t answeredNs = 0;  // realtimeNs() when the reply came in
        int sent = 0;                 // requests that left the socket
        int refused = 0;              // sends the stack refused (no route yet)
        int lastError = 0;            // errno of the last refused send
    };

    Pinger(const NetNs &ns, const QString &target);
    ~Pinger();
    Pinger(const Pinger &) = delete;
    Pinger &operator=(const Pinger &) = delete;

    // Pings until answered, limit passed or maxRequests sent (blocking).
    Result run(std::chrono::milliseconds limit, int maxRequests = 20000,
               std::chrono::microseconds interval = std::chrono::microseconds(1000));
    // The same on a thread of its own: start() now, wait() for the result.
    void start(std::chrono::milliseconds limit);
    Result wait();

private:
    int m_fd = -1;
    std::uint32_t m_target = 0;  // network order
    std::uint16_t m_id = 0;
    std::uint16_t m_seq = 0;
    std::uint64_t m_token = 0;
    std::thread m_thread;
    Result m_result;
};

// Resident memory of a process and of its descendants, in KiB (0: gone).
long residentKiB(qint64 pid);
QList<qint64> childPids(qint64 pid);
QString processName(qint64 pid);

// Resident memory, in MiB, of a tunnel service, its wireguard-go watch process
// (a fork of the service) and wireguard-go, one sample each per call.
struct TunnelMemory {
    std::vector<double> service, watch, daemon;
    void sample(qint64 servicePid);
};

class TunnelBench : public PeerNetwork {
public:
    static constexpr const char *kTarget = "10.206.0.1";

    TunnelBench();
    ~TunnelBench();

    ResolvSandbox box;
    QTemporaryDir dir;
    QString tunnel;    // also the interface name
    QString confPath;  // <dir>/<tunnel>.conf, the configuration both sides start

    // Bytes the peer has received from our key (`wg show ... transfer`).
    quint64 peerReceived() const;
    // True when the target answers within the limit.
    bool answers(std::chrono::milliseconds limit) const;
    bool interfaceExists() const;

    // wg-quick (with wireguard-go) run by a shell that lives in the client's
    // namespace and resolver sandbox, as the service lives under its manager:
    // a start costs one fork and exec of wg-quick. prepareWgQuick() starts
    // that shell (startWgQuickUp does when it is not running yet).
    void prepareWgQuick();
    void startWgQuickUp();
    // Waits for the last wg-quick to end; throws unless it ended with 0.
    void finishWgQuick(int timeoutMs = 30000);
    void wgQuickDown();

private:
    void shell(const QString &line);
    std::unique_ptr<QProcess> m_shell;
};

} // namespace mirel::test
