/*
 * Tests browser conflict detection on hand-made snapshots, then the notifier that follows settings
 * and snapshots, and last the stored dismissal. No MCP server is started: connection states and
 * named tools are all that detection reads. The dismissal test puts an in-memory store in place of
 * the app preferences and takes it out again at the end.
 */
#include "app/state/mcp/browser_mcp_conflicts.h"

#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/mcp/mcp_connection_manager.h"
#include "tests/support/async_test.h"
#include "tool.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A tool of which only the name matters here; the other overrides are the least that the base
// class asks for.
class NamedTool : public DataOnlyAiTool {
public:
    explicit NamedTool(const char* name) : name_(QString::fromLatin1(name)) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }

protected:
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString name_;
};

McpConnectionState server(const char* name, McpConnectionStatus status = McpConnectionStatus::connected)
{
    McpConnectionState s;
    s.name = QString::fromLatin1(name);
    s.status = status;
    return s;
}

QStringList names(const QList<BrowserMcpConflict>& list)
{
    QStringList out;
    for (const BrowserMcpConflict& c : list)
        out << c.serverName;
    return out;
}

TEST(BrowserMcpConflicts, NamesAndBrowserToolsOfConnectedServersOnly)
{
    McpConnectionsSnapshot s;
    // "chrome-extension" is connected but only resembles a listed name. "selenium" and "puppeteer"
    // are listed names that are not connected, so status alone keeps them out.
    s.states = {server("tools"), server("Playwright-Extra"), server("chrome-extension"), server("chrome"), server("selenium", McpConnectionStatus::failed),
                server("puppeteer", McpConnectionStatus::disabled), server("other")};
    // "tools" is caught by its tool and not by its name. The second tool has an empty server name
    // between the separators, and the third lacks the "browser_" prefix, so "other" stays out.
    s.tools = std::make_shared<const McpToolList>(McpToolList{std::make_shared<NamedTool>("mcp__tools__browser_navigate"),
                                                              std::make_shared<NamedTool>("mcp____browser_click"),
                                                              std::make_shared<NamedTool>("mcp__other__navigate")});
    // The order is by character code, where the capital "P" comes before "c".
    EXPECT_EQ(names(detectBrowserMcpConflicts(s)), (QStringList{"Playwright-Extra", "chrome", "tools"}));
}

TEST(BrowserMcpConflicts, TheListFollowsTheFeatureAndTheSnapshot)
{
    Notifier<std::optional<UserSettings>> settings;
    Notifier<std::shared_ptr<const McpConnectionsSnapshot>> snapshots;
    // Built while both sources are still empty, so every list checked below comes from a change
    // signal or from the first computation.
    BrowserMcpConflictsNotifier conflicts(&settings, &snapshots);
    auto snap = std::make_shared<McpConnectionsSnapshot>();
    snap->states = {server("playwright")};
    snapshots.set(snap);
    EXPECT_TRUE(conflicts.value().isEmpty()); // no settings yet
    UserSettings on;
    on.enabledFeatureIds = {"browser_agent"};
    settings.set(on);
    EXPECT_EQ(names(conflicts.value()), QStringList{"playwright"});
    snapshots.set(nullptr);
    EXPECT_TRUE(conflicts.value().isEmpty()); // snapshot not known
}

TEST(BrowserMcpConflicts, SignatureIsTheSortedNames)
{
    EXPECT_EQ(BrowserConflictDismissal::signature({"playwright", "chrome"}), "chrome,playwright");
    EXPECT_EQ(BrowserConflictDismissal::signature({}), "");
}

// A's "do not remind me" is A's: B still hears of the same servers, and the machine-wide key an
// earlier version kept goes to the account signed in last.
TEST(BrowserMcpConflicts, ADismissalIsTheAccountsOwn)
{
    InMemoryPreferenceStore prefs;
    setAppPreferences(&prefs);
    // The old machine-wide dismissal of "chrome" and the id of the last account are set up, then
    // migrated: the account must find the dismissal as its own and the old key must be gone.
    prefs.setString(QStringLiteral("cr_last_user_id"), QStringLiteral("aaaa-1111"));
    prefs.setString(BrowserConflictDismissal::kKey, QStringLiteral("chrome"));
    migrateLegacyPreferences(prefs, QStringLiteral("aaaa-1111"));
    EXPECT_TRUE(test::runTask(BrowserConflictDismissal::isDismissed(QStringLiteral("aaaa-1111"), {"chrome"})));
    EXPECT_FALSE(prefs.contains(BrowserConflictDismissal::kKey));
    // This replaces the migrated "chrome" signature for the first account; the second account has
    // stored nothing.
    test::runTask(BrowserConflictDismissal::dismiss(QStringLiteral("aaaa-1111"), {"playwright"}));
    EXPECT_FALSE(test::runTask(BrowserConflictDismissal::isDismissed(QStringLiteral("bbbb-2222"), {"playwright"})));
    EXPECT_TRUE(test::runTask(BrowserConflictDismissal::isDismissed(QStringLiteral("aaaa-1111"), {"playwright"})));
    // The global pointer must be reset before the store on this stack frame goes away.
    setAppPreferences(nullptr);
}

} // namespace
