#pragma once

#include <QtCore/QByteArrayView>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk {

// What a look at a PDF's page tree found, before the PDF library is given the file: the
// library cannot be stopped once it walks a tree that holds itself, or one whose shared
// branches multiply into billions of pages.
enum class PdfPageTreeVerdict {
    sound,      // a tree of a sane number of pages
    unknown,    // the catalog or a page node is kept where this look cannot read (an encoding it
                // does not follow, an encrypted stream)
    cyclic,     // a node is its own ancestor
    tooManyPages,
    cancelled,
    tooLong,    // the look itself ran past its limit
};

inline constexpr qint64 kMaxPdfPages = 1'000'000;

// Reads the objects of the file as written (plain and inside object streams; a later
// definition replaces an earlier one, as incremental updates do) and walks the page tree from
// the catalog the last trailer names. cancel is read, and the limit checked, as the walk goes.
PdfPageTreeVerdict checkPdfPageTree(QByteArrayView pdf, const std::atomic<bool>& cancel, std::chrono::milliseconds limit);

// What a look at a PDF's streams found before the library is given the file: the library
// inflates each stream whole, and text extraction walks every drawing operation of a page, so
// a few hundred kilobytes of file can hold gigabytes and minutes of work.
enum class PdfStreamVerdict { withinBudget, tooLarge, cancelled, tooLong };

struct PdfStreamBudget {
    size_t perDrawing = 0; // one stream read as drawing operations (a page's contents, a form)
    size_t total = 0;      // every stream but images, decoded
};

// The budget every document is held to before the library reads it, for its text or its pages.
inline constexpr PdfStreamBudget kPdfStreamBudget{size_t(4) << 20, size_t(128) << 20};

// Inflates every stream of the file (object streams' members included), counting as it goes and
// stopping at the first that passes its budget. Images are not counted unless a page draws them
// as its contents. cancel is read, and the limit checked, as the look goes.
PdfStreamVerdict checkPdfStreams(QByteArrayView pdf, const PdfStreamBudget& budget, const std::atomic<bool>& cancel,
                                 std::chrono::milliseconds limit);

// Whether the file's trailer names an encryption dictionary: its streams are then unreadable
// to the look above, and only the library (given the password) can read them.
bool pdfIsEncrypted(QByteArrayView pdf);

// The rows of a stream written with a PNG predictor (PDF's /Predictor 10 to 15: each row starts
// with its own filter type) as they were before: rows of columns samples of colors components of
// bitsPerComponent bits. Empty when the data is not whole rows or a row names no PNG filter.
std::optional<std::string> undoPngPredictor(std::string_view data, int columns, int colors, int bitsPerComponent);

} // namespace tallisk
