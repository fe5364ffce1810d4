#pragma once

#include "query_engine/ai_service.h"
#include "utils/token_budget.h"

#include <optional>

namespace tallisk {

// A conversation's token target and the counters of its current turn. A target stays in force
// for later turns until the user gives a new one or clears it.
class TurnTokenBudget {
public:
    // Before a turn: the target parsed from its prompt (none keeps the current one; 0 clears it)
    // and the session's output total so far.
    void snapshotForTurn(std::optional<qint64> parsedBudget, qint64 sessionOutputTokens);
    void clear() { budget_.reset(); }
    std::optional<qint64> currentTurnTokenBudget() const { return budget_; }
    qint64 turnOutputTokens(qint64 sessionOutputTokens) const { return sessionOutputTokens - turnStart_; }
    int continuationCount() const { return continuations_; }
    // What the loop does when the model stops: a nudge to continue, else none; a log line either way.
    std::optional<TokenBudgetDecision> check(qint64 turnOutputTokens);
    // The per-iteration usage attachment while a target above 0 is set.
    AttachmentPtr usageAttachment(qint64 sessionOutputTokens) const;

private:
    std::optional<qint64> budget_;
    qint64 turnStart_ = 0;
    int continuations_ = 0;
    BudgetTracker tracker_;
};

} // namespace tallisk
