/*
 * Checks the texts and the JSON that hooks depend on. The first test covers the event names in
 * both directions and two matcher hints; the second builds inputs of several events and compares
 * their keys, in order, with inputToJson's result. Both the names and the key order are fixed by
 * literals here, so a deliberate change to either has to be made in these lists too.
 */
#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_event_docs.h"
#include "utils/hooks/hook_input.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Collects the keys in the object's own iteration order. The comparisons below therefore also fail
// if Json stops keeping insertion order: sorted keys would put "agent_id" and "cwd" before
// "hook_event_name".
QStringList keysOf(const Json& o)
{
    QStringList out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out << QString::fromStdString(it.key());
    return out;
}

TEST(HookEventTest, WireNamesAreExactAndRoundTrip)
{
    // Going through the whole list also catches a wire name used twice, because fromWireName would
    // return the earlier event for the later one.
    for (HookEvent e : HookEventX::values())
        EXPECT_EQ(HookEventX::fromWireName(HookEventX::wireName(e)), e) << HookEventX::toText(e).toStdString();
    // The one event whose wire name is not its value name with a capital first letter, so both
    // spellings are tried.
    EXPECT_EQ(HookEventX::fromWireName(QStringLiteral("Elicitation")), HookEvent::preElicitation);
    EXPECT_EQ(HookEventX::fromWireName(QStringLiteral("PreElicitation")), std::nullopt);
    EXPECT_EQ(HookEventX::fromWireName(QStringLiteral("pretooluse")), std::nullopt);
    EXPECT_EQ(HookEventX::toText(HookEvent::preElicitation), QStringLiteral("HookEvent.preElicitation"));
    EXPECT_EQ(HookEventX::wireName(HookEvent::fileChanged), QStringLiteral("FileChanged"));
    EXPECT_FALSE(hookEventDoc(HookEvent::userPromptSubmit).matcherHint);
    EXPECT_EQ(hookEventDoc(HookEvent::fileChanged).matcherHint, QStringLiteral("File name"));
}

TEST(HookInputTest, KeysComeInTheirOrderAndOptionalOnesOnlyWhenSet)
{
    SubagentStartInput start;
    start.sessionId = QStringLiteral("s");
    // The smallest possible object: no optional field is set and this event adds no keys.
    EXPECT_EQ(keysOf(inputToJson(start)), (QStringList{"hook_event_name", "session_id"}));
    start.agentId = QStringLiteral("a1");
    start.agentType = QStringLiteral("Explore");
    start.cwd = QStringLiteral("/w");
    // The fields were set in a different order, agentId first, yet "cwd" comes out ahead, because
    // the order is that of inputToJson and not of the assignments.
    EXPECT_EQ(keysOf(inputToJson(start)), (QStringList{"hook_event_name", "session_id", "cwd", "agent_id", "agent_type"}));

    PreCompactInput pre;
    pre.trigger = QStringLiteral("auto");
    // customInstructions is unset and so has no key, whereas the unfilled texts of
    // PostCompactInput below are still written.
    EXPECT_EQ(keysOf(inputToJson(pre)), (QStringList{"hook_event_name", "session_id", "trigger"}));
    PostCompactInput post;
    EXPECT_EQ(keysOf(inputToJson(post)), (QStringList{"hook_event_name", "session_id", "trigger", "compact_summary"}));

    NotificationInput note;
    note.message = QStringLiteral("needs you");
    note.notificationType = QStringLiteral("permission_prompt");
    EXPECT_EQ(keysOf(inputToJson(note)), (QStringList{"hook_event_name", "session_id", "message", "notification_type"}));

    StopInput stop;
    EXPECT_EQ(keysOf(inputToJson(stop)), (QStringList{"hook_event_name", "session_id", "stop_hook_active", "last_assistant_message"}));

    PostToolUseInput tool;
    tool.toolName = QStringLiteral("Bash");
    tool.toolInput = Json{{"command", "ls"}};
    tool.toolResponse = Json{{"ok", true}};
    const Json j = inputToJson(tool);
    EXPECT_EQ(keysOf(j), (QStringList{"hook_event_name", "session_id", "tool_name", "tool_input", "tool_use_id", "tool_response"}));
    EXPECT_EQ(j["hook_event_name"], "PostToolUse");

    PostSamplingInput sampling;
    // A message with no content blocks has no text to offer, which must give "" and not a missing
    // key.
    sampling.assistantMessage = std::make_shared<AssistantMessage>(QList<ContentBlock>{});
    sampling.messages = {std::make_shared<UserMessage>(QStringLiteral("a")), std::make_shared<UserMessage>(QStringLiteral("b"))};
    const Json s = inputToJson(sampling);
    // The type is checked apart from the value because a JSON 2.0 would also compare equal to 2.
    EXPECT_TRUE(s["history_length"].is_number_integer());
    EXPECT_EQ(s["history_length"], 2);
    EXPECT_EQ(s["assistant_text"], "");

    FileChangedInput file;
    file.filePath = QStringLiteral("/w/a 文件.txt");
    file.fileEvent = QStringLiteral("add");
    EXPECT_EQ(inputToJson(file)["event"], "add");
    // The non-ASCII characters show that paths reach the JSON as UTF-8.
    EXPECT_EQ(inputToJson(file)["file_path"], "/w/a 文件.txt");
}

} // namespace
} // namespace tallisk
