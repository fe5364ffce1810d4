#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// Where pattern is found in the application's code under the given prefixes of src/ (every
// file when prefixes is empty).
QStringList offenders(const char* pattern, const QStringList& prefixes)
{
    return tallisk::test::sourceLinesMatching(QRegularExpression(QLatin1String(pattern)), [&](const QString& rel) {
        for (const QString& prefix : prefixes) {
            if (rel.startsWith(prefix))
                return true;
        }
        return prefixes.isEmpty();
    });
}

} // namespace

// The user's files are written by the one save of utils/files: it checks what was read in the
// step that writes, keeps links, modes and owners, and never leaves a file cut short.
TEST(UserFileSaveRules, TheUsersFilesAreWrittenByTheOneSave)
{
    // Writing in place when the folder refuses a temporary truncates the file first.
    EXPECT_EQ(offenders(R"(\bsetDirectWriteFallback\b)", {}), QStringList());
    // The file tools, the editor and Replace in Files replace files only through saveUserFile.
    const QStringList writers{QStringLiteral("tools/file_edit_tool"), QStringLiteral("tools/file_write_tool"),
                              QStringLiteral("tools/file_text"), QStringLiteral("app/coding/editor/"),
                              QStringLiteral("app/coding/find/"), QStringLiteral("services/search/ripgrep_text_replace")};
    EXPECT_EQ(offenders(R"(\bQSaveFile\b|\brename\s*\(|\bwriteFileAtomically\b|QIODevice::(WriteOnly|ReadWrite|Append))", writers),
              QStringList());
    // A save aside of its own anywhere else is a second save path: the user's files (an export
    // to a path they picked) go through saveUserFile, the application's through the owner-only
    // writer, both in utils/files.
    const QStringList saveAside = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bQSaveFile\b)")), [](const QString& rel) {
        return !rel.startsWith(QLatin1String("utils/files/"));
    });
    EXPECT_EQ(saveAside, QStringList());
}

// A save over a file the application read first carries what it read, so an edit made in
// between (by hand, by another program) is never written over unasked. Only a save whose
// target the user has just chosen to replace, with nothing read from it, goes without one.
TEST(UserFileSaveRules, EverySaveOfAReadFileCarriesWhatItRead)
{
    const QStringList chosenByTheUser{
        // The bookmarks exported to a path the save dialog asked about.
        QStringLiteral("src/app/coding/browser/cc_browser_library_dialog.cpp"),
    };
    QStringList without;
    for (const QString& line : tallisk::test::sourceLinesMatching(
             QRegularExpression(QStringLiteral(R"(saveUserFile(InFolder)?\s*\([^;]*std::nullopt)")),
             [](const QString& rel) { return !rel.startsWith(QLatin1String("utils/files/user_file_save")); }))
        if (!chosenByTheUser.contains(line.section(u':', 0, 0)))
            without << line;
    EXPECT_EQ(without, QStringList()) << "pass the basis of what was read (UserFileBasis::ofBytes, or absent() for a new file)";
}

// A synced file is the user's: a pulled deletion removes it only while it is still what the
// row was weighed against, which the one removal of utils/files checks in the step that removes.
TEST(UserFileSaveRules, SyncedFilesAreRemovedOnlyByTheCheckedRemoval)
{
    const QStringList removals = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(QFile::remove\b|\.remove\(\)|::unlink(at)?\s*\(|\bremoveRecursively\b|QDir[^;]*\.remove\()")),
        [](const QString& rel) {
            return rel.startsWith(QLatin1String("services/sync/")) && !rel.startsWith(QLatin1String("services/sync/dodedov_chat/"));
        });
    EXPECT_EQ(removals, QStringList()) << "remove synced files with removeUserFile and the basis they were weighed with";
}
