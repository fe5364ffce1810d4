#pragma once

#include "app/dodedov_chat/render/highlighted_code.h"

namespace tallisk {

// A small tokenizer of our own for the languages of highlightLanguageForPath: comments, strings,
// numbers, keywords, built-ins and literals, titles of functions and classes, meta lines, and
// the keys and sections of data files. One pass over the text, no backtracking; it gives the
// class names the colour table reads, not a full grammar.
class TokenHighlighter : public CodeHighlighter {
public:
    std::optional<QList<HighlightNode>> parse(const QString& code, const QString& language) const override;
    static bool knows(const QString& language);
};

// The app's one highlighter.
const CodeHighlighter& builtInHighlighter();

// The language of a fenced block's info string ("cpp", "py", "c++", "TypeScript {title}"...);
// empty when the highlighter does not know it.
QString highlightLanguageForFence(const QString& info);

} // namespace tallisk
