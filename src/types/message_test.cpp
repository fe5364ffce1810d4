/*
 * Checks the message model by parsing transcript lines, writing them back and comparing the
 * resulting bytes, and by building messages directly to test the accessors that callers rely on.
 * Parsing goes in through `Message::fromJsonLine`, which picks the concrete class, and comes out
 * through the virtual `toJson` behind `toJsonLine`, so one table can cover user, assistant,
 * system, attachment and unknown entries. A second table holds lines that must throw instead of
 * yielding a message. The remaining tests cover content, role, chat-completion output, copying,
 * file references and attachment equality. The tests share no mutable state and can run in any
 * order.
 */
#include "types/message.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Comparing bytes rather than parsed values makes key order, omitted defaults and timestamp digits
// part of what is checked. A line that fails to parse throws here before the pointer is
// dereferenced.
QByteArray roundTrip(const QByteArray& line)
{
    return Message::fromJsonLine(line)->toJsonLine();
}

struct RoundTripCase {
    // Names the case in a failure message, since the input lines look much alike.
    const char* name;
    const char* in;
    const char* out; // nullptr: written back exactly as read
};

// A null `out` demands identical bytes; a filled one spells out a normalisation. For example,
// `10:15:30.5+02:00` becomes `08:15:30.500Z`: two hours are subtracted and the fraction is padded
// to three digits, while a six-digit fraction stays as it is. Photo index 1.7 becomes 1, and a
// missing thumbnail is written as null. In the older assistant form, tool calls come before the
// text block, an empty `thinking_content` yields no block, and an arguments string that is not
// JSON is kept under `_raw`. `is_meta` survives on system lines but is dropped from attachment
// lines.
const RoundTripCase kRoundTrips[] = {
    {"full user line keeps every key in order",
     R"({"type":"user","uuid":"u1","timestamp":"2025-03-01T08:15:30.123Z","parent_uuid":"p0","is_meta":true,"is_visible_in_transcript_only":true,"persona_id":"dev","is_compact_summary":true,"is_queued_prompt":true,"is_slash_command":true,"is_tool_delivery":true,"content":"héllo","bash_cwd":"/w","photo_refs":[{"index":2,"source_url":"file:///a.png","thumbnail_b64":"QQ=="}],"file_refs":[{"path":"C:\\a.txt","start_line":3,"end_line":4}],"invoked_skills":[{"name":"s","path":"/s","content":"c"}],"tool_call_id":"t1","tool_name":"Read","tool_use_result":{"ok":true,"data":{"z":1,"a":2}},"is_error":true,"origin_device_id":"d","origin_device_name":"Desk","render_as_markdown":true,"permission_mode":"defaultMode"})",
     nullptr},
    {"microseconds survive", R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123456Z","content":""})", nullptr},
    {"zone offset is written as UTC", R"({"type":"user","uuid":"u","timestamp":"2025-03-01T10:15:30.5+02:00"})",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.500Z","content":""})"},
    {"unread keys are dropped and false flags omitted",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","note":"x","is_meta":false,"content":"a","photo_refs":[]})",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","content":"a"})"},
    {"permission mode by wire name is not a value name",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","content":"a","permission_mode":"default"})",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","content":"a"})"},
    {"image read from storage_url",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","content":"","photo_refs":[{"index":1.7,"storage_url":"https://s/x"}]})",
     R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30.123Z","content":"","photo_refs":[{"index":1,"source_url":"https://s/x","thumbnail_b64":null}]})"},
    {"current assistant line",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z","parent_uuid":"u","content_blocks":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"hi"},{"type":"tool_use","tool_call_id":"c1","tool_name":"Bash","arguments":{"command":"ls","b":[1,2.5]},"output":"x","is_running":true,"needs_permission":true}],"finish_reason":"tool_calls","model_id":"m","iteration_duration_ms":5,"turn_duration_ms":9,"budget_tokens":1,"budget_limit":2,"budget_nudges":3,"is_api_error_message":true,"error":"e","error_details":"d"})",
     nullptr},
    {"assistant without blocks",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z","content_blocks":[]})",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z"})"},
    {"older assistant form migrates to blocks",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z","content":"done","thinking_content":"","tool_calls":[{"id":"c1","tool_name":"Bash","arguments":"not json"},{"id":"c2","name":"Read","arguments":"{\"p\":1}"}]})",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z","content_blocks":[{"type":"tool_use","tool_call_id":"c1","tool_name":"Bash","arguments":{"_raw":"not json"}},{"type":"tool_use","tool_call_id":"c2","tool_name":"Read","arguments":{"p":1}},{"type":"text","text":"done"}]})"},
    {"block of an unknown type is kept",
     R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30.123Z","content_blocks":[{"type":"image","data":{"k":1}},{"type":"text","text":"t"}]})",
     nullptr},
    {"system with every part",
     R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30.123Z","is_meta":true,"subtype":"compact_boundary","content":"Conversation compacted","payload":{"trigger":"auto","pre_tokens":5},"snip_metadata":{"removed_uuids":["x"],"reason":"r"},"preserved_segment":{"anchor_uuid":"a","head_uuid":"h","tail_uuid":"t"}})",
     nullptr},
    {"unknown subtype keeps its text", R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30.123Z","subtype":"foo"})", nullptr},
    {"missing subtype is written as unknown", R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30.123Z","payload":{}})",
     R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30.123Z","subtype":"unknown"})"},
    {"empty attachment reads as text",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","is_meta":true,"attachment":{}})",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"text","content":""}})"},
    {"named text attachment drops extra keys",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"foo","content":"x","extra":1}})",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"foo","content":"x"}})"},
    {"task reminder skips non-object tasks",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"task_reminder","tasks":[1,{"id":"3"}]}})",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"task_reminder","tasks":[{"id":"3","status":"pending","subject":""}]}})"},
    {"token usage truncates, budget only when set",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"output_token_usage","turn":2.9,"session":7}})",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"output_token_usage","turn":2,"session":7}})"},
    {"plan mode reminder other than sparse is full",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"plan_mode","reminder_type":"FULL","plan_exists":true}})",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"plan_mode","reminder_type":"full","plan_file_path":"","plan_exists":true}})"},
    {"other attachment kinds",
     R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"mcp_instructions_delta","added_names":["a"],"added_blocks":["b"],"removed_names":[]}})",
     nullptr},
    {"plan exit", R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30.123Z","attachment":{"type":"plan_mode_exit","plan_file_path":"/p.md","plan_exists":false}})", nullptr},
    {"unknown entry type is kept whole", R"({"type":"summary","x":1,"uuid":"z","nested":{"b":1,"a":2}})", nullptr},
};

TEST(MessageModel, TranscriptLinesRoundTrip)
{
    // A mismatch is recorded and the loop goes on, but an exception from parsing leaves the loop,
    // so the rows after it do not run.
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        // The fallback to `c.in` lets unchanged lines be listed once, so input and expectation
        // cannot drift apart.
        EXPECT_EQ(roundTrip(c.in), QByteArray(c.out ? c.out : c.in));
    }
}

// The counterpart of the round-trip table: a known entry type with a bad field must be rejected as
// a whole, because a half-read message would lose data when written back.
TEST(MessageModel, MalformedLinesFailWhole)
{
    // Each line breaks one rule, such as a missing uuid, a date that does not exist (30 February),
    // or a tool-use block without its call id. Number handling differs by field:
    // `turn_duration_ms` of 1.5 is refused here, whereas an `output_token_usage` turn of 2.9 is
    // truncated to 2 in the round-trip table. Likewise a non-object in `photo_refs` or
    // `content_blocks` throws, but one in a task reminder's `tasks` is skipped.
    const char* bad[] = {
        R"({"type":"user","timestamp":"2025-03-01T08:15:30.123Z"})",
        R"({"type":"user","uuid":"u","timestamp":5})",
        R"({"type":"user","uuid":"u","timestamp":"yesterday"})",
        R"({"type":"user","uuid":"u","timestamp":"2025-02-30T00:00:00Z"})",
        R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30Z","is_meta":"yes"})",
        R"({"type":"user","uuid":"u","timestamp":"2025-03-01T08:15:30Z","photo_refs":["x"]})",
        R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30Z","turn_duration_ms":1.5})",
        R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30Z","content_blocks":[{"type":"tool_use","tool_name":"x"}]})",
        R"({"type":"assistant","uuid":"a","timestamp":"2025-03-01T08:15:30Z","content_blocks":[7]})",
        R"({"type":7,"uuid":"a","timestamp":"2025-03-01T08:15:30Z"})",
        R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30Z","preserved_segment":{"anchor_uuid":"a"}})",
        R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30Z","attachment":{"type":"plan_mode","plan_exists":1}})",
        R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30Z","attachment":{"type":"output_token_usage","budget":"9"}})",
        R"({"type":"attachment","uuid":"t","timestamp":"2025-03-01T08:15:30Z","attachment":{"type":"task_reminder","tasks":[{"id":3}]}})",
        R"([1,2])",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // Accepts any exception type, since the parser may throw `std::invalid_argument` or a JSON
        // type error depending on which check fails.
        EXPECT_ANY_THROW(Message::fromJsonLine(line));
    }
}

// An unknown entry is tolerated even without uuid and timestamp, unlike the known kinds, which
// throw. The generated identity exists only in memory: output comes from the stored raw JSON, so
// reading the same line again produces a different uuid.
TEST(MessageModel, UnknownEntryWithoutIdentityGetsFreshOne)
{
    // Must be taken before parsing, so that it is a lower bound for the clock read made during the
    // parse.
    const MessageTime before = MessageTime::now();
    const MessagePtr m = Message::fromJsonLine(R"({"type":"summary","x":1})");
    EXPECT_EQ(m->kind(), MessageKind::unknown);
    // 36 characters is a uuid with its hyphens and no braces: 32 hex digits plus 4 hyphens.
    EXPECT_EQ(m->uuid.size(), 36);
    EXPECT_GE(m->timestamp, before);
    EXPECT_EQ(m->toJsonLine(), QByteArray(R"({"type":"summary","x":1})"));
}

// A timestamp with neither `Z` nor an offset is read in the machine's own zone. The expected value
// is computed through Qt's local time as well, so the test holds wherever it runs.
TEST(MessageModel, LocalTimeWithoutZoneIsConvertedToUtc)
{
    const QDateTime local(QDate(2025, 3, 1), QTime(8, 15, 30, 250), Qt::LocalTime);
    const MessagePtr m = Message::fromJsonLine(R"({"type":"system","uuid":"s","timestamp":"2025-03-01T08:15:30.250"})");
    EXPECT_EQ(m->timestamp.toDateTime(), local.toUTC());
}

TEST(MessageModel, ContentRoleAndChatCompletionForm)
{
    // The tool call sits between two text blocks to show that `content()` joins across it with no
    // separator, giving "ab".
    ToolUseBlock use;
    use.toolCallId = "c1";
    use.toolName = "Bash";
    use.arguments = Json{{"x", 1}};
    AssistantMessage a({TextBlock{"a"}, use, TextBlock{"b"}, UnknownBlock{Json{{"type", "x"}}}});
    EXPECT_EQ(a.content(), QString("ab"));
    // The tool arguments appear as a string holding JSON, not as a nested object, which is the
    // shape the chat-completion format uses. The block of unknown type contributes nothing to this
    // output.
    EXPECT_EQ(toJsonText(a.toOpenAiJson()),
              R"({"role":"assistant","content":"ab","tool_calls":[{"id":"c1","type":"function","function":{"name":"Bash","arguments":"{\"x\":1}"}}]})");
    EXPECT_TRUE(a.hasToolCalls());

    // The only text block is empty, so the joined text is empty and counts as no content. Thinking
    // is not used as a substitute, and both the `content` and `tool_calls` keys are left out
    // rather than written empty.
    AssistantMessage thinkingOnly({ThinkingBlock{"t"}, TextBlock{""}});
    EXPECT_EQ(thinkingOnly.content(), std::nullopt);
    EXPECT_EQ(thinkingOnly.toolCalls(), std::nullopt);
    EXPECT_EQ(toJsonText(thinkingOnly.toOpenAiJson()), R"({"role":"assistant"})");

    UserMessage result("out");
    // Setting the call id alone turns a user message into a tool result, because `role()` tests
    // only that field. The `name` key appears only once `toolName` is set too.
    result.toolCallId = "c1";
    EXPECT_EQ(result.role(), Role::tool);
    EXPECT_EQ(toJsonText(result.toOpenAiJson()), R"({"role":"tool","content":"out","tool_call_id":"c1"})");
    result.toolName = "Bash";
    EXPECT_EQ(result.name(), QString("Bash"));
    EXPECT_EQ(toJsonText(result.toOpenAiJson()), R"({"role":"tool","content":"out","tool_call_id":"c1","name":"Bash"})");

    // System messages override neither `role()` nor `toOpenAiJson()`, so they report the base
    // defaults: assistant and an empty object. A caller building a request has to leave them out
    // itself.
    SystemMessage sys(SystemSubtype::userTitle);
    EXPECT_EQ(sys.role(), Role::assistant);
    EXPECT_EQ(toJsonText(sys.toOpenAiJson()), "{}");
}

// Whitespace-only text does not render, but a photo makes even empty text renderable. A meta flag
// or a tool call id hides a message that has visible text.
TEST(MessageModel, UserRenderability)
{
    struct Case {
        const char* text;
        bool meta;
        bool toolResult;
        bool photo;
        bool renderable;
    } cases[] = {
        {"hi", false, false, false, true},   {"  \n", false, false, false, false}, {"", false, false, true, true},
        {"hi", true, false, false, false},   {"hi", false, true, false, false},
    };
    for (const auto& c : cases) {
        UserMessage m(c.text);
        m.isMeta = c.meta;
        if (c.toolResult)
            m.toolCallId = "t";
        if (c.photo)
            m.photoRefs = QList<ChatImageRef>{{1, "file:///x", std::nullopt}};
        // The streamed values identify the failing row, as this loop sets no trace.
        EXPECT_EQ(m.isRenderable(), c.renderable) << c.text << c.meta << c.toolResult << c.photo;
    }
}

// Shared messages are const, so edits go through `copyWith`, and the copy must keep uuid and
// timestamp to remain the same entry in the conversation.
TEST(MessageModel, CopiesKeepIdentity)
{
    UserMessage u("x");
    u.bashCwd = "/a";
    // An omitted argument means "keep the old value", so passing `std::nullopt` cannot clear a
    // field.
    const auto copy = u.copyWith(QString("/b"));
    EXPECT_EQ(copy->uuid, u.uuid);
    EXPECT_EQ(copy->timestamp, u.timestamp);
    EXPECT_EQ(copy->bashCwd, QString("/b"));
    EXPECT_EQ(copy->text, "x");

    AssistantMessage a({TextBlock{"t"}});
    a.modelId = "m";
    AssistantMessage::Changes changes;
    // Only this field is set; the unset members of `Changes` leave the original values in place.
    // `modelId` is not part of `Changes` at all, so it is simply carried over.
    changes.turnDurationMs = 42;
    const auto timed = a.copyWith(changes);
    EXPECT_EQ(timed->uuid, a.uuid);
    EXPECT_EQ(timed->turnDurationMs, 42);
    EXPECT_EQ(timed->modelId, QString("m"));
    EXPECT_EQ(timed->contentBlocks, a.contentBlocks);
}

TEST(MessageModel, FileRefText)
{
    struct Case {
        // Both ends are optional. Start decides whether there is a suffix: 5 to 9 gives ":5-9", an
        // end that is equal, missing or smaller leaves just the start (9 to 5 gives ":9"), and an
        // end without a start gives nothing.
        std::optional<int> start, end;
        const char* suffix;
    } cases[] = {{5, 9, ":5-9"}, {5, 5, ":5"}, {5, std::nullopt, ":5"}, {9, 5, ":9"}, {std::nullopt, 3, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ChatFileRef({"p", c.start, c.end}).lineRangeSuffix(), c.suffix);
    // Backslashes count as separators, and a path with no separator is returned whole.
    EXPECT_EQ((ChatFileRef{"C:\\work\\a.txt", {}, {}}.fileName()), "a.txt");
    EXPECT_EQ((ChatFileRef{"a.txt", {}, {}}.fileName()), "a.txt");
}

TEST(MessageModel, AttachmentSameness)
{
    const auto a = Attachment::fromJson(Json{{"type", "runtime_context"}, {"content", "x"}});
    // Same content as `a` with the keys in the other order, so sameness must not depend on how the
    // source JSON was arranged; `c` differs only in its content.
    const auto b = Attachment::fromJson(Json{{"content", "x"}, {"type", "runtime_context"}});
    const auto c = Attachment::fromJson(Json{{"type", "runtime_context"}, {"content", "y"}});
    EXPECT_TRUE(a->sameAs(*b));
    EXPECT_FALSE(a->sameAs(*c));
}

} // namespace
