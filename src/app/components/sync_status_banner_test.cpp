/*
 * Checks which labels pending sync work yields, when the banner comes and goes, and what it
 * paints. The two widget tests feed states built by pending() into setSyncState() and let fire()
 * run out the delay at once, so the 30 s never pass. The state has to go in first, because it is
 * what creates the timer that fire() needs.
 */
#include "app/components/sync_status_banner.h"
#include "app/components/app_elided_label.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Marks the domains in flight and queued by turns, so two or more cover both ways of being
// pending: of {generic, dodedovChat, friendChat} the middle one is queued, the others in flight.
GlobalSyncState pending(std::initializer_list<SyncDomain> domains)
{
    GlobalSyncState s;
    bool flip = false;
    for (SyncDomain d : domains) {
        s.statuses[d] = flip ? DomainSyncStatus{.queued = true} : DomainSyncStatus{.inFlight = true};
        flip = !flip;
    }
    return s;
}

void fire(const QTimer* t)
{
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_NE(t, nullptr);
    QMetaObject::invokeMethod(const_cast<QTimer*>(t), "timeout");
}

TEST(SyncStatusBannerTest, PendingLabelsKeepTheirFixedOrder)
{
    EXPECT_EQ(SyncStatusBanner::pendingLabels(pending({SyncDomain::generic, SyncDomain::dodedovChat, SyncDomain::friendChat})),
              (QStringList{QStringLiteral("Friend messages"), QStringLiteral("AI conversations"), QStringLiteral("Records")}));
    // Both domains are pending, one in flight and one queued, yet neither has a label.
    EXPECT_TRUE(SyncStatusBanner::pendingLabels(pending({SyncDomain::projectFiles, SyncDomain::agentMemory})).isEmpty());
    GlobalSyncState idle;
    // A default status counts as idle: having an entry is not enough to be listed.
    idle.statuses[SyncDomain::memory] = {};
    EXPECT_TRUE(SyncStatusBanner::pendingLabels(idle).isEmpty());
}

TEST(SyncStatusBannerTest, ShowsOnlyAfterLongPendingWorkInTheForeground)
{
    auto win = test::makeWindow();
    // Declared after win, so it is destroyed first and leaves its parent; otherwise win would
    // delete a child that lives on the stack.
    SyncStatusBanner banner(new QWidget, win.get());
    banner.resize(600, 400);
    banner.show();
    banner.setApplicationState(Qt::ApplicationActive);

    // Work that ends before the delay never shows anything.
    banner.setSyncState(pending({SyncDomain::dictionary}));
    ASSERT_NE(banner.delayTimer(), nullptr);
    EXPECT_EQ(banner.delayTimer()->interval(), SyncStatusBanner::delayMs);
    EXPECT_EQ(SyncStatusBanner::delayMs, 30000);
    EXPECT_TRUE(banner.delayTimer()->isSingleShot());
    banner.setSyncState({});
    EXPECT_EQ(banner.delayTimer(), nullptr);
    EXPECT_FALSE(banner.isBannerVisible());

    banner.setSyncState(pending({SyncDomain::dodedovChat}));
    const QTimer* first = banner.delayTimer();
    banner.setSyncState(pending({SyncDomain::dodedovChat, SyncDomain::friendChat}));
    EXPECT_EQ(banner.delayTimer(), first); // one timer, not restarted by changes
    fire(banner.delayTimer());
    EXPECT_TRUE(banner.isBannerVisible());
    EXPECT_TRUE(banner.banner()->isVisible());
    EXPECT_EQ(banner.bannerText(), QStringLiteral("Syncing data…  Friend messages · AI conversations"));
    banner.setSyncState(pending({SyncDomain::memory}));
    EXPECT_EQ(banner.bannerText(), QStringLiteral("Syncing data…  Memories"));
    EXPECT_TRUE(banner.isBannerVisible());

    // Background hides it and stops timing; returning starts a fresh delay.
    banner.setApplicationState(Qt::ApplicationHidden);
    EXPECT_FALSE(banner.isBannerVisible());
    EXPECT_FALSE(banner.banner()->isVisible());
    EXPECT_EQ(banner.delayTimer(), nullptr);
    // No sync state is passed again: the banner must have kept the one with memory pending to
    // restart its delay.
    banner.setApplicationState(Qt::ApplicationActive);
    EXPECT_FALSE(banner.isBannerVisible());
    ASSERT_NE(banner.delayTimer(), nullptr);
    EXPECT_TRUE(banner.delayTimer()->isActive());
    fire(banner.delayTimer());
    EXPECT_TRUE(banner.isBannerVisible());

    // Work is still pending, but this domain has no label, so the shown banner goes.
    banner.setSyncState(pending({SyncDomain::projectFiles}));
    EXPECT_FALSE(banner.isBannerVisible());
    EXPECT_FALSE(banner.banner()->isVisible());
}

// What the user reads: the whole text when the card is wide enough, cut with an ellipsis
// inside the card otherwise, and a new text as soon as the list changes.
TEST(SyncStatusBannerTest, DrawsTheLabelsInsideTheCard)
{
    auto win = test::makeWindow(800, 400);
    SyncStatusBanner banner(new QWidget, win.get());
    banner.resize(600, 400);
    banner.show();
    // No application state is set before this: a new banner counts as being in the foreground, or
    // no timer would start.
    banner.setSyncState(pending({SyncDomain::dodedovChat, SyncDomain::friendChat}));
    fire(banner.delayTimer());
    ASSERT_TRUE(banner.banner()->isVisible());

    // The card: 12 in from the sides, 8 from the top, 10 + one line + 10 high.
    const QRectF card(12, 8, banner.width() - 24, banner.banner()->height() - 8 - 12);
    // 60 is 8 + 40 + 12, so the card spans y 8 to 48 and the text line is 20 high.
    EXPECT_EQ(banner.banner()->geometry(), QRect(0, 0, 600, 60));
    const QString full = QStringLiteral("Syncing data…  Friend messages · AI conversations");
    EXPECT_EQ(test::drawnText(banner.banner()), full);
    for (const test::DrawnText& run : test::drawnTexts(banner.banner())) {
        EXPECT_GE(run.box.left(), card.left() + 14 + 16 + 10 - 0.5) << run.text.toStdString();
        EXPECT_TRUE(card.contains(run.box)) << run.text.toStdString();
    }

    banner.setSyncState(pending({SyncDomain::memory, SyncDomain::generic}));
    EXPECT_EQ(test::drawnText(banner.banner()), QStringLiteral("Syncing data…  Memories · Records"));

    banner.setSyncState(pending({SyncDomain::dodedovChat, SyncDomain::friendChat}));
    banner.resize(220, 400);
    QApplication::processEvents();
    const QString cut = test::drawnText(banner.banner());
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…"))) << cut.toStdString();
    // Less its ellipsis, the cut text must be a prefix of the full one.
    EXPECT_TRUE(full.startsWith(cut.chopped(1))) << cut.toStdString();
    EXPECT_LT(cut.size(), full.size());
    const QRectF narrowCard(12, 8, 220 - 24, 40);
    // The narrow card ends at 12 + 196 = 208, so runs may reach 194.5 at most.
    for (const test::DrawnText& run : test::drawnTexts(banner.banner()))
        EXPECT_LE(run.box.right(), narrowCard.right() - 14 + 0.5) << run.text.toStdString();
}

} // namespace
} // namespace tallisk
