#pragma once

#include "memdir/memory_note.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Where the notes of a scope live under the app-data root. A user id is required for the user
// scope; an empty project id means the default sandbox project. Ids and slugs that would leave
// their folder (separators, "..") or name the index ("MEMORY", any letter case) are refused
// with std::invalid_argument.
class MemoryPaths {
public:
    MemoryPaths() = delete;

    static constexpr qsizetype kIndexMaxLines = 200;
    static constexpr qsizetype kIndexMaxChars = 25000;
    static const QString& defaultProjectId();
    static const QString& indexFileName();

    // The folder, without creating it.
    static QString scopeDir(MemoryScope scope, const QString& projectId, const QString& userId);
    static QString notePath(MemoryScope scope, const QString& slug, const QString& projectId, const QString& userId);
    static QString indexPath(MemoryScope scope, const QString& projectId, const QString& userId);

    // Create the folder first.
    static Task<QString> ensureScopeDir(MemoryScope scope, QString projectId, QString userId);
    static Task<QString> memoryFile(MemoryScope scope, QString slug, QString projectId, QString userId);
    static Task<QString> indexFile(MemoryScope scope, QString projectId, QString userId);

    static void checkSlug(const QString& slug);
};

bool isInMemoryDir(const QString& path);
// With a user id, only notes in that user's project memory folders count.
bool isMemoryNotePath(const QString& path, const std::optional<QString>& userId = std::nullopt);
// A note directly inside this user's memory folder of this project, judged after links, "~"
// and ".." are resolved; the gate of the background memory agents' writes.
bool isProjectMemoryNotePath(const QString& path, const QString& userId, const QString& projectId);

QString buildIndex(const QList<MemoryHeader>& headers);

// The index as loaded into a prompt: whole, or cut to the limits with a warning appended.
struct IndexTruncation {
    QString text;
    bool truncated = false;
};
IndexTruncation truncateIndex(const QString& raw);

QString formatMemoryManifest(const QList<MemoryHeader>& headers);

} // namespace tallisk
