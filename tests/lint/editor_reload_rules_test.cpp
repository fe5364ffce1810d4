#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The code editor's page loads again when the interface language changes, and everything its
// documents held in the page (undo steps, redo steps, caret) would go with it. One road keeps
// them: the reload waits for the owner's beforeReload, and the file editor host opens every
// document again with the steps it read there and keeps its caret over the reload.
TEST(EditorReloadRules, ThePageLoadsAgainOnlyAfterItsDocumentsHistoriesAreKept)
{
    const QString editor = tallisk::test::sourceText(QStringLiteral("src/app/coding/editor/cc_themed_monaco_editor.cpp"));
    ASSERT_FALSE(editor.isEmpty());
    const QRegularExpression reload(QStringLiteral(R"(\bpage_->reload\s*\()"));
    EXPECT_EQ(editor.count(reload), 1);
    const qsizetype at = editor.indexOf(reload);
    const qsizetype kept = editor.lastIndexOf(QLatin1String("co_await options_.beforeReload()"), at);
    EXPECT_TRUE(kept >= 0 && editor.lastIndexOf(QLatin1String("scope_.spawn("), at) < kept) << "the reload does not wait for beforeReload";

    // No other code of the editors loads their page again.
    const QStringList others = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"((page_|page\(\))->reload\s*\()")), [](const QString& rel) {
        return (rel.startsWith(QLatin1String("app/coding/editor/")) || rel.startsWith(QLatin1String("app/coding/find/")))
               && rel != QLatin1String("app/coding/editor/cc_themed_monaco_editor.cpp");
    });
    EXPECT_EQ(others, QStringList());

    const QString host = tallisk::test::sourceText(QStringLiteral("src/app/coding/editor/cc_file_editor_host.cpp"));
    ASSERT_FALSE(host.isEmpty());
    EXPECT_TRUE(host.contains(QLatin1String("options.beforeReload = ")));
    const QRegularExpression open(QStringLiteral(R"(->openDocument\(([^;]*);)"));
    int opens = 0;
    for (auto it = open.globalMatch(host); it.hasNext(); ++opens)
        EXPECT_TRUE(it.next().captured(1).contains(QLatin1String("s->history"))) << "a document opened without its kept steps";
    EXPECT_GE(opens, 1);
    const QString reset = tallisk::test::definitionStartingWith(host, QStringLiteral("void CcFileEditorHost::resetDocuments()"));
    ASSERT_FALSE(reset.isEmpty());
    EXPECT_FALSE(reset.contains(QLatin1String("viewState.reset()")) || reset.contains(QLatin1String("history.reset()")))
        << "a reload drops the caret or the steps it was to give back";
}
