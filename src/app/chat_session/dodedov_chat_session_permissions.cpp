// The permission, question and hook-prompt cards of a conversation's controller.
#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/settings_providers.h"
#include "feature_flags.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/state/session_scope.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

namespace tallisk {

namespace {

// deny picks one of these four texts by two facts: whether the request has an agent id and whether
// the user gave feedback. This one goes with stopTurn, so the words to the model and the end of
// the turn agree.
const QString kDenyMainStop = QStringLiteral(
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string "
    "was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.");
// Ends in a line break because deny puts the trimmed feedback straight after it.
const QString kDenyMainFeedback = QStringLiteral(
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string "
    "was NOT written to the file). To tell you how to proceed, the user said:\n");
// For a request with an agent id: it asks for another approach instead of a stop, since deny
// leaves stopTurn false there.
const QString kDenySub = QStringLiteral(
    "Permission for this tool use was denied. The tool use was rejected (eg. if it was a file edit, the new_string was NOT "
    "written to the file). Try a different approach or report the limitation to complete your task.");
const QString kDenySubFeedback = QStringLiteral(
    "Permission for this tool use was denied. The tool use was rejected (eg. if it was a file edit, the new_string was NOT "
    "written to the file). The user said:\n");

// The order of the queue decides which request gets the card. A delivered request may still stand
// in the queue, so it is passed over; null means nobody waits for an answer.
std::shared_ptr<PermissionRequest> firstLive(const PermissionRequestQueue& queue)
{
    for (const std::shared_ptr<PermissionRequest>& r : queue.requests())
        if (!r->isDelivered())
            return r;
    return nullptr;
}

// The updates an always-allow answer applies: the ask's own, else the explanation's.
std::vector<PermissionUpdate> alwaysAllowUpdates(const PermissionRequest& request)
{
    // Throws std::bad_variant_access for a choice ask, so callers must have ruled that out: cardOf
    // returns before it gets here, and resolvePending checks the kind before allow runs.
    const auto& ask = std::get<PermissionAskConfirm>(request.ask());
    // An empty list of suggestions counts as none and falls through to the explanation.
    if (ask.suggestions && !ask.suggestions->empty())
        return *ask.suggestions;
    if (request.explanation())
        return request.explanation()->suggestions;
    return {};
}

// Builds the card from the request alone. The registry may be null, and then only the tool's
// display name stays unset.
PendingPermission cardOf(const PermissionRequest& request, const ToolRegistry* registry)
{
    PendingPermission card;
    card.requestId = request.id();
    card.toolName = request.toolName();
    card.inputJson = QString::fromStdString(request.input().dump());
    // A question returns early with its confirm fields at their defaults; the std::get further
    // down relies on that.
    if (const auto* choice = std::get_if<PermissionAskChoice>(&request.ask())) {
        card.kind = PendingPermission::Kind::choice;
        card.questions = choice->questions;
        return card;
    }
    const auto& ask = std::get<PermissionAskConfirm>(request.ask());
    card.commandDescription = ask.description;
    card.isSubagent = request.agentId().has_value();
    card.title = ask.title;
    card.description = ask.message;
    card.shownDescription = ask.shownMessage;
    card.confirmLabel = ask.confirmLabel.value_or(QString());
    card.cancelLabel = ask.cancelLabel.value_or(QString());
    card.destructive = ask.destructive;
    if (const auto& e = request.explanation()) {
        // Whatever is neither high nor medium is shown as low.
        card.riskLevel = e->riskLevel == RiskLevel::high     ? QStringLiteral("high")
                         : e->riskLevel == RiskLevel::medium ? QStringLiteral("medium")
                                                             : QStringLiteral("low");
        card.reason = e->message;
        card.suggestionText = e->suggestionText;
        card.shownReason = e->shownMessage;
        card.shownSuggestion = e->shownSuggestion;
    }
    card.filePath = request.path();
    card.planFilePath = ask.planFilePath;
    // The same function feeds allow, so the updates the user sees on the card are the ones an
    // always-allow starts from.
    card.suggestions = alwaysAllowUpdates(request);
    card.planApprovals = ask.extraChoices;
    if (ask.typed)
        card.typedPhrase = ask.typed->phrase;
    if (registry)
        if (std::shared_ptr<AiTool> tool = registry->lookup(request.toolName()))
            card.toolDisplayName = tool->userFacingName(request.input());
    return card;
}

// Shared by both responders, so that an allowed answer carries the human source and the approval
// flag whichever way it was given.
PermissionResponse humanAllow(Json input)
{
    PermissionResponse r;
    r.source = PermissionResponseSource::human;
    r.allowed = true;
    r.userApproved = true;
    r.updatedInput = std::move(input);
    return r;
}

// Applies the suggested updates one after the other, then allows.
Task<PermissionResponse> alwaysAllowResponder(std::shared_ptr<PermissionUpdateApplier> applier, std::vector<PermissionUpdate> updates,
                                              QString sessionId, Json input)
{
    // Each update is awaited before the next begins. Without an applier the updates are skipped
    // and the call is still allowed; if an update throws, no allow is returned. The parameters are
    // values, so the coroutine owns them while it is suspended.
    for (PermissionUpdate& update : updates)
        if (applier)
            co_await applier->applyRuntime(update, sessionId);
    co_return humanAllow(std::move(input));
}

// Wraps an answer that is ready at once in a Task, the form a responder has to return.
Task<PermissionResponse> allowResponder(Json input) { co_return humanAllow(std::move(input)); }

} // namespace

// Also true while a request waits for its card to show, because it looks at the queue and not at
// the published state.
bool DodedovChatSessionController::hasLivePermissionRequest() const { return firstLive(scope_->permissionRequests) != nullptr; }

// Queues the request, gets its card shown when its turn comes, and then waits for whichever answer
// settles it: allow, deny, or a cancel of the queue.
Task<PermissionResponse> DodedovChatSessionController::handlePermissionRequest(std::shared_ptr<PermissionRequest> request)
{
    // With no controller to show a card, the request is aborted on the spot. The dereference
    // relies on onAbort having settled it.
    if (!isAlive()) {
        request->onAbort();
        co_return *request->delivered();
    }
    scope_->permissionRequests.add(request);
    // A request handed in a second time gets no second listener and no second card step; that call
    // only waits for the same response.
    if (!request->isDelivered() && !handledRequests_.contains(request)) {
        handledRequests_.insert(request);
        // The listener can run after the controller is gone. It holds the flag by shared pointer
        // and touches nothing of this before reading it.
        std::shared_ptr<bool> alive = aliveFlag_;
        // Used only to compare identity. A shared pointer here would let the request keep itself
        // alive through its own listener.
        PermissionRequest* raw = request.get();
        request->addSettledListener([this, alive, raw] {
            if (!*alive)
                return;
            // Both sets are emptied of the request before the refresh, which then moves on to the
            // next live request in the queue.
            std::erase_if(handledRequests_, [raw](const auto& r) { return r.get() == raw; });
            std::erase_if(shownRequests_, [raw](const auto& r) { return r.get() == raw; });
            refreshPermissionProjection();
        });
        // The waiting time counts from here, even before the card can show.
        refreshPermissionProjection();
        // The card is held back until pending transcript writes are through. The request may be
        // settled or the controller may end during this wait, hence the second check after it.
        co_await waitForPersist();
        if (isAlive() && !request->isDelivered()) {
            shownRequests_.insert(request);
            refreshPermissionProjection();
        }
    }
    const SharedFuture<PermissionResponse> response = request->response();
    co_return co_await response;
}

// Derives the card and the waiting clock afresh from the queue, so it can be called after any
// change: a new request, a settled one, or one that may now be shown.
void DodedovChatSessionController::refreshPermissionProjection()
{
    if (!isAlive())
        return;
    const std::shared_ptr<PermissionRequest> head = firstLive(scope_->permissionRequests);
    if (head) {
        // Started once and left running while any request is live, so overlapping asks count as
        // one span. Asks arriving at 0 s and 3 s, answered at 5 s and 9 s, give 9000 ms, not 5 s
        // plus 6 s.
        if (!permissionWaitStartedAt_)
            permissionWaitStartedAt_ = QDateTime::currentDateTimeUtc();
        // A head that may not show yet falls through to the end, where a card left from an earlier
        // request is cleared.
        if (shownRequests_.contains(head)) {
            std::shared_ptr<ToolRegistry> registry;
            // A registry that is still loading or failed costs the card only its display name, so
            // the error is swallowed.
            try {
                const AsyncValue<std::shared_ptr<ToolRegistry>>& loaded = container_.read(toolRegistryProvider(sessionId_)).value();
                if (loaded.value)
                    registry = *loaded.value;
            } catch (...) {
            }
            publish({.pendingPermission = cardOf(*head, registry.get())});
            return;
        }
    } else if (permissionWaitStartedAt_) {
        // The last live request is gone: the span is added to the turn's total, which
        // applyTurnDuration later takes off the turn's time.
        permissionWaitMs_ += permissionWaitStartedAt_->msecsTo(QDateTime::currentDateTimeUtc());
        permissionWaitStartedAt_.reset();
    }
    if (state_->pendingPermission)
        publish({.clearPendingPermission = true});
}

// The gate for every answer from the user. The id must be that of the card on show, so a late
// click on a card that has been replaced finds nothing.
std::shared_ptr<PermissionRequest> DodedovChatSessionController::answerable(const QString& requestId) const
{
    if (!isAlive() || !state_->pendingPermission || state_->pendingPermission->requestId != requestId)
        return nullptr;
    // The published card can lag behind the queue. A request that is delivered, or claimed by an
    // answer still being worked out, is refused, so a double click has no second effect.
    for (const std::shared_ptr<PermissionRequest>& r : scope_->permissionRequests.requests())
        if (r->id() == requestId && !r->isDelivered() && !r->isClaimed())
            return r;
    return nullptr;
}

// Lays "confirmed" and the given extra keys over the request's own input. Extra keys win over
// both, and the request's own keys are not filtered.
Json DodedovChatSessionController::approvedInput(const PermissionRequest& request, const Json& extra) const
{
    Json input = request.input().is_object() ? request.input() : Json::object();
    // A tool whose schema admits no other keys would refuse the whole call for an unknown one.
    Json schema;
    try {
        const AsyncValue<std::shared_ptr<ToolRegistry>>& registry = container_.read(toolRegistryProvider(sessionId_)).value();
        if (registry.value && *registry.value)
            if (std::shared_ptr<AiTool> tool = (*registry.value)->lookup(request.toolName()))
                schema = tool->parametersSchema();
    } catch (...) {
    }
    // Only a literal false makes the schema strict; a missing key or a nested schema there leaves
    // it open. If the registry could not be read, the schema is null and nothing is dropped.
    const bool strict = schema.is_object() && schema.value("additionalProperties", Json(true)) == Json(false);
    const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
    Json all = Json{{"confirmed", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        all[it.key()] = it.value();
    // With a strict schema that lists only "command" and "confirmed", "confirmed" is added and
    // "accept_feedback" is dropped. With an open schema both go in.
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!strict || (properties.is_object() && properties.contains(it.key())))
            input[it.key()] = it.value();
    return input;
}

// Answers a confirm card; a question card or an outdated id is ignored. A deny is settled right
// here, while an allow goes on as a task because its updates are awaited.
void DodedovChatSessionController::resolvePending(ConfirmPendingChoice choice, const QString& requestId, std::optional<QString> editedRuleContent,
                                                  std::optional<QString> editedPlan, std::optional<QString> acceptFeedback,
                                                  std::optional<QString> typedPhrase)
{
    const std::shared_ptr<PermissionRequest> request = answerable(requestId);
    if (!request || !std::holds_alternative<PermissionAskConfirm>(request->ask()))
        return;
    if (choice == ConfirmPendingChoice::deny) {
        deny(request, std::nullopt);
        return;
    }
    // A card that asks for a typed phrase is confirmed only with it, and never for always.
    Json typed = Json::object();
    if (const auto& wanted = std::get<PermissionAskConfirm>(request->ask()).typed) {
        // The phrase is looked up without its outer spaces. A miss returns before anything is
        // claimed, so the card stays and can be answered again.
        const QString text = typedPhrase.value_or(QString()).trimmed();
        if (choice != ConfirmPendingChoice::allowOnce || !wanted->accepted.contains(text))
            return;
        // The phrase travels to the tool under the argument the ask names. It passes through
        // approvedInput, so a strict schema has to list that argument.
        typed[wanted->argument.toStdString()] = text.toStdString();
    }
    const bool always = choice == ConfirmPendingChoice::alwaysAllow;
    // Everything is captured by value, since the task can go on after this call has returned and
    // its parameters are gone.
    tasks_.spawn([this, request, always, editedRuleContent, editedPlan, acceptFeedback, typed] {
        return allow(request, always, editedRuleContent, editedPlan, acceptFeedback, typed);
    }, "chat permission allow");
}

Task<void> DodedovChatSessionController::allow(std::shared_ptr<PermissionRequest> request, bool always, std::optional<QString> editedRuleContent,
                                               std::optional<QString> editedPlan, std::optional<QString> acceptFeedback, Json typed)
{
    Json extra = typed.is_object() ? typed : Json::object();
    if (editedPlan)
        extra["edited_plan"] = editedPlan->toStdString();
    // Blank feedback is left out, whereas an edited plan is passed on even when it is empty.
    if (acceptFeedback && !acceptFeedback->trimmed().isEmpty())
        extra["accept_feedback"] = acceptFeedback->trimmed().toStdString();
    const Json input = approvedInput(*request, extra);
    PermissionRequest::Responder responder;
    if (always) {
        std::vector<PermissionUpdate> updates = alwaysAllowUpdates(*request);
        // The user's edit replaces the content of allow rules for this very tool only. An edit of
        // " npm test " stores "npm test" in them; rules for another tool or another behavior keep
        // their content, and a blank edit changes nothing.
        const QString edited = editedRuleContent.value_or(QString()).trimmed();
        const std::string tool = request->toolName().toStdString();
        if (!edited.isEmpty())
            for (PermissionUpdate& update : updates)
                if (auto* add = std::get_if<AddRulesUpdate>(&update); add && add->behavior == "allow")
                    for (PermissionRule& rule : add->rules)
                        if (rule.toolName == tool)
                            rule.ruleContent = edited.toStdString();
        std::shared_ptr<PermissionUpdateApplier> applier;
        // Without an applier the answer still allows this one call, but no rule is applied.
        try {
            applier = container_.read(permissionUpdateApplierProvider);
        } catch (...) {
        }
        responder = [applier, updates, id = sessionId_, input] { return alwaysAllowResponder(applier, updates, id, input); };
    } else {
        responder = [input] { return allowResponder(input); };
    }
    co_await request->resolveUsing(responder);
}

// Like an allow, but the answer also names the permission mode to go on with. It bypasses
// approvedInput, so the keys reach the tool unfiltered.
void DodedovChatSessionController::resolvePlanApproval(const PlanExitApproval& approval, std::optional<QString> acceptFeedback,
                                                       std::optional<QString> editedPlan, const QString& requestId)
{
    std::shared_ptr<PermissionRequest> request = answerable(requestId);
    if (!request || request->toolName() != u"ExitPlanMode" || !std::holds_alternative<PermissionAskConfirm>(request->ask()))
        return;
    const auto& choices = std::get<PermissionAskConfirm>(request->ask()).extraChoices;
    // Only a mode the ask itself offered is taken; the comparison looks at the mode and at nothing
    // else in the approval.
    if (std::none_of(choices.begin(), choices.end(), [&](const PlanExitApproval& c) { return c.mode == approval.mode; }))
        return;
    // Checked again at the moment of the answer, even if the ask offered the mode: both the
    // general switch and the session's own must allow it.
    if (approval.mode == PermissionMode::bypassPermissions && (!isBypassPermissionsEnabled() || !scope_->isBypassPermissionsModeAvailable()))
        return;
    // The plan tool reads these keys whatever its schema says, so none is stripped here.
    Json input = request->input().is_object() ? request->input() : Json::object();
    input["confirmed"] = true;
    input["mode_choice"] =
        approval.mode == PermissionMode::defaultMode ? std::string("default") : permissionModeValueName(approval.mode).toStdString();
    if (editedPlan)
        input["edited_plan"] = editedPlan->toStdString();
    if (acceptFeedback && !acceptFeedback->trimmed().isEmpty())
        input["accept_feedback"] = acceptFeedback->trimmed().toStdString();
    PermissionRequest::Responder responder = [input] { return allowResponder(input); };
    tasks_.spawn([request, responder] { return request->resolveUsing(responder); }, "plan approval");
}

// Settles a refusal at once, for confirm cards and questions alike.
void DodedovChatSessionController::deny(const std::shared_ptr<PermissionRequest>& request, std::optional<QString> feedback)
{
    // The claim comes first, so that of two competing answers only one goes on.
    if (!request->claim())
        return;
    // Feedback of nothing but spaces counts as none, which for the main agent turns the refusal
    // into a full stop.
    if (feedback && feedback->trimmed().isEmpty())
        feedback.reset();
    const bool subagent = request->agentId().has_value();
    PermissionResponse r;
    r.source = PermissionResponseSource::human;
    r.allowed = false;
    if (subagent)
        r.message = feedback ? kDenySubFeedback + feedback->trimmed() : kDenySub;
    else
        r.message = feedback ? kDenyMainFeedback + feedback->trimmed() : kDenyMainStop;
    // For the main agent, a bare refusal ends the turn, while "use tabs" as feedback lets the
    // model carry on with that advice. A subagent's refusal never ends the turn.
    r.stopTurn = !subagent && !feedback;
    // Settled before cancelAll goes through the queue, so that this request already has its own
    // answer by then.
    request->resolve(r);
    if (r.stopTurn)
        scope_->permissionRequests.cancelAll();
}

void DodedovChatSessionController::rejectPendingWithReason(const QString& reason, const QString& requestId)
{
    const std::shared_ptr<PermissionRequest> request = answerable(requestId);
    if (request && std::holds_alternative<PermissionAskConfirm>(request->ask()))
        deny(request, reason);
}

// Sends the chosen answers back as part of the tool's input. No "confirmed" key is added here, and
// annotations go in only as a non-empty object.
void DodedovChatSessionController::submitChoice(const Json& answers, const QString& requestId, const Json& annotations)
{
    const std::shared_ptr<PermissionRequest> request = answerable(requestId);
    if (!request || !std::holds_alternative<PermissionAskChoice>(request->ask()))
        return;
    Json input = request->input().is_object() ? request->input() : Json::object();
    input["answers"] = answers;
    if (annotations.is_object() && !annotations.empty())
        input["annotations"] = annotations;
    PermissionRequest::Responder responder = [input] { return allowResponder(input); };
    tasks_.spawn([request, responder] { return request->resolveUsing(responder); }, "chat question answer");
}

// Dismissing a question is a refusal without feedback, so in the main agent it also ends the turn
// and cancels the other waiting requests.
void DodedovChatSessionController::dismissChoice(const QString& requestId)
{
    const std::shared_ptr<PermissionRequest> request = answerable(requestId);
    if (request && std::holds_alternative<PermissionAskChoice>(request->ask()))
        deny(request, std::nullopt);
}

// --- hook prompts, one at a time

Task<std::optional<QString>> DodedovChatSessionController::handleHookPrompt(HookPromptRequest request)
{
    co_await tasks_.enter();
    // Prompts form a chain in which each waits for the one before. The tail is read and replaced
    // without a suspension in between, so of A, B and C, B waits on A and C on B.
    const std::shared_ptr<Completer<void>> previous = hookPromptTail_;
    auto mine = std::make_shared<Completer<void>>();
    hookPromptTail_ = mine;
    const SharedFuture<void> before = previous->future();
    // A failure of the prompt before must not keep this one from its turn.
    try {
        co_await before;
    } catch (...) {
    }
    std::optional<QString> answer;
    if (isAlive()) {
        // The member is a copy that shares its result with this local: answerHookPrompt completes
        // the member, and the future awaited below receives it.
        Completer<std::optional<QString>> pending;
        pendingHookAnswer_ = pending;
        publish({.hookPrompt = std::optional<HookPromptRequest>(request)});
        const SharedFuture<std::optional<QString>> chosen = pending.future();
        answer = co_await chosen;
        pendingHookAnswer_.reset();
        publish({.clearHookPrompt = true});
    }
    // Reached also when the controller is no longer alive and no prompt was shown; otherwise the
    // prompts behind this one would wait forever.
    mine->complete();
    co_return answer;
}

// Does nothing when no prompt is open or it already has its answer. An empty key is an answer too:
// it closes the prompt with no choice.
void DodedovChatSessionController::answerHookPrompt(std::optional<QString> key)
{
    if (pendingHookAnswer_ && !pendingHookAnswer_->isCompleted())
        pendingHookAnswer_->complete(std::move(key));
}

} // namespace tallisk
