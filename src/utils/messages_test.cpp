/*
 * Checks the history views and the XML text helpers. One mixed history runs through both filters
 * and the cutoff, so the expected lists show which entries a view drops. The tag cases run each
 * input through both extractors, since their results are meant to differ.
 */
#include "utils/messages.h"

#include "utils/xml.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

MessagePtr boundary()
{
    return std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
}

MessagePtr assistant(const char* model, bool apiError)
{
    auto a = std::make_shared<AssistantMessage>();
    a->modelId = model;
    a->isApiErrorMessage = apiError;
    return a;
}

TEST(MessageViews, ModelAndChatSeeTheirParts)
{
    const MessagePtr user = std::make_shared<UserMessage>("first");
    const MessagePtr cut = boundary();
    auto summaryMsg = std::make_shared<UserMessage>("summary");
    summaryMsg->isCompactSummary = true;
    const MessagePtr summary = summaryMsg;
    const MessagePtr title = std::make_shared<SystemMessage>(SystemSubtype::userTitle);
    const MessagePtr reply = assistant("real-model", true);
    const MessagePtr synthetic = assistant("<synthetic>", true);
    const MessagePtr unknown = std::make_shared<UnknownMessage>(Json{{"type", "summary"}});
    // The boundary sits at index 1: user lies before the cut, the other entries after it.
    const QList<MessagePtr> history{user, cut, summary, title, reply, synthetic, unknown};

    // reply stays although it is flagged as an API error, because its model id is a real one;
    // synthetic has both marks and goes.
    EXPECT_EQ(filterLlmView(history), (QList<MessagePtr>{summary, reply}));
    // Only title is missing: the chat keeps what came before the boundary, and the boundary
    // itself.
    EXPECT_EQ(filterTranscriptView(history), (QList<MessagePtr>{user, cut, summary, reply, synthetic, unknown}));
    EXPECT_EQ(filterLlmView({user, title}), (QList<MessagePtr>{user}));

    EXPECT_EQ(compactCutoffIndex(history), 2);
    EXPECT_EQ(compactCutoffIndex({user, user, user, user, boundary(), user}), 5);
    // Of two boundaries the later one counts, at index 2, so the cutoff is 3.
    EXPECT_EQ(compactCutoffIndex({boundary(), user, boundary(), user}), 3);
    EXPECT_EQ(compactCutoffIndex({user, title}), 0);

    EXPECT_TRUE(isSyntheticApiErrorMessage(synthetic));
    EXPECT_FALSE(isSyntheticApiErrorMessage(reply));
    EXPECT_FALSE(isSyntheticApiErrorMessage(assistant("<synthetic>", false)));
}

TEST(XmlText, EscapingAndTags)
{
    EXPECT_EQ(escapeXml("a<b & c>d"), "a&lt;b &amp; c&gt;d");
    // An ampersand that already begins an entity is escaped again, so that unescaping gives back
    // exactly this text.
    EXPECT_EQ(escapeXml("&amp;"), "&amp;amp;");
    EXPECT_EQ(escapeXmlForTaskNotification(R"(say "hi" & 'bye')"), "say &quot;hi&quot; &amp; &apos;bye&apos;");

    // nullopt means no element was found, an empty string an element without content. Where an
    // empty plan element comes before a filled one, extractTag gives the empty one and
    // extractTagTolerant the filled one. With nested elements both end at the first closing tag,
    // so the inner opening tag stays in the result.
    struct Case {
        const char* text;
        const char* tag;
        std::optional<QString> simple;
        std::optional<QString> tolerant;
    } cases[] = {
        {"<bash-stdout>x</bash-stdout>", "bash-stdout", QString("x"), QString("x")},
        {" <bash-stdout>x</bash-stdout>", "bash-stdout", std::nullopt, QString("x")},
        {"<a><bash-stdout> y \n</bash-stdout>", "bash-stdout", QString(" y \n"), QString(" y \n")},
        {"<bash-stdout>open only", "bash-stdout", std::nullopt, std::nullopt},
        {"<PLAN id=\"1\">Step one</PLAN>", "plan", std::nullopt, QString("Step one")},
        {"<plan></plan> then <plan>second</plan>", "plan", QString(""), QString("second")},
        {"no element here", "plan", std::nullopt, std::nullopt},
        {"<plan>outer <plan>inner</plan> tail</plan> <plan>last</plan>", "plan", QString("outer <plan>inner"), QString("outer <plan>inner")},
        {"<x>", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extractTag(c.text, c.tag), c.simple);
        EXPECT_EQ(extractTagTolerant(c.text, c.tag), c.tolerant);
    }
}

} // namespace
