/*
 * Builds TLS settings from Qt's defaults plus HttpsClient::extraCas, and records on each network
 * manager a fingerprint of the CAs it last used.
 */
#include "tlsTrust.h"

#include "httpsClient.h"

#include <QNetworkAccessManager>

namespace mirel::tlsTrust {

QSslConfiguration configuration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> cas = HttpsClient::extraCas();
    if (!cas.isEmpty())
        tls.addCaCertificates(cas);
    return tls;
}

QSslConfiguration configurationFor(QNetworkAccessManager &nam)
{
    const QList<QSslCertificate> cas = HttpsClient::extraCas();
    QByteArray trusted;
    for (const QSslCertificate &ca : cas)
        trusted += ca.digest(QCryptographicHash::Sha256);
    const char *const key = "mirelTrustedCas";
    const QVariant before = nam.property(key);
    // The fingerprint is the CAs' SHA-256 digests joined in order, so adding, removing or
    // reordering a CA clears the cache once.
    if (!before.isValid() || before.toByteArray() != trusted) {
        nam.clearConnectionCache();
        nam.setProperty(key, trusted);
    }
    return configuration();
}

} // namespace mirel::tlsTrust
