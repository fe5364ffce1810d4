#pragma once

#include "app/chat_session/chat_state.h"
#include "query/command_queue.h"
#include "services/sync/dodedov_chat/log_option.h"
#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"
#include "skills/frontmatter.h"
#include "skills/prompt_command.h"
#include "types/chat_refs.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/hooks/turn_cancel_token.h"
#include "utils/process_user_input/process_user_input.h"
#include "utils/prompt_shell_execution.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace tallisk {

class AiService;
class PermissionRequest;
class SessionCostAccumulator;
class SessionScope;
class StateContainer;
struct PermissionResponse;

enum class ConfirmPendingChoice { allowOnce, alwaysAllow, deny };

// Where a send came from when it was not typed on this device.
struct SendOptions {
    std::optional<QList<ChatImageRef>> refs;
    std::optional<QList<ChatFileRef>> files;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
    // The composer showed a prompt: a leading "!" or "/" (a file chip's path, say) runs nothing.
    bool promptOnly = false;
    // The controller's stopsSoFar() when the text was taken; unset: when send was called. A Stop
    // after that moment holds this prompt in the queue instead of letting it start a turn.
    std::optional<quint64> stopsSeen;
    // Called once the conversation holds the message: its turn's input is written, or it waits
    // in the (stored) queue. A sender keeps the text until then.
    std::function<void()> accepted;
    // The composer's id for this send, written with its user message.
    std::optional<QString> sendId;
};

// One conversation's chat: holds its ChatState, turns sends into agent turns, applies the live
// events, writes every message to the transcript and answers the permission and hook cards.
// The empty id is the slot of a conversation not yet created.
class DodedovChatSessionController : public QObject {
    Q_OBJECT
public:
    DodedovChatSessionController(StateContainer& container, QString sessionId);
    ~DodedovChatSessionController() override;

    const QString& sessionId() const { return sessionId_; }
    const ChatState& state() const { return *state_; }
    std::shared_ptr<const ChatState> stateValue() const { return state_; }
    bool isAlive() const { return *aliveFlag_; }

    Task<void> send(QString text, SendOptions options = {});
    // Whether a send now would be taken: a created conversation takes every one (a busy one
    // queues it); the new-conversation slot none while it is still creating the conversation.
    bool canTakeSend() const;
    void kickQueueProcessor();
    void cancelTurn();
    // The user's Stop: the turn ends, and what was queued behind it waits for the user (the next
    // send runs it first, in typed order; Escape takes it back) instead of running at once.
    void stopTurn();
    quint64 stopsSoFar() const { return stops_; }
    void appendMessage(MessagePtr message);

    // Permission and question cards: an answer only reaches the card on screen, once.
    void resolvePending(ConfirmPendingChoice choice, const QString& requestId, std::optional<QString> editedRuleContent = std::nullopt,
                        std::optional<QString> editedPlan = std::nullopt, std::optional<QString> acceptFeedback = std::nullopt,
                        std::optional<QString> typedPhrase = std::nullopt);
    void confirmPending(const QString& requestId) { resolvePending(ConfirmPendingChoice::allowOnce, requestId); }
    void cancelPending(const QString& requestId) { resolvePending(ConfirmPendingChoice::deny, requestId); }
    void rejectPendingWithReason(const QString& reason, const QString& requestId);
    // Approves the plan card on screen with one of its own permission modes; bypass only where
    // the session allows it.
    void resolvePlanApproval(const PlanExitApproval& approval, std::optional<QString> acceptFeedback, std::optional<QString> editedPlan,
                             const QString& requestId);
    void submitChoice(const Json& answers, const QString& requestId, const Json& annotations = Json::object());
    void dismissChoice(const QString& requestId);
    void answerHookPrompt(std::optional<QString> key);

    // Loading and paging of the transcript, newest page first.
    Task<void> loadOlderMessages();
    Task<void> refreshIfIdle();
    // Also waits for the scan that numbers the next attached image.
    Task<void> waitForInitialMessageLoad();
    // Records the conversation's persona as the last one used, for the active project and the
    // conversation's own.
    Task<void> rememberAsLastOpened();
    // Pending attachments of the next message; images are numbered per conversation.
    ChatImageRef addRef(ChatImageRef ref);
    void removeRef(int imageIndex);
    void addFile(ChatFileRef file);
    void removeFile(int position);

    // Rewinds to just before the target (a user message on screen), after the optional code
    // restore; the transcript keeps every line, new messages branch off before the target.
    Task<void> restoreForRewind(std::function<Task<void>()> restoreCode, std::shared_ptr<const UserMessage> target);
    Task<void> redoRewind();

    // The plugin reload a slash command asks for; its answer comes once this conversation's
    // skills have been rebuilt.
    Task<QString> reloadPlugins();

    // Services of the slash commands, on the working history of the send that runs them.
    // Manual compaction; a trailing "/compact" prompt is never part of what is summarised. stop
    // (the send's) ends the summary's call.
    Task<CompactionResult> compactConversation(QList<MessagePtr> messages, QString instructions, AbortSignal stop);
    // Runs the skill as a fork through the conversation's own Skill tool.
    Task<QString> forkSkill(PromptCommand command, QString arguments, AbortSignal stop);
    // The usage report as Markdown; its HTML page is written to the application-support folder.
    Task<QString> generateInsights(AbortSignal stop);
    // None while the conversation has no active model.
    Task<std::optional<ContextUsageData>> analyzeContextUsage(QList<MessagePtr> messages);
    QStringList readFilePaths() const;
    std::shared_ptr<SessionCostAccumulator> costAccumulator() const;
    // Runs the shell lines embedded in a prompt command, each checked against the permission
    // rules of the moment and the command's allowed tools.
    PromptShellRunner promptShellRunner(FrontmatterShell shell, QStringList allowedTools) const;
    // What a slash command of one send may use, on that send's working history.
    CommandCallContext commandCallContext(QList<MessagePtr> history, AbortSignal stop);

    Task<PermissionResponse> handlePermissionRequest(std::shared_ptr<PermissionRequest> request);
    Task<std::optional<QString>> handleHookPrompt(HookPromptRequest request);
    void refreshPermissionProjection();

    // Called by the provider that owns the controller: stops its work and unbinds its handlers.
    void discard();

    // Settles once every transcript write issued so far has settled.
    Task<void> waitForPersist();

Q_SIGNALS:
    void changed();

private:
    struct Turn;
    struct AdmittedSend {
        QString text;
        QList<ChatImageRef> refs;
        QList<ChatFileRef> files;
    };

    void publish(const ChatStateChange& change);
    Task<std::shared_ptr<AiService>> requireService();
    void setSendInFlight(bool value);
    void markTurnActive();
    void clearTurnActive();
    int nextImageIndex(const QList<ChatImageRef>& pending);
    bool quiet() const;
    bool hasLivePermissionRequest() const;
    Task<void> loadMessages(int generation);
    Task<void> initImageIndex();
    Task<void> hydrateModel();
    Task<void> restorePersona(QList<MessagePtr> shown);
    Task<std::optional<LogOption>> cachedMetadata();
    QString activeProjectId() const;
    void rememberPersona(const QString& projectId, const QString& personaId);
    Task<void> restoreFromEntries(std::optional<QList<MessagePtr>> entries);
    // Finds in the transcript the outputs its background tasks left in the old shared folder.
    Task<void> learnOldOutputs();
    Task<void> rewindStoppedConversationTo(std::shared_ptr<const UserMessage> target);
    Task<std::optional<AdmittedSend>> admitSend(QString text, SendOptions options, quint64 stopsSeen);
    Task<void> sendImpl(QList<ChatImageRef> refs, QString text, QList<ChatFileRef> files, SendOptions origin,
                        std::optional<QList<std::shared_ptr<const UserMessage>>> preInjected);
    Task<void> runAgentTurn(std::shared_ptr<Turn> turn);
    Task<SlashCommandResult> runSlashCommand(QList<MessagePtr> history, QString text, AbortSignal stop);
    // False when the command answered without the model.
    Task<bool> dispatchSlashCommand(std::shared_ptr<Turn> turn);
    Task<void> sendOnNewConversation(QString text, SendOptions options);
    Task<void> maybeAutoRename(QString reply, QString userText);
    Task<void> enqueuePrompt(QList<ChatImageRef> refs, QString text, QList<ChatFileRef> files, bool isQueuedPrompt, SendOptions origin);
    Task<void> enqueueBash(QString command);
    // sendId and written: the composer's send it came from, told once its line is stored.
    Task<void> runBashTurn(QString command, QList<ChatImageRef> attached, QList<ChatFileRef> files, std::optional<QString> sendId = std::nullopt,
                           std::function<void()> written = {});
    Task<void> processQueueIfIdle();
    // written: called once the messages are in the transcript.
    Task<void> sendPreInjected(QList<std::shared_ptr<const UserMessage>> messages, std::function<void()> written = {});
    void onEvent(const AgentEvent& event, std::shared_ptr<Turn> turn);
    void applyLiveEvent(const AgentEvent& event, const QList<MessagePtr>& history);
    // written: called once the messages are on disk.
    void persistIncremental(QList<MessagePtr> messages, const QString& stage = QStringLiteral("incremental"), std::function<void()> written = {});
    void trackWrite(Task<void> write, QString stage, Json fields, std::function<void()> written = {});
    void resetTurnTiming();
    QMap<int, qint64> consumeIterDuration(bool* changed);
    void applyTurnDuration(QList<MessagePtr>& history, QSet<QString>* patched);
    void applyTurnBudget(QList<MessagePtr>& history, AiService& service, QSet<QString>* patched);
    std::shared_ptr<PermissionRequest> answerable(const QString& requestId) const;
    void deny(const std::shared_ptr<PermissionRequest>& request, std::optional<QString> feedback);
    Task<void> allow(std::shared_ptr<PermissionRequest> request, bool always, std::optional<QString> editedRuleContent,
                     std::optional<QString> editedPlan, std::optional<QString> acceptFeedback, Json typed = Json::object());
    Json approvedInput(const PermissionRequest& request, const Json& extra) const;
    void bindService(const std::shared_ptr<AiService>& service);
    QList<ChatImageRef> takePendingRefs();
    QList<ChatFileRef> pendingFiles() const;
    void clearPendingRefs(bool files);

    StateContainer& container_;
    const QString sessionId_;
    std::shared_ptr<const ChatState> state_ = std::make_shared<ChatState>();
    std::shared_ptr<SessionScope> scope_;
    bool sendInFlight_ = false;
    SerialQueue sendOrder_;
    std::optional<Completer<void>> sendIdle_;
    std::vector<std::weak_ptr<AiService>> boundServices_;
    std::optional<TurnCancelToken> turnCancelToken_;
    std::optional<TurnCancelToken> bashCancelToken_;
    bool queueProcessing_ = false;
    // Set by a Stop and by queued prompts brought back from a stored draft; the next send the
    // user makes clears it. Task notifications still run meanwhile.
    bool queueHeld_ = false;
    quint64 stops_ = 0;
    std::optional<Completer<void>> queueDrained_;
    int queueRun_ = 0;
    int turnEpoch_ = 0;
    int loadGeneration_ = 0;
    bool isLoadingMessages_ = false;
    std::optional<Completer<void>> initialLoad_;
    int imageIndexCursor_ = 0;
    std::optional<Completer<void>> imageIndexScan_;
    bool rewindInProgress_ = false;
    bool learntOldOutputs_ = false;
    std::optional<Completer<void>> rewindDone_;

    // The last reply of a turn is written once the loop has moved past it: a reply cut by the
    // output limit is dropped by the loop and retried, and must not reach the transcript.
    MessagePtr heldReply_;
    void flushHeldReply();
    struct Writes;
    std::shared_ptr<Writes> writes_;
    std::shared_ptr<bool> aliveFlag_ = std::make_shared<bool>(true);

    std::optional<QDateTime> turnStartedAt_;
    qint64 permissionWaitMs_ = 0;
    std::optional<QDateTime> permissionWaitStartedAt_;
    std::optional<QDateTime> iterationStartedAt_;
    int iterationIndex_ = 0;

    std::set<std::shared_ptr<PermissionRequest>> handledRequests_;
    std::set<std::shared_ptr<PermissionRequest>> shownRequests_;

    std::optional<Completer<std::optional<QString>>> pendingHookAnswer_;
    std::shared_ptr<Completer<void>> hookPromptTail_;

    // Last member: destroyed first, so no continuation resumes into a destroyed controller.
    TaskScope tasks_;
};

} // namespace tallisk
