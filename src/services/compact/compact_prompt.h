#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The request that asks the model for the summary; instructions blank after trimming are left out.
QString buildCompactPrompt(const std::optional<QString>& instructions);
// The reply without its analysis, the summary block as "Summary:\n...", blank runs squeezed.
QString formatCompactSummary(const QString& raw);
// The user message that carries a summary into the continued conversation.
QString getCompactUserSummaryMessage(const QString& summary, bool suppressFollowUpQuestions,
                                     const std::optional<QString>& transcriptPath, bool recentMessagesPreserved = false);

} // namespace tallisk
