// A line server's reply is any bytes: the fields read from it, written back,
// are the start of the reply, and what is left over is one field cut short.
#include "httpsClient.h"

#include <cstdint>
#include <cstdlib>

using mirel::HttpsClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray reply(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList fields = HttpsClient::tcpwireguardparse(reply);
    QByteArray again;
    for (const QString &field : fields) {
        if (field.size() > 255)
            std::abort();
        again += HttpsClient::tcpwireguardgetbyte(field);
    }
    if (!reply.startsWith(again))
        std::abort();
    const QByteArray rest = reply.mid(again.size());
    if (!rest.isEmpty() && 1 + qsizetype(quint8(rest.at(0))) <= rest.size())
        std::abort(); // a whole field was left unread
    return 0;
}
