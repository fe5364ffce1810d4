#include "platform/outside_text.h"
#include "platform/markdown_outline.h"
#include "platform/outside_markup.h"
#include "platform/silent_text_layout.h"

#include "platform/local_notifications.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/outside_text_sinks_check.h"
#include "tests/support/test_images.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace tallisk {
namespace {

class OutsideTextTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<test::WatchedFifo> fifo;
    test::HostileNames names;

    void SetUp() override
    {
        fifo = std::make_unique<test::WatchedFifo>(QDir(dir.path()).filePath(QStringLiteral("w.fifo")));
        ASSERT_TRUE(fifo->created());
        const QString png = QDir(dir.path()).filePath(QStringLiteral("red.png"));
        QFile f(png);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::pngBytes(4, 4, Qt::red));
        names = {fifo->path(), png};
    }
    void TearDown() override { EXPECT_FALSE(fifo->touched()) << "the FIFO was opened"; }
};

// The helpers draw every hostile text as it is, in a label and in a tooltip, and load nothing.
TEST_F(OutsideTextTest, LabelsAndTooltipsDrawTheTextAsItIs)
{
    test::ScopedCurrentDir cwd(dir.path());
    test::EventLoopChecker loop;
    for (const QString& text : names.texts() + QStringList{QStringLiteral("plain & simple"), QStringLiteral("two\nlines  spaced")}) {
        SCOPED_TRACE(text.toStdString());
        std::unique_ptr<QLabel> label(plainLabel(text));
        label->resize(900, 60);
        EXPECT_EQ(test::drawnText(label.get()).remove(u'\n'), QString(text).remove(u'\n'));
        // A tooltip is rich text whenever it looks like it: shown through a label that guesses.
        QLabel tip;
        tip.setText(plainToolTip(text));
        tip.resize(900, 60);
        EXPECT_EQ(test::drawnText(&tip).remove(u'\n'), QString(text).remove(u'\n'));
    }
    loop.verify("drawing hostile text");
}

// A label made from a plain string (a message, a name nobody marked as outside) still shows the
// controls that reorder or hide characters as markers; text without them stays as it was.
TEST(PlainLabelTest, HiddenCharactersInARawTextShowAsMarkers)
{
    for (const QString& text : test::HostileNames::disguised()) {
        SCOPED_TRACE(text.toStdString());
        std::unique_ptr<QLabel> label(plainLabel(text));
        EXPECT_EQ(test::hiddenCharsIn(label->text()), QStringList());
        EXPECT_EQ(test::hiddenCharsIn(test::drawnText(label.get())), QStringList());
    }
    for (const QString& kept : {QStringLiteral("two\nlines\tand a tab"), QStringLiteral("family \U0001F468\u200D\U0001F469\u200D\U0001F467"),
                                QStringLiteral("<b>as typed</b> & more")}) {
        std::unique_ptr<QLabel> label(plainLabel(kept));
        EXPECT_EQ(label->text(), kept);
    }
}

// A peer's text of any length shows its start in a wrapped label that lays out and resizes
// without holding the loop; what fits stays whole, and a character is never cut in half.
TEST(LongOutsideTextTest, ALabelShowsTheStartOfALongText)
{
    const QString pair = QStringLiteral("\U0001F331");
    const struct {
        const char* name;
        QString text;
        QString shown;
    } cases[] = {
        {"at the bound", QString(kLabelMaxChars, u'a'), QString(kLabelMaxChars, u'a')},
        {"one over", QString(kLabelMaxChars + 1, u'a'), QString(kLabelMaxChars, u'a') + QChar(0x2026)},
        {"a pair across the cut", QString(kLabelMaxChars - 1, u'a') + pair + QStringLiteral("b"), QString(kLabelMaxChars - 1, u'a') + QChar(0x2026)},
        {"a megabyte of words", QStringLiteral("title ").repeated(1 << 18), QStringLiteral("title ").repeated(1 << 18).left(kLabelMaxChars) + QChar(0x2026)},
        {"a megabyte in one word", QString(1 << 20, u'W'), QString(kLabelMaxChars, u'W') + QChar(0x2026)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::EventLoopChecker loop;
        QLabel* label = plainLabel(k.text);
        std::unique_ptr<QLabel> owned(label);
        label->setWordWrap(true);
        for (int width : {320, 900, 480}) {
            label->resize(width, label->heightForWidth(width));
            (void)label->grab();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(label->text(), k.shown);
        loop.verify(k.name);
    }
}

// Every sink the helper has, fed names built to mislead.
TEST_F(OutsideTextTest, EverySinkShowsOutsideTextAsPlainCharacters)
{
    test::ScopedCurrentDir cwd(dir.path());
    test::expectSinksShowPlainCharacters(outsideTextSinks(), names);
}

TEST_F(OutsideTextTest, AnInertDocumentLoadsNothingItsTextNames)
{
    const QString svg = QString::fromLatin1(test::svgNaming(fifo->path()).toBase64());
    const QString html = QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"/dev/zero\"><img src=\"data:image/svg+xml;base64,%3\">"
                                        "<table background=\"%1\"><tr><td>cell</td></tr></table>")
                             .arg(QUrl::fromLocalFile(fifo->path()).toString(), names.imagePath, svg);
    test::EventLoopChecker loop;
    InertTextDocument doc;
    doc.setHtml(html);
    doc.setTextWidth(400);
    EXPECT_GT(doc.size().height(), 0);
    std::unique_ptr<QTextDocument> copy(InertTextDocument::cloneOf(doc));
    copy->setTextWidth(300);
    EXPECT_GT(copy->size().height(), 0);
    EXPECT_TRUE(copy->toPlainText().contains(QStringLiteral("cell")));
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(names.imagePath)).isValid());
    loop.verify("laying out an inert document");
}

// A rich-text label reads outsideMarkup back as the text displayText shows: markup as typed,
// hidden characters as markers, a name on one line, the length bounded.
TEST(OutsideMarkupTest, ReadsBackAsTheDisplayedText)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    for (const QString& text : hostile.texts() + test::HostileNames::disguised() + QStringList{QString(1 << 20, u'x')}) {
        SCOPED_TRACE(text.left(40).toStdString());
        for (const OutsideLines lines : {OutsideLines::one, OutsideLines::many}) {
            QTextDocument read;
            read.setHtml(QStringLiteral("<p style=\"white-space:pre-wrap\">") + outsideMarkup(OutsideText(text), lines) + QStringLiteral("</p>"));
            QString expected = displayText(OutsideText(text), lines);
            while (expected.endsWith(u'\n'))
                expected.chop(1); // a last break ends the paragraph
            EXPECT_EQ(read.toPlainText(), expected);
            EXPECT_EQ(test::hiddenCharsIn(read.toPlainText()), QStringList());
        }
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

// A form field's helper and error line carry what a server or a file said.
TEST(TrayMessageBodyTest, TheMessageIsEscapedAndCut)
{
    const LocalNotification n{1, OutsideText(QStringLiteral("Ann")), OutsideText(QStringLiteral("<img src=/dev/zero> & %1")), {}, {}, 3};
    EXPECT_EQ(trayMessageBody(n), QStringLiteral("&lt;img src=/dev/zero&gt; &amp; %1 (3)"));
    LocalNotification big = n;
    big.count = 1;
    big.body = OutsideText(QString(20 * 1024 * 1024, u'x'));
    EXPECT_EQ(trayMessageBody(big).size(), 241);

    // The desktop's notification server reads the body as markup: it then shows each text as
    // typed. A balloon of plain labels gets the text itself, cut the same way.
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    for (const QString& text : hostile.texts()) {
        const LocalNotification one{2, OutsideText(text), OutsideText(text), {}, {}, 1};
        QTextDocument read;
        read.setHtml(trayMessageBody(one, true));
        EXPECT_EQ(read.toPlainText(), text);
        EXPECT_EQ(trayMessageBody(one, false), text);
    }
    // A name or a message that hides or reorders characters shows them as markers, and a name
    // keeps to one line.
    for (const QString& text : test::HostileNames::disguised()) {
        SCOPED_TRACE(text.toStdString());
        const LocalNotification one{3, OutsideText(text), OutsideText(text), {}, {}, 1};
        QTextDocument read;
        read.setHtml(trayMessageBody(one, true));
        EXPECT_EQ(test::hiddenCharsIn(read.toPlainText()), QStringList());
        EXPECT_EQ(test::hiddenCharsIn(trayMessageBody(one, false)), QStringList());
        EXPECT_EQ(test::hiddenCharsIn(trayMessageTitle(one)), QStringList());
        EXPECT_FALSE(trayMessageTitle(one).contains(u'\n'));
    }
    EXPECT_EQ(trayMessageBody(n, false), QStringLiteral("<img src=/dev/zero> & %1 (3)"));
    EXPECT_EQ(trayMessageBody(big, false), QString(240, u'x') + QChar(0x2026));
    EXPECT_FALSE(hostile.fifoTouched());
}

} // namespace
} // namespace tallisk

namespace tallisk {
namespace {

QString tableOf(int rows, int columns)
{
    return test::markdownTable(rows, columns);
}

// The rows of the tables a document holds, in order.
QList<int> tableRowsOf(const QTextDocument& doc)
{
    QList<int> rows;
    for (QTextFrame* frame : doc.rootFrame()->childFrames())
        if (auto* table = qobject_cast<QTextTable*>(frame))
            rows << table->rows();
    return rows;
}

// Laid out by no view, as the callers build it; text follows the tables.
std::unique_ptr<InertTextDocument> boundedDocument(const QString& markdown, const QString& note)
{
    auto doc = std::make_unique<InertTextDocument>();
    doc->setDocumentLayout(new SilentTextLayout(doc.get()));
    doc->setBoundedMarkdown(markdown + QStringLiteral("\nafter\n"), QTextDocument::MarkdownDialectGitHub, note);
    EXPECT_TRUE(doc->toPlainText().contains(QLatin1String("after")));
    return doc;
}

// A long table keeps its first rows as a table (fewer when it is wide), and the note stands for
// the rest; what follows the table is still read.
TEST(BoundedMarkdownTest, ALongTableKeepsItsFirstRowsAndANoteForTheRest)
{
    const QString note = QStringLiteral("The rest: not shown.");
    const struct {
        const char* what;
        QString markdown;
        QList<int> tableRows; // the header row included
    } cases[] = {
        {"a table within the bound", tableOf(kMaxMarkdownTableRows, 2), {kMaxMarkdownTableRows + 1}},
        {"2,000 rows", tableOf(2000, 2), {kMaxMarkdownTableRows + 1}},
        {"a wide table", tableOf(1000, 40), {kMaxMarkdownTableCells / 40 + 1}},
        {"two long tables", tableOf(300, 3) + QStringLiteral("\npara\n\n") + tableOf(300, 2), {kMaxMarkdownTableRows + 1, kMaxMarkdownTableRows + 1}},
        {"a quoted table", QStringLiteral("> ") + tableOf(300, 2).replace(u'\n', QStringLiteral("\n> ")), {kMaxMarkdownTableRows + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto doc = boundedDocument(c.markdown, note);
        EXPECT_EQ(tableRowsOf(*doc), c.tableRows);
        const QString text = doc->toPlainText();
        const int kept = c.tableRows.constLast() - 1;
        const bool cut = c.markdown.count(u'\n') > kept + 2 * c.tableRows.size() + 1;
        EXPECT_EQ(text.contains(note), cut);
        EXPECT_TRUE(text.contains(QStringLiteral("x%1").arg(kept - 1)));
        EXPECT_FALSE(text.contains(QStringLiteral("x%1").arg(kept)));
    }
    // A table that gives the reader no text at all, and one whose first rows give none.
    for (const QString& blank : QStringList{QStringLiteral("| | |\n|---|---|\n") + QStringLiteral("| | |\n").repeated(300),
                                 QStringLiteral("para\n\n| a | b |\n|---|---|\n") + QStringLiteral("| | |\n").repeated(100) + tableOf(200, 2).section(u'\n', 2)}) {
        const auto doc = boundedDocument(blank, note);
        EXPECT_EQ(tableRowsOf(*doc), QList<int>{kMaxMarkdownTableRows + 1});
        EXPECT_TRUE(doc->toPlainText().contains(note));
    }
    // A table quoted in a code block is text already.
    const QString fenced = QStringLiteral("~~~\n") + tableOf(500, 2) + QStringLiteral("~~~\n");
    EXPECT_EQ(withLongTablesCut(fenced, QTextDocument::MarkdownDialectGitHub, note), fenced);
}

// Cells cost whatever the rows: a wide table of few lines is cut by its cells, and past the
// text's cells a table keeps its header, or gives way to the note when even that does not fit.
TEST(BoundedMarkdownTest, WideTablesAndManyTablesAreCutByTheirCells)
{
    const QString note = QStringLiteral("The rest: not shown.");
    const struct {
        const char* what;
        QString markdown;
        QList<int> tableRows; // the header row included
        int notes;
    } cases[] = {
        {"47 rows of 128 columns", tableOf(47, 128), {kMaxMarkdownTableCells / 128 + 1}, 1},
        {"40 tables of 500 cells", QString(tableOf(9, 50) + u'\n').repeated(40), {10, 10}, 38},
        {"a table past the budget keeps its header", tableOf(9, 50) + u'\n' + tableOf(9, 60) + u'\n' + tableOf(40, 15) + u'\n' + tableOf(3, 10), {10, 8, 1}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto doc = boundedDocument(c.markdown, note);
        EXPECT_EQ(tableRowsOf(*doc), c.tableRows);
        EXPECT_EQ(doc->toPlainText().count(note), c.notes);
    }
}


// Qt's reader costs the square of one paragraph's pieces: a paragraph of many is split between
// two of them, so no block holds more than a bounded number, and every character still shows.
// A paragraph of few pieces and a preview's own document (a real layout) read as before.
TEST(BoundedMarkdownTest, AParagraphOfManyPiecesIsSplitBetweenThem)
{
    const struct {
        const char* what;
        QString unit;   // repeated 4,000 times
        QString shown;  // what each unit shows
    } cases[] = {
        {"emphasis", QStringLiteral("*q* "), QStringLiteral("q ")},
        {"code spans", QStringLiteral("`q` "), QStringLiteral("q ")},
        {"links", QStringLiteral("[q](b) "), QStringLiteral("q ")},
        {"entities, no space", QStringLiteral("&amp;"), QStringLiteral("&")},
        {"escapes", QStringLiteral("\\*q\\* "), QStringLiteral("*q* ")},
        {"one line per word", QStringLiteral("q\n"), QStringLiteral("q ")},
        {"a tight list item", QStringLiteral("*q* "), QStringLiteral("q ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString body = c.unit.repeated(4000);
        const bool listed = QByteArray(c.what).startsWith("a tight list");
        const auto doc = boundedDocument((listed ? QStringLiteral("- ") : QString()) + body, QStringLiteral("note"));
        int fragments = 0;
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            int inBlock = 0;
            for (auto it = block.begin(); !it.atEnd(); ++it)
                ++inBlock;
            fragments = std::max(fragments, inBlock);
        }
        EXPECT_LE(fragments, kMaxMarkdownInlinePieces);
        QString shown = doc->toPlainText();
        shown.remove(u'\n').remove(QChar::ParagraphSeparator).remove(QChar::LineSeparator);
        EXPECT_EQ(shown.count(c.shown.trimmed()), 4000) << shown.left(200).toStdString();
    }
    const QString few = QStringLiteral("*a* ").repeated(20);
    EXPECT_EQ(withCrowdedParagraphsSplit(few, QTextDocument::MarkdownDialectGitHub), few);
    // Cells are not split: that would end their table.
    const QString cells = QStringLiteral("| a | b |\n|---|---|\n| ") + QStringLiteral("*a* ").repeated(300) + QStringLiteral(" | b |\n");
    EXPECT_EQ(withCrowdedParagraphsSplit(cells, QTextDocument::MarkdownDialectGitHub), cells);
}

} // namespace
} // namespace tallisk
