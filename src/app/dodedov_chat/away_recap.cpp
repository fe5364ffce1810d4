/*
 * Turns a stretch in the background into one recap message in the selected conversation. Hiding
 * the application starts a single-shot timer. When it fires, the recap task starts at once, or is
 * marked pending if the conversation is busy or waiting on a permission, and maybePendingAwayRecap
 * picks it up later. The task is a coroutine that checks the conversation again after each wait,
 * since its state may have moved on. Showing the application drops the pending mark and aborts a
 * request in flight through a shared signal.
 */
#include "app/dodedov_chat/away_recap.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/small_fast_providers.h"
#include "services/away_summary/away_summary.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/state/session_scope.h"
#include "utils/async/abort_signal.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>

namespace tallisk {

AwayRecap::AwayRecap(StateContainer& container, QObject* parent) : QObject(parent), container_(container), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setInterval(kAwayMs);
    connect(timer_, &QTimer::timeout, this, &AwayRecap::onAwayTimerFire);
}

AwayRecap::~AwayRecap() { cancelAwayTimer(); }

void AwayRecap::followApplicationState()
{
    // Every state but ApplicationActive counts as away, so Inactive followed by Hidden calls
    // onAppHidden twice and the five minutes start over.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            onAppShown();
        else
            onAppHidden();
    });
}

bool AwayRecap::isAwayTimerRunning() const { return timer_->isActive(); }

int AwayRecap::awayTimerInterval() const { return timer_->interval(); }

void AwayRecap::cancelAwayTimer()
{
    timer_->stop();
    if (signal_) {
        // The member is emptied before abort(), so code that runs during the abort already sees
        // isGenerating() as false and cannot abort the same signal again.
        std::shared_ptr<AbortSignal> inFlight = std::move(signal_);
        signal_.reset();
        inFlight->abort();
    }
}

void AwayRecap::onAppHidden()
{
    appHidden_ = true;
    cancelAwayTimer();
    timer_->start();
}

void AwayRecap::onAppShown()
{
    appHidden_ = false;
    // Without this, a turn that ends after the user came back and left again could use a mark from
    // the earlier stretch.
    pending_ = false;
    cancelAwayTimer();
}

bool AwayRecap::alreadyHasAwaySummary(const QList<MessagePtr>& messages)
{
    // The newest deciding message wins. In [user, recap, meta] the meta message is skipped and the
    // recap gives true; in [user, recap, user] the last message gives false. An empty list gives
    // false.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const Message& m = *messages[i];
        if (const auto* s = dynamic_cast<const SystemMessage*>(&m); s && s->subtype == SystemSubtype::awaySummary)
            return true;
        if (const auto* u = dynamic_cast<const UserMessage*>(&m); u && !u->isMeta && !u->isCompactSummary && !u->isToolDelivery)
            return false;
    }
    return false;
}

bool AwayRecap::idleForRecap(const QString& conversationId) const
{
    const ChatState& state = container_.read(chatStateProvider(conversationId))->state();
    if (state.isBusy || state.pendingPermission)
        return false;
    return container_.read(sessionScopeProvider(conversationId))->permissionRequests.requests().empty();
}

void AwayRecap::onAwayTimerFire()
{
    // After a real timeout the single-shot timer is inactive already. The stop matters when this
    // is called directly, so that the running timer does not fire a second time.
    timer_->stop();
    const QString id = container_.read(currentDodedovChatIdProvider)->value();
    if (id.isEmpty())
        return;
    const ChatState& state = container_.read(chatStateProvider(id))->state();
    if (state.isBusy || state.pendingPermission) {
        pending_ = true;
        return;
    }
    if (!alreadyHasAwaySummary(state.messages))
        tasks_.spawn([this] { return generateAwayRecap(); }, "away recap");
}

void AwayRecap::maybePendingAwayRecap()
{
    if (!pending_ || !appHidden_)
        return;
    const QString id = container_.read(currentDodedovChatIdProvider)->value();
    if (id.isEmpty())
        return;
    const ChatState& state = container_.read(chatStateProvider(id))->state();
    if (state.isBusy || state.pendingPermission)
        return;
    // Cleared before the task starts, so a second turn end in the same stretch returns at the
    // first check.
    pending_ = false;
    if (!alreadyHasAwaySummary(state.messages))
        tasks_.spawn([this] { return generateAwayRecap(); }, "away recap");
}

Task<void> AwayRecap::generateAwayRecap()
{
    // The id is fixed here: the recap goes to this conversation even if another one is selected
    // during the waits below.
    const QString id = container_.read(currentDodedovChatIdProvider)->value();
    if (id.isEmpty() || !idleForRecap(id))
        co_return;
    const QString projectId = container_.read(activeProjectIdProvider).value();
    std::optional<ChatClients> clients;
    try {
        clients = co_await firstAsyncData(container_, smallFastChatClientsProvider);
    } catch (const CancelledError&) {
        // Cancellation has to travel on to whoever cancelled the task; other failures just mean no
        // recap.
        throw;
    } catch (const std::exception&) {
        co_return;
    }
    if (!idleForRecap(id) || !clients->openAi)
        co_return;
    const QList<MessagePtr> messages = container_.read(chatStateProvider(id))->state().messages;
    auto signal = std::make_shared<AbortSignal>();
    signal_ = signal;
    StateContainer* c = &container_;
    OpenAiMessagePacker pack = [c](QList<MessagePtr> history) { return c->read(smallFastMessagePackerProvider).packOpenAi(std::move(history)); };
    const std::optional<QString> recap = co_await generateAwaySummary(container_.read(sessionCostAccumulatorProvider(id)), messages,
                                                                      clients->openAi, pack, projectId, id, signal);
    // While the request ran, cancelAwayTimer may have emptied the member or a later recap may have
    // put its own signal there. Only this task's signal is cleared.
    if (signal_ == signal)
        signal_.reset();
    // The answer is dropped if it is blank, if the user returned, or if a new turn or permission
    // request began meanwhile.
    if (!recap || recap->trimmed().isEmpty() || signal->isAborted() || !idleForRecap(id))
        co_return;
    auto summary = std::make_shared<SystemMessage>(SystemSubtype::awaySummary);
    summary->text = *recap;
    container_.read(chatStateProvider(id))->appendMessage(summary);
}

} // namespace tallisk
