#pragma once

#include "services/compact/token_estimation.h"
#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;

// What the user may type next, offered in the composer.
struct PromptSuggestion {
    QString text;
    QString promptId = QStringLiteral("user_intent");
    qint64 shownAt = 0;
    qint64 acceptedAt = 0;

    PromptSuggestion copyWith(std::optional<qint64> shownAt = std::nullopt, std::optional<qint64> acceptedAt = std::nullopt) const;
    bool operator==(const PromptSuggestion&) const = default;
};

// Runs the forked suggestion agent over the history; the trimmed final text, or none.
using PromptSuggestionRunner = std::function<Task<std::optional<QString>>(QList<MessagePtr> history, std::shared_ptr<AbortSignal> signal)>;

struct PromptSuggestionRequest {
    bool elicitationActive = false;
    bool enabled = false;
    QList<MessagePtr> history;
    bool lastResponseWasError = false;
    std::optional<UsageSnapshot> lastUsage;
    std::function<void(const PromptSuggestion&)> deliver;
    bool pendingPermission = false;
    bool planMode = false;
    PromptSuggestionRunner runner;
};

// None when a suggestion was delivered; else why not ("early_conversation", "cache_cold",
// "aborted", "filtered", "error(<type>)", ...).
Task<std::optional<QString>> runPromptSuggestion(PromptSuggestionRequest request);

// Texts that must not be offered: meta talk, errors, praise, assistant voice, too short or long.
bool shouldFilterSuggestion(const QString& text);
// Aborts the running request, if any; the composer calls it on every keystroke.
void abortPromptSuggestion();

// The user message of the suggestion agent.
QString promptSuggestionPrompt();

} // namespace tallisk
