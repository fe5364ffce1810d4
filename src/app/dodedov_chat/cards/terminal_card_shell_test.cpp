/*
 * Drives the terminal card shell and its output body with real clicks and hover changes, then
 * compares the text on show, button visibility and scroll positions. The shell tests cover the
 * title bar's variants, folding and the hover buttons. The body tests cover how the command and
 * output are drawn and where the view stands after new output arrives.
 */
#include "app/dodedov_chat/cards/terminal_card_shell.h"

#include "tests/support/chat_view_helpers.h"

#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

using Kind = ToolResultSegment::Kind;
using test::hover;
using test::shown;

} // namespace

TEST(TerminalCardShell, TitleBarStatusAndFolding)
{
    const struct {
        TerminalCardShell::Options options;
        const char* bar;
    } cases[] = {
        // Each piece of the bar is its own run, so they join without blanks here.
        {{.title = "List files", .running = true}, "running·List files"},
        {{.title = "List files"}, "done·List files"},
        {{.title = "Run", .statusLabel = QString()}, "Run"},
        {{.forceTitleBar = true}, "done"},
    };
    for (const auto& c : cases) {
        // The cases leave initiallyExpanded false, so the first reading holds the bar alone and
        // the body's text appears only after the click.
        TerminalCardShell card(c.options, new QLabel(QStringLiteral("BODY")));
        EXPECT_TRUE(card.titleBarShown());
        EXPECT_EQ(shown(&card), QString::fromUtf8(c.bar)) << c.bar;
        QTest::mouseClick(card.titleBar(), Qt::LeftButton);
        EXPECT_EQ(shown(&card), QString::fromUtf8(c.bar) + QStringLiteral("\nBODY")) << c.bar;
    }
    // Without a title bar the body always shows.
    TerminalCardShell bare({}, new QLabel(QStringLiteral("BODY")));
    EXPECT_FALSE(bare.titleBarShown());
    EXPECT_EQ(shown(&bare), QStringLiteral("BODY"));
}

TEST(TerminalCardShell, ButtonsShowWhileHovered)
{
    QStringList log;
    TerminalCardShell card({.title = "Build",
                            .onBackground = [&] { log << "background"; },
                            .onStop = [&] { log << "stop"; },
                            .running = true,
                            .initiallyExpanded = true},
                           new QLabel(QStringLiteral("BODY")));
    // Called for its effect: isVisible() is true only if the parents are visible as well, so the
    // card has to be on show first.
    shown(&card);
    hover(&card, true);
    // Lets the layout place the buttons that hovering has just made visible, before they are
    // clicked.
    QCoreApplication::processEvents();
    const QList<QWidget*> buttons{card.titleBar()->findChild<QWidget*>("background"),
                                  card.titleBar()->findChild<QWidget*>("stop")};
    for (QWidget* b : buttons) {
        // Stops the test on a missing button, which the next line would dereference as null. The
        // names must match those the shell sets.
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->isVisible());
    }
    for (QWidget* b : buttons)
        QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(log, (QStringList{"background", "stop"}));
    // The buttons take their own taps: the card did not fold.
    EXPECT_TRUE(card.expanded());
    hover(&card, false);
    for (QWidget* b : buttons)
        EXPECT_FALSE(b->isVisible());
}

TEST(TerminalOutputBody, PromptCommandAndOutput)
{
    TerminalOutputBody empty({}, QString(), {});
    // With neither command nor output, no scroll area is built at all.
    EXPECT_FALSE(empty.scroller());

    // A command is shown as typed: an escape in it is not read as a colour.
    const QString command = QStringLiteral("printf '\x1b[31mx'");
    // The output carries the same kind of escape as the command, but there it is interpreted: the
    // expected text has a bare "ok".
    TerminalOutputBody body({{Kind::output, QStringLiteral("\x1b[32mok\x1b[0m")}, {Kind::errorOutput, "warn"}}, command,
                            {.promptPrefix = QStringLiteral("host:~/w me$ ")});
    const QString text = shown(&body);
    EXPECT_EQ(text, QStringLiteral("host:~/w me$ printf '\x1b[31mx'\nok\nwarn")) << text.toStdString();
}

TEST(TerminalOutputBody, FollowsStreamingOutput)
{
    QList<ToolResultSegment> segments{{Kind::output, QStringLiteral("line\n").repeated(10)}};
    TerminalOutputBody body(segments, QStringLiteral("make"), {.followOutput = true});
    shown(&body);
    for (int i = 0; i < 3; ++i) {
        segments[0].text += QStringLiteral("more\n").repeated(40);
        body.setSegments(segments);
        // Gives the zero-delay scroll timer time to run after each update, so that following is
        // exercised on every rebuild and not just the last.
        QTest::qWait(20);
    }
    // Fetched after the loop, since each setSegments replaces the scroll area and its bar.
    QScrollBar* bar = body.scroller()->verticalScrollBar();
    // 200 is the default maxHeight; by now the output has 10 + 3 * 40 = 130 lines and is cut off
    // there.
    EXPECT_EQ(body.scroller()->height(), 200);
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Without following, the position stays where the reader left it.
    TerminalOutputBody still(segments, QStringLiteral("make"), {});
    shown(&still);
    // The bar needs its range first, otherwise the 5 set next would be clamped to 0.
    QCoreApplication::processEvents();
    still.scroller()->verticalScrollBar()->setValue(5);
    segments[0].text += QStringLiteral("tail\n").repeated(10);
    still.setSegments(segments);
    QTest::qWait(20);
    // This bar belongs to a new scroll area, so the 5 can only have been carried over by the
    // rebuild.
    EXPECT_EQ(still.scroller()->verticalScrollBar()->value(), 5);
}
