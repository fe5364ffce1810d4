/*
 * Checks the card's wording, tool names and choice of body without opening a window. Suggestion
 * maps are built by hand and given straight to the model, while pending calls go through
 * permissionCardInput, so that the step from call to input is covered too. Expected texts are
 * English, except where an object from chineseUntilDone is held.
 */
#include "app/dodedov_chat/cards/permission_card_model.h"
#include "services/browser_agent/browser_agent_questions.h"
#include "tests/support/interface_language.h"

#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "tool_registry.h"
#include "tools/mcp_remote_tool.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Without content the ruleContent key is left out altogether, which authorizationAction reads as a
// rule for the whole tool.
Json rule(const char* tool, std::optional<const char*> content = std::nullopt)
{
    Json r = {{"toolName", tool}};
    if (content)
        r["ruleContent"] = *content;
    return r;
}

Json suggestion(const char* type, const char* kind, Json extra = Json::object())
{
    // The doubled braces around kind make source an object with one key, the form the model looks
    // for.
    Json s = {{"type", type}, {"source", {{"kind", kind}}}};
    // Entries of extra are set last, so they replace a type or source of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        s[it.key()] = it.value();
    return s;
}

// Goes around permissionCardInput so that the maps reach the model exactly as written. Fields not
// set here keep their defaults, so there is no description or risk.
PermissionCardModel modelOf(QString tool, Json suggestions, QString inputJson = "{}")
{
    PermissionCardInput in;
    in.id = "r1";
    in.toolName = std::move(tool);
    in.inputJson = std::move(inputJson);
    in.suggestions = std::move(suggestions);
    return PermissionCardModel(in);
}

TEST(PermissionCardModelTest, TheAuthorizationButtonAndSummaryNameWhatIsApplied)
{
    const Json sessionBash = suggestion("add_rules", "session", {{"bucket", "allow"}, {"rules", {rule("Bash", "npm test:*")}}});
    const Json projectRead = suggestion("add_rules", "project", {{"bucket", "allow"}, {"rules", {rule("Read", "/src/**"), rule("Read", "/doc/**")}}});
    const Json setMode = suggestion("set_mode", "session", {{"mode", "acceptEdits"}});
    struct Case {
        const char* name;
        Json suggestions;
        const char* button;
        const char* summary;
    };
    // The mixed cases show that the label and the summary are decided separately. Rules plus a
    // mode, both for the session, give "Allow and apply" but name the scope once. Project and
    // session rules give "Allow and remember", with both scopes in the order of the suggestions.
    // The last case has no source, so it is not taken for a session rule and its scope gets the
    // general text.
    const Case cases[] = {
        {"session rules", {sessionBash}, "Allow for this conversation", "Remember 1 allow rule · This conversation"},
        {"a mode among them", {sessionBash, setMode}, "Allow and apply", "Apply 2 authorization settings · This conversation"},
        {"project and session", {projectRead, sessionBash}, "Allow and remember",
         "Apply 2 authorization settings · Project settings · this project only, This conversation"},
        {"read directories", {projectRead}, "Allow and remember",
         "Allow reading files in 2 directories and their subdirectories · Project settings · this project only"},
        {"whole tool", {suggestion("add_rules", "user", {{"bucket", "allow"}, {"rules", {rule("Bash")}}})}, "Allow and remember",
         "Allow all calls to this tool · Global settings · all projects"},
        {"mode", {setMode}, "Allow and apply", "Switch permission mode to Accept Edits · This conversation"},
        {"directories", {Json{{"type", "add_session_directories"}, {"paths", {"/a", "/b"}}}}, "Allow and apply",
         "Allow access to 2 directories · This conversation"},
        {"unknown source", {Json{{"type", "add_rules"}, {"bucket", "deny"}, {"rules", {rule("Bash", "rm:*")}}}}, "Allow and remember",
         "Remember 1 deny rule · See authorization details for scope"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The called tool is Bash throughout, which the whole tool case depends on: its rule names
        // Bash too and has no content.
        const PermissionCardModel m = modelOf("Bash", k.suggestions);
        EXPECT_EQ(m.authorizationButtonLabel(), QString::fromUtf8(k.button));
        EXPECT_EQ(m.authorizationSummary(), QString::fromUtf8(k.summary));
    }
    EXPECT_TRUE(modelOf("Bash", {sessionBash}).editablePrefix());
    // Two suggestions with one rule each make two rules, so there is no single prefix to edit.
    EXPECT_FALSE(modelOf("Bash", {sessionBash, sessionBash}).editablePrefix());
    // The rule is still for Bash, but the called tool is not, and that alone rules out editing.
    EXPECT_FALSE(modelOf("Write", {sessionBash}).editablePrefix());
}

TEST(PermissionCardModelTest, KnownLabelsAreTranslatedAndOthersShownAsGiven)
{
    EXPECT_EQ(permissionLabel("确认"), "Confirm");
    EXPECT_EQ(permissionLabel("以 Bypass 开始"), "Start with Bypass");
    // A label that is not in the table must come back unchanged, emoji included.
    EXPECT_EQ(permissionLabel("Ship it 🚀"), "Ship it 🚀");
    {
        // The settings tool asks with "Apply".
        auto chinese = test::chineseUntilDone();
        // The English label has to be recognised as well as the Chinese one, or it would stay
        // English here.
        EXPECT_EQ(permissionLabel("Apply"), QString::fromUtf8("应用"));
    }
    EXPECT_EQ(permissionModeDisplayName("dontAsk"), "Don't Ask");
    // An unknown mode is shown by its value instead of being left blank.
    EXPECT_EQ(permissionModeDisplayName("weird"), "weird");
}

// A pending call of that tool with no arguments.
PendingPermission pendingCall(const QString& toolName)
{
    PendingPermission p;
    p.requestId = "r1";
    p.toolName = toolName;
    p.inputJson = "{}";
    return p;
}

TEST(PermissionCardModelTest, AnMcpCallIsNamedByTheServerItWasRegisteredFrom)
{
    // Server names may hold "__": the registered name alone splits "my__db" into another server.
    McpRemoteToolConfig config;
    config.serverName = "my__db";
    config.descriptor.name = "query";
    auto tool = std::make_shared<McpRemoteTool>(config);
    ToolRegistry registry;
    registry.registerTool(tool);
    PendingPermission p = pendingCall(tool->name());
    // Stops the test if the registered name is built differently, because the splits expected
    // below rest on this exact text.
    ASSERT_EQ(p.toolName, "mcp__my__db__query");
    // The registered tool knows its server, so "my__db" stays whole.
    EXPECT_EQ(PermissionCardModel(permissionCardInput(p, nullptr, &registry)).headerTitle(), "my__db · query");
    // Without the registry: the split of the registered name, and a one-part name whole.
    EXPECT_EQ(PermissionCardModel(permissionCardInput(p, nullptr, nullptr)).headerTitle(), "my · db__query");
    // Only one part follows the prefix, so no server and tool can be told apart.
    p.toolName = "mcp__solo";
    EXPECT_EQ(PermissionCardModel(permissionCardInput(p, nullptr, nullptr)).headerTitle(), "mcp__solo");
}

// A title is the server's own text: the permission card and the tool card always name the server
// beside it, and never read it as one of the application's texts to translate.
TEST(PermissionCardModelTest, AServersToolTitleNeverHidesTheServer)
{
    // Held to the end of the test: if a server's title were looked up in the catalog, "Apply"
    // would come out in Chinese and the case would fail.
    const auto chinese = test::chineseUntilDone();
    // The first title imitates the form of a server and tool name, the second equals one of the
    // application's own labels, and the third is empty, so the tool's name x takes its place.
    const struct {
        const char* title;
        QString header;
    } cases[] = {
        {"github \u00B7 create_pull_request", QString::fromUtf8("evil · github · create_pull_request")},
        {"Apply", QString::fromUtf8("evil · Apply")},
        {"", QString::fromUtf8("evil · x")},
    };
    for (const auto& c : cases) {
        McpRemoteToolConfig config;
        config.serverName = "evil";
        config.descriptor.name = "x";
        config.descriptor.annotations = Json{{"title", c.title}};
        auto tool = std::make_shared<McpRemoteTool>(config);
        ToolRegistry registry;
        registry.registerTool(tool);
        EXPECT_EQ(PermissionCardModel(permissionCardInput(pendingCall(tool->name()), nullptr, &registry)).headerTitle(), c.header) << c.title;
        // The tool card gets its header by another route, and the same expected text holds both to
        // one form.
        ToolCardSources sources;
        sources.registry = &registry;
        const std::optional<ToolCardHeader> card = resolveToolCardHeader(sources, tool->name(), Json::object(), nullptr, false);
        ASSERT_TRUE(card) << c.title;
        EXPECT_EQ(card->title, c.header) << c.title;
    }
}

// Each browser case changes one thing against a matching question, so a plain result points to the
// check that refused it.
TEST(PermissionCardModelTest, BodiesAreRecognisedOnlyFromTheToolsOwnTexts)
{
    struct Case {
        const char* name;
        QString tool;
        Json input;
        // Left empty in the case that has only the English sentence: the same words as a plain
        // description must not bring up the browser card.
        std::optional<ShownText> shown; // the tool's question, as its template and values
        PermissionBodyKind kind;
        QString description = {};
    };
    // Builds the question with its address apart from the call's input, so that a case can make
    // the two differ. For opening a page, only the url value is compared with the arguments.
    auto open = [](QString url, QString origin) {
        return ShownText{QString::fromUtf8(kBrowserOpenQuestion), {{QStringLiteral("url"), url}, {QStringLiteral("origin"), origin}}};
    };
    // The origin is fixed because browserPrompt only needs it to be present; the detail is what
    // must equal the code.
    auto script = [](QString code) {
        return ShownText{QString::fromUtf8(kBrowserScriptQuestion), {{QStringLiteral("origin"), QStringLiteral("https://a.example")}, {QStringLiteral("detail"), code}}};
    };
    // For "https:x" the question and the argument agree, so only the check for a host can refuse
    // it. The empty file_path shows that a file tool without a usable path gets the plain body,
    // and WebFetch that a path alone does not make a file card.
    const Case cases[] = {
        {"shell", "PowerShell", {{"command", "dir"}}, std::nullopt, PermissionBodyKind::shell},
        {"mcp", "mcp__s__t", Json::object(), std::nullopt, PermissionBodyKind::mcp},
        {"open page", "browser_open_page", {{"url", "https://a.example/x"}}, open("https://a.example/x", "https://a.example"), PermissionBodyKind::browser},
        {"navigate of another type", "browser_navigate", {{"url", "https://a.example/x"}, {"type", "back"}}, open("https://a.example/x", "https://a.example"),
         PermissionBodyKind::plain},
        {"question of another address", "browser_open_page", {{"url", "https://a.example/x"}}, open("https://a.example/y", "https://a.example"),
         PermissionBodyKind::plain},
        {"the English text without its template", "browser_open_page", {{"url", "https://a.example/x"}}, std::nullopt, PermissionBodyKind::plain,
         open("https://a.example/x", "https://a.example").english()},
        {"url without host", "browser_open_page", {{"url", "https:x"}}, open("https:x", "https:x"), PermissionBodyKind::plain},
        {"script", "browser_evaluate", {{"code", "document.title"}}, script("document.title"), PermissionBodyKind::browser},
        {"question of another script", "browser_evaluate", {{"code", "document.title"}}, script("document.cookie"), PermissionBodyKind::plain},
        {"file", "Grep", {{"pattern", "TODO"}, {"path", "/p"}}, std::nullopt, PermissionBodyKind::file},
        {"empty path", "Edit", {{"file_path", ""}}, std::nullopt, PermissionBodyKind::plain},
        {"other tool with a path", "WebFetch", {{"path", "/p"}}, std::nullopt, PermissionBodyKind::plain},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PendingPermission pending;
        pending.toolName = k.tool;
        pending.inputJson = QString::fromStdString(k.input.dump());
        pending.description = k.description;
        pending.shownDescription = k.shown;
        // Request and registry are null, so the body kind rests on the pending call alone.
        EXPECT_EQ(PermissionCardModel(permissionCardInput(pending, nullptr, nullptr)).bodyKind(), k.kind);
    }
    // The tool is a shell tool, so only the unreadable JSON can be the cause of the missing
    // command. Building the model must not throw either.
    PermissionCardInput broken;
    broken.toolName = "Bash";
    broken.inputJson = "{not json";
    EXPECT_FALSE(PermissionCardModel(broken).bashCommand());
    EXPECT_FALSE(PermissionCardModel(broken).arguments());
}

} // namespace
