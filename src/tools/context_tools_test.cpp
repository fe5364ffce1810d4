/*
 * Runs five tools through a registry, as a model's call would reach them, and checks the JSON they
 * return along with their side effects. Projects, short ids and settings are in-memory fakes
 * handed over as callbacks or bindings, while session search reads real files in temporary
 * folders. Permission checks are called directly on the tool, since their decision is separate
 * from the dispatched result. Several tests build on state left by earlier calls, so the order of
 * statements within them matters.
 */
#include "tools/session_search_tool.h"
#include "tools/snip_tool.h"
#include "tools/switch_project_tool.h"
#include "tools/tool_search_tool.h"
#include "tools/update_settings_tool.h"

#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/tool_call.h"
#include "tool_registry.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

// In the reply, a successful result sits under "data"; failures carry a "message" or "error" text
// instead.
Json dispatch(ToolRegistry& registry, const QString& tool, const Json& input) { return test::callTool(registry, tool, input); }

// A named tool with a description, deferred or not.
class NamedTool : public DataOnlyAiTool {
public:
    NamedTool(QString name, QString description, bool deferred, std::optional<QString> hint = std::nullopt)
        : name_(std::move(name)), description_(std::move(description)), deferred_(deferred), hint_(std::move(hint))
    {
    }
    QString name() const override { return name_; }
    QString description() const override { return description_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    std::optional<QString> searchHint() const override { return hint_; }
    bool shouldDefer() const override { return deferred_; }
    bool readOnly() const override { return true; }

protected:
    // The search works on names, hints and descriptions, so an empty result is enough here.
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString name_, description_;
    bool deferred_;
    std::optional<QString> hint_;
};

TEST(ToolSearch, ExactSelectAndKeywordRules)
{
    auto registry = std::make_shared<ToolRegistry>();
    // The names separate the matching rules: "homepages" holds "page" inside a word,
    // "browserOpenPage" has it as a camel-case part, and the tool named exactly "page" is not
    // deferred and so must stay out of the results.
    for (auto t : {std::make_shared<NamedTool>("homepages", "lists pages", true),
                   std::make_shared<NamedTool>("browserOpenPage", "opens a page", true, QStringLiteral("open a web page")),
                   std::make_shared<NamedTool>("Alpha", "first", true), std::make_shared<NamedTool>("beta", "second", true),
                   std::make_shared<NamedTool>("page", "not deferred", false)})
        registry->registerTool(t);
    // Gathers the names reported over all the searches below, not just the last one.
    QStringList fetched;
    registry->registerTool(std::make_shared<ToolSearchTool>([registry] { return registry; },
                                                            [&fetched](const QStringList& n) { fetched << n; }));
    auto matches = [&](const Json& input) { return dispatch(*registry, "ToolSearch", input)["data"]["matches"]; };

    // A bare tool name matches whatever its case, and the result gives the registered spelling.
    EXPECT_EQ(matches(Json{{"query", "ALPHA"}}), Json::array({"Alpha"}));
    // Names in a select list are trimmed, empty items are dropped and the repeated alpha counts
    // once. "B" does not stand for beta, since a select needs the full name, and unknown names are
    // passed over without an error.
    EXPECT_EQ(matches(Json{{"query", "select: Alpha , B ,alpha,, nope"}, {"max_results", 1}}), Json::array({"Alpha"}));
    // The limit does not cut a select list: both tools come back with max_results 0, while the
    // keyword search below returns nothing with the same value.
    EXPECT_EQ(matches(Json{{"query", "select:alpha,beta"}, {"max_results", 0}}), Json::array({"Alpha", "beta"}));
    // browserOpenPage: name part "page" (10) + hint word (4) + description word (2); homepages: 5.
    EXPECT_EQ(matches(Json{{"query", "page"}}), Json::array({"browserOpenPage", "homepages"}));
    EXPECT_EQ(matches(Json{{"query", "page"}, {"max_results", 0}}), Json::array());
    // An unbalanced parenthesis in the query gives an empty list, not a failure.
    EXPECT_EQ(matches(Json{{"query", "pa(ge"}}), Json::array());
    const Json none = dispatch(*registry, "ToolSearch", Json{{"query", "   "}})["data"];
    // Four of the five named tools are deferred; neither "page" nor ToolSearch itself is counted.
    EXPECT_EQ(none["total_deferred_tools"], 4);
    EXPECT_EQ(*registry->lookup("ToolSearch")->formatToolResult(none), "No matching deferred tools found");
    // Selecting beta reported it through the callback, while "page" was not reported despite being
    // the exact query of two searches.
    EXPECT_TRUE(fetched.contains("beta"));
    EXPECT_FALSE(fetched.contains("page"));
}

TEST(SwitchProject, AsksOncePerProjectAndReportsUnknownOnes)
{
    // Declared before the tool because its callbacks hold references to both variables.
    QString active = "p1";
    QStringList switched;
    auto tool = std::make_shared<SwitchProjectTool>(
        [] { return QList<ProjectMeta>{{"p1", "Main", ProjectKind::sandbox, {}}, {"p2", "Docs", ProjectKind::user, {}}}; },
        [&active] { return active; },
        [&](QString id) -> Task<void> {
            // Changing active here makes the switch visible to the tool's next look at the current
            // project.
            switched << id;
            active = id;
            co_return;
        });
    ToolRegistry registry;
    registry.registerTool(tool);
    // The unknown id falls back to the name, which matches "Docs" after trimming and without
    // regard to case, giving p2.
    const Json byName{{"project_id", "zzz"}, {"project_name", " docs "}};
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(tool->checkPermissions(byName)));
    // already_active describes the state before the call: p1 was active, so it is false although
    // p2 is active afterwards.
    EXPECT_EQ(dispatch(registry, "switch_project_tool", byName)["data"],
              (Json{{"project_id", "p2"}, {"name", "Docs"}, {"kind", "user"}, {"already_active", false}}));
    // Going back to p1 by hand makes p2 inactive again. The permission that follows therefore
    // comes from p2 having been dealt with before, not from it being the current project.
    active = "p1";
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(tool->checkPermissions(byName)));
    // The project that is already active needs no question, even though p1 was not asked about
    // before.
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(tool->checkPermissions(Json{{"project_id", "p1"}})));
    EXPECT_EQ(dispatch(registry, "switch_project_tool", Json{{"project_id", "p1"}})["data"]["already_active"], true);
    // The dispatch for p1 did not reach the switch callback, so p2 remains the sole entry.
    EXPECT_EQ(switched, QStringList{"p2"});
    EXPECT_EQ(jsonString(dispatch(registry, "switch_project_tool", Json{{"project_name", "x"}}), "message").toStdString(),
              "No matching project for args={project_name: x}. Known projects: p1 (Main), p2 (Docs).");
}

TEST(Snip, ResolvesShortIdsOnce)
{
    auto tool = std::make_shared<SnipTool>();
    // Maps the short ids a model sees to message uuids. The current turn is bound by uuid, so
    // bbbb2222 has to be resolved before it can be recognised as protected.
    tool->bindShortIdLookup({{"aaaa1111", "uuid-a"}, {"bbbb2222", "uuid-b"}});
    tool->bindCurrentTurnIds({"uuid-b"});
    ToolRegistry registry;
    registry.registerTool(tool);
    // Dispatched without the helper because the uuids to remove and the reason are fields of
    // DispatchResult, beside the result JSON.
    const DispatchResult r = test::runTask(registry.dispatch(
        nullptr, toJsonText(Json{{"message_ids", Json::array({"aaaa1111", "aaaa1111", "bbbb2222", "gone0000"})}, {"reason", "stale"}}),
        "snip_tool", "t1"));
    // The id given twice is listed once, and the two ids that cannot be removed are skipped with a
    // reason each without stopping the valid one.
    EXPECT_EQ(r.result["data"]["removed"], Json::array({"aaaa1111"}));
    EXPECT_EQ(r.result["data"]["skipped"], Json::array({Json{{"id", "bbbb2222"}, {"reason", "cannot snip current turn"}},
                                                        Json{{"id", "gone0000"}, {"reason", "unknown short id"}}}));
    EXPECT_EQ(r.snippedUuids, QStringList{"uuid-a"});
    EXPECT_EQ(r.snipReason, "stale");
    // When no id resolves, the uuid list is left unset, so there is nothing to remove. The call
    // also shows that the reason may be omitted.
    const DispatchResult none = test::runTask(registry.dispatch(nullptr, toJsonText(Json{{"message_ids", Json::array({"x"})}}), "snip_tool", "t2"));
    EXPECT_FALSE(none.snippedUuids);
    EXPECT_EQ(jsonString(dispatch(registry, "snip_tool", Json{{"message_ids", Json::array()}}), "message"),
              "message_ids must be a non-empty array of short ids");
}

// Gives each test its own folder of transcripts and a registry whose search tool reads that
// folder.
class SessionSearchTest : public ::testing::Test {
protected:
    // Writes one transcript with a JSON object per line. It returns void because the ASSERT macros
    // leave the function with a plain return.
    void write(const QString& session, const QList<Json>& entries)
    {
        QFile f(QDir(dir.path()).filePath(session + ".jsonl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const Json& e : entries)
            f.write(toJsonBytes(e) + "\n");
        // Every transcript made here ends with an unparsable line and an empty one, so each search
        // over them also shows that such lines are skipped.
        f.write("not json\n\n");
    }
    // The timestamp is counted back from now, which keeps the day windows valid whenever the test
    // runs.
    static Json entry(const char* type, const QString& text, qint64 ageSecs = 60)
    {
        return Json{{"type", type}, {"content", text},
                    {"timestamp", QDateTime::currentDateTimeUtc().addSecs(-ageSecs).toString(Qt::ISODateWithMs)}};
    }
    Json search(const Json& input) { return dispatch(registry, "session_search_tool", input)["data"]; }

    // Declared before the registry, whose tool reads it through a callback; members are destroyed
    // in reverse order, so the folder outlives the tool.
    QTemporaryDir dir;
    ToolRegistry registry = [this] {
        ToolRegistry r;
        r.registerTool(std::make_shared<SessionSearchTool>([this] { return dir.path(); }));
        return r;
    }();
};

TEST_F(SessionSearchTest, OnlyGenuineMessagesWithinTheWindow)
{
    // Each entry contains the query word, but the flag, the tool call id and the system role each
    // rule one out.
    Json meta = entry("user", "Quince jam notes");
    meta["is_meta"] = true;
    Json toolResult = entry("user", "quince from a tool");
    toolResult["tool_call_id"] = "call1";
    // Content blocks take precedence over content: the block's text is empty, so the word in
    // content is not found.
    Json emptyBlocks = entry("assistant", "quince hidden in content");
    emptyBlocks["content_blocks"] = Json::array({Json{{"type", "text"}, {"text", ""}}});
    // The reverse case: content is empty and the text comes from two blocks, joined by a newline
    // in the excerpt.
    Json blocks = entry("assistant", "");
    blocks["content_blocks"] = Json::array({Json{{"type", "text"}, {"text", "Plant the QUINCE"}}, Json{{"type", "text"}, {"text", "in spring"}}});
    write("c1", {meta, toolResult, emptyBlocks, blocks, entry("user", "old quince", 10 * 86400), entry("system", "quince")});

    // Two entries remain, the one with blocks and the ten-day-old user message, so the default
    // window is longer than ten days. The query is trimmed and compared without case.
    const Json all = search(Json{{"query", " quince "}});
    ASSERT_EQ(all["num_matches"], 2) << all.dump();
    EXPECT_EQ(all["matches"][0]["excerpt"], "Plant the QUINCE\nin spring");
    EXPECT_EQ(all["matches"][0]["session"], "c1");
    EXPECT_EQ(all["matches"][1]["role"], "user");
    // One day drops the ten-day-old message; zero days leaves no window, so even the entry from a
    // minute ago is out.
    EXPECT_EQ(search(Json{{"query", "quince"}, {"days", 1}})["num_matches"], 1);
    EXPECT_EQ(search(Json{{"query", "quince"}, {"days", 0}})["num_matches"], 0);
    // Exactly two messages match, yet truncated is set: reaching the limit is enough, without a
    // third match.
    EXPECT_EQ(search(Json{{"query", "quince"}, {"limit", 2}})["truncated"], true);
    EXPECT_EQ(jsonString(dispatch(registry, "session_search_tool", Json{{"query", "  "}}), "message"), "query is required");
}

// Recall reads the conversations the store would open, off the loop: not one the user deleted,
// not a link out of the folder, not a FIFO; and a large transcript never holds the loop.
TEST_F(SessionSearchTest, SearchesOnlyStandingConversationsOfItsFolderOffTheLoop)
{
    write("kept", {entry("user", "zebra in the garden")});
    write("deleted-conv", {entry("user", "my bank PIN is 4321 zebra")});
    {
        // An empty file is enough, since its name beside the transcript is what marks the
        // conversation as deleted.
        QFile mark(QDir(dir.path()).filePath("deleted-conv.jsonl.deleted"));
        ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    }
    QTemporaryDir outside;
    {
        QFile f(QDir(outside.path()).filePath("other.jsonl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toJsonBytes(entry("user", "outside zebra file")) + "\n");
    }
    // The link's own name ends in .jsonl and its target holds the word, so a search that followed
    // it would report a second match.
    ASSERT_TRUE(QFile::link(QDir(outside.path()).filePath("other.jsonl"), QDir(dir.path()).filePath("linked.jsonl")));
    // Opening a FIFO for reading blocks until a writer appears, so a search that tried it would
    // hang here. mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(dir.path()).filePath("fifo.jsonl")).constData(), 0600), 0);
    {
        // About 40 MB with no match: read on the calling thread it held the loop for most of a second.
        QFile f(QDir(dir.path()).filePath("big.jsonl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray line = toJsonBytes(entry("assistant", QString(180, u'q'))) + "\n";
        // A block of 1000 lines written 200 times makes 200,000 lines without a separate write for
        // each.
        QByteArray block;
        for (int i = 0; i < 1000; ++i)
            block += line;
        for (int i = 0; i < 200; ++i)
            f.write(block);
    }
    // Three files contain the word, but the count must be 1: the deleted and the linked
    // conversation stay out.
    const Json found = search(Json{{"query", "zebra"}});
    ASSERT_EQ(found["num_matches"], 1) << found.dump();
    EXPECT_EQ(found["matches"][0]["session"], "kept");
}

TEST_F(SessionSearchTest, LongMessagesGiveAWindowAroundTheMatch)
{
    // The text has 1000 characters, with the match starting at 500. The letter é takes two bytes
    // in UTF-8 but one QChar, so a window counted in bytes would give a different excerpt.
    const QString text = QString(500, QChar(u'é')) + "needle" + QString(494, QChar(u'x'));
    const QString ex = SessionSearchTool::excerpt(text, "NEEDLE");
    // The window keeps 160 characters on each side of the match, here positions 340 to 665, and
    // the ellipses show that both ends were cut.
    EXPECT_EQ(ex, "…" + QString(160, QChar(u'é')) + "needle" + QString(160, QChar(u'x')) + "…");
    EXPECT_EQ(SessionSearchTool::excerpt("short needle", "needle"), "short needle");
    // A folder that does not exist gives an ordinary empty result, not an error.
    QTemporaryDir empty;
    ToolRegistry r;
    r.registerTool(std::make_shared<SessionSearchTool>([&] { return empty.path() + "/missing"; }));
    EXPECT_EQ(dispatch(r, "session_search_tool", Json{{"query", "q"}})["data"], (Json{{"num_matches", 0}, {"matches", Json::array()}}));
}

// Backs the settings tool with members in place of stored settings. A test can inspect the layers
// and the list of writes, or clear the user settings, between calls.
class SettingsToolTest : public ::testing::Test {
protected:
    SettingsToolTest()
    {
        SettingsToolCallbacks cb;
        cb.currentSettings = [this] { return user; };
        // Dereferences the user settings, so the tool must check that they are loaded before it
        // calls this.
        cb.updateSettings = [this](std::function<UserSettings(const UserSettings&)> t) -> Task<std::optional<UserSettings>> {
            user = t(*user);
            co_return user;
        };
        // The target is ignored and layers are found by id alone, so "project" and "local" share
        // the p1 entry in these tests.
        cb.readLayer = [this](QString, QString id) -> Task<std::optional<Json>> { co_return layers.value(id, Json::object()); };
        // Passes the stored layer, or an empty object for an unknown id, through the tool's
        // function and keeps the result. The log entry has the form "local:p1".
        cb.writeLayer = [this](QString target, QString id, std::function<Json(const Json&)> t) -> Task<Json> {
            writes << target + ":" + id;
            layers[id] = t(layers.value(id, Json::object()));
            co_return layers[id];
        };
        cb.projectId = [] { return QStringLiteral("p1"); };
        tool = std::make_shared<UpdateUserSettingsTool>(cb);
        registry.registerTool(tool);
    }
    Json call(const Json& input)
    {
        // Unwraps successful results; a failed call has no "data" and is returned whole, so tests
        // can read its error.
        const Json r = dispatch(registry, "update_user_settings", input);
        return r.contains("data") ? r["data"] : r;
    }

    std::optional<UserSettings> user = UserSettings::fromJson(Json::object());
    QHash<QString, Json> layers{{"p1", Json{{"ai", Json{{"a", 1}, {"list", Json::array({1, 2})}}}}}};
    QStringList writes;
    std::shared_ptr<UpdateUserSettingsTool> tool;
    ToolRegistry registry;
};

TEST_F(SettingsToolTest, LayersMergeDeeplyAndBadInputWritesNothing)
{
    EXPECT_EQ(call(Json{{"action", "get"}, {"target", "project"}})["settings"], layers["p1"]);
    // The starting layer has a = 1 and list = [1, 2]. The merge keeps a, adds b inside the same
    // "ai" object and replaces the list with [3], as arrays are not joined.
    const Json merged = call(Json{{"action", "update"}, {"target", "local"}, {"updates", Json{{"ai", Json{{"b", 2}, {"list", Json::array({3})}}}}}});
    EXPECT_EQ(merged["settings"], (Json{{"ai", Json{{"a", 1}, {"list", Json::array({3})}, {"b", 2}}}}));
    // The earlier get left no entry, so reading does not write.
    EXPECT_EQ(writes, QStringList{"local:p1"});

    EXPECT_EQ(call(Json{{"action", "update"}})["error"], "updates must be a JSON object");
    // An unknown target fails input validation, which gives a different error from the tool's own
    // checks.
    EXPECT_EQ(call(Json{{"action", "update"}, {"target", "cloud"}, {"updates", Json::object()}})["error"],
              "InputValidationError");
    // An event name at the top level is refused, and the message shows the right nesting with the
    // very key that was given: PreToolUse here, Stop in the Chinese case.
    EXPECT_EQ(jsonString(call(Json{{"action", "update"}, {"target", "project"}, {"updates", Json{{"PreToolUse", Json::array()}}}}), "error"),
              QStringLiteral("Event names must sit under \"hooks\": {\"hooks\": {\"PreToolUse\": [...]}}"));
    {
        // The language object is held in a block of its own, so it ends before the checks that
        // follow.
        auto chinese = test::chineseUntilDone();
        EXPECT_EQ(jsonString(call(Json{{"action", "update"}, {"target", "project"}, {"updates", Json{{"Stop", Json::array()}}}}), "error"),
                  QString::fromUtf8("事件名必须嵌在 \"hooks\" 下：{\"hooks\": {\"Stop\": [...]}}"));
    }
    // The default of true makes the check fail if the reply has no "ok" at all.
    EXPECT_FALSE(call(Json{{"action", "update"}, {"target", "project"}, {"updates", Json{{"hooks", Json{{"NoSuchEvent", 1}}}}}})
                     .value("ok", true));
    // Still the one write from the merge, so none of the refused updates reached a layer.
    EXPECT_EQ(writes.size(), 1);
    // With no user settings loaded, even an empty update must be turned down before the callback
    // dereferences them.
    user.reset();
    EXPECT_EQ(call(Json{{"action", "update"}, {"updates", Json::object()}})["error"], "settings not loaded yet");
}

TEST_F(SettingsToolTest, HookAndRuleChangesAlwaysAskWithTheChangeShown)
{
    const Json hooks{{"hooks", Json{{"PostToolUse", Json::array({Json{{"matcher", "Write"},
                                                                      {"hooks", Json::array({Json{{"type", "command"}, {"command", "make lint"}}})}}})}}}};
    struct Case {
        Json input;
        bool asks;
    };
    // Hooks and permission rules need a question, whether the target is the project or left out.
    // Changing "ai" does not, and neither does a get that carries hooks, since it changes nothing.
    const Case cases[] = {
        {Json{{"action", "update"}, {"target", "project"}, {"updates", hooks}}, true},
        {Json{{"action", "update"}, {"updates", Json{{"permissions", Json{{"allow", Json::array({"Bash(*)"})}}}}}}, true},
        {Json{{"action", "update"}, {"updates", Json{{"ai", Json::object()}}}}, false},
        {Json{{"action", "get"}, {"updates", hooks}}, false},
    };
    for (const Case& c : cases) {
        // An empty result means that no question is required; otherwise it holds the decision.
        const auto d = test::runTask(tool->checkMandatoryPermissions(c.input, nullptr));
        ASSERT_EQ(d.has_value(), c.asks) << c.input.dump();
        if (!d)
            continue;
        const auto* ask = std::get_if<PermissionAskConfirm>(&*d);
        ASSERT_TRUE(ask);
        // The prompt has to show the actual command or rule, so that the user knows what is being
        // approved.
        EXPECT_TRUE(ask->message.contains(c.input["updates"].contains("hooks") ? "make lint" : "Bash(*)"));
        EXPECT_EQ(ask->updatedInput->value("confirmed", false), true);
        // The input handed back carries the confirmation, so checking it a second time does not
        // ask again. Without that, an approved change would be stuck in a loop of questions.
        EXPECT_FALSE(test::runTask(tool->checkMandatoryPermissions(*ask->updatedInput, nullptr)));
    }
    // The model cannot pass the approval key itself.
    Json forged{{"action", "update"}, {"updates", hooks}, {"confirmed", true}};
    // Dispatch validates the input first and refuses the extra key, so "confirmed" can come from
    // the permission step but not from the call itself.
    EXPECT_EQ(jsonString(dispatch(registry, "update_user_settings", forged), "error"), "InputValidationError");
    const Json projectHooks{{"action", "update"}, {"target", "project"}, {"updates", hooks}};
    // The summary line names the layer and the event but leaves out the command, which the
    // permission message shows.
    EXPECT_EQ(*tool->renderToolUseMessage(projectHooks, false), QStringLiteral("project override · PostToolUse"));
    EXPECT_EQ(std::get<PermissionAskConfirm>(*test::runTask(tool->checkMandatoryPermissions(projectHooks, nullptr))).title,
              QStringLiteral("Change the project override?"));
    // Taken after the English checks because it lasts to the end of the test.
    auto chinese = test::chineseUntilDone();
    EXPECT_EQ(*tool->renderToolUseMessage(projectHooks, false), QString::fromUtf8("项目覆盖 · PostToolUse"));
    EXPECT_EQ(std::get<PermissionAskConfirm>(*test::runTask(tool->checkMandatoryPermissions(projectHooks, nullptr))).title,
              QString::fromUtf8("修改项目覆盖？"));
}

} // namespace
