// Windows: each secret is encrypted for the signed-in Windows user with the data protection
// API and kept in a file of its own below the application-support folder.

#include "platform/secure_store.h"

#include "platform/standard_folders.h"
#include "utils/files/atomic_file.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <windows.h>
#include <dpapi.h>

namespace tallisk {

namespace {

// Binds the ciphertext to this purpose, so another program's DPAPI blob does not decrypt here.
const QByteArray entropy = QByteArrayLiteral("tallisk.secure_store.v1");

// GetLastError holds the thread's latest error only, so call this straight after the failed call,
// before another Windows call can replace the code.
QString lastError(const char* what)
{
    return QStringLiteral("%1: error %2").arg(QString::fromUtf8(what)).arg(GetLastError());
}

QByteArray protect(const QByteArray& plain)
{
    // DATA_BLOB has no const form, hence the casts; the API only reads its input blobs.
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.constData()))};
    DATA_BLOB extra{DWORD(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.constData()))};
    DATA_BLOB out{};
    // With CRYPTPROTECT_UI_FORBIDDEN the call fails instead of showing a prompt, and the failure
    // reaches the caller as an exception.
    if (!CryptProtectData(&in, L"Tallisk", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecureStoreError(lastError("cannot protect the secret").toStdString());
    // The API allocates the output buffer and leaves freeing it to the caller, so the bytes are
    // copied out before LocalFree.
    QByteArray result(reinterpret_cast<const char*>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return result;
}

QByteArray unprotect(const QByteArray& cipher)
{
    DATA_BLOB in{DWORD(cipher.size()), reinterpret_cast<BYTE*>(const_cast<char*>(cipher.constData()))};
    // This must be the same entropy that protect passed; with any other value, files already
    // written no longer decrypt.
    DATA_BLOB extra{DWORD(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.constData()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecureStoreError(lastError("cannot unprotect the secret").toStdString());
    QByteArray result(reinterpret_cast<const char*>(out.pbData), qsizetype(out.cbData));
    // The buffer holds the plain secret, so it is wiped before the memory goes back to the heap.
    // The returned copy is the caller's to look after.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

class DpapiSecureStore final : public SecureStore {
public:
    DpapiSecureStore() : folder_(QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("secure_store"))) {}

    Task<std::optional<QByteArray>> read(QString key) override
    {
        const QString path = fileFor(key);
        // A key that was never written gives nullopt, while a file that exists but cannot be read
        // or decrypted throws.
        if (!QFile::exists(path))
            co_return std::nullopt;
        const auto cipher = readFileBytes(path);
        if (!cipher)
            throw SecureStoreError(QStringLiteral("cannot read %1").arg(path).toStdString());
        co_return unprotect(*cipher);
    }

    Task<void> write(QString key, QByteArray bytes) override
    {
        const auto result = writeFileAtomically(fileFor(key), protect(bytes), {.createParents = true});
        if (!result)
            throw SecureStoreError(result.error.toStdString());
        co_return;
    }

    Task<void> remove(QString key) override
    {
        const QString path = fileFor(key);
        // Removing a key that has no file succeeds, so a repeated remove does no harm.
        if (QFile::exists(path) && !QFile::remove(path))
            throw SecureStoreError(QStringLiteral("cannot remove %1").arg(path).toStdString());
        co_return;
    }

    bool isPersistent() const override { return true; }

private:
    // The key may hold any characters; its digest makes a safe file name and does not show it.
    QString fileFor(const QString& key) const
    {
        // The same key gives the same 64 hex digits each time, which is how read and remove find
        // what write stored. Changing the hash or the suffix would orphan the existing files.
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
        return QDir(folder_).filePath(QString::fromLatin1(digest) + QStringLiteral(".bin"));
    }

    QString folder_;
};

} // namespace

namespace detail {
std::unique_ptr<SecureStore> createPlatformSecureStore()
{
    return std::make_unique<DpapiSecureStore>();
}
} // namespace detail

} // namespace tallisk
