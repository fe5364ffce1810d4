/*
 * Hands a shared page to the user for a step they must finish themselves, and waits for the
 * outcome. requestTakeover registers a BrowserTakeover in takeovers_ during the page's queued
 * step, waits for its answer outside that step, then reads the page again for the caller.
 * completeTakeover settles the answer for one page, and endTakeovers settles whatever is still
 * pending as abandoned. The map entry is what links the waiting coroutine to the calls that settle
 * it.
 */
#include "services/browser_agent/browser_takeover.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/async/shared_task.h"
#include "utils/i18n/i18n.h"

#include <cstdio>

namespace tallisk {

namespace {

Task<Json> takeoverAnswerOf(SharedFuture<bool> answer)
{
    const bool finished = co_await answer;
    co_return Json(finished);
}

// Takes both arguments by value because the detached coroutine may outlive the caller's locals. A
// failed notification is only logged, so the takeover keeps waiting for its answer.
Task<void> takeoverNotice(std::shared_ptr<WindowsBrowserAgentBridge> bridge, Json arguments)
{
    try {
        co_await bridge->call(QStringLiteral("notify"), std::move(arguments));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[browser_agent] notification failed: %s\n", e.what());
    }
}

} // namespace

Task<Json> BrowserAgentService::requestTakeover(QString pageId, QString reason, QString scope, AbortSignal signal)
{
    auto takeover = std::make_shared<BrowserTakeover>();
    // The bar speaks in the application's words: the model's reason can carry a page's text,
    // and the bar must not become a way for a page to ask the user for anything.
    const std::shared_ptr<BrowserAgentPage> asked = pageFor(pageId);
    const ShownTextArg origin = browserApprovalOriginArg(asked && asked->url ? asked->url() : QUrl());
    takeover->reason = I("the AI asks you to finish a step on {origin} yourself, such as signing in or a human check. The request comes from the AI, "
                         "not from the site.",
                         {{origin.name, origin.isText ? I(origin.value) : origin.value}});
    std::function<Task<Json>()> start = [this, pageId, takeover, scope, signal]() -> Task<Json> {
        if (anyTakeoverPending())
            throw BrowserAgentException(QStringLiteral("TakeoverPending"), QStringLiteral("A browser takeover request is already pending."));
        const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
        co_await front(page, signal);
        trackOperation(page, scope, QStringLiteral("browser_request_takeover"));
        takeovers_.insert(page->pageId, takeover);
        notify();
        co_return Json(nullptr);
    };
    auto started = forPage(pageId, start, signal);
    co_await std::move(started);
    // The user's own browsing is not held up by the agent: the wait is outside the queue.
    const std::shared_ptr<BrowserAgentPage> page = pageFor(pageId);
    std::exception_ptr failed;
    try {
        // The page is looked up again because it may have gone while the queued step was awaited.
        if (!page)
            throw BrowserAgentException(QStringLiteral("PageClosed"), QStringLiteral("The browser page was closed."));
        Json notice = Json::object();
        notice["id"] = page->nativeId;
        notice["reason"] = takeover->reason;
        spawnDetached(takeoverNotice(bridge_, std::move(notice)), "browser takeover notice");
        const SharedFuture<Json> answer = shareTask(takeoverAnswerOf(takeover->answer.future()));
        auto raced = race(answer, signal, page, std::nullopt, true);
        const Json finished = co_await std::move(raced);
        // False comes from a cancelled completeTakeover and from endTakeovers alike; both surface
        // as UserCancelled.
        if (!finished.is_boolean() || !finished.get<bool>())
            throw BrowserAgentException(QStringLiteral("UserCancelled"), QStringLiteral("The user abandoned the browser takeover. Stop this browser task."));
    } catch (...) {
        // Held back so that the map cleanup and the notify below run on success and failure alike.
        failed = std::current_exception();
    }
    // completeTakeover removes the entry before it settles the answer, so a newer takeover may
    // already sit under this page id. Comparing the pointers removes this request's own entry and
    // leaves a newer one alone.
    if (takeovers_.value(pageId) == takeover)
        takeovers_.remove(pageId);
    notify();
    if (failed)
        std::rethrow_exception(failed);
    auto read = readPage(pageId, scope, signal);
    co_return co_await std::move(read);
}

void BrowserAgentService::completeTakeover(const QString& pageId, bool cancelled)
{
    if (!cancelled)
        scope_.spawn([this] { return persistCookies(); }, "browser login snapshot after takeover");
    // Without an entry take yields a null pointer and nothing is settled. The flag is inverted:
    // cancelled true becomes the answer false.
    if (const std::shared_ptr<BrowserTakeover> takeover = takeovers_.take(pageId); takeover && !takeover->answer.isCompleted())
        takeover->answer.complete(!cancelled);
    notify();
}

void BrowserAgentService::endTakeovers()
{
    // The map is emptied before the first answer completes, so the loop walks its own copy even if
    // a resumed waiter touches takeovers_.
    const auto pending = std::exchange(takeovers_, {});
    for (const std::shared_ptr<BrowserTakeover>& takeover : pending)
        if (!takeover->answer.isCompleted())
            takeover->answer.complete(false);
}

} // namespace tallisk
