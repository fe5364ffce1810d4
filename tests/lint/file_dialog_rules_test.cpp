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

} // namespace
