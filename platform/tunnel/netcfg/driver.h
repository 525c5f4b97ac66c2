#pragma once
// Loads the WireGuard adapter library (libmirel.so) on first use, by absolute
// path from the program's own folder or the system library folder only. The
// library's log lines (adapters' too) are logged under mirel.wgnt.

#include "mirel_wgnt.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace mirel::tunnel {

class Driver {
public:
    // The library loaded from the program's folder, else the system library
    // folder; nullptr with the reason in *error when it or a function is missing.
    static std::shared_ptr<Driver> load(QString *error);
    // The same from the folders given, in order (absolute paths only).
    static std::shared_ptr<Driver> loadFrom(const QStringList &folders, QString *error);
    // Folders load() tries.
    static QStringList searchFolders();
    // The system's library folder (where Debian keeps multiarch libraries).
    static QString systemLibraryFolder();

    ~Driver();
    QString path() const { return m_path; }

    decltype(&WireGuardCreateAdapter) createAdapter = nullptr;
    decltype(&WireGuardCloseAdapter) closeAdapter = nullptr;
    decltype(&WireGuardGetAdapterLUID) getAdapterLuid = nullptr;
    decltype(&WireGuardGetRunningDriverVersion) getRunningDriverVersion = nullptr;
    decltype(&WireGuardSetAdapterLogging) setAdapterLogging = nullptr;
    decltype(&WireGuardSetAdapterState) setAdapterState = nullptr;
    decltype(&WireGuardSetConfiguration) setConfiguration = nullptr;
    decltype(&WireGuardSetLogger) setLogger = nullptr;

private:
    Driver() = default;
    void *m_handle = nullptr;
    QString m_path;
};

} // namespace mirel::tunnel
