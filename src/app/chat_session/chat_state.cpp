/*
 * Converts chat data between its stored and its shown forms. A stored user message becomes
 * composer text again, and an error becomes either one plain string or a sentence with a detail
 * beneath it. State changes go through copyChatState, which copies the old value, applies the
 * given members and then the clear flags, and returns the result as a new const value, leaving the
 * old one as it was.
 */
#include "app/chat_session/chat_state.h"

#include "query_engine/ai_service.h"
#include "services/api/llm_error_reason.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/xml.h"

namespace tallisk {

namespace {

// The shell line is stored escaped; "&amp;" last, so "&amp;lt;" comes back as "&lt;".
QString unescapeXml(QString text)
{
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

} // namespace

QString textForResubmit(const UserMessage& message)
{
    const QString content = message.content().value_or(QString());
    // The shell tag is tried first and wins over a command tag. A stored "ls &lt; a" inside it
    // comes back as "!ls < a".
    if (const auto bash = extractTag(content, QStringLiteral("bash-input")))
        return QStringLiteral("!") + unescapeXml(*bash);
    if (const auto name = extractTag(content, QStringLiteral("command-name"))) {
        // Missing or blank arguments leave the bare name with no trailing space: "/fix" with " 12
        // " gives "/fix 12", and with "  " just "/fix".
        const QString args = extractTag(content, QStringLiteral("command-args")).value_or(QString()).trimmed();
        return args.isEmpty() ? *name : *name + QStringLiteral(" ") + args;
    }
    return content;
}

NoChatModelError::NoChatModelError()
    : ChatServiceUnavailableException(I18N_NOOP(QStringLiteral("No chat-capable model selected. Open Settings to choose a model.")))
{
}

ChatErrorShown chatErrorShown(const ChatError& error)
{
    // A catalog text is a sentence of ours, in either language; anything else is a reason that
    // came from below (a service, a peer, the system) and reads beneath a sentence of ours.
    const auto ours = [](const QString& text) {
        // The first test fails when the current language leaves a catalog text unchanged, so the
        // Chinese catalog is asked as well. A text that neither one changes is treated as a raw
        // reason.
        return I18n::message(text) != text || I18n::messageIn(QString::fromLatin1(I18n::chinese), text) != text;
    };
    const auto reason = [](const QString& raw) {
        return ChatErrorShown{.sentence = I(QStringLiteral("The reply could not be completed.")), .detail = shownModelErrorReason(raw)};
    };
    if (const QString* text = std::get_if<QString>(&error))
        return ours(*text) ? ChatErrorShown{.sentence = I18n::message(*text)} : reason(*text);
    try {
        // Rethrowing lets the handlers sort the error by type. The pointer must not be null, as
        // std::rethrow_exception requires. Specific types have to stay above std::exception, or it
        // would take them first and the settings flag would be lost.
        std::rethrow_exception(std::get<std::exception_ptr>(error));
    } catch (const NoChatModelError& e) {
        return {.sentence = I18n::message(QString::fromUtf8(e.what())), .opensModelSettings = true};
    } catch (const UserPromptSubmitBlockedException& e) {
        return {.sentence = e.message()};
    } catch (const ShownError& e) {
        return {.sentence = e.text().translated()};
    } catch (const std::exception& e) {
        const QString raw = QString::fromUtf8(e.what());
        if (ours(raw))
            return {.sentence = I18n::message(raw)};
        return reason(raw.isEmpty() ? I(QStringLiteral("Unknown error")) : raw);
    } catch (...) {
        return {.sentence = I(QStringLiteral("Unknown error"))};
    }
}

QString chatErrorText(const ChatError& error)
{
    // Plain text is returned as it stands, with no catalog lookup, unlike in chatErrorShown.
    if (const QString* text = std::get_if<QString>(&error))
        return *text;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(error));
    } catch (const UserPromptSubmitBlockedException& e) {
        return e.message();
    } catch (const ShownError& e) {
        return e.text().translated();
    } catch (const std::exception& e) {
        // A catalog text thrown as it is (the stores' own sentences) reads translated.
        return I18n::message(QString::fromUtf8(e.what()));
    } catch (...) {
        return I(QStringLiteral("Unknown error"));
    }
}

std::shared_ptr<const ChatState> copyChatState(const ChatState& state, const ChatStateChange& c)
{
    // The whole state is copied first, so a member absent from the change keeps its old value.
    // Qt's lists share their data until written, which keeps this copy cheap.
    auto next = std::make_shared<ChatState>(state);
    ChatState& s = *next;
    if (c.messages)
        s.messages = *c.messages;
    if (c.isBusy)
        s.isBusy = *c.isBusy;
    // Applied after isBusy because the check below needs the new value: setting isCompacting on a
    // state that is not busy ends as false.
    if (c.isCompacting)
        s.isCompacting = *c.isCompacting;
    // However the turn ended (answer, failure, Stop, rewind), nothing compacts after it.
    if (!s.isBusy)
        s.isCompacting = false;
    // An empty optional here means "not given", so this cannot remove an error; clearError does
    // that.
    if (c.error)
        s.error = c.error;
    if (c.lastEvent)
        s.lastEvent = c.lastEvent;
    if (c.loadedLimit)
        s.loadedLimit = *c.loadedLimit;
    if (c.hasMoreHistory)
        s.hasMoreHistory = *c.hasMoreHistory;
    if (c.isLoadingHistory)
        s.isLoadingHistory = *c.isLoadingHistory;
    if (c.pendingPermission)
        s.pendingPermission = c.pendingPermission;
    if (c.iterationDurations)
        s.iterationDurations = *c.iterationDurations;
    if (c.bashModeInput)
        s.bashModeInput = c.bashModeInput;
    if (c.bashModeProgress)
        s.bashModeProgress = c.bashModeProgress;
    if (c.bashModeCwd)
        s.bashModeCwd = c.bashModeCwd;
    if (c.activeHookLabels)
        s.activeHookLabels = *c.activeHookLabels;
    // One dereference leaves the inner optional, so a given but empty inner value erases the text,
    // while an empty outer one keeps it.
    if (c.streamingThinking)
        s.streamingThinking = *c.streamingThinking;
    if (c.streamingText)
        s.streamingText = *c.streamingText;
    if (c.liveBudgetTokens)
        s.liveBudgetTokens = *c.liveBudgetTokens;
    if (c.liveBudgetLimit)
        s.liveBudgetLimit = *c.liveBudgetLimit;
    if (c.hookPrompt)
        s.hookPrompt = *c.hookPrompt;
    // The flags come after all the assignments, so they win: a change with both error and
    // clearError ends with no error. To replace a value, pass it without its flag.
    if (c.clearError)
        s.error.reset();
    if (c.clearPendingPermission)
        s.pendingPermission.reset();
    if (c.clearBashMode) {
        s.bashModeInput.reset();
        s.bashModeProgress.reset();
        s.bashModeCwd.reset();
    }
    if (c.clearStreaming) {
        s.streamingThinking.reset();
        s.streamingText.reset();
    }
    // The count and its limit are dropped together, so neither outlasts the other when this flag
    // is used.
    if (c.clearLiveBudget) {
        s.liveBudgetTokens.reset();
        s.liveBudgetLimit.reset();
    }
    if (c.clearHookPrompt)
        s.hookPrompt.reset();
    return next;
}

} // namespace tallisk
