#pragma once

#include "keybindings/app_command.h"

#include <memory>

namespace tallisk {

class StateContainer;

// What one view publishes while it is active: scoped context keys and command handlers.
// Keys are set a moment later, so a view torn down at once publishes nothing.
class AppContributionScope {
public:
    explicit AppContributionScope(StateContainer& container);
    ~AppContributionScope();
    AppContributionScope(const AppContributionScope&) = delete;
    AppContributionScope& operator=(const AppContributionScope&) = delete;

    void setKey(const AppRawContextKey& key, const Json& value);
    void handle(const QString& commandId, AppCommandTargets::Handler handler);
    // Drops the handlers and removes the keys this scope still owns.
    void clear();
    void dispose();
    bool isDisposed() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace tallisk
