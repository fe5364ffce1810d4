#pragma once

#include "platform/secure_store.h"

#include <mutex>

namespace tallisk {

// Keeps secrets in one file that only this user can read, for desktops without a keyring: the
// folder is 0700, the file 0600, and every change replaces the file atomically and reaches the
// disk. A file or folder that is a link, or that belongs to another user, is refused rather than
// read or written; a file that cannot be parsed is set aside as "<name>.corrupt", never
// overwritten.
class FileSecureStore final : public SecureStore {
public:
    explicit FileSecureStore(QString path = defaultPath());

    // "secure_store/secrets.json" in the application-support folder.
    static QString defaultPath();

    // Checks the folder (creating it owner-only) and the file without changing a secret; throws
    // SecureStoreError when they cannot be used.
    void check();

    Task<std::optional<QByteArray>> read(QString key) override;
    Task<void> write(QString key, QByteArray bytes) override;
    Task<void> remove(QString key) override;
    bool isPersistent() const override { return true; }
    QString filePath() const override { return path_; }

private:
    QString path_;
    std::mutex mutex_;
};

} // namespace tallisk
