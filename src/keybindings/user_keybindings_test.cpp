/*
 * Tests the path from the text of keybindings.json to its rules, then the store and the watcher on
 * real files in a temporary folder. The parsing tests pass text straight in. The store test counts
 * onChanged calls to show what gets published, and the watcher test counts reads to show that a
 * burst of saves leads to one reload.
 */
#include "keybindings/user_keybindings.h"

#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

AppUserKeybindingsState parse(const char* text)
{
    return parseUserKeybindings(QString::fromUtf8(text));
}

TEST(KeybindingsFile, StripsCommentsAndTrailingCommasOutsideTexts)
{
    // In the first case the break after the comment stays, but the breaks between a trailing comma
    // and its bracket go with the comma. Unclosed comments run to the end without complaint.
    const struct { const char* in; const char* out; } cases[] = {
        {"[ // note\n {\"a\": 1,\n },\n]", "[ \n {\"a\": 1}]"},
        {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
        {"{\"q\": \"a\\\"//b\"}", "{\"q\": \"a\\\"//b\"}"},
        {"[1 /* two */, 3]", "[1 , 3]"},
        {"[1] // open", "[1] "},
        {"[1 /* never closed", "[1 "},
        {"[\"文字\",\t\r\n]", "[\"文字\"]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripJsonComments(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(KeybindingsFile, ReportsOneErrorPerBadEntryAndKeepsPositions)
{
    const auto chinese = test::chineseUntilDone();
    // Entries 1, 2, 5 and 10 are good and the other six each give one message. The surviving rules
    // keep their places in the file as index, 0, 1, 4 and 9, rather than being numbered anew.
    const auto state = parse(R"([
        // the first line ends with a comment
        {"key": "ctrl+q", "command": "app.quit", "args": {"url": "http://a//b"},},
        {"command": "-app.quit"},
        3,
        {"command": "app.quit"},
        {"key": "ctrl+q", "command": ""},
        {"command": "  "},
        {"key": "ctrl+q"},
        {"key": "ctrl+shift", "command": "app.quit"},
        {"key": "ctrl+k", "command": "app.quit", "when": "a &&"},
        {"key": "ctrl+k", "command": " app.newChat", "when": "  "},
    ])");
    EXPECT_TRUE(state.loaded);
    const QStringList expected = {
        QStringLiteral("第 3 条：不是对象"),
        QStringLiteral("第 4 条：缺少 key（只有 -command 删除规则可以省略 key）"),
        QStringLiteral("第 6 条：空 command 必须同时给 key（用于屏蔽该键位）"),
        QStringLiteral("第 7 条：缺少 command"),
        QStringLiteral("第 8 条：ctrl+shift → 未知按键 \"shift\""),
        QStringLiteral("第 9 条：when \"a &&\" → 位置 5 需要一个上下文键"),
    };
    EXPECT_EQ(state.errors, expected);
    ASSERT_EQ(state.bindings.size(), 4);
    // The two slashes in the address are part of a text and must survive the stripping.
    EXPECT_EQ(state.bindings[0].args, (Json{{"url", "http://a//b"}}));
    EXPECT_EQ(state.bindings[1].command, QStringLiteral("-app.quit"));
    EXPECT_FALSE(state.bindings[1].shortcut);
    EXPECT_EQ(state.bindings[2].command, QString());
    EXPECT_EQ(state.bindings[2].index, 4);
    EXPECT_EQ(state.bindings[3].command, QStringLiteral(" app.newChat"));
    EXPECT_FALSE(state.bindings[3].when);
    EXPECT_EQ(state.bindings[3].index, 9);
}

TEST(KeybindingsFile, WholeFileProblems)
{
    const auto chinese = test::chineseUntilDone();
    EXPECT_EQ(parseUserKeybindings(std::nullopt), (AppUserKeybindingsState{{}, {}, true}));
    EXPECT_EQ(parse(" \n\t "), (AppUserKeybindingsState{{}, {}, true}));
    // Not blank before stripping, so it reaches the JSON parser, which refuses the empty rest. A
    // blank file, by contrast, is no error.
    const auto onlyComment = parse("// nothing here");
    ASSERT_EQ(onlyComment.errors.size(), 1);
    EXPECT_TRUE(onlyComment.errors[0].startsWith(QStringLiteral("JSON 解析失败：")));
    EXPECT_EQ(parse("{\"key\": \"ctrl+q\"}").errors, QStringList{QStringLiteral("顶层必须是数组（keybindings.json 格式）")});
    // One error either way: the parser may refuse the depth, or the single outer entry is reported
    // as not being an object.
    EXPECT_EQ(parse("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]").errors.size(), 1);
}

TEST(KeybindingsFile, LabelQueriesFollowTheLastMatchingRule)
{
    // The third command differs by its first character, so it gives app.quit no label even though
    // it comes last with a key.
    const auto state = parse(R"([
        {"key": "ctrl+1", "command": "app.quit"},
        {"key": "ctrl+2", "command": "app.quit", "when": "isSignedIn"},
        {"key": "ctrl+3", "command": "^app.quit"},
        {"command": "-app.newChat", "when": "isSignedIn"}
    ])");
    AppContextKeys keys;
    EXPECT_EQ(formatAppShortcut(state.displayShortcutFor("app.quit", keys)), QStringLiteral("Ctrl+1"));
    EXPECT_FALSE(state.isRemoved("app.newChat", keys));
    keys.isSignedIn = true;
    EXPECT_EQ(formatAppShortcut(state.displayShortcutFor("app.quit", keys)), QStringLiteral("Ctrl+2"));
    EXPECT_TRUE(state.isRemoved("app.newChat", keys));
    // A removal rule takes a binding away and offers no shortcut of its own.
    EXPECT_FALSE(state.displayShortcutFor("app.newChat", keys));
}

// Returns void because ASSERT_TRUE needs that. The file closes when the function ends, so the
// bytes are written out before the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(KeybindingsStore, LoadsPublishesOnlyChangesAndReportsReadFailures)
{
    const auto chinese = test::chineseUntilDone();
    QTemporaryDir dir;
    const QString path = dir.filePath("keybindings.json");
    AppUserKeybindingsStore store(path);
    int published = 0;
    // Set before the first load so that load is counted as well.
    store.onChanged = [&](const AppUserKeybindingsState&) { ++published; };
    store.ensureLoaded();
    EXPECT_EQ(store.state(), (AppUserKeybindingsState{{}, {}, true}));
    // A file larger than any read buffer still parses whole.
    QByteArray big = "[";
    // The letters repeat after 26 entries, so i = 27 gives b again. The comma after the last entry
    // is left for the stripper.
    for (int i = 0; i < 5000; ++i)
        big += "{\"key\": \"ctrl+k ctrl+" + QByteArray(1, char('a' + i % 26)) + "\", \"command\": \"app.quit\", \"args\": \"中文 padding\"},";
    big += "]";
    writeFile(path, big);
    store.reload();
    EXPECT_EQ(store.state().bindings.size(), 5000);
    store.reload();
    // The first load and the new file publish; the unchanged reread does not.
    EXPECT_EQ(published, 2);

    AppUserKeybindingsStore failing(path, [](const QString&) { return AppKeybindingsRead{std::nullopt, QStringLiteral("denied")}; });
    failing.reload();
    EXPECT_EQ(failing.state().errors, QStringList{QStringLiteral("读取 %1 失败：denied").arg(path)});

    // Braces are needed: with round brackets this line would declare a function. The empty path
    // makes reload return before it calls the reader.
    AppUserKeybindingsStore nowhere{QString()};
    nowhere.reload();
    EXPECT_TRUE(nowhere.state().loaded);
}

TEST(KeybindingsWatcher, ReloadsOnceAfterABurstOfSaves)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("keybindings.json");
    int reads = 0;
    AppUserKeybindingsStore store(path, [&](const QString& p) {
        ++reads;
        return AppUserKeybindingsStore::defaultReader(p);
    });
    // The first read; starting the watcher doesn't add one.
    store.reload();
    AppUserKeybindingsWatcher watcher(store);
    watcher.start();
    // Changes the folder but not the stamp of keybindings.json, so by itself it must not cause a
    // reload.
    writeFile(dir.filePath("other.txt"), "x");
    writeFile(path, R"([{"key": "ctrl+k", "command": "app.quit"}])");
    // Well under the 300 ms delay, so the second save restarts the countdown instead of bringing a
    // second reload.
    QTest::qWait(50);
    writeFile(path, R"([{"key": "ctrl+k ctrl+c", "command": "app.quit"}])");
    ASSERT_TRUE(waitUntil([&] { return store.state().bindings.size() == 1; }, 3000));
    // The first save would give one binding too; the chord label proves that the second one was
    // read.
    EXPECT_EQ(formatAppShortcut(store.state().bindings[0].shortcut), QStringLiteral("Ctrl+K Ctrl+C"));
    // Longer than the delay, so a surplus reload would show in the count: one explicit read plus
    // one for the burst.
    QTest::qWait(500);
    EXPECT_EQ(reads, 2);

    // Removal is a change as well: the missing file reads as an empty state that still counts as
    // loaded.
    QFile::remove(path);
    ASSERT_TRUE(waitUntil([&] { return store.state().bindings.isEmpty(); }, 3000));
    EXPECT_TRUE(store.state().loaded);
    watcher.stop();
}

} // namespace
