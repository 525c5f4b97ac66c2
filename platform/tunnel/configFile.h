#pragma once
// Loading a tunnel's configuration file: plain ".conf" or ".conf.dpapi"
// (protected, its description the tunnel name), UTF-8 first and then the other
// Unicode encodings, reporting the first parse error when none parses.

#include "wgQuickConfig.h"

namespace mirel::tunnel {

// Throws std::runtime_error with the reason (a ParseError for bad text).
Config loadConfigFile(const QString &path);

// Decodes the bytes in turn and parses each decoding; throws the first ParseError.
Config parseConfigBytes(const QByteArray &bytes, const QString &name);

// The folder that holds the ring log and the library's other files: the
// configuration file's folder, set once before the service body starts.
void setConfigRoot(const QString &folder);
QString configRoot();

} // namespace mirel::tunnel
