/*
 * Turns the JSON arguments of a wait into one checked condition, then renders it as a short label
 * or as the arguments for the page runtime. parse applies its rules in order (one condition, then
 * the state, then the address forms) and throws at the first that fails, so what it returns
 * satisfies them all. label and runtimeArgs just read the fields and rely on that.
 */
#include "services/browser_agent/browser_wait_condition.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"

#include <QtCore/QUrl>

namespace tallisk {

namespace {

BrowserAgentException invalid(const QString& message)
{
    return BrowserAgentException(QStringLiteral("InvalidInput"), message);
}

// Set only from a string with something besides white space; kept as given.
std::optional<QString> nonEmpty(const Json& arguments, const char* key)
{
    if (!arguments.is_object() || !arguments.contains(key) || !arguments.at(key).is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(arguments.at(key).get<std::string>());
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

QString cut(const QString& text)
{
    // The ellipsis comes on top of the 200 UTF-16 units, so a text of 250 units gives 201.
    return text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
}

} // namespace

BrowserWaitCondition BrowserWaitCondition::parse(const Json& arguments)
{
    BrowserWaitCondition c;
    c.text = nonEmpty(arguments, "text");
    c.ref = nonEmpty(arguments, "ref");
    c.selector = nonEmpty(arguments, "selector");
    c.url = nonEmpty(arguments, "url");
    c.urlPrefix = nonEmpty(arguments, "urlPrefix");
    // ref and selector count as one condition, so they may come together: ref with selector sums
    // to 1, ref with text sums to 2 and is refused, and no condition sums to 0.
    const bool element = c.ref || c.selector;
    if (int(bool(c.text)) + int(element) + int(bool(c.url)) + int(bool(c.urlPrefix)) != 1)
        throw invalid(QStringLiteral("wait_for needs exactly one non-empty condition: text, a ref/selector, or url/urlPrefix. To wait for the page to "
                                     "finish loading, call browser_snapshot instead."));
    // A null state counts as not given and leaves the default, visible.
    const bool hasState = arguments.is_object() && arguments.contains("state") && !arguments.at("state").is_null();
    if (hasState && !element)
        throw invalid(QStringLiteral("state applies only to a ref or selector wait."));
    if (hasState) {
        const Json& state = arguments.at("state");
        // A state of another type is turned into its JSON text, so it is refused by the check
        // below instead of failing on the conversion.
        c.state = state.is_string() ? QString::fromStdString(state.get<std::string>()) : toJsonText(state);
    }
    if (c.state != QLatin1String("visible") && c.state != QLatin1String("hidden") && c.state != QLatin1String("enabled"))
        throw invalid(QStringLiteral("state must be visible, hidden or enabled."));
    if (c.url)
        validateBrowserUrl(*c.url);
    if (c.urlPrefix) {
        const QUrl prefix(c.urlPrefix->trimmed(), QUrl::StrictMode);
        const QString scheme = prefix.scheme().toLower();
        if (!prefix.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file") &&
                                  scheme != QLatin1String("about")))
            throw invalid(QStringLiteral("urlPrefix must start with http://, https:// or file:///."));
    }
    return c;
}

QString BrowserWaitCondition::label() const
{
    if (url)
        return QStringLiteral("url == ") + cut(*url);
    if (urlPrefix)
        return QStringLiteral("url starts with ") + cut(*urlPrefix);
    if (text)
        return QStringLiteral("text ") + cut(toJsonText(Json(*text)));
    // With both ref and selector set the label names the ref alone, while runtimeArgs passes both
    // on.
    if (ref)
        return QStringLiteral("ref ") + *ref + u' ' + state;
    return QStringLiteral("selector ") + cut(selector.value_or(QString())) + u' ' + state;
}

Json BrowserWaitCondition::runtimeArgs() const
{
    Json args = Json::object();
    if (text)
        args["text"] = *text;
    if (ref)
        args["ref"] = *ref;
    if (selector)
        args["selector"] = *selector;
    if (ref || selector)
        args["state"] = state;
    return args;
}

} // namespace tallisk
