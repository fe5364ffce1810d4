#pragma once

#include <QtCore/QString>

#include <atomic>

namespace tallisk {

// Turns a fetched HTML page into compact Markdown for the model: the main content with
// headings, emphasis, code, links, images, lists, quotes and tables; scripts and styles dropped.
// Parsing follows the browsers' rules, so any input converts; elements nested past the
// markup budget give their text. Throws CancelledError once *cancelled is set.
class HtmlToMarkdown {
public:
    QString convert(const QString& html, const std::atomic<bool>* cancelled = nullptr) const;
};

} // namespace tallisk
