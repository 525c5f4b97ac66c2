/*
 * Registers event sources as registry keys and writes each event to syslog and to a JSON-lines
 * file. EventLog::open ensures the log folder exists, opens the file for appending, and builds an
 * EventLog, whose constructor opens syslog under the source name. report then sends one syslog
 * message and appends one JSON line per event. The destructor closes both.
 */
#include "eventLog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace mirel::eventlog {

QString logFilePath()
{
    // An empty variable counts as unset.
    const QString env = qEnvironmentVariable("MIREL_EVENTLOG_FILE");
    return env.isEmpty() ? QStringLiteral("/var/log/mirel/events.jsonl") : env;
}

AlreadyExists::AlreadyExists(const QString &keyPath)
    : registry::Error(registry::err::AlreadyExists, keyPath + QStringLiteral(" registry key already exists"))
{
}

void installAsEventCreate(const QString &source, std::uint32_t typesSupported)
{
    const registry::Key parent = registry::Key::openLocalMachine(QString::fromLatin1(sourcesKey), registry::CreateSubKey);
    bool existed = false;
    // The parent is opened with CreateSubKey and the new key with SetValue, so that its three
    // values can be written below. No values are written when the key already existed.
    const registry::Key key = parent.createKey(source, registry::SetValue, &existed);
    if (existed)
        throw AlreadyExists(key.path());
    key.setDword("CustomSource", 1);
    key.setExpandString("EventMessageFile", QStringLiteral("%SystemRoot%\\System32\\EventCreate.exe"));
    key.setDword("TypesSupported", typesSupported);
}

std::unique_ptr<EventLog> EventLog::open(const QString &source)
{
    const QString path = logFilePath();
    // The result of mkpath is not checked. If the folder cannot be made, the open call below fails
    // and throws.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(QStringLiteral("open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    return std::unique_ptr<EventLog>(new EventLog(source, fd));
}

// The UTF-8 name is kept in a member because openlog keeps the ident pointer rather than copying
// it. m_source is declared before m_ident, so it is already set when m_ident is built from it.
EventLog::EventLog(QString source, int fd) : m_source(std::move(source)), m_ident(m_source.toUtf8()), m_fd(fd)
{
    ::openlog(m_ident.constData(), LOG_PID, LOG_DAEMON);
}

// openlog and closelog act on the process's single syslog connection, which this EventLog object
// shares with any other in the process.
EventLog::~EventLog()
{
    ::closelog();
    if (m_fd >= 0)
        ::close(m_fd);
}

void EventLog::report(EventType type, std::uint16_t category, std::uint32_t eventId, const QString &text)
{
    const char *typeName = type == EventType::Error ? "error" : type == EventType::Warning ? "warning" : "information";
    const int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
    ::syslog(prio, "%s", text.toUtf8().constData());
    // The numbers are stored as doubles because JSON numbers are doubles. Any 32-bit event ID and
    // any process ID fit exactly.
    const QJsonObject o{{"time", QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
                        {"source", m_source},
                        {"type", typeName},
                        {"eventType", int(type)},
                        {"category", int(category)},
                        {"eventId", double(eventId)},
                        {"text", text},
                        {"pid", double(::getpid())}};
    QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    line.append('\n');
    // One write of the whole line: O_APPEND keeps lines of several writers whole.
    [[maybe_unused]] ssize_t n = ::write(m_fd, line.constData(), size_t(line.size()));
}

} // namespace mirel::eventlog
