/*
 * Keeps an account to one holder at a time by locking a file named after its id. tryAcquire makes
 * the folder, takes the lock and wraps it in a lease, and the lock is held until release() or the
 * destructor.
 */
#include "services/auth/uid_lease.h"

#include "platform/standard_folders.h"
#include "utils/error.h"
#include "utils/files/file_lock.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>

#include <stdexcept>

namespace tallisk {

UidLease::UidLease(QString userId, std::unique_ptr<FileLock> lock) : userId_(std::move(userId)), lock_(std::move(lock)) {}

UidLease::~UidLease() { release(); }

QString UidLease::leasePath(const QString& userId)
{
    const QString dir = QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("account_leases"));
    // Hashing gives every id a name of 64 hex digits, so slashes or other characters in an id
    // cannot change the path.
    const QByteArray hash = QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(dir).filePath(QString::fromLatin1(hash) + QStringLiteral(".lock"));
}

std::unique_ptr<UidLease> UidLease::tryAcquire(const QString& userId)
{
    const QString path = leasePath(userId);
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        throw Error(ErrorKind::file, QStringLiteral("cannot create ") + QFileInfo(path).absolutePath(), QStringLiteral("lease_folder"));
    auto lock = std::make_unique<FileLock>(path);
    switch (lock->tryLock()) {
    case FileLockResult::busy:
        // Being busy is an ordinary outcome, kept apart from the errors that throw, so a disk
        // problem is not taken for another holder.
        return nullptr;
    case FileLockResult::error:
        throw Error(ErrorKind::file, lock->errorText(), QStringLiteral("lease_lock"));
    case FileLockResult::acquired:
        break;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<UidLease>(new UidLease(userId, std::move(lock)));
}

void UidLease::release()
{
    if (released_)
        return;
    // Lets the destructor run after an explicit release() without unlocking again.
    released_ = true;
    lock_->unlock();
}

} // namespace tallisk
