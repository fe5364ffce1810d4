/*
 * Drives the recommendation dialog in a real window, reading its drawn texts and clicking its
 * buttons. One test opens the dialog directly and checks text order and button layout. The other
 * runs the whole coroutine detached, waits for the route to appear, answers it, and waits for a
 * flag set after the coroutine returns. The fixture supplies the window, a folder marketplace and
 * the recommendation that refers to it. Each round waits for the old route to go before the next
 * starts, since route() returns whichever one is visible.
 */
#include "app/dodedov_chat/lsp_recommendation_dialog.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_shown_texts.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/marketplace_operations.h"
#include "test_paths.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/chat_view_helpers.h"
#include "tests/support/skill_test_files.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The recommendation py must agree with addLspMarketplace(): its id "py-lsp@lsp" joins the plugin
// name and the marketplace name written there.
class LspRecommendationDialogTest : public ConversationFixture {
protected:
    // The dialog's texts are read as they show in the default language, Chinese.
    std::shared_ptr<void> chinese;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        chinese = test::chineseUntilDone();
        // Wide enough for the button row: with 1000 the dialog's width may grow to 920.
        window.resize(1000, 700);
        window.show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // The toast goes before the base fixture is torn down, so one left by a failed check does
        // not carry over into the next test.
        AppToast::dismiss();
        ConversationFixture::TearDown();
    }
    // A folder marketplace "lsp" holding "py-lsp".
    void addLspMarketplace()
    {
        const QString shop = root.path() + "/work/lsp";
        writeSkillFile(shop + "/py/.dovivo-plugin/plugin.json", R"({"name":"py-lsp","version":"1.0.0"})");
        writeSkillFile(shop + "/py/skills/py/SKILL.md", "---\nname: py\ndescription: d\n---\nbody\n");
        // The catalog's "./py" source is relative to the marketplace folder and has to match the
        // plugin directory written above.
        const Json catalog{{"name", "lsp"}, {"owner", "tester"}, {"plugins", Json::array({Json{{"name", "py-lsp"}, {"source", "./py"}}})}};
        writeSkillFile(shop + "/.dovivo-plugin/marketplace.json", toJsonBytes(catalog));
        runTask(MarketplaceOperations::addMarketplace("u1", shop), 60000);
    }
    // The open dialog; a closed one may linger until it is deleted.
    AppDialogRoute* route() const
    {
        for (AppDialogRoute* r : window.findChildren<AppDialogRoute*>())
            if (r->isVisible())
                return r;
        return nullptr;
    }
    void press(const QString& label)
    {
        AppDialogRoute* r = route();
        // ASSERT_TRUE and FAIL leave only this helper, not the calling test, which goes on to its
        // own waits and checks.
        ASSERT_TRUE(r);
        for (QWidget* w : r->shell()->shownActions())
            if (auto* b = qobject_cast<AppActionButton*>(w); b && drawnText(b) == label) {
                QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
                return;
            }
        FAIL() << "no button " << label.toStdString();
    }
    void screenshot(QWidget* w, const QString& name)
    {
        // The platform name in the path keeps pictures taken under different Qt platforms from
        // overwriting each other.
        const QString dir = binaryDir() + "/screenshots/lsp_recommendation/" + QGuiApplication::platformName();
        QDir().mkpath(dir);
        EXPECT_TRUE(w->grab().save(dir + "/" + name));
    }
    QWidget window;
    const LspPluginRecommendation py{"py-lsp@lsp", "py-lsp", "lsp", QString("Python code intelligence"), {".py", ".pyi"}, "git"};
};

} // namespace

TEST_F(LspRecommendationDialogTest, OffersThePluginWithItsTriggerAndFourAnswers)
{
    AppDialogRoute* r = openLspRecommendationDialog(&window, py);
    QCoreApplication::processEvents();
    const QString text = drawnText(r->shell());
    screenshot(&window, "offer.png");
    const QStringList expected{"LSP 插件推荐", "LSP 提供代码智能能力", "插件：py-lsp", "Python code intelligence", "由 .py、.pyi 文件触发",
                               "暂不", "不再推荐此插件", "关闭所有 LSP 推荐", "安装 py-lsp"};
    // Each search starts where the previous match ended, which checks the order as well as the
    // presence. A first part of 8 characters found at 0 moves the next search to 8; a missing part
    // leaves the position alone, so the later parts are still checked.
    qsizetype at = 0;
    for (const QString& part : expected) {
        const qsizetype found = text.indexOf(part, at);
        EXPECT_GE(found, 0) << part.toStdString() << " in order in\n" << text.toStdString();
        at = found < 0 ? at : found + part.size();
    }
    // The buttons sit in one row inside the dialog, none clipped.
    const QList<QWidget*> actions = r->shell()->shownActions();
    // Asserted before the loop, which calls actions.first() and so needs a list that is not empty.
    ASSERT_EQ(actions.size(), 4);
    for (QWidget* b : actions) {
        // Positions are mapped into the shell's coordinates, since the buttons' own are relative
        // to their direct parents.
        EXPECT_EQ(b->mapTo(r->shell(), QPoint()).y(), actions.first()->mapTo(r->shell(), QPoint()).y());
        EXPECT_TRUE(r->shell()->rect().contains(QRect(b->mapTo(r->shell(), QPoint()), b->size())));
    }
    r->close();
    QCoreApplication::processEvents();

    // Without a description there is no grey line.
    LspPluginRecommendation bare = py;
    bare.description.reset();
    r = openLspRecommendationDialog(&window, bare);
    QCoreApplication::processEvents();
    EXPECT_FALSE(drawnText(r->shell()).contains("Python code intelligence"));
    r->close();
}

TEST_F(LspRecommendationDialogTest, InstallWhileSignedOutFailsAndRefusalsCloseQuietly)
{
    // The plugin is on offer in the marketplace for "u1", so a missing plugin is not what makes
    // the install below fail.
    addLspMarketplace();
    const struct {
        bool signedIn;
        const char* notice;
    } cases[] = {{false, "安装 py-lsp 失败"}};
    StateContainer signedOut;
    // An empty user cache takes installRecommended() down its early return, before the marketplace
    // is touched.
    signedOut.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        StateContainer& state = c.signedIn ? *container : signedOut;
        bool done = false;
        // The coroutine reaches done and state through this closure, so run must outlive it;
        // waiting for done within the same round keeps it alive.
        auto run = [&]() -> Task<void> {
            co_await showLspRecommendationDialog(&window, state, py);
            done = true;
        };
        spawnDetached(run(), "test");
        ASSERT_TRUE(waitUntil([&] { return route() != nullptr; }));
        press("安装 py-lsp");
        ASSERT_TRUE(waitUntil([&] { return done; }, 60000));
        ASSERT_TRUE(AppToast::current());
        EXPECT_EQ(AppToast::current()->message(), QString::fromUtf8(c.notice));
        screenshot(&window, QString("notice-%1.png").arg(c.signedIn));
        // The in-memory list is reset before loading, so the check does not rest on what was
        // cached. With signedIn false it expects no entry for the plugin.
        InstalledPluginsManager::resetInMemoryInstalledPlugins("u1");
        const InstalledPluginsFileV2 installed = InstalledPluginsManager::loadInstalledPlugins("u1");
        EXPECT_EQ(installed.find("py-lsp@lsp") != nullptr, c.signedIn);
        // Cleared here because the refusals below expect that no toast exists.
        AppToast::dismiss();
        ASSERT_TRUE(waitUntil([&] { return route() == nullptr; }));
    }

    // The refusals and a click outside close the dialog and show nothing.
    for (const char* answer : {"暂不", "不再推荐此插件", "关闭所有 LSP 推荐", ""}) {
        SCOPED_TRACE(answer);
        bool done = false;
        auto run = [&]() -> Task<void> {
            co_await showLspRecommendationDialog(&window, *container, py);
            done = true;
        };
        spawnDetached(run(), "test");
        ASSERT_TRUE(waitUntil([&] { return route() != nullptr; }));
        // A "not now" pressed this soon falls well short of 28000 ms, so it takes the path that
        // leaves the ignored count alone. The final case clicks the route near its corner, outside
        // the dialog.
        if (*answer)
            press(QString::fromUtf8(answer));
        else
            QTest::mouseClick(route(), Qt::LeftButton, {}, QPoint(3, 3));
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // Checked after done is set, when a notice would already have been shown.
        EXPECT_FALSE(AppToast::current());
        ASSERT_TRUE(waitUntil([&] { return route() == nullptr; }));
    }
}
