/*
 * Reads a token target out of a prompt and decides whether a turn should be pushed on towards it.
 * Three patterns find a target at the start, at the end or after a verb; parseTokenBudget takes
 * the first that matches, while findTokenBudgetPositions collects the spans. checkTokenBudget
 * keeps its state in the caller's tracker, so the same tracker has to be passed for successive
 * checks. The continuation message and the pattern in isTokenBudgetContinuation share their
 * opening words and must change together.
 */
#include "utils/token_budget.h"

#include "utils/js_regexp.h"

#include <QtCore/QLocale>

#include <algorithm>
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

namespace tallisk {

namespace {

const JsRegExp& startPattern()
{
    // The closing \b rejects a longer word: "+5k" matches, "+5kg" does not.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(^\s*\+(\d+(?:\.\d+)?)\s*(k|m|b)\b)"), "i");
    return re;
}
const JsRegExp& endPattern()
{
    // The blank before the plus is part of the match, so a target that is the very first character
    // is left to the start pattern.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(\s\+(\d+(?:\.\d+)?)\s*(k|m|b)\s*[.!?]?\s*$)"), "i");
    return re;
}
const JsRegExp& verbPattern()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(\b(?:use|spend)\s+(\d+(?:\.\d+)?)\s*(k|m|b)\s*tokens?\b)"), "gi");
    return re;
}

} // namespace

std::optional<qint64> parseTokenBudget(const QString& text)
{
    // The order decides between several targets: "+500k use 2B tokens" gives 500,000.
    for (const JsRegExp* re : {&startPattern(), &endPattern(), &verbPattern()})
        if (const auto m = re->matchFrom(text, 0))
            return parseBudgetMatch(m->captures.value(1), m->captures.value(2));
    return std::nullopt;
}

QList<std::pair<qsizetype, qsizetype>> findTokenBudgetPositions(const QString& text)
{
    QList<std::pair<qsizetype, qsizetype>> spans;
    if (const auto m = startPattern().matchFrom(text, 0)) {
        qsizetype start = m->index;
        while (start < m->end() && text.at(start).isSpace())
            ++start;
        spans.append({start, m->end()});
    }
    if (const auto m = endPattern().matchFrom(text, 0)) {
        // Skips the one blank the pattern begins with: in "fix it +500k." the match starts at 6
        // and the span is 7 to 13, full stop included.
        const qsizetype start = m->index + 1;
        // In " +500k" both patterns find the same plus at 1; without this test the target would be
        // listed twice.
        const bool inside = std::any_of(spans.begin(), spans.end(),
                                        [&](const auto& s) { return start >= s.first && start < s.second; });
        if (!inside)
            spans.append({start, m->end()});
    }
    for (const JsMatch& m : verbPattern().matchAll(text))
        spans.append({m.index, m.end()});
    std::sort(spans.begin(), spans.end());
    return spans;
}

QString getBudgetContinuationMessage(int pct, qint64 turnTokens, qint64 budget)
{
    return QStringLiteral("Stopped at ") + QString::number(pct) + QStringLiteral("% of token target (")
        + formatTokenCount(turnTokens) + QStringLiteral(" / ") + formatTokenCount(budget)
        + QStringLiteral("). Keep working — do not summarize.");
}

TokenBudgetCheck checkTokenBudget(BudgetTracker& tracker, std::optional<qint64> budget, qint64 turnTokens)
{
    TokenBudgetCheck out;
    if (!budget || *budget <= 0)
        return out;
    constexpr qint64 kMinGain = 500;
    const int pct = int(std::llround(double(turnTokens) / double(*budget) * 100.0));
    // Needs two small gains in a row after three continuations: with a last gain of 400, going
    // from 10,000 to 10,300 stops the turn.
    const bool diminishing = tracker.continuationCount >= 3 && turnTokens - tracker.lastTurnTokens < kMinGain
        && tracker.lastDeltaTokens < kMinGain;
    // At a budget of 500,000 a turn at 400,000 goes on, and one at 450,000 stops.
    if (!diminishing && double(turnTokens) < 0.9 * double(*budget)) {
        ++tracker.continuationCount;
        // Must come before lastTurnTokens is overwritten, or the gain would always be 0.
        tracker.lastDeltaTokens = turnTokens - tracker.lastTurnTokens;
        tracker.lastTurnTokens = turnTokens;
        out.message = getBudgetContinuationMessage(pct, turnTokens, *budget);
        out.continuationCount = tracker.continuationCount;
        out.pct = pct;
        out.turnTokens = turnTokens;
        out.budget = *budget;
        return out;
    }
    // A turn that reaches 90% without a push gets neither message nor completion.
    if (diminishing || tracker.continuationCount > 0)
        out.completion = TokenBudgetCompletionEvent{tracker.continuationCount, pct, diminishing};
    return out;
}

} // namespace tallisk
