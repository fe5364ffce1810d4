#include "utils/settings/project_marker.h"

#include "tests/support/async_test.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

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
    EXPECT_EQ(f.readAll(), QByteArray(R"({"project_id":"my-app-loyw3v28"})"));
    EXPECT_EQ(runTask(readProjectMarkerFile(folder)), std::optional<QString>(QStringLiteral("my-app-loyw3v28")));
}

TEST_F(ProjectMarkerTest, AnythingButANonEmptyTextIdReadsAsNone)
{
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt);
    for (const QByteArray& bytes : {QByteArray(R"({"project_id":""})"), QByteArray(R"({"project_id":42})"), QByteArray("not json"),
                                    QByteArray(R"(["project_id"])"), QByteArray(), QByteArray(R"({"project_id":null})")}) {
        writeMarker(bytes);
        EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt) << bytes.toStdString();
    }
    // A large file in the marker's place is not read whole.
    writeMarker(QByteArray(R"({"project_id":"p1","pad":")") + QByteArray(1 << 20, 'x') + QByteArray("\"}"));
    EXPECT_EQ(runTask(readProjectMarkerFile(dir.path())), std::nullopt);
}

TEST_F(ProjectMarkerTest, WritingIntoAMissingFolderFails)
{
    EXPECT_THROW(runTask(writeProjectMarker(QDir(dir.path()).filePath(QStringLiteral("gone")), QStringLiteral("p1"))), Error);
}

} // namespace
