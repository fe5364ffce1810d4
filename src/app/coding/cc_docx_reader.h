#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <stdexcept>

namespace tallisk {

// A Word document's body as HTML that the rich text view lays out: paragraphs, headings,
// bold, italic, underline, links (shown, never followed), line breaks, tabs and tables.
// Nothing in the zip is written to disk, and only the main part is read.
struct DocxContent {
    QString html;
    bool empty = true; // no text and no table
};

struct DocxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Limits that keep a hostile file from exhausting memory or the stack: the main part may
// unpack to at most kDocxMaxPartBytes, the archive may list at most kDocxMaxEntries entries,
// and elements may nest kDocxMaxDepth deep.
constexpr qint64 kDocxMaxPartBytes = 64LL * 1024 * 1024;
constexpr int kDocxMaxEntries = 20000;
constexpr int kDocxMaxDepth = 256;

// Throws DocxError with a text for the user.
DocxContent readDocx(const QByteArray& zipBytes);
DocxContent readDocxBodyXml(const QByteArray& documentXml);

} // namespace tallisk
