#pragma once

#include <QtCore/QString>

namespace tallisk {

// Turns a fetched HTML page into compact Markdown for the model: the main content with
// headings, emphasis, code, links, images, lists, quotes and tables; scripts and styles dropped.
// Parsing follows the browsers' rules, so any input converts.
class HtmlToMarkdown {
public:
    QString convert(const QString& html) const;
};

} // namespace tallisk
