#include "app/coding/viewers/cc_docx_reader.h"
#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/coding/tabs/cc_tab_bar.h"
#include "app/coding/viewers/cc_tab_content_docx.h"
#include "app/coding/tabs/cc_tab_content_factory.h"
#include "app/coding/viewers/cc_tab_content_image.h"
#include "app/coding/viewers/cc_tab_content_markdown.h"
#include "app/coding/viewers/cc_tab_content_pdf.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "platform/outside_text.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/test_images.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_decode.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtGui/QImageReader>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextBrowser>
#include <QtPdfWidgets/QPdfView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTreeWidget>

namespace tallisk {
namespace {

using test::waitUntil;

// Every screen of the workspace that shows a name, a path or a document from outside, given
// the hostile set: what it draws is the text as it is, the watched FIFO is never opened, and
// the event loop keeps turning.
class HostileContentTest : public test::CodingFixture {
protected:
    std::unique_ptr<QWidget> window = test::makeWindow(900, 600);
    std::unique_ptr<test::WatchedFifo> fifo;
    test::HostileNames names;
    std::unique_ptr<test::ScopedCurrentDir> cwd;

    void SetUp() override
    {
        CodingFixture::SetUp();
        fifo = std::make_unique<test::WatchedFifo>(QDir(projectA.path()).filePath(QStringLiteral("w.fifo")));
        ASSERT_TRUE(fifo->created());
        names = {fifo->path(), writeFile(QStringLiteral("red.png"), test::pngBytes(4, 4, Qt::red))};
        // Markup's relative image names ("<img src=w.fifo>") resolve against the working folder.
        cwd = std::make_unique<test::ScopedCurrentDir>(projectA.path());
    }
    void TearDown() override
    {
        EXPECT_FALSE(fifo->touched()) << "the FIFO was opened";
        cwd.reset();
    }
    template <class V>
    V* viewer(TabKind kind, const QString& path)
    {
        return showViewer<V>(kind, path, window.get());
    }
    // Shows explorer over project A with its rows listed down to first.
    bool listProject(CcExplorerTree& explorer, const QString& first)
    {
        explorer.resize(400, 500);
        explorer.show();
        explorer.setFolders(projectA.path(), {});
        if (!waitUntil([&] { return explorer.itemFor(first) != nullptr || explorer.itemFor(projectA.path()) != nullptr; }))
            return false;
        if (!explorer.itemFor(first))
            explorer.tapRow(explorer.itemFor(projectA.path()));
        return waitUntil([&] { return explorer.itemFor(first) != nullptr; });
    }
    // Shows bar with a tab open for each of paths.
    bool showTabs(CcTabBar& bar, const QStringList& paths)
    {
        bar.resize(900, CcTabBar::kHeight);
        bar.show();
        for (const QString& path : paths)
            tabs().openTab(test::fileTab(path), true);
        return waitUntil([&] {
            return !tabs().value().tabs.isEmpty()
                && bar.findChildren<QWidget*>(QRegularExpression(QStringLiteral("^tab:"))).size() == tabs().value().tabs.size();
        });
    }
    // A tooltip wraps where it is too wide: compared without its line breaks and spaces.
    static QString unwrapped(QString text) { return text.remove(u'\n').remove(u' '); }
    static QString shown(QWidget* w)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return test::drawnText(w);
    }
};

TEST_F(HostileContentTest, ExplorerRowsTabsAndTheProjectHeaderShowNamesAsTheyAre)
{
    test::EventLoopChecker loop;
    QStringList paths;
    for (const QString& name : names.fileNames())
        paths << writeFile(name, "x");

    CcExplorerTree explorer(*container, window.get());
    ASSERT_TRUE(listProject(explorer, paths.first()));
    QTreeWidget* rows = explorer.view();
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        QTreeWidgetItem* item = explorer.itemFor(path);
        ASSERT_NE(item, nullptr);
        rows->scrollToItem(item);
        const QRect rect = rows->visualItemRect(item);
        EXPECT_TRUE(shown(rows->viewport()).contains(QFileInfo(path).fileName()));
        EXPECT_EQ(unwrapped(test::shownToolTip(rows->viewport(), rect.center())), unwrapped(path));
    }
    EXPECT_EQ(test::labelsReadingMarkup(&explorer, names.texts()), QStringList());

    restoredTabs();
    CcTabBar bar(*container, window.get());
    ASSERT_TRUE(showTabs(bar, paths));
    for (const TabItem& tab : tabs().value().tabs) {
        SCOPED_TRACE(tab.filePath.toStdString());
        auto* view = bar.findChild<QWidget*>(QStringLiteral("tab:") + tab.id);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(unwrapped(test::shownToolTip(view, view->rect().center())), unwrapped(tab.filePath));
    }

    CcProjectSwitcherHeader header(false, window.get());
    header.resize(880, 45);
    header.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); // the name is cut to the label's width
    for (const QString& name : names.texts()) {
        SCOPED_TRACE(name.toStdString());
        header.setProject(OutsideText(name), false);
        EXPECT_TRUE(shown(&header).contains(name)) << shown(&header).toStdString();
        auto* label = header.findChild<QWidget*>(QStringLiteral("projectHeaderName"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(unwrapped(test::shownToolTip(label, label->rect().center())), unwrapped(name));
        EXPECT_EQ(test::labelsReadingMarkup(&header, {name}), QStringList());
    }
    loop.verify("showing hostile names");
}

// Names made to read as something else (an override that turns ".exe" into ".pdf", zero-width
// characters inside a familiar name, a line break, an isolate) show their controls as markers in
// the explorer, the tabs and the project header, and a project name of 10,000 characters shows
// its start without holding the loop.
TEST_F(HostileContentTest, NamesThatHideOrReorderTheirCharactersShowThemAsMarkers)
{
    test::EventLoopChecker loop;
    const QStringList disguised{QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("pay\u200Bpal\uFEFF.txt"),
                                QStringLiteral("two\nlines.md"), QStringLiteral("\u2067x\u2069\u200F.sh")};
    QStringList paths;
    for (const QString& name : disguised)
        paths << writeFile(name, "x");

    CcExplorerTree explorer(*container, window.get());
    ASSERT_TRUE(listProject(explorer, paths.first()));
    QTreeWidget* rows = explorer.view();
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        QTreeWidgetItem* item = explorer.itemFor(path);
        ASSERT_NE(item, nullptr);
        rows->scrollToItem(item);
        const QString seen = shown(rows->viewport()) + test::shownToolTip(rows->viewport(), rows->visualItemRect(item).center());
        EXPECT_EQ(test::hiddenCharsIn(seen), QStringList()) << seen.toStdString();
        EXPECT_TRUE(seen.contains(displayText(outsideFileName(path)))) << seen.toStdString();
    }

    restoredTabs();
    CcTabBar bar(*container, window.get());
    ASSERT_TRUE(showTabs(bar, paths));
    for (const TabItem& tab : tabs().value().tabs) {
        SCOPED_TRACE(tab.filePath.toStdString());
        auto* view = bar.findChild<QWidget*>(QStringLiteral("tab:") + tab.id);
        ASSERT_NE(view, nullptr);
        const QString seen = shown(view) + test::shownToolTip(view, view->rect().center());
        EXPECT_EQ(test::hiddenCharsIn(seen), QStringList()) << seen.toStdString();
        EXPECT_FALSE(shown(view).isEmpty());
    }

    CcProjectSwitcherHeader header(false, window.get());
    header.resize(880, 45);
    header.show();
    for (const QString& name : disguised + QStringList{QString(10000, QChar(0x202E)), QStringLiteral("w").repeated(10000)}) {
        SCOPED_TRACE(name.left(40).toStdString());
        header.setProject(OutsideText(name), false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* label = header.findChild<QWidget*>(QStringLiteral("projectHeaderName"));
        ASSERT_NE(label, nullptr);
        const QString seen = shown(&header) + test::shownToolTip(label, label->rect().center());
        EXPECT_EQ(test::hiddenCharsIn(seen), QStringList()) << seen.left(400).toStdString();
        EXPECT_LE(seen.size(), 2 * kOutsideTextMaxChars + 2);
    }
    loop.verify("showing disguised names");
}

TEST_F(HostileContentTest, TheMarkdownPreviewShowsOnlyRegularImagesOfItsOwnFolder)
{
    const QString docs = QDir(projectA.path()).filePath(QStringLiteral("docs"));
    QDir().mkpath(docs);
    test::WatchedFifo inner(QDir(docs).filePath(QStringLiteral("in.fifo")));
    ASSERT_TRUE(inner.created());
    writeFile(QStringLiteral("docs/shown.png"), test::pngBytes(8, 8, Qt::green));
    writeFile(QStringLiteral("docs/svg.png"), test::svgNaming(inner.path()));
    QFile::link(QStringLiteral("/dev/zero"), QDir(docs).filePath(QStringLiteral("zero.png")));
    // Each hostile name also as a link's title, which the preview shows as the link's tooltip.
    QByteArray links;
    for (int i = 0; i < names.fileNames().size(); ++i)
        links += "[link" + QByteArray::number(i) + "](other.md \"" + names.fileNames()[i].toUtf8() + "\") ";
    const QString md = writeFile(QStringLiteral("docs/notes.md"),
                                 "# Notes\n\n" + links + "\n\n![fifo](in.fifo) ![up](../w.fifo) ![outside](../red.png) ![zero](/dev/zero) "
                                 "![zero link](zero.png) ![svg](svg.png) ![ok](shown.png)\n\n"
                                 "<img src=\"in.fifo\"> <b>not bold</b> <system-reminder>\n");
    test::EventLoopChecker loop;
    auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
    ASSERT_NE(v->browser(), nullptr);
    v->browser()->grab(); // lays out and paints every image the document names
    QTextDocument* doc = v->browser()->document();
    EXPECT_TRUE(doc->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("shown.png"))).isValid());
    for (const char* name : {"in.fifo", "../w.fifo", "../red.png", "/dev/zero", "zero.png", "svg.png"})
        EXPECT_FALSE(doc->resource(QTextDocument::ImageResource, QUrl(QString::fromLatin1(name))).isValid()) << name;
    EXPECT_EQ(test::placesReadingMarkup(v, names.fileNames()), QStringList());
    for (int i = 0; i < names.fileNames().size(); ++i) {
        const QTextCursor link = doc->find(QStringLiteral("link%1").arg(i));
        ASSERT_FALSE(link.isNull());
        QTextCursor at(doc);
        at.setPosition(link.selectionStart() + 1);
        const QPoint pos = v->browser()->cursorRect(at).center();
        EXPECT_EQ(unwrapped(test::shownToolTip(v->browser()->viewport(), pos)), unwrapped(names.fileNames()[i]));
    }
    loop.verify("the Markdown preview");
    EXPECT_FALSE(inner.touched());
}

// A README of a few hundred bytes that nests tables, or a few levels of them around a long
// cell: those past a small depth or a small size are shown as their text, so laying it out does
// not hold the UI thread; a table of two levels stays.
TEST_F(HostileContentTest, TheMarkdownPreviewShowsDeeplyNestedTablesFlat)
{
    const QByteArray longCell = QByteArray("words in a cell ").repeated(2500);
    const std::pair<int, QByteArray> cases[] = {{50, "deepest"}, {2000, "deepest"}, {4, longCell + "deepest"}};
    for (const auto& [depth, cell] : cases) {
        const QByteArray open = QByteArray("<table><tr><td>a</td><td>").repeated(depth);
        const QByteArray close = QByteArray("</td></tr></table>").repeated(depth);
        const QString md = writeFile(QStringLiteral("nested%1.md").arg(depth),
                                     "# Tables\n\n<table><tr><td>outer<table><tr><td>inner</td></tr></table></td></tr></table>\n\n" + open
                                         + cell + close + "\n\nafter\n");
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
        ASSERT_NE(v->browser(), nullptr);
        v->browser()->grab();
        loop.verify("a Markdown preview of nested tables");
        QTextDocument* doc = v->browser()->document();
        const QString text = doc->toPlainText();
        for (const char* word : {"outer", "inner", "deepest", "after"})
            EXPECT_TRUE(text.contains(QLatin1String(word))) << depth << " " << word;
        int deepest = 0;
        std::vector<std::pair<QTextFrame*, int>> frames{{doc->rootFrame(), 0}};
        while (!frames.empty()) {
            const auto [frame, level] = frames.back();
            frames.pop_back();
            deepest = std::max(deepest, level);
            for (QTextFrame* child : frame->childFrames())
                frames.push_back({child, level + (qobject_cast<QTextTable*>(child) ? 1 : 0)});
        }
        EXPECT_GE(deepest, 2) << depth;
        EXPECT_LE(deepest, 4) << depth;
    }
}

// Flat HTML tables cost by their cells as Markdown ones do (5,000 rows held the loop 4 s, then
// 1.5 s at each width): they share the document's cells with its Markdown tables and past them
// keep their first rows and the note, and what follows them still shows.
TEST_F(HostileContentTest, TheMarkdownPreviewBoundsTheCellsOfHtmlTables)
{
    const auto htmlTable = [](int rows, int columns, const QByteArray& firstRow = {}) -> QByteArray {
        QByteArray out = "<table>" + firstRow;
        for (int r = 0; r < rows; ++r)
            out += "<tr>" + QByteArray("<td>c</td>").repeated(columns) + "</tr>\n";
        return out + "</table>\n";
    };
    const struct {
        const char* what;
        QByteArray html;
        bool keepsRows = true; // a cell spanning past the budget goes with the rest
    } cases[] = {
        {"1,200 cells", htmlTable(120, 10)},
        {"10,000 cells, long", htmlTable(1000, 10)},
        {"50,000 cells, long", htmlTable(5000, 10)},
        {"50,000 cells, wide", htmlTable(10, 5000)},
        {"50,000 cells on one line", QByteArray(htmlTable(5000, 10)).replace('\n', ' ')},
        {"a row spanning 100,000 columns", htmlTable(20, 1, "<tr><TD COLSPAN=\"100000\">x</td></tr>"), false},
        {"cells past the rows of a rowspan", htmlTable(1, 2, "<tr><td rowspan='100000'>x</td></tr>"), false},
        {"900 cells, then a Markdown table", htmlTable(90, 10) + "\n" + test::markdownTable(20, 10).toUtf8()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString md = writeFile(QStringLiteral("htmltable.md"), "# Tables\n\n" + c.html + "\n\nafter the table\n");
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
        ASSERT_NE(v->browser(), nullptr);
        v->browser()->grab();
        v->browser()->resize(500, 400);
        v->browser()->grab();
        loop.verify(c.what);
        QTextDocument* doc = v->browser()->document();
        qsizetype cells = 0;
        std::vector<QTextFrame*> frames{doc->rootFrame()};
        while (!frames.empty()) {
            QTextFrame* frame = frames.back();
            frames.pop_back();
            if (auto* t = qobject_cast<QTextTable*>(frame))
                cells += qsizetype(t->rows()) * t->columns();
            for (QTextFrame* child : frame->childFrames())
                frames.push_back(child);
        }
        EXPECT_EQ(cells > 0, c.keepsRows);
        EXPECT_LE(cells, kMaxMarkdownDocumentCells);
        const QString text = doc->toPlainText();
        EXPECT_TRUE(text.contains(longMarkdownTableNote()));
        EXPECT_TRUE(text.contains(QLatin1String("after the table")));
        delete v;
    }
}

// One line is one paragraph, which the view lays out whole at each width it is given: a line of
// 50 KB, of words or of one token, opens and resizes with the loop turning and shows all of it.
TEST_F(HostileContentTest, TheMarkdownPreviewLaysOutALongLineWithTheLoopTurning)
{
    const std::pair<const char*, QByteArray> cases[] = {
        {"words", QByteArray("a few words ").repeated(4200) + "end"},
        {"one token", QByteArray(50000, 'x') + " end"},
    };
    for (const auto& [what, line] : cases) {
        const QString md = writeFile(QStringLiteral("long-%1.md").arg(QLatin1String(what).size()), "# Long\n\n" + line + "\n");
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000)) << what;
        ASSERT_NE(v->browser(), nullptr);
        v->browser()->grab();
        window->resize(600, 500);
        v->browser()->grab();
        loop.verify(what);
        EXPECT_EQ(v->browser()->document()->toPlainText().remove(u'\n').count(u'x'), line.count('x')) << what;
        EXPECT_TRUE(v->browser()->document()->toPlainText().endsWith(QLatin1String("end"))) << what;
        delete v;
    }
}

// HTML in Markdown nested far past any budget, in each tokenizer state: the preview loads, with
// the loop turning, and shows the innermost text.
TEST_F(HostileContentTest, TheMarkdownPreviewTakesHtmlNestedInEveryTokenizerState)
{
    int i = 0;
    for (const auto& c : test::htmlNestingInEveryTokenizerState(20000)) {
        const QString md = writeFile(QStringLiteral("deep%1.md").arg(i++), "# Deep\n\n" + c.html.toUtf8() + "\n");
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000)) << c.name;
        if (v->browser())
            v->browser()->grab();
        loop.verify(c.name);
        delete v;
    }
}

// The HTML importer's cost grows with the square of one line's nesting: a README of 1.5 MB whose
// one line nests 300,000 elements loads and shows its text, and the lines within the budget
// keep their markup.
TEST_F(HostileContentTest, TheMarkdownPreviewBoundsALineOfHtmlNestedDeep)
{
    const QString md = writeFile(QStringLiteral("deepline.md"), "# Deep\n\n<p><b>kept</b></p>\n\n" + QByteArray("<div>").repeated(300000) + "bottom\n");
    auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
    ASSERT_NE(v->browser(), nullptr);
    QTextDocument* doc = v->browser()->document();
    EXPECT_TRUE(doc->toPlainText().contains(QLatin1String("bottom")));
    const QTextCursor kept = doc->find(QStringLiteral("kept"));
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(kept.charFormat().fontWeight(), QFont::Bold);
}

// Qt's HTML parser closes an element only at its end tag, so elements HTML5 closes by
// themselves (options, headings, list items, cells, bodies) nest in it, at a cost that grows
// with the square of their depth (50,000 options took 9.6 s). What reaches it of such a line is
// its text; a long line of closed elements keeps its markup.
TEST_F(HostileContentTest, TheMarkdownPreviewBoundsHtmlAsQtsParserNestsIt)
{
    const auto tagsIn = [](const QString& line) { return line.count(QRegularExpression(QStringLiteral("<[a-zA-Z]"))); };
    const char* tags[] = {"option", "h1", "h6", "li", "td", "body", "p", "dd"};
    int i = 0;
    for (const char* tag : tags) {
        SCOPED_TRACE(tag);
        const QString line = QStringLiteral("<%1>x").arg(QLatin1String(tag)).repeated(50000) + QStringLiteral("bottom");
        EXPECT_EQ(tagsIn(withDeepHtmlBounded(QStringLiteral("# Deep\n\n") + line + u'\n')), 0);
        const QString md = writeFile(QStringLiteral("open%1.md").arg(i++), ("# Deep\n\n" + line + u'\n').toUtf8());
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
        ASSERT_NE(v->browser(), nullptr);
        EXPECT_TRUE(v->browser()->document()->toPlainText().contains(QLatin1String("bottom")));
        loop.verify(tag);
        delete v;
    }
    const QString closed = QStringLiteral("<b>x</b> <option>y</option> <li>z</li>").repeated(2000);
    EXPECT_EQ(withDeepHtmlBounded(closed), closed);
}

// The HTML is judged as the Markdown reader forms it: after lines that look like a fence to a
// loose reading and are none, with each way of ending lines, and over an HTML block of many
// lines, which Qt's importer takes whole. Each preview shows the items' text.
TEST_F(HostileContentTest, TheMarkdownPreviewBoundsHtmlBlocksAsTheMarkdownReaderFormsThem)
{
    const QString deepLine = QStringLiteral("<div>") + QStringLiteral("<li>x").repeated(20000) + QStringLiteral("</div>\n");
    const QString itemLines = QStringLiteral("<div>\n") + QStringLiteral("<li>x\n").repeated(5000) + QStringLiteral("</div>\n");
    const struct {
        const char* what;
        QString end;
        QString before;
    } prefixes[] = {
        {"LF", QStringLiteral("\n"), {}},
        {"CR", QStringLiteral("\r"), {}},
        {"CRLF", QStringLiteral("\r\n"), {}},
        {"an indented fence", QStringLiteral("\n"), QStringLiteral("text\n\n    ```\n\n")},
        {"a backtick in a backtick fence's info", QStringLiteral("\n"), QStringLiteral("```x`y\n\n")},
    };
    int i = 0;
    for (const auto& prefix : prefixes) {
        for (const QString& html : {deepLine, itemLines}) {
            SCOPED_TRACE(std::string(prefix.what) + (html == deepLine ? ", one line" : ", a line per item"));
            const QString text = QString(QStringLiteral("# Items\n\n") + prefix.before + html + QStringLiteral("\nbottom\n")).replace(u'\n', prefix.end);
            const QString md = writeFile(QStringLiteral("items%1.md").arg(i++), text.toUtf8());
            test::EventLoopChecker loop;
            auto* v = viewer<CcTabContentMarkdown>(TabKind::markdown, md);
            ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
            ASSERT_NE(v->browser(), nullptr);
            const QString shown = v->browser()->document()->toPlainText();
            EXPECT_GE(shown.count(u'x'), 5000);
            EXPECT_TRUE(shown.contains(QLatin1String("bottom")));
            loop.verify(prefix.what);
            delete v;
        }
    }
}

// Qt's importer gathers inline HTML across lines and paragraphs until its count of tags is
// back to zero: one open <span> would hide the rest of a README, and many would cost the square
// of their number. HTML that does not close within its paragraph shows as its text; HTML that
// does keeps its markup.
TEST_F(HostileContentTest, TheMarkdownPreviewJudgesInlineHtmlOverItsParagraph)
{
    const auto preview = [&](const QString& text) {
        return std::unique_ptr<QTextDocument>(markdownPreviewDocument(text, QDir(projectA.path()).filePath(QStringLiteral("inline.md")), QStringLiteral("cut")));
    };
    const struct {
        const char* what;
        QString text;
        const char* bold; // text that keeps its bold markup, if any
    } cases[] = {
        {"an open span", QStringLiteral("a <span>x\n\n# Heading after\n\nrest of the document\n"), nullptr},
        {"a close with no open", QStringLiteral("a </span>x\n\n# Heading after\n\nrest of the document\n"), nullptr},
        {"an open span in a list item", QStringLiteral("- a <span>x\n\n# Heading after\n\nrest of the document\n"), nullptr},
        {"a span closed on the paragraph's next line", QStringLiteral("a <b>x\ny</b> z\n\n# Heading after\n\nrest of the document\n"), "x"},
        {"a close hidden in a code span", QStringLiteral("`</b>` a <b>x\n\n# Heading after\n\nrest of the document\n"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto doc = preview(c.text);
        const QString shown = doc->toPlainText();
        EXPECT_TRUE(shown.contains(QLatin1String("rest of the document"))) << shown.toStdString();
        const QTextCursor heading = doc->find(QStringLiteral("Heading after"));
        ASSERT_FALSE(heading.isNull());
        EXPECT_EQ(heading.block().blockFormat().headingLevel(), 1);
        if (c.bold) {
            const QTextCursor bold = doc->find(QLatin1String(c.bold));
            ASSERT_FALSE(bold.isNull());
            EXPECT_EQ(bold.charFormat().fontWeight(), QFont::Bold);
        }
    }
    // A paragraph each of an open span: built in time that grows with their number.
    QElapsedTimer timer;
    timer.start();
    const auto doc = preview(QStringLiteral("a <span>x\n\n").repeated(32000) + QStringLiteral("bottom\n"));
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(doc->toPlainText().contains(QLatin1String("bottom")));
    EXPECT_EQ(doc->toPlainText().count(u'x'), 32000);
}

TEST_F(HostileContentTest, ImagesDecodeByWhatTheyAreNotByTheirNameAndWithinTheirOwnLimit)
{
    const QString svgPng = writeFile(QStringLiteral("svg.png"), test::svgNaming(fifo->path()));
    // SVG content under a raster name is not a raster image.
    EXPECT_THROW(decodeImageBytes(test::svgNaming(fifo->path()), false), std::exception);
    // Inline SVG inside an SVG (declared as SVG, or disguised as PNG) never reaches a reader.
    for (const QByteArray& media : {QByteArray("image/svg+xml"), QByteArray("image/png")}) {
        SCOPED_TRACE(media.toStdString());
        const QByteArray svg = test::svgWithNestedSvg(fifo->path(), media);
        EXPECT_FALSE(svgWithoutOutsideReferences(QString::fromUtf8(svg)).contains(QStringLiteral("data:")));
        const DecodedImage decoded = decodeImageBytes(svg, true);
        EXPECT_TRUE(decoded.svg);
    }
    const QByteArray inlinePng = "<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"data:image/png;base64,"
        + test::pngBytes(2, 2, Qt::red).toBase64() + "\"/></svg>";
    EXPECT_TRUE(svgWithoutOutsideReferences(QString::fromUtf8(inlinePng)).contains(QStringLiteral("data:image/png")));

    // The viewer keeps the one image budget: a 12,000² file holds no more than any other image.
    const QByteArray big = test::greyPng(12000, 12000);
    const DecodedImage decoded = decodeImageBytes(big, false);
    EXPECT_EQ(decoded.displaySize, QSizeF(12000, 12000));
    EXPECT_LE(qint64(decoded.image.width()) * decoded.image.height(), kImageMaxDecodedPixels);

    test::EventLoopChecker loop;
    auto* v = viewer<CcTabContentImage>(TabKind::image, svgPng);
    ASSERT_TRUE(waitUntil([&] { return v->loadsDone() > 0; }));
    EXPECT_EQ(v->errorText(), I(QStringLiteral("An error occurred while loading the image.")));
    loop.verify("the image viewer");
}

// An internal entity carries markup that the renderer's XML reader expands, so a link spelled
// with a character reference inside one is met only after expansion. Each drawing decodes at
// once, opens no file (the FIFO stays closed, no red from red.png), and an inline raster still
// goes through the one decoder.
TEST_F(HostileContentTest, SvgLinksAreJudgedAfterEntitiesAreExpanded)
{
    // The renderer opens a link as a local path.
    const QByteArray fifoPath = QFile::encodeName(fifo->path());
    const QByteArray redPath = QFile::encodeName(names.imagePath);
    const QByteArray png = "data:image/png;base64," + test::pngBytes(2, 2, Qt::green).toBase64();
    const auto inEntity = [](const QByteArray& attribute) -> QByteArray {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY e '<image xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
               "width=\"40\" height=\"40\" "
            + attribute + "/>'>]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"40\" height=\"40\">&e;</svg>";
    };
    const auto plainImage = [](const QByteArray& href) -> QByteArray {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40\" height=\"40\">"
               "<image width=\"40\" height=\"40\" xlink:href=\""
            + href + "\"/></svg>";
    };
    const struct {
        const char* name;
        QByteArray svg;
        bool fitsInline;
    } cases[] = {
        {"entity, href spelled by reference, to a FIFO", inEntity("xlink:hr&#x65;f=\"" + fifoPath + "\""), false},
        {"entity, href spelled by reference, to a file", inEntity("xlink:hr&#101;f=\"" + redPath + "\""), false},
        {"entity, nested SVG naming the FIFO", inEntity("hr&#x65;f=\"data:image/svg+xml;base64," + test::svgNaming(fifo->path()).toBase64() + "\""), false},
        {"entity, inline PNG", inEntity("xlink:hr&#x65;f=\"" + png + "\""), true},
        {"value spelled by references", plainImage("&#x2f;" + redPath.mid(1)), false},
        {"plain href to a file", plainImage(redPath), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fitted = 0;
        svgWithoutOutsideReferences(QString::fromUtf8(c.svg), [&](const QString& url) { ++fitted; return url; });
        EXPECT_EQ(fitted, c.fitsInline ? 1 : 0);
        QElapsedTimer clock;
        clock.start();
        const DecodedImage decoded = decodeImageBytes(c.svg, true);
        EXPECT_LT(clock.elapsed(), 5000);
        QImage drawn(40, 40, QImage::Format_ARGB32);
        drawn.fill(Qt::transparent);
        QPainter(&drawn).drawPicture(0, 0, decoded.picture);
        bool red = false;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                red = red || drawn.pixelColor(x, y) == QColor(Qt::red);
        EXPECT_FALSE(red) << "red.png was drawn";
        EXPECT_FALSE(fifo->touched()) << "the FIFO was opened";
    }
}

// Small files that declare huge canvases: a page of forty 5,700² stills holds what its pixel
// budget allows, and a GIF of 8,000 × 4,000 with 3,000 frames and no delay shows as a still.
TEST_F(HostileContentTest, PixelBombsShowWithinTheirBudgetWithTheLoopTurning)
{
    const QByteArray still = test::greyPng(5700, 5700);
    QByteArray md = "# Pictures\n\n";
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("pics/p%1.png").arg(i);
        writeFile(name, still);
        md += "![p](" + name.toUtf8() + ") ";
    }
    const QString page = writeFile(QStringLiteral("pictures.md"), md);
    const QString gif = writeFile(QStringLiteral("spin.gif"), test::animatedGif(8000, 4000, 3000, 0));

    test::EventLoopChecker loop;
    auto* preview = viewer<CcTabContentMarkdown>(TabKind::markdown, page);
    ASSERT_TRUE(waitUntil([&] { return preview->isLoaded(); }, 60000));
    ASSERT_NE(preview->browser(), nullptr);
    preview->browser()->grab();
    qint64 held = 0;
    for (int i = 0; i < 40; ++i) {
        const QVariant image = preview->browser()->document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("pics/p%1.png").arg(i)));
        held += image.value<QImage>().sizeInBytes();
    }
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 128LL * 1024 * 1024) << "the page's images together";

    auto* v = viewer<CcTabContentImage>(TabKind::image, gif);
    ASSERT_TRUE(waitUntil([&] { return v->loadsDone() > 0; }, 60000));
    ASSERT_EQ(v->display(), CcTabContentImage::Display::shown);
    EXPECT_EQ(v->image()->displaySize, QSizeF(8000, 4000));
    ASSERT_EQ(v->image()->frames.size(), 1);
    EXPECT_LE(v->image()->frames.first().sizeInBytes(), 64LL * 1024 * 1024);
    for (int i = 0; i < 5; ++i)
        v->viewport()->grab();
    EXPECT_EQ(v->frameShown(), 0);

    // Played on request, its frames are decoded one at a time off the UI thread and only the
    // one on screen is held.
    auto* play = v->findChild<QPushButton*>(QStringLiteral("playAnimation"));
    ASSERT_NE(play, nullptr) << "a still of an animation offers to play it";
    EXPECT_EQ(play->text(), I(QStringLiteral("Play animation")));
    play->click();
    EXPECT_EQ(play->text(), I(QStringLiteral("Pause animation")));
    ASSERT_TRUE(waitUntil([&] { return v->frameShown() >= 3; }, 60000));
    EXPECT_EQ(v->image()->frames.size(), 1);
    v->viewport()->grab();
    play->click();
    EXPECT_EQ(play->text(), I(QStringLiteral("Play animation")));
    loop.verify("the Markdown preview and the image viewer");
}

// A few kilobytes of zipped rows lay out as thousands of cells (5,000 rows of ten held the UI
// thread 4 s): the document's tables keep the rows that fit its cells, and the note the rest.
TEST_F(HostileContentTest, TheDocxViewerBoundsTheCellsOfItsTables)
{
    const struct {
        const char* what;
        QList<std::pair<int, int>> tables;
    } cases[] = {
        {"1,200 cells", {{120, 10}}},
        {"10,000 cells, long", {{1000, 10}}},
        {"50,000 cells, long", {{5000, 10}}},
        {"50,000 cells, wide", {{10, 5000}}},
        {"a short row, then a wide one", {{1, 1}, {1, 5000}}},
        {"many small tables", QList<std::pair<int, int>>(200, {5, 5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = writeFile(QStringLiteral("tables.docx"), test::docxTables(c.tables));
        test::EventLoopChecker loop;
        auto* v = viewer<CcTabContentDocx>(TabKind::docx, path);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 60000));
        ASSERT_NE(v->browser(), nullptr);
        v->browser()->grab();
        v->setZoom(1.5);
        v->browser()->grab();
        loop.verify(c.what);
        qsizetype cells = 0;
        for (QTextFrame* frame : v->browser()->document()->rootFrame()->childFrames())
            if (auto* t = qobject_cast<QTextTable*>(frame))
                cells += qsizetype(t->rows()) * t->columns();
        EXPECT_GT(cells, 0);
        EXPECT_LE(cells, kDocxMaxCells);
        const QString text = v->browser()->document()->toPlainText();
        EXPECT_TRUE(text.contains(longMarkdownTableNote()));
        EXPECT_TRUE(text.contains(QLatin1String("after the tables")));
        delete v;
    }
}

TEST_F(HostileContentTest, DocumentsThatExpandOrLoopStopWithAClearMessage)
{
    const QByteArray bomb = test::docxEntityBomb();
    EXPECT_LT(bomb.size(), 4096);
    // Half a megabyte whose one page draws 21 MB of operations; made before the loop is watched.
    const QByteArray contentBomb = test::pdfDrawingBomb(1, 3'000'000);
    try {
        readDocx(bomb);
        ADD_FAILURE() << "the entity bomb was read";
    } catch (const DocxError& e) {
        EXPECT_STREQ(e.what(), "The document declares entities of its own");
    }
    test::EventLoopChecker loop;
    auto* docx = viewer<CcTabContentDocx>(TabKind::docx, writeFile(QStringLiteral("bomb.docx"), bomb));
    ASSERT_TRUE(waitUntil([&] { return docx->isLoaded(); }));
    ASSERT_TRUE(docx->messageText().has_value());
    EXPECT_TRUE(docx->messageText()->contains(I(QStringLiteral("The document declares entities of its own")))) << docx->messageText()->toStdString();

    // The PDF library cannot be stopped inside a page tree that holds itself or multiplies:
    // such a file is refused before it reaches the library, and no load is left running.
    const struct {
        const char* name;
        QByteArray pdf;
        QString message;
    } pdfs[] = {
        {"cyclic.pdf", test::cyclicPdf(), I(QStringLiteral("The document's page tree contains itself"))},
        {"stream.pdf", test::cyclicPdfInObjectStream(), I(QStringLiteral("The document's page tree contains itself"))},
        {"lattice.pdf", test::pdfPageLattice(60), I(QStringLiteral("The document lists too many pages"))},
        {"content.pdf", contentBomb, I(QStringLiteral("The document's content is too large once decompressed"))},
        // Its one page is kept in a stream whose encoding the walk does not read.
        {"unread.pdf",
         test::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] >>",
                      "<< /Type /ObjStm /N 1 /First 4 /Filter /LZWDecode /Length 3 >>\nstream\nabc\nendstream"}),
         I(QStringLiteral("The document's page tree cannot be read"))},
    };
    window->show();
    for (const auto& c : pdfs) {
        SCOPED_TRACE(c.name);
        auto* pdf = viewer<CcTabContentPdf>(TabKind::pdf, writeFile(QString::fromLatin1(c.name), c.pdf));
        ASSERT_TRUE(waitUntil([&] { return pdf->isLoaded(); }, 30000));
        QCoreApplication::sendPostedEvents(); // the message shows on the next turn
        ASSERT_TRUE(pdf->errorText().has_value());
        EXPECT_TRUE(pdf->errorText()->contains(c.message)) << pdf->errorText()->toStdString();
        EXPECT_TRUE(shown(pdf).contains(c.message)) << shown(pdf).toStdString();
    }
    auto* fifoPdf = viewer<CcTabContentPdf>(TabKind::pdf, fifo->path());
    ASSERT_TRUE(waitUntil([&] { return fifoPdf->isLoaded(); }));
    EXPECT_TRUE(fifoPdf->errorText().has_value());
    EXPECT_TRUE(waitUntil([] { return CcTabContentPdf::runningLoads() == 0; }, 30000)) << "a load still runs";
    loop.verify("the document viewers");
}

// A load still looking at its file ends when its view closes, and quitting (which stops every
// load) waits until none runs; a stopped load shows nothing and loads no document.
TEST_F(HostileContentTest, PdfLoadsEndWhenTheirViewClosesAndWhenTheApplicationQuits)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    QByteArray kids;
    constexpr int kPages = 400000; // a walk of some hundred milliseconds, a load by the library of seconds
    for (int i = 0; i < kPages; ++i) {
        kids += QByteArray::number(3 + i) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(kPages) + " >>";
    const QString big = writeFile(QStringLiteral("big.pdf"), test::pdfOf(objects));
    objects.clear();
    CcTabContentPdf::setLoadLimitMs(600000);
    struct RestoreLimit {
        ~RestoreLimit() { CcTabContentPdf::setLoadLimitMs(CcTabContentPdf::kDefaultLoadLimitMs); }
    } restoreLimit;
    {
        test::EventLoopChecker loop;
        delete viewer<CcTabContentPdf>(TabKind::pdf, big);
        EXPECT_TRUE(waitUntil([] { return CcTabContentPdf::runningLoads() == 0; }, 30000)) << "the closed view's load still runs";
        loop.verify("closing a PDF view while it loads");
    }

    // Quitting holds the loop while it waits for the loads it stopped.
    auto* pdf = viewer<CcTabContentPdf>(TabKind::pdf, big);
    ASSERT_EQ(CcTabContentPdf::runningLoads(), 1);
    EXPECT_TRUE(CcTabContentPdf::stopLoads(std::chrono::seconds(30)));
    EXPECT_EQ(CcTabContentPdf::runningLoads(), 0);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(pdf->isLoaded());
    EXPECT_EQ(pdf->document(), nullptr);
    EXPECT_FALSE(pdf->errorText().has_value());
}

// A page within the budget still takes seconds to render, and a render cannot be stopped: closing
// its view keeps the loop turning, and the view goes once its render is done.
TEST_F(HostileContentTest, APdfViewClosedWhileItRendersLetsTheLoopTurn)
{
    const QString slow = writeFile(QStringLiteral("slow.pdf"), test::pdfDrawingBomb(1, 500'000));
    const auto views = [] {
        int n = 0;
        for (QWidget* w : QApplication::allWidgets())
            n += qobject_cast<QPdfView*>(w) != nullptr;
        return n;
    };
    window->show();
    auto* pdf = viewer<CcTabContentPdf>(TabKind::pdf, slow);
    ASSERT_TRUE(waitUntil([&] { return pdf->isLoaded(); }, 30000));
    ASSERT_NE(pdf->view(), nullptr) << (pdf->errorText() ? pdf->errorText()->toStdString() : std::string());
    QCoreApplication::sendPostedEvents();
    pdf->view()->viewport()->repaint(); // the page's render is asked for
    {
        test::EventLoopChecker loop;
        delete pdf;
        QCoreApplication::processEvents();
        loop.verify("closing a PDF view while its page renders");
    }
    EXPECT_TRUE(waitUntil([&] { return views() == 0; }, 120000)) << "the closed view is never deleted";
}

} // namespace
} // namespace tallisk
