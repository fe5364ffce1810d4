#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// The files under src/ where pattern is found, outside the allowed ones.
QStringList filesMatching(const char* pattern, const QStringList& allowed)
{
    QStringList files;
    const QStringList lines = tallisk::test::sourceLinesMatching(QRegularExpression(QLatin1String(pattern)), [&](const QString& rel) {
        return !allowed.contains(rel);
    });
    for (const QString& line : lines)
        files << line.section(u':', 0, 0);
    files.removeDuplicates();
    return files;
}

} // namespace

// A tab's unsaved text belongs to the account's documents, above routes and pages: an editor view
// that goes leaves it there, and only the close guard (which asks) lets a tab with it go.
TEST(UnsavedTextRules, OnlyTheCloseGuardDropsUnsavedText)
{
    // Text file models are made, kept and disposed by the documents alone; a view only lends them
    // an editor.
    EXPECT_EQ(filesMatching(R"(\bnew\s+CcTextFileEditorModel\b|\bCcTextFileEditorModel\s+\w+\s*\()",
                            {QStringLiteral("app/coding/editor/cc_text_file_documents.cpp")}),
              QStringList());
    EXPECT_EQ(filesMatching(R"(\bmodel->dispose\s*\(|\bmodel->deleteLater\s*\()", {QStringLiteral("app/coding/editor/cc_text_file_documents.cpp")}),
              QStringList());
    // The closes that never ask, outside the tab group itself: each call site below settles the
    // dirty tabs first (the tree's delete, the tab bar's Close Others and Close to the Right), refuses
    // a dirty tab (reopening with another editor), or closes a tab that cannot hold text (an image
    // viewer whose file went).
    EXPECT_EQ(filesMatching(R"((\.|->)(closeTab|closeTabById|closeTabByPath|closeOtherTabs|closeTabsToRight|closeSettledTabs|closeSettledTabsAt|replaceTab)\s*\()",
                            {QStringLiteral("app/coding/cc_coding_providers.cpp"), QStringLiteral("app/coding/explorer/cc_explorer_tree_actions.cpp"),
                             QStringLiteral("app/coding/tabs/cc_tab_bar.cpp"), QStringLiteral("app/coding/tabs/cc_editor_reopen.cpp"),
                             QStringLiteral("app/coding/viewers/cc_tab_content_image.cpp")}),
              QStringList());
}

// A tab's unsaved mark follows its text file model: only the documents set it (and the close guard
// clears it for what the user chose not to save), so no other code can clear it and let a tab with
// unsaved text go without a question. The documents answer the guard's Save alone.
// A project switch never drops a tab with unsaved text.
TEST(UnsavedTextRules, TheUnsavedMarkAndTheGuardsAnswersHaveOneOwner)
{
    const QString documents = QStringLiteral("app/coding/editor/cc_text_file_documents.cpp");
    const QString providers = QStringLiteral("app/coding/cc_coding_providers.cpp");
    const QString declared = QStringLiteral("app/coding/cc_coding_providers.h");
    const auto inApp = [](const char* pattern, const QStringList& allowed) {
        QStringList out;
        for (const QString& file : filesMatching(pattern, allowed))
            if (file.startsWith(QStringLiteral("src/app/")))
                out << file;
        return out;
    };
    // The session store's mark is a conversation's upload, not a tab's.
    EXPECT_EQ(inApp(R"((\.|->)\s*markDirty\s*\()", {documents, QStringLiteral("app/state/auth/session_store_providers.cpp")}), QStringList());
    EXPECT_EQ(inApp(R"(\bsetDirtyTabHandlers\s*\()", {documents, providers, declared}), QStringList());
    EXPECT_EQ(inApp(R"(\bkeepUnsavedTab\s*\()", {documents, providers, declared}), QStringList());
}

// Unsaved text on disk has one writer and one reader: the documents write it, through their journal, as it is typed and
// take it back at the account's next start through the model's check against what the file became
// since, so no other path leaves a copy behind or puts text back unchecked. They are held from the
// account's sign-in on, so what they bring back is asked about even before an editor shows it.
TEST(UnsavedTextRules, TheUnsavedTextOnDiskHasOneWriterAndOneReader)
{
    const QString documents = QStringLiteral("app/coding/editor/cc_text_file_documents.cpp");
    const QString journal = QStringLiteral("app/coding/cc_unsaved_text_journal.cpp");
    EXPECT_EQ(filesMatching(R"(\bunsaved_text\b|\.unsaved\.json)", {journal}), QStringList());
    EXPECT_EQ(filesMatching(R"(\bCcUnsavedTextJournal\b)",
                            {documents, QStringLiteral("app/coding/editor/cc_text_file_documents.h"), journal, QStringLiteral("app/coding/cc_unsaved_text_journal.h")}),
              QStringList());
    EXPECT_EQ(filesMatching(R"(\brestoreUnsaved\s*\()",
                            {documents, QStringLiteral("app/coding/editor/cc_text_file_editor_model.cpp"),
                             QStringLiteral("app/coding/editor/cc_text_file_editor_model.h")}),
              QStringList());
    EXPECT_EQ(filesMatching(R"(\beditedText\s*=[^=])", {documents, QStringLiteral("app/coding/editor/cc_file_editor_host.cpp")}), QStringList());
    QFile scope(tallisk::test::sourceDir() + QStringLiteral("/src/app/auth_scope.cpp"));
    ASSERT_TRUE(scope.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(scope.readAll()).contains(QRegularExpression(QStringLiteral(R"(watch\(\s*textFileDocumentsProvider\b)"))));
}
