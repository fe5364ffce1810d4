#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <atomic>
#include <memory>

struct GumboInternalOutput;

namespace tallisk {

// How deep and how large an HTML text from outside may be before it is parsed. The parser
// compares each attribute with those before it on its element, so attributes are capped per
// element and in all.
struct HtmlBudget {
    int maxDepth = 256;
    qsizetype maxBytes = 32LL * 1024 * 1024;
    int maxAttributesPerElement = 64;
    qsizetype maxAttributes = 200000;
};

struct BoundedHtml {
    QByteArray html;   // what the parser is given
    int deepest = 0;   // the deepest nesting the text asked for
    bool flattened = false; // elements past the depth were left out (their text stays)
    bool tooLarge = false;  // the text was cut at the size
    bool attributesDropped = false; // attributes past a cap were left out
};

// Reads the text with the tokenizer states of HTML (comments, raw text, RCDATA, script data,
// PLAINTEXT, foreign content, attributes) and writes it back as tags the parser cannot read
// any other way: every "<" that is not a tag is escaped, comments go, attributes are quoted
// and each element opened is closed again by an explicit end tag in the order it was opened.
// Where this reading and the parser's differ, the parser sees text, never a deeper tree.
// Elements opened past the depth are dropped with their end tags, and attributes past the
// caps are dropped. Linear in the text; throws
// CancelledError when *cancelled is set.
BoundedHtml boundHtml(QByteArrayView html, const HtmlBudget& budget = {}, const std::atomic<bool>* cancelled = nullptr);

// A parse of text from boundHtml. Its tree is freed without walking it (the parser's own
// release recurses once per level). The parse is one call into the parser, so the cancel flag
// is read as it takes memory: once set, the parse stops where it is, everything it took is
// freed, and CancelledError is thrown.
class ParsedHtml {
public:
    explicit ParsedHtml(const QByteArray& boundedHtml, const std::atomic<bool>* cancelled = nullptr);
    ~ParsedHtml();
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;

    const GumboInternalOutput* output() const { return m_output; }

    struct Arena;

private:
    std::unique_ptr<Arena> m_arena;
    GumboInternalOutput* m_output = nullptr;
};

} // namespace tallisk
