/*
 * Runs the sidebar as a real widget in a shown window, with the fixture's container and router
 * behind it. The tests change providers or click buttons, then look at child widgets by object
 * name, at the router's location and at pixels of grabbed images. List changes and navigation
 * arrive through the event loop, so those checks wait with waitUntil(); tab button states change
 * within the click and are read straight away.
 */
#include "app/main_nav_bar.h"

#include "app/components/app_elided_label.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/domain_models.h"
#include "tests/support/main_page_fixture.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// A summary that changes after the list was shown, as a count that finishes loading.
const Provider<Notifier<QString>> liveSummaryProvider(QStringLiteral("liveSummaryProvider"),
                                                      [](StateContainer&) { return Notifier<QString>(QString::fromUtf8("加载中")); });

// A feature with fixed answers. A summary of nullopt means "follow the live provider", while an
// empty string is a real answer meaning no summary line, so the two must not be swapped when
// registering.
class ListedFeature : public Feature {
public:
    // Without a summary it reads the live one.
    ListedFeature(QString id, QString title, std::optional<QString> summary, bool dot) : id_(std::move(id)), title_(std::move(title)), summary_(std::move(summary)), dot_(dot) {}
    QString id() const override { return id_; }
    QString title() const override { return title_; }
    QString icon() const override { return QStringLiteral("sticky_note_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/general/") + id_; }
    bool showRedDot(StateContainer&) const override { return dot_; }
    QString briefSummary(StateContainer& c) const override { return summary_ ? *summary_ : c.read(liveSummaryProvider).value(); }
    void watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const override
    {
        // A fixed summary can't change, so there is nothing to watch. Otherwise the context, the
        // row in the sidebar, bounds how long the callback is wanted.
        if (!summary_)
            c.watch(liveSummaryProvider, context, std::move(onChange));
    }

private:
    QString id_, title_;
    std::optional<QString> summary_;
    bool dot_;
};

// Owns the window, which in turn owns the bar as its child; bar is a plain pointer and is valid
// until the window is reset.
class MainNavBarTest : public test::MainPageFixture {
protected:
    std::unique_ptr<QWidget> window;
    MainNavBar* bar = nullptr;

    // Registers once for the whole suite, as the registry is reached through a static call and not
    // through each test's container. nav_gamma is left out of the ids the test enables, so its
    // absence shows that registering alone doesn't list a feature.
    static void SetUpTestSuite()
    {
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_alpha"), QStringLiteral("Orchard notes"),
                                                                         std::nullopt, true));
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_beta"), QString::fromUtf8("厨房 Kitchen"), QString(), false));
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_gamma"), QStringLiteral("Hidden"), QString(), true));
    }
    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        window = std::make_unique<QWidget>();
        // At 900 the window is above the compact limit of 600, so choices don't ask for the drawer
        // to close until a test narrows it.
        window->resize(900, 600);
        bar = new MainNavBar(*container, window.get());
        bar->setGeometry(0, 0, MainNavBar::kWidth, 600);
        window->show();
        // Set after the bar was built, so the features list appears with a queued rebuild and the
        // first check has to wait for it.
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
    }
    void TearDown() override
    {
        // The bar keeps a reference to the container, so it goes before the base class cleans up.
        window.reset();
        test::MainPageFixture::TearDown();
    }
    // Looks the rows up afresh on each call, because a rebuild deletes the old ones and leaves
    // earlier pointers dangling.
    QList<QPushButton*> rows() const { return bar->findChildren<QPushButton*>(QStringLiteral("featureRow")); }
};

TEST_F(MainNavBarTest, TheFeaturesTabListsTheEnabledFeaturesAndOpensThem)
{
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<QLabel*>(QStringLiteral("featuresEmpty")) != nullptr; }));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("featuresEmpty"))->text(), QStringLiteral("No features enabled. Enable them in settings."));

    // Registry order, whatever order the settings list them in; unknown ids are skipped.
    container->read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("nav_beta"), QStringLiteral("missing"), QStringLiteral("nav_alpha")});
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
    const QList<QPushButton*> shown = rows();
    EXPECT_EQ(shown[0]->property("featureId").toString(), QStringLiteral("nav_alpha"));
    EXPECT_EQ(shown[1]->property("featureId").toString(), QStringLiteral("nav_beta"));
    // The summary line only where there is one.
    EXPECT_NE(shown[0]->findChild<QWidget*>(QStringLiteral("featureSummary")), nullptr);
    EXPECT_EQ(shown[1]->findChild<QWidget*>(QStringLiteral("featureSummary")), nullptr);
    // The red dot is drawn beside the icon of the first row only.
    const QImage alpha = shown[0]->grab().toImage();
    const QImage beta = shown[1]->grab().toImage();
    // Looks at the top left 48 × 20 pixels, where the icon's corner and the dot are. The dot's red
    // is 239 and its green 68, which passes both limits; the slate icon, with red at 51, doesn't.
    auto hasRed = [](const QImage& image) {
        for (int y = 0; y < std::min(image.height(), 20); ++y)
            for (int x = 0; x < std::min(image.width(), 48); ++x)
                if (image.pixelColor(x, y).red() > 200 && image.pixelColor(x, y).green() < 100)
                    return true;
        return false;
    };
    EXPECT_TRUE(hasRed(alpha));
    EXPECT_FALSE(hasRed(beta));

    // A summary that changes shows at once.
    auto summaryOf = [&](int row) {
        auto* label = rows()[row]->findChild<AppElidedLabel*>(QStringLiteral("featureSummary"));
        return label ? label->text() : QString();
    };
    EXPECT_EQ(summaryOf(0), QString::fromUtf8("加载中"));
    // Reaches the row by way of watchSummary() and a queued rebuild, so summaryOf() must find the
    // new row and not reuse the old one.
    container->read(liveSummaryProvider).set(QString::fromUtf8("3 条"));
    ASSERT_TRUE(waitUntil([&] { return summaryOf(0) == QString::fromUtf8("3 条"); }));
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("main_nav_bar"), QStringLiteral("features.png"));

    QSignalSpy closed(bar, &MainNavBar::closeDrawerRequested);
    QTest::mouseClick(rows()[1], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return routerLocation() == QStringLiteral("/general/nav_beta"); }));
    // The handler finishes before the deferred navigation runs, so once the location has changed,
    // a close request would have been counted already.
    EXPECT_EQ(closed.count(), 0);

    // On a narrow window the choice also closes the drawer.
    window->resize(560, 600);
    // The window is now 560 wide, under the limit of 600; the spy goes on counting from 0, so
    // exactly one request is expected.
    QTest::mouseClick(rows()[0], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return routerLocation() == QStringLiteral("/general/nav_alpha"); }));
    EXPECT_EQ(closed.count(), 1);

    container->read(userSettingsEnabledFeatureIdsProvider).set({});
    ASSERT_TRUE(waitUntil([&] { return rows().isEmpty(); }));
}

TEST_F(MainNavBarTest, TheSelectedTabIsDrawnInGreen)
{
    // Compares for the exact colour, which the inside of the filled icon has; blended edge pixels
    // don't matter. grab() paints the button at once, so no wait is needed.
    auto greenIn = [this](const char* name) {
        const QImage image = bar->findChild<QPushButton*>(QString::fromLatin1(name))->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(0x22, 0xC5, 0x5E))
                    return true;
        return false;
    };
    EXPECT_TRUE(greenIn("navTab-features"));
    EXPECT_FALSE(greenIn("navTab-ai"));
    // The click sets the provider, and its change signal refreshes both tab buttons before
    // mouseClick() returns.
    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("navTab-ai")), Qt::LeftButton);
    EXPECT_EQ(container->read(chatSidebarTabProvider)->value(), ChatSidebarTab::ai);
    EXPECT_TRUE(greenIn("navTab-ai"));
    EXPECT_FALSE(greenIn("navTab-features"));
    test::MainPageFixture::screenshot(bar, QStringLiteral("main_nav_bar"), QStringLiteral("ai-tab.png"));
}

} // namespace
