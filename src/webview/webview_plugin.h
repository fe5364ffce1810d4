#pragma once

#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

class QWidget;

namespace tallisk {

// An error reply of the web view host: its code, message and details reach the caller as sent.
class WebviewPlatformError : public Error {
public:
    WebviewPlatformError(QString code, const QString& message, Json details = nullptr);
    const QString& platformCode() const { return code_; }
    const Json& platformDetails() const { return details_; }

private:
    QString code_;
    Json details_;
};

// A method the other side does not know: "Unknown method " and its name.
class WebviewMissingMethodError : public WebviewPlatformError {
public:
    explicit WebviewMissingMethodError(const QString& method);
};

// The channel of one native view: method calls, the view's event stream, and the calls the
// host makes back (answered by the installed handler).
class WebviewViewChannel : public QObject {
    Q_OBJECT
public:
    using CallHandler = std::function<Task<Json>(QString method, Json argument)>;

    virtual Task<Json> invoke(QString method, Json argument) = 0;
    void setCallHandler(CallHandler handler) { handler_ = std::move(handler); }
    // What the host's call got back; a missing handler is a missing method.
    Task<Json> handleCall(QString method, Json argument);

Q_SIGNALS:
    // One map with a "type" text and, as a rule, a "value".
    void event(const tallisk::Json& event);

private:
    CallHandler handler_;
};

// The native web view host: one method channel shared by every view, plus a channel per view
// under its texture id.
class WebviewPlugin {
public:
    virtual ~WebviewPlugin() = default;
    virtual Task<Json> invoke(QString method, Json argument) = 0;
    // The channel of a view the host created; null for an unknown id.
    virtual WebviewViewChannel* viewChannel(qint64 textureId) = 0;
    // The widget that shows the view; null for an unknown id.
    virtual QWidget* viewWidget(qint64 textureId) = 0;
};

// The process's web view host. The engine lives in a library of its own, loaded on the first
// web view (it costs tens of megabytes once loaded); fails when it cannot be loaded.
WebviewPlugin& webviewPlugin();
// An entry point of the web view library by name, loading the library on first use; fails when
// it cannot be loaded or lacks the entry.
void* webViewLibraryEntry(const char* name);
// The engine opens its debugging endpoint (a port any local user reaches, or a pipe) when a
// switch of its own asks, from QTWEBENGINE_CHROMIUM_FLAGS or from the program's arguments.
// Whether one word of them is such a switch, in any spelling the engine reads (one or two dashes,
// quoted), erring towards yes.
bool isEngineDebuggingSwitch(QStringView word);
// The one scrub of what the engine starts with: takes those switches out of argv (argc shrinks)
// and out of QTWEBENGINE_CHROMIUM_FLAGS, and drops QTWEBENGINE_REMOTE_DEBUGGING. Every main that
// makes the UI engine calls it first; the engine's start scrubs the environment again and refuses
// to start while the arguments still hold such a switch.
void scrubEngineStartup(int& argc, char** argv);
// Who shows the user what the engine's start has to say (once per run: that it runs without its
// sandbox, say); a notice from before the call is shown then. Null stops showing.
void onWebEngineNotice(std::function<void(const QString&)> show);
// Puts a host in place of the engine's (a wrapper that records the channel, say); null
// restores the default.
void setWebviewPlugin(WebviewPlugin* plugin);

} // namespace tallisk
