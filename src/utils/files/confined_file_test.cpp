/*
 * Tries the confined writer on real folders with links planted in them. A table of cases writes
 * onto links, through linked folders and to names outside the root, and after each one a
 * neighbouring folder must still hold its single file unchanged. A second test drops a half-done
 * write and then checks the mode of a folder made on the way.
 */
#include "utils/files/confined_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A file that cannot be opened reads as empty, so compare only with text that is not empty.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the folders on the way first. A failed ASSERT leaves only this helper, not the test.
void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// Whatever was planted below the root, the write lands below the root or not at all.
TEST(ConfinedFile, NeverWritesThroughALinkBelowTheRoot)
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/root";
    // A sibling of root, so that "../outside/file" would reach the file exactly if the name were
    // let through.
    const QString outside = tmp.path() + "/outside";
    put(outside + "/file", "the user's own");
    QDir().mkpath(root);
    // All cases share one root and run in order, and the links they plant stay, so each planted
    // link has a name of its own.
    const struct {
        const char* what;
        QString link;       // made a link to target first, relative to root
        QString target;
        QString relative;   // written
        bool written;
    } cases[] = {
        {"a link at the name is replaced by the file", "a.json", outside + "/file", "a.json", true},
        {"a dangling link at the name is replaced", "b.json", outside + "/none", "b.json", true},
        {"a folder on the way that is a link is refused", "dir", outside, "dir/c.json", false},
        {"a deeper folder that is a link is refused", "real/dir", outside, "real/dir/d.json", false},
        {"a name that climbs out is refused", QString(), QString(), "../outside/file", false},
        {"an absolute name is refused", QString(), QString(), outside + "/file", false},
    };
    for (const auto& c : cases) {
        if (!c.link.isEmpty()) {
            // Makes "real" a true folder for "real/dir", so the walk passes the first step and
            // must refuse the second.
            QDir().mkpath(QFileInfo(root + "/" + c.link).path());
            ASSERT_TRUE(QFile::link(c.target, root + "/" + c.link)) << c.what;
        }
        const AtomicWriteResult result = writeConfinedFile(root, c.relative, "new");
        EXPECT_EQ(result.ok, c.written) << c.what << ": " << result.error.toStdString();
        EXPECT_EQ(contentOf(outside + "/file"), "the user's own") << c.what;
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(QFileInfo::exists(outside + "/none")) << c.what;
        // Catches files under new names too, such as c.json written through the linked folder.
        EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"file"}) << c.what;
        if (c.written) {
            const QFileInfo info(root + "/" + c.relative);
            // Needed beside the next two checks, because content and permissions are read through
            // a link and would not give it away.
            EXPECT_FALSE(info.isSymLink()) << c.what;
            EXPECT_EQ(contentOf(info.filePath()), "new") << c.what;
            // The mask leaves out the execute bits and Qt's flags for the current user.
            EXPECT_EQ(info.permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                      QFile::ReadOwner | QFile::WriteOwner) << c.what << ": owner-only";
        }
    }
    // The root itself as a link is not followed either.
    ASSERT_TRUE(QFile::link(outside, tmp.path() + "/linked-root"));
    // The path has no link below the root, so the refusal can come only from opening the root
    // itself.
    EXPECT_FALSE(writeConfinedFile(tmp.path() + "/linked-root", "e.json", "new"));
    EXPECT_FALSE(QFileInfo::exists(outside + "/e.json"));
}

// An unfinished write leaves the old file and no temporary behind.
TEST(ConfinedFile, AnUncommittedWriteLeavesTheOldFile)
{
    QTemporaryDir tmp;
    put(tmp.path() + "/f.json", "old");
    {
        // Leaving the block without commit runs the destructor, which has to remove the temporary
        // holding "half".
        ConfinedFile file(tmp.path(), "f.json");
        ASSERT_TRUE(file.isOpen()) << file.error().toStdString();
        ASSERT_TRUE(file.write("half"));
    }
    EXPECT_EQ(contentOf(tmp.path() + "/f.json"), "old");
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"f.json"});
    // "sub" does not exist yet and is made because createParents is on by default.
    EXPECT_TRUE(writeConfinedFile(tmp.path(), "sub/g.json", "made"));
    EXPECT_EQ(QFileInfo(tmp.path() + "/sub").permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}
