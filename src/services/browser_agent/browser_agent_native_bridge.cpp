/*
 * Turns the typed requests of the browser agent into named operations with JSON arguments, and
 * passes calls from the channel back to listeners. The outgoing methods pack the view's id and
 * their own values into an object and await call(), which each platform implements. Incoming calls
 * go through handleChannelCall and the listener table, which dispose() empties.
 */
#include "services/browser_agent/browser_agent_native_bridge.h"

#include "services/browser_agent/browser_agent_exception.h"

namespace tallisk {

Task<Json> BrowserAgentNativeBridge::evaluate(qint64 nativeId, QString code, int timeoutMs)
{
    Json arguments = Json::object();
    arguments["id"] = nativeId;
    arguments["code"] = code;
    arguments["timeoutMs"] = timeoutMs;
    co_return co_await call(QStringLiteral("evaluate"), std::move(arguments));
}

Task<void> BrowserAgentNativeBridge::install(qint64 nativeId, QString source)
{
    Json arguments = Json::object();
    arguments["id"] = nativeId;
    arguments["source"] = source;
    co_await call(QStringLiteral("install"), std::move(arguments));
}

Task<void> BrowserAgentNativeBridge::uninstall(qint64 nativeId)
{
    unlisten(nativeId);
    Json arguments = Json::object();
    arguments["id"] = nativeId;
    co_await call(QStringLiteral("uninstall"), std::move(arguments));
}

Task<QByteArray> BrowserAgentNativeBridge::screenshot(qint64 nativeId, std::optional<Json> rect, bool fullPage)
{
    Json arguments = Json::object();
    arguments["id"] = nativeId;
    // Optional keys are left out when not wanted, not sent as null or false.
    if (rect)
        arguments["rect"] = *rect;
    if (fullPage)
        arguments["fullPage"] = true;
    const Json reply = co_await call(QStringLiteral("screenshot"), std::move(arguments));
    // The type test comes first because get_binary throws on a value that is not binary.
    if (!reply.is_binary() || reply.get_binary().empty())
        throw BrowserAgentException(QStringLiteral("SnapshotFailed"), QStringLiteral("The browser returned an empty screenshot."));
    // This refers into reply, which therefore has to live until QByteArray has copied the bytes.
    const auto& bytes = reply.get_binary();
    co_return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

Json BrowserAgentNativeBridge::handleChannelCall(const QString& method, const Json& argument)
{
    if (!argument.is_object())
        return nullptr;
    if (method == QLatin1String("authorizeInput")) {
        Json refusal = Json::object();
        refusal["allowed"] = false;
        refusal["code"] = "Interrupted";
        refusal["message"] = "The input authorization is no longer active.";
        return refusal;
    }
    if (method == QLatin1String("event")) {
        const Json copy = argument;
        // A missing or non-numeric id becomes 0. Reading through double lets 3 and 3.0 reach the
        // same listener.
        const qint64 id = copy.contains("id") && copy.at("id").is_number() ? qint64(copy.at("id").get<double>()) : 0;
        // value() returns a copy of the callback, so a listener may remove its own entry while it
        // runs; an unknown id gives an empty function, which is skipped.
        if (const EventCallback callback = channelListeners_.value(id))
            callback(copy);
    }
    return nullptr;
}

void BrowserAgentNativeBridge::dispose()
{
    channelListeners_.clear();
}

} // namespace tallisk
