#pragma once

#include "memdir/memory_note.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace tallisk {

// A note as (scope, slug).
using MemoryNoteKey = std::pair<MemoryScope, QString>;

// Asks an auxiliary model which few notes are worth placing for one user message. Never
// throws: any failure, a wrong answer shape included, picks nothing.
class MemorySelector {
public:
    static constexpr int kMaxPicks = 5;
    using CompleteJson = std::function<Task<Json>(QString systemPrompt, QString userPrompt, std::optional<AbortSignal> signal)>;

    explicit MemorySelector(CompleteJson completeJson) : completeJson_(std::move(completeJson)) {}

    Task<QList<MemoryHeader>> selectRelevant(QSet<MemoryNoteKey> exclusions, QList<MemoryHeader> headers,
                                             QStringList recentTools, std::optional<AbortSignal> signal, QString query) const;

    static QString buildSelectorUserPrompt(const QString& manifest, const QStringList& recentTools, const QString& query);
    static const QString& systemPrompt();

private:
    CompleteJson completeJson_;
};

} // namespace tallisk
