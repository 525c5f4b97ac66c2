/*
 * Stores HKLM registry keys as folders under hiveRoot()/HKLM. Each backslash-separated component
 * of a path becomes one lower-cased, percent-encoded folder name. A key's values form one JSON
 * object in its values.json file, indexed by lower-cased value name. openLocalMachine and
 * createKey resolve a key's folder and check the requested access against the folder's
 * permissions. setValue rereads values.json and writes it back whole while holding a lock on the
 * key folder's .lock file; value reads take no lock. Failures are thrown as Error with
 * Windows-style codes and fixed texts.
 */
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::registry {

namespace {

QString textOf(std::uint32_t code)
{
    switch (code) {
    case err::FileNotFound: return QStringLiteral("The system cannot find the file specified.");
    case err::AccessDenied: return QStringLiteral("Access is denied.");
    case err::InvalidData: return QStringLiteral("The data is invalid.");
    case err::InvalidParameter: return QStringLiteral("The parameter is incorrect.");
    case err::AlreadyExists: return QStringLiteral("Cannot create a file when that file already exists.");
    // Codes without a fixed text are shown as "Windows error" followed by the number.
    default: return QStringLiteral("Windows error %1").arg(code);
    }
}

// One path component as a folder name: lower case (keys compare without
// case) and percent-encoded, so that no name can be "..", hold "/" or hide.
QString folderName(const QString &component)
{
    // The "." character is added to the set of characters to encode, so ".." becomes "%2E%2E" and
    // a key named "values.json" becomes "values%2Ejson". As a result, no key folder can clash with
    // the values file or the lock file.
    return QString::fromLatin1(QUrl::toPercentEncoding(component.toLower(), QByteArray(), "."));
}

QStringList components(const QString &path)
{
    // Empty components are dropped, so "A\\\\B\\" yields the two parts A and B. The 255-character
    // limit applies to each component before encoding.
    QStringList parts = path.split('\\', Qt::SkipEmptyParts);
    for (const QString &p : parts)
        if (p.size() > 255)
            throw Error(err::InvalidParameter);
    return parts;
}

bool allowed(const QString &folder, unsigned access)
{
    // Read and search permission are always required, so that the folder can be listed and
    // entered. Write permission is added when values or subkeys are to be written. access() checks
    // these with the real user ID.
    int mode = R_OK | X_OK;
    if (access & (SetValue | CreateSubKey))
        mode |= W_OK;
    return ::access(QFile::encodeName(folder).constData(), mode) == 0;
}

// Serialises read-modify-write of one key's values between processes.
class FolderLock {
public:
    explicit FolderLock(const QString &folder)
    {
        // If the lock file cannot be opened, the update proceeds without the lock. Otherwise the
        // exclusive flock lasts until the destructor closes the descriptor.
        m_fd = ::open(QFile::encodeName(folder + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};

QJsonObject readValues(const QString &folder)
{
    QFile f(folder + "/values.json");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A missing or unreadable file gives an empty object, and so does content that is not a JSON
    // object.
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A fresh hive holds the standard keys a Windows installation has.
void ensureStandardKeys(const QString &hklm)
{
    // This runs only when HKLM is absent. mkpath then creates HKLM itself together with the two
    // standard key paths.
    if (QFileInfo::exists(hklm))
        return;
    for (const char *p : {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", "SOFTWARE"}) {
        QString folder = hklm;
        for (const QString &c : components(QString::fromLatin1(p)))
            folder += '/' + folderName(c);
        QDir().mkpath(folder);
    }
}

} // namespace

Error::Error(std::uint32_t code, const QString &text) : std::runtime_error(text.toStdString()), m_code(code) {}
Error::Error(std::uint32_t code) : Error(code, textOf(code)) {}

QString hiveRoot()
{
    const QString env = qEnvironmentVariable("MIREL_REGISTRY_ROOT");
    return env.isEmpty() ? QStringLiteral("/var/lib/mirel/registry") : env;
}

Key Key::openLocalMachine(const QString &path, unsigned access)
{
    const QString hklm = hiveRoot() + "/HKLM";
    ensureStandardKeys(hklm);
    QString folder = hklm;
    for (const QString &c : components(path))
        folder += '/' + folderName(c);
    if (!QFileInfo(folder).isDir()) {
        // A missing key is reported as Access is denied when the hive root exists but is not
        // readable, because the path could not be checked then.
        if (QFileInfo::exists(hklm) && !allowed(hklm, Read))
            throw Error(err::AccessDenied);
        throw Error(err::FileNotFound);
    }
    if (!allowed(folder, access))
        throw Error(err::AccessDenied);
    return Key(path, folder, access);
}

Key Key::createKey(const QString &subKey, unsigned access, bool *existed) const
{
    if (!(m_access & CreateSubKey))
        throw Error(err::AccessDenied);
    const QStringList parts = components(subKey);
    if (parts.isEmpty())
        throw Error(err::InvalidParameter);
    QString folder = m_folder;
    bool was = true;
    // For each missing level, was becomes false, so *existed is true only when every component
    // already existed. For example, a new "MyApp" under Application gives false.
    for (const QString &c : parts) {
        folder += '/' + folderName(c);
        if (QFileInfo(folder).isDir())
            continue;
        was = false;
        // EEXIST is tolerated in case another process creates the level at the same time.
        // Permission errors and a read-only filesystem map to Access is denied, and any other
        // error maps to File not found.
        if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST)
            throw Error(errno == EACCES || errno == EPERM || errno == EROFS ? err::AccessDenied : err::FileNotFound);
    }
    if (existed)
        *existed = was;
    if (!allowed(folder, access))
        throw Error(err::AccessDenied);
    // The returned path keeps the caller's case, while the folder name is lower-cased.
    return Key(m_path + '\\' + parts.join('\\'), folder, access);
}

void Key::setValue(const QString &name, const QString &type, const QJsonValue &data) const
{
    if (!(m_access & SetValue))
        throw Error(err::AccessDenied);
    FolderLock lock(m_folder);
    QJsonObject values = readValues(m_folder);
    // The entry is indexed by the lower-cased name but stores the name as given. Writing "Foo" and
    // then "FOO" leaves one entry named "FOO".
    values.insert(name.toLower(), QJsonObject{{"name", name}, {"type", type}, {"data", data}});
    QSaveFile f(m_folder + "/values.json");
    if (!f.open(QIODevice::WriteOnly))
        throw Error(err::AccessDenied);
    // QSaveFile writes to a temporary file and renames it over values.json on commit, so readers
    // see either the old file or the new one.
    f.write(QJsonDocument(values).toJson());
    if (!f.commit())
        throw Error(err::AccessDenied);
}

std::optional<std::pair<QString, QJsonValue>> Key::value(const QString &name) const
{
    if (!(m_access & QueryValue))
        throw Error(err::AccessDenied);
    // A missing entry gives an undefined value whose object form is empty, which is reported as
    // nullopt.
    const QJsonObject v = readValues(m_folder).value(name.toLower()).toObject();
    if (v.isEmpty())
        return std::nullopt;
    return std::make_pair(v.value("type").toString(), v.value("data"));
}

// DWORDs are stored as JSON doubles, which hold every 32-bit value exactly.
void Key::setDword(const QString &name, std::uint32_t value) const { setValue(name, "REG_DWORD", double(value)); }
void Key::setExpandString(const QString &name, const QString &value) const { setValue(name, "REG_EXPAND_SZ", value); }
void Key::setString(const QString &name, const QString &value) const { setValue(name, "REG_SZ", value); }

std::optional<std::uint32_t> Key::dword(const QString &name) const
{
    auto v = value(name);
    if (!v)
        return std::nullopt;
    if (v->first != QLatin1String("REG_DWORD") || !v->second.isDouble())
        throw Error(err::InvalidData);
    return std::uint32_t(v->second.toDouble());
}

std::optional<QString> Key::string(const QString &name) const
{
    auto v = value(name);
    if (!v)
        return std::nullopt;
    // Both REG_SZ and REG_EXPAND_SZ are accepted, and each must carry JSON string data.
    if ((v->first != QLatin1String("REG_SZ") && v->first != QLatin1String("REG_EXPAND_SZ")) || !v->second.isString())
        throw Error(err::InvalidData);
    return v->second.toString();
}

} // namespace mirel::registry
