/*
 * Drives a real tab bar over the fixture's editor group and checks it from both sides: tabs opened
 * in the model must appear as views, and clicks on the views must change the model. SetUp builds a
 * fresh bar for each test, and the tests reach single tabs through their ids. Scrolling and the
 * question about a dirty tab finish on the event loop, so the tests wait for those before they
 * check the outcome.
 */
#include "app/coding/tabs/cc_tab_bar.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"

#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtTest/QTest>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class TabBarTest : public CodingFixture {
protected:
    // Holds a reference to the fixture's container. As a member of the derived class it is
    // destroyed before the members of the base.
    std::unique_ptr<CcTabBar> bar;
    void SetUp() override
    {
        CodingFixture::SetUp();
        restoredTabs();
        bar = std::make_unique<CcTabBar>(*container);
        // At this width the eight tabs of the scrolling test overflow the strip, which that test
        // relies on.
        bar->resize(420, CcTabBar::kHeight);
        bar->show();
    }
    TabItem viewerTab(TabKind kind, const QString& name)
    {
        // The file is written before the tab is made, so the tab names a path that exists on disk.
        const QString path = writeFile(name);
        return TabItem::viewer(kind, QStringLiteral("viewer:") + path, path, name, newTabSessionKey());
    }
    QStringList entries(const TabItem& tab)
    {
        // Collects the values and drops the labels, so the checks do not hang on wording or
        // language. The index is looked up at each call because it shifts as tabs open and close.
        QStringList out;
        for (const auto& [value, label] : bar->contextMenuEntries(tabs().value().indexOfId(tab.id)))
            out << value;
        return out;
    }
    int scroll() { return bar->scrollArea()->horizontalScrollBar()->value(); }
};

TEST_F(TabBarTest, TabsShowTheirLabelsMarksAndPreviewState)
{
    const TabItem file = fileTab(writeFile(QStringLiteral("main.cpp")));
    tabs().openTab(file, true);
    tabs().markDirty(file.id, true);
    tabs().openTab(TabItem::web(QStringLiteral("browser_1"), QStringLiteral("about:blank"), QStringLiteral("x"), newTabSessionKey()), true);
    const TabItem preview = viewerTab(TabKind::markdown, QStringLiteral("README.md"));
    // The false opens it as the preview tab, which the checks below need; the tabs above were
    // opened with true, to stay.
    tabs().openTab(preview, false);
    // No wait here: the bar has to hold the view by the time openTab returns.
    ASSERT_NE(bar->tabView(preview.id), nullptr);
    EXPECT_EQ(bar->tabView(file.id)->labelText(), QStringLiteral("main.cpp"));
    EXPECT_TRUE(bar->tabView(file.id)->tab().isDirty);
    // A blank page reads "New Tab" and not the "x" its tab was made with.
    EXPECT_EQ(bar->tabView(QStringLiteral("browser_1"))->labelText(), QStringLiteral("New Tab"));
    EXPECT_TRUE(bar->tabView(preview.id)->isPreview());
    EXPECT_TRUE(bar->tabView(preview.id)->isActive());
    EXPECT_TRUE(bar->tabView(file.id)->closeButton()->isVisibleTo(bar.get()));

    // Two quick clicks on the preview tab keep it open; on a pinned tab they only activate it.
    QTest::mouseClick(bar->tabView(preview.id), Qt::LeftButton, {}, QPoint(30, 10));
    // QTest sends two single clicks, not a double-click event, so the tab view has to see for
    // itself that they belong together.
    QTest::mouseClick(bar->tabView(preview.id), Qt::LeftButton, {}, QPoint(30, 10));
    EXPECT_FALSE(tabs().value().isPreview(preview));
    EXPECT_FALSE(bar->tabView(preview.id)->isPreview());
    QTest::mouseClick(bar->tabView(file.id), Qt::LeftButton, {}, QPoint(30, 10));
    QTest::mouseClick(bar->tabView(file.id), Qt::LeftButton, {}, QPoint(30, 10));
    EXPECT_EQ(tabs().value().activeTab()->id, file.id);

    // The close button asks about a dirty tab first, and closes it once the user let it go.
    QStringList asked;
    DirtyTabHandlers handlers;
    // The first question is answered with cancel and later ones with discard: asked holds one name
    // after the first call and two after the second.
    handlers.ask = [&](TabItem tab, bool) -> Task<DirtyTabChoice> {
        asked << tab.fileName;
        co_return asked.size() == 1 ? DirtyTabChoice::cancel : DirtyTabChoice::discard;
    };
    tabs().setDirtyTabHandlers(handlers);
    bar->tabView(file.id)->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return asked.size() == 1; }));
    // That the question was asked does not mean its answer was acted on. A turn of the event loop
    // gives a wrong close the chance to happen before the tab is looked up.
    QCoreApplication::processEvents();
    EXPECT_GE(tabs().value().indexOfId(file.id), 0);
    bar->tabView(file.id)->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return tabs().value().indexOfId(file.id) == -1; }));
    // The cancel is not remembered: the second close asks again, so the name stands here twice.
    EXPECT_EQ(asked, (QStringList{"main.cpp", "main.cpp"}));
    EXPECT_EQ(bar->tabView(file.id), nullptr);

    bar->findChild<QToolButton*>(QStringLiteral("browser-new-tab"))->click();
    EXPECT_EQ(tabs().value().activeTab()->url, QStringLiteral("about:blank"));
}

// Every kind of tab draws its icon: a character no installed font has would be a box.
TEST_F(TabBarTest, EveryKindOfTabDrawsItsIconWithoutAMissingGlyph)
{
    tabs().openTab(fileTab(writeFile(QStringLiteral("main.cpp"))), true);
    tabs().openTab(TabItem::web(QStringLiteral("browser_1"), QStringLiteral("about:blank"), QStringLiteral("x"), newTabSessionKey()), true);
    tabs().openTab(TabItem::findResults(), true);
    tabs().openTab(viewerTab(TabKind::markdown, QStringLiteral("README.md")), true);
    bar->resize(900, CcTabBar::kHeight);
    ASSERT_TRUE(waitUntil([&] { return bar->tabView(TabItem::findResults().id) != nullptr; }));
    const QString shown = test::drawnText(bar.get());
    // Guards the check below, which a bar that drew nothing at all would pass.
    EXPECT_TRUE(shown.contains(QStringLiteral("main.cpp")) && shown.contains(QStringLiteral("New Tab"))) << shown.toStdString();
    EXPECT_EQ(test::undrawableTexts(bar.get()), QStringList()) << shown.toStdString();
}

// Compares whole lists where it can, so an extra entry or another order fails just as a missing
// one does.
TEST_F(TabBarTest, TheContextMenuOffersWhatTheTabAllows)
{
    const TabItem png = viewerTab(TabKind::image, QStringLiteral("a.png"));
    tabs().openTab(png, true);
    EXPECT_EQ(entries(png), (QStringList{"closeOthers", "closeRight", "addToChat"}));
    const TabItem md = viewerTab(TabKind::markdown, QStringLiteral("b.md"));
    tabs().openTab(md, false);
    EXPECT_EQ(entries(md), (QStringList{"closeOthers", "closeRight", "setDefault", "keepOpen", "addToChat"}));
    // The same tab, neither reopened nor pinned, has to lose keepOpen once previews are off.
    setPreview(false);
    EXPECT_FALSE(entries(md).contains(QStringLiteral("keepOpen")));
    const TabItem web = TabItem::web(QStringLiteral("browser_w"), QStringLiteral("https://example.invalid/"), QStringLiteral("W"), newTabSessionKey());
    tabs().openTab(web, true);
    EXPECT_EQ(entries(web), (QStringList{"closeOthers", "closeRight"}));
    tabs().openTab(TabItem::findResults(), true);
    EXPECT_TRUE(entries(TabItem::findResults()).isEmpty());
}

TEST_F(TabBarTest, TheActiveTabIsScrolledIntoView)
{
    QList<TabItem> opened;
    for (int i = 0; i < 8; ++i) {
        opened << fileTab(writeFile(QStringLiteral("file_number_%1.txt").arg(i)));
        tabs().openTab(opened.last(), true);
    }
    // The last tab sits flush with the right edge.
    ASSERT_TRUE(waitUntil([&] {
        // x() is the tab's place in the scrolled row, so the offset is taken off to get its place
        // in view. With a viewport 384 wide, a tab at 700 that is 120 wide ends at 820 and needs
        // an offset of 436.
        const CcTabView* v = bar->tabView(opened.last().id);
        return scroll() > 0 && v->x() + v->width() - scroll() == bar->scrollArea()->viewport()->width();
    }));
    const int atEnd = scroll();
    // A tab already in view moves nothing.
    tabs().switchToTab(6);
    // A movement that does not happen cannot be waited for, so a zero timer marks that the event
    // loop has come round.
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; }); // after the bar's own reveal
    ASSERT_TRUE(waitUntil([&] { return turned; }));
    // The offset alone would prove little, since an animation that has just started still stands
    // at its first value.
    EXPECT_EQ(bar->findChild<QPropertyAnimation*>()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(scroll(), atEnd);
    // One hidden at the left comes in flush left.
    tabs().switchToTab(0);
    ASSERT_TRUE(waitUntil([&] { return scroll() == 0; }));
}

// The tab bar and each tab's menu with the language Chinese: a file, a viewer in preview, a web
// page and the search results.
TEST_F(TabBarTest, TabsAndTheirMenusReadInChinese)
{
    setPreview(true);
    const TabItem file = fileTab(writeFile(QString::fromUtf8("笔记.txt")));
    tabs().openTab(file, true);
    const TabItem web = TabItem::web(QStringLiteral("browser_1"), QStringLiteral("about:blank"), QString(), newTabSessionKey());
    tabs().openTab(web, true);
    tabs().openTab(TabItem::findResults(), true);
    const TabItem preview = viewerTab(TabKind::markdown, QString::fromUtf8("说明.md"));
    tabs().openTab(preview, false);
    ASSERT_NE(bar->tabView(preview.id), nullptr);

    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr made from null with a deleter still runs the deleter, so English comes back
    // when the test ends, also when an assertion returns early.
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // The tabs were built in English; this lets the bar take up the new language before its texts
    // are read.
    QCoreApplication::processEvents();
    QStringList shown = shownTexts(bar.get());
    // Menu labels are not among the bar's own texts while no menu is open, so they are added by
    // hand.
    for (const TabItem& tab : {file, web, TabItem::findResults(), preview})
        for (const auto& [value, label] : bar->contextMenuEntries(tabs().value().indexOfId(tab.id)))
            shown << label;
    EXPECT_EQ(englishOnChineseScreen(shown, {}), QStringList()) << shown.join(u'|').toStdString();
}

} // namespace
