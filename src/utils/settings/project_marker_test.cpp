/*
 * Checks the ids built from project names, and the marker file in a real temporary folder, with
 * runTask running the coroutines and giving their results. The marker tests go from a plain write
 * and read back, through contents that must read as none, to a link and a FIFO standing in the
 * marker's place. The fixture's writeMarker puts raw bytes there without going through
 * writeProjectMarker, so malformed markers can be set up.
 */
#include "utils/settings/project_marker.h"

#include "tests/support/async_test.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr qint64 kAt = 1700000000000; // "loyw3v28" in base 36

TEST(ProjectIdTest, SlugOfTheNameAndTheTimeInBase36)
{
    const struct {
        const char16_t* name;
        const char* id;
    } cases[] = {
        {u"  My App  ", "my-app-loyw3v28"},
        {u"--Hello__World--", "hello-world-loyw3v28"},
        {u"项目", "project-loyw3v28"},
        {u"", "project-loyw3v28"},
        {u"Café № 9", "caf-9-loyw3v28"},
        {u"a\tb\nc", "a-b-c-loyw3v28"},
    };
    // The time is fixed at kAt, so the suffix is the same in all cases and only the slug varies;
    // the name without ASCII letters or digits and the empty name fall back to "project".
    for (const auto& c : cases)
        EXPECT_EQ(generateProjectId(QString::fromUtf16(c.name), kAt), QString::fromLatin1(c.id)) << QString::fromUtf16(c.name).toStdString();
}

class ProjectMarkerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    void writeMarker(const QByteArray& bytes)
    {
        QFile f(QDir(dir.path()).filePath(QString::fromLatin1(kProjectMarkerFileName)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

TEST_F(ProjectMarkerTest, WrittenWithoutBlanksAndReadBack)
{
    // A folder name with spaces, quotes and non-ASCII text.
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("mon projet 'été'"));
    ASSERT_TRUE(QDir().mkpath(folder));
    runTask(writeProjectMarker(folder, QStringLiteral("my-app-loyw3v28")));
    QFile f(QDir(folder).filePath(QStringLiteral(".qv_project_id")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compared byte for byte: the marker has no blanks and no trailing newline.
    EXPECT_EQ(f.readAll(), QByteArray(R"({"project_id":"my-app-loyw3v28"})"));
    EXPECT_EQ(runTask(readProjectMarkerFile(folder)), std::optional<QString>(QStringLiteral("my-app-loyw3v28")));
}

TEST_F(ProjectMarkerTest, AnythingButANonEmptyTextIdReadsAsNone)
{
    // Nothing has been written yet, so this is the missing-file case.
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt);
    for (const QByteArray& bytes : {QByteArray(R"({"project_id":""})"), QByteArray(R"({"project_id":42})"), QByteArray("not json"),
                                    QByteArray(R"(["project_id"])"), QByteArray(), QByteArray(R"({"project_id":null})")}) {
        writeMarker(bytes);
        EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt) << bytes.toStdString();
    }
    // A large file in the marker's place is not read whole.
    writeMarker(QByteArray(R"({"project_id":"p1","pad":")") + QByteArray(1 << 20, 'x') + QByteArray("\"}"));
    // The bytes are valid JSON with the id "p1", so none comes from the 4096-byte limit: the
    // padding alone is 1 << 20 = 1,048,576 bytes.
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt);
}

// A cloned folder decides what stands at the marker's name.
TEST_F(ProjectMarkerTest, WhatStandsAtTheMarkersNameIsNeitherWrittenThroughNorWaitedFor)
{
    const QString marker = QDir(dir.path()).filePath(QString::fromLatin1(kProjectMarkerFileName));
    const QString victim = QDir(dir.path()).filePath(QStringLiteral("notes.txt"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("my own notes\n");
    }
    ASSERT_TRUE(QFile::link(victim, marker));
    runTask(writeProjectMarker(dir.path(), QStringLiteral("p1")));
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Had the write followed the link, the notes would now hold the marker's JSON.
    EXPECT_EQ(f.readAll(), QByteArray("my own notes\n"));
    EXPECT_FALSE(QFileInfo(marker).isSymLink());
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::optional<QString>(QStringLiteral("p1")));

    ASSERT_TRUE(QFile::remove(marker));
    ASSERT_EQ(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
    // The FIFO has no writer, so a plain blocking open for reading would hang the test here
    // instead of failing it.
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt);
    // The write puts a regular file where the FIFO stood, which reading "p2" back shows.
    runTask(writeProjectMarker(dir.path(), QStringLiteral("p2")));
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::optional<QString>(QStringLiteral("p2")));
}

TEST_F(ProjectMarkerTest, WritingIntoAMissingFolderFails)
{
    EXPECT_THROW(runTask(writeProjectMarker(QDir(dir.path()).filePath(QStringLiteral("gone")), QStringLiteral("p1"))), Error);
}

} // namespace
