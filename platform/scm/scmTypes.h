#pragma once
// Service-manager stand-in: the types shared by the manager API, the service
// dispatcher and the daemon. Values follow the Windows service controller so
// that callers can reason about them the same way (states, controls, codes).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace mirel::scm {

enum class State : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

enum class Control : std::uint32_t {
    Stop = 1,
    Interrogate = 4,
    Shutdown = 5,
};

// Bits of ServiceStatus::controlsAccepted.
enum Accept : std::uint32_t {
    AcceptStop = 0x1,
    AcceptShutdown = 0x4,
};

enum class StartType : std::uint32_t {
    Auto = 2,     // started when the manager starts ("at boot")
    Demand = 3,   // started on request
    Disabled = 4, // cannot be started
};

// Windows error numbers the manager and the dispatcher report.
namespace err {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t FileNotFound = 2;
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t InvalidParameter = 87;
inline constexpr std::uint32_t InvalidName = 123;
inline constexpr std::uint32_t RegistryIoFailed = 1016; // the database could not be written
inline constexpr std::uint32_t InvalidServiceControl = 1052;
inline constexpr std::uint32_t ServiceRequestTimeout = 1053;
inline constexpr std::uint32_t ServiceDatabaseLocked = 1055;
inline constexpr std::uint32_t ServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t ServiceDisabled = 1058;
inline constexpr std::uint32_t ServiceDoesNotExist = 1060;
inline constexpr std::uint32_t ServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t ServiceNotActive = 1062;
inline constexpr std::uint32_t FailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t ServiceSpecificError = 1066;
inline constexpr std::uint32_t ProcessAborted = 1067;
inline constexpr std::uint32_t ServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t ServiceExists = 1073;
inline constexpr std::uint32_t ServiceNeverStarted = 1077;
inline constexpr std::uint32_t Timeout = 1460;
inline constexpr std::uint32_t RpcServerUnavailable = 1722;
inline constexpr std::uint32_t NotEnoughQuota = 1816;
} // namespace err

// The system's text of a Windows error number ("Access is denied.").
QString errorText(std::uint32_t code);

// A failed manager or dispatcher call; what() is the Windows text.
class Error : public std::runtime_error {
public:
    explicit Error(std::uint32_t code);
    Error(std::uint32_t code, const QString &detail);
    std::uint32_t code() const { return m_code; }

private:
    std::uint32_t m_code;
};

struct ServiceStatus {
    State state = State::Stopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    qint64 processId = 0;
    bool startedAtBoot = false; // this run was started automatically when the manager started

    QJsonObject toJson() const;
    static ServiceStatus fromJson(const QJsonObject &o);
    bool operator==(const ServiceStatus &) const = default;
};

struct ServiceConfig {
    QString name;            // no "/" or "\"; compared case-insensitively like Windows
    QString displayName;
    QStringList commandLine; // argv: an absolute program path, then its arguments
    StartType startType = StartType::Demand;
    // Always an own-process service: one process runs one service.

    QJsonObject toJson() const;
    static ServiceConfig fromJson(const QJsonObject &o);
    bool operator==(const ServiceConfig &) const = default;
};

const char *stateName(State s);

// Socket of the manager: $MIREL_SCM_SOCKET, else /run/mirel/scm.sock.
QString defaultSocketPath();
// Database folder: $MIREL_SCM_DB, else /var/lib/mirel/scm.
QString defaultDatabasePath();

// Environment the manager gives a service process so that its dispatcher can
// connect back; a process without them was not started by the manager.
inline constexpr const char *envServiceSocket = "MIREL_SCM_SERVICE_SOCKET";
inline constexpr const char *envServiceToken = "MIREL_SCM_SERVICE_TOKEN";

namespace detail {
// Newline-framed JSON over a blocking socket descriptor; used by the manager
// API and the dispatcher so that both work on any thread without an event loop.
class LineSocket {
public:
    LineSocket() = default;
    explicit LineSocket(int fd) : m_fd(fd) {}
    ~LineSocket();
    LineSocket(const LineSocket &) = delete;
    LineSocket &operator=(const LineSocket &) = delete;

    // Connects to a Unix socket; false when nobody listens there.
    bool connectTo(const QString &path);
    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void close();
    bool write(const QJsonObject &o);
    // Waits up to timeoutMs (-1: forever) for one message; nullopt on timeout,
    // and sets closed() when the peer went away.
    std::optional<QJsonObject> read(int timeoutMs);
    bool closed() const { return m_closed; }
    // True when a whole message is already buffered.
    bool hasBuffered() const;

private:
    int m_fd = -1;
    bool m_closed = false;
    QByteArray m_buf;
};
} // namespace detail

} // namespace mirel::scm
