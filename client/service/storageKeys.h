#pragma once
// Every key the client keeps in the per-user preferences store; no other key
// is read or written. Each is spelled here once, as it stands in the store.

#include <QString>

namespace mirel::storageKeys {

// Through Storage: JSON text under the key.
inline const QString tokeninfo = QStringLiteral("tokeninfo");       // the token record, protected
inline const QString userinfo = QStringLiteral("userinfo");         // the user record, less "token"
inline const QString routeinfo = QStringLiteral("routeinfo");       // the AllowedIPs text
inline const QString versioninfo = QStringLiteral("versioninfo");   // the online version record
inline const QString languageFlag = QStringLiteral("languageFlag"); // 1 Chinese, 2 English
inline const QString lastUpdateTime = QStringLiteral("lastUpdateTime");       // day of the last update prompt
inline const QString lastBindPhoneTime = QStringLiteral("lastBindPhoneTime"); // day of the last bind reminder

// Direct entries of the store.
inline const QString serverarray = QStringLiteral("serverarray"); // the last line server's fields
inline const QString server_ip = QStringLiteral("server_ip");     // the line used last
inline const QString serve_port = QStringLiteral("serve_port");   // and its port
inline const QString locale = QStringLiteral("locale");           // the localisation's locale

} // namespace mirel::storageKeys
