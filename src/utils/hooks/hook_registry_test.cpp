/*
 * Exercises the registry from settings JSON to the lists it hands out: de-duplication, policy
 * precedence, skill scoping and removal by identity. The last two tests go through the
 * process-wide registry, by way of the configuration snapshots and the built-in secret scanner.
 * What they store there outlives the test, so they use a session id of their own or undo their
 * changes at the end.
 */
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/internal/builtin_internal_hooks.h"
#include "utils/hooks/internal/secret_scanner_hook.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Builds the configuration through the same JSON conversion for each test, so event names and
// matchers are written as in a settings file.
HooksConfig config(const char* json)
{
    return hooksSettingsFromJson(parseJson(QByteArray(json)));
}

// Renders each hook as command@matcher, with "-" for an absent matcher, so one comparison covers
// order, command and surviving matcher. The cast is unchecked: pass only lists made up of command
// hooks.
QStringList commands(const HookConfigList& list)
{
    QStringList out;
    for (const HookConfigPtr& h : list)
        out << static_cast<const CommandHookConfig&>(*h).command + QLatin1Char('@') + h->matcher.value_or(QStringLiteral("-"));
    return out;
}

TEST(HookRegistryTest, UserLayerDedupsFirstWinsAndSkipsUnknownKeys)
{
    HookRegistry r;
    r.updateUserHooks(QStringLiteral("s"), config(R"({
        "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]},
                      {"matcher":"Edit","hooks":[{"type":"command","command":"lint"},{"type":"command","command":"fmt"}]}],
        "preToolUse":[{"hooks":[{"type":"command","command":"never"}]}],
        "Stop":[{"hooks":[{"type":"command","command":"bye"}]}]})"));
    // The second "lint" is dropped although its matcher differs, so the matcher does not tell
    // hooks apart, and the survivor keeps "Bash" from the first group. "never" is missing because
    // event names are case-sensitive and "preToolUse" is not one.
    EXPECT_EQ(commands(r.bundleFor(HookEvent::preToolUse, QStringLiteral("s")).userHooks), (QStringList{"lint@Bash", "fmt@Edit"}));
    EXPECT_EQ(commands(r.bundleFor(HookEvent::stop, QStringLiteral("s")).userHooks), (QStringList{"bye@-"}));
    EXPECT_TRUE(r.bundleFor(HookEvent::preToolUse, QStringLiteral("other")).isEmpty());
    r.updateUserHooks(QStringLiteral("s"), config(R"j({"Stop":[{"hooks":[{"type":"command","command":"x"}]}]})j"));
    EXPECT_TRUE(r.bundleFor(HookEvent::preToolUse, QStringLiteral("s")).isEmpty()) << "a new layer replaces the old one entirely";
}

TEST(HookRegistryTest, APolicyHookIsNotDisplacedByALowerLayerWithTheSameCommand)
{
    HookRegistry r;
    HooksConfig merged = config(R"j({"PreToolUse":[{"matcher":"NeverMatches","hooks":[{"type":"command","command":"audit.sh"}]}]})j");
    // The policy hook comes second on purpose. By position alone the first hook would win, and its
    // matcher would keep the audit from running; the policy rule puts the later hook in its slot
    // instead.
    merged += tagHooksWithSource(config(R"j({"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"audit.sh","timeout":5}]}]})j"),
                                 HookSource::policy);
    r.updateUserHooks(QStringLiteral("s"), merged);
    const HookConfigList hooks = r.userHooksFor(HookEvent::preToolUse, QStringLiteral("s"));
    ASSERT_EQ(hooks.size(), 1);
    EXPECT_EQ(hooks[0]->source, HookSource::policy);
    // The matcher shows that the whole policy config took the place, not just its source tag.
    EXPECT_EQ(hooks[0]->matcher, QStringLiteral("*"));
}

TEST(HookRegistryTest, SkillHooksAreScopedAndOnceHooksGoByIdentity)
{
    HookRegistry r;
    // An empty configuration is accepted and leaves the session without hooks.
    r.registerSkillHooks(QStringLiteral("s"), {});
    EXPECT_TRUE(r.sessionHooksFor(HookEvent::preToolUse, QStringLiteral("s")).isEmpty());

    // Covers both placeholders in a command, a url and a header value; the unknown event "Bogus"
    // has to be skipped without affecting the rest.
    const HooksConfig skill = config(R"({"PreToolUse":[{"hooks":[
        {"type":"command","command":"bash ${DOVIVO_PLUGIN_ROOT}/check.sh ${QV_PLUGIN_ROOT}","once":true},
        {"type":"http","url":"http://h/${DOVIVO_PLUGIN_ROOT}","headers":{"X":"${QV_PLUGIN_ROOT}"}}]}],"Bogus":[]})");
    r.registerSkillHooks(QStringLiteral("s"), skill, QStringLiteral("/skills/a"));
    r.registerSkillHooks(QStringLiteral("s"), skill, QStringLiteral("/skills/a"));
    const HookConfigList list = r.sessionHooksFor(HookEvent::preToolUse, QStringLiteral("s"));
    // Two hooks per call, two calls: each call drops duplicates only among its own hooks, so the
    // list is ordered command, http, command, http.
    ASSERT_EQ(list.size(), 4) << "a second invocation stores its hooks again";
    const auto& c = static_cast<const CommandHookConfig&>(*list[0]);
    EXPECT_EQ(c.command, QStringLiteral("bash /skills/a/check.sh /skills/a"));
    EXPECT_EQ(c.source, HookSource::session);
    EXPECT_EQ(c.pluginRoot, QStringLiteral("/skills/a"));
    EXPECT_TRUE(c.once);
    const auto& h = static_cast<const HttpHookConfig&>(*list[1]);
    // The double slash is right: the text is replaced literally, and the root itself begins with a
    // slash.
    EXPECT_EQ(h.url, QStringLiteral("http://h//skills/a"));
    EXPECT_EQ(h.headers->at(0).second, QStringLiteral("/skills/a"));

    r.removeSessionHook(QStringLiteral("s"), list[0]);
    const HookConfigList after = r.sessionHooksFor(HookEvent::preToolUse, QStringLiteral("s"));
    ASSERT_EQ(after.size(), 3);
    // Removing index 0 moves the rest up by one, so the second command hook, formerly at 2, is now
    // at 1. The comparison is between pointers, which proves that the stored object itself is
    // still there.
    EXPECT_EQ(after[1], list[2]) << "the equal config of the second invocation stays";
    // The registry put a new list in place of the old one, so the list fetched earlier still has
    // its four hooks.
    EXPECT_EQ(list.size(), 4) << "a list handed out does not change";
    r.removeSessionHooks(QStringLiteral("s"));
    EXPECT_TRUE(r.sessionHooksFor(HookEvent::preToolUse, QStringLiteral("s")).isEmpty());
}

TEST(HookRegistryTest, SnapshotsPushToTheGlobalRegistry)
{
    const QString id = QStringLiteral("snap-1");
    // The id is marked first because the capture call takes no session id: it serves the sessions
    // that are pending at that moment.
    markHooksSnapshotPending(id);
    EXPECT_TRUE(isHooksSnapshotPending(id));
    capturePendingHooksConfigSnapshots(config(R"j({"Stop":[{"hooks":[{"type":"command","command":"a"}]}]})j"));
    EXPECT_FALSE(isHooksSnapshotPending(id));
    EXPECT_TRUE(capturedHooksSessionIds().contains(id));
    EXPECT_EQ(commands(globalHookRegistry().userHooksFor(HookEvent::stop, id)), (QStringList{"a@-"}));
    updateHooksConfigSnapshot(config(R"j({"Stop":[{"hooks":[{"type":"command","command":"b"}]}]})j"), id);
    EXPECT_EQ(commands(globalHookRegistry().userHooksFor(HookEvent::stop, id)), (QStringList{"b@-"}));
    // Updating a session that was never captured must not create a snapshot for it.
    updateHooksConfigSnapshot(config(R"j({"Stop":[{"hooks":[{"type":"command","command":"c"}]}]})j"), QStringLiteral("never-captured"));
    EXPECT_FALSE(hooksConfigSnapshot(QStringLiteral("never-captured")));
    evictHooksConfigSnapshot(id);
    EXPECT_FALSE(capturedHooksSessionIds().contains(id));
    // Removes the settings layer from the shared registry explicitly, so later tests do not find
    // it.
    globalHookRegistry().removeUserHooks(id);
}

TEST(HookRegistryTest, TheSecretScannerEntryBlocksRepliesWithCredentials)
{
    // Called twice to show that repeating the set-up does not add a second entry; the size check
    // below expects exactly one.
    initBuiltinInternalHooks();
    initBuiltinInternalHooks();
    const auto internal = globalHookRegistry().bundleFor(HookEvent::postSampling, QStringLiteral("any")).internalHooks;
    ASSERT_EQ(internal.size(), 1);
    EXPECT_EQ(internal[0].name, QStringLiteral("secret_scanner"));

    setSecretScanFunction([](const QString& text) {
        QStringList ids;
        if (text.contains(QStringLiteral("KEY")))
            ids << QStringLiteral("cloud-key") << QStringLiteral("cloud-key");
        if (text.contains(QStringLiteral("PEM")))
            ids << QStringLiteral("private-key");
        return ids;
    });
    // An empty text gives a message with no content blocks at all, rather than one with an empty
    // block, so the scanner hook is also tried on a reply without text.
    auto reply = [](const QString& text) {
        auto input = std::make_shared<PostSamplingInput>();
        input->assistantMessage = std::make_shared<AssistantMessage>(
            text.isEmpty() ? QList<ContentBlock>{} : QList<ContentBlock>{TextBlock{text}});
        return input;
    };
    const HookExecutionResult blocked = test::runTask(internal[0].callback(reply(QStringLiteral("here: KEY and PEM"))));
    EXPECT_EQ(blocked.outcome, HookOutcome::blocking);
    EXPECT_TRUE(blocked.internal);
    // Findings are listed in the order the scanner gave them, each once: cloud-key, cloud-key,
    // private-key becomes "cloud-key, private-key".
    EXPECT_EQ(blocked.errorText, QStringLiteral("Your output appears to contain secret credentials (detected: cloud-key, private-key). Do NOT echo "
                                                "API keys, tokens, or other credentials back to the user. Redact the values and try again."));
    EXPECT_EQ(test::runTask(internal[0].callback(reply(QString()))).outcome, HookOutcome::success);
    EXPECT_EQ(test::runTask(internal[0].callback(reply(QStringLiteral("plain")))).outcome, HookOutcome::success);
    // The scan function is shared by the process, so the one set above must not stay behind for
    // other tests.
    setSecretScanFunction({});
}

} // namespace
} // namespace tallisk
