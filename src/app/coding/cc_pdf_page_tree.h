#pragma once

#include <QtCore/QByteArrayView>

#include <atomic>
#include <chrono>

namespace tallisk {

// What a look at a PDF's page tree found, before the PDF library is given the file: the
// library cannot be stopped once it walks a tree that holds itself, or one whose shared
// branches multiply into billions of pages.
enum class PdfPageTreeVerdict {
    sound,      // a tree of a sane number of pages
    unknown,    // no catalog found where this look reads (a form it does not follow)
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

} // namespace tallisk
