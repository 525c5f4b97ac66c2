#pragma once
// The ring log "log.bin": a file of fixed size holding the last 2048 lines with
// their times, shared by every process that opens it (mapped, slots claimed
// with an atomic counter). A slot is marked empty while it is written, so a
// crash mid-write loses that line only and never shows half of it.
//
// Layout (little-endian): a 64-byte header ("MRLRING1", version 1, slot count
// 2048, slot size 512, next slot counter at offset 24), then 2048 slots of
// [u64 time in ns since the epoch, 0 = empty][504 bytes of NUL-terminated UTF-8].

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mirel::tunnel {

struct RingLine {
    std::int64_t timeNs = 0;
    QString text;
};

class RingLog {
public:
    static constexpr std::uint32_t slotCount = 2048;
    static constexpr std::uint32_t slotSize = 512;
    static constexpr std::uint32_t headerSize = 64;
    static constexpr qint64 fileSize = headerSize + qint64(slotCount) * slotSize;

    // Opens (or makes) the file; one of another layout is started afresh.
    // Anything under its name that is not this user's own regular file with
    // one name (a link, a FIFO, a folder, another user's file) is removed
    // without being followed and the file made anew. Throws
    // std::runtime_error with the reason.
    static std::unique_ptr<RingLog> open(const QString &path);
    ~RingLog();

    // From now on every line carries "[<name>]" after "[TUN]".
    void setTunnelName(const QString &name);
    // Writes one line per line of text: "[TUN] [name] text". Thread-safe.
    void log(const QString &text);

    QString path() const { return m_path; }
    // What open found and took away in the file's place ("a symbolic link",
    // "a file of uid 1000", ...); empty when the file was its own or new.
    QString replaced() const { return m_replaced; }

private:
    RingLog(QString path, int fd, unsigned char *map);
    void writeLine(const QByteArray &line);

    QString m_path;
    QString m_replaced;
    int m_fd;
    unsigned char *m_map;
    std::mutex m_prefixMutex;
    QByteArray m_prefix = "[TUN] ";
};

// The lines of a ring-log file's bytes, oldest first; nothing for a file of
// another layout. Never trusts the bytes (a truncated or damaged file reads
// as the whole lines it still has).
std::vector<RingLine> readRingLog(const QByteArray &bytes);
// "2026-01-02 15:04:05.000000: text" in local time.
QString formatRingLine(const RingLine &line);

} // namespace mirel::tunnel
