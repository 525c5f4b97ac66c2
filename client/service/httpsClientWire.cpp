// The line server's wire format: each field a length byte and that many bytes.
// Kept apart from the exchange so that it can be fuzzed on its own.

#include "httpsClient.h"

namespace mirel {

QByteArray HttpsClient::tcpwireguardgetbyte(const QString &text)
{
    if (text.size() > 255)
        throw std::invalid_argument("a line-server field holds at most 255 characters");
    QByteArray out;
    out.reserve(text.size() + 1);
    out.append(char(text.size()));
    for (QChar c : text)
        out.append(char(c.unicode() & 0xff));
    return out;
}

QStringList HttpsClient::tcpwireguardparse(const QByteArray &bytes)
{
    QStringList fields;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype n = quint8(bytes.at(pos));
        if (pos + 1 + n > bytes.size())
            break;
        fields.append(QString::fromLatin1(bytes.constData() + pos + 1, n));
        pos += 1 + n;
    }
    return fields;
}

} // namespace mirel
