#include "utils/token_budget.h"

#include "utils/js_regexp.h"

#include <QtCore/QLocale>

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
    // ECMAScript `\s`: a continuation after a non-breaking or ideographic blank is still one.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(^\s*Stopped at \d+% of token target \()"));
    return re.matchFrom(text, 0).has_value();
}

} // namespace tallisk
