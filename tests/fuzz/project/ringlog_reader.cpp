// The reader takes any bytes; lines it gives come from whole slots only.
#include "ringLog.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace mirel::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Short inputs are grown into a file with a valid header so that the
    // fuzzer reaches the slots, not only the header check.
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (size > 0 && (data[0] & 1)) {
        QByteArray file(RingLog::headerSize, '\0');
        std::memcpy(file.data(), "MRLRING1", 8);
        const std::uint32_t fields[3] = {1, RingLog::slotCount, RingLog::slotSize};
        std::memcpy(file.data() + 8, fields, sizeof(fields));
        file += bytes.mid(1);
        bytes = file;
    }
    const auto lines = readRingLog(bytes);
    const qsizetype wholeSlots = bytes.size() < qsizetype(RingLog::headerSize)
                                ? 0
                                : (bytes.size() - RingLog::headerSize) / RingLog::slotSize;
    if (qsizetype(lines.size()) > std::min<qsizetype>(wholeSlots, RingLog::slotCount))
        std::abort();
    for (const RingLine &l : lines) {
        if (l.timeNs <= 0 || l.text.size() > qsizetype(RingLog::slotSize - 8))
            std::abort();
        (void)formatRingLine(l);
    }
    return 0;
}
