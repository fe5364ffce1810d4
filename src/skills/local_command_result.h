#pragma once

#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"

#include <QtCore/QString>

#include <variant>

namespace tallisk {

// What a local slash command answers with; the slash-command processor turns it into messages.
struct LocalCommandText {
    QString text;
};
struct LocalCommandCompact {
    CompactionResult compactionResult;
    QString displayText; // "Compacted", and the hook lines on the next line when hooks ran
};
struct LocalCommandContextUsage {
    ContextUsageData data;
    QString markdown;
};
using LocalCommandResult = std::variant<LocalCommandText, LocalCommandCompact, LocalCommandContextUsage>;

// The compact command's answer for a finished compaction.
inline LocalCommandCompact localCommandCompact(CompactionResult result)
{
    QString text = QStringLiteral("Compacted");
    if (result.hookDisplayText)
        text += QLatin1Char('\n') + *result.hookDisplayText;
    return LocalCommandCompact{std::move(result), text};
}

} // namespace tallisk
