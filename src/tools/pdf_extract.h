#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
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

// Opens the regular file at path once, at most maxBytes of it, and reads the text of only the
// pages choosePages picks from the page count (it may throw to refuse, before any page is read).
// None when the file is not a regular file within maxBytes, or the document cannot be opened.
Task<std::optional<PdfPages>> extractPdfTextPages(QString path, qint64 maxBytes,
                                                  std::function<std::pair<qint64, qint64>(qint64 pageCount)> choosePages);

// "3", "1-5", "5-" (20 pages from 5); none for anything else, a 0, or a range that runs
// backwards.
std::optional<std::pair<qint64, qint64>> parsePDFPageRange(const QString& text);

} // namespace tallisk
