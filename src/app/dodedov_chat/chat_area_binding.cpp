/*
 * Creates a chat area and ties it to the state of one conversation. makeBoundChatArea first fills
 * the options with callbacks that read the providers when asked, then constructs the area,
 * subscribes it to changes and binds it to the chat state. Tools come later from a detached task,
 * because their registry loads asynchronously. A rewind request is shared by the message rows that
 * set it, the source that offers its card and the callback that clears it. The callbacks refer to
 * the container without owning it, so it has to outlive the area.
 */
#include "app/dodedov_chat/chat_area_binding.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/cards/bash_tool_card.h"
#include "app/dodedov_chat/cards/browser_tool_cards.h"
#include "app/dodedov_chat/chat_area_extras.h"
#include "app/dodedov_chat/cards/hook_prompt_card.h"
#include "app/dodedov_chat/lsp_recommendation_dialog.h"
#include "app/dodedov_chat/cards/mcp_elicitation_card.h"
#include "app/dodedov_chat/cards/permission_card.h"
#include "app/dodedov_chat/cards/question_card.h"
#include "app/dodedov_chat/cards/subagent_card.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/credits_providers.h"
#include "app/state/conversation/installed_conversation_sources.h"
#include "app/state/lsp_recommendation_providers.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "app/state/model_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "services/state/session_scope.h"
#include "tool.h"
#include "utils/async/task.h"
#include "utils/exception_text.h"
#include "utils/shell/shell_exec.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>

namespace tallisk {

ChatPendingCardSource chatPendingCards(StateContainer& container, std::function<std::optional<PendingRewind>()> rewind,
                                       std::function<void()> onRewindClosed)
{
    // Picks at most one card, in a fixed order: permission or choice, hook prompt, rewind,
    // elicitation. Each comes with a key and a function that builds the widget. That function
    // keeps its own copy of the request, since the state passed in may have changed by the time it
    // runs.
    return [&container, rewind = std::move(rewind), onRewindClosed = std::move(onRewindClosed)](
               const ChatState& state, const QString& conversationId) -> std::optional<ChatPendingCard> {
        if (const std::optional<PendingPermission>& p = state.pendingPermission) {
            // The request id is part of the key, so two requests of the same conversation get
            // different keys.
            const QString key = conversationId + u':' + p->requestId;
            if (p->kind == PendingPermission::Kind::choice)
                return ChatPendingCard{key, [&container, conversationId, p = *p]() -> QWidget* {
                                           return new QuestionChoiceCard(container, conversationId, p);
                                       }};
            return ChatPendingCard{key, [&container, conversationId, p = *p]() -> QWidget* {
                                       return new PermissionConfirmCard(container, conversationId, p);
                                   }};
        }
        if (const std::optional<HookPromptRequest>& h = state.hookPrompt) {
            return ChatPendingCard{QStringLiteral("hook-prompt-") + h->prompt, [&container, conversationId, h = *h]() -> QWidget* {
                                       return new HookPromptCard(h, [&container, conversationId](std::optional<QString> key) {
                                           // The chat state is looked up when the user answers,
                                           // not when the card is made; if there is none, the
                                           // answer is dropped.
                                           if (auto chat = container.read(chatStateProvider(conversationId)))
                                               chat->answerHookPrompt(std::move(key));
                                       });
                                   }};
        }
        // A busy chat hides the rewind card but keeps the request, so the card can appear once the
        // chat is idle. Without a rewind function this step is skipped.
        if (const std::optional<PendingRewind> r = rewind ? rewind() : std::nullopt; r && r->target && !state.isBusy) {
            return ChatPendingCard{r->target->uuid,
                                   [&container, r = *r, onRewindClosed]() -> QWidget* {
                                       // A missing callback is replaced by one that does nothing,
                                       // so the card gets one it can call.
                                       return new RewindCard(container, r, onRewindClosed ? onRewindClosed : [] {});
                                   }};
        }
        // The account's one elicitation: the card follows the controller by itself.
        if (std::shared_ptr<McpElicitationController> c = container.read(mcpElicitationControllerProvider); c && c->state())
            return ChatPendingCard{QStringLiteral("mcp-elicitation-card"), [c]() -> QWidget* { return new McpElicitationCard(c); }};
        return std::nullopt;
    };
}

ToolCardSources chatToolSources(const ToolRegistry* registry)
{
    // Static, so the pointer handed out below stays valid however long the sources are kept.
    static const BashToolCard bashCards;
    ToolCardSources s;
    s.registry = registry;
    // Browser tools are asked first, then Bash by its exact name; any other name is left to the
    // agent tools' lookup.
    s.cardBuilder = [](const QString& name) -> const ToolCardBuilder* {
        if (const ToolCardBuilder* browser = browserToolCardBuilder(name))
            return browser;
        return name == QLatin1String("Bash") ? &bashCards : agentToolCardBuilder(name);
    };
    s.browserHeader = &BrowserToolCards::buildCardHeader;
    s.browserFailureCard = &BrowserToolCards::browserFailureCard;
    return s;
}

namespace {

// The id and the area pointer are taken by value because the coroutine goes on after its caller
// has returned. The container is held by reference and must still exist when the registry arrives.
Task<void> installTools(StateContainer& container, QString conversationId, QPointer<DodedovChatArea> area)
{
    std::shared_ptr<ToolRegistry> registry;
    try {
        registry = co_await firstAsyncData(container, toolRegistryProvider(conversationId));
    } catch (const std::exception&) {
        co_return; // the conversation has no tools yet: the cards fall back to the plain row
    }
    // The area may have been deleted during the wait, in which case the QPointer is null. The
    // sources hold only a bare pointer to the registry, so the shared pointer is passed along with
    // them.
    if (area && registry)
        area->setTools(chatToolSources(registry.get()), registry);
}

// The new conversation's persona controller is replaced when invalidated: follow each one.
void followPersonaChoice(StateContainer& container, DodedovChatArea* area)
{
    // The lambda below is copied into the watch. With the connection behind a shared pointer, both
    // copies replace the same one.
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto follow = [&container, area, connection] {
        // Drops the link to the previous controller, which could otherwise go on refreshing the
        // area. On the first call there is nothing to disconnect, and this has no effect.
        QObject::disconnect(*connection);
        *connection = QObject::connect(container.read(dodedovChatSessionActivePersonaIdProvider(QString())).get(), &NotifierBase::changed,
                                       area, &DodedovChatArea::refreshPersonaChoice);
    };
    follow();
    // When the controller is replaced, the new one is connected first and the area refreshed
    // after, as the new choice may differ without any change signal of its own.
    container.watch(dodedovChatSessionActivePersonaIdProvider(QString()), area, [area, follow] {
        follow();
        area->refreshPersonaChoice();
    });
    container.watch(userSettingsEnabledPersonaIdsProvider, area, [area] { area->refreshPersonaChoice(); });
}

// The conversation's language server suggestion: taken out of its holder and offered once.
void followLspRecommendations(StateContainer& container, DodedovChatArea* area, const QString& conversationId)
{
    // A conversation that has no id yet has no suggestions to follow.
    if (conversationId.isEmpty())
        return;
    LspRecommendationHolder* holder = container.read(lspRecommendationProvider(conversationId)).get();
    const auto offer = [&container, area, holder] {
        const std::optional<LspPluginRecommendation> r = holder->value();
        if (!r)
            return;
        // Emptied before the dialog starts, so the same suggestion is not offered again. If this
        // set signals a change, offer runs once more, finds nothing and returns; the copy in r is
        // still there for the dialog.
        holder->set(std::nullopt);
        spawnDetached(showLspRecommendationDialog(QPointer<QWidget>(area), container, *r), "lsp recommendation");
    };
    QObject::connect(holder, &NotifierBase::changed, area, offer);
    // A suggestion that was already waiting before the connection was made would give no signal,
    // so it is looked for once here.
    offer();
}

} // namespace

DodedovChatArea* makeBoundChatArea(StateContainer& container, const QString& conversationId, ChatLinkHandlers links, QWidget* parent,
                                   const std::function<void(DodedovChatArea::Options&)>& customise)
{
    // The rewind the user asked for lives with the area; the card clears it when it closes.
    auto rewind = std::make_shared<std::optional<PendingRewind>>();
    // The callbacks are made before the area exists. They share this holder, which is filled after
    // construction; as long as it is null they skip the refresh.
    auto areaRef = std::make_shared<QPointer<DodedovChatArea>>();

    DodedovChatArea::Options o;
    o.conversationId = conversationId;
    // Copied before links is moved into the options, because the extras mounted at the end need it
    // too.
    const std::function<void(const QString&)> pushRoute = links.pushRoute;
    o.rows.links = std::move(links);
    o.rows.onShellBackground = [](const QString& toolCallId) { requestShellBackground(toolCallId); };
    o.onShellModeBackground = [] { requestShellBackground(QStringLiteral("bash-mode")); };
    o.rows.onCancelToolCall = [](const QString& toolCallId) { cancelToolCall(toolCallId); };
    o.rows.onRewind = [rewind, areaRef, conversationId](const MessagePtr& message) {
        // Only a user message can be the target of a rewind; for any other message the cast gives
        // null and the request is ignored.
        auto target = std::dynamic_pointer_cast<const UserMessage>(message);
        if (!target)
            return;
        *rewind = PendingRewind{conversationId, target};
        if (*areaRef)
            (*areaRef)->refreshPendingCard();
    };
    o.pendingCard = chatPendingCards(
        container, [rewind] { return *rewind; },
        [rewind, areaRef] {
            // Cleared at once, so that the queued refresh finds no rewind left to show.
            rewind->reset();
            // Out of the card's own click: refreshing deletes the card.
            if (QPointer<DodedovChatArea> a = *areaRef)
                QMetaObject::invokeMethod(a, [a] { if (a) a->refreshPendingCard(); }, Qt::QueuedConnection);
        });
    o.rows.makeSubagentCard = [&container](const ToolUseBlock& call, const std::optional<Json>& data) -> QWidget* {
        return new SubagentSummaryCard(container, call, data);
    };
    o.rows.mcpProgress = container.read(mcpProgressReporterProvider).get();
    // If the session scope cannot be read, the queue option keeps its default and the area is
    // still created.
    try {
        o.queue = container.read(sessionScopeProvider(conversationId))->commandQueue;
    } catch (const std::exception&) {
    }
    o.autoModeChecking = container.read(autoModeCheckingProvider(conversationId));
    // The empty state offers the persona of the next new conversation.
    StateContainer* c = &container;
    // The controller is read anew at each call, so a replaced one is picked up without rebuilding
    // the options.
    o.newConversationPersona = [c] { return c->read(dodedovChatSessionActivePersonaIdProvider(QString()))->value(); };
    o.enabledPersonas = [c] { return c->read(userSettingsEnabledPersonaIdsProvider).value(); };
    o.onPersonaSelected = [c](const QString& personaId) { c->read(dodedovChatSessionActivePersonaIdProvider(QString()))->select(personaId); };
    // The banners: the last balance known (kept while a read fails) and the auxiliary model's failure.
    o.balance = [c]() -> std::optional<double> {
        const AsyncValue<std::optional<CreditBalance>>& v = c->read(balanceStreamProvider).value();
        // Two levels can be empty: the outer when there is no value at all, the inner when the
        // value holds no balance.
        if (!v.value || !*v.value)
            return std::nullopt;
        return (*v.value)->credits;
    };
    o.smallFastError = [c]() -> std::optional<QString> {
        const AsyncValue<std::optional<AiModel>>& v = c->read(smallFastModelProvider).value();
        // Goes by the kind, so a model that is still loading shows no failure.
        if (v.kind != AsyncValue<std::optional<AiModel>>::Kind::error)
            return std::nullopt;
        return exceptionText(v.error);
    };
    // Runs after the defaults are set and before the options are moved away, so the caller can
    // replace any of them.
    if (customise)
        customise(o);
    auto* area = new DodedovChatArea(std::move(o), parent);
    *areaRef = area;
    // The area is the receiver, so Qt drops the connection when it is destroyed.
    QObject::connect(container.read(mcpElicitationControllerProvider).get(), &McpElicitationController::changed, area,
                     &DodedovChatArea::refreshPendingCard);
    mountChatAreaExtras(container, area, conversationId, pushRoute);
    followPersonaChoice(container, area);
    followLspRecommendations(container, area, conversationId);
    // The banner callbacks only read. These two watches tell the area to ask them again when the
    // balance or the model changes.
    container.watch(balanceStreamProvider, area, [area] { area->refreshBanners(); });
    container.watch(smallFastModelProvider, area, [area] { area->refreshBanners(); });
    spawnDetached(installTools(container, conversationId, area), "chat area tools");
    bindChatArea(*area, *container.read(chatStateProvider(conversationId)));
    return area;
}

} // namespace tallisk
