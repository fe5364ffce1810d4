#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What the browser agent service asks of a platform's browser: named operations on attached
// views ("install", "evaluate", "action", ...) and an event callback per view. Every failure is
// a BrowserAgentException.
class BrowserAgentNativeBridge {
public:
    using EventCallback = std::function<void(const Json& event)>;

    virtual ~BrowserAgentNativeBridge() = default;

    virtual Task<Json> call(QString operation, Json arguments) = 0;
    virtual void listen(qint64 nativeId, EventCallback callback) = 0;
    // The removed callback, or an empty one.
    virtual EventCallback unlisten(qint64 nativeId) = 0;

    // "evaluate": the raw value of a script body that returns it.
    Task<Json> evaluate(qint64 nativeId, QString code, int timeoutMs = 10000);
    Task<void> install(qint64 nativeId, QString source);
    // Drops the view's listener first, so nothing arrives for a page on its way out.
    Task<void> uninstall(qint64 nativeId);
    // Fails "SnapshotFailed" on an empty image.
    Task<QByteArray> screenshot(qint64 nativeId, std::optional<Json> rect, bool fullPage);

    // Calls a native side of another platform makes back: "authorizeInput" is always refused
    // (nothing here registers authorizations) and "event" reaches the view's channel listener.
    Json handleChannelCall(const QString& method, const Json& argument);
    virtual void dispose();

protected:
    QHash<qint64, EventCallback> channelListeners_;
};

} // namespace tallisk
