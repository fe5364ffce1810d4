/*
 * Checks the divider at two levels: the width calculation as a plain table, and real mouse events
 * on a shown page. The page tests open the coding panel in a 1400 by 700 window, drag the edge and
 * compare the shared layout snapshot with the expected widths. They also check when the widths are
 * stored: not during the drag, but on release or when the panel closes.
 */
#include "app/main_page/coding_panel_divider.h"

#include "app/app_layout_manager.h"
#include "app/main_page/main_page.h"
#include "tests/support/main_page_fixture.h"

#include <QtGui/QWindow>
#include <QtTest/QTest>

#include <cmath>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(CodingPanelDragWidth, KeepsTheEditorMinimumAndTheChatShare)
{
    struct Case {
        const char* name;
        double startWidth, startX, x, window;
        bool explorerHidden;
        double explorer;
        std::optional<double> editor;
    };
    // The two 304s are the 300 px explorer plus its 4 px edge, and the chat's 300 px plus the
    // divider's 4, so 1400 leaves 792 for the editor. At 854 both limits of the panel are 550,
    // which pins the editor at 246; at 800 the upper limit is 496, below the lower one, so there
    // is no result.
    const Case cases[] = {
        {"grows the editor by the pointer's travel", 804, 804, 904, 1400, false, 300, 600},
        {"the explorer keeps its width while the editor shrinks", 804, 804, 704, 1400, false, 300, 400},
        {"stops where 300 px remain for the chat", 804, 804, 5000, 1400, false, 300, 1400 - 304 - 304},
        {"stops at the editor's minimum", 804, 804, -5000, 1400, false, 300, 246},
        {"a hidden explorer leaves the whole panel to the editor", 500, 500, 650, 1400, true, 300, 650},
        {"a window too narrow for both minimums keeps the widths", 804, 804, 900, 800, false, 300, std::nullopt},
        {"exactly wide enough pins the editor at its minimum", 804, 804, 900, 246 + 304 + 304, false, 300, 246},
        {"no window width yet", 804, 804, 900, 0, false, 300, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codingPanelDragEditorWidth(c.startWidth, c.startX, c.x, c.window, c.explorerHidden, c.explorer), c.editor) << c.name;
}

class CodingPanelDividerTest : public test::MainPageFixture {
protected:
    std::unique_ptr<MainPage> page;

    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        AppLayoutSnapshot open;
        open.panelOpen = true;
        // Set before the page is built, so that its first layout already has the panel open.
        container->read(appLayoutSnapshotProvider).set(open);
        container->read(currentDodedovChatIdProvider)->set(id);
        page = std::make_unique<MainPage>(*container, id);
        page->resize(1400, 700);
        page->show();
        // Mouse events are sent to the native window, which must be on screen first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    void TearDown() override
    {
        // The page holds a reference to the container and must go before the fixture's teardown.
        page.reset();
        test::MainPageFixture::TearDown();
    }
    AppLayoutSnapshot snapshot() { return container->read(appLayoutSnapshotProvider).value(); }
};

TEST_F(CodingPanelDividerTest, DraggingTheEdgeResizesTheEditorLiveAndStoresOnRelease)
{
    auto* divider = page->findChild<CodingPanelDivider*>();
    ASSERT_NE(divider, nullptr);
    ASSERT_TRUE(divider->isVisible());
    // 804 is the 500 px editor, its 4 px edge and the 300 px explorer.
    EXPECT_EQ(divider->geometry(), QRect(804, 0, 4, 700));
    EXPECT_EQ(divider->cursor().shape(), Qt::SplitHCursor);

    QWindow* window = page->windowHandle();
    // Inside the strip, which covers x from 804 to 807.
    const QPoint grip(806, 350);
    QTest::mousePress(window, Qt::LeftButton, {}, grip);
    EXPECT_TRUE(divider->dragging());
    EXPECT_EQ(divider->lineColor(), QColor::fromRgba(0xFF22C55E));

    // Each step shows at once, the explorer keeps its width, nothing is stored mid-drag.
    QTest::mouseMove(window, grip + QPoint(100, 0));
    ASSERT_TRUE(test::waitUntil([&] { return divider->x() == 904; }));
    EXPECT_EQ(snapshot().editorWidth, 600);
    EXPECT_EQ(snapshot().explorerWidth, 300);
    EXPECT_FALSE(snapshot().hasStored);
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("coding_panel_divider"), QStringLiteral("dragging.png"));

    // Far past the window's edge the chat still keeps 300 px.
    QTest::mouseMove(window, QPoint(1395, 350));
    // The pointer travels 589 px, which would make the panel 1393 wide; the limit of 1096 leaves
    // 792 for the editor.
    ASSERT_TRUE(test::waitUntil([&] { return snapshot().editorWidth == 1400 - 304 - 304; }));
    EXPECT_EQ(page->plan().chatWidth, 300);
    EXPECT_FALSE(snapshot().hasStored);

    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(1395, 350));
    EXPECT_FALSE(divider->dragging());
    EXPECT_TRUE(snapshot().hasStored);

    // A move after the release drags nothing.
    QTest::mouseMove(window, QPoint(700, 350));
    QTest::qWait(20);
    EXPECT_EQ(snapshot().editorWidth, 1400 - 304 - 304);
}

// Covers the drag that ends without a release, because the divider disappears under the pointer.
TEST_F(CodingPanelDividerTest, ClosingThePanelMidDragStillStoresTheWidths)
{
    auto* divider = page->findChild<CodingPanelDivider*>();
    ASSERT_NE(divider, nullptr);
    QWindow* window = page->windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(806, 350));
    QTest::mouseMove(window, QPoint(706, 350));
    ASSERT_TRUE(test::waitUntil([&] { return snapshot().editorWidth == 400; }));

    // Copies the live snapshot so that only panelOpen changes and the dragged width of 400 is
    // kept.
    AppLayoutSnapshot closed = snapshot();
    closed.panelOpen = false;
    container->read(appLayoutSnapshotProvider).set(closed);
    // Checked without waiting: hiding the divider, ending the drag and storing must all happen
    // within the set call above.
    EXPECT_FALSE(divider->isVisible());
    EXPECT_FALSE(divider->dragging());
    EXPECT_TRUE(snapshot().hasStored);
    EXPECT_EQ(snapshot().editorWidth, 400);
    // Lets go of the button pressed above, after the drag has already ended.
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(706, 350));
}

} // namespace
