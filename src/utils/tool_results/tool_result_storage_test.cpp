/*
 * Runs the storing of long shell output against real temporary folders, and checks the preview and
 * size texts on their own. The cases sit on the limits: 30,000 characters stay inline and 30,001
 * are stored, or returned whole if storing fails. File modes are read with stat, so the test needs
 * a POSIX system.
 */
#include "utils/tool_results/tool_result_storage.h"

#include "tests/support/async_test.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// A file that can't be opened gives a marker text, so it can't be mistaken for an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(ShellOutputStorage, LongOutputGoesToAFile)
{
    QTemporaryDir tmp;
    // Neither part of this path exists yet, so storing has to create both.
    const QString folder = tmp.filePath("results/conv-1");

    const QString exact(30000, u'a');
    EXPECT_EQ(runTask(processBashStdout(exact, "id-0", folder)), exact);
    EXPECT_FALSE(QFile::exists(folder + "/id-0.txt"));

    // Only line break at 800: the preview keeps its full 2000 characters.
    QString longOut = QString(800, u'x') + u'\n' + QString(29200, u'y') + QString::fromUtf8("é");
    const QString text = runTask(processBashStdout(longOut, "id-1", folder));
    const QString path = folder + "/id-1.txt";
    EXPECT_EQ(readFile(path), longOut.toUtf8());
    // The text has 800 + 1 + 29,200 + 1 = 30,002 characters, and 30,002 / 1024 gives 29.3. The
    // size counts characters, not the bytes of the file, where the last letter takes two.
    EXPECT_EQ(text, "<persisted-output>\nOutput too large (29.3 KB). Full output saved to: " + path +
                        "\n\nPreview (first 2.0 KB):\n" + longOut.left(2000) + "\n...\n</persisted-output>");

    // Another text under the same id gets a file of its own and keeps the first; the same text
    // again keeps its file.
    const auto other = runTask(persistToolResult(QString(40000, u'z'), "id-1", folder));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->path, path);
    EXPECT_EQ(readFile(other->path), QByteArray(40000, 'z'));
    EXPECT_EQ(readFile(path), longOut.toUtf8());
    EXPECT_EQ(runTask(persistToolResult(longOut, "id-1", folder))->path, path);
    EXPECT_EQ(runTask(persistToolResult(QString(40000, u'z'), "id-1", folder))->path, other->path);

    // Output can hold whatever the user's files did: only this user reads it.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ShellOutputStorage, FailureKeepsTheWholeOutput)
{
    QTemporaryDir tmp;
    QFile blocker(tmp.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString out(30001, u'q');
    // The parent of this folder is a plain file, so the folder can't be made and storing fails.
    EXPECT_EQ(runTask(processBashStdout(out, "id", tmp.filePath("file/sub"))), out);
}

TEST(ShellOutputStorage, PreviewAndSizes)
{
    // The break at 1500 lies beyond 1000, so the preview ends there and leaves the break itself
    // out.
    const QString withLateBreak = QString(1500, u'a') + u'\n' + QString(3000, u'b');
    EXPECT_EQ(generatePreview(withLateBreak), std::make_pair(true, QString(1500, u'a')));
    EXPECT_EQ(generatePreview(QString(2000, u'c')), std::make_pair(false, QString(2000, u'c')));
    const std::pair<qint64, const char*> sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {2000, "2.0 KB"}, {1048576, "1.0 MB"}};
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(formatFileSize(n), text);
}

} // namespace
