/*
 * Tests the banner inside real windows: its geometry, its clicks, its text in two languages and
 * the cutting of a long message. The status is driven by reported failures and successes on a
 * clock that is not advanced here, so failures stay recent until a success. The slide needs the
 * event loop, so the tests wait for shown() to reach an end before they look at the bar.
 */
#include "app/network/network_banner.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "app/components/shown_texts_language.h"
#include "app/network/network_status.h"
#include "tests/support/async_test.h"
#include "utils/time.h"

#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(NetworkBannerTest, ShowsTheBadStatesOverThePageAndLetsClicksThroughWhileOnline)
{
    const auto chinese = test::chineseUntilDone();
    ManualClock clock;
    NetworkStatusNotifier status(clock);
    auto window = test::makeWindow(600, 400);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QPushButton(QStringLiteral("Top button"));
    // At 30 px the button lies wholly beneath the 32 px bar.
    top->setFixedHeight(30);
    int clicks = 0;
    QObject::connect(top, &QPushButton::clicked, [&] { ++clicks; });
    pageLayout->addWidget(top, 0, Qt::AlignTop);
    window->setLayout(new QVBoxLayout);
    window->layout()->setContentsMargins(0, 0, 0, 0);
    auto* banner = new NetworkBanner(&status, page);
    window->layout()->addWidget(banner);
    // Lets the layout give the banner and the button their sizes before the first click.
    QCoreApplication::processEvents();

    EXPECT_EQ(banner->shown(), 0);
    EXPECT_FALSE(banner->bar()->isVisible());
    QTest::mouseClick(top, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);

    struct Step {
        int failures;
        bool success;
        const char* text;
    };
    // The failures add up over the steps: one means reconnecting, and two more make the three that
    // mean offline.
    const Step steps[] = {
        {1, false, "网络不稳，正在重连…"},
        {2, false, "网络连接已中断，部分功能暂不可用"},
    };
    for (const Step& s : steps) {
        for (int i = 0; i < s.failures; ++i)
            status.markFailure();
        // In the second step the bar is already out, so this returns at once and the new text must
        // be there without a slide.
        ASSERT_TRUE(test::waitUntil([&] { return banner->shown() >= 1; }, 2000));
        EXPECT_EQ(banner->bar()->geometry(), QRect(0, 0, banner->width(), NetworkBanner::kHeight));
        const QString drawn = test::drawnText(banner->bar());
        EXPECT_EQ(drawn, QString::fromUtf8(s.text)) << drawn.toStdString();
    }
    // The bar lies over the page's top and takes its clicks while shown.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(300, 10));
    // The click at (300, 10) falls on the bar, so the button's count stays at 1.
    EXPECT_EQ(clicks, 1);

    status.markSuccess();
    ASSERT_TRUE(test::waitUntil([&] { return banner->shown() <= 0; }, 2000));
    EXPECT_FALSE(banner->bar()->isVisible());
    QTest::mouseClick(top, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
}

// The banner stays up across a change of the interface language and reads the new one at once,
// with no change of the network's state to set its text again.
TEST(NetworkBannerTest, TheShownMessageFollowsALanguageChange)
{
    followInterfaceLanguageInShownScreens();
    const auto catalogs = test::chineseUntilDone();
    // Starts in English, so that the first switch in the loop is a real change.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    ManualClock clock;
    NetworkStatusNotifier status(clock);
    auto window = test::makeWindow(600, 400);
    window->setLayout(new QVBoxLayout);
    auto* banner = new NetworkBanner(&status, new QWidget);
    window->layout()->addWidget(banner);
    status.markFailure();
    ASSERT_TRUE(test::waitUntil([&] { return banner->shown() >= 1; }, 2000));
    const QString source = QStringLiteral("The network is unstable, reconnecting…");
    EXPECT_EQ(test::drawnText(banner->bar()), source);
    // Without a Chinese translation the loop below would pass even if the text never changed.
    ASSERT_NE(I18n::messageIn(QString::fromLatin1(I18n::chinese), source), source);
    for (const char* locale : {I18n::chinese, I18n::english}) {
        SCOPED_TRACE(locale);
        I18n::setLocale(QString::fromLatin1(locale));
        const QString expected = I18n::messageIn(QString::fromLatin1(locale), source);
        EXPECT_TRUE(test::waitUntil([&] { return test::drawnText(banner->bar()) == expected; }, 2000)) << test::drawnText(banner->bar()).toStdString();
    }
}

TEST(NetworkBannerTest, ALongMessageIsCutInsteadOfOverflowing)
{
    ManualClock clock;
    NetworkStatusNotifier status(clock);
    for (int i = 0; i < 3; ++i)
        status.markFailure();
    // Built after three failures, so the banner starts offline and fully shown, without a slide.
    NetworkBanner banner(&status, new QWidget);
    banner.resize(120, 200);
    banner.show();
    ASSERT_TRUE(test::waitUntil([&] { return banner.shown() >= 1; }, 2000));
    const QList<test::DrawnText> runs = test::drawnTexts(&banner);
    ASSERT_FALSE(runs.isEmpty());
    // Half a pixel of tolerance allows for fractional text boxes at the 120 px edge.
    for (const test::DrawnText& t : runs)
        EXPECT_LE(t.box.right(), 120.5) << t.text.toStdString();
    const QString drawn = test::drawnText(&banner);
    // The offline message has no ellipsis of its own, unlike the reconnecting one, so this
    // character proves the cut.
    EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
}

} // namespace
} // namespace tallisk
