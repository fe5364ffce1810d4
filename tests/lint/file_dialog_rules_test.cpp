#include "source_lines.h"

#include <gtest/gtest.h>

namespace {

// Every file chooser is made by newFileDialog, which gives its list the interface language's
// dates; one made directly writes them in the system's language.
TEST(FileDialogRules, EveryFileChooserIsMadeByTheOneMaker)
{
    const QRegularExpression direct(QStringLiteral(R"(new\s+QFileDialog\b|QFileDialog\s*\(|QFileDialog::get\w+\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(direct, [](const QString& rel) {
        // The maker itself.
        return rel != QLatin1String("app/components/app_dialogs.cpp");
    });
    EXPECT_TRUE(found.isEmpty()) << "make file choosers with newFileDialog:\n" << found.join(QStringLiteral("\n")).toStdString();
}

// A chooser parses its filters into strings of its own, which no change of the language reaches:
// they are given through the maker, which keeps them as given and sets them again.
TEST(FileDialogRules, FiltersAreGivenThroughTheMaker)
{
    const QRegularExpression direct(QStringLiteral(R"(\bsetNameFilters?\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(direct, [](const QString& rel) { return rel != QLatin1String("app/components/app_dialogs.cpp"); });
    EXPECT_TRUE(found.isEmpty()) << "give a chooser's filters with setFileDialogNameFilters:\n" << found.join(QStringLiteral("\n")).toStdString();
}

// A file the user picked may be a FIFO or a device under an image's name: the code that picks
// one reads it only through readRegularFile (or openRegularFile), which never waits on a FIFO
// and stops at a bound. A plain open there would hold its thread, and the exit, for ever.
TEST(FileDialogRules, APickedFileIsReadOnlyThroughTheRegularFileReader)
{
    const QRegularExpression picks(QStringLiteral(R"(\bnewFileDialog\s*\(|\bpick(Images|ImageFile)\s*\()"));
    const QRegularExpression plainRead(QStringLiteral(R"(QIODevice::Read|QFile::Read|\bifstream\b|\bfopen\s*\(|\bQImageReader\b)"));
    // The chooser's maker reads nothing it makes a chooser for.
    const QStringList makers{QStringLiteral("app/components/app_dialogs.cpp")};
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const QStringList lines = text.split(u'\n');
        bool picker = false;
        for (const QString& line : lines)
            picker = picker || picks.match(line.section(QLatin1String("//"), 0, 0)).hasMatch();
        if (!picker || makers.contains(rel))
            return;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (plainRead.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
    });
    EXPECT_TRUE(found.isEmpty()) << "read a picked file with readRegularFile:\n" << found.join(QStringLiteral("\n")).toStdString();
}

} // namespace
