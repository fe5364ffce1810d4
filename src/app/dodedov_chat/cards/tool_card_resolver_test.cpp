#include "app/dodedov_chat/cards/tool_card_resolver.h"

#include "app/state/tool_cards/tool_card_builder.h"
#include "tool_registry.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A tool with a header and the card builders of a real one, for the resolution rules.
class NoteTool : public AiTool {
public:
    explicit NoteTool(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QString description() const override { return "notes"; }
    Json parametersSchema() const override { return Json::object(); }
    bool readOnly() const override { return true; }
    // Resolving a card never runs the tool, so an empty outcome is enough to satisfy the
    // interface.
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }
    // A "hide" key in the input gives an empty title, which makes the resolver withhold the
    // header.
    QString userFacingName(const Json& input) const override { return input.contains("hide") ? QString() : "Note"; }
    // Covers the three answers the resolver tells apart: nullopt for a "none" key, an empty text
    // when there is no path, and a real detail. The "all of " prefix shows that the verbose flag
    // arrives.
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override
    {
        if (input.contains("none"))
            return std::nullopt;
        return verbose ? QStringLiteral("all of ") + jsonString(input, "path") : jsonString(input, "path");
    }

private:
    QString name_;
};

class NoteCards : public ToolCardBuilder {
public:
    // Reads "lines" from the top level of what it is given, so a right count proves that the
    // resolver unwrapped the "data" object first.
    std::optional<ToolCardResult> buildToolResultCard(const Json& data, bool) const override
    {
        return ToolCardResult::withSummary("lines: " + QString::number(jsonInt(data, "lines")));
    }
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json& input, bool) const override
    {
        // Marked as rejected but not as an error, which the summaries below show as [rejected]
        // without [error].
        return ToolCardResult::withSummary("not written: " + jsonString(input, "path"), false, true);
    }
};

class ToolCards : public ::testing::Test {
protected:
    ToolCards()
    {
        registry.registerTool(std::make_shared<NoteTool>("Note"));
        registry.registerTool(std::make_shared<NoteTool>("browser_click"));
        sources.registry = &registry;
        // The callback hands out a pointer to a fixture member, so it is valid only as long as the
        // fixture lives. "browser_click" gets null and therefore has no builder.
        sources.cardBuilder = [this](const QString& name) -> const ToolCardBuilder* { return name == "Note" ? &cards : nullptr; };
        sources.browserHeader = [](const QString& name, const Json& args, const Json*) { return ToolCardHeader{"Click", jsonString(args, "ref")}; };
        sources.browserFailureCard = [](const Json&) { return ToolCardResult::withSummary(QString::fromUtf8("点击失败"), true); };
    }
    ToolRegistry registry;
    NoteCards cards;
    ToolCardSources sources;
};

TEST_F(ToolCards, Headers)
{
    EXPECT_EQ(resolveToolCardHeader(sources, "Grep", Json::object(), nullptr), (ToolCardHeader{"searched", std::nullopt}));
    // Empty sources have no registry, so the lookup finds nothing and the header comes from the
    // name alone.
    EXPECT_EQ(resolveToolCardHeader({}, "mcp__a__b", Json::object(), nullptr), (ToolCardHeader{"mcp__a__b", std::nullopt}));
    EXPECT_EQ(resolveToolCardHeader(sources, "Note", {{"path", "a.md"}}, nullptr), (ToolCardHeader{"Note", QString("a.md")}));
    EXPECT_EQ(resolveToolCardHeader(sources, "Note", {{"path", "a.md"}}, nullptr, true), (ToolCardHeader{"Note", QString("all of a.md")}));
    EXPECT_EQ(resolveToolCardHeader(sources, "Note", Json::object(), nullptr), (ToolCardHeader{"Note", std::nullopt}));
    EXPECT_FALSE(resolveToolCardHeader(sources, "Note", {{"hide", true}}, nullptr));
    EXPECT_FALSE(resolveToolCardHeader(sources, "Note", {{"none", true}}, nullptr));
    // "browser_click" is a NoteTool too and would call itself "Note"; the title "Click" proves
    // that the browser callback is asked before the tool.
    EXPECT_EQ(resolveToolCardHeader(sources, "browser_click", {{"ref", "e3"}}, nullptr), (ToolCardHeader{"Click", QString("e3")}));
}

TEST_F(ToolCards, ResultLines)
{
    using J = Json;
    const Json args = {{"path", "a.md"}};
    // Flattens a result into one string so that a single comparison covers all its parts: the
    // summary, then the detail after a bar, then a tag for each flag that is set. "(none)" stands
    // for no result at all.
    const auto summary = [&](const QString& tool, const Json& r, bool verbose = false) {
        const std::optional<ToolCardResult> out = resolveToolCardResult(sources, tool, r, args, verbose);
        if (!out)
            return QStringLiteral("(none)");
        QString s = out->summary.value_or("");
        if (out->detail)
            s += " | " + *out->detail;
        if (out->isError)
            s += " [error]";
        if (out->isRejected)
            s += " [rejected]";
        if (out->expandable)
            s += " [folded]";
        return s;
    };
    EXPECT_EQ(summary("Note", J{{"ok", false}, {"error", "AwaitingUserConfirmation"}}), "(none)");
    EXPECT_EQ(summary("Note", J{{"ok", false}, {"error", "AskDenied"}}), "Denied");
    EXPECT_EQ(summary("AskUserQuestion", J{{"ok", false}, {"error", "UserCancelled"}}), "User declined to answer questions");
    // The second line starts with "String: " and is dropped, so there is neither a detail nor a
    // fold.
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "ExecutionError"}, {"message", "boom\nString: raw"}}), "Error: boom [error]");
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "ExecutionError"}, {"message", "Error: boom\n  at line 3  "}}),
              "Error: boom | at line 3 [error] [folded]");
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "Timeout"}}), "Error: Timeout [error]");
    // The same result is resolved twice: the short text hides the message "bad", and the verbose
    // run brings it back through the general error wording.
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "InputValidationError"}, {"message", "bad"}}), "Invalid tool parameters [error]");
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "InputValidationError"}, {"message", "bad"}}, true), "Error: bad [error]");
    EXPECT_EQ(summary("browser_click", J{{"ok", false}, {"error", "ExecutionError"}}), QString::fromUtf8("点击失败 [error]"));
    // Note's builder has its own rejection text, yet a source of "system" bypasses it; the human
    // refusal that follows does reach it.
    EXPECT_EQ(summary("Note", J{{"ok", false}, {"error", "PermissionDenied"}, {"message", "rule says no"}, {"permissionSource", "system"}}),
              "rule says no [error]");
    EXPECT_EQ(summary("Note", J{{"ok", false}, {"error", "PermissionDenied"}, {"permissionSource", "human"}}), "not written: a.md [rejected]");
    // With no source and no builder the refusal falls through to the generic interrupted line.
    EXPECT_EQ(summary("Other", J{{"ok", false}, {"error", "HookDenied"}}),
              QString::fromUtf8("Interrupted \u00B7 What should the app do instead? [rejected]"));
    EXPECT_EQ(summary("Note", J{{"ok", true}, {"data", {{"lines", 7}}}}), "lines: 7");
    EXPECT_EQ(summary("Note", J{{"lines", 3}}), "lines: 3");
    // The data would suit Note's builder, but an unregistered tool gets no result line.
    EXPECT_EQ(summary("Unknown", J{{"ok", true}, {"data", {{"lines", 7}}}}), "(none)");
}

} // namespace
} // namespace tallisk
