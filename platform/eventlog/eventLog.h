#pragma once
// The event log stand-in: event sources registered in the registry hive
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>) and
// events written both to syslog and, one JSON object a line, to
// $MIREL_EVENTLOG_FILE (else /var/log/mirel/events.jsonl):
//   {"time":"...","source":"...","type":"error","eventType":1,"category":0,"eventId":1,"text":"...","pid":123}

#include "registry.h"

#include <QString>

#include <memory>

namespace mirel::eventlog {

enum class EventType : std::uint16_t {
    Error = 1,
    Warning = 2,
    Information = 4,
};

inline constexpr const char *sourcesKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

QString logFilePath();

// Thrown when the source's key is there already; nothing was written then.
class AlreadyExists : public registry::Error {
public:
    explicit AlreadyExists(const QString &keyPath);
};

// Registers a source whose messages are plain texts: creates its key and
// writes "CustomSource" 1, "EventMessageFile" "%SystemRoot%\System32\EventCreate.exe"
// and "TypesSupported" typesSupported. Throws registry::Error (AlreadyExists
// when the key exists: its error text ends in "registry key already exists").
void installAsEventCreate(const QString &source, std::uint32_t typesSupported);

class EventLog {
public:
    // Opens the source for reporting; throws std::runtime_error when the log
    // file cannot be opened for appending.
    static std::unique_ptr<EventLog> open(const QString &source);
    ~EventLog();

    void report(EventType type, std::uint16_t category, std::uint32_t eventId, const QString &text);
    void error(std::uint32_t eventId, const QString &text) { report(EventType::Error, 0, eventId, text); }
    void warning(std::uint32_t eventId, const QString &text) { report(EventType::Warning, 0, eventId, text); }
    void info(std::uint32_t eventId, const QString &text) { report(EventType::Information, 0, eventId, text); }

private:
    EventLog(QString source, int fd);
    QString m_source;
    QByteArray m_ident;
    int m_fd;
};

} // namespace mirel::eventlog
