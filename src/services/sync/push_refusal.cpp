#include "services/sync/push_refusal.h"

#include "platform/backend/backend_error.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/stores/pending_op_store.h"
#include "utils/error.h"
#include "utils/exception_text.h"

namespace tallisk {

bool isTransientPushError(const std::exception& error)
{
    const auto* backend = dynamic_cast<const BackendError*>(&error);
    if (!backend || backend->kind != BackendError::Kind::Rest)
        return true;
    // The server failed, not the row: a 5xx (its database unreachable, an internal error, a
    // gateway's page without a code), a time-out or a rate limit is tried again later.
    if (backend->status >= 500 || backend->status == 408 || backend->status == 429)
        return true;
    if (backend->code.startsWith(QLatin1Char('5')))
        return true;
    // A transaction that lost a race with another: the same write goes through when sent again.
    return backend->code == QLatin1String("40001") || backend->code == QLatin1String("40P01");
}

namespace {

// What the backend's refusal says of the change, for the user; none for a failure that passes.
std::optional<PushRefusal::Reason> refusalReason(std::exception_ptr failure, const FailedSend& send)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        throw;
    } catch (const SetAsideConflictError&) {
        return PushRefusal::Reason::kept;
    } catch (const BackendError& e) {
        if (isServerDiskFull(e))
            return PushRefusal::Reason::serverFull;
        // Too large for the backend: the same bytes sent again are refused again.
        if (e.kind != BackendError::Kind::Network && e.status == 413)
            return send.waitsWhenTooLarge ? PushRefusal::Reason::kept : PushRefusal::Reason::tooLarge;
        if (isRefusedForGood(e))
            return e.status == 403 || e.status == 409 || e.code == QLatin1String("42501") ? PushRefusal::Reason::notOwner : PushRefusal::Reason::notAccepted;
        if (isTransientPushError(e))
            return std::nullopt;
        return PushRefusal::Reason::kept;
    } catch (const std::exception& e) {
        if (isTransientPushError(e))
            return std::nullopt;
        return PushRefusal::Reason::kept;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

Task<std::optional<PushRefusal>> settleFailedSend(PendingOpStore& outbox, std::exception_ptr failure, FailedSend send, PushRefusalNotice tell)
{
    const std::optional<PushRefusal::Reason> reason = refusalReason(failure, send);
    std::optional<PushRefusal> refusal;
    if (reason)
        refusal = PushRefusal{send.table, send.rowId, exceptionText(failure), *reason, send.itemName};
    if (refusal && refusal->leftOutbox())
        co_await outbox.deletePending(send.opId);
    else if (send.countAttempt)
        co_await outbox.bumpAttempts(send.opId);
    if (!refusal)
        co_return refusal;
    Diagnostics::record(QStringLiteral("sync.push_rejected"), Json{{"table", send.table},
                                                                  {"row_id", send.rowId},
                                                                  {"stage", send.stage},
                                                                  {"user_id", send.userId},
                                                                  {"message", refusal->message},
                                                                  {"left_outbox", refusal->leftOutbox()}});
    if (tell)
        tell(*refusal);
    co_return refusal;
}

} // namespace tallisk
