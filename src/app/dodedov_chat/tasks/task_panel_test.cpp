/*
 * Checks the task panel from its pure helpers up to the drawn widgets. The first tests call the
 * list ordering and label functions directly. The rest use a fixture that puts a TaskPanelSurface
 * in a real window, changes tasks, modes and the open view through the container's providers, and
 * reads back pills, rows and drawn text. Widgets catch up while events are processed, so settle()
 * has to run between a change and the check on it, and waitUntil() covers what fades in.
 */
#include "app/dodedov_chat/tasks/task_panel.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/dodedov_chat/tasks/background_task_views.h"
#include "app/dodedov_chat/tasks/task_detail_bodies.h"
#include "app/dodedov_chat/tasks/task_panel_auto_clear.h"
#include "app/state/app_language.h"
#include "app/state/session_scope_providers.h"
#include "app/state/todo_providers.h"
#include "services/todo_controller.h"
#include "types/permission_mode.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tests/support/conversation_fixture.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>
#include <QtTest/QTest>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The subject repeats the id, so a test can tell entries apart by id alone. createdAt is a bare
// number that gives the entries their order.
TodoEntry todo(QString id, TodoStatus status, qint64 createdAt, QStringList blockedBy = {})
{
    TodoEntry e;
    e.id = std::move(id);
    e.subject = e.id;
    e.status = status;
    e.createdAt = createdAt;
    e.blockedBy = std::move(blockedBy);
    return e;
}

QStringList ids(const QList<TodoEntry>& list)
{
    QStringList out;
    for (const TodoEntry& e : list)
        out << e.id;
    return out;
}

// Up to ten entries come back untouched. Beyond that the order is: completed less than 30 seconds
// ago, in progress, pending, pending but blocked, and then the other completed ones, with what
// does not fit counted in the overflow text.
TEST(PrioritizeTodos, LongListsPutFreshDoneRunningAndUnblockedFirst)
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<TodoEntry> ten;
    for (int i = 0; i < 10; ++i)
        ten << todo(QStringLiteral("t%1").arg(i), i % 2 ? TodoStatus::completed : TodoStatus::pending, i);
    const PrioritizedTodos whole = prioritizeTodos(ten, {}, now);
    EXPECT_EQ(ids(whole.shown), ids(ten));
    EXPECT_TRUE(whole.overflow.isEmpty());

    // One entry more than ten turns the reordering on: six pending now go before five completed,
    // so the one that falls out is a completed one.
    QList<TodoEntry> eleven = ten;
    eleven << todo("t10", TodoStatus::pending, 10);
    // Five pending and six with t10: the last pending one is left out.
    EXPECT_EQ(prioritizeTodos(eleven, {}, now).overflow, QString::fromUtf8(" … +1 completed"));

    QList<TodoEntry> list;
    list << todo("old-done", TodoStatus::completed, 0) << todo("blocked", TodoStatus::pending, 1, {"run"})
         << todo("free", TodoStatus::pending, 2) << todo("run", TodoStatus::inProgress, 3) << todo("fresh", TodoStatus::completed, 4)
         << todo("stale", TodoStatus::completed, 5);
    for (int i = 0; i < 6; ++i)
        list << todo(QStringLiteral("p%1").arg(i), TodoStatus::pending, 10 + i);
    // The two times sit on either side of the limit: 29 seconds is still fresh, 30 is not.
    // "old-done" has no time at all and is treated like the stale one.
    const QHash<QString, QDateTime> at{{"fresh", now.addSecs(-29)}, {"stale", now.addSecs(-30)}};
    const PrioritizedTodos p = prioritizeTodos(list, at, now);
    // Twelve entries go in: one fresh, one running, seven free pending and one blocked fill the
    // ten places, which leaves "old-done" and "stale" for the overflow.
    EXPECT_EQ(ids(p.shown), (QStringList{"fresh", "run", "free", "p0", "p1", "p2", "p3", "p4", "p5", "blocked"}));
    EXPECT_EQ(p.overflow, QString::fromUtf8(" … +2 completed"));
    // Thirty seconds after its completion the fresh one goes to the end.
    EXPECT_EQ(prioritizeTodos(list, at, now.addSecs(1)).shown.first().id, "run");
}

// The pill label drops its running part when nothing runs, while the panel subtitle keeps its zero
// counts.
TEST(TaskPillText, LabelsCountTheList)
{
    const QList<TodoEntry> two{todo("a", TodoStatus::inProgress, 0), todo("b", TodoStatus::pending, 1)};
    EXPECT_EQ(todoPillLabel(two), QString::fromUtf8("2 tasks · 1 running"));
    const QList<TodoEntry> done{todo("a", TodoStatus::completed, 0), todo("b", TodoStatus::completed, 1)};
    EXPECT_EQ(todoPillLabel(done), "2 tasks");
    EXPECT_EQ(todoPanelSubtitle(two), QString::fromUtf8("2 tasks · 0 done · 1 in progress · 1 open"));
}

// Holds a window with the chat content on top and a plain button below it, which stands for
// anything outside the panel. The raw pointers are not owned here: content and below are children
// of the window and go with it.
class TaskPanelTest : public ConversationFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the surface below is built on its container.
        ConversationFixture::SetUp();
        window = makeWindow(800, 600);
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        content = new QWidget(window.get());
        // The stretch gives content all spare height, so the button stays at the bottom and the
        // content's lower edge is a fixed mark for the geometry checks.
        col->addWidget(content, 1);
        below = new QPushButton(QStringLiteral("card below"), window.get());
        col->addWidget(below);
        surface = new TaskPanelSurface(*container, content);
        window->show();
        settle();
    }
    void TearDown() override
    {
        // The widgets go before the base fixture is torn down, since the surface was given a
        // reference to the container.
        window.reset();
        ConversationFixture::TearDown();
    }
    // Runs several passes, because handling one event can post another, as when a rebuild finds
    // its view empty and closes it afterwards.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    TodoController& todos() { return *container->read(todosProvider(QString())); }
    TaskRegistry& tasks() { return *container->read(tasksProvider(QString())); }
    TaskPanelView view() { return container->read(taskPanelViewProvider).value(); }
    // Returns the first pill whose label begins with the text, or null when none does. A prefix
    // that fits two pills gives the leading one.
    TaskPill* pill(const QString& startsWith)
    {
        for (TaskPill* p : surface->pillRow()->pills())
            if (p->label().startsWith(startsWith))
                return p;
        return nullptr;
    }
    void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); settle(); }
    // Registers a running shell task that started ageMs ago. The age matters because the
    // background view lists the latest start first.
    std::shared_ptr<LocalShellTaskState> shell(const QString& id, const QString& description, qint64 ageMs)
    {
        auto t = std::make_shared<LocalShellTaskState>("sleep 5", description, id, QString(), std::nullopt);
        t->status = TaskStatus::running;
        t->startTime = QDateTime::currentDateTimeUtc().addMSecs(-ageMs);
        tasks().registerTask(t);
        return t;
    }

    std::unique_ptr<QWidget> window;
    QWidget* content = nullptr;
    QPushButton* below = nullptr;
    TaskPanelSurface* surface = nullptr;
};

TEST_F(TaskPanelTest, PillsFollowTheConversationAndOpenTheirViews)
{
    EXPECT_TRUE(surface->pillRow()->isHidden());
    EXPECT_TRUE(surface->pillRow()->pills().isEmpty());

    // The third argument is the wording for a task in progress. The row shows it once the update
    // below has run, while the second task, which has none, shows its subject.
    const TodoEntry a = runTask(todos().create("Write the parser", "", QStringLiteral("Writing the parser")));
    runTask(todos().create(QString::fromUtf8("Übersetzen 日本"), ""));
    runTask(todos().update(a.id, Json{{"status", "in_progress"}}));
    settle();
    ASSERT_FALSE(surface->pillRow()->isHidden());
    TaskPill* todoPill = pill("2 tasks");
    ASSERT_TRUE(todoPill);
    EXPECT_EQ(todoPill->label(), QString::fromUtf8("2 tasks · 1 running"));
    EXPECT_EQ(todoPill->fillColor().rgba(), 0xFFE5E5E5);
    // The row sits on the bottom edge of the chat content, above what follows it.
    EXPECT_EQ(surface->pillRow()->geometry().bottom(), content->geometry().bottom());
    EXPECT_TRUE(drawnText(surface->pillRow()).contains(QString::fromUtf8("2 tasks · 1 running")));

    click(todoPill);
    EXPECT_EQ(view(), TaskPanelView::tasks);
    TaskPanelOverlay* o = surface->overlay();
    ASSERT_TRUE(o->isVisible());
    EXPECT_EQ(o->titleText(), "Tasks");
    EXPECT_EQ(o->subtitleText(), QString::fromUtf8("2 tasks · 0 done · 1 in progress · 1 open"));
    EXPECT_EQ(o->rowTexts(), (QStringList{"Writing the parser", QString::fromUtf8("Übersetzen 日本")}));
    // Once faded in, the rows are drawn as plain text in the card.
    ASSERT_TRUE(waitUntil([&] {
        const QString t = drawnText(o);
        return t.contains("Writing the parser") && t.contains(QString::fromUtf8("Übersetzen 日本"));
    }, 2000)) << drawnText(o).toStdString();
    ASSERT_TRUE(pill("2 tasks")->active());
    // The card floats 12 from the left and 32 above the bottom, never wider than 460.
    const QRect card = o->shell()->geometry().translated(o->pos());
    EXPECT_EQ(card.left(), content->geometry().left() + 12);
    // QRect::bottom() is one less than the real lower edge, hence the + 1 on both sides. With
    // content 500 high, bottom() is 499 and the card has to end at 468.
    EXPECT_EQ(card.bottom() + 1, content->geometry().bottom() + 1 - 32);
    EXPECT_EQ(card.width(), 460);
    EXPECT_LE(card.height(), 380);

    // A press on the chat closes the panel; the press still reaches the button it hit.
    int pressed = 0;
    QObject::connect(below, &QPushButton::pressed, [&] { ++pressed; });
    // Press and release are sent apart, so the checks between them show that the press alone
    // closes the panel.
    QTest::mousePress(below, Qt::LeftButton, {}, below->rect().center());
    settle();
    EXPECT_EQ(view(), TaskPanelView::none);
    EXPECT_EQ(pressed, 1);
    QTest::mouseRelease(below, Qt::LeftButton, {}, below->rect().center());
    settle();
    EXPECT_FALSE(o->isVisible());

    // With the tasks view open, the background pill's press closes it and its release opens
    // the background view, with nothing unfolded.
    shell("b00000001", "npm run build", 2000);
    shell("b00000002", "pytest -x", 1000);
    settle();
    click(pill("2 tasks"));
    // An unfolded id is set beforehand, so the check after the click proves that opening the view
    // clears it rather than that it was never set.
    container->read(taskPanelExpandedTaskIdProvider).set(QStringLiteral("b00000001"));
    TaskPill* bg = pill("2 ");
    for (TaskPill* p : surface->pillRow()->pills())
        if (!p->label().contains("tasks"))
            bg = p;
    ASSERT_TRUE(bg);
    click(bg);
    EXPECT_EQ(view(), TaskPanelView::background);
    EXPECT_FALSE(container->read(taskPanelExpandedTaskIdProvider).value());
    EXPECT_EQ(o->titleText(), "Background tasks");
    // The order is by start time: "pytest -x" began one second ago and "npm run build" two.
    EXPECT_EQ(o->rowTexts(), (QStringList{"pytest -x", "npm run build"}));

    // Tapping a row unfolds its detail; tapping it again folds it; one at a time.
    QList<BackgroundTaskRow*> rows = o->findChildren<BackgroundTaskRow*>();
    ASSERT_EQ(rows.size(), 2);
    click(rows[1]);
    EXPECT_EQ(container->read(taskPanelExpandedTaskIdProvider).value(), "b00000001");
    ASSERT_EQ(o->findChildren<ShellTaskDetailBody*>().size(), 1);
    // The registry changes: the rows are rebuilt, the unfolded detail stays the same view.
    QPointer<ShellTaskDetailBody> detail = o->findChildren<ShellTaskDetailBody*>()[0];
    tasks().updateTaskState<LocalShellTaskState>("b00000002", [](LocalShellTaskState& t) { t.description = "pytest -x -q"; });
    settle();
    EXPECT_EQ(o->rowTexts(), (QStringList{"pytest -x -q", "npm run build"}));
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_TRUE(detail->refreshPending());
    // The rows are looked up again before each click, because the pointers in the earlier list
    // date from before the rebuild.
    click(o->findChildren<BackgroundTaskRow*>()[0]);
    EXPECT_EQ(container->read(taskPanelExpandedTaskIdProvider).value(), "b00000002");
    click(o->findChildren<BackgroundTaskRow*>()[0]);
    EXPECT_FALSE(container->read(taskPanelExpandedTaskIdProvider).value());
    EXPECT_TRUE(o->findChildren<ShellTaskDetailBody*>().isEmpty());
}

// A memory consolidation on a Chinese screen: its pill, its row and its unfolded lines, with
// nothing English in them but what the run itself wrote.
TEST_F(TaskPanelTest, ADreamInChineseDrawsNoEnglish)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not. The
    // locale therefore goes back to English on every way out, including a failed ASSERT that
    // returns early, and the tests after this one are not affected.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const QString id = startDreamTask(TurnCancelToken(), {}, &tasks(), 3);
    // The first turn brings a text and one changed file, the next one no text but two tool calls.
    // In the unfolded body the file gives the count of 1 in the heading line, and the turns give
    // the two lines under it.
    addDreamTurn(id, QString::fromUtf8("合并了两条重复的偏好"), 0, {QStringLiteral("notes/prefs.md")}, &tasks());
    addDreamTurn(id, QString(), 2, {}, &tasks());
    settle();
    TaskPill* dream = pill(QString::fromUtf8("整理记忆中"));
    ASSERT_TRUE(dream) << drawnText(surface->pillRow()).toStdString();
    click(dream);
    TaskPanelOverlay* o = surface->overlay();
    EXPECT_EQ(o->rowTexts(), QStringList{QString::fromUtf8("正在整理记忆")});
    QList<BackgroundTaskRow*> rows = o->findChildren<BackgroundTaskRow*>();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->statusText(), QString::fromUtf8("运行中"));
    click(rows[0]);
    const QList<DreamTaskDetailBody*> bodies = o->findChildren<DreamTaskDetailBody*>();
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies[0]->texts(), (QStringList{QString::fromUtf8("正在回顾 3 个会话 · 改动了 1 个文件"), QString::fromUtf8("合并了两条重复的偏好"),
                                               QString::fromUtf8("（2 次工具调用）")}));
    // The rows fade in, so the text is awaited before the whole panel is searched for English.
    ASSERT_TRUE(waitUntil([&] { return drawnText(o).contains(QString::fromUtf8("2 次工具调用")); }, 2000)) << drawnText(o).toStdString();
    // The line break keeps the last letter of one text and the first of the other from forming a
    // two-letter match at the seam.
    const QString drawn = drawnText(o) + u'\n' + drawnText(surface->pillRow());
    // Two Latin letters in a row are enough to fail. The path "notes/prefs.md" must not appear
    // either: the body counts changed files without naming them.
    EXPECT_FALSE(drawn.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2,}")))) << drawn.toStdString();
}

// The mode and its notice come from separate providers, so two pills appear: one that opens the
// plan view and one that a click leaves without effect.
TEST_F(TaskPanelTest, PlanModeLeadsThePillsAndTheModeNoticeFollowsIt)
{
    container->read(sessionModeUiProvider(QString()))->set(PermissionMode::plan);
    container->read(permissionModeNoticeProvider).show(QString());
    settle();
    const QList<TaskPill*> pills = surface->pillRow()->pills();
    ASSERT_EQ(pills.size(), 2);
    EXPECT_EQ(pills[0]->label(), "Plan mode");
    EXPECT_TRUE(pills[0]->accent());
    // Not active: green text on white; the notice is grey and only tells.
    EXPECT_EQ(pills[0]->contentColor().rgba(), 0xFF22C55E);
    EXPECT_EQ(pills[0]->fillColor().rgba(), 0xFFFFFFFF);
    EXPECT_EQ(pills[1]->label(), "Permissions: Plan");
    EXPECT_EQ(pills[1]->objectName(), "permission-mode-pill");
    click(pills[1]);
    EXPECT_EQ(view(), TaskPanelView::none);

    click(pills[0]);
    EXPECT_EQ(view(), TaskPanelView::plan);
    EXPECT_EQ(surface->overlay()->titleText(), "Plan mode");
    EXPECT_TRUE(drawnText(surface->overlay()).contains("ExitPlanMode approval card"));
    EXPECT_TRUE(surface->pillRow()->pills()[0]->active());
    // Leaving plan mode takes the pill away and closes its view.
    container->read(sessionModeUiProvider(QString()))->set(PermissionMode::defaultMode);
    settle();
    EXPECT_EQ(view(), TaskPanelView::none);
    EXPECT_EQ(surface->pillRow()->pills().size(), 1);
    // The notice was shown once, under plan mode. Its label still names the new mode, so it
    // follows the mode and does not keep the text it began with.
    EXPECT_EQ(surface->pillRow()->pills()[0]->label(), "Permissions: Default");
}

// generation() counts openings from closed. It stays at 1 through a rebuild and a switch between
// views, and becomes 2 when the panel opens again after closing itself.
TEST_F(TaskPanelTest, AnEmptyViewClosesItselfAndOnlyReopeningReplaysTheRows)
{
    shell("b00000001", "make", 0);
    settle();
    TaskPanelOverlay* o = surface->overlay();
    container->read(taskPanelViewProvider).set(TaskPanelView::background);
    settle();
    EXPECT_EQ(o->generation(), 1);
    EXPECT_TRUE(o->isVisible());
    // Opening fades the rows in; they settle fully within a moment.
    auto rowOpacity = [o] {
        // No effect at all counts as fully opaque, so the wait below also ends if the effects are
        // removed after the fade. The check for less than 1.0 needs one to be present.
        const QList<QGraphicsOpacityEffect*> effects = o->findChildren<QGraphicsOpacityEffect*>();
        return effects.isEmpty() ? 1.0 : effects.first()->opacity();
    };
    EXPECT_LT(rowOpacity(), 1.0);
    EXPECT_TRUE(waitUntil([&] { return rowOpacity() == 1.0; }, 2000));
    tasks().updateTaskState<LocalShellTaskState>("b00000001", [](LocalShellTaskState& t) { t.description = "make all"; });
    settle();
    EXPECT_EQ(rowOpacity(), 1.0); // a rebuild while open does not replay it
    container->read(taskPanelViewProvider).set(TaskPanelView::tasks); // switching: no new opening
    settle();
    EXPECT_EQ(o->generation(), 1);
    // Nothing in the task list: the view closes after the frame.
    EXPECT_EQ(view(), TaskPanelView::none);
    EXPECT_FALSE(o->isVisible());
    container->read(taskPanelViewProvider).set(TaskPanelView::background);
    settle();
    EXPECT_EQ(o->generation(), 2);

    // The last task ends while its view is open: the view closes too.
    tasks().updateTaskState<LocalShellTaskState>("b00000001", [](LocalShellTaskState& t) { t.status = TaskStatus::completed; });
    settle();
    EXPECT_EQ(view(), TaskPanelView::none);
}

// Twelve tasks exceed the ten rows, so the ordering and its timer come into play. The view is
// opened before the update because the overlay has to witness the completion to note its time.
TEST_F(TaskPanelTest, ALongListMovesAFreshlyCompletedTaskOnceItsTimeIsUp)
{
    QList<TodoEntry> made;
    for (int i = 0; i < 12; ++i)
        made << runTask(todos().create(QStringLiteral("task %1").arg(i), ""));
    container->read(taskPanelViewProvider).set(TaskPanelView::tasks);
    settle();
    TaskPanelOverlay* o = surface->overlay();
    EXPECT_EQ(o->rowTexts().size(), 10);
    EXPECT_EQ(o->overflowText(), QString::fromUtf8(" … +2 pending"));
    runTask(todos().update(made[11].id, Json{{"status", "completed"}}));
    settle();
    // Seen completing: it leads the list and the timer waits to move it down.
    EXPECT_EQ(o->rowTexts().value(0), "task 11");
    EXPECT_TRUE(o->completionTimes().contains(made[11].id));
    EXPECT_TRUE(o->recentTimerPending());
    // The count stays the same for another reason: the completed task takes one of the ten rows,
    // nine of the eleven pending ones fill the rest, and two remain.
    EXPECT_EQ(o->overflowText(), QString::fromUtf8(" … +2 pending"));
    // Eleven tasks are still open, so the automatic closing must not be waiting.
    EXPECT_FALSE(o->autoClear()->pending());
}

} // namespace
