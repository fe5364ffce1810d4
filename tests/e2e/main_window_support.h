#pragma once

#include "main.h"

#include "app/components/app_text_field.h"
#include "app/login/login_page.h"
#include "app/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "tests/support/async_test.h"

namespace tallisk::test {

// Signs in on the sign-in page when the router shows it, then waits for the main page.
inline MainPage* signInToMainPage(AppMain& app, const QString& email, const QString& password)
{
    AppRouter* router = app.rootView()->router();
    waitUntil([&] { return router->location() == QLatin1String("/login") || router->location() == QLatin1String("/"); }, 10000, 0);
    if (router->location() == QLatin1String("/login")) {
        auto* login = qobject_cast<LoginPage*>(router->currentPage());
        if (!login)
            return nullptr;
        login->setQrMode(false);
        login->email()->setText(email);
        login->password()->setText(password);
        login->submit();
    }
    MainPage* page = nullptr;
    waitUntil([&] { return (page = app.rootView()->findChild<MainPage*>()) != nullptr; }, 20000, 0);
    return page;
}

// Starts the application, signs in when it asks, and waits for the main page.
inline MainPage* reachMainPage(AppMain& app, const QString& email, const QString& password)
{
    app.start();
    if (!waitUntil([&] { return app.startupDone(); }, 30000, 0))
        return nullptr;
    return signInToMainPage(app, email, password);
}

} // namespace tallisk::test
