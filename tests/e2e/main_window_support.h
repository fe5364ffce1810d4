#pragma once

#include "main.h"

#include "app/app_quit.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/state/app_language.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/work_environment/work_environment_manager.h"
#include "app/login/login_page.h"
#include "app/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "tests/support/async_test.h"

#include <QtWidgets/QMainWindow>

#include <optional>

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

// The first main page of a run asks whether to install the work environment; a user who
// has not come for it says not now.
inline void declineTheWorkEnvironment(QWidget* window)
{
    static bool answered = false;
    // A build that cannot install here does not ask.
    if (answered || !WorkEnvironmentManager::instance().canDeploy())
        return;
    AppDialogRoute* question = nullptr;
    waitUntil([&] {
        for (AppDialogRoute* d : window->findChildren<AppDialogRoute*>())
            if (d->isVisible())
                question = d;
        return question != nullptr;
    }, 10000, 0);
    if (!question)
        return;
    for (AppActionButton* b : question->findChildren<AppActionButton*>())
        if (b->text() == QStringLiteral("暂不安装"))
            b->click();
    waitUntil([&] { return !question || !question->isVisible(); }, 5000, 0);
    answered = true;
}

// Starts the application, signs in when it asks, and waits for the main page.
inline MainPage* reachMainPage(AppMain& app, const QString& email, const QString& password)
{
    app.start();
    if (!waitUntil([&] { return app.startupDone(); }, 30000, 0))
        return nullptr;
    MainPage* page = signInToMainPage(app, email, password);
    if (page)
        declineTheWorkEnvironment(page->window());
    return page;
}

// Closes the window with the close behaviour set to quit; true once the app has finished.
inline bool quitByClosing(AppMain& app, QMainWindow& window)
{
    CloseBehaviorStore::update(CloseBehavior::quit);
    std::optional<int> exitCode;
    QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
    window.close();
    return waitUntil([&] { return exitCode.has_value(); }, 8000, 0);
}

// What a run left in the device preferences and the environment.
inline void forgetAppRun()
{
    appPreferences().remove(QString::fromLatin1(CloseBehaviorStore::kKey));
    appPreferences().remove(QString::fromLatin1(AppLanguageStore::kKey));
    qunsetenv("TALLISK_BACKEND_URL");
    qunsetenv("TALLISK_BACKEND_ANON_KEY");
}

} // namespace tallisk::test
