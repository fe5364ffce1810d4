#pragma once

#include "platform/secure_store.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

namespace tallisk {

// Keeps secrets in this process's memory only: the store for tests, and the fallback where the
// platform offers no secret storage.
class InMemorySecureStore final : public SecureStore {
public:
    Task<std::optional<QByteArray>> read(QString key) override;
    Task<void> write(QString key, QByteArray bytes) override;
    Task<void> remove(QString key) override;
    bool isPersistent() const override { return false; }
    QStringList keys() const { return values_.keys(); }

private:
    QHash<QString, QByteArray> values_;
};

} // namespace tallisk
