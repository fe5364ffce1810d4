/*
 * Passes the service's browser work through one queue and brings pages to the foreground. serial
 * and forPage both enter operationSlot_, so work from one also waits for work from the other.
 * front does not enter it: it activates a page, waits until the page is ready and then checks that
 * it is visible.
 */
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_takeover.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

namespace tallisk {

// One slot for every operation that must not interleave with another: capture, approvals,
// clipboard and the takeover's start run one after another.

namespace {

// race is given a future of Json, so work without a result is wrapped to yield null.
Task<Json> slotActivated(std::function<Task<void>(QString)> activate, QString pageId)
{
    co_await activate(std::move(pageId));
    co_return Json(nullptr);
}

Task<Json> slotReadyOf(SharedFuture<void> ready)
{
    co_await ready;
    co_return Json(nullptr);
}

BrowserAgentException slotActivationTimeout(const QString& stage)
{
    return BrowserAgentException(QStringLiteral("ActivationTimeout"),
                                 QStringLiteral("The browser page could not be brought to the foreground (stage: ") + stage +
                                     QStringLiteral("). Nothing was sent to the page, so retrying once is safe. If it fails again, ask the user to bring "
                                                    "the app window to the front instead of retrying repeatedly."));
}

// The function is a parameter by value, so this coroutine's frame keeps it and its captures alive
// while the operation is suspended.
Task<Json> slotRun(std::function<Task<Json>()> operation)
{
    co_return co_await operation();
}

} // namespace

Task<Json> BrowserAgentService::serial(std::function<Task<Json>()> operation, AbortSignal signal)
{
    check(signal);
    auto step = operationSlot_.run([this, operation, signal]() -> Task<Json> {
        // Checked again because an abort during the wait for the slot must stop the operation
        // before it starts.
        check(signal);
        auto run = slotRun(operation);
        co_return co_await std::move(run);
    });
    co_return co_await std::move(step);
}

Task<Json> BrowserAgentService::forPage(QString pageId, std::function<Task<Json>()> operation, AbortSignal signal, bool foreground)
{
    Q_UNUSED(foreground);
    // The page is looked up before queueing. assertCurrent tests that same object once the slot is
    // reached, since things may have changed during the wait.
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    auto step = operationSlot_.run([this, operation, page, signal]() -> Task<Json> {
        check(signal);
        assertCurrent(page);
        auto run = slotRun(operation);
        co_return co_await std::move(run);
    });
    co_return co_await std::move(step);
}

Task<void> BrowserAgentService::front(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    check(signal);
    assertCurrent(page);
    // A takeover of this very page does not stop the call; one of another page does.
    if (anyTakeoverPending() && !takeoverPending(page->pageId))
        throw BrowserAgentException(QStringLiteral("TakeoverPending"),
                                    QStringLiteral("The user is taking over another page. Wait before switching browser pages."));
    if (!activate_)
        throw BrowserAgentException(QStringLiteral("Unavailable"), QStringLiteral("The browser workspace is not available."));
    // Activation and readiness each get their own limit of 15000, so a slow page can use up both
    // in turn.
    const SharedFuture<Json> activation = shareTask(slotActivated(activate_, page->pageId));
    try {
        auto raced = race(activation, signal, page, 15000, false);
        co_await std::move(raced);
    } catch (const BrowserAgentException& e) {
        // Only a timeout is reworded, with the stage that ran out; other errors keep their code.
        if (e.code() == QLatin1String("Timeout"))
            throw slotActivationTimeout(QStringLiteral("activate"));
        throw;
    }
    const SharedFuture<Json> ready = shareTask(slotReadyOf(page->ready.future()));
    try {
        auto raced = race(ready, signal, page, 15000, false);
        co_await std::move(raced);
    } catch (const BrowserAgentException& e) {
        if (e.code() == QLatin1String("Timeout"))
            throw slotActivationTimeout(QStringLiteral("pageReady"));
        throw;
    }
    assertCurrent(page);
    // A page with a load error passes even when it is not visible, and without a foreground
    // callback visibility is not checked.
    const bool loadError = page->pageError && page->pageError().has_value();
    if (page->foreground && !page->foreground() && !loadError)
        throw BrowserAgentException(QStringLiteral("NotVisible"), QStringLiteral("The browser page is not visible."));
}

} // namespace tallisk
