#include "main.h"

#include "app/app_update.h"
#include "app/components/app_toast.h"
#include "app/components/app_text_field.h"
#include "app/components/test_drawn_text.h"
#include "app/friend_chat/friend_search_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_input.h"
#include "app/settings/settings_page.h"
#include "app/settings/settings_scaffold.h"
#include "app/state/model_providers.h"
#include "app/state/sync/sync_providers.h"
#include "app/auth_scope.h"
#include "keybindings/app_command.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/mcp/mcp_config.h"
#include "services/work_environment/work_environment_manager.h"
#include "test_paths.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

void settingsShot(QWidget* w, const QString& name) { test::walkScreenshot(w, QStringLiteral("new_user_settings_walk"), name); }

QString settingsDrawn(QWidget* w) { return test::laidOutDrawnText(w); }

// The texts of the labels shown, one a line: a long path wraps in the drawn lines.
QString settingsShownLabels(QWidget* w)
{
    QCoreApplication::sendPostedEvents();
    QStringList out;
    for (QLabel* l : w->findChildren<QLabel*>())
        if (l->isVisible())
            out << l->text();
    return out.join(u'\n');
}

template <typename T>
T* settingsShownChild(QWidget* in, const QString& name = {})
{
    for (T* w : in->findChildren<T*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

// The back arrow of the settings screen on top, pressed as the user would.
bool settingsPressBack(AppRouter* router)
{
    QWidget* page = router->currentPage();
    auto* screen = qobject_cast<SettingsScaffold*>(page);
    QAbstractButton* back = screen ? screen->leadingButton() : page ? page->findChild<QAbstractButton*>(QStringLiteral("creditsBack")) : nullptr;
    if (!back)
        return false;
    back->click();
    return true;
}

QString settingsToastText()
{
    return AppToast::current() ? AppToast::current()->message() : QString();
}

} // namespace

// A new user's walk through the settings, the friends and Help, in the interface's Chinese:
// every back arrow returns where the user came from, a balance that is not there says so, a
// broken file is named, Help's update commands answer, and a friend search that finds nobody
// says not found.
TEST(NewUserWalk, SettingsFriendsAndHelpLeadWhereTheySay)
{
    test::TempAppRoot root;
    test::ScriptedModelServer models;
    test::answerSideCallsAside(models);
    Json settings = Json::object();
    // The README's model entry, on this machine's model server.
    settings["llm_models"] = Json::array({Json{{"id", "local"},
                                               {"is_default_small_fast", true},
                                               {"children", Json{{"chat", Json{{"protocol", "openai_compat"},
                                                                               {"base_url", models.openAiBaseUrl().toStdString()},
                                                                               {"model", "llama3"},
                                                                               {"api_key", "none"}}}}}}});
    localbackend::TestBackend server(300, settings);
    const QString userId = test::signUpElsewhereAndPointTheAppAt(server, QStringLiteral("walker@example.test"), QStringLiteral("password-1"));
    ASSERT_FALSE(userId.isEmpty());
    {
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        MainPage* page = test::reachMainPage(app, QStringLiteral("walker@example.test"), QStringLiteral("password-1"));
        ASSERT_NE(page, nullptr);
        // A build without an update site, as scripts/run starts it.
        AppUpdateService::configure({});
        AppRouter* router = app.rootView()->router();
        // A question half typed before the user looks around the settings.
        const QString halfTyped = QString::fromUtf8("先看看设置，这个问题待会儿再发");
        auto* composer = window.findChild<CommandBar*>(QStringLiteral("mainCommandBar"));
        ASSERT_NE(composer, nullptr);
        composer->input()->setFocus();
        // Chinese comes in through the input method, as a committed string.
        composer->input()->insertPlainText(halfTyped);
        settingsShot(&window, QStringLiteral("01-main-page.png"));

        // Models: the balance settles (this account has none yet) instead of loading for ever.
        router->go(QStringLiteral("/settings/models"));
        // The page rebuilds as its sources arrive: the row is looked up anew each time.
        const auto balanceRow = [&] { return settingsShownChild<QAbstractButton>(&window, QStringLiteral("settingsBalanceRow")); };
        QString balanceText;
        ASSERT_TRUE(waitUntil([&] {
            QAbstractButton* row = balanceRow();
            balanceText = row ? settingsDrawn(row) : QString();
            return balanceText.contains(QString::fromUtf8("此账号暂无积分余额"));
        }, 20000, 0)) << settingsDrawn(&window).toStdString();
        EXPECT_TRUE(balanceText.contains(QString::fromUtf8("积分余额")));
        EXPECT_FALSE(balanceText.contains(QString::fromUtf8("加载中")));
        settingsShot(&window, QStringLiteral("02-models-balance-settled.png"));

        // The credits screen opens over the models page, and its back arrow returns there.
        ASSERT_NE(balanceRow(), nullptr);
        balanceRow()->click();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/settings/credits"); }, 5000, 0));
        ASSERT_TRUE(waitUntil([&] { return settingsDrawn(&window).contains(QString::fromUtf8("此账号暂无积分余额")); }, 20000, 0))
            << settingsDrawn(&window).toStdString();
        settingsShot(&window, QStringLiteral("03-credits.png"));
        ASSERT_TRUE(settingsPressBack(router));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/settings/models"); }, 5000, 0)) << router->location().toStdString();
        EXPECT_TRUE(waitUntil([&] { return balanceRow() != nullptr; }, 5000, 0));

        // Help → About from the chat opens over the chat; without an update site the check says
        // so; What's New returns to About, and About to the chat.
        router->go(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0));
        // The chat page is new, and the half-typed question is in its composer.
        ASSERT_TRUE(waitUntil([&] { return (composer = window.findChild<CommandBar*>(QStringLiteral("mainCommandBar"))) != nullptr; }, 10000, 0));
        EXPECT_EQ(composer->text(), halfTyped);
        EXPECT_TRUE(settingsDrawn(composer).contains(halfTyped)) << settingsDrawn(composer).toStdString();
        AppCommandRunner::run(QStringLiteral("app.about"));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/settings/about"); }, 5000, 0)) << router->location().toStdString();
        ASSERT_TRUE(waitUntil([&] { return settingsShownChild<QAbstractButton>(&window, QStringLiteral("checkUpdateRow")) != nullptr; }, 5000, 0));
        AppToast::dismiss();
        settingsShownChild<QAbstractButton>(&window, QStringLiteral("checkUpdateRow"))->click();
        ASSERT_TRUE(waitUntil([&] { return !settingsToastText().isEmpty(); }, 5000, 0));
        EXPECT_EQ(settingsToastText(), QString::fromUtf8("此版本未配置更新来源，无法检查更新。"));
        settingsShot(&window, QStringLiteral("04-about-without-update-site.png"));
        AppToast::dismiss();
        QAbstractButton* whatsNew = nullptr;
        for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
            if (b->isVisible() && settingsDrawn(b).contains(QString::fromUtf8("新功能")))
                whatsNew = b;
        ASSERT_NE(whatsNew, nullptr) << settingsDrawn(&window).toStdString();
        whatsNew->click();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/settings/whats_new"); }, 5000, 0));
        settingsShot(&window, QStringLiteral("05-whats-new.png"));
        ASSERT_TRUE(settingsPressBack(router));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/settings/about"); }, 5000, 0)) << router->location().toStdString();
        ASSERT_TRUE(settingsPressBack(router));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0)) << router->location().toStdString();

        // Help → 检查更新… from the chat answers the same way.
        AppCommandRunner::run(QStringLiteral("app.checkUpdate"));
        ASSERT_TRUE(waitUntil([&] { return !settingsToastText().isEmpty(); }, 5000, 0));
        EXPECT_EQ(settingsToastText(), QString::fromUtf8("此版本未配置更新来源，无法检查更新。"));
        settingsShot(&window, QStringLiteral("06-help-check-for-updates.png"));
        AppToast::dismiss();

        // A malformed mcp.json is named, with where it breaks, and no stale list is shown.
        McpConfigLoader files([userId] { return userId; }, [] { return QString(); });
        {
            QDir().mkpath(QFileInfo(files.userPath()).absolutePath());
            QFile f(files.userPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{\"mcpServers\": {\"a\": }}");
        }
        router->go(QStringLiteral("/settings/mcp"));
        ASSERT_TRUE(waitUntil([&] { return settingsShownLabels(&window).contains(QString::fromUtf8("不是有效的 JSON（第 1 行")); }, 10000, 0))
            << settingsShownLabels(&window).toStdString();
        EXPECT_TRUE(settingsShownLabels(&window).contains(QDir::toNativeSeparators(files.userPath())));
        EXPECT_FALSE(settingsShownLabels(&window).contains(QStringLiteral("json.exception")));
        settingsShot(&window, QStringLiteral("07-mcp-broken-file.png"));

        // Friends: a search that finds nobody says so.
        router->go(QStringLiteral("/friends/search"));
        FriendSearchPage* search = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (search = qobject_cast<FriendSearchPage*>(router->currentPage())) != nullptr; }, 5000, 0));
        QTest::keyClicks(search->field()->input(), QStringLiteral("nobody-here"));
        ASSERT_TRUE(waitUntil([&] { return settingsDrawn(search).contains(QString::fromUtf8("未找到用户名为“nobody-here”的用户")); }, 10000, 0))
            << settingsDrawn(search).toStdString();
        settingsShot(&window, QStringLiteral("08-friend-search-not-found.png"));

        StateContainer& container = app.authScope()->container();
        // The settings index, scrolled down in a short window: the profile read again (as it
        // is every few seconds) leaves the row under the pointer where it was.
        window.resize(1280, 420);
        router->go(QStringLiteral("/settings"));
        SettingsPage* index = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (index = qobject_cast<SettingsPage*>(router->currentPage())) != nullptr; }, 5000, 0));
        QScrollBar* scroll = index->content()->scrollArea()->verticalScrollBar();
        const auto rowAt = [&](QPoint p) {
            for (QWidget* w = window.childAt(p); w; w = w->parentWidget())
                if (w->property("settingsLocation").isValid())
                    return w->property("settingsLocation").toString();
            return QString();
        };
        // Scrolled to the end once laid out: the About row is at the bottom.
        QPoint aboutAt;
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            scroll->setValue(scroll->maximum());
            QWidget* about = nullptr;
            for (QWidget* r : index->findChildren<QWidget*>())
                if (r->isVisible() && r->property("settingsLocation").toString() == QLatin1String("/settings/about"))
                    about = r;
            if (!about || scroll->maximum() == 0)
                return false;
            aboutAt = about->mapTo(&window, about->rect().center());
            return rowAt(aboutAt) == QLatin1String("/settings/about");
        }, 5000, 0));
        ProfileSnapshot profile;
        profile.username = QStringLiteral("walker");
        profile.displayName = QStringLiteral("Walker");
        container.read(profileStreamProvider).set(AsyncValue<ProfileSnapshot>::data(profile));
        ASSERT_TRUE(waitUntil([&] { return index->accountTexts().title == QLatin1String("Walker"); }, 5000, 0));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_EQ(rowAt(aboutAt), QStringLiteral("/settings/about"));
        EXPECT_EQ(scroll->value(), scroll->maximum());
        settingsShot(&window, QStringLiteral("09-settings-index-kept-in-place.png"));
        window.resize(1280, 800);

        // The friends tab has a header of its own: its "+" adds a friend, and nothing there
        // starts an AI conversation.
        container.read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
        router->go(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0));
        container.read(sidebarOpenProvider).set(true);
        container.read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
        QWidget* addFriend = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            addFriend = settingsShownChild<QWidget>(&window, QStringLiteral("addFriendButton"));
            return addFriend != nullptr;
        }, 10000, 0)) << settingsDrawn(&window).toStdString();
        auto* nav = window.findChild<QWidget*>(QStringLiteral("mainNavBar"));
        ASSERT_NE(nav, nullptr);
        EXPECT_TRUE(settingsDrawn(addFriend).contains(QString::fromUtf8("添加好友"))) << settingsDrawn(addFriend).toStdString();
        EXPECT_FALSE(settingsDrawn(nav).contains(QString::fromUtf8("开始新对话"))) << settingsDrawn(nav).toStdString();
        // The drawer has slid fully in.
        EXPECT_TRUE(waitUntil([&] { return nav->mapTo(&window, QPoint(0, 0)).x() >= 0; }, 5000, 0));
        settingsShot(&window, QStringLiteral("10-friends-tab-header.png"));
        qobject_cast<QAbstractButton*>(addFriend)->click();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/friends/search"); }, 5000, 0)) << router->location().toStdString();
        router->pop();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0)) << router->location().toStdString();
        container.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
        ASSERT_TRUE(waitUntil([&] { return settingsShownChild<QWidget>(&window, QStringLiteral("newConversationButton")) != nullptr; }, 5000, 0));
        settingsShot(&window, QStringLiteral("11-drawer-ai-tab.png"));

        // Help → 导出诊断日志…: progress while it runs, then the saved file named.
        QTemporaryDir exports;
        const QString target = QDir(exports.path()).filePath(QStringLiteral("walk.zip"));
        AppCommandRunner::run(QStringLiteral("app.exportDiagnostics"));
        QAbstractButton* confirm = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (confirm = settingsShownChild<QAbstractButton>(&window, QStringLiteral("diagnosticExportConfirm"))) != nullptr; }, 10000, 0));
        confirm->click();
        QFileDialog* saveAs = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
                    saveAs = d;
            return saveAs != nullptr;
        }, 10000, 0));
        saveAs->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
        static_cast<QDialog*>(saveAs)->accept();
        ASSERT_TRUE(waitUntil([&] { return settingsShownChild<QLabel>(&window, QStringLiteral("diagnosticExportSavedPath")) != nullptr; }, 120000, 0))
            << settingsDrawn(&window).toStdString();
        EXPECT_EQ(settingsShownChild<QLabel>(&window, QStringLiteral("diagnosticExportSavedPath"))->text(), QDir::toNativeSeparators(target));
        EXPECT_TRUE(settingsDrawn(&window).contains(QString::fromUtf8("诊断日志已导出"))) << settingsDrawn(&window).toStdString();
        EXPECT_TRUE(QFileInfo(target).size() > 0);
        settingsShot(&window, QStringLiteral("12-diagnostic-export-done.png"));
        settingsShownChild<QAbstractButton>(&window, QStringLiteral("diagnosticExportDone"))->click();

        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    AppUpdateService::configure({});
    test::forgetAppRun();
}
