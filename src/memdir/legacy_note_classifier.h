#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// Notes written before notes carried applies_to get one when the text makes it clear: a single
// OS named, or nothing machine-specific at all. The rest are left for the consolidation run.
using NoteWrittenCallback = std::function<Task<void>(QString path)>;

// The paths rewritten, each handed to written. A note that fails is skipped; a folder that
// cannot be listed fails.
Task<QStringList> classifyLegacyNotes(QString memoryDir, NoteWrittenCallback written);

// The applies_to value to add, or none (already scoped, ambiguous, or not a note).
std::optional<QString> scopeForLegacyNote(const QString& text);
// The note with "applies_to: value" as its last frontmatter line; none without both fences.
std::optional<QString> insertAppliesTo(const QString& text, const QString& value);

} // namespace tallisk
