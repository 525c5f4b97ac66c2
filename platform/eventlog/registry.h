#pragma once
// A file-backed stand-in for the HKLM registry hive. Each key is a folder
// under <root>/HKLM (names compared case-insensitively, as Windows does); its
// values live in values.json beside its subkeys. The root is
// $MIREL_REGISTRY_ROOT, else /var/lib/mirel/registry. Access follows the
// folders' permissions: a caller who may not write them gets "Access is denied."

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace mirel::registry {

namespace err {
inline constexpr std::uint32_t FileNotFound = 2;
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t InvalidData = 13;
inline constexpr std::uint32_t InvalidParameter = 87;
inline constexpr std::uint32_t AlreadyExists = 183;
} // namespace err

class Error : public std::runtime_error {
public:
    Error(std::uint32_t code, const QString &text);
    explicit Error(std::uint32_t code);
    std::uint32_t code() const { return m_code; }

private:
    std::uint32_t m_code;
};

enum Access : unsigned {
    QueryValue = 0x1,
    SetValue = 0x2,
    CreateSubKey = 0x4,
    Read = QueryValue,
    Write = SetValue | CreateSubKey,
};

QString hiveRoot();

class Key {
public:
    // Opens HKLM\<path> ("SYSTEM\CurrentControlSet\..."); throws Error(2) when
    // it does not exist, Error(5) when the access asked for is not allowed.
    static Key openLocalMachine(const QString &path, unsigned access);

    // Creates (or opens) a subkey of this key, which must be open with
    // CreateSubKey; *existed tells whether it was there already.
    Key createKey(const QString &subKey, unsigned access, bool *existed = nullptr) const;

    void setDword(const QString &name, std::uint32_t value) const;
    void setExpandString(const QString &name, const QString &value) const;
    void setString(const QString &name, const QString &value) const;
    // Missing values give nullopt; a value of another type throws Error(13).
    std::optional<std::uint32_t> dword(const QString &name) const;
    std::optional<QString> string(const QString &name) const; // string or expandable string

    QString path() const { return m_path; } // as opened, "SYSTEM\..."

private:
    Key(QString path, QString folder, unsigned access) : m_path(std::move(path)), m_folder(std::move(folder)), m_access(access) {}
    void setValue(const QString &name, const QString &type, const QJsonValue &data) const;
    std::optional<std::pair<QString, QJsonValue>> value(const QString &name) const;

    QString m_path;
    QString m_folder;
    unsigned m_access;
};

} // namespace mirel::registry
