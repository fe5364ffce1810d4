/*
 * Brings a permission request to its single answer and tracks the live requests of a conversation.
 * A request has two steps: a claim, which reserves the right to answer, and delivery, which
 * completes the future. resolveUsing and recheck must win the claim first, while an abort goes
 * straight to resolve and so overrides a claim still waiting for its answer. Settled listeners run
 * after delivery, and through one of them the queue drops the request.
 */
#include "utils/permissions/permission_request.h"

#include "utils/async/abort_signal.h"
#include "utils/permissions/permission_engine.h"

#include <stdexcept>

namespace tallisk {

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

QString permissionResponseSourceName(PermissionResponseSource source)
{
    switch (source) {
    case PermissionResponseSource::human:
        return QStringLiteral("human");
    case PermissionResponseSource::hook:
        return QStringLiteral("hook");
    case PermissionResponseSource::recheck:
        return QStringLiteral("recheck");
    case PermissionResponseSource::system:
        return QStringLiteral("system");
    case PermissionResponseSource::abort:
        break;
    }
    // Reached for abort and for a value that matches no enumerator.
    return QStringLiteral("abort");
}

QString permissionResponseSourceText(PermissionResponseSource source)
{
    return QStringLiteral("PermissionResponseSource.") + permissionResponseSourceName(source);
}

const PermissionResponse& PermissionResponse::abortResponse()
{
    // Values follow the field order of the struct: neither stopTurn, allowed nor userApproved is
    // set, and the final true is isCancelled.
    static const PermissionResponse response{PermissionResponseSource::abort, false, false, std::nullopt, false,
                                             QStringLiteral("[Request interrupted by user for tool use]"), true};
    return response;
}

PermissionRequest::PermissionRequest(Init init) : init_(std::move(init)) {}

PermissionRequest::~PermissionRequest()
{
    // The signal may outlive the request, so its callback is taken back here; an id of 0 means
    // none is registered.
    if (init_.signal && abortListener_)
        init_.signal->removeAbortListener(abortListener_);
}

std::shared_ptr<PermissionRequest> PermissionRequest::create(Init init)
{
    std::shared_ptr<PermissionRequest> request(new PermissionRequest(std::move(init)));
    request->log(QStringLiteral("created"));
    if (request->init_.signal) {
        // The signal must not keep the request alive. The weak pointer also needs an existing
        // shared owner, so registration happens here and not in the constructor.
        const std::weak_ptr<PermissionRequest> weak = request;
        // For a signal that already fired, onAbort runs within this call, while abortListener_ is
        // still 0 and resolve has nothing to remove.
        request->abortListener_ = request->init_.signal->addAbortListener([weak] {
            if (const auto self = weak.lock())
                self->onAbort();
        });
    }
    return request;
}

void PermissionRequest::log(const QString& event) const
{
    if (!init_.log)
        return;
    // A throwing log callback must not interrupt a claim or a delivery.
    try {
        init_.log(QStringLiteral("[permission] request=") + init_.id + QStringLiteral(" tool=") + init_.toolName +
                  QStringLiteral(" agent=") + init_.agentId.value_or(QStringLiteral("main")) + u' ' + event);
    } catch (...) {
    }
}

bool PermissionRequest::claim()
{
    if (claimed_)
        return false;
    claimed_ = true;
    log(QStringLiteral("claimed"));
    return true;
}

// Does not ask for a claim, so whoever calls it first wins. It sets the claim itself, so that a
// later responder or recheck cannot take it.
void PermissionRequest::resolve(const PermissionResponse& response)
{
    if (isDelivered())
        return;
    claimed_ = true;
    if (init_.signal && abortListener_) {
        init_.signal->removeAbortListener(abortListener_);
        abortListener_ = 0;
    }
    // Stored before the future completes, so code resumed by the future already finds delivered()
    // filled.
    delivered_ = response;
    completer_.complete(response);
    log(QStringLiteral("delivered allow=") + boolText(response.allowed) + QStringLiteral(" human=") +
        boolText(response.userApproved) + QStringLiteral(" abort=") + boolText(response.isCancelled) +
        QStringLiteral(" stop=") + boolText(response.stopTurn));
    // Moved out first, so the loop walks a list nobody else can change. A listener added meanwhile
    // runs at once, because the request is already delivered.
    std::vector<std::function<void()>> listeners = std::move(settledListeners_);
    settledListeners_.clear();
    for (const auto& listener : listeners) {
        try {
            listener();
        } catch (...) {
            log(QStringLiteral("settled listener failed"));
        }
    }
}

void PermissionRequest::onAbort() { resolve(PermissionResponse::abortResponse()); }

// Takes the claim before asking, so a second responder returns without being called. An exception
// from the responder becomes a refusal from the system source.
Task<void> PermissionRequest::resolveUsing(Responder responder)
{
    co_await scope_.enter();
    if (!claim())
        co_return;
    std::optional<PermissionResponse> answer;
    QString failure;
    try {
        answer = co_await responder();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (answer) {
        // The signal may have fired during the wait. If its listener has already delivered the
        // abort, this resolve does nothing.
        if (init_.signal && init_.signal->isAborted())
            resolve(PermissionResponse::abortResponse());
        else
            resolve(*answer);
        co_return;
    }
    // allowed keeps its default of false, so a failure can never grant the call.
    PermissionResponse failed;
    failed.source = PermissionResponseSource::system;
    failed.message = QStringLiteral("Permission approval failed: ") + failure;
    resolve(failed);
}

Task<void> PermissionRequest::recheck()
{
    if (claimed_ || !init_.recheckDecision)
        co_return;
    // Calls during a running check start no second one; however many come, they add a single
    // further pass.
    if (isChecking_) {
        recheckPending_ = true;
        co_return;
    }
    co_await scope_.enter();
    isChecking_ = true;
    try {
        while (true) {
            // Cleared before the wait, so a call arriving during it is seen by the loop condition
            // afterwards.
            recheckPending_ = false;
            const PermissionOutcome outcome = co_await init_.recheckDecision();
            log(QStringLiteral("rechecked decision=") + permissionDecisionKindName(outcome.decision));
            if (const auto* allow = std::get_if<PermissionAllow>(&outcome.decision)) {
                // Someone else may have claimed the request while the check was running; their
                // answer then stands.
                if (!claim())
                    break;
                PermissionResponse response;
                response.source = PermissionResponseSource::recheck;
                response.allowed = true;
                // An allow without changed input passes on the input the request was made with.
                response.updatedInput = allow->updatedInput ? allow->updatedInput : std::optional<Json>(std::in_place, init_.input);
                resolve(response);
                break;
            }
            // Any outcome but an allow leaves the request open for the user. The loop repeats only
            // if another recheck was asked for and nobody has claimed it.
            if (!(recheckPending_ && !claimed_))
                break;
        }
    } catch (...) {
    }
    // Also reached after a failed check, so a later recheck can start.
    isChecking_ = false;
}

// Once delivered, the listener is called at once and not stored.
void PermissionRequest::addSettledListener(std::function<void()> listener)
{
    if (isDelivered()) {
        listener();
        return;
    }
    settledListeners_.push_back(std::move(listener));
}

void PermissionRequestQueue::add(const std::shared_ptr<PermissionRequest>& request)
{
    if (disposed_) {
        // A disposed queue answers with the abort response, so the caller is not left waiting.
        request->onAbort();
        return;
    }
    for (const auto& [id, live] : live_) {
        if (id != request->id())
            continue;
        // Adding the same object again is harmless; a different one under a live id throws.
        if (live == request)
            return;
        throw std::logic_error("Duplicate live permission request: " + request->id().toStdString());
    }
    if (request->isDelivered())
        return;
    live_.emplace_back(request->id(), request);
    // The queue keeps the request alive; the listener must not.
    const std::weak_ptr<PermissionRequest> weak = request;
    // Expires with the queue, which tells the listener whether its captured this may still be
    // used.
    const std::weak_ptr<int> alive = alive_;
    request->addSettledListener([this, weak, alive] {
        if (alive.expired())
            return;
        const auto self = weak.lock();
        for (auto it = live_.begin(); it != live_.end(); ++it) {
            if (it->second.get() == self.get()) {
                live_.erase(it);
                break;
            }
        }
    });
    request->log(QStringLiteral("queued"));
}

// Returns a copy, since settling a request erases it from live_ while callers loop over the
// result.
std::vector<std::shared_ptr<PermissionRequest>> PermissionRequestQueue::requests() const
{
    std::vector<std::shared_ptr<PermissionRequest>> out;
    for (const auto& entry : live_)
        out.push_back(entry.second);
    return out;
}

void PermissionRequestQueue::recheck()
{
    for (const auto& request : requests())
        request->recheck().detach("permission recheck");
}

void PermissionRequestQueue::cancelAll()
{
    for (const auto& request : requests())
        request->onAbort();
}

void PermissionRequestQueue::dispose()
{
    // Set before cancelling, so a request that a listener adds in the meantime is aborted too.
    disposed_ = true;
    cancelAll();
}

} // namespace tallisk
