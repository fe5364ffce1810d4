#include "utils/hooks/hook_matcher.h"

#include "utils/js_regexp.h"

#include <QtCore/QLoggingCategory>

namespace tallisk {

namespace {
Q_LOGGING_CATEGORY(lcMatcher, "hooks.matcher")

bool isNameList(const QString& pattern)
{
    for (const QChar c : pattern) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'|';
        if (!ok)
            return false;
    }
    return true;
}
} // namespace

bool matchesHookPattern(const QString& query, const std::optional<QString>& pattern)
{
    if (!pattern || pattern->isEmpty() || *pattern == QLatin1String("*"))
        return true;
    if (isNameList(*pattern)) {
        if (!pattern->contains(QLatin1Char('|')))
            return query == *pattern;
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

} // namespace tallisk
