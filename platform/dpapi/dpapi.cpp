/*
 * Seals data into blobs with a per-scope symmetric key held in a file, and opens such blobs again.
 * Both protect and unprotect get their key from loadKey, which opens the key's folder, checks its
 * owner and mode, and then reads the key file relative to that open folder descriptor, so the
 * checks and the read apply to the same folder. Only protect may create a missing folder and key,
 * which is written to a private temporary file and hard-linked into place. The key and the
 * plaintext buffers are wiped with sodium_memzero before these functions return or throw.
 */
#include "dpapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::dpapi {

namespace {

// Blob layout: magic (4) | scope (1) | nonce (24) | sealed(desc length u32 LE | desc UTF-8 | data).
// Magic and scope are the additional data, so neither can be swapped unnoticed.
constexpr char kMagic[4] = {'M', 'D', 'P', '1'};
// Magic plus scope byte is 5 bytes. With libsodium's XChaCha20-Poly1305 sizes (24-byte nonce,
// 16-byte tag, 32-byte key), a 1-byte description and 10 bytes of data give a blob of 5 + 24 + (4
// + 1 + 10) + 16 = 60 bytes.
constexpr qsizetype kHeader = 4 + 1;
constexpr qsizetype kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr qsizetype kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

void ensureSodium()
{
    // The static is initialised once per process. The result is rechecked on every call, so a
    // failed initialisation throws on each use rather than only the first time.
    static const int rc = sodium_init();
    if (rc < 0)
        throw Error("libsodium could not be initialised");
}

quint8 scopeByte(Scope scope)
{
    // unprotect maps these bytes back: 1 is CurrentUser and 2 is LocalMachine; any other byte is
    // refused.
    return scope == Scope::CurrentUser ? 1 : 2;
}

QString sysError(const char *what, const QString &path)
{
    // errno is read here, so callers must build this message right after the failing call, before
    // anything else can change errno.
    return QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    // A negative value, as returned by a failed open, is held without being closed.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

QString modeText(const struct stat &st)
{
    // Only the permission bits are kept, written in octal, padded to three digits and prefixed
    // with 0. For example, st_mode 0100644 gives "0644" and a setuid 04755 gives "04755".
    return QStringLiteral("0%1").arg(st.st_mode & 07777, 3, 8, QLatin1Char('0'));
}

// As ssh does for its keys: only this user or root may own a key file or its
// folder, else whoever owns it could read or swap the key.
void checkOwner(const struct stat &st, const char *what, const QString &path)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw Error(QStringLiteral("%1 %2 is owned by user %3; it must be owned by this user or root")
                        .arg(QString::fromLatin1(what), path)
                        .arg(st.st_uid)
                        .toStdString());
}

// Opens and checks the folder of a key file, which is then read or made in the
// very folder checked. The way there may lead through symbolic links; what is
// checked is the folder reached. Nothing when it does not exist.
std::unique_ptr<Fd> openFolder(const QString &dir)
{
    // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, which throws. Only ENOENT
    // returns nothing, so that loadKey may create the folder.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return nullptr;
        throw Error(sysError("cannot open key folder", dir).toStdString());
    }
    auto folder = std::make_unique<Fd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw Error(sysError("cannot read key folder", dir).toStdString());
    checkOwner(st, "key folder", dir);
    // The owner's own write bit is allowed; group or other write bits are refused whatever the
    // owner.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw Error(QStringLiteral("key folder %1 can be written by other users (mode %2); it must not be")
                        .arg(dir, modeText(st))
                        .toStdString());
    return folder;
}

// Reads a key file in its checked folder; the file itself must be no symbolic
// link, must be this user's or root's, open to nobody else, and exactly one key.
std::optional<QByteArray> readKey(const Fd &folder, const QByteArray &name, const QString &path)
{
    // O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link.
    // Opening relative to the folder descriptor keeps the read inside the folder that was checked.
    const Fd fd(::openat(folder.get(), name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        struct stat link {};
        // ELOOP is reported as a link only when fstatat confirms that the entry is one; otherwise
        // the generic errno message is used.
        if (errno == ELOOP && ::fstatat(folder.get(), name.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(link.st_mode))
            throw Error(QStringLiteral("key file %1 is a symbolic link; it must be the file itself").arg(path).toStdString());
        throw Error(sysError("cannot open key file", path).toStdString());
    }
    struct stat st {};
    // The checks use fstat on the open descriptor, so they describe the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(QStringLiteral("key file %1 is not a key").arg(path).toStdString());
    checkOwner(st, "key file", path);
    // 0600, or root's key that root shares read-only with a group of its choice.
    const mode_t mode = st.st_mode & 07777;
    // For example, root:adm with mode 0640 passes, but root:root with 0640 does not, and neither
    // does 0644 for any owner.
    const bool sharedByRoot = st.st_uid == 0 && st.st_gid != 0 && mode == 0640;
    if (mode != 0600 && !sharedByRoot)
        throw Error(QStringLiteral("key file %1 is open to other users (mode %2); it must be 0600")
                        .arg(path, modeText(st))
                        .toStdString());
    // The file must hold exactly one key (32 bytes); a longer or shorter file is refused before
    // anything is read.
    if (st.st_size != kKey)
        throw Error(QStringLiteral("key file %1 is not a key").arg(path).toStdString());
    QByteArray key(kKey, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < kKey) {
        const ssize_t n = ::read(fd.get(), key.data() + got, size_t(kKey - got));
        // Short reads are continued and EINTR is retried. A zero return means the file ended
        // before 32 bytes and throws.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            throw Error(sysError("cannot read key file", path).toStdString());
        }
        got += n;
    }
    return key;
}

void makeFolder(const QString &dir)
{
    // Each missing level is made 0700; an existing folder is left as it is.
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    // Starting at index 1 skips the leading slash. For "/a/b" the loop runs mkdir on "/a" and then
    // on "/a/b", and stops because from becomes 5, beyond the length of 4.
    qsizetype from = 1;
    while (from <= clean.size()) {
        qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = clean.size();
        const QByteArray native = QFile::encodeName(clean.left(slash));
        // An EEXIST error is ignored so that existing levels, and levels made concurrently by
        // another process, pass. Other errors throw. The 0700 mode is still reduced by the process
        // umask.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw Error(sysError("cannot make key folder", clean.left(slash)).toStdString());
        from = slash + 1;
    }
}

// Gives the scope's key, making it first when allowed. A new key is written to
// a private temporary file and linked into place, so two processes making it at
// once agree on one key.
QByteArray loadKey(Scope scope, bool create)
{
    const QString path = keyFilePath(scope);
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    // A missing folder gives a null descriptor, so the read is skipped and the create path, if
    // allowed, makes the folder.
    std::unique_ptr<Fd> folder = openFolder(dir);
    if (folder) {
        if (auto key = readKey(*folder, name, path))
            return *key;
    }
    // unprotect passes create=false, so opening a blob never creates a key.
    if (!create)
        throw Error(QStringLiteral("no key for this scope at %1").arg(path).toStdString());
    if (!folder) {
        makeFolder(dir);
        // The new folder is reopened so that the same owner and mode checks apply to it before any
        // key is written there.
        folder = openFolder(dir);
        if (!folder)
            throw Error(QStringLiteral("key folder %1 vanished").arg(dir).toStdString());
    }

    QByteArray key(kKey, Qt::Uninitialized);
    randombytes_buf(key.data(), size_t(kKey));

    unsigned char suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    // The temporary name is the key's file name followed by a dot and 16 hex digits from 8 random
    // bytes, so concurrent creators do not collide.
    const QByteArray tmp = name + '.' + QByteArray(reinterpret_cast<const char *>(suffix), sizeof suffix).toHex();
    // O_EXCL guarantees that a fresh file is created rather than reusing an existing one, and
    // O_NOFOLLOW refuses a link planted under the temporary name.
    const int fd = ::openat(folder->get(), tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error(sysError("cannot make key file", path).toStdString());
    ::fchmod(fd, 0600);
    // fsync runs before the link, so the key is on disk before it becomes visible under its real
    // name.
    const bool written = ::write(fd, key.constData(), size_t(kKey)) == kKey && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlinkat(folder->get(), tmp.constData(), 0);
        throw Error(sysError("cannot write key file", path).toStdString());
    }
    // linkat does not replace an existing name, so if two processes race, only the first key
    // placed wins, and the loser fails with EEXIST.
    const int linked = ::linkat(folder->get(), tmp.constData(), folder->get(), name.constData(), 0);
    // errno is saved because the unlinkat of the temporary file that follows may overwrite it.
    const int linkErr = errno;
    ::unlinkat(folder->get(), tmp.constData(), 0);
    if (linked != 0) {
        if (linkErr != EEXIST) {
            errno = linkErr;
            throw Error(sysError("cannot place key file", path).toStdString());
        }
        // Another process placed its key first, so that key is read and returned, and this
        // process's new key is discarded.
        if (auto other = readKey(*folder, name, path))
            return *other;
        throw Error(QStringLiteral("key file %1 vanished").arg(path).toStdString());
    }
    return key;
}

QByteArray header(quint8 scope)
{
    // The 5 bytes built here begin each blob and are also passed as the additional authenticated
    // data.
    QByteArray h(kMagic, 4);
    h.append(char(scope));
    return h;
}

} // namespace

QString keyFilePath(Scope scope)
{
    if (scope == Scope::CurrentUser) {
        const QString env = qEnvironmentVariable("MIREL_DPAPI_USER_KEY");
        if (!env.isEmpty())
            return env;
        QString data = qEnvironmentVariable("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is ignored in the same way as an unset one, and the home folder
        // default is used instead.
        if (data.isEmpty() || !QDir::isAbsolutePath(data))
            data = QDir::homePath() + QStringLiteral("/.local/share");
        return data + QStringLiteral("/mirel/dpapi-user.key");
    }
    const QString env = qEnvironmentVariable("MIREL_DPAPI_MACHINE_KEY");
    if (!env.isEmpty())
        return env;
    return QStringLiteral("/var/lib/mirel/dpapi-machine.key");
}

void shareMachineKey(gid_t group)
{
    ensureSodium();
    // loadKey is called only so that the key exists; the key bytes themselves are not needed here
    // and are wiped at once.
    QByteArray key = loadKey(Scope::LocalMachine, true);
    sodium_memzero(key.data(), size_t(key.size()));
    const QString path = keyFilePath(Scope::LocalMachine);
    const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    struct stat st {};
    // Ownership and mode are changed through the descriptor that was checked, not by path.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw Error(sysError("cannot open key file", path).toStdString());
    if (st.st_uid != 0)
        throw Error(QStringLiteral("key file %1 is not root's").arg(path).toStdString());
    if (::fchown(fd.get(), 0, group) != 0 || ::fchmod(fd.get(), 0640) != 0)
        throw Error(sysError("cannot share key file", path).toStdString());
}

QByteArray protect(const QByteArray &data, const QString &description, Scope scope)
{
    ensureSodium();
    QByteArray key = loadKey(scope, true);

    const QByteArray desc = description.toUtf8();
    QByteArray plain;
    plain.reserve(4 + desc.size() + data.size());
    // The description length is written as 4 bytes, least significant first. A 300-byte
    // description gives the bytes 2C 01 00 00.
    const quint32 len = quint32(desc.size());
    for (int i = 0; i < 4; ++i)
        plain.append(char((len >> (8 * i)) & 0xff));
    plain.append(desc);
    plain.append(data);

    const QByteArray ad = header(scopeByte(scope));
    QByteArray blob = ad;
    // The blob is sized for header, nonce, plaintext and tag before encryption writes the sealed
    // text in place after the nonce.
    blob.resize(kHeader + kNonce + plain.size() + kTag);
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data() + kHeader);
    randombytes_buf(nonce, size_t(kNonce));
    unsigned long long sealedLen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(blob.data() + kHeader + kNonce), &sealedLen,
        reinterpret_cast<const unsigned char *>(plain.constData()), quint64(plain.size()),
        reinterpret_cast<const unsigned char *>(ad.constData()), quint64(ad.size()), nullptr, nonce,
        reinterpret_cast<const unsigned char *>(key.constData()));
    // The key and the plaintext are wiped before rc is checked, so they are also wiped when
    // sealing fails.
    sodium_memzero(key.data(), size_t(key.size()));
    sodium_memzero(plain.data(), size_t(plain.size()));
    if (rc != 0)
        throw Error("sealing failed");
    // The sealed length reported by libsodium is the plaintext length plus the 16-byte tag.
    blob.resize(kHeader + kNonce + qsizetype(sealedLen));
    return blob;
}

Unprotected unprotect(const QByteArray &blob)
{
    ensureSodium();
    // The minimum is 5 + 24 + 16 + 4 = 49 bytes: a header, a nonce, a tag and an empty length
    // field. This also makes byte 4 readable below.
    if (blob.size() < kHeader + kNonce + kTag + 4 || std::memcmp(blob.constData(), kMagic, 4) != 0)
        throw Error("not a protected blob");
    const quint8 sb = quint8(blob.at(4));
    if (sb != 1 && sb != 2)
        throw Error("unknown protection scope");
    const Scope scope = sb == 1 ? Scope::CurrentUser : Scope::LocalMachine;
    QByteArray key = loadKey(scope, false);

    const QByteArray ad = blob.left(kHeader);
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData() + kHeader);
    const qsizetype sealedLen = blob.size() - kHeader - kNonce;
    // Because the blob holds at least 49 bytes, sealedLen is at least 20, so this buffer holds at
    // least the 4 length bytes.
    QByteArray plain(sealedLen - kTag, Qt::Uninitialized);
    unsigned long long plainLen = 0;
    // Decryption fails if the key differs or if any byte changed, including the magic and scope
    // bytes passed as additional data.
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char *>(plain.data()), &plainLen, nullptr,
        reinterpret_cast<const unsigned char *>(blob.constData() + kHeader + kNonce), quint64(sealedLen),
        reinterpret_cast<const unsigned char *>(ad.constData()), quint64(ad.size()), nonce,
        reinterpret_cast<const unsigned char *>(key.constData()));
    sodium_memzero(key.data(), size_t(key.size()));
    if (rc != 0)
        throw Error("the blob was not made with this key or was altered");
    plain.resize(qsizetype(plainLen));

    quint32 len = 0;
    for (int i = 0; i < 4; ++i)
        len |= quint32(quint8(plain.at(i))) << (8 * i);
    // The stored length must fit in what follows it. For a 15-byte plaintext holding length 1, the
    // description is byte 4 and the data is the remaining 10 bytes.
    if (qsizetype(len) > plain.size() - 4)
        throw Error("malformed blob");
    Unprotected out;
    out.description = QString::fromUtf8(plain.mid(4, qsizetype(len)));
    out.data = plain.mid(4 + qsizetype(len));
    sodium_memzero(plain.data(), size_t(plain.size()));
    return out;
}

} // namespace mirel::dpapi
