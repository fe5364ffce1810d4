#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A document's Markdown is set by InertTextDocument::setBoundedMarkdown, which breaks a paragraph
// too long to lay out on the loop into pieces and shows the rows of a long table past its bound
// as text. Qt's own setMarkdown, on a document or a text widget, lays out whatever one line of
// the model's answer or of a file holds, and reads a table in the square of its rows.
TEST(TextLayoutRules, MarkdownReachesADocumentOnlyInPiecesItCanLayOut)
{
    const QRegularExpression qtMarkdown(QStringLiteral(R"(\bsetMarkdown\s*\(([^;]*\bQTextDocument::Markdown|[^;,()]*(\([^;,()]*\))?[^;,()]*\)\s*;))"));
    const QStringList found = tallisk::test::sourceLinesMatching(qtMarkdown, [](const QString& rel) {
        // What tests read back is laid out by no view.
        return rel != QLatin1String("platform/outside_text.cpp") && !rel.startsWith(QLatin1String("app/components/test_"));
    });
    EXPECT_EQ(found, QStringList());
}

// A rich text document takes HTML only from the Word reader, which keeps its tables within the
// document's cells; the preview's own HTML reaches Qt inside its Markdown, cut there. Any other
// HTML would be laid out whole, a table of thousands of cells on the UI thread.
TEST(TextLayoutRules, HtmlReachesADocumentOnlyFromTheWordReader)
{
    const QRegularExpression qtHtml(QStringLiteral(R"(\b(setHtml|insertHtml|fromHtml)\s*\((?!content\.html\))[^;]*)"));
    const QStringList found = tallisk::test::sourceLinesMatching(qtHtml, [](const QString& rel) {
        // A web page, which the web engine lays out off the interface; what tests read back.
        return rel != QLatin1String("webview/qt_webview_host.cpp") && !rel.endsWith(QLatin1String("_test.cpp"))
            && !rel.startsWith(QLatin1String("app/components/test_"));
    });
    EXPECT_EQ(found, QStringList());
}
