#pragma once

#include "app/coding/navigation/cc_lsp_symbols.h"

#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

enum class QuickOpenMode { files, line, symbols, workspaceSymbols };

// What the quick open field's text asks for: ":" a line, "@" a symbol of the file, "#" a
// workspace symbol, else a file (with a path when the text is absolute or starts with "~").
struct QuickOpenQuery {
    QuickOpenMode mode = QuickOpenMode::files;
    QString text;
    std::optional<int> line;
    std::optional<int> column;
    std::optional<QString> path;
    bool operator==(const QuickOpenQuery&) const = default;
};

// The values quick open puts into its pick items.
struct QuickOpenLinePick {
    int line = 1;
    int column = 1;
    bool operator==(const QuickOpenLinePick&) const = default;
};
struct QuickOpenSymbolPick {
    DocumentSymbolEntry entry;
    bool operator==(const QuickOpenSymbolPick&) const = default;
};
struct QuickOpenFilePick {
    QString path;
    std::optional<int> line;
    bool operator==(const QuickOpenFilePick&) const = default;
};

QuickOpenQuery parseQuickOpenQuery(const QString& input);
// "main.ts:42" gives (42, "main.ts"); text without a usable trailing line comes back unchanged.
std::pair<std::optional<int>, QString> fileLineSuffix(const QString& text);

} // namespace tallisk
