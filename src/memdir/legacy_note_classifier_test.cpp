/*
 * Tests how older notes are given an applies_to line. The two text functions, one choosing the
 * value and one inserting it, are checked on strings alone; the folder tests then run the whole
 * pass over a temporary directory and compare files byte for byte. A recording callback collects
 * the path of each rewritten note, so the tests can compare what was reported with what was
 * returned.
 */
#include "memdir/legacy_note_classifier.h"

#include "utils/error.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Adds both fences and the line break before the closing one, so the frontmatter is passed without
// a trailing newline.
QString legacyNote(const QString& frontmatter, const QString& body)
{
    return QStringLiteral("---\n") + frontmatter + QStringLiteral("\n---\n") + body;
}

TEST(LegacyNoteClassifier, ScopesOnlyNotesWhoseTextIsClear)
{
    // One OS hint gives that OS and no hint at all gives "all". Two hints (/Users/ and C:\) or a
    // machine-specific path that names no OS give none. A non-empty applies_to counts as scoped
    // even when its value is unknown, as with "Laptop". The last two texts would come out as "all"
    // if a broken note were not rejected first.
    const struct {
        const char* name;
        QString text;
        std::optional<QString> scope;
    } cases[] = {
        {"a shell of one OS", legacyNote("name: sh\ndescription: shell", "Run builds from PowerShell."), "windows"},
        {"an OS named in the description only", legacyNote("description: installs via brew install", "Just a tool."), "macos"},
        {"nothing machine-specific", legacyNote("name: tone\ndescription: tone", "Prefers short, friendly answers. 日本語 ✓"), "all"},
        {"two OS hints", legacyNote("description: paths", "Home is /Users/ada, data on C:\\data"), std::nullopt},
        {"machine-specific without an OS", legacyNote("description: dotfiles", "Config in ~/.config/tool"), std::nullopt},
        {"already scoped", legacyNote("description: x\napplies_to: linux", "Tabs."), std::nullopt},
        {"scoped to something odd", legacyNote("description: x\napplies_to: Laptop", "Tabs."), std::nullopt},
        {"no closing fence", QStringLiteral("---\ndescription: x\nTabs."), std::nullopt},
        {"no frontmatter", QStringLiteral("just text"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scopeForLegacyNote(c.text), c.scope) << c.name;
}

TEST(LegacyNoteClassifier, InsertsTheScopeAsTheLastFrontmatterLineKeepingLineEnds)
{
    // The body has a --- line of its own; the insertion goes before the first closing fence, so
    // the body stays untouched.
    EXPECT_EQ(insertAppliesTo(legacyNote("name: a\ndescription: b", "body\n---\nrule"), "all"),
              legacyNote("name: a\ndescription: b\napplies_to: all", "body\n---\nrule"));
    // With CRLF the insertion point moves back before the \r, so the new line gets a full \r\n and
    // the previous line keeps its own.
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\r\nname: a\r\n---\r\nline one\r\nline two\r\n"), "windows"),
              QStringLiteral("---\r\nname: a\r\napplies_to: windows\r\n---\r\nline one\r\nline two\r\n"));
    // A note edited on two systems: only the inserted line is new, every other ending stays.
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\nname: a\r\n---\nline one\r\nline two\n"), "all"),
              QStringLiteral("---\nname: a\r\napplies_to: all\r\n---\nline one\r\nline two\n"));
    // The reverse mix: the opening fence ends in CRLF but the line before the closing fence in LF,
    // and that line decides.
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\r\nname: a\n---\nbody\r\n"), "linux"),
              QStringLiteral("---\r\nname: a\napplies_to: linux\n---\nbody\r\n"));
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\nname: a\n"), "all"), std::nullopt);
    EXPECT_EQ(insertAppliesTo(QStringLiteral("name: a\n---\n"), "all"), std::nullopt);
}

class LegacyFolderTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QStringList called;

    // Creates parent folders as needed, so "sub/deep.md" works. The file is closed on return,
    // which puts the bytes on disk before the pass reads them.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(tmp.path()).filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // A file that cannot be opened gives a marker text, so a lost note is not mistaken for an
    // empty one.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    NoteWrittenCallback recorder()
    {
        return [this](QString path) -> Task<void> {
            called << path;
            co_return;
        };
    }
};

TEST_F(LegacyFolderTest, RewritesClearTopLevelNotesAndReportsEachOnce)
{
    const QString shell = write("shell.md", legacyNote("description: shell", "Uses PowerShell").toUtf8());
    const QString tone = write("tone.md", legacyNote("description: tone", "Short answers").toUtf8());
    const QByteArray scoped = legacyNote("description: x\napplies_to: macos", "Tabs").toUtf8();
    const QString already = write("scoped.md", scoped);
    const QByteArray mixed = legacyNote("description: x", "/Users/a and C:\\b").toUtf8();
    const QString ambiguous = write("mixed.md", mixed);
    const QByteArray index = "# Memory Index\n";
    const QString memoryMd = write("MEMORY.md", index);
    const QByteArray nested = legacyNote("description: deep", "Short").toUtf8();
    // The nested note would be clear enough to get "all", but only files directly in the folder
    // are listed.
    const QString sub = write("sub/deep.md", nested);
    const QByteArray other = "not a note";
    const QString txt = write("notes.txt", other);
    // Not UTF-8 further down: rewriting would replace the bytes.
    const QByteArray latin1 = legacyNote("description: cafe", "caf").toUtf8() + QByteArray("\xe9\n");
    // The byte E9 followed by a newline is not valid UTF-8, so the decoder reports an error and
    // the note is left alone.
    const QString broken = write("latin.md", latin1);

    const QStringList rewritten = test::runTask(classifyLegacyNotes(tmp.path(), recorder()));
    QStringList sorted = rewritten;
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{shell, tone}));
    // Compared unsorted: the callback must see the same paths in the same order as the returned
    // list.
    EXPECT_EQ(called, rewritten);
    EXPECT_EQ(read(shell), legacyNote("description: shell\napplies_to: windows", "Uses PowerShell").toUtf8());
    EXPECT_EQ(read(tone), legacyNote("description: tone\napplies_to: all", "Short answers").toUtf8());
    EXPECT_EQ(read(already), scoped);
    EXPECT_EQ(read(ambiguous), mixed);
    EXPECT_EQ(read(memoryMd), index);
    EXPECT_EQ(read(sub), nested);
    EXPECT_EQ(read(txt), other);
    EXPECT_EQ(read(broken), latin1);

    // A second pass finds everything classified.
    called.clear();
    // Both rewritten notes now carry applies_to, so they count as scoped and the pass can be
    // repeated without adding a second line.
    EXPECT_TRUE(test::runTask(classifyLegacyNotes(tmp.path(), recorder())).isEmpty());
    EXPECT_TRUE(called.isEmpty());
}

TEST_F(LegacyFolderTest, AFailingCallbackSkipsOnlyItsNoteAndAMissingFolderIsEmpty)
{
    write("a.md", legacyNote("description: a", "A").toUtf8());
    write("b.md", legacyNote("description: b", "B").toUtf8());
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error surfaces when the task is awaited.
    NoteWrittenCallback failing = [this](QString path) -> Task<void> {
        called << path;
        throw Error(ErrorKind::file, QStringLiteral("index busy"));
        co_return;
    };
    // A path is added to the result before its callback runs, so both notes count as rewritten
    // although each callback fails.
    EXPECT_EQ(test::runTask(classifyLegacyNotes(tmp.path(), failing)).size(), 2);
    EXPECT_EQ(called.size(), 2);
    EXPECT_TRUE(test::runTask(classifyLegacyNotes(QDir(tmp.path()).filePath("absent"), recorder())).isEmpty());
}

} // namespace
