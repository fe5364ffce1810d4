/*
 * Dispatches hook events through a process-wide dispatcher when no turn is running, and keeps the
 * transcript paths and queued messages that go with them. A dispatch takes its hooks from the
 * global registry, then passes any watch paths to the file watcher. The session start run builds
 * on that dispatch and turns its result into messages, which stay queued until they are drained or
 * cleared.
 */
#include "utils/hooks/outside_loop.h"

#include "utils/async/timeout.h"
#include "utils/shell/session_environment.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {
struct OutsideLoopState {
    QHash<QString, QString> transcriptPaths;
    std::optional<QString> lastRegistered;
    QHash<QString, QList<MessagePtr>> sessionStartMessages;
    std::shared_ptr<const HookDispatcher> dispatcher;
};

OutsideLoopState& state()
{
    static OutsideLoopState s;
    return s;
}

MessagePtr metaMessage(const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = true;
    return m;
}
} // namespace

void registerSessionTranscriptPath(const QString& sessionId, const QString& path)
{
    state().transcriptPaths.insert(sessionId, path);
    state().lastRegistered = sessionId;
}

std::optional<QString> transcriptPathFor(const QString& sessionId)
{
    const auto it = state().transcriptPaths.constFind(sessionId);
    if (it == state().transcriptPaths.cend())
        return std::nullopt;
    return *it;
}

void evictSessionTranscriptPath(const QString& sessionId)
{
    state().transcriptPaths.remove(sessionId);
    // Only the latest session resets this value, and it becomes empty rather than falling back to
    // a session registered earlier.
    if (state().lastRegistered == sessionId)
        state().lastRegistered.reset();
}

std::optional<QString> lastRegisteredSessionId()
{
    return state().lastRegistered;
}

void setCurrentHookDispatcher(std::shared_ptr<const HookDispatcher> dispatcher)
{
    state().dispatcher = std::move(dispatcher);
}

std::shared_ptr<const HookDispatcher> currentHookDispatcher()
{
    return state().dispatcher;
}

Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(HookInputPtr input, QString matchQuery, std::optional<int> timeoutMs)
{
    // The local shared pointer keeps this dispatcher alive across the await, even if another one
    // is installed meanwhile.
    const std::shared_ptr<const HookDispatcher> dispatcher = state().dispatcher;
    if (!dispatcher)
        co_return std::nullopt;
    // The input is dereferenced from here on, so callers must pass a non-null one.
    const HookEventBundle bundle = globalHookRegistry().bundleFor(input->event(), input->sessionId);
    if (bundle.isEmpty())
        co_return std::nullopt;
    HookDispatchOptions options;
    options.outsideLoop = true;
    std::shared_ptr<void> timer;
    if (timeoutMs) {
        AbortSignal signal;
        options.signal = signal;
        // Dropped when the dispatch ends, also when it fails.
        timer = detail::startTimer(*timeoutMs, [signal]() mutable { signal.abort(); });
    }
    // Read before the await and handed over with the paths, so paths from a dispatch begun under
    // an earlier generation carry that earlier number.
    const quint64 watchesOf = FileChangedWatcher::instance().accountGeneration();
    AggregatedHookResult result =
        co_await dispatcher->dispatch(input, bundle.internalHooks, matchQuery, bundle.pluginHooks, bundle.userHooks, std::move(options));
    timer.reset();
    if (!result.watchPaths.isEmpty())
        FileChangedWatcher::instance().registerPaths(result.watchPaths, watchesOf);
    const HookEvent event = input->event();
    // Command hooks of these events may have written environment files for later commands.
    if (!result.results.isEmpty() && (event == HookEvent::sessionStart || event == HookEvent::setup || event == HookEvent::cwdChanged ||
                                      event == HookEvent::fileChanged))
        invalidateSessionEnvCache();
    co_return result;
}

Task<void> runSessionStartHooksOutsideLoop(QString sessionId, QString source)
{
    auto input = std::make_shared<SessionStartInput>();
    input->sessionId = sessionId;
    input->source = source;
    input->transcriptPath = transcriptPathFor(sessionId);
    // The source is also the match query, so a group with the matcher "startup" runs only for that
    // source.
    const std::optional<AggregatedHookResult> result = co_await dispatchOutsideLoop(input, source);
    if (!result)
        co_return;
    QList<MessagePtr> messages;
    // The order is fixed: the initial user message, one meta message per output, then all contexts
    // joined into one. An initial message, two outputs and two contexts therefore give four
    // messages.
    if (result->initialUserMessage && !result->initialUserMessage->isEmpty())
        messages << std::make_shared<UserMessage>(*result->initialUserMessage);
    for (const QString& output : result->outputs)
        messages << metaMessage(output);
    if (!result->additionalContexts.isEmpty())
        messages << metaMessage(result->additionalContexts.join(QStringLiteral("\n\n")));
    // Appending keeps the messages of an earlier run that have not been drained yet.
    if (!messages.isEmpty())
        state().sessionStartMessages[sessionId] += messages;
}

QList<MessagePtr> drainSessionStartHookMessages(const QString& sessionId)
{
    // Taking the entry also removes it, so a second drain returns an empty list.
    return state().sessionStartMessages.take(sessionId);
}

void clearSessionStartHookMessages(const QString& sessionId)
{
    state().sessionStartMessages.remove(sessionId);
}

} // namespace tallisk
