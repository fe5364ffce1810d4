#include "source_lines.h"

#include <gtest/gtest.h>

namespace {

// A page's navigation opens through openNavigationFrom, which asks the page that holds the
// control: the drawer over a narrow chat, the sidebar beside the rest. Setting the sidebar
// alone, or a ☰ of another making, does nothing while the navigation is a drawer.
TEST(NavigationRules, TheNavigationOpensThroughThePageThatHoldsIt)
{
    const QStringList opened = tallisk::test::sourceFilesMatching(QStringLiteral(R"(sidebarOpenProvider\)\s*\.\s*set\(\s*true)"),
                                                                  {QStringLiteral("app/main_page/top_bar.cpp"), QStringLiteral("app/main_page/main_page.cpp")});
    EXPECT_TRUE(opened.isEmpty()) << "open the navigation with openNavigationFrom:\n" << opened.join(u'\n').toStdString();
    // The navigation bar's own ☰ closes it.
    const QStringList menus = tallisk::test::sourceFilesMatching(QString::fromUtf8("☰|\\\\u2630|0x2630"),
                                                                 {QStringLiteral("app/main_page/top_bar.cpp"), QStringLiteral("app/main_page/main_nav_bar.cpp")});
    EXPECT_TRUE(menus.isEmpty()) << "a ☰ is the chat top bar's:\n" << menus.join(u'\n').toStdString();
}

// A tree's page is a place of its own, opened over the list it was chosen from so that its back
// arrow returns there: go() would leave the list behind and the arrow would land elsewhere.
TEST(NavigationRules, ATreeOpensOverThePageItWasChosenFrom)
{
    const QStringList went = tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bgo\(\s*QStringLiteral\(\s*"/trees/)"), {});
    EXPECT_TRUE(went.isEmpty()) << "open a tree with pushLocation:\n" << went.join(u'\n').toStdString();
}

} // namespace
