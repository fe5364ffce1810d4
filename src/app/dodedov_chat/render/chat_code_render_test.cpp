/*
 * Draws a real directory listing as a Markdown code block and as a terminal card in one window,
 * then measures the result. Listing makes the text, nameColumns and drawnWidth read positions and
 * widths from the laid-out views, and expectAligned compares the positions. The last part reads
 * pixels from a grab of the code view to check its background.
 */
#include "app/components/app_colors.h"
#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/render/chat_markdown_view.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "test_paths.h"

#include "tests/support/chat_view_helpers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace tallisk;

namespace {

// A real listing whose size column needs padding: the names then start at one column.
struct Listing {
    QTemporaryDir dir;
    QString text;
    QStringList names{QStringLiteral("a.txt"), QStringLiteral("bb.log"), QStringLiteral("ccc")};

    // The sizes 1 and 123456 differ by five digits, so ls has to pad the shorter one; in a
    // proportional font those blanks would shift the names. If ls cannot run, text stays empty and
    // the test's first assertion stops it.
    Listing()
    {
        auto write = [&](const QString& name, qsizetype size) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(size, 'x'));
        };
        write(names[0], 1);
        write(names[1], 123456);
        QDir(dir.path()).mkdir(names[2]);
        QProcess ls;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A fixed locale keeps the listing's format the same whatever the machine's language.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        ls.setProcessEnvironment(env);
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), dir.path()});
        ls.waitForFinished();
        text = QString::fromUtf8(ls.readAllStandardOutput()).trimmed();
    }
};

// Where each name starts as the view lays it out; equal when the columns line up.
QList<int> nameColumns(ChatTextView* view, const QStringList& names)
{
    QList<int> xs;
    for (const QString& name : names) {
        const QTextCursor found = view->document()->find(name);
        EXPECT_FALSE(found.isNull()) << name.toStdString();
        // The failure is already recorded; skipping the name lets the others still be measured.
        if (found.isNull())
            continue;
        QTextCursor at(view->document());
        // The position is taken from the start of the match, because the cursor that find()
        // returns stands at its end.
        at.setPosition(found.selectionStart());
        xs << view->cursorRect(at).left();
    }
    return xs;
}

// ASSERT leaves only this helper, so the test goes on after a failure here. An empty list has to
// fail as well, since the loop would compare nothing and pass.
void expectAligned(const QList<int>& xs, const char* where)
{
    ASSERT_FALSE(xs.isEmpty()) << where;
    for (int x : xs)
        EXPECT_EQ(x, xs.front()) << where;
}

// The text must be a whole drawn run, not part of one. When none matches, a failure is recorded
// and 0 returned.
double drawnWidth(QWidget* w, const QString& text)
{
    for (const test::DrawnText& run : test::drawnTexts(w))
        if (run.text == text)
            return run.box.width();
    ADD_FAILURE() << "not drawn: " << text.toStdString();
    return 0;
}

void screenshot(QWidget* w, const QString& name)
{
    // One folder per platform plugin, so runs on different platforms do not overwrite each other's
    // pictures.
    const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/chat_code/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    ASSERT_TRUE(w->grab().save(dir + QLatin1Char('/') + name));
}

} // namespace

// Code and terminal text draw in a fixed-pitch face: narrow and wide letters advance alike,
// a listing's columns line up, indentation keeps its width, and a code block is one padded
// block.
TEST(ChatCode, CodeAndTerminalTextDrawInAFixedPitchFont)
{
    const Listing listing;
    ASSERT_FALSE(listing.text.isEmpty());
    const QString markdown = QStringLiteral("Here is the folder:\n\n```\niiii\nMMMM\n    four\n") + listing.text
                             + QStringLiteral("\n```\n");
    auto window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    auto* prose = new TextBlockRow(markdown, {});
    ToolCardResult result;
    result.segments = QList<ToolResultSegment>{{ToolResultSegment::Kind::output, listing.text}};
    auto* card = new BashToolCardView(test::toolCall("Bash", {{"command", "ls -l"}, {"description", "List the folder"}}), result,
                                      {.initiallyExpanded = true});
    column->addWidget(prose);
    column->addWidget(card);
    column->addStretch();
    window->resize(640, 700);
    window->show();
    QCoreApplication::processEvents();
    screenshot(window.get(), QStringLiteral("code_block_and_terminal_card.png"));

    ChatMarkdownView* code = prose->prose()->view();
    EXPECT_NEAR(drawnWidth(code, QStringLiteral("iiii")), drawnWidth(code, QStringLiteral("MMMM")), 0.5);
    expectAligned(nameColumns(code, listing.names), "code block");
    // Four blanks of indentation are four letters wide.
    const QTextCursor four = code->document()->find(QStringLiteral("four"));
    QTextCursor lineStart(code->document());
    lineStart.setPosition(four.block().position());
    QTextCursor word(code->document());
    word.setPosition(four.selectionStart());
    // Measured from the start of the line to the word. cursorRect works in whole pixels, hence the
    // tolerance of 1.
    EXPECT_NEAR(code->cursorRect(word).left() - code->cursorRect(lineStart).left(), drawnWidth(code, QStringLiteral("MMMM")), 1);

    const QList<ChatTextView*> terminal = card->findChildren<ChatTextView*>();
    ASSERT_EQ(terminal.size(), 2); // the command, then the output
    expectAligned(nameColumns(terminal.back(), listing.names), "terminal card");
    // QFontInfo describes the font actually matched, not the one asked for, so a fallback to a
    // proportional face is caught.
    EXPECT_TRUE(QFontInfo(terminal.front()->document()->begin().begin().fragment().charFormat().font()).fixedPitch());

    // One block: the background runs unbroken from above the first line to below the last,
    // with room around the text.
    const QImage image = code->grab().toImage();
    const QColor fill = AppColors::color(AppColors::fill);
    QTextCursor first(code->document());
    first.setPosition(code->document()->find(QStringLiteral("iiii")).selectionStart());
    QTextCursor last(code->document());
    last.setPosition(code->document()->find(listing.names.back()).selectionEnd());
    const QRect top = code->cursorRect(first), bottom = code->cursorRect(last);
    // A column just inside the right edge is scanned from 4 above the first line to 4 below the
    // last; a gap between lines would show as another colour. Cursor positions serve directly as
    // image pixels, which needs a device pixel ratio of 1.
    const int right = image.width() - 2;
    for (int y = top.top() - 4; y <= bottom.bottom() + 4; ++y)
        ASSERT_EQ(image.pixelColor(right, y), fill) << "y " << y;
    EXPECT_EQ(image.pixelColor(top.left() - 4, top.top() - 4), fill);
}
