// Any text either parses into a configuration that keeps the parser's own
// limits, or is refused with a ParseError; nothing else may happen.
#include "wgQuickConfig.h"

#include <cstdint>
#include <cstdlib>

using namespace mirel::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        // On success, every limit is checked: keys are 32 bytes, a non-zero mtu is at least 576,
        // each allowed prefix has an address and a length that fits it, and each endpoint has a
        // host.
        Config c = parseWgQuick(text, QStringLiteral("fuzz"));
        if (c.interface.privateKey.size() != 32)
            std::abort();
        if (c.interface.mtu != 0 && c.interface.mtu < 576)
            std::abort();
        for (const PeerConfig &p : c.peers) {
            if (p.publicKey.size() != 32 || (!p.presharedKey.isEmpty() && p.presharedKey.size() != 32))
                std::abort();
            for (const IpPrefix &ip : p.allowedIps)
                if (ip.address.isNull() || ip.length > ip.hostLength())
                    std::abort();
            if (p.endpoint && p.endpoint->host.isEmpty())
                std::abort();
        }
        // After deduplicate, no two interface addresses may be equal; they are compared pair by
        // pair.
        c.deduplicate();
        for (qsizetype i = 0; i < c.interface.addresses.size(); ++i)
            for (qsizetype j = i + 1; j < c.interface.addresses.size(); ++j)
                if (c.interface.addresses[i] == c.interface.addresses[j])
                    std::abort();
    } catch (const ParseError &e) {
        // A refusal must give a reason. Any other exception is left uncaught and ends the run as a
        // crash.
        if (e.reason().isEmpty())
            std::abort();
    }
    return 0;
}
