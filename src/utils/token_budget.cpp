#include "utils/token_budget.h"

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <cmath>

namespace tallisk {

qint64 parseBudgetMatch(const QString& number, const QString& suffix)
{
    const QString s = suffix.toLower();
    const double multiplier = s == u"k" ? 1e3 : s == u"m" ? 1e6 : s == u"b" ? 1e9 : 1;
    return std::llround(number.toDouble() * multiplier);
}

QString formatTokenCount(qint64 tokens)
{
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    return us.toString(tokens);
}

bool isTokenBudgetContinuation(const QString& text)
{
    static const QRegularExpression re(QStringLiteral(R"(^\s*Stopped at \d+% of token target \()"));
    return re.match(text).hasMatch();
}

} // namespace tallisk
