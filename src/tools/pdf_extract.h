#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

// The text of each page in document order (a page without text gives ""), or none when the
// document cannot be opened or read. Never throws.
Task<std::optional<QStringList>> extractPdfTextPages(QString path);

// "3", "1-5", "5-" (20 pages from 5); none for anything else, a 0, or a range that runs
// backwards.
std::optional<std::pair<qint64, qint64>> parsePDFPageRange(const QString& text);

} // namespace tallisk
