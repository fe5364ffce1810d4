#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Where pattern is found in the application's code under the given prefixes of src/ (tests
// excluded; every file when prefixes is empty).
QStringList offenders(const char* pattern, const QStringList& prefixes)
{
    const QRegularExpression re{QLatin1String(pattern)};
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/src/");
    QStringList found;
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size());
        if (rel.endsWith(QLatin1String("_test.cpp")))
            continue;
        bool inScope = prefixes.isEmpty();
        for (const QString& prefix : prefixes)
            inScope = inScope || rel.startsWith(prefix);
        if (!inScope)
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (re.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
        }
    }
    return found;
}

} // namespace

// The user's files are written by the one save of utils/files: it checks what was read in the
// step that writes, keeps links, modes and owners, and never leaves a file cut short.
TEST(UserFileSaveRules, TheUsersFilesAreWrittenByTheOneSave)
{
    // Writing in place when the folder refuses a temporary truncates the file first.
    EXPECT_EQ(offenders(R"(\bsetDirectWriteFallback\b)", {}), QStringList());
    // The file tools and the editor replace files only through saveUserFile.
    const QStringList writers{QStringLiteral("tools/file_edit_tool"), QStringLiteral("tools/file_write_tool"),
                              QStringLiteral("tools/file_text"), QStringLiteral("app/coding/editor/")};
    EXPECT_EQ(offenders(R"(\bQSaveFile\b|\brename\s*\(|\bwriteFileAtomically\b|QIODevice::(WriteOnly|ReadWrite|Append))", writers),
              QStringList());
}
