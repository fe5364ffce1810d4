/*
 * Checks the failure type together with the helpers around the Windows bridge: unwrapping runtime
 * results, turning key descriptions into events, matching upload accept lists and naming profiles.
 * Most checks compare whole JSON dumps or whole error texts, so a changed key order or wording
 * fails them. No browser view is attached here; the bridge test at the end relies on that, since
 * it expects calls for an unknown page to fail as closed.
 */
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BrowserAgentExceptionTest, HintsFollowDispatchFirstThenTheCode)
{
    struct Case {
        const char* code;
        std::optional<QString> dispatch;
        const char* hintStart; // empty: no hint
    };
    // "Obscured" stands here twice to show the order of the rules: with "uncertain" the dispatch
    // state decides, with "notSent" the code does. "Timeout" has no entry in recovery(), so it
    // gives no hint.
    const Case cases[] = {
        {"Obscured", QStringLiteral("uncertain"), "Input may already have taken effect."},
        {"Obscured", QStringLiteral("notSent"), "Inspect the reported covering element;"},
        {"StaleRef", QStringLiteral("sent"), "Input may already have taken effect."},
        {"NoTarget", std::nullopt, "Click the intended input or editor first;"},
        {"TargetMoved", std::nullopt, "Read the page again and choose the current target;"},
        {"OutsideViewport", std::nullopt, "Inspect the page layout and any overlay."},
        {"ClipboardChanged", std::nullopt, "The system clipboard changed."},
        {"CopyUnconfirmed", std::nullopt, "No new clipboard content was confirmed."},
        {"Timeout", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const BrowserAgentException e(QLatin1String(c.code), QStringLiteral("m"), std::nullopt, c.dispatch);
        const std::optional<QString> hint = e.recovery();
        // An empty hintStart has its terminator as first character. It must be told apart here
        // because each string starts with the empty one, and startsWith would accept a wrong hint.
        if (*c.hintStart == 0)
            EXPECT_FALSE(hint) << c.code;
        else
            EXPECT_TRUE(hint && hint->startsWith(QLatin1String(c.hintStart))) << c.code << " " << hint.value_or(QString()).toStdString();
    }
}

TEST(BrowserAgentExceptionTest, ResultDetailsAndDispatchStamp)
{
    const BrowserAgentException plain(QStringLiteral("PageClosed"), QStringLiteral("gone"));
    // The dump also fixes the order of the keys as result() inserts them, and shows that absent
    // fields are left out rather than written as null.
    EXPECT_EQ(plain.result().dump(), R"({"ok":false,"error":"PageClosed","message":"gone"})");
    EXPECT_EQ(plain.text(), QStringLiteral("PageClosed: gone"));

    // Details that are no map, or whose phase is no text, give no phase.
    EXPECT_FALSE(BrowserAgentException::fromDetails(QStringLiteral("X"), QStringLiteral("m"), Json("verify")).phase());
    // The two keys are read independently: a phase of the wrong type is dropped while the valid
    // dispatch state beside it is kept.
    const BrowserAgentException numeric = BrowserAgentException::fromDetails(QStringLiteral("X"), QStringLiteral("m"), Json::parse(R"({"phase":3,"dispatchState":"sent"})"));
    EXPECT_FALSE(numeric.phase());
    EXPECT_EQ(numeric.dispatchState(), QStringLiteral("sent"));

    const BrowserAgentException verify(QStringLiteral("TargetMoved"), QStringLiteral("m"), QStringLiteral("verify"), QStringLiteral("notSent"));
    const BrowserAgentException stamped = verify.atDispatch(QStringLiteral("uncertain"), QStringLiteral("input"));
    // "TargetMoved" has a hint of its own, but the new "uncertain" state is looked at first, so
    // the warning about repeating replaces it. The earlier "verify" and "notSent" are gone.
    EXPECT_EQ(stamped.result().dump(),
              R"({"ok":false,"error":"TargetMoved","message":"m","phase":"input","dispatchState":"uncertain","hint":"Input may already have taken effect. Read the page and check the result before repeating the action; do not blindly replay it."})");

    // The runtime's envelope: a value passes, an error without code is a script error.
    EXPECT_EQ(unwrapBrowserRuntimeResult(Json::parse(R"({"browserRuntimeResult":1,"value":[1]})")), Json::parse("[1]"));
    // A marker other than 1 does not make an envelope, so the object comes back whole, marker
    // included.
    EXPECT_EQ(unwrapBrowserRuntimeResult(Json::parse(R"({"browserRuntimeResult":2,"value":1})"))["browserRuntimeResult"], Json(2));
    try {
        unwrapBrowserRuntimeResult(Json::parse(R"({"browserRuntimeResult":1,"error":{"message":"m"}})"));
        // Reached only when the call above did not throw; without it a missing error would pass
        // unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const BrowserAgentException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("ScriptError: m"));
        EXPECT_FALSE(e.phase());
    }
}

TEST(WindowsBrowserKeysTest, DescriptionsBecomeKeyEvents)
{
    // The modifiers are bits that add up, as in the DevTools protocol: Control 2 and Shift 8 give
    // 10. The key code is that of the capital letter, 65, though the key stays "a". With Control
    // held no text is sent along.
    EXPECT_EQ(windowsBrowserKey(QStringLiteral("Control+Shift+a")).dump(), R"({"key":"a","windowsVirtualKeyCode":65,"modifiers":10})");
    EXPECT_EQ(windowsBrowserKey(QStringLiteral("a")).dump(), R"({"key":"a","windowsVirtualKeyCode":65,"modifiers":0,"text":"a"})");
    EXPECT_EQ(windowsBrowserKey(QStringLiteral("7")).dump(), R"({"key":"7","windowsVirtualKeyCode":55,"modifiers":0,"text":"7"})");
    // The modifier name is accepted in lower case, and Enter carries a carriage return as its text
    // even with Meta held.
    EXPECT_EQ(windowsBrowserKey(QStringLiteral("meta+Enter")).dump(), R"({"key":"Enter","windowsVirtualKeyCode":13,"modifiers":4,"text":"\r"})");
    EXPECT_EQ(windowsBrowserKey(QStringLiteral("Space")).dump(), R"({"key":" ","windowsVirtualKeyCode":32,"modifiers":0})");
    // "Control+" names a modifier but no key, and is refused as an unsupported key; an unknown
    // modifier has its own message even though the key "a" is valid.
    const std::pair<const char*, const char*> refused[] = {{"F5", "Unsupported Windows keyboard key."},
                                                           {"Control+", "Unsupported Windows keyboard key."},
                                                           {"é", "Unsupported Windows keyboard key."},
                                                           {"Hyper+a", "Unknown keyboard modifier."}};
    for (const auto& [description, message] : refused) {
        try {
            windowsBrowserKey(QString::fromUtf8(description));
            ADD_FAILURE() << description;
        } catch (const BrowserAgentException& e) {
            EXPECT_EQ(e.text(), QStringLiteral("InvalidInput: ") + QLatin1String(message)) << description;
        }
    }
}

TEST(WindowsUploadAcceptsTest, AcceptListsMatchExtensionsAndTypes)
{
    struct Case {
        const char* accept;
        const char* file;
        bool accepted;
    };
    // Extensions match without regard to case, and blank lists accept any file. Only the last
    // extension counts, so ".tar.gz" does not match "x.tar.gz", and the dot in the folder name of
    // "dir.txt/readme" gives no type.
    const Case cases[] = {
        {".PDF, image/*", "Report.pdf", true}, {".PDF, image/*", "C:\\pics\\photo.JPG", true}, {".PDF, image/*", "notes.txt", false},
        {"   ", "anything.bin", true},         {"video/*", "clip.mkv", false},                {"video/*", "clip.webm", true},
        {"image/png", "a.png", true},          {"image/png", "a.jpeg", false},                {".tar.gz", "x.tar.gz", false},
        {"text/plain", "dir.txt/readme", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowsUploadAccepts(QLatin1String(c.accept), QString::fromUtf8(c.file)), c.accepted) << c.accept << " " << c.file;
}

TEST(WindowsBrowserProfileTest, NamesAreFixedLengthAndGuestWithoutOwner)
{
    EXPECT_EQ(windowsBrowserProfile(std::nullopt), windowsBrowserProfile(QStringLiteral("guest")));
    // The prefix takes 3 of the 46 characters, which leaves 43 for the part that differs between
    // owners.
    EXPECT_EQ(windowsBrowserProfile(QStringLiteral("u1")).size(), 46);
    EXPECT_TRUE(windowsBrowserProfile(QStringLiteral("u1")).startsWith(QLatin1String("qv-")));
    EXPECT_NE(windowsBrowserProfile(QStringLiteral("u1")), windowsBrowserProfile(QStringLiteral("u2")));
    EXPECT_FALSE(windowsBrowserProfile(QStringLiteral("u1")).contains(u'='));
}

TEST(BrowserAgentChannelTest, InputAuthorizationsAreRefusedAndEventsReachNoOneUnasked)
{
    WindowsBrowserAgentBridge bridge;
    EXPECT_EQ(bridge.handleChannelCall(QStringLiteral("authorizeInput"), Json::parse(R"({"authorizationId":"a1"})")).dump(),
              R"({"allowed":false,"code":"Interrupted","message":"The input authorization is no longer active."})");
    // An argument that is no object is answered with null before the method name is looked at, so
    // not even the refusal is built.
    EXPECT_TRUE(bridge.handleChannelCall(QStringLiteral("authorizeInput"), Json("a1")).is_null());
    // No listener was registered for view 3, so the event is dropped without an error.
    EXPECT_TRUE(bridge.handleChannelCall(QStringLiteral("event"), Json::parse(R"({"id":3,"type":"x"})")).is_null());
    // Pages that were never attached fail as closed, whatever the operation.
    try {
        // The operation name is made up on purpose: the missing page must be noticed before the
        // name is.
        tallisk::test::runTask(bridge.call(QStringLiteral("teleport"), Json::parse(R"({"id":3})")));
        ADD_FAILURE() << "no failure";
    } catch (const BrowserAgentException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("PageClosed: The Windows browser page was closed."));
    }
}

} // namespace
