// Test traffic helper, run inside test namespaces only.
//   mirel_probe serve <seconds> <port>...   TCP and UDP echo on each port, ends by itself
//   mirel_probe tcp|udp <host> <port>        one exchange, 2 s at most; exit 0 when echoed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tries IPv4 first and then IPv6, filling both the address and its length; any other text returns
// false, which probe turns into exit 2 rather than 1.
bool parse(const char *host, int port, sockaddr_storage &ss, socklen_t &len)
{
    std::memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

bool waitFor(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    // True only when poll reports this socket and the requested event is among revents; a timeout
    // or an error gives false.
    return ::poll(&p, 1, ms) == 1 && (p.revents & events);
}

int probe(bool tcp, const char *host, int port)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!parse(host, port, ss, len))
        return 2;
    // A non-blocking socket keeps connect and recv from hanging, and each wait below is bounded to
    // 2000 ms.
    const int fd = ::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 2;
    const char msg[] = "mirel-probe";
    // For UDP, connect only fixes the peer; for TCP, a non-blocking connect returns EINPROGRESS,
    // and the result is read from SO_ERROR once the socket turns writable.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS)
        return 1;
    if (tcp) {
        int err = 0;
        socklen_t el = sizeof err;
        if (!waitFor(fd, POLLOUT, 2000) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
            return 1;
    }
    // sizeof msg counts the trailing NUL, so 12 bytes go out and all 12 must come back unchanged.
    if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg))
        return 1;
    char buf[64];
    if (!waitFor(fd, POLLIN, 2000))
        return 1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n == ssize_t(sizeof msg) && std::memcmp(buf, msg, sizeof msg) == 0 ? 0 : 1;
}

// Answers from the address that was asked, so that a server with several
// addresses is reachable on each of them over UDP too.
void echoUdp4(int fd)
{
    char buf[512];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // IP_PKTINFO, enabled in openSocket, delivers the destination address the datagram arrived at
    // as ancillary data.
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n <= 0)
        return;
    in_pktinfo info{};
    bool haveInfo = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            haveInfo = true;
        }
    // The buffer length shrinks to the received size, so the echo carries exactly n bytes.
    iov.iov_len = size_t(n);
    char out[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr reply{};
    reply.msg_name = &from;
    reply.msg_namelen = sizeof from;
    reply.msg_iov = &iov;
    reply.msg_iovlen = 1;
    if (haveInfo) {
        reply.msg_control = out;
        reply.msg_controllen = sizeof out;
        cmsghdr *c = CMSG_FIRSTHDR(&reply);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo src{};
        src.ipi_spec_dst = info.ipi_addr;
        std::memcpy(CMSG_DATA(c), &src, sizeof src);
    }
    ::sendmsg(fd, &reply, 0);
}

int openSocket(int family, bool tcp, int port)
{
    const int fd = ::socket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int on = 1;
    // SO_REUSEADDR lets a new server bind the same ports right after an earlier one has ended.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
        // V6ONLY keeps the IPv6 socket off the IPv4 port, which the separate IPv4 socket binds.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        // Only IPv4 UDP needs packet info, matching echoUdp4.
        if (!tcp)
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Any bind or listen failure ends the whole server with exit 2.
    if (rc != 0 || (tcp && ::listen(fd, 16) != 0)) {
        std::perror("bind");
        std::exit(2);
    }
    return fd;
}

int serve(int seconds, const std::vector<int> &ports)
{
    struct Sock {
        int fd;
        int family;
        bool tcp;
    };
    std::vector<pollfd> fds;
    std::vector<Sock> socks;
    // Four sockets per port (IPv4 and IPv6, TCP and UDP); socks[i] describes fds[i], so both
    // vectors must grow together.
    for (int port : ports)
        for (int family : {AF_INET, AF_INET6})
            for (bool tcp : {true, false}) {
                const int fd = openSocket(family, tcp, port);
                fds.push_back({fd, POLLIN, 0});
                socks.push_back({fd, family, tcp});
            }
    // "ready" is flushed only after every socket is bound and listening, and the fixture waits for
    // that line.
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The 200 ms poll timeout lets the loop notice the deadline soon even when no traffic
        // arrives.
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buf[512];
            if (socks[i].tcp) {
                const int c = ::accept(fds[i].fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                // Connections are handled one at a time: wait up to 1 s for data, echo one read,
                // then close.
                if (waitFor(c, POLLIN, 1000)) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n > 0)
                        ::send(c, buf, size_t(n), MSG_NOSIGNAL);
                }
                ::close(c);
            } else if (socks[i].family == AF_INET) {
                echoUdp4(fds[i].fd);
            } else {
                sockaddr_storage from;
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n > 0)
                    ::sendto(fds[i].fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "serve") {
        std::vector<int> ports;
        for (int i = 3; i < argc; ++i)
            ports.push_back(std::atoi(argv[i]));
        // The lifetime is capped at 600 seconds; for example, "serve 60 7000 53" opens eight
        // sockets for 60 s.
        return serve(std::min(std::atoi(argv[2]), 600), ports);
    }
    if (argc == 4 && (std::string(argv[1]) == "tcp" || std::string(argv[1]) == "udp"))
        return probe(std::string(argv[1]) == "tcp", argv[2], std::atoi(argv[3]));
    // Any other argument form prints usage and exits 2.
    std::fprintf(stderr, "usage: mirel_probe serve <seconds> <port>... | tcp|udp <host> <port>\n");
    return 2;
}
