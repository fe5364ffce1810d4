/*
 * Runs one shell line typed into the chat and adds its outcome to the conversation. The turn first
 * checks the line and the user, then finds the project and its executor, publishes progress while
 * the command runs, and last appends and stores the messages it made. The busy state is set before
 * the first slow step, so the exits after it clear it as long as the controller lives. A cancel
 * token kept in the controller lets a stop or a rewind reach the running command.
 */
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/chat_session/process_bash_command.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/permission_context_providers.h"
#include "services/diagnostics/diagnostics.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "utils/exception_text.h"
#include "utils/files/file_history.h"
#include "utils/i18n/i18n.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_history.h"
#include "utils/shell/shell_mode.h"
#include "utils/state/state_container.h"
#include "utils/xml.h"

#include "app/dodedov_chat/dodedov_chat_repository_provider.h"

namespace tallisk {

namespace {

Json progressJson(const ShellProgress& p)
{
    return Json{{"tailText", p.tailText.toStdString()},
                {"elapsedSeconds", p.elapsedSeconds},
                {"tailLineCount", p.tailLineCount},
                {"totalBytes", p.totalBytes}};
}

} // namespace

Task<void> DodedovChatSessionController::runBashTurn(QString command, QList<ChatImageRef> attached, QList<ChatFileRef> files,
                                                     std::optional<QString> sendId, std::function<void()> written)
{
    co_await tasks_.enter();
    // Both early exits come before the busy state is set, so they have nothing to undo.
    if (command.trimmed().isEmpty())
        co_return;
    const std::optional<QString> userId = container_.read(currentUserIdProvider).value();
    if (!userId) {
        publish({.error = ChatError(I(QStringLiteral("Sign in to run shell commands")))});
        co_return;
    }
    publish({.isBusy = true});
    // Recorded before the project is known, so the line is in the shell history even if it cannot
    // be run.
    spawnDetached(ShellHistory::appendBashCommand(*userId, command), "shell history");

    std::shared_ptr<ShellModeExecutor> executor;
    QString toolResults;
    QString root;
    try {
        const ResolvedProject project = co_await resolveConversationProject(container_, sessionId_);
        executor = shellModeExecutorForDefault(container_, project, sessionId_);
        toolResults = SessionPaths::toolResultsDir(*userId, project.id(), sessionId_);
        root = project.local.rootPath.value_or(QString());
    } catch (...) {
        // The busy state was already shown; nothing ran, so the conversation goes back to idle.
        if (isAlive())
            publish({.isBusy = false, .clearBashMode = true});
        throw;
    }
    if (!isAlive())
        co_return;
    // Only what this command took leaves the composer; a queued command took nothing.
    if (!attached.isEmpty() || !files.isEmpty())
        clearPendingRefs(!files.isEmpty());

    // The controller keeps a copy that shares this token's signal, so a cancel through the member
    // reaches the command.
    auto token = std::make_shared<TurnCancelToken>();
    bashCancelToken_ = *token;
    // A rewind may have begun while the project was being looked up; the command then starts out
    // cancelled.
    if (rewindInProgress_)
        token->cancel();
    const QString cwd = ShellCwdStore::instance().resolve(root);
    // A clear wins over values of the same change: the old progress goes first.
    publish({.isBusy = true, .clearBashMode = true});
    publish({.bashModeInput = command, .bashModeCwd = cwd});

    std::shared_ptr<bool> alive = aliveFlag_;
    auto onProgress = [this, alive](const ShellProgress& p) {
        if (*alive)
            publish({.bashModeProgress = progressJson(p)});
    };
    std::optional<QList<ChatFileRef>> fileRefs;
    if (!files.isEmpty())
        fileRefs = files;
    std::optional<QList<ChatImageRef>> photoRefs;
    if (!attached.isEmpty())
        photoRefs = attached;

    // Kept rather than handled in the catch block, so that the check for a living controller comes
    // before any use of its state.
    std::exception_ptr failure;
    std::optional<ProcessBashCommandResult> result;
    try {
        result = co_await processBashCommand(command, executor, fileRefs, onProgress, photoRefs, token->signal(), toolResults);
    } catch (...) {
        failure = std::current_exception();
    }
    // Another run may have put its own token in the member by now. Comparing signals leaves that
    // one alone.
    const auto forgetToken = [this, token] {
        if (bashCancelToken_ && bashCancelToken_->signal() == token->signal())
            bashCancelToken_.reset();
    };
    if (!*alive)
        co_return;
    forgetToken();
    if (failure) {
        QList<MessagePtr> messages = state_->messages;
        // The text is escaped because it stands inside a tag: "a<b" must not open a new one.
        messages << std::make_shared<UserMessage>(QStringLiteral("<bash-stderr>Command failed: ") + escapeXml(exceptionText(failure))
                                                  + QStringLiteral("</bash-stderr>"));
        publish({.messages = messages, .isBusy = false, .clearBashMode = true});
        co_return;
    }
    // Only the first line marked as input is treated, then the loop ends. Messages are shared and
    // not changed in place, so the send id goes on a copy that takes the old one's slot.
    for (MessagePtr& m : result->messages) {
        if (m->kind() == MessageKind::user && m->content().value_or(QString()).startsWith(QStringLiteral("<bash-input>"))) {
            // Stored with the line, the send id tells a restart that this line was run.
            if (sendId) {
                auto input = std::make_shared<UserMessage>(static_cast<const UserMessage&>(*m));
                input->sendId = sendId;
                m = std::move(input);
            }
            // The pointer refers to fileHistory but owns the whole scope, which keeps it alive
            // until the detached snapshot is done.
            spawnDetached(fileHistoryMakeSnapshot(std::shared_ptr<FileHistoryState>(scope_, &scope_->fileHistory), m->uuid),
                          "file history snapshot");
            break;
        }
    }
    // Read again after the waits, so messages that joined the chat during the run are kept.
    QList<MessagePtr> messages = state_->messages;
    messages << result->messages;
    publish({.messages = messages, .isBusy = false, .clearBashMode = true});
    // The list already holds the copy with the send id, so the id is stored together with the
    // line.
    persistIncremental(result->messages, QStringLiteral("bash"), std::move(written));
}

} // namespace tallisk
