/*
 * Drives the composer's action grid and hold button with simulated mouse input. The grid tests
 * look at click order, label cutting and alignment; the button test steps a manual clock through a
 * short click, a full hold and a press while busy. Callbacks write to a shared log, so the checks
 * cover order as well as occurrence.
 */
#include "app/command_bar/plus_dock.h"

#include "app/components/app_glyphs.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(PlusDock, TilesRunTheirActionsAfterTheGridCloses)
{
    auto win = test::makeWindow();
    QStringList log;
    const QString longLabel = QStringLiteral("Share the whole workspace folder ✦");
    // The panel is a local with the window as its parent; declared after the window, it is
    // destroyed first and leaves the parent's child list in time.
    PlusDockPanel panel({{QIcon(), "Photos", [&] { log << "photos"; }},
                         PlusDockPanel::permissionsAction([&] { log << "permissions"; }),
                         {QIcon(), longLabel, [] {}}},
                        win.get());
    panel.show();
    QObject::connect(&panel, &PlusDockPanel::picked, [&](int i) { log << "closed " + QString::number(i); });
    auto tiles = panel.findChildren<QToolButton*>();
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(tiles[1]->text(), "Permissions");
    // A label wider than the tile's column is cut on one line and told in full on hover.
    EXPECT_TRUE(tiles[2]->text().endsWith(QChar(0x2026)));
    // 68 is the label width the panel cuts to. The cut text, ellipsis included, has to fit in it.
    EXPECT_LE(tiles[2]->fontMetrics().horizontalAdvance(tiles[2]->text()), 68);
    EXPECT_EQ(tiles[2]->toolTip(), longLabel);
    QTest::mouseClick(tiles[1], Qt::LeftButton);
    // The order is the point: the signal that closes the grid comes before the action. Index 1 is
    // the second tile.
    EXPECT_EQ(log, (QStringList{"closed 1", "permissions"}));
}

// The permissions tile sits in the row like the AI chat's own tiles: an icon of its own, and its
// icon and label on the same line as theirs.
TEST(PlusDock, ThePermissionsTileLinesUpWithItsNeighbours)
{
    auto win = test::makeWindow();
    PlusDockPanel panel({{appGlyphIcon(AppGlyph::camera), "Photos", [] {}}, PlusDockPanel::permissionsAction([] {}),
                         {appGlyphIcon(AppGlyph::flower), "Plants", [] {}}},
                        win.get());
    panel.resize(400, 120);
    panel.show();
    // Delivers the pending layout requests at once, so that the geometry below is settled without
    // running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QList<QToolButton*> tiles = panel.findChildren<QToolButton*>();
    ASSERT_EQ(tiles.size(), 3);
    for (QToolButton* t : tiles) {
        SCOPED_TRACE(t->text().toStdString());
        EXPECT_FALSE(t->icon().isNull());
        // An icon can be non-null and still yield no picture at this size, so the pixmap is
        // checked too.
        EXPECT_FALSE(t->icon().pixmap(t->iconSize()).isNull());
        // Equal centres and equal sizes together mean that the tiles share their top and bottom
        // edges.
        EXPECT_EQ(t->geometry().center().y(), tiles[0]->geometry().center().y());
        EXPECT_EQ(t->size(), tiles[0]->size());
    }
}

TEST(HoldToTalk, LongPressRecordsAndReleaseSends)
{
    auto win = test::makeWindow();
    QStringList log;
    HoldToTalkButton button([&] { log << "start"; }, [&] { log << "end"; }, [&] { log << "cancel"; }, win.get());
    button.resize(200, 40);
    button.show();
    EXPECT_EQ(button.label(), "Hold to talk");

    ManualTimers timers;
    const int hold = QGuiApplication::styleHints()->mousePressAndHoldInterval();
    // Press and release follow each other with no time passing on the manual clock, so the hold
    // never completes and neither start nor end is logged.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_TRUE(log.isEmpty());

    QTest::mousePress(&button, Qt::LeftButton);
    // One millisecond short of the hold, then the last one: this pins the start to the full
    // interval.
    timers.advanceMs(hold - 1);
    EXPECT_TRUE(log.isEmpty()) << "started before the hold";
    timers.advanceMs(1);
    ASSERT_TRUE(test::waitUntil([&] { return log == QStringList{"start"}; }));
    // Stands in for the composer, which reports the recording back; the button does not change its
    // own state on start.
    button.setState(true, false);
    EXPECT_EQ(button.label(), "Release to send");
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(log, (QStringList{"start", "end"}));

    // While busy the press is ignored, so no timer starts and the release finds no press to end.
    // The log keeps its two entries.
    button.setState(false, true);
    EXPECT_EQ(button.label(), QStringLiteral("Sending…"));
    QTest::mousePress(&button, Qt::LeftButton);
    timers.advanceMs(hold);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(log.size(), 2);
}

} // namespace
} // namespace tallisk
