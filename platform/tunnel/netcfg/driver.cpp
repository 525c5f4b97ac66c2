/*
 * Finds libmirel.so by absolute path in a list of folders, opens it and binds its eight functions
 * to a Driver's function pointers. A single missing function fails the whole load. After a
 * successful load, the library's logger is set to forwardLog, and the destructor clears it. The
 * library handle is never closed.
 */
#include "driver.h"
#include "tunnelLogging.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {

constexpr const char *kLibraryName = "libmirel.so";

#if defined(__x86_64__)
// Chosen at compile time by architecture; other architectures use /usr/lib.
constexpr const char *kSystemLibDir = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char *kSystemLibDir = "/usr/lib/aarch64-linux-gnu";
#elif defined(__i386__)
constexpr const char *kSystemLibDir = "/usr/lib/i386-linux-gnu";
#else
constexpr const char *kSystemLibDir = "/usr/lib";
#endif

// Called from the library's threads.
void forwardLog(MirelWgLogLevel level, uint64_t /*timestamp*/, const char *message)
{
    const QString line = QString::fromUtf8(message);
    switch (level) {
    case MIREL_WG_LOG_ERR: qCCritical(lcWgnt).noquote() << line; break;
    case MIREL_WG_LOG_WARN: qCWarning(lcWgnt).noquote() << line; break;
    default: qCInfo(lcWgnt).noquote() << line; break;
    }
}

// readlink adds no terminator, so one byte is left free for it. A path of 4095 bytes or more is
// cut short. The result is empty when readlink fails.
QString programFolder()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    return QFileInfo(QString::fromUtf8(buf)).absolutePath();
}

} // namespace

QString Driver::systemLibraryFolder()
{
    return QString::fromLatin1(kSystemLibDir);
}

// The program's own folder comes first, so a copy beside the program wins over the system one.
QStringList Driver::searchFolders()
{
    QStringList folders;
    const QString own = programFolder();
    if (!own.isEmpty())
        folders << own;
    folders << systemLibraryFolder();
    return folders;
}

std::shared_ptr<Driver> Driver::load(QString *error)
{
    return loadFrom(searchFolders(), error);
}

std::shared_ptr<Driver> Driver::loadFrom(const QStringList &folders, QString *error)
{
    QString reasons;
    void *handle = nullptr;
    QString path;
    for (const QString &folder : folders) {
        // Never a bare name: the loader's search path could pick up a stranger.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QString candidate = QDir(folder).absoluteFilePath(QString::fromLatin1(kLibraryName));
        if (!QFileInfo::exists(candidate)) {
            // Failures accumulate per folder, separated by "; ". For example: "/opt/a/libmirel.so:
            // not found; " followed by the loader's message for the next folder.
            reasons += (reasons.isEmpty() ? "" : "; ") + candidate + ": not found";
            continue;
        }
        // RTLD_NOW resolves every symbol at open, so a broken library fails here and not at a
        // later call.
        handle = ::dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            path = candidate;
            break;
        }
        reasons += (reasons.isEmpty() ? "" : "; ") + QString::fromLocal8Bit(::dlerror());
    }
    if (!handle) {
        if (error)
            *error = QStringLiteral("Unable to load library: ") + reasons;
        return nullptr;
    }
    std::shared_ptr<Driver> d(new Driver);
    d->m_handle = handle;
    d->m_path = path;
    QString missing;
    // dlerror is cleared before each lookup. Only the first missing name is recorded.
    auto bind = [&](auto &fn, const char *name) {
        ::dlerror();
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        if (!fn && missing.isEmpty())
            missing = QString::fromLatin1(name);
    };
    bind(d->createAdapter, "WireGuardCreateAdapter");
    bind(d->closeAdapter, "WireGuardCloseAdapter");
    bind(d->getAdapterLuid, "WireGuardGetAdapterLUID");
    bind(d->getRunningDriverVersion, "WireGuardGetRunningDriverVersion");
    bind(d->setAdapterLogging, "WireGuardSetAdapterLogging");
    bind(d->setAdapterState, "WireGuardSetAdapterState");
    bind(d->setConfiguration, "WireGuardSetConfiguration");
    bind(d->setLogger, "WireGuardSetLogger");
    // The returned nullptr frees d. Its destructor calls setLogger only if it was bound.
    if (!missing.isEmpty()) {
        if (error)
            *error = QStringLiteral("Unable to load library function %1 from %2").arg(missing, path);
        return nullptr;
    }
    // Logging is hooked up only after every function is bound.
    d->setLogger(&forwardLog);
    return d;
}

Driver::~Driver()
{
    if (setLogger)
        setLogger(nullptr);
    // The library stays mapped: its reader threads may still be ending.
}

} // namespace mirel::tunnel
