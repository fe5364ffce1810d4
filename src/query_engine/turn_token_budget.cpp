/*
 * Keeps a token target across turns and measures each turn against it. snapshotForTurn has to run
 * before a turn, because both the turn's output and the continuation count start from there; check
 * then turns the tracker's verdict into a nudge or a stop.
 */
#include "query_engine/turn_token_budget.h"

#include "types/attachment.h"

namespace tallisk {

void TurnTokenBudget::snapshotForTurn(std::optional<qint64> parsedBudget, qint64 sessionOutputTokens)
{
    // No value keeps the current target, while zero or a negative one removes it.
    if (parsedBudget)
        budget_ = *parsedBudget > 0 ? parsedBudget : std::nullopt;
    turnStart_ = sessionOutputTokens;
    continuations_ = 0;
    // A fresh tracker keeps the gains of one turn from counting as diminishing returns in the
    // next.
    tracker_ = BudgetTracker{};
}

std::optional<TokenBudgetDecision> TurnTokenBudget::check(qint64 turnOutputTokens)
{
    const TokenBudgetCheck c = checkTokenBudget(tracker_, budget_, turnOutputTokens);
    if (c.shouldContinue()) {
        ++continuations_;
        return TokenBudgetDecision{c.message,
                                   QStringLiteral("  token budget continuation #%1: %2% (%3 / %4)")
                                       .arg(continuations_)
                                       .arg(c.pct)
                                       .arg(c.turnTokens)
                                       .arg(c.budget)};
    }
    // Nothing to report, for example without a target or when the turn was never nudged.
    if (!c.completion)
        return std::nullopt;
    return TokenBudgetDecision{std::nullopt,
                               QStringLiteral("  token budget stop: ")
                                   + (c.completion->diminishingReturns ? QStringLiteral("diminishing returns at ") : QString())
                                   + QStringLiteral("%1% (%2 continuation(s))").arg(c.completion->pct).arg(c.completion->continuationCount)};
}

AttachmentPtr TurnTokenBudget::usageAttachment(qint64 sessionOutputTokens) const
{
    if (!budget_ || *budget_ <= 0)
        return nullptr;
    return std::make_shared<OutputTokenUsageAttachment>(turnOutputTokens(sessionOutputTokens), sessionOutputTokens, budget_);
}

} // namespace tallisk
