#pragma once
// The test's thread inside a namespace as the client: the shared HTTP client
// is made afresh there and dropped before the thread leaves, since its worker
// thread keeps the namespace it was started in (later tests would otherwise
// send their requests into a namespace that is gone, or this one would send
// its requests out of the namespace).
#include "netns.h"
#include "override.h"

#include "service/httpsClient.h"

namespace mirel::test {

class ClientInNamespace {
public:
    explicit ClientInNamespace(const NetNs &ns) : in_(ns) {}
    ClientInNamespace(const ClientInNamespace &) = delete;
    ClientInNamespace &operator=(const ClientInNamespace &) = delete;

private:
    NetNsScope in_;
    // Goes before the thread leaves the namespace.
    Override freshClient_{HttpsClient::sharedClientSeam(), nullptr};
};

} // namespace mirel::test
