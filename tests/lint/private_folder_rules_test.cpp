#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The places every user of the machine may write to first. A folder of ours made there under a
// known name could be someone else's; the private-folder helper makes and checks ours.
QStringList sharedPlacesNamed(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    static const QRegularExpression shared(QStringLiteral(
        R"(QDir::tempPath\s*\(|QDir::temp\s*\(|QStandardPaths::TempLocation|StandardFolders::temporary\s*\(|"/(?:var/)?tmp\b|"/dev/shm\b)"
        // Windows' folders of every user, and a drive's root.
        R"(|"(?:[A-Za-z]:\\\\)?(?:ProgramData|ALLUSERSPROFILE|PUBLIC|SystemDrive)\b|FOLDERID_(?:ProgramData|Public)\b|CSIDL_COMMON_\w+)"));
    QString code = text;
    code.replace(comment, QString());
    QStringList out;
    QRegularExpressionMatchIterator it = shared.globalMatch(code);
    while (it.hasNext())
        out << it.next().captured();
    return out;
}

} // namespace

// The application's own folders in the shared temporary folder are reached through
// privateTemporaryFolder / ensurePrivateFolder only; no other code names that folder, nor a
// folder Windows shares between its users.
TEST(PrivateFolderRules, OnlyThePrivateFolderHelperNamesTheSharedTemporaryFolder)
{
    // The rule sees what it is for, and not a comment about it.
    EXPECT_EQ(sharedPlacesNamed(QStringLiteral("QDir().mkpath(QDir::tempPath() + \"/qv\"); // QDir::tempPath()\n"
                                               "const QString a = \"/tmp/x\", b = \"/var/tmp\", c = StandardFolders::temporary ();\n"
                                               "QStandardPaths::writableLocation(QStandardPaths::TempLocation); \"/tmpfs\";")),
              (QStringList{"QDir::tempPath(", "\"/tmp", "\"/var/tmp", "StandardFolders::temporary (", "QStandardPaths::TempLocation"}));
    EXPECT_EQ(sharedPlacesNamed(QStringLiteral("env.value(QStringLiteral(\"ProgramData\")); qEnvironmentVariable(\"SystemDrive\");\n"
                                               "QString p = \"C:\\\\ProgramData\\\\Tallisk\"; SHGetKnownFolderPath(FOLDERID_ProgramData, 0, 0, &w);\n"
                                               "\"PUBLICATIONS\"; \"ProgramDataX\"; // from \"ProgramData\"")),
              (QStringList{"\"ProgramData", "\"SystemDrive", "\"C:\\\\ProgramData", "FOLDERID_ProgramData"}));

    const QString src = tallisk::test::sourceDir() + QStringLiteral("/src/");
    const QStringList allowed{QStringLiteral("platform/standard_folders.cpp"), QStringLiteral("platform/private_temp_folder.cpp")};
    QStringList offenders;
    QDirIterator it(src, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(src.size());
        if (path.endsWith(QLatin1String("_test.cpp")) || path.endsWith(QLatin1String("_test.h")) || allowed.contains(relative))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QString& found : sharedPlacesNamed(QString::fromUtf8(f.readAll())))
            offenders << relative + QStringLiteral(": ") + found;
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(QLatin1Char('\n')).toStdString();
}
