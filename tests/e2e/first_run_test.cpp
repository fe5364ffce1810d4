#include "main.h"
#include "test_paths.h"

#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_input.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "feature_flags.h"
#include "services/work_environment/work_environment_manager.h"
#include "tests/e2e/backend_program.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;
using tallisk::test::BackendProgram;
using tallisk::test::chatText;
using tallisk::test::isConversationTurn;
using tallisk::test::sendPrompt;
using tallisk::test::shownChatArea;
using tallisk::test::visibleNamed;

namespace {

// The model entry exactly as README.md gives it for scripts/run.
Json readmeModelEntry()
{
    QFile readme(tallisk::test::sourceDir() + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return nullptr;
    static const QRegularExpression entry(QStringLiteral("\"llm_models\".*e\\.g\\. `(\\{.*\\})`"));
    const QRegularExpressionMatch m = entry.match(QString::fromUtf8(readme.readAll()));
    return m.hasMatch() ? tryParseJson(m.captured(1).toUtf8()).value_or(Json()) : Json();
}

QString readmeText()
{
    QFile readme(tallisk::test::sourceDir() + QStringLiteral("/README.md"));
    return readme.open(QIODevice::ReadOnly) ? QString::fromUtf8(readme.readAll()) : QString();
}

Json readBackendSettings(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? tryParseJson(f.readAll()).value_or(Json()) : Json();
}

void firstRunShot(QWidget* w, const QString& name)
{
    const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/first_run/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    w->grab().save(dir + QLatin1Char('/') + name);
}

} // namespace

// A newcomer's first ten minutes with only the README: the backend's first start makes the
// invite code and says where it is, the README's model entry works as written, the sign-up
// takes the code, no first-run question asks for what cannot be installed here, and the chat answers
// and asks before a recursive delete, saying which rule asked.
TEST(FirstRun, FromTheBackendsFirstStartToAnAnswerAndAPermissionCard)
{
    test::TempAppRoot root;
    QTemporaryDir state;
    const QString dataDir = state.filePath(QStringLiteral("tallisk-backend"));
    const QString settingsPath = dataDir + QStringLiteral("/settings.json");

    // First start: the invite code is in the first log line and in settings.json.
    auto backend = std::make_unique<BackendProgram>();
    ASSERT_TRUE(backend->start(dataDir)) << backend->process.readAllStandardError().toStdString();
    const QString code = QString::fromStdString(readBackendSettings(settingsPath).value("invite_code", std::string()));
    ASSERT_EQ(code.size(), 8);
    const QString first = backend->firstLogLine();
    EXPECT_TRUE(first.contains(code) && first.contains(settingsPath)) << first.toStdString();
    EXPECT_TRUE(readmeText().contains(QStringLiteral("\"invite_code\""))) << "the README says where the code is";
    backend->stop();

    // The README's model entry, pointed at this machine's model server.
    test::ScriptedModelServer models;
    test::answerSideCallsAside(models);
    test::answerSideCalls(models, QStringLiteral("首次对话"));
    Json entry = readmeModelEntry();
    ASSERT_TRUE(entry.is_object()) << "README.md gives a model entry";
    ASSERT_EQ(entry["children"]["chat"].value("base_url", std::string()), "http://127.0.0.1:11434/v1");
    entry["children"]["chat"]["base_url"] = models.openAiBaseUrl().toStdString();
    Json settings = readBackendSettings(settingsPath);
    settings["llm_models"] = Json::array({entry});
    {
        QFile f(settingsPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(toJsonBytesPretty(settings));
    }
    backend = std::make_unique<BackendProgram>();
    ASSERT_TRUE(backend->start(dataDir));
    EXPECT_TRUE(backend->firstLogLine().contains(code)) << "a code nobody used is shown again";

    qputenv("TALLISK_BACKEND_URL", backend->url.toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", QByteArray::fromStdString(settings.value("anon_key", std::string())));
    // The background memory agents would talk to the same model; this run is about the chat.
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), false);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), false);
    MainPage::resetOneTimePromptsForTests();
    WorkEnvironmentManager::instance().resetForTests();
    {
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        // Sign-up with the code from settings.json.
        LoginPage* login = test::startAndFillInSignUp(app, QStringLiteral("newcomer@example.test"), QStringLiteral("newcomer"), code,
                                                      QStringLiteral("password-1"));
        ASSERT_NE(login, nullptr);
        AppRouter* router = app.rootView()->router();
        ASSERT_TRUE(waitUntil([&] { return test::drawnText(&window).contains(code); }, 3000, 0)) << test::drawnText(&window).toStdString();
        firstRunShot(&window, QStringLiteral("sign-up-with-invite-code.png"));
        login->submit();
        // The account waits for its mail: the README says where the link is, and after it the
        // password signs in.
        ASSERT_TRUE(waitUntil([&] { return test::drawnText(&window).contains(QStringLiteral("请先到邮箱完成账号确认")); }, 20000, 0))
            << test::drawnText(&window).toStdString();
        EXPECT_TRUE(readmeText().contains(QStringLiteral("mail.jsonl"))) << "the README says where the mail is";
        ASSERT_TRUE(BackendProgram::confirmSignUp(dataDir, QStringLiteral("newcomer@example.test")));
        ASSERT_NE(test::signInToMainPage(app, QStringLiteral("newcomer@example.test"), QStringLiteral("password-1")), nullptr)
            << test::drawnText(&window).toStdString();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 20000, 0))
            << router->location().toStdString() << " " << test::drawnText(&window).toStdString();

        // This system has nothing to install: no first-run question covers the chat.
        ASSERT_FALSE(WorkEnvironmentManager::instance().canDeploy());
        ASSERT_TRUE(waitUntil([&] { return shownChatArea(&window) != nullptr; }, 20000, 0)) << test::drawnText(&window).toStdString();
        for (AppDialogRoute* d : window.findChildren<AppDialogRoute*>())
            EXPECT_FALSE(d->isVisible()) << test::drawnText(d).toStdString();
        EXPECT_FALSE(MainPage::workEnvironmentPromptShown());
        EXPECT_EQ(router->location(), QStringLiteral("/"));

        // One answer from the README's model, through the backend's proxy with its key.
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("你好！"), QStringLiteral("我是你的本地模型。")})}));
        ASSERT_TRUE(waitUntil([&] { return shownChatArea(&window) != nullptr; }, 20000, 0)) << test::drawnText(&window).toStdString();
        sendPrompt(&window, QStringLiteral("你好"));
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("你好！我是你的本地模型。")); }, 30000, 0))
            << test::drawnText(&window).toStdString();
        firstRunShot(&window, QStringLiteral("first-answer.png"));
        test::RecordedRequest turn;
        for (const test::RecordedRequest& r : models.requests())
            if (isConversationTurn(r))
                turn = r;
        EXPECT_EQ(parseJson(turn.body).value("model", std::string()), "llama3");
        EXPECT_EQ(turn.header("authorization"), QByteArray("Bearer none"));

        // One tool call: a recursive delete inside the sandbox asks, and says that this is why.
        const QString args = QString::fromStdString(Json{{"command", "rm -rf somefolder"}, {"description", "Delete somefolder"}}.dump());
        models.enqueue(test::ModelTurn::reply({test::ModelStep::toolCall(QStringLiteral("call-rm"), QStringLiteral("Bash"), {args})}));
        sendPrompt(&window, QStringLiteral("删掉 somefolder"));
        QWidget* card = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (card = visibleNamed(&window, QStringLiteral("permission-card"))) != nullptr; }, 30000, 0))
            << test::drawnText(&window).toStdString();
        const QString cardText = test::drawnText(card);
        EXPECT_TRUE(cardText.contains(QStringLiteral("somefolder”及其中的全部内容"))) << cardText.toStdString();
        EXPECT_TRUE(cardText.contains(QStringLiteral("递归删除在运行前都会先询问"))) << cardText.toStdString();
        EXPECT_FALSE(cardText.contains(QStringLiteral("已被阻止"))) << cardText.toStdString();
        firstRunShot(&window, QStringLiteral("permission-card.png"));
        auto* reject = qobject_cast<QAbstractButton*>(visibleNamed(card, QStringLiteral("permission-reject")));
        ASSERT_NE(reject, nullptr);
        reject->click();
        // The summary row tells that the call was rejected, in the interface's language.
        EXPECT_TRUE(waitUntil([&] { return chatText(&window).contains(QString::fromUtf8("拒绝了 1 条 bash 命令")); }, 30000, 0))
            << chatText(&window).toStdString();
        EXPECT_FALSE(chatText(&window).contains(QString::fromUtf8("运行了 1 条 bash 命令")));
        firstRunShot(&window, QStringLiteral("rejected-call.png"));

        // Stop while the stream is quiet ends the turn at once; what the model sends later is
        // not added.
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("开始写了，")}),
                                               test::ModelStep::stall(120000, QStringLiteral("quiet")),
                                               test::ModelStep::text({QStringLiteral("停下之后的字")})}));
        sendPrompt(&window, QStringLiteral("写一首很长的诗"));
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("开始写了，")); }, 30000, 0))
            << chatText(&window).toStdString();
        auto* stop = qobject_cast<QAbstractButton*>(visibleNamed(&window, QStringLiteral("stop-button")));
        ASSERT_NE(stop, nullptr);
        stop->click();
        EXPECT_TRUE(waitUntil([&] { return !stop->isEnabled(); }, 10000, 0))
            << "the turn still runs after Stop";
        // The stop closed the request on its way to the model: nothing more can arrive.
        test::RecordedRequest stopped;
        for (const test::RecordedRequest& r : models.requests())
            if (isConversationTurn(r))
                stopped = r;
        EXPECT_TRUE(waitUntil([&] { return !models.http().connectionOpen(stopped.connection); }, 10000, 0));
        models.release(QStringLiteral("quiet"));
        EXPECT_FALSE(chatText(&window).contains(QStringLiteral("停下之后的字"))) << chatText(&window).toStdString();
        firstRunShot(&window, QStringLiteral("stopped-turn.png"));

        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), nullptr);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), nullptr);
    test::forgetAppRun();
}
