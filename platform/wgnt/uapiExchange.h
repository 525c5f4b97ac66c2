#pragma once
// wireguard-go's UAPI socket: waiting for it, one request and its answer, and
// the "set" request built from a configuration blob.

#include "wgntAdapter.h"

#include <cstdint>
#include <string>

namespace mirel::wgnt {

inline constexpr const char *kSocketDir = "/var/run/wireguard";

std::string socketPath(const MirelWgAdapter *a);

// Waits (5 s at most) until wireguard-go answers on its UAPI socket; false
// with errno (ECHILD when it ended, ETIMEDOUT) otherwise.
bool waitForSocket(MirelWgAdapter *a);

// Sends one UAPI request and gives the daemon's errno (0 on success), or -1
// with errno set when the exchange itself failed.
int uapiExchange(MirelWgAdapter *a, const std::string &request, std::string *reply = nullptr);

// The "set" request for a configuration blob of `bytes` bytes; 0, or the
// errno of a malformed blob (nothing of it is left in *request then).
int setRequest(const MirelWgInterfaceConfig *config, uint32_t bytes, std::string *request);

// Overwrites a buffer that held key material.
void wipe(std::string &s);

} // namespace mirel::wgnt
