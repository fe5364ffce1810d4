/*
 * Checks the verdicts of the page tree walk on small PDFs built in memory. One test runs a table
 * of sound, looping, oversized and unreadable trees, some changed by an appended update or kept in
 * an object stream; the other shows that a set cancel flag or an expired limit ends the walk. No
 * PDF library is involved, only the bytes.
 */
#include "app/coding/cc_pdf_page_tree.h"

#include "tests/support/hostile_content.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace std::chrono_literals;

// Builds a one-level tree: object 1 is the catalog, object 2 the root node, and the pages follow
// from object 3.
QByteArray flatPdf(int pages)
{
    // The second slot is reserved for the root node, which can be written only once the list of
    // kids is complete.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    QByteArray kids;
    for (int i = 0; i < pages; ++i) {
        // Page i is object 3 + i, so two pages give the kids "3 0 R 4 0 R ".
        kids += QByteArray::number(3 + i) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return test::pdfOf(objects);
}

// The page tree is judged from the objects as the file holds them last, wherever they are kept.
TEST(PdfPageTree, LoopsAndMultiplyingBranchesAreFoundWhereverTheyAreKept)
{
    // The loop of an earlier revision, mended by an update appended to the file.
    const QByteArray mended = test::cyclicPdf() + "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // A sound tree that an appended update breaks.
    const QByteArray broken = flatPdf(2) + "3 0 obj\n<< /Type /Pages /Kids [2 0 R] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // A content stream whose data looks like objects is skipped.
    const QByteArray streamed = test::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>",
                                             "<< /Type /Page /Contents 4 0 R >>",
                                             "<< /Length 40 >>\nstream\n2 0 obj << /Kids [2 0 R] >> endobj\nendstream"});
    // In the broken case the update turns object 3 from a page into a node whose kid is object 2,
    // closing the loop 2, 3, 2. The shared-branch cases double the pages per level: 2^10 is 1,024,
    // under the limit of 1,000,000, while 2^60 is far beyond what a page-by-page count could
    // finish.
    const struct {
        const char* name;
        QByteArray pdf;
        PdfPageTreeVerdict verdict;
    } cases[] = {
        {"three pages", flatPdf(3), PdfPageTreeVerdict::sound},
        {"a node among its own kids", test::cyclicPdf(), PdfPageTreeVerdict::cyclic},
        {"a loop in an object stream through a list object", test::cyclicPdfInObjectStream(), PdfPageTreeVerdict::cyclic},
        {"a loop mended by an update", mended, PdfPageTreeVerdict::sound},
        {"a tree broken by an update", broken, PdfPageTreeVerdict::cyclic},
        {"objects inside a content stream", streamed, PdfPageTreeVerdict::sound},
        {"1,024 pages through shared branches", test::pdfPageLattice(10), PdfPageTreeVerdict::sound},
        {"2^60 pages through shared branches", test::pdfPageLattice(60), PdfPageTreeVerdict::tooManyPages},
        {"no catalog", "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Kids [1 0 R] >>\nendobj\n", PdfPageTreeVerdict::unknown},
        {"not a PDF", QByteArray(4096, 'x'), PdfPageTreeVerdict::unknown},
    };
    const std::atomic<bool> running{false};
    for (const auto& c : cases)
        EXPECT_EQ(checkPdfPageTree(c.pdf, running, 60s), c.verdict) << c.name;
}

TEST(PdfPageTree, TheWalkEndsOnACancelAndAtItsLimit)
{
    // 20,000 pages stay well under the page limit. The first check proves the tree sound, so the
    // two verdicts after it can come only from the cancel flag and the limit.
    const QByteArray big = flatPdf(20000);
    const std::atomic<bool> running{false};
    ASSERT_EQ(checkPdfPageTree(big, running, 600s), PdfPageTreeVerdict::sound);
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(checkPdfPageTree(big, cancelled, 600s), PdfPageTreeVerdict::cancelled);
    EXPECT_EQ(checkPdfPageTree(big, running, 0ms), PdfPageTreeVerdict::tooLong);
}

} // namespace
} // namespace tallisk
