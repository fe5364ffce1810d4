/*
 * Checks the preview by what it draws inside a real window: the order of rows, the cap on
 * notifications and the cut of a long prompt. Each test puts the view in a window's layout,
 * activates the layout and processes events before it reads the drawn text, since the cut depends
 * on the final width.
 */
#include "app/dodedov_chat/queued_commands_preview.h"

#include "app/components/app_elided_label.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"

#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Makes a queue entry with just the mode and value set, the two fields the view reads.
QueuedCommandPtr command(CommandMode mode, QString text)
{
    auto c = std::make_shared<QueuedCommand>();
    c->mode = mode;
    c->value = std::move(text);
    return c;
}

TEST(QueuedCommandsViewTest, CommandsComeFirstAndNotificationsAreCounted)
{
    CommandQueue queue;
    // Three notifications go in first and two more between and after the commands, five in all.
    // The expected text therefore has both commands on top, three notification rows and a last
    // line that counts 5 - 3 = 2.
    for (int i = 0; i < 3; ++i)
        queue.enqueue(*command(CommandMode::taskNotification, QStringLiteral("<task-notification>%1</task-notification>").arg(i)));
    queue.enqueue(*command(CommandMode::prompt, "also check the docs"));
    queue.enqueue(*command(CommandMode::taskNotification, "t4"));
    queue.enqueue(*command(CommandMode::bash, "git status"));
    queue.enqueue(*command(CommandMode::taskNotification, "t5"));
    QList<QueuedCommandPtr> snapshot;
    for (const QueuedCommandPtr& c : queue.snapshot())
        snapshot << c;
    auto win = makeWindow(480, 300);
    auto* l = new QVBoxLayout(win.get());
    auto* view = new QueuedCommandsView(snapshot);
    l->addWidget(view);
    l->addStretch();
    l->activate();
    QCoreApplication::processEvents();
    EXPECT_EQ(drawnText(view), "↳ also check the docs\n> git status\n◷ Background task completed\n◷ Background task completed\n"
                               "◷ Background task completed\n2 more task notifications");
    // The queued values hold tag markup, so this shows that the fixed wording is drawn in place of
    // the value.
    EXPECT_FALSE(drawnText(view).contains("task-notification"));
}

TEST(QueuedCommandsViewTest, ALongMultiLinePromptTakesOneLine)
{
    // The repeated part alone is 285 characters, far more than a window 320 wide can show on one
    // line. The second line is thus beyond the cut once the line break has become a blank.
    const QString prompt = QString("refactor the parser so that every token keeps its offset ").repeated(5) + "\nsecond line";
    auto win = makeWindow(320, 200);
    auto* l = new QVBoxLayout(win.get());
    auto* view = new QueuedCommandsView({command(CommandMode::prompt, prompt)});
    l->addWidget(view);
    l->addStretch();
    l->activate();
    QCoreApplication::processEvents();
    auto* text = view->findChild<AppElidedLabel*>("queued-command-text");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->shownText().endsWith("…"));
    EXPECT_FALSE(text->shownText().contains("second line"));
    const QList<DrawnText> runs = drawnTexts(view);
    ASSERT_FALSE(runs.isEmpty());
    // Marker and text are separate runs; a shared baseline shows that nothing wrapped, and the
    // right edges show that nothing runs past the view.
    for (const DrawnText& r : runs) {
        EXPECT_LE(r.box.right(), view->width());
        EXPECT_EQ(r.origin.y(), runs.first().origin.y()); // one line
    }
}

} // namespace
