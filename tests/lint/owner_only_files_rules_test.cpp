#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Ways to make a file or a folder that take the umask's mode (0644, 0755) instead of the owner-
// only one of utils/files/owner_only_files and atomic_file. The file it is found in must say what
// QFile names are so that a QBuffer or a socket opened for writing does not count.
QStringList waysAround(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    static const QRegularExpression direct(QStringLiteral(
        R"(\bQSaveFile\b|\bstd::o?fstream\b|\bfopen\s*\(|\bmkpath\s*\(|(?:\.|->)mkdir\s*\(|\bQDir::mkdir\b|)"
        R"(::mkdir(?:at)?\s*\((?![^;\n]*,\s*0700\s*\))|\bsqlite3_open|\bQFile::copy\b|)"
        R"(\bsetCacheDirectory\s*\()"));
    static const QRegularExpression opened(QStringLiteral(
        R"(\b(\w+)(?:\.|->)open\s*\(\s*QIODevice::[\w:|\s]*?\b(?:WriteOnly|ReadWrite|Append)\b)"));
    static const QRegularExpression buffer(QStringLiteral(R"(\bQBuffer\s*\*?\s*(\w+))"));
    QString code = text;
    code.replace(comment, QString());
    QSet<QString> buffers;
    for (auto it = buffer.globalMatch(code); it.hasNext();)
        buffers.insert(it.next().captured(1));
    QStringList out;
    for (auto it = direct.globalMatch(code); it.hasNext();)
        out << it.next().captured().trimmed();
    for (auto it = opened.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!buffers.contains(m.captured(1)))
            out << m.captured();
    }
    return out;
}

// Where the rule does not hold, and why.
const QStringList& allowed()
{
    static const QStringList files{
        // The writer's own folder (and the one save of the user's files that lives there).
        QStringLiteral("src/utils/files/"),
        // Makes the private temporary folder itself, and new files in it with O_EXCL, 0600.
        QStringLiteral("src/platform/private_temp_folder.cpp"),
        // The one SQLite open; a new database is made owner-only first.
        QStringLiteral("src/platform/sqlite/sql_connection.cpp"),
        // The toolkit's disk cache, whose folders are tightened as soon as it made them.
        QStringLiteral("src/utils/image/image_cache_manager.cpp"),
        // The user's own files, which keep their mode or take the user's umask.
        QStringLiteral("src/tools/file_edit_tool.cpp"),
        QStringLiteral("src/tools/file_write_tool.cpp"),
        QStringLiteral("src/services/search/ripgrep_text_replace.cpp"),
        QStringLiteral("src/app/coding/explorer/"),
        QStringLiteral("src/utils/settings/project_marker.cpp"),                // in the user's project folder
        QStringLiteral("src/services/settings_sync/projects_controller.cpp"),   // the default project folder
        QStringLiteral("src/webview/qt_webview_host.cpp"),                      // downloads into the user's folder
    };
    return files;
}

} // namespace

TEST(OwnerOnlyFilesRules, TheRuleSeesEveryWayAroundAndNoBufferOrComment)
{
    const QString sample = QStringLiteral(
        "QDir().mkpath(folder); // QSaveFile in a comment\n"
        "QSaveFile out(path);\n"
        "std::ofstream log(\"x\");\n"
        "FILE* f = fopen(p, \"w\");\n"
        "if (::mkdir(name, 0755) != 0) {}\n"
        "if (::mkdir(name, 0700) != 0) {}\n"
        "QDir(base).mkdir(name);\n"
        "sqlite3_open_v2(p, &db, flags, nullptr);\n"
        "QFile::copy(a, b);\n"
        "cache->setCacheDirectory(folder);\n"
        "QFile journal(path);\njournal.open(QIODevice::WriteOnly | QIODevice::Append);\n"
        "part->open(QIODevice::ReadWrite);\n"
        "file.open(QIODevice::ReadOnly);\n"
        "QBuffer buffer(&bytes);\nbuffer.open(QIODevice::WriteOnly);\n");
    EXPECT_EQ(waysAround(sample).join(QStringLiteral(" | ")).toStdString(),
              "mkpath( | QSaveFile | std::ofstream | fopen( | ::mkdir( | .mkdir( | sqlite3_open | QFile::copy | setCacheDirectory( | "
              "journal.open(QIODevice::WriteOnly | part->open(QIODevice::ReadWrite");
}

// Every file and folder the application or the local backend makes in its own folders is its
// user's alone, because each is made through utils/files (owner-only folders, 0600 files,
// SQLite's through the one connection); a file made another way would take the umask's 0644.
TEST(OwnerOnlyFilesRules, FilesAndFoldersAreMadeOnlyThroughTheOwnerOnlyWriter)
{
    const QString root = tallisk::test::sourceDir() + QLatin1Char('/');
    QStringList offenders;
    for (const char* dir : {"src", "localbackend"}) {
        QDirIterator it(root + QLatin1String(dir), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(root.size());
            // Tests and their fixtures make their own folders.
            if (QFileInfo(rel).fileName().contains(QLatin1String("test")))
                continue;
            if (std::any_of(allowed().begin(), allowed().end(), [&](const QString& a) { return rel.startsWith(a); }))
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QString& found : waysAround(QString::fromUtf8(f.readAll())))
                offenders << rel + QStringLiteral(": ") + found;
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(QLatin1Char('\n')).toStdString();
}
