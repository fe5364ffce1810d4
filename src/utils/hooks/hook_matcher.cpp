/*
 * Decides whether a hook's matcher accepts an event's query, and explains matchers that cannot
 * work. The cheap cases come first: an absent, empty or "*" pattern, then a list of plain names;
 * what is left gets compiled as a regular expression. The two checking functions sort patterns by
 * the same helpers, so a pattern they pass over as plain is one that matching handles without
 * compiling it.
 */
#include "utils/hooks/hook_matcher.h"

#include "utils/i18n/i18n.h"
#include "utils/js_regexp.h"

#include <QtCore/QLoggingCategory>

namespace tallisk {

namespace {
Q_LOGGING_CATEGORY(lcMatcher, "hooks.matcher")

bool isNameList(const QString& pattern)
{
    // An empty pattern passes too, since no character fails. One blank or dot is enough to fail,
    // so "Write.*" goes the regular expression way.
    for (const QChar c : pattern) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'|';
        if (!ok)
            return false;
    }
    return true;
}
bool isPlainPattern(const QString& pattern)
{
    return pattern.isEmpty() || pattern == QLatin1String("*") || isNameList(pattern);
}
} // namespace

bool matchesHookPattern(const QString& query, const std::optional<QString>& pattern)
{
    if (!pattern || pattern->isEmpty() || *pattern == QLatin1String("*"))
        return true;
    if (isNameList(*pattern)) {
        if (!pattern->contains(QLatin1Char('|')))
            return query == *pattern;
        // Whole parts are compared: "Write|Edit" accepts "Edit" but not "EditFile".
        for (const QString& part : pattern->split(QLatin1Char('|'))) {
            if (part.trimmed() == query)
                return true;
        }
        return false;
    }
    // Built per call: a dispatch evaluates one matcher per hook, so a cache would not pay.
    JsRegExp re = JsRegExp::compile(*pattern);
    if (!re.isValid()) {
        qCDebug(lcMatcher).noquote() << QStringLiteral("Invalid regex in hook matcher: ") + *pattern + QStringLiteral(" (") + re.error() + QStringLiteral(")");
        return false;
    }
    return re.matchFrom(query, 0).has_value();
}

bool hookMatcherIsInvalid(const std::optional<QString>& pattern)
{
    return pattern && !isPlainPattern(*pattern) && !JsRegExp::compile(*pattern).isValid();
}

std::optional<QString> hookMatcherProblem(const std::optional<QString>& pattern)
{
    if (!pattern || isPlainPattern(*pattern))
        return std::nullopt;
    const JsRegExp re = JsRegExp::compile(*pattern);
    if (!re.isValid())
        return I(QStringLiteral("The matcher {matcher} is not a valid regular expression ({error}), so this hook never runs."),
                 {{QStringLiteral("matcher"), *pattern}, {QStringLiteral("error"), re.error()}});
    // Only the plain space is removed. "Write | Edit" becomes "Write|Edit", a name list, and is
    // reported; "Write |Ed.t" still holds a dot afterwards and passes as an ordinary expression.
    QString names = *pattern;
    names.remove(QLatin1Char(' '));
    if (names != *pattern && pattern->contains(QLatin1Char('|')) && isNameList(names))
        return I(QStringLiteral("The matcher {matcher} has blanks around \"|\", so it is read as a regular expression that wants the blanks too "
                                "and matches no plain name. Write it as {names}."),
                 {{QStringLiteral("matcher"), *pattern}, {QStringLiteral("names"), names}});
    return std::nullopt;
}

} // namespace tallisk
