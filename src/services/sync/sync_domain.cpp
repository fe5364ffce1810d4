/*
 * Turns the sync enums and a domain's result into fixed text. syncDomainName gives the bare name
 * and toString puts the type before it, so memory becomes "SyncDomain.memory". The names are
 * written out by hand, so renaming an enumerator leaves its text as it was.
 */
#include "services/sync/sync_domain.h"

namespace tallisk {

QString syncDomainName(SyncDomain domain)
{
    switch (domain) {
    case SyncDomain::dodedovChat:
        return QStringLiteral("dodedovChat");
    case SyncDomain::friendChat:
        return QStringLiteral("friendChat");
    case SyncDomain::dictionary:
        return QStringLiteral("dictionary");
    case SyncDomain::memory:
        return QStringLiteral("memory");
    case SyncDomain::agentMemory:
        return QStringLiteral("agentMemory");
    case SyncDomain::projectFiles:
        return QStringLiteral("projectFiles");
    case SyncDomain::generic:
        return QStringLiteral("generic");
    }
    // Reached by a value outside the enum, such as a bad cast; with no default case, a compiler
    // can warn when a new enumerator is left out.
    return {};
}

QString toString(SyncDomain domain) { return QStringLiteral("SyncDomain.") + syncDomainName(domain); }

QString toString(SyncPriority priority)
{
    switch (priority) {
    case SyncPriority::low:
        return QStringLiteral("SyncPriority.low");
    case SyncPriority::normal:
        return QStringLiteral("SyncPriority.normal");
    case SyncPriority::high:
        return QStringLiteral("SyncPriority.high");
    }
    return {};
}

QString toString(GenericPushResult result)
{
    switch (result) {
    case GenericPushResult::uploaded:
        return QStringLiteral("GenericPushResult.uploaded");
    case GenericPushResult::queued:
        return QStringLiteral("GenericPushResult.queued");
    case GenericPushResult::error:
        return QStringLiteral("GenericPushResult.error");
    }
    return {};
}

QString DomainSyncResult::toString() const
{
    // The three-argument arg fills the places in one pass, so a "%1" inside the error text stays
    // as it is. skippedResult() prints "DomainSyncResult(ok: false, skipped: true, error: null)".
    return QStringLiteral("DomainSyncResult(ok: %1, skipped: %2, error: %3)")
        .arg(ok ? QStringLiteral("true") : QStringLiteral("false"), skipped ? QStringLiteral("true") : QStringLiteral("false"),
             error.value_or(QStringLiteral("null")));
}

} // namespace tallisk
