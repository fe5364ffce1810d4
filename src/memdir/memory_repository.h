#pragma once

#include "memdir/memory_note.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The notes of one user and one project, as the memory service and the memory sync reach them.
class MemoryRepository {
public:
    virtual ~MemoryRepository() = default;

    // Newest first, at most 200; a note that cannot be read is left out.
    virtual Task<QList<MemoryHeader>> scanHeaders(MemoryScope scope) = 0;
    // None when the note does not exist; a broken note fails.
    virtual Task<std::optional<MemoryEntry>> read(MemoryScope scope, QString slug) = 0;
    // Both keep the scope's MEMORY.md current.
    virtual Task<void> write(MemoryEntry entry) = 0;
    virtual Task<void> remove(MemoryScope scope, QString slug) = 0;
    // The index as loaded into a prompt; none when the folder has no MEMORY.md.
    virtual Task<std::optional<QString>> readIndex(MemoryScope scope) = 0;
    virtual Task<void> rebuildIndex(MemoryScope scope) = 0;
};

} // namespace tallisk
