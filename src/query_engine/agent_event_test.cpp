/*
 * Checks the rule that AgentEvent::as() rests on: no two event classes share a kind. It builds one
 * event of each class, compares the number of distinct kinds with the number of events, and then
 * tries right and wrong casts.
 */
#include "query_engine/agent_event.h"

#include <gtest/gtest.h>

#include <set>

using namespace tallisk;

namespace {

TEST(AgentEvents, EveryKindIsItsOwnAndCastsOnlyToItself)
{
    // Null messages and requests are fine here, since the test reads nothing from them. The list
    // has 27 entries, as many as the enum has kinds; a new event class has to be added by hand.
    const std::vector<std::shared_ptr<const AgentEvent>> events{
        std::make_shared<AgentSubagentToolResultEvent>(), std::make_shared<AgentSubagentToolCallEvent>(),
        std::make_shared<AgentSubagentMessageEvent>(),    std::make_shared<AgentCompactDoneEvent>(),
        std::make_shared<AgentCompactStartEvent>(),       std::make_shared<AgentMaxIterationsEvent>(),
        std::make_shared<AgentProjectInferenceEvent>(),   std::make_shared<AgentThinkingEvent>(),
        std::make_shared<AgentSystemMessageEvent>(nullptr), std::make_shared<AgentMetaMessageEvent>(nullptr),
        std::make_shared<AgentUserInputEvent>(nullptr),   std::make_shared<AgentSubagentDoneEvent>("completed"),
        std::make_shared<AgentSubagentStartEvent>("", "a1", "general", false, "/s.jsonl"),
        std::make_shared<AgentHookBlockEvent>("h", 1, "r"), std::make_shared<AgentSnipBoundaryEvent>(QStringList{"u"}, std::nullopt),
        std::make_shared<AgentCompactErrorEvent>(QString("e")), std::make_shared<AgentPermissionAskEvent>(nullptr, "t"),
        std::make_shared<AgentErrorEvent>(QString("e")),  std::make_shared<AgentToolResultMessageEvent>(nullptr),
        std::make_shared<AgentAssistantMessageEvent>(nullptr), std::make_shared<AgentMessageEvent>("m"),
        std::make_shared<AgentToolResultEvent>("t", Json{{"ok", true}}, false),
        std::make_shared<AgentToolCallEvent>(ToolCall{"t", "Read", "{}"}), std::make_shared<AgentReasoningDeltaEvent>("r"),
        std::make_shared<AgentTextDeltaEvent>("x"),       std::make_shared<AgentIterationStartEvent>(1),
        std::make_shared<AgentHookProgressEvent>("PreToolUse", "h", "callback", std::nullopt),
    };
    std::set<AgentEventKind> kinds;
    for (const auto& e : events)
        kinds.insert(e->kind());
    // A shared kind would be stored once in the set and make it smaller than the list.
    EXPECT_EQ(kinds.size(), events.size());

    // Index 24 is the text delta, counted from 0, so inserting an entry before it shifts this
    // number.
    const AgentEvent& delta = *events[24];
    ASSERT_NE(delta.as<AgentTextDeltaEvent>(), nullptr);
    EXPECT_EQ(delta.as<AgentTextDeltaEvent>()->text, "x");
    EXPECT_EQ(delta.as<AgentReasoningDeltaEvent>(), nullptr);
    // Index 3 is the compact done event: a neighbouring kind, also without data, must still not
    // match.
    EXPECT_EQ(events[3]->as<AgentCompactStartEvent>(), nullptr);
}

} // namespace
