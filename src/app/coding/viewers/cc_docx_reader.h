#pragma once

#include "platform/outside_text.h"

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

// The English source text (translated where it is shown, on the UI thread) and, for XML
// errors, the parser's own detail.
struct DocxError : std::runtime_error {
    explicit DocxError(const char* source, QString detail = {}) : std::runtime_error(source), detail(std::move(detail)) {}
    QString detail;
};

// Limits that keep a hostile file from exhausting memory or the stack: the main part may
// unpack to at most kDocxMaxPartBytes, the archive may list at most kDocxMaxEntries entries,
// elements may nest kDocxMaxDepth deep and the HTML made may hold kDocxMaxHtmlChars. A
// document type declaration is refused: Word writes none, and its entities would let a few
// hundred bytes expand to gigabytes.
constexpr qint64 kDocxMaxPartBytes = 64LL * 1024 * 1024;
constexpr int kDocxMaxEntries = 20000;
constexpr int kDocxMaxDepth = 256;
constexpr qsizetype kDocxMaxHtmlChars = 8 * 1024 * 1024;
// A table costs its layout by its cells (5,000 rows of ten held the UI thread 4 s): past these
// many in the document or in one table, counted as the grid of each table's rows by its widest
// row, a table keeps the rows that fit and longTableNote takes the place of the rest.
constexpr qsizetype kDocxMaxCells = kMaxMarkdownDocumentCells;
constexpr qsizetype kDocxMaxTableCells = kMaxMarkdownTableCells;
// Word makes no table wider than 63 columns; a wider one is laid out at a cost per column
// (one row of 500 took 110 ms at each zoom step).
constexpr qsizetype kDocxMaxColumns = 63;

// Throws DocxError. Safe on any thread: nothing here translates or touches a widget.
DocxContent readDocx(const QByteArray& zipBytes, const QString& longTableNote = {});
DocxContent readDocxBodyXml(const QByteArray& documentXml, const QString& longTableNote = {});

} // namespace tallisk
