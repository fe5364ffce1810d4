#pragma once

#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// A note of the shared community set, as downloaded.
struct CommunityMemoryNote {
    QString slug;
    // "user", "feedback", "project" or "reference".
    QString type;
    QString description;
    QString body;
    QDateTime mtime;

    bool operator==(const CommunityMemoryNote&) const = default;
};

// What the memory sync needs of the memory notes: the user-scope index of a project, the
// community notes, and the secret check that keeps a note from leaving the machine.
class MemorySyncNotes {
public:
    virtual ~MemorySyncNotes();
    // Rebuilds the user-scope MEMORY.md of the project.
    virtual Task<void> rebuildIndex(QString projectId) = 0;
    virtual Task<QStringList> communitySlugs() = 0;
    virtual Task<void> writeCommunityNote(CommunityMemoryNote note) = 0;
    virtual Task<void> deleteCommunityNote(QString slug) = 0;
    virtual bool containsSecrets(const QString& text) const = 0;
};

} // namespace tallisk
