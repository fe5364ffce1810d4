// The chat's cards with the language Chinese: every tool a conversation can call, in each state its
// card can be in, shows no English a user did not type.
#include "app/components/test_english_words.h"
#include "app/components/test_shown_texts.h"
#include "app/dodedov_chat/chat_area_binding.h"
#include "app/dodedov_chat/render/chat_row_renderer.h"
#include "app/dodedov_chat/cards/permission_card.h"
#include "app/dodedov_chat/cards/subagent_card.h"
#include "app/state/app_language.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "plugins/browser_agent/browser_agent_tool.h"
#include "plugins/domain_models.h"
#include "plugins/domain_tool_wiring.h"
#include "tests/support/chat_card_fixture.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/permissions/permission_explainer.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "query_engine/personas.h"
#include "tools/file_tools_sandbox.h"
#include "tests/support/chat_view_helpers.h"
#include "tool_registry.h"
#include "tools/lsp_tool.h"
#include "tools/mcp_remote_tool.h"
#include "tools/send_user_file_tool.h"
#include "tools/tool_path_resolver.h"
#include "tools/tool_names.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Names of things that read the same in every language: tools, shells, protocols and the built-in
// subagent.
const QStringList& allowedNames()
{
    static const QStringList names{QStringLiteral("PowerShell"), QStringLiteral("Bash"), QStringLiteral("MCP"), QStringLiteral("LSP"),
                                   QStringLiteral("HTTP"), QStringLiteral("general-purpose")};
    return names;
}

// A result a tool hands back when it worked, in the shapes its card reads.
struct Sample {
    const char* tool;
    Json data;
};

const std::vector<Sample>& successSamples()
{
    static const std::vector<Sample> samples{
        {"Glob", {{"numFiles", 2}, {"filenames", {"/p/a.cpp", "/p/b.cpp"}}}},
        {"Glob", {{"numFiles", 1}}},
        {"Grep", {{"mode", "files_with_matches"}, {"num_files", 3}}},
        {"Grep", {{"mode", "count"}, {"num_matches", 4}, {"num_files", 3}}},
        {"Grep", {{"mode", "count"}, {"num_matches", 1}, {"num_files", 1}}},
        {"Grep", {{"mode", "content"}, {"num_lines", 7}}},
        {"WebFetch", {{"code", 200}, {"bytes", 2048}, {"cached", true}}},
        {"WebFetch", {{"bytes", 10}}},
        {"LSP", {{"operation", "findReferences"}, {"result", "a.cpp:1"}, {"resultCount", 3}, {"fileCount", 2}}},
        {"LSP", {{"operation", "hover"}, {"result", "int x"}, {"resultCount", 1}, {"fileCount", 1}}},
        {"LSP", {{"operation", "incomingCalls"}, {"result", ""}, {"resultCount", 1}, {"fileCount", 1}}},
        {"Read", {{"kind", "text"}, {"lines_returned", 12}}},
        {"Read", {{"kind", "image"}, {"bytes", 2048}}},
        {"Read", {{"kind", "notebook"}, {"cell_count", 1}}},
        {"Edit", {{"oldString", "a"}, {"newString", "b"}, {"filePath", "/p/a.cpp"}, {"structuredPatch", Json::array()}}},
        {"Edit", {{"oldString", ""}, {"newString", "x\ny"}, {"filePath", "/p/n.cpp"}}},
        {"Write", {{"type", "update"}, {"content", "x\ny"}, {"filePath", "/p/a.cpp"}, {"structuredPatch", Json::array()}}},
        {"Write", {{"type", "create"}, {"content", "x"}, {"filePath", "/p/n.cpp"}}},
        {"Write", {{"type", "create"}, {"content", ""}, {"filePath", "/p/e.cpp"}}},
        {"SendUserFile", {{"files", {"/p/a.pdf", "/p/b.pdf"}}}},
        {"TaskOutput", {{"retrieval_status", "success"}, {"task", {{"task_type", "local_agent"}, {"result", "x\ny"}, {"description", "构建"}}}}},
        {"TaskOutput", {{"retrieval_status", "timeout"}, {"task", {{"task_type", "local_agent"}}}}},
        {"TaskOutput", {{"retrieval_status", "not_ready"}, {"task", {{"task_type", "local_agent"}, {"status", "pending"}}}}},
        {"TaskOutput", {{"task", {{"task_type", "local_bash"}, {"output", ""}}}}},
        {"TaskStop", {{"success", true}, {"command", "make"}}},
        {"TaskStop", {{"success", false}, {"task_id", "t1"}}},
        {"CronCreate", {{"id", "j1"}, {"humanSchedule", "每天 9:00"}, {"durable", true}}},
        {"CronCreate", {{"id", "j1"}, {"humanSchedule", "每天 9:00"}, {"durable", false}}},
        {"CronDelete", {{"id", "j1"}}},
        {"CronList", {{"jobs", {Json{{"id", "j1"}}}}}},
        {"CronList", {{"jobs", Json::array()}}},
        {"session_search_tool", {{"num_matches", 2}}},
        {"AskUserQuestion", {{"answers", {{"颜色", "蓝色"}}}}},
        {"install_plugin", {{"name", "整理工具"}, {"components", {{"runs", "整理"}}}}},
        {"install_plugin", {{"ok", false}}},
        {"Agent", {{"status", "async_launched"}, {"agentId", "a1"}}},
        {"Agent", {{"status", "completed"}, {"content", Json::array()}}},
        {"Bash", {{"stdout", "a.txt"}, {"stderr", ""}}},
        {"browser_take_screenshot", {{"ok", true}}},
        {"browser_take_screenshot", {{"overview", true}}},
        {"browser_open_page", {{"summary", "Navigation is still loading"}}},
        {"browser_open_page", {{"summary", "ok"}}},
        {"browser_snapshot", {{"pageMap", Json::object()}}},
        {"browser_snapshot", {{"resources", Json::array()}}},
        {"browser_snapshot", {{"network", Json::array()}}},
        {"browser_snapshot", {{"title", "首页"}}},
        {"browser_tabs", {{"pages", {Json{{"id", "p1"}}}}}},
        {"browser_request_takeover", {{"ok", true}}},
        {"browser_wait_for", {{"timedOut", true}}},
        {"browser_wait_for", {{"timedOut", false}}},
        {"browser_console_messages", {{"count", 3}}},
        {"browser_clipboard", {{"action", "read"}, {"hasText", true}, {"text", "abc"}}},
        {"browser_clipboard", {{"action", "read"}, {"hasText", false}}},
        {"browser_clipboard", {{"action", "paste"}}},
        {"browser_clipboard", {{"action", "write"}}},
        {"browser_evaluate", {{"deferredResultId", "d1"}}},
        {"browser_evaluate", {{"result", nullptr}}},
        {"browser_snapshot", {{"pageResults", {Json{{"ok", true}}}}, {"count", 2}, {"failedCount", 0}}},
        {"browser_snapshot", {{"pageResults", {Json{{"ok", false}}}}, {"count", 2}, {"failedCount", 1}}},
        {"browser_click", {{"ok", true}}},
        {"mcp__db__query", {{"content", {Json{{"type", "text"}, {"text", "三行"}}}}}},
        {"mcp__db__query", {{"content", Json::array()}}},
    };
    return samples;
}

// The other states of a call: refused by the user, by a rule, invalid input, failed.
const std::vector<Json>& failureResults()
{
    static const std::vector<Json> results{
        {{"ok", false}, {"error", "UserCancelled"}, {"permissionSource", "human"}},
        {{"ok", false}, {"error", "PermissionDenied"}, {"permissionSource", "rule"}},
        {{"ok", false}, {"error", "AskDenied"}},
        {{"ok", false}, {"error", "InputValidationError"}, {"message", "x"}},
        {{"ok", false}, {"error", "ExecutionError"}, {"message", "ENOENT"}},
        {{"ok", false}, {"error", "ExecutionError"}, {"message", "Cancelled: ENOENT"}},
        {{"ok", false}, {"error", "McpToolError"}},
    };
    return results;
}

NormalizedRow callRow(const QString& tool, const Json* result)
{
    NormalizedRow row;
    row.key = QStringLiteral("row");
    row.block = ToolUseBlock{.toolCallId = QStringLiteral("c1"), .toolName = tool, .arguments = Json::object(), .isRunning = !result};
    if (result) {
        auto answer = std::make_shared<NormalizedRow>();
        std::shared_ptr<UserMessage> m = toolResult(2, QStringLiteral("c1"), QString::fromStdString(result->dump()), tool);
        m->isError = result->value("ok", true) == false;
        answer->message = m;
        row.result = answer;
    }
    return row;
}

// Every string of a sample: what the model and the user put into a call, never the card's own.
void collectStrings(const Json& j, QStringList& out)
{
    if (j.is_string())
        out << QString::fromStdString(j.get<std::string>());
    else if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) {
            out << QString::fromStdString(it.key());
            collectStrings(it.value(), out);
        }
    else if (j.is_array())
        for (const Json& e : j)
            collectStrings(e, out);
}

// Draws the card of every tool a conversation can call, in the given interface language, and lists
// the texts `offending` finds, given the strings the samples typed. The tools come from what a
// conversation registers (core, domain and browser tools), so a new tool's card is read too; each
// is drawn running, with its sample results, and in every failure.
class ToolCardsWalk : public SignedInScopeFixture {
protected:
    std::string walk(const char* locale, const std::function<QStringList(const QStringList& texts, const QStringList& typed)>& offending)
    {
        FileToolsSandbox::warmAppDataRoot();
        PersonaRegistry::registerBuiltIns();
        registerBuiltInDomains();
        // Signed in on the local backend, so the domains' tools find the user's database and sync.
        std::optional<AuthScope> scope(std::in_place, scopeOptions());
        StateContainer& c = signIn(*scope);
        StateContainer* const container = &c;
        const QString user = c.read(currentUserIdProvider).value().value_or(QString());
        const QString id = runTask(c.read(dodedovChatRepositoryProvider)->create(std::nullopt, user)).id;
        std::shared_ptr<ToolRegistry> conversation = runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
        if (!conversation) {
            ADD_FAILURE() << "the conversation's tools did not load";
            return {};
        }
        ToolRegistry registry;
        for (const std::shared_ptr<AiTool>& tool : conversation->tools())
            registry.registerTool(tool);
        const DomainToolWiring domains = domainToolWiring(*container);
        QStringList features;
        for (const auto& f : FeatureRegistry::all())
            features << f->id();
        for (const auto& domain : DomainRegistry::all())
            for (const std::shared_ptr<AiTool>& tool : domains.domainTools(domain->id(), id, features))
                if (!registry.lookup(tool->name()))
                    registry.registerTool(tool);
        for (const QString& name : ToolNames::browserToolNames())
            if (!registry.lookup(name))
                registry.registerTool(makeBrowserAgentTool(name, id, nullptr, QStringLiteral("u1")));
        // The language tool comes with a project folder and the file delivery with a desktop
        // conversation; this account's sandbox has neither.
        if (!registry.lookup(QStringLiteral("LSP")))
            registry.registerTool(std::make_shared<LspTool>([] { return QString(); }));
        // A connected server's tool, as the MCP servers of the account add them.
        McpRemoteToolConfig mcp;
        mcp.serverName = QStringLiteral("db");
        mcp.descriptor.name = QStringLiteral("query");
        registry.registerTool(std::make_shared<McpRemoteTool>(mcp));
        if (!registry.lookup(QStringLiteral("SendUserFile")))
            registry.registerTool(std::make_shared<SendUserFileTool>(std::make_shared<const ToolPathResolver>(user, std::nullopt, true)));
        for (const char* expected : {"Read", "Grep", "Bash", "Agent", "browser_click", "cooking_query_recipes"})
            EXPECT_TRUE(registry.lookup(QString::fromLatin1(expected))) << expected;

        test::runTask(AppLanguageStore::ensureInitialized());
        I18n::setLocale(QString::fromLatin1(locale));
        const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
        ChatRowContext context;
        context.tools = chatToolSources(&registry);
        context.makeSubagentCard = [container](const ToolUseBlock& call, const std::optional<Json>& data) -> QWidget* {
            return new SubagentSummaryCard(*container, call, data);
        };

        std::string found;
        const auto read = [&](const QString& tool, const Json* result, const char* state) {
            std::unique_ptr<QWidget> view(ChatRowRenderer::build(callRow(tool, result), context));
            if (!view)
                return;
            shown(view.get(), 600);
            QStringList typed;
            if (result)
                collectStrings(*result, typed);
            for (const QString& text : offending(shownTexts(view.get()), typed))
                found += "\n  " + tool.toStdString() + " (" + state + ")  " + text.toStdString();
        };
        for (const QString& tool : registry.toolNames()) {
            const Json empty{{"ok", true}, {"data", Json::object()}};
            read(tool, nullptr, "running");
            read(tool, &empty, "empty result");
            for (const Json& failure : failureResults())
                read(tool, &failure, jsonString(failure, "error").toUtf8().constData());
        }
        QStringList unregistered;
        for (const Sample& s : successSamples()) {
            if (!registry.lookup(QString::fromLatin1(s.tool))) {
                unregistered << QString::fromLatin1(s.tool);
                continue;
            }
            const Json result{{"ok", true}, {"data", s.data}};
            read(QString::fromLatin1(s.tool), &result, "result");
        }
        EXPECT_TRUE(unregistered.isEmpty()) << unregistered.join(u' ').toStdString();
        return found;
    }
};

class ChineseToolCardsTest : public ToolCardsWalk {};

TEST_F(ChineseToolCardsTest, EveryCardOfEveryToolReadsInChinese)
{
    const std::string found = walk(I18n::chinese, [](const QStringList& texts, const QStringList&) {
        return englishOnChineseScreen(texts, allowedNames());
    });
    EXPECT_TRUE(found.empty()) << "English on the Chinese cards:" << found;
}

class EnglishToolCardsTest : public ToolCardsWalk {};

// What the samples hold is the model's and the user's, and may be Chinese; nothing else may.
TEST_F(EnglishToolCardsTest, EveryCardOfEveryToolReadsInEnglish)
{
    const std::string found = walk(I18n::english, [](const QStringList& texts, const QStringList& typed) {
        return chineseOnEnglishScreen(texts, typed);
    });
    EXPECT_TRUE(found.empty()) << "Chinese on the English cards:" << found;
}

class AskCardsTest : public ChatCardFixture {};

// The question a call waits on, as the tools and the engine word it, in both languages: the
// engine's confirmation of each tool a permission context knows (with the explanation and hint it
// adds, and the run labels of a shell command), and the own questions of every browser tool. The
// tools come from their registries, so a new tool's question is read too.
TEST_F(AskCardsTest, EveryPermissionQuestionReadsInTheInterfaceLanguage)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const std::shared_ptr<ToolRegistry> engineTools = standInToolRegistry();
    QvPermissionContext context;
    context.workingDirectories = WorkingDirSet({QStringLiteral("/work/proj")}, PathStyle::posix);
    // One input that every tool reads what it needs from, pointing outside the working folder.
    const Json sample{{"command", "make"},           {"description", "清理"},  {"file_path", "/tmp/笔记.txt"}, {"path", "/tmp"},
                      {"pattern", "x"},              {"content", "x"},        {"old_string", "a"},             {"new_string", "b"},
                      {"url", "https://example.com/"}, {"prompt", "p"},       {"skill", "s"},                  {"code", "1"},
                      {"pageId", "p"},               {"element", "x"},        {"indices", Json::array({0})}};
    struct Ask {
        QString name;
        QString tool;
        PermissionAsk ask;
        std::optional<PermissionExplanation> explanation;
    };
    const auto asks = [&] {
        std::vector<Ask> out;
        for (const QString& tool : engineTools->toolNames())
            for (const bool runLabels : {false, true}) {
                PermissionAskConfirm a;
                a.title = tool;
                a.message = QStringLiteral("This action needs your confirmation.");
                a.confirmLabel = runLabels ? QStringLiteral("Run") : QString::fromUtf8("确认");
                a.cancelLabel = runLabels ? QStringLiteral("Cancel") : QString::fromUtf8("取消");
                a.destructive = true;
                out.push_back({tool + (runLabels ? QStringLiteral(", run labels") : QString()), tool, a,
                               explainAsk(sample, context, a, *engineTools->lookup(tool), I18n::locale())});
            }
        for (const QString& name : ToolNames::browserToolNames()) {
            const PermissionDecision d = makeBrowserAgentTool(name, id, nullptr, QStringLiteral("u1"))->checkPermissions(sample);
            if (const auto* a = std::get_if<PermissionAskConfirm>(&d))
                out.push_back({name, name, *a, std::nullopt});
        }
        return out;
    };
    std::string found;
    for (const char* locale : {I18n::chinese, I18n::english}) {
        I18n::setLocale(QString::fromLatin1(locale));
        const bool chinese = QLatin1String(locale) == QLatin1String(I18n::chinese);
        const std::vector<Ask> all = asks();
        EXPECT_GE(all.size(), 2 * engineTools->toolNames().size() + 2);
        for (const Ask& a : all) {
            std::shared_ptr<PermissionRequest> request = ask(a.ask, a.tool, sample, a.explanation);
            PermissionConfirmCard* card = show(new PermissionConfirmCard(*container, id, pending()));
            drawn(card);
            // What the model put into the call, and the site its address names.
            QStringList typed{QStringLiteral("example.com")};
            collectStrings(sample, typed);
            const QStringList texts = shownTexts(card);
            // One English word is enough where the engine explains an ask: a hint that names a page or
            // a mode by its id reads wrong too.
            const QStringList names = allowedNames() + typed + engineTools->toolNames() + namesInEveryLanguage();
            const QStringList wrong = chinese ? englishOnChineseScreen(texts, names)
                                                    + (a.explanation ? englishWordsOnChineseScreen(texts, names) : QStringList())
                                              : chineseOnEnglishScreen(texts, typed);
            for (const QString& text : wrong)
                found += std::string("\n  ") + locale + "  " + a.name.toStdString() + "  " + text.toStdString();
            chat().cancelPending(pending().requestId);
            ASSERT_TRUE(delivered(request)) << a.name.toStdString();
            delete card;
        }
    }
    EXPECT_TRUE(found.empty()) << "questions not in the interface language:" << found;
}

} // namespace
