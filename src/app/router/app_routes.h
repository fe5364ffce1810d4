#pragma once

#include "app/router/app_router.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class StateContainer;

// The three locations that stay open without signing in (the menu bar opens them).
bool isPreAuthAboutRoute(const QString& path);

// Where the sign-in rule sends a path: signed out, everything but the sign-in page and the
// about pages goes to "/login"; signed in, the sign-in page goes to "/"; "/qr-scan" always
// leaves, to "/" or "/login".
std::optional<QString> appRedirect(bool signedIn, const QString& path);

// Opens the model settings, where a conversation's model is chosen: the way out of every error
// that says to choose or set up a model.
void openModelSettings(AppRouter& router);

// The route table of the application; the pages read their services from container.
QList<RouteDef> appRoutes(StateContainer& container);

// One router per state container, refreshed by every sign-in change and admission change.
// It starts at "/" once its view is shown.
extern const Provider<std::shared_ptr<AppRouter>> appRouterProvider;

} // namespace tallisk
