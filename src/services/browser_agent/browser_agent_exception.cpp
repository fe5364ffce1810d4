/*
 * Builds the browser agent's failure value and turns it into what the model gets back. A failure
 * starts in the constructor, in fromDetails when its context comes as JSON, or in atDispatch when
 * an existing one is stamped again. On the way out, result() writes the stored code, message,
 * phase and dispatch state and asks recovery() for a hint. None of these methods changes an
 * existing object, so a new stamp means a new exception.
 */
#include "services/browser_agent/browser_agent_exception.h"

namespace tallisk {

// The match is exact, case included: "Timeout" gives ErrorKind::timeout, while "timeout" or
// another code gives ErrorKind::generic.
BrowserAgentException::BrowserAgentException(QString code, const QString& message, std::optional<QString> phase,
                                             std::optional<QString> dispatchState)
    : Error(code == QLatin1String("Timeout") ? ErrorKind::timeout : ErrorKind::generic, message, std::move(code)),
      phase_(std::move(phase)), dispatchState_(std::move(dispatchState))
{
}

BrowserAgentException BrowserAgentException::fromDetails(QString code, const QString& message, const Json& details)
{
    // The type is tested before get, which would throw on a value that is no string. So
    // {"phase":3} gives no phase rather than a second error that hides the first.
    auto text = [&](const char* key) -> std::optional<QString> {
        if (details.is_object() && details.contains(key) && details.at(key).is_string())
            return QString::fromStdString(details.at(key).get<std::string>());
        return std::nullopt;
    };
    return BrowserAgentException(std::move(code), message, text("phase"), text("dispatchState"));
}

BrowserAgentException BrowserAgentException::atDispatch(QString dispatchState, QString phase) const
{
    return BrowserAgentException(code(), message(), std::move(phase), std::move(dispatchState));
}

std::optional<QString> BrowserAgentException::recovery() const
{
    const QString& c = code();
    auto is = [&](std::initializer_list<const char*> codes) {
        for (const char* one : codes)
            if (c == QLatin1String(one))
                return true;
        return false;
    };
    // Whether input may have landed decides first: a retry could repeat it.
    if (dispatchState_ == QLatin1String("sent") || dispatchState_ == QLatin1String("uncertain"))
        return QStringLiteral("Input may already have taken effect. Read the page and check the result before repeating the action; do not blindly replay it.");
    if (is({"FocusChanged", "NotEditable", "NoTarget"}))
        return QStringLiteral("Click the intended input or editor first; use user takeover if it cannot receive input.");
    if (is({"StaleRef", "TargetChanged", "TargetMoved"}))
        return QStringLiteral("Read the page again and choose the current target; a replacement does not inherit approval.");
    if (is({"Obscured"}))
        return QStringLiteral("Inspect the reported covering element; close it or press Escape when appropriate, then retry.");
    if (is({"NotVisible", "OutsideViewport"}))
        return QStringLiteral("Inspect the page layout and any overlay. Bring the target into view before retrying.");
    if (is({"ClipboardChanged"}))
        return QStringLiteral("The system clipboard changed. Request fresh approval rather than reading or pasting different content.");
    if (is({"CopyUnconfirmed"}))
        return QStringLiteral("No new clipboard content was confirmed. Do not treat the old clipboard as copied page text.");
    return std::nullopt;
}

Json BrowserAgentException::result() const
{
    Json map = Json::object();
    map["ok"] = false;
    map["error"] = code();
    map["message"] = message();
    if (phase_)
        map["phase"] = *phase_;
    if (dispatchState_)
        map["dispatchState"] = *dispatchState_;
    // The hint is worked out on each call and not stored. A "StaleRef" without dispatch state
    // advises reading the page again; the same error stamped "sent" by atDispatch warns against
    // repeating the action.
    if (const std::optional<QString> hint = recovery())
        map["hint"] = *hint;
    return map;
}

QString BrowserAgentException::text() const
{
    return code() + QStringLiteral(": ") + message();
}

} // namespace tallisk
