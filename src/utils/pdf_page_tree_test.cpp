/*
 * Builds PDFs in memory and checks what the page tree look, the stream budget look and the PNG
 * predictor decoder say about them. The builders write object bodies as text and hand them to
 * test::pdfOf, where a body's place in the list is its object number, counted from 1; the
 * references inside the bodies rely on that order. The tests are mostly tables of named cases run
 * in a loop, so a failure prints the name of its case. Separate checks cover the cancel flag and
 * the time limit, with input that would otherwise pass.
 */
#include "utils/pdf_page_tree.h"

#include "tests/support/hostile_content.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace std::chrono_literals;

// Object 1 is the catalog, 2 the single Pages node and 3 to pages + 2 the pages, so flatPdf(2) has
// the kids "3 0 R 4 0 R". Tests that append updates count on these numbers.
QByteArray flatPdf(int pages)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    QByteArray kids;
    for (int i = 0; i < pages; ++i) {
        kids += QByteArray::number(3 + i) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    }
    // The node went in as an empty placeholder to hold number 2; its text can be written now that
    // the kids are known.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return test::pdfOf(objects);
}

// The loop of cyclicPdfInObjectStream (as objects 10 to 12) in a stream written with a PNG
// predictor: rows of columns bytes, each filtered with rowFilter (1 Sub or 2 Up). params is the
// /DecodeParms value; extra objects follow the stream as 3 and on.
QByteArray cyclicPdfWithPredictedStream(const QByteArray& filter, const QByteArray& params, int columns, char rowFilter,
                                        const QList<QByteArray>& extra = {})
{
    // Object 10 names its kids through object 11, a bare array, which leads to 12 and back to 10.
    // The loop shows up only if a list kept as an object of its own is followed.
    const QByteArray members[] = {"<< /Type /Pages /Kids 11 0 R /Count 1 >>", "[12 0 R]", "<< /Type /Pages /Kids [10 0 R] /Count 1 >>"};
    QByteArray header, body;
    for (int i = 0; i < 3; ++i) {
        // An object stream starts with pairs of object number and offset, the offset counted from
        // /First. It has to be taken before the member is appended: the first member is 40 bytes
        // and a newline, so the header reads "10 0 11 41 12 50 " and /First is 17.
        header += QByteArray::number(10 + i) + ' ' + QByteArray::number(body.size()) + ' ';
        body += members[i] + '\n';
    }
    QByteArray raw = header + body;
    // Fills the last row with spaces, which are harmless after the last object. The outer
    // remainder keeps a full row from gaining another: the 110 bytes take 2 spaces at 7 columns
    // and none at 5.
    raw += QByteArray((columns - raw.size() % columns) % columns, ' ');
    QByteArray rows;
    for (qsizetype at = 0; at < raw.size(); at += columns) {
        rows += rowFilter;
        for (int i = 0; i < columns; ++i) {
            // The neighbour comes from the unfiltered bytes, as a decoder will have them restored
            // by then. Sub takes the byte to the left and Up the one a row above, with zero
            // outside the data; one byte back is right because the parameters leave colours and
            // bits at their defaults of 1 and 8.
            const char before = rowFilter == 1 ? (i > 0 ? raw[at + i - 1] : 0) : (at > 0 ? raw[at - columns + i] : 0);
            // The difference is kept modulo 256, which the decoder's addition undoes.
            rows += char(raw[at + i] - before);
        }
    }
    // qCompress puts a four-byte length before the zlib data; /FlateDecode expects the zlib data
    // alone, so those bytes are dropped.
    const QByteArray data = qCompress(rows, 9).mid(4);
    // The catalog points at object 10, which exists only inside the stream, so a verdict of cyclic
    // proves that the stream was decoded.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 10 0 R >>",
                              "<< /Type /ObjStm /N 3 /First " + QByteArray::number(header.size()) + " /Filter " + filter + " /DecodeParms " + params
                                  + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream"};
    return test::pdfOf(objects + extra);
}

// Rows as a PNG predictor writes them, and what they were before.
TEST(PdfPageTree, PngPredictorRowsAreUndone)
{
    using B = QByteArray;
    // Rows holding a zero byte give their length, since a QByteArray made from a bare C string
    // ends at the first NUL. In "sub wraps", 0xc8 + 0x64 is 300, which leaves 0x2c in a byte. In
    // "average", the second row's middle byte is 5 plus half of 0x0a + 0x15 rounded down, 5 + 15 =
    // 0x14.
    const struct {
        const char* name;
        int columns, colors, bits;
        B rows;
        std::optional<B> expected;
    } cases[] = {
        {"none", 3, 1, 8, B("\0\x0a\x14\x1e", 4), B("\x0a\x14\x1e")},
        {"sub", 3, 1, 8, B("\x01\x0a\x0a\x0a"), B("\x0a\x14\x1e")},
        {"sub wraps", 2, 1, 8, B("\x01\xc8\x64"), B("\xc8\x2c")},
        {"up from the row before, zeros above the first",
         3, 1, 8, B("\x02\x0a\x14\x1e\x02\x01\x01\x01"), B("\x0a\x14\x1e\x0b\x15\x1f")},
        {"average", 3, 1, 8, B("\0\x0b\x15\x1f\x03\x05\x05\x05", 8), B("\x0b\x15\x1f\x0a\x14\x1e")},
        {"paeth takes above, then left on the first row",
         3, 1, 8, B("\x04\x0a\x0a\x0a\x04\x01\x01\x01"), B("\x0a\x14\x1e\x0b\x15\x1f")},
        {"sub looks back a whole pixel", 2, 2, 8, B("\x01\x01\x02\x03\x04"), B("\x01\x02\x04\x06")},
        {"sixteen bits a sample look back two bytes", 2, 1, 16, B("\x01\x01\x02\x03\x04"), B("\x01\x02\x04\x06")},
        {"samples under a byte look back one byte", 16, 1, 1, B("\x01\x01\x02"), B("\x01\x03")},
        {"a filter type PNG does not have", 3, 1, 8, B("\x05\x01\x01\x01"), std::nullopt},
        {"a part of a row", 3, 1, 8, B("\x00\x01\x01\x01\x00\x01", 6), std::nullopt},
        {"no columns", 0, 1, 8, B("\x00", 1), std::nullopt},
        {"bits a sample PDF does not have", 3, 1, 3, B("\x00\x01\x01\x01", 4), std::nullopt},
        {"a row of two billion columns", 2'000'000'000, 4, 16, B("\x00\x01", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = undoPngPredictor(std::string_view(c.rows.constData(), size_t(c.rows.size())), c.columns, c.colors, c.bits);
        // Stops the test on a mismatch, so that the expected value is known to exist when it is
        // read below.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got)
            EXPECT_EQ(QByteArray::fromStdString(*got).toHex(' '), c.expected->toHex(' ')) << c.name;
    }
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
    // No trailer, and thousands of catalogs naming one tree of 100,000 pages: walked once, not
    // once a catalog.
    QByteArray catalogs = flatPdf(100000);
    catalogs.truncate(catalogs.lastIndexOf("xref"));
    // Numbers from 200000 on lie above the last page, object 100002, so no catalog replaces a
    // page.
    for (int i = 0; i < 5000; ++i)
        catalogs += QByteArray::number(200000 + i) + " 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    // A tree 200,000 levels deep, one node under the other.
    QList<QByteArray> chain{"<< /Type /Catalog /Pages 2 0 R >>"};
    // Object 2 + i has object 3 + i as its one kid; the last, 200001, points at the page added
    // after the loop as 200002. A walk that recursed once a level could exhaust the stack here.
    for (int i = 0; i < 200000; ++i)
        chain << "<< /Type /Pages /Kids [" + QByteArray::number(3 + i) + " 0 R] >>";
    chain << "<< /Type /Page >>";
    // NUL is white space in PDF.
    QByteArray nulSeparated = test::cyclicPdf();
    // One byte takes the place of another, so no object moves within the file.
    nulSeparated.replace(' ', '\0');
    // Two pairs mark the borders between verdicts. A missing kid is ignored when the whole file
    // could be read, but gives unknown when a stream that cannot be decoded might hold it. Shared
    // branches are fine at 2^10 pages and too many at 2^60, past kMaxPdfPages, though the nodes
    // themselves are few, so pages must be counted by path.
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
        {"a loop in a stream with an Up predictor", cyclicPdfWithPredictedStream("/FlateDecode", "<< /Predictor 12 /Columns 5 >>", 5, 2),
         PdfPageTreeVerdict::cyclic},
        {"a loop in a stream with a Sub predictor, the filter in a list",
         cyclicPdfWithPredictedStream("[/FlateDecode]", "[<< /Columns 7 /Predictor 11 >>]", 7, 1), PdfPageTreeVerdict::cyclic},
        {"a loop in a stream whose parameters are an object of their own",
         cyclicPdfWithPredictedStream("/FlateDecode", "3 0 R", 4, 2, {"<< /Predictor 15 /Columns 4 >>"}), PdfPageTreeVerdict::cyclic},
        {"a stream with a TIFF predictor", cyclicPdfWithPredictedStream("/FlateDecode", "<< /Predictor 2 /Columns 5 >>", 5, 2),
         PdfPageTreeVerdict::unknown},
        {"a stream of two filters", cyclicPdfWithPredictedStream("[/ASCIIHexDecode /FlateDecode]", "null", 5, 2), PdfPageTreeVerdict::unknown},
        {"a page kept in a stream that cannot be read",
         test::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] >>",
                      "<< /Type /ObjStm /N 1 /First 4 /Filter /LZWDecode /Length 3 >>\nstream\nabc\nendstream"}),
         PdfPageTreeVerdict::unknown},
        {"a page missing from a file read whole",
         test::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 9 0 R] >>", "<< /Type /Page >>"}),
         PdfPageTreeVerdict::sound},
        {"no trailer, the catalog found by its type",
         "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [2 0 R] >>\nendobj\n",
         PdfPageTreeVerdict::cyclic},
        {"thousands of catalogs of one tree", catalogs, PdfPageTreeVerdict::sound},
        {"a tree 200,000 levels deep", test::pdfOf(chain), PdfPageTreeVerdict::sound},
        {"NUL bytes between the tokens", nulSeparated, PdfPageTreeVerdict::cyclic},
        {"no catalog", "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Kids [1 0 R] >>\nendobj\n", PdfPageTreeVerdict::unknown},
        {"not a PDF", QByteArray(4096, 'x'), PdfPageTreeVerdict::unknown},
    };
    const std::atomic<bool> running{false};
    for (const auto& c : cases)
        EXPECT_EQ(checkPdfPageTree(c.pdf, running, 60s), c.verdict) << c.name;
}

TEST(PdfPageTree, TheWalkEndsOnACancelAndAtItsLimit)
{
    const QByteArray big = flatPdf(20000);
    const std::atomic<bool> running{false};
    // Shows first that the tree is sound when given time, so the two verdicts below can come only
    // from the flag and the limit.
    ASSERT_EQ(checkPdfPageTree(big, running, 600s), PdfPageTreeVerdict::sound);
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(checkPdfPageTree(big, cancelled, 600s), PdfPageTreeVerdict::cancelled);
    EXPECT_EQ(checkPdfPageTree(big, running, 0ms), PdfPageTreeVerdict::tooLong);
}

// Only what the library reads as drawing is held to the small budget: a large image or font of
// an ordinary document still opens, and a drawing in an image's clothes does not.
TEST(PdfStreams, EachStreamIsCountedByHowTheLibraryReadsIt)
{
    // One MiB for a drawing and eight in total, well under kPdfStreamBudget, which keeps the test
    // data small.
    const PdfStreamBudget budget{1 << 20, 8 << 20};
    // A run of one letter deflates to very little, so a look that counted the bytes as stored
    // would pass all these streams; inflated is the size that must be counted.
    const auto stream = [](const QByteArray& dict, qsizetype inflated) -> QByteArray {
        const QByteArray data = qCompress(QByteArray(inflated, 'q'), 9).mid(4);
        return "<< " + dict + " /Filter /FlateDecode /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    // other becomes object 4. Contents of "4 0 R" make the page draw it, while "[]" leaves it in
    // the file undrawn.
    const auto onePage = [](const QByteArray& contents, const QByteArray& other) -> QByteArray {
        return test::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents " + contents + " >>", other});
    };
    // The 2 MiB image and the 3 MiB font pass the drawing limit but are not drawings, and the font
    // stays under the total. The same 2 MiB is too large once the page names it as contents,
    // whatever its /Subtype says, and 9 MiB of font breaks the total of 8.
    const struct {
        const char* name;
        QByteArray pdf;
        PdfStreamVerdict verdict;
    } cases[] = {
        {"an image past the drawing budget", onePage("[]", stream("/Subtype /Image /Width 2048 /Height 1024", 2 << 20)), PdfStreamVerdict::withinBudget},
        {"a font past it", onePage("[]", stream("/Length1 3000000", 3 << 20)), PdfStreamVerdict::withinBudget},
        {"contents past it", onePage("4 0 R", stream({}, 2 << 20)), PdfStreamVerdict::tooLarge},
        {"contents in a list, dressed as an image", onePage("[4 0 R]", stream("/Subtype /Image", 2 << 20)), PdfStreamVerdict::tooLarge},
        {"a form past it", onePage("[]", stream("/Subtype /Form", 2 << 20)), PdfStreamVerdict::tooLarge},
        {"fonts past the whole budget", onePage("[]", stream("/Length1 9000000", 9 << 20)), PdfStreamVerdict::tooLarge},
        {"contents within it", onePage("4 0 R", stream({}, 512 << 10)), PdfStreamVerdict::withinBudget},
    };
    const std::atomic<bool> running{false};
    for (const auto& c : cases)
        EXPECT_EQ(checkPdfStreams(c.pdf, budget, running, 60s), c.verdict) << c.name;
    const std::atomic<bool> cancelled{true};
    // Both limits are 1 GiB and the stream is 64 MiB, so the budget cannot be what ends this look.
    EXPECT_EQ(checkPdfStreams(onePage("4 0 R", stream({}, 64 << 20)), {size_t(1) << 30, size_t(1) << 30}, cancelled, 60s),
              PdfStreamVerdict::cancelled);
}

} // namespace
} // namespace tallisk
