/*
 * Runs the note store against real files under a temporary application root. The fixture plants
 * files with chosen contents and times directly in the user folder, going around the store, so the
 * tests can set up states that its own write would refuse. They then compare headers, entries and
 * the index text with what was planted. Covered are order and limits, the size bound, a round trip
 * through write, read and remove, the reserved index name, and links or special files standing
 * where a note should be.
 */
#include "memdir/memory_local_data_source.h"

#include "memdir/memory_paths.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"

#include "tests/support/async_test.h"
#include "tests/support/planted_entry.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

// Each test gets its own root, store and folder. The member device starts empty, so notes for
// other machines are visible until a test sets it.
class MemoryStoreTest : public ::testing::Test {
protected:
    MemoryStoreTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        // The device source reads the member on each call, so a test can change the identity after
        // the store exists.
        store = std::make_shared<MemoryLocalDataSource>([this] { return device; }, "42", "p1");
        dir = test::runTask(MemoryPaths::ensureScopeDir(MemoryScope::user, "p1", "42"));
    }
    // Runs before the members are destroyed, so the sandbox is reset while the temporary root is
    // still there.
    ~MemoryStoreTest() override { FileToolsSandbox::resetForTests(); }

    void put(const QString& name, const QByteArray& bytes, const QDateTime& mtime)
    {
        QFile f(QDir(dir).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Buffered bytes must reach the disk before the time is set, or the later write would move
        // the modification time again.
        f.flush();
        f.setFileTime(mtime, QFileDevice::FileModificationTime);
    }
    // A missing index gives an empty string, so a check for text that must be present also fails
    // when no index was written.
    QString index() const
    {
        QFile f(QDir(dir).filePath("MEMORY.md"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Declared first, so the root exists before the store and folder are made and outlives them on
    // the way down.
    test::TempAppRoot appRoot;
    std::optional<DeviceIdentity> device;
    std::shared_ptr<MemoryLocalDataSource> store;
    QString dir;
    // A fixed moment, so that order and time checks do not depend on the clock.
    const QDateTime base = QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate);
};

// The name key is "n" in every file made here, while the expected slugs differ: they come from the
// file names.
QByteArray noteBytes(const QString& description, const QString& appliesTo = "all")
{
    return serializeMemoryFile("n", description, "project", appliesTo, "body").toUtf8();
}

// 254 files qualify for the listing: 250 numbered ones and long, badutf8, other-machine and
// late-bad-body. upper.MD and MEMORY.md do not. The limit of 200 thus leaves room for 196 numbered
// notes.
TEST_F(MemoryStoreTest, ListsTheNewestReadableNotesAndIndexesThoseOfThisMachine)
{
    // One minute apart, so n249 is the newest of the series. Zero padding keeps the names at equal
    // length.
    for (int i = 0; i < 250; ++i)
        put(QStringLiteral("n%1.md").arg(i, 3, 10, QLatin1Char('0')), noteBytes(QStringLiteral("note %1").arg(i)), base.addSecs(i * 60));
    // Newest of all, but each one unreadable in its own way.
    QByteArray longFrontmatter = "---\nname: long\n";
    for (int i = 0; i < 40; ++i)
        longFrontmatter += "k" + QByteArray::number(i) + ": v\n";
    put("long.md", longFrontmatter + "---\nbody\n", base.addDays(2));
    // Only three lines long, so the listing decodes the file whole and meets the bad bytes.
    put("badutf8.md", "---\nname: \xff\xfe\n---\n", base.addDays(2));
    put("upper.MD", noteBytes("caps"), base.addDays(2));
    put("MEMORY.md", "# old index\n", base.addDays(2));
    put("other-machine.md", noteBytes("elsewhere", "Laptop (id ffffffff)"), base.addDays(1));
    // A body that is not UTF-8 below the header lines does not matter to the listing.
    put("late-bad-body.md", noteBytes("fine").replace("body", QByteArray(QByteArray(30, '\n') + "\xff")), base.addDays(1).addSecs(-1));

    const QList<MemoryHeader> headers = test::runTask(store->scanHeaders(MemoryScope::user));
    ASSERT_EQ(headers.size(), 200);
    // A note the listing cannot read is named with what is wrong, never left out unseen.
    EXPECT_EQ(headers[0].slug, "badutf8");
    EXPECT_EQ(headers[0].damage, QStringLiteral("is not valid UTF-8"));
    EXPECT_EQ(headers[1].slug, "long");
    EXPECT_TRUE(headers[1].damage && headers[1].damage->startsWith("has broken frontmatter"));
    EXPECT_EQ(headers[2].slug, "other-machine");
    EXPECT_FALSE(headers[2].damage);
    EXPECT_EQ(headers[3].slug, "late-bad-body");
    EXPECT_EQ(headers[4].slug, "n249");
    EXPECT_EQ(headers[4].type, MemoryType::project);
    EXPECT_EQ(headers[4].mtime, base.addSecs(249 * 60));
    // 196 numbered notes counted down from n249 end at 249 - 195 = 54.
    EXPECT_EQ(headers.last().slug, "n054");

    // The long note lists as damaged, yet reads whole.
    const auto longNote = test::runTask(store->read(MemoryScope::user, "long"));
    ASSERT_TRUE(longNote);
    EXPECT_EQ(longNote->body, "body\n");

    test::runTask(store->rebuildIndex(MemoryScope::user));
    EXPECT_TRUE(index().contains("- [other-machine](other-machine.md) — elsewhere")) << "no identity yet: all visible";
    // The identity differs from the note's id ffffffff, so that note must now vanish from the
    // index.
    device = DeviceIdentity{"Studio", "a1b2c3d4", hostOsName()};
    test::runTask(store->rebuildIndex(MemoryScope::user));
    EXPECT_FALSE(index().contains("other-machine"));
    EXPECT_TRUE(index().startsWith("# Memory Index\n\n"));
    EXPECT_TRUE(index().contains("- [n249](n249.md) — note 249\n"));
    EXPECT_TRUE(index().contains("- [badutf8](badutf8.md) — (cannot be read: the file is not valid UTF-8)\n"));
    // 200 headers less the hidden other-machine; the damaged notes keep their lines.
    EXPECT_EQ(index().count("\n- ["), 199);
}

// One bound at every door: a note too large to be read back is refused when written, and one
// past the bound that stands in the folder is listed as such, not dropped without a word.
TEST_F(MemoryStoreTest, ANoteOverTheBoundIsRefusedWhenWrittenAndNamedWhenListed)
{
    // The body alone fills the bound, so the frontmatter pushes the file over it.
    const QString big(int(MemoryLocalDataSource::kMaxNoteBytes), QLatin1Char('x'));
    const auto refused = test::failureOf<Error>(store->write(MemoryEntry{"huge", MemoryScope::user, MemoryType::project, "big", big, base, {}}));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(QString::fromUtf8(refused->what()).contains("more than a note may hold")) << refused->what();
    // The size is checked before anything touches the disk, so not even a partial file may remain.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath("huge.md")));
    // Just inside the bound it is written and reads back.
    const QString fits(int(MemoryLocalDataSource::kMaxNoteBytes) - 200, QLatin1Char('y'));
    // The 200 bytes left free are enough for the 52 bytes of frontmatter and blank line plus the
    // final line break.
    test::runTask(store->write(MemoryEntry{"fits", MemoryScope::user, MemoryType::project, "fits", fits, base, {}}));
    ASSERT_TRUE(test::runTask(store->read(MemoryScope::user, "fits")));

    // Planted directly, since the store would refuse to write a note of this size.
    put("grown.md", noteBytes("grown") + QByteArray(int(MemoryLocalDataSource::kMaxNoteBytes), 'z'), base);
    test::runTask(store->rebuildIndex(MemoryScope::user));
    EXPECT_TRUE(index().contains("- [grown](grown.md) — (cannot be read: the file is too large)")) << index().toStdString();
}

TEST_F(MemoryStoreTest, WriteReadAndDeleteKeepTheIndexCurrent)
{
    // Chosen to pass through the format's conversions: the colon forces quotes around the
    // description, the body lacks a final line break, and the id is in upper case, which parse
    // lowers before the entry is built.
    const MemoryEntry entry{"editor", MemoryScope::user, MemoryType::feedback, "Prefers tabs: width 4",
                            "Uses tabs.\n**Why:** habit", base, AppliesTo::parse(QStringLiteral("Studio (id A1B2C3D4)"))};
    test::runTask(store->write(entry));
    const QString path = QDir(dir).filePath("editor.md");
    // Without setting the time explicitly the file would carry the moment of the test run.
    EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), base);
    EXPECT_TRUE(index().contains("- [editor](editor.md) — Prefers tabs: width 4\n"));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    const auto back = test::runTask(store->read(MemoryScope::user, "editor"));
    ASSERT_TRUE(back);
    MemoryEntry expected = entry;
    // The serializer ends the body with a line break, the one difference a round trip makes here.
    expected.body += "\n";
    EXPECT_EQ(*back, expected);
    EXPECT_EQ(test::runTask(store->read(MemoryScope::user, "missing")), std::nullopt);
    // Nothing has been written in this scope, and a missing index is no error.
    EXPECT_EQ(test::runTask(store->readIndex(MemoryScope::community)), std::nullopt);

    test::runTask(store->remove(MemoryScope::user, "editor"));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(index().contains("editor"));
    // With the old index gone, the check below can pass only if remove writes a new one.
    QFile::remove(QDir(dir).filePath("MEMORY.md"));
    test::runTask(store->remove(MemoryScope::user, "never-was"));
    EXPECT_TRUE(index().startsWith("# Memory Index")) << "a delete of nothing still writes the index";

    // Reading a note without a fence throws, where the listing would give a damaged header.
    put("broken.md", "no fence\n", base);
    EXPECT_TRUE(test::failureOf<MemoryFormatError>(store->read(MemoryScope::user, "broken")));
    EXPECT_TRUE(test::failureOf<std::invalid_argument>(store->read(MemoryScope::user, "../../../escape")));
    EXPECT_THROW(MemoryLocalDataSource({}, "", "p1"), std::invalid_argument);
}

// The index is rebuilt after every write: a note of that name would be lost at once.
TEST_F(MemoryStoreTest, TheIndexNameIsNoNote)
{
    test::runTask(store->write(MemoryEntry{"editor", MemoryScope::user, MemoryType::feedback, "Prefers tabs", "Uses tabs.", base, {}}));
    const QString before = index();
    // Other spellings are refused too: on a file system that ignores case they would name the
    // index file itself.
    for (const char* slug : {"MEMORY", "memory", "Memory"}) {
        const auto error = test::failureOf<std::invalid_argument>(
            store->write(MemoryEntry{slug, MemoryScope::user, MemoryType::user, "taken", "lost?", base, {}}));
        ASSERT_TRUE(error) << slug;
        EXPECT_EQ(std::string(error->what()), "memory slug \"" + std::string(slug) + "\" is reserved: MEMORY.md is the memory index");
        EXPECT_TRUE(test::failureOf<std::invalid_argument>(store->remove(MemoryScope::user, slug))) << slug;
    }
    // The refused calls must leave the index as the first write made it.
    EXPECT_EQ(index(), before);
    EXPECT_TRUE(QFileInfo::exists(QDir(dir).filePath("editor.md")));
}

} // namespace

// A note's name or MEMORY.md is ours: what stands there instead (a link out, a FIFO, a device,
// a file too large for the prompt) is refused at once, and nothing of it is read.
TEST_F(MemoryStoreTest, WhatIsNoNoteOfOursAtANotesNameIsNeverRead)
{
    const QString outside = QDir(appRoot.path()).filePath("outside.md");
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A complete, valid note, so that following a link to it would yield its body instead of
        // failing in the parser and passing the test by accident.
        f.write(serializeMemoryFile("n", "outside", "project", "all", "OUTSIDE BODY").toUtf8());
    }
    for (const test::PlantedEntry kind : test::kPlantedEntries) {
        for (const QString name : {QStringLiteral("MEMORY.md"), QStringLiteral("planted.md")}) {
            SCOPED_TRACE(QString(name + QStringLiteral(" kind %1").arg(int(kind))).toStdString());
            const QString path = QDir(dir).filePath(name);
            ASSERT_TRUE(test::plantEntry(kind, path, outside, QByteArray(), MemoryLocalDataSource::kMaxNoteBytes));
            QString got;
            // An Error and an empty result are both accepted; got stays empty either way.
            try {
                if (name == QLatin1String("MEMORY.md"))
                    got = test::runTask(store->readIndex(MemoryScope::user), 3000).value_or(QString());
                else if (const std::optional<MemoryEntry> e = test::runTask(store->read(MemoryScope::user, "planted"), 3000))
                    got = e->body;
            } catch (const Error&) {
            }
            EXPECT_FALSE(got.contains("OUTSIDE")) << got.left(200).toStdString();
            EXPECT_TRUE(got.isEmpty());
            // Clears the name for the next kind of entry.
            QFile::remove(path);
        }
    }
}
