/*
 * Drives the modal location picker through its public functions in a real window and checks what
 * the awaited choice gives back. A fixture shows the window, starts showLocationPicker as a
 * detached task and has the task write its answer into a member, while the test body waits, looks
 * the dialog up afresh and sends it keys or mouse events. The cases cover lists too short to need
 * a dialog, moving and choosing by key, and hovering and dismissing.
 */
#include "app/coding/navigation/cc_location_picker.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "tests/support/async_test.h"

#include <QtGui/QMouseEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The relative path is always "src/" plus the last path section, so "/p/util.ts" gives
// "src/util.ts".
LocationPickItem lpAt(const QString& path, int line, int column, const QString& preview)
{
    return LocationPickItem{DefinitionLocation{path, line, column}, preview, QStringLiteral("src/") + path.section(u'/', -1)};
}

class LocationPickerTest : public ::testing::Test {
protected:
    QWidget window;
    // Two levels tell waiting from dismissed: the outer optional is empty until the task ends, the
    // inner one is empty when no location was chosen.
    std::optional<std::optional<DefinitionLocation>> result;
    std::shared_ptr<void> chinese;

    void SetUp() override
    {
        // Its texts are read as they show in the default language, Chinese.
        chinese = test::chineseUntilDone();
        window.resize(900, 600);
        window.show();
    }
    CcLocationPickerDialog* dialog() { return CcLocationPickerDialog::openIn(&window); }
    void open(QList<LocationPickItem> items)
    {
        // The lambda captures nothing and takes all it needs as parameters, which the coroutine
        // keeps for itself; a capture would die with the temporary lambda at the first suspension.
        spawnDetached([](QWidget* w, QList<LocationPickItem> items, std::optional<std::optional<DefinitionLocation>>* out) -> Task<void> {
            auto picking = showLocationPicker(w, std::move(items), QStringLiteral("转到定义"));
            *out = co_await std::move(picking);
        }(&window, std::move(items), &result), "location picker test");
    }
    void key(Qt::Key k) { QTest::keyClick(dialog()->panel(), k); }
};

TEST_F(LocationPickerTest, NoneOrOneLocationNeedsNoDialog)
{
    open({});
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    result.reset();
    open({lpAt(QStringLiteral("/p/a.ts"), 3, 1, QStringLiteral("x"))});
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, (DefinitionLocation{QStringLiteral("/p/a.ts"), 3, 1}));
    EXPECT_FALSE(dialog());
}

TEST_F(LocationPickerTest, KeysMoveWithinTheRowsAndEnterChoosesTheSelectedOne)
{
    open({lpAt(QStringLiteral("/p/util.ts"), 42, 7, QStringLiteral("   export function f() {  ")),
          lpAt(QStringLiteral("/p/main.ts"), 3, 1, QString()), lpAt(QStringLiteral("/p/z.ts"), 9, 2, QStringLiteral("z"))});
    ASSERT_TRUE(waitUntil([&] { return dialog() && dialog()->panel()->hasFocus(); }));
    EXPECT_EQ(dialog()->headerText(), QStringLiteral("转到定义（3 个结果）"));
    EXPECT_EQ(dialog()->rowLines(0), (QStringList{"util.ts:42:7", "src/util.ts", "export function f() {"}));
    // A row without a preview has two lines and is less tall.
    EXPECT_EQ(dialog()->rowLines(1), (QStringList{"main.ts:3:1", "src/main.ts"}));
    EXPECT_LT(dialog()->rowRect(1).height(), dialog()->rowRect(0).height());
    EXPECT_EQ(dialog()->panel()->geometry().top(), 96);
    const QString shown = drawnText(dialog()->panel());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("转到定义（3 个结果）\nutil.ts:42:7\nsrc/util.ts\nexport function f() {\nmain.ts:3:1\n"))) << shown.toStdString();

    // The selection runs 0, 0 after Up, then 1, 2, 2 after three Downs, and 1 after the last Up,
    // so Return picks main.ts.
    key(Qt::Key_Up); // the first row stays
    EXPECT_EQ(dialog()->selectedIndex(), 0);
    EXPECT_EQ(dialog()->scrollOffset(), 0);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Down); // the last row stays
    EXPECT_EQ(dialog()->selectedIndex(), 2);
    key(Qt::Key_Up);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, (DefinitionLocation{QStringLiteral("/p/main.ts"), 3, 1}));
}

TEST_F(LocationPickerTest, HoverSelectsAClickOutsideOrEscapeDismisses)
{
    const QList<LocationPickItem> items{lpAt(QStringLiteral("/p/a.ts"), 1, 1, QStringLiteral("a")), lpAt(QStringLiteral("/p/b.ts"), 2, 1, QStringLiteral("b"))};
    open(items);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    QWidget* viewport = dialog()->listViewport();
    const QPointF over = dialog()->rowRect(1).center();
    // rowRect is in viewport coordinates, so the centre serves as the local position as it is and
    // needs mapping only for the global one.
    QMouseEvent move(QEvent::MouseMove, over, viewport->mapToGlobal(over), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
    ASSERT_TRUE(waitUntil([&] { return dialog()->selectedIndex() == 1; }));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(**result, items[1].location);

    for (bool escape : {true, false}) {
        result.reset();
        // The earlier dialog has to be gone before the next opens, or the wait below could find
        // the old one and send it the key.
        waitUntil([&] { return !dialog(); });
        open(items);
        ASSERT_TRUE(waitUntil([&] { return dialog() && dialog()->panel()->hasFocus(); }));
        if (escape)
            key(Qt::Key_Escape);
        else
            QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(5, 590));
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result) << escape;
    }
}

} // namespace
