#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtGui/QTextDocument>

#include <optional>

namespace tallisk {

// A line of a Markdown text as md4c ends it: at LF, CR or CRLF.
struct MarkdownLine {
    qsizetype start = 0;  // offset of its first character
    qsizetype length = 0; // without its line end
    qsizetype next = 0;   // offset of the line after it (past its line end)
};

// The lines of a text, the last one without a line end included (an empty one when the text
// ends with a line end).
QList<MarkdownLine> markdownLines(QStringView text);

// What md4c, the parser behind QTextDocument::setMarkdown, builds of a text with the given
// features, as lines of that text: the same parse Qt will make, so that a bound over it cannot
// read a fence, a line end or a block differently from the parser that does the work.
struct MarkdownOutline {
    struct Table {
        qsizetype headerLine = 0; // then the delimiter row, then one line per body row
        int columns = 0;
        int bodyRows = 0;
    };
    // A run of lines md4c gives raw HTML on: one HTML block, or the lines of one paragraph
    // (heading, cell) from its first HTML to its last, with those sharing a line.
    struct Html {
        qsizetype firstLine = 0;
        qsizetype lastLine = 0;
        bool block = false;
        QString pieces; // the HTML alone, as md4c hands it to Qt, joined
        int leaf = -1;  // the block it is in, numbered in the order blocks open
    };
    QList<MarkdownLine> lines;
    QList<Table> tables;
    QList<Html> html;
    // Where a paragraph holding more than kMaxMarkdownInlinePieces pieces (texts, spans, line
    // breaks) may be split between two of them: after a space outside every span, or at the start
    // of one of its lines. Offsets into the text, ascending.
    QList<qsizetype> crowdedBreaks;
};

// Qt's reader costs the square of a paragraph's pieces (8,000 emphasised words: 11 s; 16,000
// lines in one paragraph: 5 s); a paragraph is split past this many.
inline constexpr int kMaxMarkdownInlinePieces = 256;

MarkdownOutline markdownOutline(const QString& text, QTextDocument::MarkdownFeatures features);

// A fence as CommonMark opens one: at most three spaces, then three or more backticks or
// tildes; a backtick fence's info string holds no backtick.
struct MarkdownFence {
    QChar character;
    qsizetype length = 0;
};
std::optional<MarkdownFence> markdownFenceOpening(QStringView line);
// Whether the line closes the fence: the same character at least as many times, at most three
// spaces before it and only spaces after.
bool closesMarkdownFence(QStringView line, const MarkdownFence& fence);

} // namespace tallisk
