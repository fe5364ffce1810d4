#pragma once

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class FileLock;

// An exclusive lock on one account's lease file in "account_leases" of the application
// support folder; another process holding it keeps the account out of this one.
class UidLease {
public:
    ~UidLease();
    UidLease(const UidLease&) = delete;
    UidLease& operator=(const UidLease&) = delete;

    // The lease, or null when another holder has the lock; throws on other failures.
    static std::unique_ptr<UidLease> tryAcquire(const QString& userId);
    // Lower-case hex SHA-256 of the UTF-8 id, then ".lock".
    static QString leasePath(const QString& userId);

    const QString& userId() const { return userId_; }
    // Unlocks and closes the file, once.
    void release();
    bool isReleased() const { return released_; }

private:
    UidLease(QString userId, std::unique_ptr<FileLock> lock);
    QString userId_;
    std::unique_ptr<FileLock> lock_;
    bool released_ = false;
};

} // namespace tallisk
