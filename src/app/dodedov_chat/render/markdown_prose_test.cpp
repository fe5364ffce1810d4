#include "app/dodedov_chat/render/markdown_prose.h"

#include "app/dodedov_chat/render/chat_bubble_content.h"
#include "app/dodedov_chat/render/chat_markdown_view.h"
#include "app/components/app_markdown.h"
#include "app/components/test_drawn_text.h"
#include "platform/outside_text.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace tallisk;

namespace {

// Lays a view out at a width the way a list row would, and returns what it draws.
QString proseShownAt(QWidget* w, int width)
{
    w->resize(width, 10);
    w->resize(width, w->heightForWidth(width) > 0 ? w->heightForWidth(width) : w->sizeHint().height());
    w->show();
    QCoreApplication::processEvents();
    return test::drawnText(w);
}

// Clicks the middle of the first occurrence of text in the view.
void clickText(ChatMarkdownView* view, const QString& text)
{
    QTextCursor c = view->document()->find(text);
    ASSERT_FALSE(c.isNull()) << text.toStdString();
    QTextCursor mid(view->document());
    mid.setPosition((c.selectionStart() + c.selectionEnd()) / 2);
    const QPoint at = view->cursorRect(mid).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
}

} // namespace

TEST(MarkdownProse, PathLinksShowThePathAndOpenTheFile)
{
    QStringList opened;
    ChatLinkHandlers handlers{.openFileInEditor = [&](const QString& p, std::optional<int> l, std::optional<int> c) {
        opened << QStringLiteral("%1:%2:%3").arg(p).arg(l.value_or(-1)).arg(c.value_or(-1));
    }};
    TextBlockRow row(QStringLiteral("See /home/u/app/main.py:12:3 now\nand **more**"), handlers);
    const QString text = proseShownAt(&row, 500);
    // A single line break joins the paragraph; the line suffix lives only in the link.
    EXPECT_EQ(text, QStringLiteral("See /home/u/app/main.py now and more")) << text.toStdString();
    clickText(row.prose()->view(), QStringLiteral("main.py"));
    EXPECT_EQ(opened, QStringList{"/home/u/app/main.py:12:3"});
}

TEST(MarkdownProse, BubbleMarkdownDropsImageMarkersAndFoldsBlanks)
{
    EXPECT_EQ(BubbleMarkdown::prepared(QStringLiteral("look [Image #3]  at   this  \n\n")), QStringLiteral("look at this"));
    QStringList routes;
    BubbleMarkdown md(QStringLiteral("[Image #1] open [the tree](qv:///tree/7)"),
                      {.pushRoute = [&](const QString& r) { routes << r; }});
    EXPECT_EQ(proseShownAt(&md, 400), QStringLiteral("open the tree"));
    clickText(md.view(), QStringLiteral("tree"));
    EXPECT_EQ(routes, QStringList{"/trees/7"});
}

TEST(MarkdownProse, LocalCommandCardShowsItsOutput)
{
    const struct {
        const char* content;
        const char* text;
    } cases[] = {
        {"<local-command-stdout>Set model to **opus**</local-command-stdout>", "Set model to opus"},
        {"<local-command-stdout><persisted-output>saved</persisted-output> rest</local-command-stdout>", "saved"},
        {"plain output", ""},
        {"<local-command-stdout>never closed", ""},
    };
    for (const auto& c : cases) {
        LocalCommandMarkdownCard card(QString::fromUtf8(c.content));
        EXPECT_EQ(proseShownAt(&card, 400), QString::fromUtf8(c.text)) << c.content;
    }
}

TEST(MarkdownProse, BubblesKeepToTheirSideAndWidth)
{
    EXPECT_EQ(ChatBubbleContent::computeMaxWidth(100), 220);
    EXPECT_EQ(ChatBubbleContent::computeMaxWidth(500), 350);
    EXPECT_EQ(ChatBubbleContent::computeMaxWidth(2000), 680);

    for (bool isMe : {true, false}) {
        auto window = std::make_unique<QWidget>();
        window->resize(1200, 800);
        auto* column = new QVBoxLayout(window.get());
        auto* shortText = new ChatBubbleContent(isMe, new BubbleMarkdown(QStringLiteral("hi"), {}));
        auto* longText = new ChatBubbleContent(
            isMe, new BubbleMarkdown(QString::fromUtf8("\xe9\x95\xbf\xe6\x96\x87\xe6\x9c\xac ").repeated(200), {}));
        column->addWidget(shortText);
        column->addWidget(longText);
        column->addStretch();
        window->show();
        QCoreApplication::processEvents();

        const QRect small = shortText->bubble()->geometry(), big = longText->bubble()->geometry();
        EXPECT_LT(small.width(), 120) << isMe;
        EXPECT_EQ(big.width(), 680) << isMe;
        EXPECT_GT(big.height(), 100) << isMe;
        // The user's bubble hugs the right edge, everyone else's the left.
        if (isMe)
            EXPECT_EQ(small.right(), shortText->width() - 1);
        else
            EXPECT_EQ(small.left(), 0);
        EXPECT_EQ(test::drawnText(shortText), QStringLiteral("hi"));
    }
}

TEST(MarkdownProse, AGrowingAnswerParsesOnlyItsLastBlock)
{
    const struct {
        const char* text;
        QStringList blocks;
    } cases[] = {
        {"one", {"one"}},
        {"one\n\ntwo", {"one\n\n", "two"}},
        {"one\n\n", {"one\n\n"}},
        // A blank line inside a fence, or before an indented continuation, ends nothing.
        {"```\na\n\nb\n```\n\nafter", {"```\na\n\nb\n```\n\n", "after"}},
        {"~~~py\nx\n\n", {"~~~py\nx\n\n"}},
        // Only a bare fence of the same character, at least as long and indented at most three
        // spaces, closes one.
        {"```\na\n```js\n\nb\n```\n\nafter", {"```\na\n```js\n\nb\n```\n\n", "after"}},
        {"````\n```\n\nx\n````\n\nafter", {"````\n```\n\nx\n````\n\n", "after"}},
        {"```\n~~~\n\nx\n```\n\nafter", {"```\n~~~\n\nx\n```\n\n", "after"}},
        {"```\nx\n    ```\n\ny", {"```\nx\n    ```\n\ny"}},
        {"```\nx\n   `````  \n\nafter", {"```\nx\n   `````  \n\n", "after"}},
        {"- item\n\n  more of it\n\nnext", {"- item\n\n  more of it\n\n", "next"}},
        // Lines end as the Markdown reader ends them; what it does not read as a fence opens none.
        {"one\r\rtwo\r\n\r\nthree", {"one\r\r", "two\r\n\r\n", "three"}},
        {"```\ra\r\rb\r```\r\rafter", {"```\ra\r\rb\r```\r\r", "after"}},
        {"para\n\n    ```\n\nafter", {"para\n\n    ```\n\n", "after"}},
        {"```x`y\n\nafter", {"```x`y\n\n", "after"}},
        {"", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(completedMarkdownBlocks(QString::fromUtf8(c.text)), c.blocks) << c.text;

    TextBlockRow row(QStringLiteral("# Title"), {});
    proseShownAt(&row, 500);
    QString text = QStringLiteral("# Title");
    QList<QPointer<ChatMarkdownView>> kept;
    for (int part = 1; part <= 30; ++part) {
        text += QStringLiteral("\n\nParagraph %1 with `code` and ü, ").arg(part);
        row.setText(text);
        text += QStringLiteral("more words.");
        row.setText(text);
        if (part == 2)
            for (ChatMarkdownView* v : row.findChildren<ChatMarkdownView*>())
                if (v != row.prose()->view())
                    kept << v;
    }
    EXPECT_EQ(row.prose()->blockViewCount(), 31);
    ASSERT_EQ(kept.size(), 2);
    for (const auto& v : kept) {
        ASSERT_TRUE(v) << "a finished block keeps its view";
    }
    EXPECT_EQ(kept[0]->markdown(), QStringLiteral("# Title\n\n"));
    EXPECT_EQ(row.prose()->view()->markdown(), QString::fromUtf8("Paragraph 30 with `code` and ü, more words."));
    // It reads as the same text shown at once.
    TextBlockRow whole(text, {});
    EXPECT_EQ(proseShownAt(&row, 500), proseShownAt(&whole, 500));

    // Text that is not a growth starts over in one view.
    row.setText(QStringLiteral("Something else"));
    EXPECT_EQ(row.prose()->blockViewCount(), 1);
    EXPECT_EQ(proseShownAt(&row, 500), QStringLiteral("Something else"));
}

// The model's text is text: tags it quotes show as written and images it names are not read.
TEST(MarkdownProse, TheModelsMarkupAndImagesShowAsText)
{
    QTemporaryDir dir;
    test::WatchedFifo fifo(QDir(dir.path()).filePath(QStringLiteral("w.fifo")));
    ASSERT_TRUE(fifo.created());
    const QString answer = QStringLiteral("Before <system-reminder>inside</system-reminder> after.\n\n<system-reminder>\nkept\n</system-reminder>\n\n"
                                          "![pipe](%1) <img src=\"%1\"> <b>not bold</b> ![zero](/dev/zero)\n")
                               .arg(fifo.path());
    test::EventLoopChecker loop;
    MarkdownProse prose(answer, {});
    const QString shown = proseShownAt(&prose, 600);
    EXPECT_TRUE(shown.contains(QStringLiteral("Before <system-reminder>inside</system-reminder> after."))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("kept"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("<b>not bold</b>"))) << shown.toStdString();
    loop.verify("showing the answer");
    EXPECT_FALSE(fifo.touched());
}

// The width a view asks for and its height there come from one layout: the width is what the
// text needs unwrapped (at most the widest view) and the height is what a fresh measure at that
// width gives, whether the text wraps at the widest view or not.
TEST(MarkdownProse, AViewsPreferredSizeIsItsUnwrappedWidthAndTheHeightThere)
{
    const QString cases[] = {
        QStringLiteral("short"),
        QStringLiteral("line one  \nline two, a little longer"),
        QStringLiteral("# Title\n\n- one\n- two\n  1. nested\n\n> quoted `code`"),
        QStringLiteral("- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```"),
        QStringLiteral("before\n\n") + QStringLiteral("word ").repeated(1500),
        QString(3000, u'q'),
    };
    for (const QString& markdown : cases) {
        SCOPED_TRACE(markdown.left(60).toStdString());
        ChatMarkdownView asked;
        asked.setMarkdown(markdown, AppMarkdown::compact());
        const QSize hint = asked.sizeHint();
        ChatMarkdownView measured;
        measured.setMarkdown(markdown, AppMarkdown::compact());
        std::unique_ptr<QTextDocument> unwrapped(InertTextDocument::cloneOf(*measured.document()));
        unwrapped->setTextWidth(-1);
        EXPECT_EQ(hint.width(), std::min(int(std::ceil(unwrapped->idealWidth())) + 1, 4096));
        EXPECT_EQ(hint.height(), measured.heightForWidth(hint.width()));
    }
}

// An answer of one very long token, as the model sometimes writes (a hash, base64, a minified
// line): the bubble measures and draws it without holding the loop for seconds (it held it for
// 18 s), and keeps every character.
TEST(MarkdownProse, AnAnswerOfOneLongTokenShowsWithTheLoopTurning)
{
    const QString token(100000, u'q');
    test::EventLoopChecker loop;
    MarkdownProse prose(QStringLiteral("Here: ") + token + QStringLiteral(" done"), {});
    // As a list row measures and draws it: the height for two widths, then what is on screen.
    for (const int width : {600, 400}) {
        const int height = prose.heightForWidth(width);
        EXPECT_GT(height, 1000) << width;
        prose.resize(width, height);
        QCoreApplication::processEvents();
        QImage screen(width, 400, QImage::Format_ARGB32_Premultiplied);
        prose.render(&screen, QPoint(), QRegion(0, 0, width, 400));
    }
    (void)prose.sizeHint();
    loop.verify("an answer of one long token");
    auto* view = prose.findChild<ChatMarkdownView*>();
    ASSERT_NE(view, nullptr);
    const QString shown = view->document()->toPlainText();
    EXPECT_EQ(shown.count(u'q'), token.size());
    EXPECT_TRUE(shown.endsWith(QLatin1String("done")));
}

// Tables that are short but wide, or many, cost by their cells: a text of them, set whole as a
// reopened conversation sets it, shows the note for what is cut, in the time its cells bound
// (seconds before).
TEST(MarkdownProse, WideAndManyTablesShowWithinTheDocumentsCells)
{
    const auto tableOf = [](int rows, int columns) { return test::markdownTable(rows, columns); };
    const struct {
        const char* what;
        QString markdown;
    } cases[] = {
        {"one table of 47 rows and 300 columns", tableOf(47, 300)},
        {"one table of 47 rows and 128 columns", tableOf(47, 128)},
        {"40 tables of 500 cells", QString(tableOf(9, 50) + u'\n').repeated(40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::EventLoopChecker loop(1000);
        MarkdownProse whole(c.markdown, {});
        proseShownAt(&whole, 600);
        loop.verify(c.what);
        QString text;
        int cells = 0;
        for (ChatMarkdownView* v : whole.findChildren<ChatMarkdownView*>()) {
            text += v->document()->toPlainText();
            for (QTextFrame* frame : v->document()->rootFrame()->childFrames())
                if (auto* t = qobject_cast<QTextTable*>(frame))
                    cells += t->rows() * t->columns();
        }
        EXPECT_GT(cells, 0);
        EXPECT_LE(cells, kMaxMarkdownDocumentCells);
        EXPECT_TRUE(text.contains(longMarkdownTableNote()));
    }
}

// A model's or a tool's table of 2,000 rows, whole and as it streams in: the window keeps turning
// (Qt's Markdown reader takes a table's rows in time that grows with their square: 1.4 s), its
// first rows show as a table and a note stands for the rest.
TEST(MarkdownProse, ALongTableShowsWithTheLoopTurningWholeAndStreamed)
{
    // Each way of ending lines, and lines before the table that look like a fence to a loose
    // reading but are none to the Markdown reader.
    const struct {
        const char* what;
        QString end;
        QString before;
        bool streamed;
    } cases[] = {
        {"LF", QStringLiteral("\n"), {}, true},
        {"CR", QStringLiteral("\r"), {}, true},
        {"CRLF", QStringLiteral("\r\n"), {}, false},
        {"an indented fence", QStringLiteral("\n"), QStringLiteral("text\n\n    ```\n\n"), false},
        {"a backtick in a backtick fence's info", QStringLiteral("\n"), QStringLiteral("```x`y\n\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString table = c.before + QStringLiteral("Results:\n\n| name | value |\n|---|---|\n");
        for (int r = 0; r < 2000; ++r)
            table += QStringLiteral("| row %1 | %2 |\n").arg(r).arg(r * 7);
        table.replace(u'\n', c.end);
        const auto expectShown = [](QWidget* w, const char* what) {
            QString text;
            int tables = 0;
            for (ChatMarkdownView* v : w->findChildren<ChatMarkdownView*>()) {
                text += v->document()->toPlainText();
                for (QTextFrame* frame : v->document()->rootFrame()->childFrames())
                    if (auto* t = qobject_cast<QTextTable*>(frame)) {
                        ++tables;
                        EXPECT_LE(t->rows(), kMaxMarkdownTableRows + 1) << what;
                    }
            }
            EXPECT_EQ(tables, 1) << what;
            EXPECT_TRUE(text.contains(longMarkdownTableNote())) << what;
            EXPECT_TRUE(text.contains(QStringLiteral("row %1").arg(kMaxMarkdownTableRows - 1))) << what;
        };
        {
            test::EventLoopChecker loop;
            MarkdownProse whole(table, {});
            proseShownAt(&whole, 600);
            loop.verify("a table of 2,000 rows");
            expectShown(&whole, "whole");
        }
        if (!c.streamed)
            continue;
        // Streamed as a model sends it, a few rows a delta, one delta a turn of the loop.
        TextBlockRow row(QStringLiteral("Results:"), {});
        proseShownAt(&row, 600);
        test::EventLoopChecker loop;
        qsizetype sent = 0;
        bool done = false;
        std::function<void()> next = [&] {
            sent = std::min(table.size(), sent + 400);
            row.setText(table.left(sent));
            if (sent < table.size())
                QTimer::singleShot(0, &row, next);
            else
                done = true;
        };
        QTimer::singleShot(0, &row, next);
        ASSERT_TRUE(test::waitUntil([&] { return done; }, 120000));
        loop.verify("a table of 2,000 rows streamed");
        expectShown(&row, "streamed");
    }
}
