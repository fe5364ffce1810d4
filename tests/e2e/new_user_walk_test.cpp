/*
 * Drives the real app window through sign-up, chat and the coding workspace, checking the text and
 * widgets that are shown. The test runs in two app lifetimes against one backend: the first has no
 * chat model, the second starts after a model entry is written and the backend restarted. Replies
 * come from a scripted model server, so a turn is queued before the prompt that uses it. Since the
 * interface changes asynchronously, steps wait on a visible condition before they touch a widget
 * or check that something is absent. Later steps rest on earlier ones: the account, the project
 * and its open file are carried forward.
 */
#include "main.h"
#include "test_paths.h"

#include "app/app_layout_manager.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/navigation/cc_quick_pick.h"
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/coding/tabs/cc_tab_bar.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_input.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/auth_scope.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/project_providers.h"
#include "feature_flags.h"
#include "keybindings/app_command.h"
#include "localbackend/test_backend_fixture.h"
#include "services/settings_sync/projects_controller.h"
#include "services/work_environment/work_environment_manager.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "utils/json.h"
#include "utils/settings/project_marker.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;
using tallisk::test::chatText;
using tallisk::test::isConversationTurn;
using tallisk::test::sendPrompt;
using tallisk::test::shownChatArea;
using tallisk::test::visibleNamed;

namespace {

// Sees the window's paints.
class PaintSeen : public QObject {
public:
    // Latches on the first paint and is not reset, so one object serves a single wait.
    bool painted = false;
    // Returns false for the paint too, so the event still reaches the widget and the window really
    // draws itself.
    bool eventFilter(QObject*, QEvent* e) override
    {
        painted = painted || e->type() == QEvent::Paint;
        return false;
    }
};

// Each step's screen, kept in the build folder for whoever reviews the walk. A page comes in
// with a fade from nothing: the shot waits for the fade to end and for a paint after it, so it
// is never the blank first frame.
QImage walkShot(QWidget* w, const QString& name)
{
    // The platform name is part of the path, so runs on different Qt platforms don't overwrite
    // each other's pictures.
    const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/new_user_walk/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    // The outcome of this wait is ignored: if a transition is still running after 5 seconds, the
    // shot is taken anyway and the step's own checks decide the test.
    if (AppRouter* router = w->findChild<AppRouter*>())
        waitUntil([&] { return !router->transition(); }, 5000, 0);
    // The filter goes on before update(), so the paint asked for there cannot slip by unseen. It
    // is taken off again before this stack object goes away.
    PaintSeen seen;
    w->installEventFilter(&seen);
    // Asks for a fresh paint, as an idle window might have none coming and the wait below would
    // then run to its limit.
    w->update();
    waitUntil([&] { return seen.painted; }, 5000, 0);
    w->removeEventFilter(&seen);
    // Delivers layout requests still in the queue, so the picture has the final positions and not
    // those from before the last change.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QImage shot = w->grab().toImage();
    shot.save(dir + QLatin1Char('/') + name);
    return shot;
}

// A frame of one colour shows nothing of the page.
bool isBlank(const QImage& shot)
{
    // In RGB32 the alpha channel carries no information, so pixels compare by colour alone.
    const QImage rgb = shot.convertToFormat(QImage::Format_RGB32);
    // Each pixel is held against the top left one, and the first that differs ends the search. An
    // image with no pixels skips both loops and counts as blank.
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if (rgb.pixel(x, y) != rgb.pixel(0, 0))
                return false;
    return true;
}

// Null while no main page is built, so the test waits for it to be found before using it. It is
// looked up anew at each call because the composer belongs to the page then shown.
CommandBar* walkComposer(QMainWindow& window) { return window.findChild<CommandBar*>(QStringLiteral("mainCommandBar")); }

} // namespace

// The first half of a new user's walk with only the README: sign up with the invite code, chat
// before a model is set up, set one up, chat, and open the workspace. Each step checks what the
// window shows.
TEST(NewUserWalk, ChatAndWorkspace)
{
    // The workspace's editor is a web page; its engine runs here as it does for the other web tests.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // A value already set from outside is kept. Both variables are set before a window exists,
    // since the web engine reads them when it starts.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    test::TempAppRoot root;
    localbackend::TestBackend server;
    const QString code = server.backend->firstInviteCode();
    // Port and settings path are kept for the restart in step 2, which edits that file and comes
    // back on the same port.
    const quint16 port = server.backend->port();
    const QString settingsPath = server.backend->settingsPath();
    // Set before the first AppMain is built. It isn't set again, so both app lifetimes use this
    // address.
    qputenv("TALLISK_BACKEND_URL", server.backend->url().toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", server.backend->anonKey().toUtf8());
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), false);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), false);
    MainPage::resetOneTimePromptsForTests();
    WorkEnvironmentManager::instance().resetForTests();

    // 1. Sign-up, and a first message before any model is configured: the chat says why, and
    // the text is back in the composer, not lost.
    {
        // Declared before the app, so the window is destroyed after it.
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        // Only fills in the form. It is submitted further down, after the picture of the completed
        // form is taken.
        LoginPage* login = test::startAndFillInSignUp(app, QStringLiteral("walker@example.test"), QStringLiteral("walker"), code,
                                                      QStringLiteral("password-1"));
        ASSERT_NE(login, nullptr);
        AppRouter* router = app.rootView()->router();
        EXPECT_FALSE(isBlank(walkShot(&window, QStringLiteral("01-sign-up.png"))));
        login->submit();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 20000, 0))
            << test::drawnText(&window).toStdString();
        test::answerWorkEnvironmentQuestion(&window, 5000);
        ASSERT_TRUE(waitUntil([&] { return shownChatArea(&window) != nullptr && walkComposer(window) != nullptr; }, 20000, 0))
            << test::drawnText(&window).toStdString();
        walkShot(&window, QStringLiteral("02-main-page.png"));

        sendPrompt(&window, QStringLiteral("你好，第一条消息"));
        ASSERT_TRUE(waitUntil([&] { return test::drawnText(&window).contains(QStringLiteral("尚未选择可用于聊天的模型")); }, 20000, 0))
            << test::drawnText(&window).toStdString();
        // The text comes back some time after the error shows, hence a second wait. This reads the
        // composer's stored text; the next check reads what it draws.
        EXPECT_TRUE(waitUntil([&] { return walkComposer(window)->text() == QStringLiteral("你好，第一条消息"); }, 5000, 0))
            << "the composer holds: " << walkComposer(window)->text().toStdString();
        EXPECT_TRUE(test::drawnText(walkComposer(window)).contains(QStringLiteral("你好，第一条消息")));
        walkShot(&window, QStringLiteral("03-no-model-text-kept.png"));
        // The first app is closed before the backend it talks to is stopped.
        EXPECT_TRUE(test::quitByClosing(app, window));
    }

    // 2. The README's model entry, and the backend started again: the chat answers.
    test::ScriptedModelServer models;
    // Set up before the backend learns this server's address, so no request can arrive ahead of
    // these answers.
    test::answerSideCallsAside(models);
    test::answerSideCalls(models, QStringLiteral("标题"));
    // The entry is written while the backend is down, and the saved port keeps the address in the
    // environment valid.
    server.stop();
    test::addModelToBackend(settingsPath, models.openAiBaseUrl());
    server.start(port);
    {
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        // Signs in with the account made in step 1, which also shows that it outlived the
        // backend's restart.
        MainPage* page = test::reachMainPage(app, QStringLiteral("walker@example.test"), QStringLiteral("password-1"));
        ASSERT_NE(page, nullptr);
        StateContainer& container = app.authScope()->container();
        ASSERT_TRUE(waitUntil([&] { return shownChatArea(&window) != nullptr && walkComposer(window) != nullptr; }, 20000, 0));
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("你好！"), QStringLiteral("我是你的本地模型。")})}));
        // Drops any text the composer may hold, such as the message handed back in step 1, so the
        // prompt is exactly the one sent here.
        walkComposer(window)->input()->clear();
        sendPrompt(&window, QStringLiteral("你好"));
        // The reply was queued as two pieces; finding them joined shows that both arrived and in
        // order.
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("你好！我是你的本地模型。")); }, 30000, 0))
            << test::drawnText(&window).toStdString();
        EXPECT_TRUE(walkComposer(window)->text().isEmpty());
        walkShot(&window, QStringLiteral("04-first-answer.png"));

        // A call that asks first: while its card waits, the row above says it waits, not that it runs.
        const QString args = QString::fromStdString(Json{{"command", "rm -rf somefolder"}, {"description", "Delete somefolder"}}.dump());
        models.enqueue(test::ModelTurn::reply({test::ModelStep::toolCall(QStringLiteral("call-rm"), QStringLiteral("Bash"), {args})}));
        sendPrompt(&window, QStringLiteral("删掉 somefolder"));
        QWidget* card = nullptr;
        // The lookup is stored inside the condition, so once the wait succeeds the pointer is the
        // visible card.
        ASSERT_TRUE(waitUntil([&] { return (card = visibleNamed(&window, QStringLiteral("permission-card"))) != nullptr; }, 30000, 0))
            << test::drawnText(&window).toStdString();
        EXPECT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("1 项等待你的批准")); }, 10000, 0))
            << chatText(&window).toStdString();
        // Checked only after the waiting text has appeared; earlier, its absence would prove
        // nothing.
        EXPECT_FALSE(chatText(&window).contains(QStringLiteral("正在运行 1 条 bash 命令"))) << chatText(&window).toStdString();
        walkShot(&window, QStringLiteral("05-permission-card-waits.png"));
        // Searched for within the card, so the button pressed belongs to this request.
        auto* reject = qobject_cast<QAbstractButton*>(visibleNamed(card, QStringLiteral("permission-reject")));
        ASSERT_NE(reject, nullptr);
        reject->click();
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("拒绝了 1 条 bash 命令")); }, 30000, 0))
            << chatText(&window).toStdString();
        // A hidden or disabled stop button means that no turn is running. No model turn is queued
        // for after the refusal, so the turn has to end by itself before the next prompt goes out.
        ASSERT_TRUE(waitUntil([&] {
            auto* stop = qobject_cast<QAbstractButton*>(visibleNamed(&window, QStringLiteral("stop-button")));
            return !stop || !stop->isEnabled();
        }, 30000, 0)) << "the turn ends after the refusal";

        // A stream that stalls: the chat says the model is still working. Stop then keeps what
        // arrived and says it was interrupted.
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("开始写了，")}),
                                               test::ModelStep::stall(120000, QStringLiteral("quiet")),
                                               test::ModelStep::text({QStringLiteral("停下之后的字")})}));
        // The queued turn sends its first words, then holds at the stall named "quiet". The stall
        // is 120000 long and the two waits below take at most 30000 each, so the last words can't
        // arrive on their own before Stop is pressed.
        sendPrompt(&window, QStringLiteral("写一首很长的诗"));
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("开始写了，")); }, 30000, 0)) << chatText(&window).toStdString();
        EXPECT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("模型仍在处理…")); }, 30000, 0)) << chatText(&window).toStdString();
        walkShot(&window, QStringLiteral("06-stalled-stream.png"));
        auto* stop = qobject_cast<QAbstractButton*>(visibleNamed(&window, QStringLiteral("stop-button")));
        ASSERT_NE(stop, nullptr);
        stop->click();
        EXPECT_TRUE(waitUntil([&] { return !stop->isEnabled(); }, 10000, 0)) << "the turn still runs after Stop";
        // Let go only after the stop button is disabled, so the remaining words come too late. The
        // check below that they aren't shown depends on this order.
        models.release(QStringLiteral("quiet"));
        EXPECT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("已中断")); }, 10000, 0)) << chatText(&window).toStdString();
        EXPECT_TRUE(chatText(&window).contains(QStringLiteral("开始写了，")));
        EXPECT_FALSE(chatText(&window).contains(QStringLiteral("停下之后的字")));
        EXPECT_FALSE(chatText(&window).contains(QStringLiteral("模型仍在处理…"))) << "the line goes with the turn";
        walkShot(&window, QStringLiteral("07-stopped-reply.png"));

        // 3. A project folder of the user's, and the workspace opened on it.
        QTemporaryDir folder;
        QFile notes(folder.filePath(QStringLiteral("notes.md")));
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("# Notes\n");
        // Closed so that the contents are on disk before the project is added and the file opened.
        notes.close();
        std::shared_ptr<ProjectsController> projects = container.read(projectsControllerProvider);
        test::runTask(projects->addProject(QStringLiteral("walk-1"), QStringLiteral("Audit reports of the year"), folder.path(), true));
        test::runTask(projects->setActive(QStringLiteral("walk-1")));
        // The marker must exist before quick open is tried, or its absence from the list there
        // would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(folder.filePath(QString::fromLatin1(kProjectMarkerFileName))); }, 10000, 0));
        // This is a toggle: it opens the workspace because nothing in this app lifetime has opened
        // it before.
        test::runTask(AppLayoutManager::toggleCodingWorkspace(container));
        ASSERT_TRUE(waitUntil([&] { return page->codingPanelBuilt(); }, 10000, 0));
        // The explorer's header names the whole project where it has the room.
        QWidget* header = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (header = visibleNamed(&window, QStringLiteral("projectHeader"))) != nullptr; }, 10000, 0));
        // A failure prints the header's width as well, since a narrow header may cut the name
        // short.
        EXPECT_TRUE(waitUntil([&] { return test::drawnText(header).contains(QStringLiteral("Audit reports of the year")); }, 10000, 0))
            << test::drawnText(header).toStdString() << " at " << header->width();
        walkShot(&window, QStringLiteral("08-workspace-open.png"));

        // Quick open, from the open file, lists the user's file and never the project's hidden
        // marker.
        openFileInEditor(container, folder.filePath(QStringLiteral("notes.md")));
        const QString quickOpen = QStringLiteral("app.quickOpen.activeEditor");
        // The command works on the active editor, so it is invoked only once a target is
        // registered for it.
        ASSERT_TRUE(waitUntil([&] { return AppCommandTargets::instance().hasTarget(quickOpen); }, 30000, 0));
        // The id is passed as a parameter and not captured: a coroutine keeps its parameters,
        // while captures would die with the temporary lambda. It runs detached so the test can go
        // on to inspect the overlay.
        spawnDetached([](QString id) -> Task<void> { co_await AppCommandTargets::instance().invoke(id); }(quickOpen), "walk quick open");
        CcQuickInputOverlay* quick = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (quick = CcQuickInputOverlay::openIn(&window)) != nullptr; }, 10000, 0));
        // Waits for loading to end as well as for the row, so the check for the marker looks at
        // the finished list.
        ASSERT_TRUE(waitUntil([&] { return !quick->isLoading() && quick->rowLabels().contains(QStringLiteral("notes.md")); }, 20000, 0))
            << quick->rowLabels().join(u',').toStdString();
        EXPECT_FALSE(quick->rowLabels().contains(QString::fromLatin1(kProjectMarkerFileName))) << quick->rowLabels().join(u',').toStdString();
        walkShot(&window, QStringLiteral("09-quick-open.png"));
        // Ends the pick with no choice, so the overlay is out of the way of the tabs.
        quick->finish(std::nullopt);

        // A search and a web tab: every tab draws its icon, none a box for a missing glyph.
        container.read(openTabsProvider).openTab(TabItem::findResults(), true);
        // about:blank gives the web tab a page that needs no network.
        container.read(openTabsProvider)
            .openTab(TabItem::web(QStringLiteral("browser_walk"), QStringLiteral("about:blank"), QStringLiteral("x"), newTabSessionKey()), true);
        CcTabBar* tabs = nullptr;
        // The bar is looked up again on each try and tested for null first. Both tabs must have
        // their views before the glyph check, or a missing one would go unnoticed.
        ASSERT_TRUE(waitUntil([&] {
            tabs = window.findChild<CcTabBar*>();
            return tabs && tabs->tabView(TabItem::findResults().id) && tabs->tabView(QStringLiteral("browser_walk"));
        }, 10000, 0));
        // Compared with an empty list, so a failure prints the texts that could not be drawn.
        EXPECT_EQ(test::undrawableTexts(tabs), QStringList()) << test::drawnText(tabs).toStdString();
        walkShot(&window, QStringLiteral("10-tabs.png"));

        // Quits while the project folder still exists; QTemporaryDir removes it when this block
        // ends.
        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    // Undoes the two overrides from the start of the test, so they don't carry over to tests run
    // later in the same process.
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), nullptr);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), nullptr);
    test::forgetAppRun();
}
