/*
 * Supplies the auxiliary model's chat clients and message packer, and a titler that calls that
 * model at the conversation's cost. Clients and packer follow the model and are rebuilt when it
 * changes. A title call goes through one shared coroutine, which fills in the call's time limit,
 * cost and session, waits for the clients and hands both to a small function for the protocol in
 * question. The titler's callbacks keep a plain pointer to the container, so they share a flag
 * that is lowered on disposal and tested before the container is read.
 */
#include "app/state/small_fast_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/session_scope_providers.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/dodedov_chat/conversation_titler.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "utils/state/state_container.h"

#include <stdexcept>

namespace tallisk {

namespace {

// Whether the account's state still stands; the titler's calls outlive no container.
using Alive = std::shared_ptr<bool>;

// Gives null, so that no accumulator goes with the call, when there is no conversation id or the
// state is gone. The flag is tested before c is used, since c may dangle by then.
std::shared_ptr<SessionCostAccumulator> costOf(StateContainer* c, const Alive& alive, const QString& conversationId)
{
    if (conversationId.isEmpty() || !*alive)
        return nullptr;
    return c->read(sessionCostAccumulatorProvider(conversationId));
}

// The flag is tested before c is touched; a call made after disposal fails with an exception
// instead. The clients come once their provider has data, so an early call waits for the model to
// load.
Task<ChatClients> currentClients(StateContainer* c, Alive alive)
{
    if (!*alive)
        throw std::logic_error("the account's state is gone");
    ChatClients clients = co_await firstAsyncData(*c, smallFastChatClientsProvider);
    co_return clients;
}

// One auxiliary call charged to the conversation; send fails when the model has no client of
// the call's protocol.
template <typename Args, typename Send>
Task<QString> askAuxiliary(StateContainer* c, Alive alive, QString conversationId, AbortSignal signal, Send send)
{
    Args args;
    args.signal = std::make_shared<AbortSignal>(signal);
    // The titler gives up on a reply after this long; the call then ends with it.
    args.timeoutMs = ConversationTitler::kCallTimeoutMs;
    args.cost = costOf(c, alive, conversationId);
    if (!conversationId.isEmpty())
        args.sessionId = conversationId;
    // clients stays in this coroutine's frame until the reply is in, so the reference given to
    // send remains valid during the call.
    ChatClients clients = co_await currentClients(c, alive);
    const LlmResponse reply = co_await send(clients, std::move(args));
    co_return reply.content;
}

Task<QString> titleByOpenAi(StateContainer* c, Alive alive, Json messages, QString conversationId, AbortSignal signal)
{
    // The lambda owns the messages and is itself moved into the coroutine's frame, so they outlive
    // the wait for the clients.
    auto send = [messages = std::move(messages)](const ChatClients& clients, OpenAiClient::CallArgs args) {
        if (!clients.openAi)
            throw std::logic_error("no OpenAI-compatible auxiliary client");
        return clients.openAi->chatCompletionRaw(messages, std::move(args));
    };
    return askAuxiliary<OpenAiClient::CallArgs>(c, std::move(alive), std::move(conversationId), std::move(signal), std::move(send));
}

Task<QString> titleByVendor(StateContainer* c, Alive alive, RarudarudPack pack, QString conversationId, AbortSignal signal)
{
    auto send = [pack = std::move(pack)](const ChatClients& clients, RarudarudChatClient::CallArgs args) {
        if (!clients.rarudarud)
            throw std::logic_error("no messages-API auxiliary client");
        return clients.rarudarud->chatCompletion(pack, std::move(args));
    };
    return askAuxiliary<RarudarudChatClient::CallArgs>(c, std::move(alive), std::move(conversationId), std::move(signal), std::move(send));
}

} // namespace

const Provider<AsyncNotifier<ChatClients>> smallFastChatClientsProvider(
    QStringLiteral("smallFastChatClientsProvider"), [](StateContainer& c) {
        const std::optional<ModelOverrides> overrides = c.track(userSettingsModelOverridesProvider).value();
        return deriveAsync<ChatClients>(c.track(smallFastModelProvider).value(), [&](const std::optional<AiModel>& model) {
            // No model is a valid loaded result: it gives a value with both clients absent, not an
            // error, and a title call then fails in its send function.
            if (!model)
                return ChatClients{};
            return buildChatClients(*model, overrides, c.read(supabaseClientProvider));
        });
    });

const Provider<DefaultMessagePacker> smallFastMessagePackerProvider(
    QStringLiteral("smallFastMessagePackerProvider"), [](StateContainer& c) {
        const AsyncValue<std::optional<AiModel>>& model = c.track(smallFastModelProvider).value();
        const QString user = c.track(currentUserIdProvider).value().value_or(QString());
        // Two optionals lie inside each other: the outer one is empty while there is no loaded
        // value, the inner one when there is no auxiliary model. Either leaves loaded false, and
        // the packer is then chosen with a null model.
        const bool loaded = model.kind == AsyncValue<std::optional<AiModel>>::Kind::data && model.value && *model.value;
        return messagePackerFor(loaded ? &**model.value : nullptr, user);
    });

// The conversation's own accumulator, so that titles are charged where the turns are.
const ProviderFamily<std::shared_ptr<SessionCostAccumulator>, QString> sessionCostAccumulatorProvider(
    QStringLiteral("sessionCostAccumulatorProvider"),
    [](StateContainer& c, const QString& conversationId) { return c.read(sessionScopeProvider(conversationId))->costAccumulator; });

const Provider<std::shared_ptr<ConversationTitler>> conversationTitlerProvider(
    QStringLiteral("conversationTitlerProvider"), [](StateContainer& c) {
        // Shared with each callback, so the flag itself outlives this provider's value; a titler
        // still held elsewhere then sees false.
        auto alive = std::make_shared<bool>(true);
        c.onDispose([alive] { *alive = false; });
        StateContainer* container = &c;
        // Both calls are offered; each one fails when the auxiliary model has no client of its
        // protocol, which the titler takes as no title from that call.
        return std::make_shared<ConversationTitler>([container, alive] {
            TitleModelClients clients;
            clients.openAiCompletion = [container, alive](Json messages, QString id, AbortSignal signal) {
                return titleByOpenAi(container, alive, std::move(messages), std::move(id), std::move(signal));
            };
            clients.vendorCompletion = [container, alive](RarudarudPack pack, QString id, AbortSignal signal) {
                return titleByVendor(container, alive, std::move(pack), std::move(id), std::move(signal));
            };
            return clients;
        });
    });

} // namespace tallisk
