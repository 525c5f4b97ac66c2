#pragma once
// The configuration blob WireGuardSetConfiguration takes, built from the
// tunnel's configuration. The blob holds keys: it wipes itself when it goes away.

#include "wgQuickConfig.h"
#include "mirel_wgnt.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

namespace mirel::tunnel {

class DriverConfig {
public:
    // endpoints: one resolved address per peer (null: the peer has none);
    // fwmark 0: none.
    DriverConfig(const Config &config, const QList<QHostAddress> &endpoints, quint32 fwmark);
    ~DriverConfig();
    DriverConfig(const DriverConfig &) = delete;
    DriverConfig &operator=(const DriverConfig &) = delete;

    const MirelWgInterfaceConfig *data() const;
    quint32 size() const { return quint32(m_blob.size()); }

private:
    QByteArray m_blob;
};

} // namespace mirel::tunnel
