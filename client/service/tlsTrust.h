#pragma once
// The one trust configuration of the window's outside connections: the API,
// the login socket and the pictures. A CA that only some of them trusted would
// hide the failures of the others.

#include <QSslConfiguration>

class QNetworkAccessManager;

namespace mirel::tlsTrust {

// The system's CAs and the extra trusted CA of the settings in force (a
// development setting), if any.
QSslConfiguration configuration();

// The same, for a request on nam. A manager whose open connections were
// verified against other CAs drops them first, so that a connection kept alive
// never outlives the trust it was opened with.
QSslConfiguration configurationFor(QNetworkAccessManager &nam);

} // namespace mirel::tlsTrust
