#pragma once

#include "query_engine/agent_event.h"
#include "types/message.h"
#include "types/permission_mode.h"
#include "utils/error.h"
#include "utils/hooks/hook_prompt.h"
#include "utils/json.h"
#include "utils/permissions/permission_decision.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tallisk {

// The card on screen for the oldest shown permission request of a conversation.
struct PendingPermission {
    enum class Kind { confirm, choice };
    Kind kind = Kind::confirm;
    QString requestId;
    QString toolName;
    QString inputJson;

    // Confirm cards.
    std::optional<QString> commandDescription;
    bool isSubagent = false;
    QString title;
    QString description;
    std::optional<ShownText> shownDescription; // description in the screen's language
    QString confirmLabel;
    QString cancelLabel;
    bool destructive = false;
    std::optional<QString> riskLevel;
    std::optional<QString> reason;
    std::optional<QString> suggestionText;
    std::optional<ShownText> shownReason;     // reason in the screen's language
    std::optional<ShownText> shownSuggestion; // suggestionText in the screen's language
    std::optional<QString> filePath;
    std::optional<QString> planFilePath;
    // The updates an always-allow answer applies.
    std::vector<PermissionUpdate> suggestions;
    // The registered tool's own name for this call; empty when the registry has not loaded.
    QString toolDisplayName;
    // ExitPlanMode: the permission modes the plan may be approved with.
    std::vector<PlanExitApproval> planApprovals;
    // The phrase the user must type to confirm, when the card asks for one.
    std::optional<QString> typedPhrase;

    // Question cards.
    std::vector<Json> questions;
};

// What a user message puts back in the composer: a shell line as "!cmd", a slash command as
// typed, other text trimmed.
QString textForResubmit(const UserMessage& message);

// The error shown when the conversation cannot reach a working service.
class ChatServiceUnavailableException : public Error {
public:
    explicit ChatServiceUnavailableException(const QString& message) : Error(ErrorKind::generic, message) {}
};

// No model can answer the conversation: the way out is the model settings.
class NoChatModelError : public ChatServiceUnavailableException {
public:
    NoChatModelError();
};

// What the chat shows: an error object, or a plain text.
using ChatError = std::variant<QString, std::exception_ptr>;
QString chatErrorText(const ChatError& error);

// How the chat tells an error: a sentence in the interface language, the raw reason beneath it
// when the sentence is not already the application's own, and whether a way to the model settings
// belongs with it.
struct ChatErrorShown {
    QString sentence;
    QString detail;
    bool opensModelSettings = false;
    bool operator==(const ChatErrorShown&) const = default;
};
ChatErrorShown chatErrorShown(const ChatError& error);

// Everything the chat view shows of one conversation. Never changed in place: every change
// publishes a new value.
struct ChatState {
    QList<MessagePtr> messages;
    bool isBusy = false;
    std::optional<ChatError> error;
    std::optional<AgentEventKind> lastEvent;
    int loadedLimit = 50;
    bool hasMoreHistory = false;
    bool isLoadingHistory = false;
    std::optional<PendingPermission> pendingPermission;
    QMap<int, qint64> iterationDurations; // milliseconds per reasoning iteration, keyed from 1
    std::optional<QString> bashModeInput;
    std::optional<Json> bashModeProgress;
    std::optional<QString> bashModeCwd;
    std::optional<QString> streamingThinking;
    std::optional<QString> streamingText;
    std::optional<qint64> liveBudgetTokens;
    std::optional<qint64> liveBudgetLimit;
    QStringList activeHookLabels;
    std::optional<HookPromptRequest> hookPrompt;
    // A compaction runs; ends with it or with the turn, whichever way the turn ends.
    bool isCompacting = false;
};

// The arguments of a copy: an absent member keeps the old value. The doubly optional members
// tell "not given" (outer empty) from "set absent" (inner empty). A clear flag wins.
struct ChatStateChange {
    std::optional<QList<MessagePtr>> messages;
    std::optional<bool> isBusy;
    std::optional<ChatError> error;
    std::optional<AgentEventKind> lastEvent;
    std::optional<int> loadedLimit;
    std::optional<bool> hasMoreHistory;
    std::optional<bool> isLoadingHistory;
    std::optional<PendingPermission> pendingPermission;
    std::optional<QMap<int, qint64>> iterationDurations;
    std::optional<QString> bashModeInput;
    std::optional<Json> bashModeProgress;
    std::optional<QString> bashModeCwd;
    std::optional<QStringList> activeHookLabels;
    std::optional<std::optional<QString>> streamingThinking;
    std::optional<std::optional<QString>> streamingText;
    std::optional<std::optional<qint64>> liveBudgetTokens;
    std::optional<std::optional<qint64>> liveBudgetLimit;
    std::optional<std::optional<HookPromptRequest>> hookPrompt;
    std::optional<bool> isCompacting;
    bool clearBashMode = false;
    bool clearError = false;
    bool clearHookPrompt = false;
    bool clearLiveBudget = false;
    bool clearPendingPermission = false;
    bool clearStreaming = false;
};

// The last conversation rewind of a conversation, until the next send, rewind or redo.
struct RedoRewind {
    QList<MessagePtr> messages;
    bool hadTailPin = false;
    std::optional<QString> previousTail;
    std::optional<PermissionMode> sessionMode;
    std::optional<PermissionMode> prePlanMode;
};

std::shared_ptr<const ChatState> copyChatState(const ChatState& state, const ChatStateChange& change);

} // namespace tallisk
