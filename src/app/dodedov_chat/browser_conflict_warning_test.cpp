/*
 * Opens the real conflict dialog in a test window and clicks its buttons. The fixture replaces the
 * surroundings: an in-memory repository stands behind the settings controller, a notifier
 * publishes made-up connection snapshots to the conflicts provider, and an in-memory store holds
 * the dismissed sets. Each call to warn() acts as a newly opened chat view, so what one view
 * stored can be seen to silence or not silence the next.
 */
#include "app/dodedov_chat/browser_conflict_warning.h"
#include "platform/account_stores.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/state/mcp/browser_mcp_conflicts.h"
#include "app/state/settings_providers.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_repository.h"
#include "tests/support/conversation_fixture.h"

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A settings document kept in memory, as the backend would keep it.
class MemoryRepository : public UserSettingsRepository {
public:
    explicit MemoryRepository(UserSettings s) : stored(std::move(s)) {}
    bool isAuthenticated() const override { return true; }
    Task<UserSettings> load() override { co_return stored; }
    Task<void> save(UserSettings s) override
    {
        stored = std::move(s);
        co_return;
    }
    UserSettings stored;
};

McpConnectionState connected(const QString& name)
{
    McpConnectionState s;
    s.name = name;
    s.status = McpConnectionStatus::connected;
    return s;
}

class BrowserConflictWarningTest : public ConversationFixture {
protected:
    InMemoryPreferenceStore prefs;
    // The conflicts provider installed in SetUp gets a pointer to this notifier, so a new snapshot
    // changes the conflicts without any server running.
    Notifier<std::shared_ptr<const McpConnectionsSnapshot>> snapshots;
    std::shared_ptr<MemoryRepository> repo;
    std::shared_ptr<UserSettingsController> controller;
    QStringList routes;
    std::unique_ptr<QWidget> window;

    void SetUp() override
    {
        // Installed before the base set-up and removed after the base tear-down, so the store is
        // in place for everything the fixture does in between.
        setAppPreferences(&prefs);
        settings.enabledFeatureIds = {"browser_agent", "memory"};
        // One feature is disabled from the start, to show that turning the agent off appends to
        // this list instead of replacing it.
        settings.disabledFeatureIds = {"voice"};
        ConversationFixture::SetUp();
        repo = std::make_shared<MemoryRepository>(settings);
        controller = std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
        runTask(controller->loadFromServer());
        auto c = controller;
        container->overrideWith(userSettingsControllerProvider, [c](StateContainer&) { return c; });
        container->overrideWith(browserMcpConflictsProvider, [this](StateContainer& s) {
            return BrowserMcpConflictsNotifier(&s.read(userSettingsProvider), &snapshots);
        });
        servers({"playwright", "chrome"});
        window = makeWindow(900, 700);
    }
    void TearDown() override
    {
        // The window takes its open dialogs with it, before the fixture takes down what they may
        // use.
        window.reset();
        ConversationFixture::TearDown();
        // The preferences are held by raw pointer to a member of this fixture, which must not stay
        // registered once the fixture is gone.
        setAppPreferences(nullptr);
    }
    void servers(const QStringList& names)
    {
        auto s = std::make_shared<McpConnectionsSnapshot>();
        for (const QString& n : names)
            s->states << connected(n);
        snapshots.set(s);
    }
    // A fresh chat view's check; the open dialog, if one opened.
    AppDialogRoute* warn(std::unique_ptr<BrowserConflictWarning>& w)
    {
        w = std::make_unique<BrowserConflictWarning>(*container, window.get(), [this](const QString& r) { routes << r; });
        // The constructor made the warning a child of the window; detaching it leaves the
        // unique_ptr as sole owner.
        w->setParent(nullptr);
        w->maybeWarn();
        // The check runs as a task, so the event loop gets a moment to open the dialog. If none
        // opened, dialog() is null.
        QTest::qWait(20);
        return w->dialog();
    }
    void press(AppDialogRoute* d, const char* name)
    {
        auto* b = d->findChild<QWidget*>(QString::fromLatin1(name));
        // A failed ASSERT returns from press() only; the calling test goes on.
        ASSERT_TRUE(b);
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        QTest::qWait(20);
    }
};

TEST_F(BrowserConflictWarningTest, WarnsOnceAndRemembersTheDismissedSet)
{
    std::unique_ptr<BrowserConflictWarning> w;
    AppDialogRoute* d = warn(w);
    ASSERT_TRUE(d);
    const QString text = drawnText(d);
    EXPECT_TRUE(text.contains("Browser tool conflict")) << text.toStdString();
    // The names appear as "chrome, playwright" although the snapshot lists playwright first.
    EXPECT_TRUE(text.contains("MCP servers (chrome, playwright)")) << text.toStdString();
    for (const char* label : {"Don't remind me again", "Go to MCP settings", "Disable the integrated browser", "Keep both enabled"})
        EXPECT_TRUE(text.contains(label)) << label << "\n" << text.toStdString();
    // Every action lies inside the dialog, however long its label.
    const QRect shell(d->shell()->mapTo(window.get(), QPoint(0, 0)), d->shell()->size());
    for (const char* name : {"conflict-mcp", "conflict-off", "conflict-keep"}) {
        auto* b = d->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_TRUE(shell.contains(QRect(b->mapTo(window.get(), QPoint(0, 0)), b->size()))) << name;
    }
    // The same view never asks twice.
    w->maybeWarn();
    QTest::qWait(20);
    EXPECT_EQ(window->findChildren<AppDialogRoute*>().size(), 1);

    d->findChild<QCheckBox*>("conflict-remember")->setChecked(true);
    press(d, "conflict-keep");
    // The tick was stored although the action was to keep both: the set is saved as one
    // comma-joined string in the account's preferences.
    EXPECT_EQ(accountPreferences(*userId).getString(QStringLiteral("browser_mcp_conflict_dismissed")), "chrome,playwright");
    EXPECT_TRUE(routes.isEmpty());
    EXPECT_EQ(repo->stored.enabledFeatureIds, (QStringList{"browser_agent", "memory"}));

    // Another view, same servers: silent. A new server brings it back.
    std::unique_ptr<BrowserConflictWarning> again;
    EXPECT_EQ(warn(again), nullptr);
    // The check did run and found the set dismissed; checked() is true with or without a dialog.
    EXPECT_TRUE(again->checked());
    // A third name makes a different set from the stored "chrome,playwright", so the dismissal no
    // longer applies.
    servers({"playwright", "chrome", "Puppeteer-Extra"});
    std::unique_ptr<BrowserConflictWarning> third;
    AppDialogRoute* d3 = warn(third);
    ASSERT_TRUE(d3);
    press(d3, "conflict-mcp");
    EXPECT_EQ(routes, QStringList{"/settings/mcp"});
    // Not ticked: the stored set stays the old one.
    EXPECT_EQ(accountPreferences(*userId).getString(QStringLiteral("browser_mcp_conflict_dismissed")), "chrome,playwright");
}

TEST_F(BrowserConflictWarningTest, DisablingMovesTheFeatureAndKeepsTheRest)
{
    std::unique_ptr<BrowserConflictWarning> w;
    AppDialogRoute* d = warn(w);
    ASSERT_TRUE(d);
    press(d, "conflict-off");
    const UserSettings* now = controller->document();
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->enabledFeatureIds.contains("browser_agent"));
    EXPECT_TRUE(now->enabledFeatureIds.contains("memory"));
    // The agent is added behind "voice", which keeps its place.
    EXPECT_EQ(now->disabledFeatureIds, (QStringList{"voice", "browser_agent"}));

    // Without the feature there is nothing to warn about.
    settings.enabledFeatureIds = {"memory"};
    // The tick is raised after the settings field is edited, so whatever it triggers reads the new
    // list. Both servers are still connected and the box was never ticked, so the silence that
    // follows comes from the settings alone.
    settingsTick.set(settingsTick.value() + 1);
    std::unique_ptr<BrowserConflictWarning> again;
    EXPECT_EQ(warn(again), nullptr);
}

} // namespace
