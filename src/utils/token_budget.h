#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

// "1.5" with "k" is 1,500: the number times the suffix's multiplier (k, m, b in any case),
// rounded half away from zero. Callers pass only what their budget patterns admit.
qint64 parseBudgetMatch(const QString& number, const QString& suffix);
// Digits grouped by three with commas: 1,234,567.
QString formatTokenCount(qint64 tokens);
// True for the automatic continuation message of a budgeted turn, leading blanks allowed.
bool isTokenBudgetContinuation(const QString& text);

} // namespace tallisk

namespace tallisk {

// The token target written into a prompt ("+500k", "... +1.5m!", "use 2B tokens"), else none.
std::optional<qint64> parseTokenBudget(const QString& text);
// The spans (start, end) of the targets in a text, sorted by start.
QList<std::pair<qsizetype, qsizetype>> findTokenBudgetPositions(const QString& text);

struct BudgetTracker {
    int continuationCount = 0;
    qint64 lastDeltaTokens = 0;
    qint64 lastTurnTokens = 0;
};

struct TokenBudgetCompletionEvent {
    int continuationCount = 0;
    int pct = 0;
    bool diminishingReturns = false;
};

// Continue: message set; stop: completion set when the budget did push the turn on.
struct TokenBudgetCheck {
    std::optional<QString> message;
    int continuationCount = 0;
    int pct = 0;
    qint64 turnTokens = 0;
    qint64 budget = 0;
    std::optional<TokenBudgetCompletionEvent> completion;
    bool shouldContinue() const { return message.has_value(); }
};

TokenBudgetCheck checkTokenBudget(BudgetTracker& tracker, std::optional<qint64> budget, qint64 turnTokens);
QString getBudgetContinuationMessage(int pct, qint64 turnTokens, qint64 budget);

} // namespace tallisk
