#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The PDF library cannot be stopped inside a call: a document reaches it only where the file was
// looked at first (its page tree, and for text its decoded streams) on a worker that a cancel
// ends between steps. A document opened anywhere else skips that look.
TEST(PdfLibraryRules, DocumentsAreOpenedOnlyAfterTheLook)
{
    const QStringList allowed{QStringLiteral("tools/pdf_extract.cpp"), QStringLiteral("app/coding/viewers/cc_tab_content_pdf.cpp"),
                              QStringLiteral("app/coding/viewers/cc_tab_content_pdf.h")};
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bQPdf(Document|View|PageRenderer)\b)"), allowed), QStringList());

    const QString extract = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("src/tools/pdf_extract.cpp")),
                                                                  QStringLiteral("PdfTextRead extractNow("));
    const qsizetype load = extract.indexOf(QStringLiteral("doc.load("));
    ASSERT_GT(load, 0);
    for (const char* look : {"readRegularFile(", "checkPdfPageTree(", "checkPdfStreams("}) {
        const qsizetype at = extract.indexOf(QLatin1String(look));
        EXPECT_TRUE(at > 0 && at < load) << look;
    }
}
