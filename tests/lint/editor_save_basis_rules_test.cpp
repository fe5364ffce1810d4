#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The editor's save is checked against what the editor last read, in whatever state a failed
// reload left the model (too large, a pipe, unreadable): a branch that passes no basis writes
// over an outside change, or through a link planted since, unasked.
TEST(EditorSaveBasisRules, TheEditorsSaveAlwaysCarriesWhatItLastRead)
{
    const QString model = tallisk::test::sourceText(QStringLiteral("src/app/coding/editor/cc_text_file_editor_model.cpp"));
    const QString write = tallisk::test::definitionStartingWith(model, QStringLiteral("Task<SaveResult> CcTextFileEditorModel::write("));
    ASSERT_FALSE(write.isEmpty());
    EXPECT_EQ(write.count(QRegularExpression(QStringLiteral(R"(\bsaveUserFile\s*\()"))), 1);
    EXPECT_TRUE(write.contains(QRegularExpression(QStringLiteral(R"(\bsaveUserFile\s*\(\s*path\s*,\s*o\.bytes\s*,\s*basis\s*\))"))));
    EXPECT_TRUE(write.contains(QRegularExpression(QStringLiteral(R"(const std::optional<UserFileBasis> basis = saveBasis\(\)\.value_or\()"))));
    EXPECT_FALSE(write.contains(QLatin1String("std::nullopt"))) << "a save of the editor without a basis";
    // Taken inside the file's turn: a save queued behind another is measured against what that one wrote.
    const qsizetype turn = write.indexOf(QLatin1String("co_await awaitUserFileTurn("));
    ASSERT_GE(turn, 0);
    EXPECT_GT(write.indexOf(QLatin1String("saveBasis()")), turn) << "the basis is taken before the save's turn";

    // The editor's text reaches a user's file only through that save.
    const QStringList writers = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bsaveUserFile(InFolder)?\s*\()")), [](const QString& rel) {
        return rel.startsWith(QLatin1String("app/coding/editor/")) && rel != QLatin1String("app/coding/editor/cc_text_file_editor_model.cpp");
    });
    EXPECT_EQ(writers, QStringList());
}
