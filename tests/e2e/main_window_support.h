#pragma once

#include "main.h"

#include "app/app_quit.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_input.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/state/app_language.h"
#include "services/dodedov_chat/conversation_titler.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/work_environment/work_environment_manager.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scripted_model_server.h"
#include "utils/json.h"

#include <QtTest/QTest>

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMainWindow>

#include <optional>

namespace tallisk::test {

// Starts the application on its sign-in page and fills in the sign-up form, as a new user with
// the invite code does; the caller submits it. None when the sign-in page does not come.
inline LoginPage* startAndFillInSignUp(AppMain& app, const QString& email, const QString& username, const QString& inviteCode,
                                       const QString& password)
{
    app.start();
    if (!waitUntil([&] { return app.startupDone(); }, 30000, 0))
        return nullptr;
    AppRouter* router = app.rootView()->router();
    if (!waitUntil([&] { return router->location() == QLatin1String("/login"); }, 10000, 0))
        return nullptr;
    auto* login = qobject_cast<LoginPage*>(router->currentPage());
    if (!login)
        return nullptr;
    login->setQrMode(false);
    login->setSignUpMode(true);
    login->email()->setText(email);
    login->username()->setText(username);
    login->inviteCode()->setText(inviteCode);
    login->password()->setText(password);
    login->setConsent(true);
    return login;
}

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
        login->setSignUpMode(false);
        login->email()->setText(email);
        login->password()->setText(password);
        login->submit();
    }
    MainPage* page = nullptr;
    waitUntil([&] { return (page = app.rootView()->findChild<MainPage*>()) != nullptr; }, 20000, 0);
    return page;
}

// Says not now to the work-environment question when it shows within waitMs; false when it
// did not show.
inline bool answerWorkEnvironmentQuestion(QWidget* window, int waitMs)
{
    // A build that cannot install here does not ask.
    if (!WorkEnvironmentManager::instance().canDeploy())
        return false;
    AppDialogRoute* question = nullptr;
    waitUntil([&] {
        for (AppDialogRoute* d : window->findChildren<AppDialogRoute*>())
            if (d->isVisible())
                question = d;
        return question != nullptr;
    }, waitMs, 0);
    if (!question)
        return false;
    QPointer<AppDialogRoute> shown(question);
    for (AppActionButton* b : question->findChildren<AppActionButton*>())
        if (b->text() == QStringLiteral("暂不安装"))
            b->click();
    waitUntil([&] { return !shown || !shown->isVisible(); }, 5000, 0);
    return true;
}

// The first main page of a run asks whether to install the work environment; a user who
// has not come for it says not now.
inline void declineTheWorkEnvironment(QWidget* window)
{
    static bool answered = false;
    if (!answered)
        answered = answerWorkEnvironmentQuestion(window, 10000);
}

// A walk's screenshot of w, laid out first, under build/screenshots/<walk>/<platform>/ (offscreen
// in the suite, xcb under Xvfb), for whoever reviews the walk.
inline void walkScreenshot(QWidget* w, const QString& walk, const QString& name)
{
    const QString dir = binaryDir() + QStringLiteral("/screenshots/") + walk + u'/' + QGuiApplication::platformName();
    QDir().mkpath(dir);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    w->grab().save(dir + QLatin1Char('/') + name);
}

// What w draws once the pending layout has been done.
inline QString laidOutDrawnText(QWidget* w)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return drawnText(w);
}

// A user who signed up on server earlier and signed out, and the application about to start on
// this machine against that server for the first time; the user's id, empty when sign-up failed.
inline QString signUpElsewhereAndPointTheAppAt(localbackend::TestBackend& server, const QString& email, const QString& password)
{
    QString userId;
    {
        BackendClient signup(BackendConfig{server.backend->url(), server.backend->anonKey()});
        if (!runTask(signup.auth().signUp(email, password), 15000))
            return {};
        userId = signup.auth().session()->userId();
        runTask(signup.auth().signOut());
    }
    qputenv("TALLISK_BACKEND_URL", server.backend->url().toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", server.backend->anonKey().toUtf8());
    MainPage::resetOneTimePromptsForTests();
    WorkEnvironmentManager::instance().resetForTests();
    return userId;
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

inline QWidget* visibleNamed(QWidget* in, const QString& name)
{
    for (QWidget* w : in->findChildren<QWidget*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

inline DodedovChatArea* shownChatArea(QWidget* in)
{
    for (DodedovChatArea* a : in->findChildren<DodedovChatArea*>())
        if (a->isVisible())
            return a;
    return nullptr;
}

// What the conversation on screen draws; nothing while none is shown.
inline QString chatText(QWidget* window)
{
    DodedovChatArea* area = shownChatArea(window);
    return area ? drawnText(area) : QString();
}

// The conversation's own turns: streamed and offering tools. Other calls (the title, for one)
// get a short answer of their own and never take a scripted turn.
inline bool isConversationTurn(const RecordedRequest& r)
{
    const Json body = tryParseJson(r.body).value_or(Json());
    return body.is_object() && body.value("stream", false) && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
}

// Side calls (the title, the memory agents) get a short answer and never take a scripted turn.
inline void answerSideCalls(ScriptedModelServer& models, const QString& answer)
{
    models.http().route(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"),
                        [](const RecordedRequest& r) { return !isConversationTurn(r); },
                        [answer](const RecordedRequest& r) {
                            const ModelTurn t = ModelTurn::reply({ModelStep::text({answer})});
                            const Json body = tryParseJson(r.body).value_or(Json());
                            if (body.is_object() && body.value("stream", false))
                                return HttpReply::text(200, ScriptedModelServer::renderStream(ModelProtocol::openai, t), "text/event-stream");
                            return HttpReply::json(200, ScriptedModelServer::renderJson(ModelProtocol::openai, t));
                        });
}

// Types the text into the main composer and presses Enter.
inline void sendPrompt(QWidget* window, const QString& text)
{
    auto* bar = window->findChild<CommandBar*>(QStringLiteral("mainCommandBar"));
    ASSERT_NE(bar, nullptr);
    bar->input()->setFocus();
    bar->input()->insertPlainText(text);
    QTest::keyClick(bar->input(), Qt::Key_Return);
}

// The backend's settings.json with the README's kind of model entry, pointed at the server.
inline void addModelToBackend(const QString& settingsPath, const QString& baseUrl)
{
    QFile in(settingsPath);
    Json settings = in.open(QIODevice::ReadOnly) ? tryParseJson(in.readAll()).value_or(Json::object()) : Json::object();
    in.close();
    settings["llm_models"] = Json::array({Json{{"id", "local"},
                                               {"is_default_small_fast", true},
                                               {"children", {{"chat", {{"protocol", "openai_compat"},
                                                                       {"base_url", baseUrl.toStdString()},
                                                                       {"model", "llama3"},
                                                                       {"api_key", "none"}}}}}}});
    QFile out(settingsPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(toJsonBytesPretty(settings));
}

// Titles and prompt suggestions come when the application decides; they answer aside, so a
// walk's script holds only its conversation's turns whatever the order of the calls.
inline void answerSideCallsAside(ScriptedModelServer& models)
{
    const auto naming = [](const QString& prompt) {
        const QByteArray firstLine = prompt.section(QLatin1Char('\n'), 0, 0).toUtf8();
        return [firstLine](const QByteArray& body) { return body.contains(firstLine); };
    };
    models.answerAside(naming(ConversationTitler::systemPrompt()), ModelTurn::reply({ModelStep::text({QStringLiteral("标题")})}));
    models.answerAside(naming(promptSuggestionPrompt()), ModelTurn::reply({ModelStep::text({QString()})}));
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
