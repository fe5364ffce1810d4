#pragma once

#include "utils/async/completer.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The script installed into every shared page: the DOM algorithms bundle, a line feed and the
// agent's own runtime, both read from the application's assets once; a failure stays cached.
class BrowserAgentRuntimeSource {
public:
    static constexpr const char* kBundleAsset = "assets/browser_agent/browser_agent_dom.js";
    static constexpr const char* kRuntimeAsset = "assets/browser_agent/browser_agent_runtime.js";
    static constexpr const char* kBundleMarker = "Playwright DOM algorithms v1.65.0";

    // Without a folder the application's assets are read.
    explicit BrowserAgentRuntimeSource(std::optional<QString> assetRoot = std::nullopt) : root_(std::move(assetRoot)) {}
    SharedFuture<QString> load();

private:
    QString read() const;

    std::optional<QString> root_;
    std::optional<SharedFuture<QString>> loaded_;
};

} // namespace tallisk
