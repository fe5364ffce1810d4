#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tallisk {

// The platform's secret storage failed (locked, unreachable, refused).
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Secrets by key (tokens, cookies, the installation id). Operations on one store run in the
// order they were started; failures throw SecureStoreError.
class SecureStore {
public:
    virtual ~SecureStore();

    // None when nothing is stored under key.
    virtual Task<std::optional<QByteArray>> read(QString key) = 0;
    // Replaces what key held; an empty value is stored as empty, not removed.
    virtual Task<void> write(QString key, QByteArray bytes) = 0;
    // Removing a missing key is not an error.
    virtual Task<void> remove(QString key) = 0;

    // False when secrets last only as long as this process, so the user can be told that
    // sign-ins will not be remembered.
    virtual bool isPersistent() const = 0;
    // The file that holds the secrets when they are kept in one of this user's files instead of
    // the desktop's keyring; empty otherwise.
    virtual QString filePath() const { return {}; }
};

// The platform's secure store: the Secret Service where the desktop offers one, Windows data
// protection on Windows; otherwise a file only this user can read (filePath()), and where even
// that cannot be used, a store that keeps secrets in memory for this process only
// (isPersistent() is false).
std::unique_ptr<SecureStore> createSecureStore();

// The application's one secure store, shared by everything that keeps a secret, so that what one
// part writes another reads. Start-up sets it; until then (and in tests) it is one in-memory
// store for the whole process.
std::shared_ptr<SecureStore> applicationSecureStore();
void setApplicationSecureStore(std::shared_ptr<SecureStore> store);

} // namespace tallisk
