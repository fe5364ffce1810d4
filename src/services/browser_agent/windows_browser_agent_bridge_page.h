/*
 * Keeps the mutable state of one attached view in a single object held by shared_ptr, so work
 * suspended in an await can compare counters it read earlier with the present ones and drop a
 * stale result. The controller is a QPointer and can turn null while the rest of the state lives
 * on. The free functions read loosely typed JSON as text, flags and integers, and build the
 * bridge's typed failures.
 */
#pragma once

// What the bridge's parts share: the state of an attached page and the readers of the
// operations' arguments.

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"

#include <QtCore/QPointer>

namespace tallisk {

struct WindowsBrowserAgentBridge::Page {
    QPointer<WebviewController> controller;
    qint64 nativeId = 0;
    QString profile;
    QMetaObject::Connection events;
    std::optional<QString> scriptIdentifier;
    std::optional<qint64> executionContextId;
    std::optional<QString> mainFrameId;
    bool loading = false;
    std::optional<SharedFuture<qint64>> pendingContext;
    qint64 pendingContextSerial = 0;
    std::optional<QString> runtimeSource;
    qint64 contextEpoch = 0;
    qint64 cancelEpoch = 0;
    // Raised when the session ends; a file chooser check that finds another value after its awaits
    // drops its result.
    qint64 generation = 0;
    bool inputActive = false;
    bool detached = false;
    std::optional<QString> dialogId;
    std::optional<QString> observationId;
    bool agentDialog = false;
    std::optional<Json> fileChooser;
    qint64 fileChooserSerial = 0; // identity of the chooser map
    bool chooserIntercepted = false;
    bool uploadSelected = false;
    // Raised for each opened chooser, so only the check of the latest opening may fill
    // fileChooser.
    qint64 chooserSequence = 0;
    std::shared_ptr<const QStringList> resourceUrls;
    std::optional<QString> resourceSignature;
    QHash<QString, Completer<void>> downloads;

    void completeDownloads()
    {
        for (auto& done : downloads)
            done.complete();
    }
};

namespace windows_bridge {

inline const QString kWorld = QStringLiteral("qv.browser_agent");
inline const QString kBinding = QStringLiteral("__qvBrowserReport");

BrowserAgentException failure(const char* code, const QString& message, std::optional<QString> phase = std::nullopt,
                              std::optional<QString> dispatchState = std::nullopt);
QString textOf(const Json& map, const char* key);
std::optional<QString> optTextOf(const Json& map, const char* key);
Json at(const Json& map, const char* key);
bool isTrue(const Json& map, const char* key);
std::optional<qint64> integerOf(const Json& value);
bool looksLikeDetachedDocument(const QString& message);
QString describeFailure(const std::exception_ptr& error);

} // namespace windows_bridge

} // namespace tallisk
