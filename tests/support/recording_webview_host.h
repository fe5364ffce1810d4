#pragma once

// The real web view host with a log of every call made on its channels, for tests that check
// what a controller sends and in which order.
#include "webview/webview_plugin.h"

#include <QtCore/QStringList>

#include <map>
#include <memory>

namespace tallisk::test {

// The engine's processes run as root here and without a GPU; set before the first web view.
inline void prepareWebEngineForTests()
{
    // A child that checks the application's own start as root keeps the engine's default.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX") && qEnvironmentVariableIsEmpty("TALLISK_ENGINE_AS_ROOT_CHILD"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

class RecordingViewChannel : public WebviewViewChannel {
public:
    RecordingViewChannel(WebviewViewChannel* real, QStringList* log) : real_(real), log_(log)
    {
        QObject::connect(real_, &WebviewViewChannel::event, this, [this](const Json& e) { Q_EMIT event(e); });
        real_->setCallHandler([this](QString method, Json argument) { return handleCall(std::move(method), std::move(argument)); });
    }
    Task<Json> invoke(QString method, Json argument) override
    {
        *log_ << (argument.is_null() ? method : method + u' ' + toJsonText(argument));
        return real_->invoke(std::move(method), std::move(argument));
    }

private:
    WebviewViewChannel* real_;
    QStringList* log_;
};

class RecordingWebviewHost : public WebviewPlugin {
public:
    RecordingWebviewHost() : real_(webviewPlugin()) { setWebviewPlugin(this); }
    ~RecordingWebviewHost() override { setWebviewPlugin(nullptr); }

    // "method" or "method argument-as-JSON", in order.
    QStringList log;

    Task<Json> invoke(QString method, Json argument) override
    {
        log << (argument.is_null() ? method : method + u' ' + toJsonText(argument));
        return real_.invoke(std::move(method), std::move(argument));
    }
    WebviewViewChannel* viewChannel(qint64 id) override
    {
        auto& slot = channels_[id];
        if (!slot) {
            WebviewViewChannel* real = real_.viewChannel(id);
            if (!real)
                return nullptr;
            slot = std::make_unique<RecordingViewChannel>(real, &log);
        }
        return slot.get();
    }
    QWidget* viewWidget(qint64 id) override { return real_.viewWidget(id); }

    // The logged calls whose method is one of these.
    QStringList calls(const QStringList& methods) const
    {
        QStringList out;
        for (const QString& line : log)
            if (methods.contains(line.section(u' ', 0, 0)))
                out << line;
        return out;
    }

private:
    WebviewPlugin& real_;
    std::map<qint64, std::unique_ptr<RecordingViewChannel>> channels_;
};

} // namespace tallisk::test
