/*
 * Pins down how a hook's JSON answer becomes a HookExecutionResult: literal objects go through one
 * helper and the fields that come back are compared. Accepted answers are grouped by where their
 * keys sit, at the top level or inside hookSpecificOutput. Refused ones run through a table that
 * also fixes which of the two error types is thrown. The tests share no state, so their order does
 * not matter.
 */
#include "utils/hooks/executors/sync_json_output.h"

#include "utils/hooks/hook_errors.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Holds the command and hook name fixed, so that a case varies only by event and JSON. Whatever
// parsing throws passes straight through: it fails a test that expects a result, and the table of
// malformed answers catches it.
HookExecutionResult parse(HookEvent event, const char* json)
{
    return parseSyncHookJsonOutput(QStringLiteral("check.sh"), event, QStringLiteral("command:check.sh"), parseJson(QByteArray(json)));
}

TEST(SyncJsonOutputTest, TopLevelKeys)
{
    // A stop without a stopReason leaves that field unset; no default text is filled in, unlike
    // the errorText of a block below.
    const auto stop = parse(HookEvent::stop, R"j({"continue":false})j");
    EXPECT_TRUE(stop.preventContinuation);
    EXPECT_FALSE(stop.stopReason);
    // Only the JSON boolean stops. The string "false" is passed over without an error, whereas a
    // reason of the wrong type throws.
    EXPECT_FALSE(parse(HookEvent::stop, R"j({"continue":"false"})j").preventContinuation);
    EXPECT_EQ(parse(HookEvent::stop, R"j({"continue":false,"stopReason":"done"})j").stopReason, QStringLiteral("done"));

    // One key sets both the outcome and the permission, and a missing reason still gives the
    // user-facing default text.
    const auto block = parse(HookEvent::preToolUse, R"j({"decision":"block"})j");
    EXPECT_EQ(block.outcome, HookOutcome::blocking);
    EXPECT_EQ(block.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(block.errorText, QStringLiteral("Blocked by hook"));
    EXPECT_EQ(block.blockingCommand, QStringLiteral("check.sh"));

    const auto approve = parse(HookEvent::preToolUse, R"j({"decision":"approve","reason":"fine","systemMessage":"hi"})j");
    EXPECT_EQ(approve.outcome, HookOutcome::success);
    EXPECT_EQ(approve.permissionBehavior, HookPermissionBehavior::allow);
    EXPECT_EQ(approve.permissionDecisionReason, QStringLiteral("fine"));
    EXPECT_EQ(approve.systemMessage, QStringLiteral("hi"));
    EXPECT_FALSE(approve.blockingCommand);
    EXPECT_FALSE(parse(HookEvent::stop, R"j({"reason":"r"})j").permissionDecisionReason);
}

TEST(SyncJsonOutputTest, EventSpecificOutput)
{
    const auto denied = parse(HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})j");
    EXPECT_EQ(denied.outcome, HookOutcome::blocking);
    EXPECT_EQ(denied.errorText, QStringLiteral("Blocked by hook"));

    // Decision and reason part ways here: the object has no permissionDecision, so the top-level
    // approve stands, yet "top" is dropped.
    const auto allowed = parse(HookEvent::preToolUse,
                               R"j({"decision":"approve","reason":"top","hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"command":"ls -a"},"additionalContext":"ctx"}})j");
    EXPECT_EQ(allowed.permissionBehavior, HookPermissionBehavior::allow);
    EXPECT_FALSE(allowed.permissionDecisionReason) << "the specific output replaces the top-level reason";
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(allowed.updatedInput, (Json{{"command", "ls -a"}}));
    EXPECT_EQ(allowed.additionalContext, QStringLiteral("ctx"));

    const auto ask = parse(HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"why"}})j");
    EXPECT_EQ(ask.permissionBehavior, HookPermissionBehavior::ask);
    EXPECT_EQ(ask.permissionDecisionReason, QStringLiteral("why"));

    // Harmless context in a nameless object is dropped quietly; a permissionDecision in the same
    // place throws, as the malformed cases show.
    EXPECT_FALSE(parse(HookEvent::preToolUse, R"j({"hookSpecificOutput":{"additionalContext":"x"}})j").additionalContext)
        << "without an event name the object does not count";

    // A refusal here leaves the outcome at success, unlike a preToolUse deny, so code that looks
    // only at outcome would miss it. The one message fills both reasons, and interrupt is what
    // shows up as preventContinuation.
    const auto request = parse(HookEvent::permissionRequest,
                               R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"no","interrupt":true}}})j");
    EXPECT_EQ(request.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(request.permissionDecisionReason, QStringLiteral("no"));
    EXPECT_EQ(request.stopReason, QStringLiteral("no"));
    EXPECT_TRUE(request.preventContinuation);
    EXPECT_EQ(request.outcome, HookOutcome::success);

    // The JSON calls this event "Elicitation", not by the enumerator's spelling. A decline blocks
    // and still carries its response, with no content key added.
    const auto decline = parse(HookEvent::preElicitation, R"j({"hookSpecificOutput":{"hookEventName":"Elicitation","action":"decline"}})j");
    EXPECT_EQ(decline.outcome, HookOutcome::blocking);
    EXPECT_EQ(decline.errorText, QStringLiteral("Elicitation denied by hook"));
    EXPECT_EQ(decline.elicitationResponse, (Json{{"action", "decline"}}));
    const auto rewrite = parse(HookEvent::elicitationResult,
                               R"j({"hookSpecificOutput":{"hookEventName":"ElicitationResult","action":"accept","content":{"a":1}}})j");
    EXPECT_EQ(rewrite.elicitationResponse, (Json{{"action", "accept"}, {"content", {{"a", 1}}}}));

    const auto start = parse(HookEvent::sessionStart,
                             R"j({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"c","initialUserMessage":"hi","watchPaths":["/a","/b"]}})j");
    EXPECT_EQ(start.initialUserMessage, QStringLiteral("hi"));
    EXPECT_EQ(start.watchPaths, (QStringList{"/a", "/b"}));
    EXPECT_EQ(parse(HookEvent::permissionDenied, R"j({"hookSpecificOutput":{"hookEventName":"PermissionDenied","retry":true}})j").retry, true);
    // The replacement output may be an array, while updatedInput given as a string is a type
    // error.
    EXPECT_EQ(parse(HookEvent::postToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedMCPToolOutput":[1]}})j").updatedMCPToolOutput,
              Json::array({1}));
}

TEST(SyncJsonOutputTest, MalformedAnswersFail)
{
    struct Case {
        HookEvent event;
        const char* json;
        const char* message; // a format error's text; null for a type error
    } cases[] = {
        {HookEvent::preToolUse, R"j({"decision":"maybe"})j", "Unknown hook decision type: maybe. Valid types are: approve, block"},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse"}})j",
         "Hook returned incorrect event name: expected 'PreToolUse' but got 'PostToolUse'"},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"yes"}})j",
         "Unknown hook permissionDecision type: yes. Valid types are: allow, deny, ask"},
        // A refusal that does not name its event is no answer to read past: it fails, and a gate refuses.
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no"}})j",
         "Hook returned hookSpecificOutput without a hookEventName"},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":null,"permissionDecision":"deny"}})j",
         "Hook returned hookSpecificOutput without a hookEventName"},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":"deny"})j", "Hook returned hookSpecificOutput without a hookEventName"},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":7}})j", nullptr},
        {HookEvent::preToolUse, R"j({"reason":5})j", nullptr},
        {HookEvent::preToolUse, R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":"x"}})j", nullptr},
        {HookEvent::sessionStart, R"j({"hookSpecificOutput":{"hookEventName":"SessionStart","watchPaths":[1]}})j", nullptr},
        {HookEvent::permissionDenied, R"j({"hookSpecificOutput":{"hookEventName":"PermissionDenied","retry":"yes"}})j", nullptr},
    };
    for (const Case& c : cases) {
        try {
            parse(c.event, c.json);
            // Reached only when parsing returned normally; the failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.json;
        } catch (const HookFormatError& e) {
            // A format error where a type error was due ends the whole test, as there is no text
            // to compare with.
            ASSERT_TRUE(c.message) << c.json;
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        } catch (const HookTypeError&) {
            // For type errors only the kind is checked, not the wording.
            EXPECT_FALSE(c.message) << c.json;
        }
    }
}

} // namespace
} // namespace tallisk
