#pragma once

#include "memdir/memory_repository.h"
#include "utils/platform/device_identity.h"

#include <functional>
#include <optional>

namespace tallisk {

using DeviceSource = std::function<std::optional<DeviceIdentity>()>;

// The notes of one user and project in their folders on disk. No cache: every call reads the
// disk, on a worker thread.
class MemoryLocalDataSource final : public MemoryRepository {
public:
    static constexpr int kMaxHeaders = 200;
    static constexpr int kHeaderLines = 30;
    static constexpr qint64 kMaxNoteBytes = kMaxMemoryNoteBytes;

    // Throws std::invalid_argument for an empty user id.
    MemoryLocalDataSource(DeviceSource currentDevice, QString userId, QString projectId);

    const QString& userId() const { return userId_; }
    const QString& projectId() const { return projectId_; }

    Task<QList<MemoryHeader>> scanHeaders(MemoryScope scope) override;
    Task<std::optional<MemoryEntry>> read(MemoryScope scope, QString slug) override;
    Task<void> write(MemoryEntry entry) override;
    Task<void> remove(MemoryScope scope, QString slug) override;
    Task<std::optional<QString>> readIndex(MemoryScope scope) override;
    Task<void> rebuildIndex(MemoryScope scope) override;

private:
    DeviceSource currentDevice_;
    QString userId_;
    QString projectId_;
};

} // namespace tallisk
