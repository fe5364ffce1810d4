/*
 * Checks how a tool's answer becomes card data and header output. The fixture wires a registry and
 * stub card sources, and flattens each resolved card to a short string whose prefix tells which
 * field was filled. A map that reaches the card builder comes back as dumped JSON, so the expected
 * string shows which input won. The header output is tested apart, as it needs no sources.
 */
#include "app/dodedov_chat/cards/tool_result_resolution.h"

#include "app/state/tool_cards/tool_card_builder.h"
#include "tool_registry.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

class EchoTool : public AiTool {
public:
    explicit EchoTool(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QString description() const override { return "echo"; }
    Json parametersSchema() const override { return Json::object(); }
    bool readOnly() const override { return true; }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }

private:
    QString name_;
};

// Shows which map reached the card builder.
class EchoCards : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& data, bool verbose) const override
    {
        // The " v" suffix makes the verbose flag visible in the expected string.
        return ToolCardResult::withSummary(QString::fromStdString(data.dump()) + (verbose ? " v" : ""));
    }
};

class AnswerResolution : public ::testing::Test {
protected:
    AnswerResolution()
    {
        // Grep is left out, yet its case still yields a detail, because the plain text path goes
        // by the tool's name alone and does not ask the registry.
        for (const char* name : {"Echo", "Read", "browser_click"})
            registry.registerTool(std::make_shared<EchoTool>(name));
        sources.registry = &registry;
        sources.cardBuilder = [this](const QString& name) -> const ToolCardBuilder* { return name == "Echo" ? &cards : nullptr; };
        sources.browserFailureCard = [](const Json& r) { return ToolCardResult::withSummary("browser: " + jsonString(r, "message"), true); };
    }
    QString resolve(const QString& tool, std::optional<QString> raw, bool isError = false, std::optional<Json> map = {},
                    bool verbose = false)
    {
        const auto r = tryResolveToolResult(sources, tool, raw, Json::object(), isError, map, verbose);
        if (!r)
            return "(none)";
        // "S:" marks the summary and "D:" the detail, so text that lands in the wrong field fails
        // the comparison.
        QString s = r->summary ? "S:" + *r->summary : QString();
        if (r->detail)
            s += "D:" + *r->detail;
        if (r->isError)
            s += " [error]";
        return s;
    }
    // The registry and the cards are declared before the sources that point to them, so they are
    // destroyed after them.
    ToolRegistry registry;
    EchoCards cards;
    ToolCardSources sources;
};

TEST_F(AnswerResolution, StructuredResultThenJsonTextThenPlainText)
{
    EXPECT_EQ(resolve("Echo", std::nullopt), "(none)");
    EXPECT_EQ(resolve("Echo", QString()), "(none)");
    // The structured result wins; an empty one is ignored in favour of the text.
    EXPECT_EQ(resolve("Echo", "{\"a\":1}", false, Json{{"b", 2}}), "S:{\"b\":2}");
    EXPECT_EQ(resolve("Echo", "{\"a\":1}", false, Json::object(), true), "S:{\"a\":1} v");
    // Text that is not a JSON object is shown as it is: a summary, or the detail for reads.
    EXPECT_EQ(resolve("Echo", "[1,2]"), "S:[1,2]");
    EXPECT_EQ(resolve("Echo", "done ✓", true), "S:done ✓ [error]");
    EXPECT_EQ(resolve("Read", "line one\nline two"), "D:line one\nline two");
    EXPECT_EQ(resolve("Grep", "a.txt"), "D:a.txt");
    // A browser tool's failure text goes through the browser failure card, flag or not.
    EXPECT_EQ(resolve("browser_click", "  <tool_use_error>gone</tool_use_error>"),
              "S:browser:   <tool_use_error>gone</tool_use_error> [error]");
    // There is no error tag here: the flag alone sends the text to the failure card.
    EXPECT_EQ(resolve("browser_click", "timed out", true), "S:browser: timed out [error]");
    // With neither flag nor tag, a browser tool's text stays an ordinary summary.
    EXPECT_EQ(resolve("browser_click", "clicked"), "S:clicked");
}

TEST(ToolOutput, UnwrapsDataAndRefusesWhatIsNotAnObject)
{
    const auto out = [](std::optional<QString> raw, std::optional<Json> map = {}) {
        const auto o = extractToolOutput(raw, map);
        return o ? QString::fromStdString(o->dump()) : QStringLiteral("(none)");
    };
    EXPECT_EQ(out("{\"ok\":true,\"data\":{\"title\":\"Docs\"}}"), "{\"title\":\"Docs\"}");
    // A "data" member that is not an object leaves the wrapper in place.
    EXPECT_EQ(out("{\"ok\":true,\"data\":\"text\"}"), "{\"ok\":true,\"data\":\"text\"}");
    EXPECT_EQ(out("{\"title\":\"Docs\"}"), "{\"title\":\"Docs\"}");
    EXPECT_EQ(out("not json"), "(none)");
    EXPECT_EQ(out("[1]"), "(none)");
    EXPECT_EQ(out(std::nullopt), "(none)");
    // A filled structured result wins over the text, and in the next case an empty one gives way
    // to it.
    EXPECT_EQ(out("{\"a\":1}", Json{{"b", 2}}), "{\"b\":2}");
    EXPECT_EQ(out("{\"a\":1}", Json::object()), "{\"a\":1}");
}

} // namespace
} // namespace tallisk
