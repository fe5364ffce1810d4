/*
 * Checks the memory paths and the index text from three sides: recognising paths by their text
 * alone, rendering and cutting the index, and creating real folders under a temporary app root.
 * Only the last test needs the disk and runs the Task functions to their end. The expected strings
 * are exact, so a change of wording or spacing in the index, the manifest or the warning shows up
 * here.
 */
#include "memdir/memory_paths.h"

#include "tools/file_tools_sandbox.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(MemoryPaths, RecognisesNotePathsAndMemoryFolders)
{
    // Ends in a separator so that a file name can be appended. The folder need not exist, because
    // these functions read only the text of a path.
    const QString win = QStringLiteral("C:\\Users\\u1\\Documents\\qv_files\\user_42\\projects\\p1\\memory\\");
    // Without a user, a note of any user counts. The row with two "memory" folders is refused
    // because the first one decides, and the file is not directly inside it. "community_memory" is
    // a different segment and does not match.
    const struct {
        QString path;
        std::optional<QString> user;
        bool note;
    } cases[] = {
        {win + "prefs.md", std::nullopt, true},
        {win + "prefs.md", QStringLiteral("42"), true},
        {win + "prefs.md", QStringLiteral("7"), false},
        {win + "Prefs.MD", std::nullopt, true},
        {win + "MEMORY.md", std::nullopt, false},
        {win + "Memory.MD", std::nullopt, false},
        {win + "prefs.txt", std::nullopt, false},
        {win + "sub\\prefs.md", std::nullopt, false},
        {"memory/prefs.md", std::nullopt, true},
        {"memory/prefs.md", QStringLiteral("42"), false},
        {"x/memory/prefs.md", std::nullopt, false},
        {"/d/qv_files/user_42/projects/p1/memory/projects/p1/memory/a.md", std::nullopt, false},
        {"/d/qv_files/community_memory/a.md", std::nullopt, false},
        {"/d/qv_files/user_42/other/p1/memory/a.md", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isMemoryNotePath(c.path, c.user), c.note) << c.path.toStdString() << " " << c.user.value_or("-").toStdString();

    // The same nested path that is no note above still lies inside a memory folder, since depth
    // does not matter here.
    EXPECT_TRUE(isInMemoryDir("/d/qv_files/user_42/projects/p1/memory/projects/p1/memory/a.md"));
    EXPECT_TRUE(isInMemoryDir("memory"));
    EXPECT_TRUE(isInMemoryDir("/d/user_1/projects/p/memory"));
    // "memory" in second place has a parent but no "projects" above that, unlike the bare "memory"
    // two lines up.
    EXPECT_FALSE(isInMemoryDir("x/memory/a.md"));
    EXPECT_FALSE(isInMemoryDir("/d/user_1/projects/p/notes/a.md"));
    EXPECT_FALSE(isInMemoryDir("/d/qv_files/community_memory/a.md"));
}

TEST(MemoryPaths, IndexTextAndItsLimits)
{
    const QDateTime t = QDateTime::fromString("2026-03-01T09:30:00Z", Qt::ISODate);
    // The second note has no type, a blank description and a time 5 ms later, to show which parts
    // are left out and that milliseconds are kept.
    const QList<MemoryHeader> headers = {
        {"prefs", MemoryScope::user, MemoryType::user, "Tabs,\nnot spaces", t, AppliesTo::all()},
        {"build", MemoryScope::user, std::nullopt, "  ", t.addMSecs(5), AppliesTo::parse(QStringLiteral("linux"))},
    };
    // The line break in the first description becomes a space, and the blank description is
    // written as it is, after the dash.
    EXPECT_EQ(buildIndex(headers),
              QStringLiteral("# Memory Index\n\n> Auto-maintained. One line per memory file. Edit the topic file,\n"
                             "> not this index.\n\n- [prefs](prefs.md) — Tabs, not spaces\n- [build](build.md) —   \n"));
    // Here the line break stays, the blank description goes along with its colon, and applies_to
    // is shown only for the note bound to one OS.
    EXPECT_EQ(formatMemoryManifest(headers), QStringLiteral("- [user] prefs.md (2026-03-01T09:30:00.000Z): Tabs,\nnot spaces\n"
                                                            "- build.md (2026-03-01T09:30:00.005Z) {applies_to: linux}"));

    // Gives n × (width + 1) − 1 characters, as the last line has no line end. Neighbouring lines
    // use different letters, so a cut in the wrong place shows.
    const auto lines = [](int n, int width) {
        QStringList l;
        for (int i = 0; i < n; ++i)
            l.append(QString(width, QLatin1Char('a' + i % 26)));
        return l.join('\n');
    };
    // 200 lines of 124 characters and their line ends: exactly 25,000 characters.
    const QString exact = lines(200, 124);
    ASSERT_EQ(exact.size(), 24999);
    // The added character brings the text to 25,000, which is still within the limit.
    EXPECT_FALSE(truncateIndex(exact + "x").truncated);
    // Trimming comes before counting: with its outer blank lines this text has 203 lines and
    // 25,004 characters, over both limits, yet it is returned whole.
    EXPECT_EQ(truncateIndex("\n  " + exact + "\n\n").text, exact);

    // 201 lines of three letters are only 803 characters, so the line limit alone applies.
    const IndexTruncation manyLines = truncateIndex(lines(201, 3));
    EXPECT_TRUE(manyLines.text.startsWith(lines(200, 3) + "\n\n> WARNING: MEMORY.md is 201 lines (limit: 200). Only part"));

    const QString longLines = lines(150, 199); // 150 × 200 − 1 = 29,999 characters
    const IndexTruncation tooLong = truncateIndex(longLines);
    // The 125th line ends at character 24,999, and the line break there is the last one within the
    // limit.
    EXPECT_EQ(tooLong.text.section("\n\n> WARNING", 0, 0), lines(125, 199));
    EXPECT_TRUE(tooLong.text.contains("MEMORY.md is 29.3KB (limit: 24KB) — index entries are too long. Only part of it"));

    // The first 200 lines hold 19,999 characters, so only the line cut is made, but the warning
    // measures all 29,999.
    const IndexTruncation both = truncateIndex(lines(300, 99));
    EXPECT_TRUE(both.text.contains("MEMORY.md is 300 lines and 29.3KB. Only part"));

    // With no line break to cut at, the text is cut at the limit itself.
    const IndexTruncation oneLine = truncateIndex(QString(30000, 'z'));
    EXPECT_EQ(oneLine.text.section("\n\n> WARNING", 0, 0), QString(25000, 'z'));
}

TEST(MemoryPaths, FoldersUnderTheDataRoot)
{
    test::TempAppRoot appRoot;
    const QString root = FileToolsSandbox::warmAppDataRoot();
    // The empty project id must turn into the default folder. Separators are made uniform before
    // comparing, so the test also holds on Windows.
    const QString dir = test::runTask(MemoryPaths::ensureScopeDir(MemoryScope::user, "", "42"));
    EXPECT_EQ(QDir::fromNativeSeparators(dir), QDir::fromNativeSeparators(root) + "/user_42/projects/default-sandbox/memory");
    EXPECT_TRUE(QFileInfo(dir).isDir());
    // The community scope ignores the project "p" and needs no user id.
    EXPECT_EQ(QDir::fromNativeSeparators(test::runTask(MemoryPaths::indexFile(MemoryScope::community, "p", ""))),
              QDir::fromNativeSeparators(root) + "/community_memory/MEMORY.md");

    const auto error = test::failureOf<std::invalid_argument>(MemoryPaths::ensureScopeDir(MemoryScope::user, "p", ""));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "userId is required for MemoryScope.user");
    // Names that would leave the folder.
    for (const char* slug : {"../x", "a/b", "a\\b", "..", ""})
        EXPECT_TRUE(test::failureOf<std::invalid_argument>(MemoryPaths::memoryFile(MemoryScope::user, slug, "p", "42"))) << slug;
    // The id "../p2" would lead out of the projects folder, so it is refused like the slugs above.
    EXPECT_TRUE(test::failureOf<std::invalid_argument>(MemoryPaths::ensureScopeDir(MemoryScope::user, "../p2", "42")));

    // A note's name is shown to the user and the model: characters that hide or reorder what
    // follows make one note pass for another.
    const QString notes = test::runTask(MemoryPaths::ensureScopeDir(MemoryScope::user, "p1", "42"));
    // None of these files is created, so an accepted name shows that a note may pass before it is
    // first written. Accented letters are fine; U+0001 is a control character, and the other
    // refused names hold format characters.
    const struct {
        QString name;
        bool accepted;
    } names[] = {
        {QStringLiteral("prefs.md"), true},
        {QStringLiteral("pr\u00e9fs.md"), true},
        {QStringLiteral("a\u0001b.md"), false},
        {QStringLiteral("evil\u202Edm.txt.md"), false},
        {QStringLiteral("pre\u200Bfs.md"), false},
        {QStringLiteral("\uFEFFprefs.md"), false},
        {QStringLiteral("a\u2066b\u2069.md"), false},
    };
    for (const auto& n : names)
        EXPECT_EQ(isProjectMemoryNotePath(QDir(notes).filePath(n.name), "42", "p1"), n.accepted) << n.name.toStdString();
    FileToolsSandbox::resetForTests();
}

} // namespace
