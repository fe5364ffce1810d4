#pragma once

#include <QtCore/QString>

namespace tallisk {

enum class FileLockResult {
    acquired,
    busy,  // another holder (this process or another one) has the lock
    error, // the lock file could not be opened or locked; see errorText()
};

// An exclusive, non-blocking lock on a file, held until unlock() or destruction. The file is
// created when missing and is left in place afterwards.
class FileLock {
public:
    explicit FileLock(QString path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Never waits. Calling it while the lock is held returns acquired again.
    FileLockResult tryLock();
    void unlock();

    bool isLocked() const { return handle_ != invalidHandle; }
    const QString& path() const { return path_; }
    // Why the last tryLock() gave error.
    const QString& errorText() const { return error_; }

private:
    static constexpr qintptr invalidHandle = -1;

    QString path_;
    QString error_;
    qintptr handle_ = invalidHandle;
};

} // namespace tallisk
