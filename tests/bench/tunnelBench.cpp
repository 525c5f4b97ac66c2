/*
 * Helpers for the tunnel benchmarks. They cover a raw-socket ICMP pinger made inside a network
 * namespace, readers of /proc for resident memory and child processes, and TunnelBench, which
 * writes the WireGuard configuration and drives wg-quick through one long-lived shell.
 * Pinger::start runs run on a thread, and wait joins that thread and returns its result; answers
 * calls run directly instead. The wg-quick side goes prepareWgQuick, startWgQuickUp,
 * finishWgQuick, wgQuickDown. Every shell line echoes its exit status, which is how finishWgQuick
 * tells that a command has ended and whether it worked.
 */
#include "tunnelBench.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace mirel::test {

std::int64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

std::uint16_t checksum(const unsigned char *p, size_t n)
{
    std::uint32_t sum = 0;
    for (; n > 1; p += 2, n -= 2)
        sum += std::uint32_t(p[0]) << 8 | p[1];
    if (n)
        sum += std::uint32_t(p[0]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(std::uint16_t(~sum));
}

} // namespace

Pinger::Pinger(const NetNs &ns, const QString &target)
{
    in_addr a{};
    if (inet_pton(AF_INET, target.toLatin1().constData(), &a) != 1)
        throw std::runtime_error("not an IPv4 address: " + target.toStdString());
    m_target = a.s_addr;
    // A random identifier, so run can drop echo replies meant for other pingers.
    m_id = std::uint16_t(QRandomGenerator::global()->generate());
    {
        // The socket belongs to the namespace it was made in.
        NetNsScope scope(ns);
        m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (m_fd < 0)
        throw std::runtime_error(std::string("raw ICMP socket: ") + std::strerror(errno));
}

Pinger::~Pinger()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

Pinger::Result Pinger::run(std::chrono::milliseconds limit, int maxRequests, std::chrono::microseconds interval)
{
    using Clock = std::chrono::steady_clock;
    Result r;
    // A fresh token per run goes first in the payload, so a late reply to an earlier run with the
    // same id is not taken for this one.
    m_token = QRandomGenerator::global()->generate64();
    unsigned char packet[8 + kPayload];
    const auto deadline = Clock::now() + limit;
    auto next = Clock::now();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_target;
    unsigned char in[IP_MAXPACKET];
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return r;
        // Sending is paced by next and capped at maxRequests attempts, refused sends included.
        if (now >= next && r.sent + r.refused < maxRequests) {
            std::memset(packet, 0, sizeof packet);
            auto *h = reinterpret_cast<icmphdr *>(packet);
            h->type = ICMP_ECHO;
            h->un.echo.id = htons(m_id);
            h->un.echo.sequence = htons(++m_seq);
            std::memcpy(packet + 8, &m_token, sizeof m_token);
            for (int i = int(sizeof m_token); i < kPayload; ++i)
                packet[8 + i] = static_cast<unsigned char>(i);
            // The checksum field is still zero from the memset, as the sum over the packet
            // requires.
            h->checksum = checksum(packet, sizeof packet);
            if (::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(sizeof packet))
                ++r.sent;
            else {
                ++r.refused;  // no route to the target yet
                r.lastError = errno;
            }
            // Taking the max with now stops a late loop from catching up in a burst. With a 20 ms
            // interval and the loop 70 ms late, the next send is due at now, not at three missed
            // slots.
            next = std::max(next + interval, now);
        }
        // Once the cap is reached, the wait runs to the deadline and only incoming packets wake
        // it.
        const auto wakeAt = std::min(deadline, r.sent + r.refused < maxRequests ? next : deadline);
        const auto wait = std::max<std::chrono::nanoseconds>(wakeAt - Clock::now(), std::chrono::nanoseconds(0));
        timespec ts{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
        pollfd p{m_fd, POLLIN, 0};
        // A timeout or an interrupted ppoll goes back to the deadline and send checks.
        if (::ppoll(&p, 1, &ts, nullptr) <= 0)
            continue;
        for (;;) {
            // Drains the queue without blocking. A raw socket sees every ICMP packet arriving, so
            // each one must be long enough for the token, come from the target, and be an echo
            // reply with our id and this run's token.
            const ssize_t n = ::recv(m_fd, in, sizeof in, MSG_DONTWAIT);
            if (n <= 0)
                break;
            const auto *ip = reinterpret_cast<const iphdr *>(in);
            // ihl counts 32-bit words: 5 means a 20-byte IP header.
            const size_t ihl = size_t(ip->ihl) * 4;
            if (size_t(n) < ihl + 8 + sizeof m_token || ip->saddr != m_target)
                continue;
            const auto *h = reinterpret_cast<const icmphdr *>(in + ihl);
            if (h->type != ICMP_ECHOREPLY || ntohs(h->un.echo.id) != m_id ||
                std::memcmp(in + ihl + 8, &m_token, sizeof m_token) != 0)
                continue;
            r.answered = true;
            r.answeredNs = realtimeNs();
            return r;
        }
    }
}

void Pinger::start(std::chrono::milliseconds limit)
{
    // A previous run is joined first, so a Pinger never has two threads. m_result is written by
    // the thread and read by wait only after the join.
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::thread([this, limit] { m_result = run(limit); });
}

Pinger::Result Pinger::wait()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_result;
}

long residentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

QList<qint64> childPids(qint64 pid)
{
    QList<qint64> out;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + "/" + tid + "/children");
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &c : f.readAll().simplified().split(' '))
                if (!c.isEmpty())
                    out << c.toLongLong();
    }
    return out;
}

void TunnelMemory::sample(qint64 servicePid)
{
    service.push_back(residentKiB(servicePid) / 1024.0);
    for (qint64 child : childPids(servicePid)) {
        if (processName(child) != processName(servicePid))
            continue;  // not the watch process (a fork of the service)
        watch.push_back(residentKiB(child) / 1024.0);
        for (qint64 d : childPids(child))
            if (processName(d) == QLatin1String("wireguard-go"))
                daemon.push_back(residentKiB(d) / 1024.0);
    }
}

QString processName(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().trimmed()) : QString();
}

TunnelBench::TunnelBench()
    : PeerNetwork({.tag = "b", .subnet = "10.206.0", .presharedKey = false}),
      dir(QDir::tempPath() + "/mirel-bench-XXXXXX"), tunnel(uniqueName("bt"))
{
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    confPath = dir.path() + "/" + tunnel + ".conf";
    QFile f(confPath);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + confPath.toStdString());
    // AllowedIPs sends the whole 10.206.0 subnet given to PeerNetwork through the tunnel, with our
    // address as .2 in it.
    f.write(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.206.0.2/32\nDNS = 198.51.100.2\nMTU = 1420\n\n"
                           "[Peer]\nPublicKey = %2\nAllowedIPs = 10.206.0.0/24\nEndpoint = 198.51.100.2:51820\n"
                           "PersistentKeepalive = 16\n")
                .arg(ours.privateKey, theirs.publicKey)
                .toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

TunnelBench::~TunnelBench()
{
    if (m_shell) {
        // Closing stdin lets the shell exit on its own; it is killed if it has not exited after 5
        // s.
        m_shell->closeWriteChannel();
        if (!m_shell->waitForFinished(5000))
            m_shell->kill();
        m_shell->waitForFinished(2000);
    }
    // wireguard-go dies with the namespace; its socket file would stay.
    QFile::remove("/var/run/wireguard/" + tunnel + ".sock");
}

quint64 TunnelBench::peerReceived() const
{
    // Each transfer line holds key, received bytes and sent bytes, separated by tabs. The received
    // count for our key is returned, or 0 when our key is not listed.
    for (const QString &line : peer.show("transfer").split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() == 3 && f[0] == ours.publicKey)
            return f[1].toULongLong();
    }
    return 0;
}

bool TunnelBench::answers(std::chrono::milliseconds limit) const
{
    Pinger p(local, kTarget);
    // Runs on the caller's thread: up to 50 requests, 20 ms apart, until the limit.
    return p.run(limit, 50, std::chrono::milliseconds(20)).answered;
}

bool TunnelBench::interfaceExists() const
{
    return local.run({"ip", "link", "show", "dev", tunnel}).ok();
}

void TunnelBench::prepareWgQuick()
{
    // A running shell is reused. Otherwise sh starts inside box and local with its output merged,
    // and a no-op must come back rc=0 before anything is timed.
    if (m_shell && m_shell->state() == QProcess::Running)
        return;
    m_shell = std::make_unique<QProcess>();
    m_shell->setProcessChannelMode(QProcess::MergedChannels);
    const QStringList argv = local.wrap(box.wrap({"sh"}));
    m_shell->start(argv.front(), argv.mid(1));
    if (!m_shell->waitForStarted(5000))
        throw std::runtime_error("cannot start the wg-quick shell");
    shell("true");
    finishWgQuick();
}

void TunnelBench::shell(const QString &line)
{
    if (m_shell->state() != QProcess::Running)
        throw std::runtime_error("the wg-quick shell ended: " + m_shell->readAll().toStdString());
    // The appended echo is what finishWgQuick waits for, so only one command may be outstanding at
    // a time.
    m_shell->write((line + "; echo \"rc=$?\"\n").toUtf8());
    // No event loop here: hand the line to the shell now.
    if (!m_shell->waitForBytesWritten(5000))
        throw std::runtime_error("cannot talk to the wg-quick shell");
}

void TunnelBench::startWgQuickUp()
{
    prepareWgQuick();
    // wg-quick's own output goes to wg-quick.log, leaving only the rc line in the shell's output.
    shell("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick up '" + confPath + "' >'" + dir.path() +
          "/wg-quick.log' 2>&1");
}

void TunnelBench::finishWgQuick(int timeoutMs)
{
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads until an rc= line has arrived whole, with one deadline shared by every wait. A shell
    // that has exited throws at once.
    while (!out.contains("rc=") || !out.endsWith('\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_shell->state() != QProcess::Running)
            throw std::runtime_error("wg-quick did not finish");
        m_shell->waitForReadyRead(int(left.count()));
        out += m_shell->readAll();
    }
    // Any status but 0, such as "rc=1\n", throws with the shell's output and the log.
    if (!out.contains("rc=0\n")) {
        QFile log(dir.path() + "/wg-quick.log");
        log.open(QIODevice::ReadOnly);
        throw std::runtime_error("wg-quick failed: " + out.toStdString() + log.readAll().toStdString());
    }
}

void TunnelBench::wgQuickDown()
{
    prepareWgQuick();
    shell("wg-quick down '" + confPath + "' >'" + dir.path() + "/wg-quick.log' 2>&1");
    finishWgQuick();
    // wireguard-go takes its interface down once its socket is gone.
    for (int i = 0; i < 300 && interfaceExists(); ++i)
        ::usleep(10 * 1000);
    // After 300 polls of 10 ms, about 3 s, the interface must be gone.
    if (interfaceExists())
        throw std::runtime_error("wg-quick down left the interface behind");
}

} // namespace mirel::test
