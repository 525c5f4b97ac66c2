/*
 * Implements the types shared by the service manager and its clients: error texts with the Error
 * exception built on them, JSON round-trips of service status and config, the default socket and
 * database paths, and LineSocket, a blocking channel that carries one JSON object per
 * newline-terminated line over a Unix stream socket. Decoding reads numbers through u32, which
 * falls back to a default for a missing, non-numeric or out-of-range field, and then maps enum
 * values outside the known range to a default, so a malformed message gives default values instead
 * of an error. LineSocket keeps a descriptor, a closed flag and a receive buffer. connectTo resets
 * all three, write sends one line, and read hands out lines already buffered before it reads the
 * socket again.
 */
#include "scmTypes.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirel::scm {

// Maps each err constant to its fixed text; any other number, e.g. 42, gives "Windows error 42".
QString errorText(std::uint32_t code)
{
    switch (code) {
    case err::Success: return QStringLiteral("The operation completed successfully.");
    case err::FileNotFound: return QStringLiteral("The system cannot find the file specified.");
    case err::AccessDenied: return QStringLiteral("Access is denied.");
    case err::InvalidParameter: return QStringLiteral("The parameter is incorrect.");
    case err::InvalidName: return QStringLiteral("The filename, directory name, or volume label syntax is incorrect.");
    case err::RegistryIoFailed: return QStringLiteral("An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.");
    case err::InvalidServiceControl: return QStringLiteral("The requested control is not valid for this service.");
    case err::ServiceRequestTimeout: return QStringLiteral("The service did not respond to the start or control request in a timely fashion.");
    case err::ServiceDatabaseLocked: return QStringLiteral("The service database is locked.");
    case err::ServiceAlreadyRunning: return QStringLiteral("An instance of the service is already running.");
    case err::ServiceDisabled: return QStringLiteral("The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.");
    case err::ServiceDoesNotExist: return QStringLiteral("The specified service does not exist as an installed service.");
    case err::ServiceCannotAcceptCtrl: return QStringLiteral("The service cannot accept control messages at this time.");
    case err::ServiceNotActive: return QStringLiteral("The service has not been started.");
    case err::FailedServiceControllerConnect: return QStringLiteral("The service process could not connect to the service controller.");
    case err::ServiceSpecificError: return QStringLiteral("The service has returned a service-specific error code.");
    case err::ProcessAborted: return QStringLiteral("The process terminated unexpectedly.");
    case err::ServiceMarkedForDelete: return QStringLiteral("The specified service has been marked for deletion.");
    case err::ServiceExists: return QStringLiteral("The specified service already exists.");
    case err::ServiceNeverStarted: return QStringLiteral("No attempts to start the service have been made since the last boot.");
    case err::Timeout: return QStringLiteral("This operation returned because the timeout period expired.");
    case err::RpcServerUnavailable: return QStringLiteral("The RPC server is unavailable.");
    case err::NotEnoughQuota: return QStringLiteral("Not enough quota is available to process this command.");
    default: return QStringLiteral("Windows error %1").arg(code);
    }
}

// what() holds only the text; the number stays available through code().
Error::Error(std::uint32_t code) : std::runtime_error(errorText(code).toStdString()), m_code(code) {}
// With detail the message is the text, a space and the detail in parentheses, e.g. "Access is
// denied. (socket)".
Error::Error(std::uint32_t code, const QString &detail)
    : std::runtime_error((errorText(code) + QStringLiteral(" (") + detail + QStringLiteral(")")).toStdString()), m_code(code)
{
}

// Names the four states; a value outside the enum, e.g. one cast from a number, falls through to
// "unknown".
const char *stateName(State s)
{
    switch (s) {
    case State::Stopped: return "stopped";
    case State::StartPending: return "start pending";
    case State::StopPending: return "stop pending";
    case State::Running: return "running";
    }
    return "unknown";
}

QJsonObject ServiceStatus::toJson() const
{
    // Numbers are written as doubles because JSON numbers are doubles; each 32-bit field fits
    // exactly.
    return {{"state", double(state)},
            {"controlsAccepted", double(controlsAccepted)},
            {"win32ExitCode", double(win32ExitCode)},
            {"serviceSpecificExitCode", double(serviceSpecificExitCode)},
            {"checkPoint", double(checkPoint)},
            {"waitHint", double(waitHint)},
            {"processId", double(processId)},
            {"startedAtBoot", startedAtBoot}};
}

// Reads a key as an unsigned 32-bit value. A missing or non-numeric value, or one outside
// 0..4294967295, yields def, and a fraction is truncated, so 3.9 gives 3.
static std::uint32_t u32(const QJsonObject &o, const char *key, std::uint32_t def = 0)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return def;
    const double d = v.toDouble();
    if (d < 0 || d > 4294967295.0)
        return def;
    return std::uint32_t(d);
}

ServiceStatus ServiceStatus::fromJson(const QJsonObject &o)
{
    ServiceStatus s;
    // A missing state defaults to 1 (Stopped), and any number outside 1..4, e.g. 7, also becomes
    // Stopped, so State never holds an unnamed value.
    const std::uint32_t st = u32(o, "state", 1);
    s.state = (st >= 1 && st <= 4) ? State(st) : State::Stopped;
    s.controlsAccepted = u32(o, "controlsAccepted");
    s.win32ExitCode = u32(o, "win32ExitCode");
    s.serviceSpecificExitCode = u32(o, "serviceSpecificExitCode");
    s.checkPoint = u32(o, "checkPoint");
    s.waitHint = u32(o, "waitHint");
    // processId skips the u32 checks; a missing or non-numeric value reads as 0. A missing
    // startedAtBoot reads as false.
    s.processId = qint64(o.value("processId").toDouble());
    s.startedAtBoot = o.value("startedAtBoot").toBool();
    return s;
}

QJsonObject ServiceConfig::toJson() const
{
    return {{"name", name},
            {"displayName", displayName},
            {"commandLine", QJsonArray::fromStringList(commandLine)},
            {"startType", double(startType)}};
}

ServiceConfig ServiceConfig::fromJson(const QJsonObject &o)
{
    ServiceConfig c;
    // Missing or non-string names read as empty strings, and a non-string commandLine element
    // becomes an empty argument rather than being dropped.
    c.name = o.value("name").toString();
    c.displayName = o.value("displayName").toString();
    for (const QJsonValue &v : o.value("commandLine").toArray())
        c.commandLine << v.toString();
    // startType defaults to 3 (Demand), and any number outside 2..4 also falls back to Demand.
    const std::uint32_t t = u32(o, "startType", 3);
    c.startType = (t >= 2 && t <= 4) ? StartType(t) : StartType::Demand;
    return c;
}

QString defaultSocketPath()
{
    // An empty variable counts as unset, so setting it to "" still selects the built-in path.
    const QString env = qEnvironmentVariable("MIREL_SCM_SOCKET");
    return env.isEmpty() ? QStringLiteral("/run/mirel/scm.sock") : env;
}

QString defaultDatabasePath()
{
    const QString env = qEnvironmentVariable("MIREL_SCM_DB");
    return env.isEmpty() ? QStringLiteral("/var/lib/mirel/scm") : env;
}

namespace detail {

// LineSocket owns its descriptor, including one handed to the fd constructor, and closes it on
// destruction.
LineSocket::~LineSocket() { close(); }

void LineSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting to -1 makes close idempotent, so the destructor that follows an explicit close
    // does not close a descriptor number that has since been reused.
    m_fd = -1;
}

bool LineSocket::connectTo(const QString &path)
{
    // Reconnecting drops the old descriptor, the closed flag and any half-read bytes, so nothing
    // from an earlier peer mixes into the new stream.
    close();
    m_closed = false;
    m_buf.clear();
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating NUL that addr{} zeroed, so a path of
    // sizeof(sun_path) bytes or more is refused before any socket is created.
    if (p.size() >= qsizetype(sizeof(addr.sun_path)))
        return false;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    // SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // On failure the descriptor is closed, so isOpen() reports false.
        close();
        return false;
    }
    return true;
}

bool LineSocket::write(const QJsonObject &o)
{
    if (m_fd < 0)
        return false;
    // Compact output escapes newlines inside strings, so the appended '\n' is the only raw newline
    // and the peer can split messages on it.
    QByteArray data = QJsonDocument(o).toJson(QJsonDocument::Compact);
    data.append('\n');
    qsizetype off = 0;
    // send may accept only part of the buffer, so the loop resumes at off until the whole line is
    // out.
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a send to a vanished peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(m_fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any error other than EINTR marks the socket closed. The descriptor itself stays open
            // until close().
            m_closed = true;
            return false;
        }
        off += n;
    }
    return true;
}

// Looks only for a '\n', so a buffered line that is not a JSON object also counts, even though
// read will skip it.
bool LineSocket::hasBuffered() const { return m_buf.contains('\n'); }

std::optional<QJsonObject> LineSocket::read(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A negative timeout puts the deadline at now, but the deadline is used only when timeoutMs >=
    // 0; -1 passes -1 to poll and waits without limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // polledOnce guarantees one poll even with a zero or already-passed deadline, so read(0) still
    // picks up data already waiting in the kernel.
    bool polledOnce = false;
    for (;;) {
        // Buffered lines are served before the closed flag is checked, so messages that arrived
        // ahead of an EOF are still delivered.
        const qsizetype nl = m_buf.indexOf('\n');
        if (nl >= 0) {
            const QByteArray line = m_buf.left(nl);
            m_buf.remove(0, nl + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (!doc.isObject())
                continue; // not ours; skip the frame
            return doc.object();
        }
        // A closed or unopened socket ends the read only once no complete line is left in the
        // buffer.
        if (m_fd < 0 || m_closed)
            return std::nullopt;
        int wait = -1;
        if (timeoutMs >= 0) {
            // The remaining time is recomputed on each pass, so EINTR and partial reads do not
            // stretch the total wait. For example, a 500 ms read with 200 ms already spent polls
            // for 300 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && polledOnce)
                return std::nullopt;
            wait = int(std::max<qint64>(0, left));
        }
        polledOnce = true;
        pollfd pfd{m_fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            m_closed = true;
            return std::nullopt;
        }
        if (r == 0)
            return std::nullopt;
        char chunk[4096];
        // Each pass reads at most 4096 bytes, so one message can take several passes and one pass
        // can bring several messages.
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 is EOF and n < 0 is an error; both mark the socket closed and loop back, so
        // complete lines still buffered are returned before the read gives nullopt.
        if (n <= 0) {
            m_closed = true;
            continue; // drain what is buffered first
        }
        m_buf.append(chunk, n);
        // More than 1 MiB (1 << 20 bytes) without any newline marks the peer closed and ends the
        // read, which limits how much memory one message can take.
        if (m_buf.size() > (1 << 20) && !m_buf.contains('\n')) {
            m_closed = true; // a runaway peer
            return std::nullopt;
        }
    }
}

} // namespace detail
} // namespace mirel::scm
