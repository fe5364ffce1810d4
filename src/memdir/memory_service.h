#pragma once

#include "memdir/memory_local_data_source.h"
#include "memdir/memory_selector.h"
#include "utils/async/task_scope.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class Clock;

// Where changed notes go to reach the backend.
class MemorySyncHook {
public:
    virtual ~MemorySyncHook() = default;
    virtual Task<void> onSaved(MemoryEntry entry, QString projectId) = 0;
    virtual Task<void> onForgotten(QString slug, QString projectId) = 0;
};

// What one turn's memory attachment placed: the notes and the characters of their texts.
struct MemoryAttachmentResult {
    qint64 bytes = 0;
    QList<MemoryNoteKey> picked;
    QString text;
};

// The memory notes of one user in one project, as the model sees them: the guidelines, the
// indexes and the notes worth placing in a turn. A conversation works on its own copy
// (withSelector), whose record of placed notes starts empty.
class MemoryService {
public:
    static constexpr qint64 kMaxSurfacedChars = 61440;
    static constexpr qsizetype kMaxNoteChars = 4096;

    using ShouldSkip = std::function<bool(MemoryScope scope, const QString& slug)>;

    struct Options {
        // The process-wide current device when unset.
        DeviceSource deviceProvider;
        std::shared_ptr<const MemorySelector> selector;
        // The system clock when unset.
        const Clock* clock = nullptr;
    };

    MemoryService(QString projectId, std::shared_ptr<MemoryRepository> repository, std::shared_ptr<MemorySyncHook> syncHook,
                  QString userId, Options options);
    MemoryService(QString projectId, std::shared_ptr<MemoryRepository> repository, std::shared_ptr<MemorySyncHook> syncHook,
                  QString userId);

    std::shared_ptr<MemoryService> withSelector(std::shared_ptr<const MemorySelector> selector) const;

    QString memoryDirPath() const;
    QString buildGuidelinesSection() const;
    Task<QString> buildSystemPromptSection();
    // Does not mark the notes placed: call commitSurfaced once the text is in the conversation.
    Task<MemoryAttachmentResult> buildMemoryAttachment(QStringList recentTools, ShouldSkip shouldSkip,
                                                       std::optional<AbortSignal> signal, QString userQuery);
    void commitSurfaced(const QList<MemoryNoteKey>& picked, qint64 bytes);
    qint64 surfacedChars() const { return surfacedChars_; }

    Task<void> onMemoryNoteWritten(QString path);
    Task<void> onMemoryNoteDeleted(QString path);
    Task<void> forget(QString slug);
    Task<QList<MemoryHeader>> listHeaders();
    QString renderEntryForInjection(const MemoryEntry& entry) const;

    const QString& projectId() const { return projectId_; }
    const QString& userId() const { return userId_; }

private:
    Task<QString> renderIndexBlock(MemoryScope scope);
    Task<MemoryAttachmentResult> buildRelevantBlock(QStringList recentTools, QString query,
                                                    std::optional<AbortSignal> signal, ShouldSkip shouldSkip);
    QString layOut(const QString& userIndex, const QString& communityIndex, const QString& relevant) const;
    QString notePathFor(const MemoryEntry& entry) const;
    std::optional<DeviceIdentity> device() const;

    QString projectId_;
    std::shared_ptr<MemoryRepository> repository_;
    std::shared_ptr<MemorySyncHook> syncHook_;
    QString userId_;
    Options options_;
    QSet<MemoryNoteKey> surfaced_;
    qint64 surfacedChars_ = 0;
    TaskScope scope_;
};

} // namespace tallisk
