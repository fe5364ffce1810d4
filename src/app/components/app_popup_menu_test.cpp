/*
 * Checks the popup menu, its button, its dismissal controller and the select built on the same
 * list. Pure arithmetic is tested with tables of named cases, and SCOPED_TRACE puts the case's
 * name into a failure. The widget tests send real mouse and key events to widgets in a test
 * window, which the bounds take to be 800 by 600, and read the outcome from signals or from a
 * finished task. Expected text widths are measured with the menu's own font rather than written as
 * numbers, so they hold whatever font is installed.
 */
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/test_window.h"

#include "tests/support/async_test.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPixmap>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace tallisk {
namespace {

using namespace AppColors;

// The pixmap has a real size because an icon made from an empty one would be null, and the width
// code counts only icons that are not null. It is filled since a new pixmap's contents are
// undefined.
QIcon someIcon()
{
    QPixmap pm(15, 15);
    pm.fill(Qt::black);
    return QIcon(pm);
}

// The middle label is the widest, which the width test relies on, and the same option carries the
// divider.
QList<AppPopupMenuOption> threeOptions()
{
    return {{.value = 1, .label = QStringLiteral("Rename")},
            {.value = 2, .label = QStringLiteral("Move to another folder"), .dividerBefore = true},
            {.value = 3, .label = QStringLiteral("Delete"), .danger = true}};
}

TEST(AppPopupMenuTest, WidthIsWidestLabelPlusColumns)
{
    const QFontMetricsF fm(AppControlStyles::popupMenu().font());
    // The expected base is the widest label rounded up plus 32; each case then adds its extra.
    const int plain = int(std::ceil(fm.horizontalAdvance(QStringLiteral("Move to another folder")))) + 32;
    struct Row {
        const char* name;
        bool icon, checked;
        int extra;
    };
    for (const Row& r : {Row{"plain", false, false, 0}, Row{"icon", true, false, 20}, Row{"checked", false, true, 20},
                         Row{"both", true, true, 40}}) {
        SCOPED_TRACE(r.name);
        auto options = threeOptions();
        if (r.icon)
            options[2].icon = someIcon(); // one option's icon widens the whole menu
        if (r.checked)
            options[0].checked = true;
        EXPECT_EQ(appPopupMenuWidth(options), plain + r.extra);
    }
    // Only compared as greater: text at twice the size need not measure exactly twice as wide.
    EXPECT_GT(appPopupMenuWidth(threeOptions(), 2.0), plain);
}

TEST(AppPopupMenuTest, RowColoursFollowHoverEnabledAndDanger)
{
    struct Row {
        const char* name;
        AppPopupMenuItemBody::Options options;
        bool hovered;
        QColor background, text;
    };
    // The hover state is set directly, without mouse events. The disabled case shows that hover
    // alone changes nothing, and the two checked cases differ only in highlightChecked, which
    // decides the fill.
    const Row rows[] = {
        {"idle", {.label = QStringLiteral("a")}, false, Qt::transparent, color(ink)},
        {"hovered", {.label = QStringLiteral("a")}, true, color(0xFF6597F7), color(white)},
        {"danger", {.label = QStringLiteral("a"), .danger = true}, false, Qt::transparent, color(danger)},
        {"danger hovered", {.label = QStringLiteral("a"), .danger = true}, true, color(0xFF6597F7), color(white)},
        {"disabled hovered", {.label = QStringLiteral("a"), .enabled = false}, true, Qt::transparent, color(ink)},
        {"checked highlighted", {.label = QStringLiteral("a"), .checked = true, .highlightChecked = true}, false, color(fill), color(ink)},
        {"checked plain", {.label = QStringLiteral("a"), .checked = true}, false, Qt::transparent, color(ink)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        AppPopupMenuItemBody body(r.options);
        body.setHovered(r.hovered);
        EXPECT_EQ(body.backgroundColor(), r.background);
        EXPECT_EQ(body.textColor(), r.text);
        EXPECT_EQ(body.cursor().shape(), r.options.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

// Runs one menu to a choice and another to a dismissal. The task is held while the test clicks,
// and is read only once the menu has closed.
TEST(AppPopupMenuTest, MenuOpensChoosesAndDismisses)
{
    auto win = test::makeWindow();
    auto options = threeOptions();
    options[0].checked = true;
    options[1].enabled = false;
    auto chosen = showAppPopupMenu(win.get(), options, win->mapToGlobal(QPoint(100, 80)));
    auto* menu = win->findChild<AppPopupMenu*>();
    ASSERT_NE(menu, nullptr);
    // The requested x of 100 plus the shift of 5; y stays as requested.
    EXPECT_EQ(menu->frameRect().topLeft(), QPoint(105, 80));
    const auto rows = menu->rows();
    ASSERT_EQ(rows.size(), 3);
    for (auto* row : rows) {
        EXPECT_TRUE(row->options().reserveCheckColumn); // one checked option: every row reserves it
        EXPECT_EQ(row->width(), appPopupMenuWidth(options));
        EXPECT_EQ(row->height(), 34);
    }
    // The release reaches the row, but a disabled row does not emit chosen.
    QTest::mouseClick(rows[1], Qt::LeftButton); // disabled: stays open
    EXPECT_TRUE(menu->isVisible());
    QTest::mouseClick(rows[2], Qt::LeftButton);
    EXPECT_EQ(test::runTask(std::move(chosen)), std::optional<QVariant>(3));

    auto dismissed = showAppPopupMenu(win.get(), threeOptions(), win->mapToGlobal(QPoint(790, 590)));
    // The first menu is deleted later, not at once, so it may still be among the window's
    // children; the newest one comes last.
    menu = win->findChildren<AppPopupMenu*>().last();
    // Kept inside the window.
    EXPECT_LE(menu->frameRect().right(), 799);
    // QRect's bottom is the last row of pixels inside, so 599 is the limit in a window 600 high.
    // The same holds for 799 and the width.
    EXPECT_LE(menu->frameRect().bottom(), 599);
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_EQ(test::runTask(std::move(dismissed)), std::nullopt);
}

TEST(AppPopupMenuTest, NativeDownOutsideRowsAndAnchorCloses)
{
    auto win = test::makeWindow();
    auto* anchor = new QWidget(win.get());
    anchor->setGeometry(10, 10, 30, 30);
    anchor->show();
    auto* first = new QWidget(win.get());
    // The rows cover y from 100 to 134 and from 169 to 203. The gap of 35 has room for one more
    // row of 34 and a divider of 1, and no widget lies there, so the case at y = 150 passes only
    // if the whole span counts as the menu.
    first->setGeometry(100, 100, 120, 34);
    first->show();
    auto* last = new QWidget(win.get());
    last->setGeometry(100, 169, 120, 34);
    last->show();
    const auto g = [&](int x, int y) { return QPointF(win->mapToGlobal(QPoint(x, y))); };
    struct Row {
        const char* name;
        QPointF at;
        bool closes;
    };
    const Row rows[] = {
        {"first row", g(110, 110), false},
        {"between rows (a divider)", g(150, 150), false},
        {"last row", g(219, 202), false},
        {"anchor", g(20, 20), false},
        {"elsewhere", g(400, 400), true},
        {"just below", g(150, 204), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int closes = 0;
        // A new controller for each case, so the registration of one cannot carry over to the
        // next.
        AppPopupMenuDismissController c(win.get(), first, last, anchor, [&] { ++closes; });
        test::runTask(c.start());
        test::runTask(c.start()); // started twice: still one registration
        EXPECT_TRUE(c.isStarted());
        // Called by hand because the monitor never reports a press.
        c.onNativeDown(r.at);
        EXPECT_EQ(closes, r.closes ? 1 : 0);
        test::runTask(c.stop());
        // The second stop finds no listener and returns.
        test::runTask(c.stop());
        EXPECT_FALSE(c.isStarted());
    }
    // One-row menu: the same key for both rows; no laid-out row: nothing happens.
    int closes = 0;
    // The span is now y 100 to 134 alone, so the point at 150 that was inside before is outside.
    // The controller was not started either: onNativeDown does not depend on it.
    AppPopupMenuDismissController one(win.get(), first, first, nullptr, [&] { ++closes; });
    one.onNativeDown(g(150, 150));
    EXPECT_EQ(closes, 1);
    // Without a first row the menu's area is unknown, and the press is ignored although it hits
    // nothing; the count stays at 1.
    AppPopupMenuDismissController none(win.get(), nullptr, nullptr, nullptr, [&] { ++closes; });
    none.onNativeDown(g(400, 400));
    EXPECT_EQ(closes, 1);

    // The inert monitor answers false and an empty value, not an error.
    EXPECT_FALSE(test::runTask(GlobalPointerMonitor::startDown([](double, double) {})));
    EXPECT_EQ(test::runTask(GlobalPointerMonitor::start([](const QString&, double, double) {})), std::nullopt);
}

TEST(AppPopupMenuTest, ButtonOpensBelowItselfAndReportsChoice)
{
    auto win = test::makeWindow();
    // Declared after the window, so it is destroyed first and leaves the window's list of
    // children; otherwise the window would try to delete an object on the stack.
    AppPopupMenuButton button(threeOptions(), nullptr, win.get());
    button.setGeometry(200, 50, 32, 32);
    button.show();
    QVariant got;
    QObject::connect(&button, &AppPopupMenuButton::selected, [&](const QVariant& v) { got = v; });
    QTest::mouseClick(&button, Qt::LeftButton);
    AppPopupMenu* menu = button.openedMenu();
    ASSERT_NE(menu, nullptr);
    // The button's lower left corner is (200, 82), and the default offset of (-20, -15) moves the
    // menu to (180, 67).
    EXPECT_EQ(menu->frameRect().topLeft(), QPoint(200 - 20, 50 + 32 - 15));
    QTest::mouseClick(menu->rows()[0], Qt::LeftButton);
    // The value is there as soon as the click returns, since chosen, close, closed and selected
    // follow one another as direct calls.
    EXPECT_EQ(got, QVariant(1));
}

// The button's dismissal controller knows the rows of the menu it opened and the button.
TEST(AppPopupMenuTest, ButtonDismissalSeesItsRowsAndAnchor)
{
    auto win = test::makeWindow();
    // With one option the last row's key stays empty and the controller has to make do with the
    // first; with three, both keys are in use.
    for (const int count : {3, 1}) {
        SCOPED_TRACE(count);
        AppPopupMenuButton button(threeOptions().mid(0, count), nullptr, win.get());
        button.setGeometry(200, 50, 32, 32);
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        AppPopupMenu* menu = button.openedMenu();
        ASSERT_NE(menu, nullptr);
        // The mouse press made the controller before it opened the menu, so this also shows that
        // rows attached later are found.
        ASSERT_NE(button.dismissController(), nullptr);
        const QList<AppPopupMenuItemBody*> rows = menu->rows();
        const auto centre = [](QWidget* w) { return QPointF(w->mapToGlobal(w->rect().center())); };
        button.dismissController()->onNativeDown(centre(rows.first()));
        button.dismissController()->onNativeDown(centre(rows.last()));
        button.dismissController()->onNativeDown(centre(&button));
        EXPECT_TRUE(menu->isVisible()) << "a pointer-down on the rows or the anchor closed the menu";
        // Far from the button and from the menu near (180, 67), so this press must close it.
        button.dismissController()->onNativeDown(QPointF(win->mapToGlobal(QPoint(700, 500))));
        EXPECT_FALSE(menu->isVisible());
        // The closing resets the controller while its own onNativeDown is still running, which
        // this case goes through as well.
        EXPECT_EQ(button.dismissController(), nullptr);
        // No event loop runs here to carry out the deferred deletion, so it is forced; only then
        // does the button's pointer to the menu become null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(button.openedMenu(), nullptr);
    }
}

// However a menu goes away, whoever waits for it hears that it was dismissed.
TEST(AppPopupMenuTest, MenuDestroyedWithItsWindowCompletesAsDismissed)
{
    auto win = test::makeWindow();
    auto shown = showAppPopupMenu(win.get(), threeOptions(), win->mapToGlobal(QPoint(100, 100)));
    ASSERT_FALSE(win->findChildren<AppPopupMenu*>().isEmpty());
    // Deleting the window deletes the menu as its child. The task must then end through the
    // destroyed connection in AppPopupMenu::result, or this test would wait for a value that never
    // comes.
    win.reset();
    EXPECT_EQ(test::runTask(std::move(shown)), std::nullopt);
}

// Select placement and sizing.

TEST(AppSelectTest, PlacementArithmetic)
{
    const QSize overlay(800, 600);
    struct Row {
        const char* name;
        AppSelectPlacementInput in;
        QPoint expected;
    };
    // Worked cases: the outlined list starts 10 left of the trigger and rises by the selected
    // offset, 200 - 69 = 131. A settings list ends 26 beyond the trigger's right edge unless that
    // leaves under 8 to the window's: 830 - 120 - 26 = 684 is cut to 800 - 120 - 8 = 672. A custom
    // list goes below, 40 + 30 = 70, but 530 + 200 exceeds 600, so it opens above at 500 - 200 =
    // 300. In the last case 100 - 200 is negative and becomes 8.
    const Row rows[] = {
        {"outlined covers the trigger with the selected row",
         {.appearance = AppSelectAppearance::outlined, .trigger = QRect(100, 200, 200, 34), .overlay = overlay,
          .listWidth = 190, .selectedOffset = 69, .totalHeight = 200},
         {90, 131}},
        {"outlined without a match opens at the trigger top",
         {.appearance = AppSelectAppearance::outlined, .trigger = QRect(100, 200, 200, 34), .overlay = overlay,
          .listWidth = 190, .selectedOffset = 0, .totalHeight = 200},
         {90, 200}},
        {"outlined near the left edge stays 8 in",
         {.appearance = AppSelectAppearance::outlined, .trigger = QRect(4, 200, 200, 34), .overlay = overlay, .listWidth = 190},
         {8, 200}},
        {"settings row: right edge 26 past the trigger's",
         {.appearance = AppSelectAppearance::settingsRow, .trigger = QRect(500, 100, 120, 32), .overlay = overlay,
          .listWidth = 240, .selectedOffset = 34},
         {620 - 240 - 26, 66}},
        {"settings row kept 8 from the right edge",
         {.appearance = AppSelectAppearance::settingsRow, .trigger = QRect(750, 100, 80, 32), .overlay = overlay,
          .listWidth = 120},
         {800 - 120 - 8, 100}},
        {"settings row wider than the window side",
         {.appearance = AppSelectAppearance::settingsRow, .trigger = QRect(20, 100, 100, 32), .overlay = overlay,
          .listWidth = 300},
         {8, 100}},
        {"custom trigger, right aligned, below",
         {.appearance = AppSelectAppearance::customTrigger, .alignment = AppSelectMenuAlignment::right,
          .trigger = QRect(300, 40, 80, 30), .overlay = overlay, .listWidth = 150, .totalHeight = 200},
         {380 - 150, 70}},
        {"custom trigger, left aligned",
         {.appearance = AppSelectAppearance::customTrigger, .alignment = AppSelectMenuAlignment::left,
          .trigger = QRect(300, 40, 80, 30), .overlay = overlay, .listWidth = 150, .totalHeight = 200},
         {300, 70}},
        {"custom trigger near the bottom opens above",
         {.appearance = AppSelectAppearance::customTrigger, .alignment = AppSelectMenuAlignment::left,
          .trigger = QRect(300, 500, 80, 30), .overlay = overlay, .listWidth = 150, .totalHeight = 200},
         {300, 300}},
        {"custom trigger above but no higher than 8",
         {.appearance = AppSelectAppearance::customTrigger, .alignment = AppSelectMenuAlignment::left,
          .trigger = QRect(300, 100, 80, 30), .overlay = QSize(800, 300), .listWidth = 150, .totalHeight = 200},
         {300, 8}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(appSelectMenuTopLeft(r.in), r.expected);
    }
}

TEST(AppSelectTest, RowHeightAndSettingsWidth)
{
    const QList<AppSelectOption> latin{{.value = 1, .label = QStringLiteral("Small")}, {.value = 2, .label = QStringLiteral("Large")}};
    // One-line labels keep the height they are given, 34 or 40.
    EXPECT_EQ(appSelectRowHeight(latin, 200, 34), 34);
    EXPECT_EQ(appSelectRowHeight(latin, 200, 40), 40);
    EXPECT_GT(appSelectRowHeight(latin, 200, 34, 3.0), 34); // taller line boxes raise every row

    const QFontMetricsF fm(AppControlStyles::popupMenu().font());
    const int widest = int(std::ceil(fm.horizontalAdvance(QStringLiteral("Small")))) + 32;
    // The second argument acts as a lower limit: 10 is less than the labels need, so their width
    // decides, while 500 is more and wins.
    EXPECT_EQ(appSelectSettingsMenuWidth(latin, 10), widest);
    EXPECT_EQ(appSelectSettingsMenuWidth(latin, 500), 500);
    auto withIcon = latin;
    withIcon[1].icon = someIcon();
    // One option with an icon widens the whole list by 20, as in the popup menu.
    EXPECT_EQ(appSelectSettingsMenuWidth(withIcon, 10), widest + 20);
}

class AppSelectOpenTest : public ::testing::Test {
protected:
    // Two options share the value b on purpose, to show which one counts as selected. The divider
    // before the first of them shifts its row down by 1.
    QList<AppSelectOption> options{{.value = QStringLiteral("a"), .label = QStringLiteral("Alpha")},
                                   {.value = QStringLiteral("b"), .label = QStringLiteral("Beta"), .dividerBefore = true},
                                   {.value = QStringLiteral("b"), .label = QStringLiteral("Beta again")},
                                   {.value = QStringLiteral("c"), .label = QStringLiteral("Gamma")}};
    std::unique_ptr<QWidget> win = test::makeWindow();
    // The window owns the select through its parent. It is shown explicitly, as a child added to a
    // visible window starts out hidden.
    AppSelect* place(AppSelect::Options o)
    {
        auto* s = new AppSelect(std::move(o), win.get());
        s->setGeometry(200, 300, 240, 34);
        s->show();
        return s;
    }
};

TEST_F(AppSelectOpenTest, OutlinedListCoversTriggerAndReportsChoice)
{
    AppSelect* s = place({.value = QStringLiteral("b"), .options = options});
    EXPECT_EQ(s->selectedIndex(), 1); // equal values: the first counts
    EXPECT_EQ(s->triggerText(), QStringLiteral("Beta"));
    QList<QVariant> changes;
    QObject::connect(s, &AppSelect::changed, [&](const QVariant& v) { changes.append(v); });
    QTest::mouseClick(s->trigger(), Qt::LeftButton);
    AppPopupMenu* list = s->openedList();
    ASSERT_NE(list, nullptr);
    // Taken in window coordinates, since the list covers the window and its frameRect uses the
    // same origin.
    const QRect trigger(s->trigger()->mapTo(win.get(), QPoint(0, 0)), s->trigger()->size());
    EXPECT_EQ(list->frameRect().width(), trigger.width() - 10);
    EXPECT_EQ(list->frameRect().left(), trigger.left() - 10);
    // Row 1 after one divider: its top lies on the trigger's top.
    EXPECT_EQ(list->frameRect().top() + 34 + 1, trigger.top());
    // The second option with the value b stays unchecked, although its value equals the current
    // one.
    EXPECT_TRUE(list->rows()[1]->options().checked);
    EXPECT_FALSE(list->rows()[2]->options().checked);
    // A select's list fills its checked row, while rows built by menuRows leave highlightChecked
    // off.
    EXPECT_EQ(list->rows()[1]->backgroundColor(), color(fill));
    EXPECT_EQ(s->openList(), nullptr); // one list at a time
    QTest::mouseClick(list->rows()[1], Qt::LeftButton);
    ASSERT_EQ(changes, QList<QVariant>{QStringLiteral("b")}); // the current value again still reports

    QTest::mouseClick(s->trigger(), Qt::LeftButton);
    QTest::keyClick(s->openedList(), Qt::Key_Escape);
    // Escape closes the list without a report, so the one change from before remains the only one.
    EXPECT_EQ(changes.size(), 1);
}

TEST_F(AppSelectOpenTest, DisabledEmptyAndUnmatchedSelects)
{
    AppSelect* disabled = place({.value = QStringLiteral("a"), .options = options, .enabled = false});
    EXPECT_EQ(disabled->textColor(), color(muted));
    EXPECT_EQ(disabled->trigger()->cursor().shape(), Qt::ArrowCursor);
    // Sent by hand so that the accepted flag can be read afterwards: a disabled trigger is
    // expected to take the key, not pass it on to its parents, and still open nothing.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(QCoreApplication::sendEvent(disabled->trigger(), &enter) && enter.isAccepted());
    QTest::mouseClick(disabled->trigger(), Qt::LeftButton);
    EXPECT_EQ(disabled->openedList(), nullptr);
    // place puts selects at the same spot, so this one is removed before the next is shown.
    delete disabled;

    AppSelect* empty = place({.value = QStringLiteral("a"), .placeholder = QStringLiteral("Choose")});
    EXPECT_EQ(empty->triggerText(), QStringLiteral("Choose"));
    // Without options there is no list to open, and the trigger shows the placeholder instead of a
    // label.
    EXPECT_EQ(empty->openList(), nullptr);
    delete empty;

    AppSelect* unmatched = place({.value = QStringLiteral("zzz"), .options = options});
    EXPECT_EQ(unmatched->triggerText(), QString());
    AppPopupMenu* list = unmatched->openList();
    ASSERT_NE(list, nullptr);
    // With no matching row to line up, the list starts at the trigger's own top and no row is
    // checked.
    EXPECT_EQ(list->frameRect().top(), unmatched->trigger()->mapTo(win.get(), QPoint(0, 0)).y());
    for (auto* row : list->rows())
        EXPECT_FALSE(row->options().checked);
    // Closed so that it does not lie over the select tested next.
    list->close();

    AppSelect* focused = place({.value = QStringLiteral("a"), .options = options});
    EXPECT_EQ(focused->borderWidth(), 1.0);
    focused->trigger()->setFocus();
    EXPECT_EQ(focused->borderColor(), color(primaryGreen));
    // Focus changes both the colour and the width of the border, from 1 to 1.5.
    EXPECT_EQ(focused->borderWidth(), 1.5);
    QTest::keyClick(focused->trigger(), Qt::Key_Space);
    EXPECT_NE(focused->openedList(), nullptr);
}

TEST_F(AppSelectOpenTest, SettingsRowListIsWiderThanItsTrigger)
{
    AppSelect* s = place(AppSelect::asSettingsRow({.value = QStringLiteral("c"), .options = options, .width = 60}));
    // Replaces the geometry from place with a trigger only 60 wide, too narrow for the labels, so
    // the list must grow past it.
    s->setGeometry(600, 100, 60, 34);
    AppPopupMenu* list = s->openList();
    ASSERT_NE(list, nullptr);
    const QRect trigger(s->trigger()->mapTo(win.get(), QPoint(0, 0)), s->trigger()->size());
    const int w = list->frameRect().width();
    EXPECT_GT(w, trigger.width());
    // QRect's right is the last pixel inside, hence the + 1 for the true edge. Example: with a
    // trigger ending at 660 and a list 200 wide, the choice is between 434 and the limit 592, so
    // 434 is expected.
    EXPECT_EQ(list->frameRect().left(), std::max(8, std::min(trigger.right() + 1 - w - 26, 800 - w - 8)));
}

} // namespace
} // namespace tallisk
