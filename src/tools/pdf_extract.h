#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

// Pages first..last (1-based) of a document of pageCount pages, in order; a page without text
// gives "".
struct PdfPages {
    qint64 pageCount = 0;
    qint64 first = 1;
    qint64 last = 0;
    QStringList pages;
};

// Why a document's text was not read.
enum class PdfTextRefusal {
    unreadable,  // not a regular file within the size, or the library cannot open it
    tooLarge,    // its streams decode past their budget
    pageTree,    // a page tree that holds itself or lists too many pages
    tooLong,
};

struct PdfTextRead {
    std::optional<PdfPages> pages; // set when read
    PdfTextRefusal refusal = PdfTextRefusal::unreadable;
};

// Reads the regular file at path once, at most maxBytes of it, and on a worker looks at its page
// tree and the decoded size of its streams before the PDF library is given it; then reads the
// text of only the pages choosePages picks from the page count (it may throw to refuse, before
// any page is read). cancel stops the work between streams and pages; the read then throws
// CancelledError.
Task<PdfTextRead> extractPdfTextPages(QString path, qint64 maxBytes,
                                      std::function<std::pair<qint64, qint64>(qint64 pageCount)> choosePages,
                                      std::shared_ptr<std::atomic<bool>> cancel);


// "3", "1-5", "5-" (20 pages from 5); none for anything else, a 0, or a range that runs
// backwards.
std::optional<std::pair<qint64, qint64>> parsePDFPageRange(const QString& text);

} // namespace tallisk
