#pragma once

#include <QtCore/QString>

namespace tallisk {

// "1.5" with "k" is 1,500: the number times the suffix's multiplier (k, m, b in any case),
// rounded half away from zero. Callers pass only what their budget patterns admit.
qint64 parseBudgetMatch(const QString& number, const QString& suffix);
// Digits grouped by three with commas: 1,234,567.
QString formatTokenCount(qint64 tokens);
// True for the automatic continuation message of a budgeted turn, leading blanks allowed.
bool isTokenBudgetContinuation(const QString& text);

} // namespace tallisk
