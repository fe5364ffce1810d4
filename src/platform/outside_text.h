#pragma once

#include "utils/outside_text.h"

#include <QtCore/QString>
#include <QtGui/QTextDocument>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QStandardItem;
class QTreeWidgetItem;
class QWidget;

namespace tallisk {

// Text that came from a file, a peer, a page or the model is drawn as it is: these are the
// one way such text reaches a label, a tooltip or a markup string. Qt guesses rich text from
// a leading tag, and rich text loads the images it names (a name "<img src=/dev/zero>" would
// read that device on the UI thread), so nothing outside goes through the guess.

// A label that draws text as plain characters, whatever it holds. Every label is made here or
// sets its text format itself: Qt's default guesses.
QLabel* plainLabel(const QString& text, QWidget* parent);
QLabel* plainLabel(const QString& text);
QLabel* plainLabel(QWidget* parent = nullptr);
// Sets a label's text as plain characters, elided past kLabelMaxChars.
void setPlainText(QLabel* label, const QString& text);

// A label lays its text out whole, again at every resize, so a peer's megabyte title would hold
// the interface for seconds: past this many UTF-16 code units it shows the start and an ellipsis.
// Half the outside-text bound: a wrapped label of 16,384 characters in one word took over 100 ms
// to lay out on a quiet core.
inline constexpr qsizetype kLabelMaxChars = kOutsideTextMaxChars / 2;
QString shownPlainText(const QString& text);
// The start of text, at most maxChars code units and never half a character, with an ellipsis
// when it was cut.
QString cutWithEllipsis(const QString& text, qsizetype maxChars);
// A plain string as a label draws it: the controls that reorder or hide characters as markers,
// the rest (breaks, tabs, length) as it is.
QString withVisibleControls(const QString& text);

// A tooltip that shows text as plain characters: tooltips have no plain mode, so text that could
// pass for markup is escaped inside a paragraph that keeps its spaces and line breaks. It shows
// as outsideToolTip does: controls as markers, and the start of a long text.
QString plainToolTip(const QString& text);
// The same for the tooltips a document's own text carries (a link's title): an editor or
// browser showing the document hands them to the tooltip as they are.
void plainCharToolTips(QTextDocument* doc);

// Qt's Markdown reader inserts a table's rows one at a time, each insertion walking the rows
// before it, so a table costs the square of its rows (2,000 rows held the loop 1.4 s), and its
// layout is dear too (100 rows took 30 ms at each delta of a stream). A table keeps its first
// rows up to these bounds and note takes the place of the rest: shown as text, 2,000 rows still
// held the chat's measure for 360 ms at each delta.
inline constexpr int kMaxMarkdownTableRows = 50;
inline constexpr int kMaxMarkdownTableCells = 500;
// Tables are dear in number too (40 tables of 500 cells held the loop 5.5 s, each cell about
// 0.4 ms when set whole): past this many cells in a text, headers included, a table keeps its
// header only, or gives way to the note when even that does not fit.
inline constexpr int kMaxMarkdownDocumentCells = 1000;

// A rich text document that loads nothing by itself: Qt's own document reads any image, style
// sheet or background its text names (local files, FIFOs and devices included, on the thread
// that lays it out; its image drawer even opens the name as a file when the document gives
// nothing) and decodes data URLs through every image reader, SVG's among them. Only what is
// added to it with addResource is shown.
class InertTextDocument : public QTextDocument {
    Q_OBJECT
public:
    explicit InertTextDocument(QObject* parent = nullptr);

    // A copy for measuring, inert as well (QTextDocument::clone makes a plain document, which
    // would load what the text names as soon as it is laid out).
    static InertTextDocument* cloneOf(const QTextDocument& doc, QObject* parent = nullptr);

    // Markdown, with each paragraph longer than kMaxLaidOutBlockChars broken into paragraphs of
    // at most that many (at a space where there is one): a paragraph is laid out whole at each
    // width it is given, at a cost that grows faster than its length (one 100,000-character
    // token held the loop for 18 s).
    // A table past kMaxMarkdownTableRows rows or kMaxMarkdownTableCells cells keeps its first
    // rows, and longTableNote stands for the rest (see withLongTablesCut).
    // cellBudget is what the document's other tables (those of its HTML) left of
    // kMaxMarkdownDocumentCells.
    void setBoundedMarkdown(const QString& markdown, MarkdownFeatures features, const QString& longTableNote,
                            qsizetype cellBudget = kMaxMarkdownDocumentCells);
    static constexpr int kMaxLaidOutBlockChars = 2000;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

// The tables are those md4c finds with the features, so the cut reads line ends, fences and
// blocks as the parse that does the work.
QString withLongTablesCut(const QString& markdown, QTextDocument::MarkdownFeatures features, const QString& note,
                          qsizetype cellBudget = kMaxMarkdownDocumentCells);
// Text that Markdown reads as it is written: every ASCII punctuation character escaped.
QString markdownLiteral(const QString& text);
// A paragraph of more than kMaxMarkdownInlinePieces pieces split into paragraphs of at most
// that many, between two of its pieces, so that Qt's reader costs a bounded amount per piece.
QString withCrowdedParagraphsSplit(const QString& markdown, QTextDocument::MarkdownFeatures features);
// The note that stands for a long table's other rows, in the interface language (UI thread).
QString longMarkdownTableNote();

// Outside text for a place that takes markup: < > & and quotes escaped.
QString markupEscaped(const QString& text);

// The sinks of OutsideText: each draws displayText as plain characters. Painted text (a
// delegate, a tab) draws displayText itself.
void showOutsideText(QLabel* label, const OutsideText& text, OutsideLines lines = OutsideLines::one);
QLabel* outsideLabel(const OutsideText& text, QWidget* parent = nullptr, OutsideLines lines = OutsideLines::one);
// Tooltips keep their line breaks.
QString outsideToolTip(const OutsideText& text);
void setOutsideToolTip(QWidget* widget, const OutsideText& text);
// A window title shows one line, and "[*]" in it stays text rather than the modified mark.
void setOutsideWindowTitle(QWidget* widget, const OutsideText& text);
// An action's "&" would pick its mnemonic and hide itself.
void setOutsideText(QAction* action, const OutsideText& text);
QStandardItem* outsideItem(const OutsideText& text);
void setOutsideItemText(QTreeWidgetItem* item, int column, const OutsideText& text);

// Every sink above, each as a small widget that shows the text through it the way a screen
// does, so that a test can feed each one hostile text and read what the user sees.
struct OutsideTextSink {
    const char* name;
    std::function<QWidget*(const OutsideText&)> show;
};
const std::vector<OutsideTextSink>& outsideTextSinks();

} // namespace tallisk
