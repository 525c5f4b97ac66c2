/* libmirel: the WireGuard adapter interface the tunnel service loads at run
 * time. An adapter is a wireguard-go process with its TUN interface; the
 * configuration reaches it only over its UAPI socket.
 *
 * Failing calls return 0 / NULL and leave the reason in errno; details go to
 * the logger set with WireGuardSetLogger. */
#ifndef MIREL_WGNT_H
#define MIREL_WGNT_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIREL_WG_KEY_BYTES 32

typedef struct MirelWgAdapter MirelWgAdapter;

/* The adapter's network interface: the interface index in the low 32 bits. */
typedef uint64_t MirelWgLuid;

typedef enum {
    MIREL_WG_LOG_INFO = 0,
    MIREL_WG_LOG_WARN = 1,
    MIREL_WG_LOG_ERR = 2
} MirelWgLogLevel;

/* timestamp: nanoseconds since the Unix epoch. May be called from any thread. */
typedef void (*MirelWgLogger)(MirelWgLogLevel level, uint64_t timestamp, const char *message);

typedef enum {
    MIREL_WG_ADAPTER_LOG_OFF = 0,
    MIREL_WG_ADAPTER_LOG_ON = 1,
    MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX = 2 /* lines start with the interface name */
} MirelWgAdapterLogging;

typedef enum {
    MIREL_WG_STATE_DOWN = 0,
    MIREL_WG_STATE_UP = 1
} MirelWgAdapterState;

/* Configuration blob: one MirelWgInterfaceConfig, then peerCount times a
 * MirelWgPeerConfig each directly followed by its allowedIpCount
 * MirelWgAllowedIp records. */
enum {
    MIREL_WG_IF_PRIVATE_KEY = 1u << 0,
    MIREL_WG_IF_LISTEN_PORT = 1u << 1,
    MIREL_WG_IF_FWMARK = 1u << 2,
    MIREL_WG_IF_REPLACE_PEERS = 1u << 3
};

typedef struct {
    uint32_t flags;
    uint16_t listenPort;
    uint16_t reserved;
    uint32_t fwmark; /* marks the adapter's own UDP packets */
    uint32_t peerCount;
    uint8_t privateKey[MIREL_WG_KEY_BYTES];
} MirelWgInterfaceConfig;

enum {
    MIREL_WG_PEER_PRESHARED_KEY = 1u << 0,
    MIREL_WG_PEER_KEEPALIVE = 1u << 1,
    MIREL_WG_PEER_ENDPOINT = 1u << 2,
    MIREL_WG_PEER_REPLACE_ALLOWED_IPS = 1u << 3
};

typedef struct {
    uint32_t flags;
    uint16_t keepalive; /* seconds; 0 is off */
    uint16_t reserved;
    uint32_t allowedIpCount;
    uint8_t publicKey[MIREL_WG_KEY_BYTES];
    uint8_t presharedKey[MIREL_WG_KEY_BYTES];
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6; /* family in v4.sin_family either way */
    } endpoint;
} MirelWgPeerConfig;

typedef struct {
    uint16_t family; /* AF_INET or AF_INET6 */
    uint8_t cidr;
    uint8_t reserved;
    uint8_t address[16];
} MirelWgAllowedIp;

/* name: the tunnel name (longer names get a derived interface name);
 * tunnelType: shown as the interface's alias; requestedGuid may be NULL. */
MirelWgAdapter *WireGuardCreateAdapter(const char *name, const char *tunnelType, const uint8_t requestedGuid[16]);
void WireGuardCloseAdapter(MirelWgAdapter *adapter);
void WireGuardGetAdapterLUID(MirelWgAdapter *adapter, MirelWgLuid *luid);
/* wireguard-go's release number (its last version part, e.g. 20220316); 0 on failure. */
uint32_t WireGuardGetRunningDriverVersion(void);
void WireGuardSetLogger(MirelWgLogger logger);
int WireGuardSetAdapterLogging(MirelWgAdapter *adapter, MirelWgAdapterLogging logging);
int WireGuardSetAdapterState(MirelWgAdapter *adapter, MirelWgAdapterState state);
int WireGuardSetConfiguration(MirelWgAdapter *adapter, const MirelWgInterfaceConfig *config, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
