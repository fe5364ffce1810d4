/*
 * Checks the number format and colours on their own, then lays the card out in a real window and
 * compares the text it draws and the bar's segment geometry. One case has data in several
 * categories, the other has none in use.
 */
#include "app/dodedov_chat/cards/context_usage_card.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"

#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Activating the layout and processing events gives the widget its final size before the caller
// reads segments or drawn text. The window's layout makes win the owner of w.
QWidget* place(QWidget* w, QWidget* win)
{
    auto* l = new QVBoxLayout(win);
    l->addWidget(w);
    l->addStretch();
    l->activate();
    QCoreApplication::processEvents();
    return w;
}

TEST(ContextUsageCardTest, ThousandsAndColours)
{
    // The last three sit at rounding edges: 49 falls to zero tenths, 60 rises to one, and 1950
    // rises to twenty, which drops the decimal.
    const std::pair<qint64, const char*> cases[] = {{12345, "12.3k"}, {200000, "200k"}, {49, "0k"}, {60, "0.1k"}, {1950, "2k"}};
    for (const auto& [tokens, text] : cases)
        EXPECT_EQ(formatThousands(tokens), text) << tokens;
    EXPECT_EQ(contextCategoryColor("Skills"), 0xFFEC4899);
    EXPECT_EQ(contextCategoryColor("Plugins"), 0xFF94A3B8);
}

TEST(ContextUsageCardTest, TheCardShowsTotalsBarLegendAndDetails)
{
    ContextUsageData d;
    d.model = "Scripted Model";
    // The two entries with zero tokens must vanish, leaving two segments in the ratio 150000 to
    // 50000, or 3.
    d.categories = {{"System prompt", 150000}, {"Messages", 50000}, {"Plugins", 0}, {"Free space", 0}};
    d.totalTokens = 200000;
    d.contextWindow = 256000;
    d.mcpTools = {{"a", "s", 1000}, {"b", "s", 2000}, {"c", "s", 1200}};
    d.agents = {{"reviewer", "project", 300}};
    auto win = makeWindow(600, 400);
    auto* card = place(new ContextUsageCard(d), win.get());
    const QString text = drawnText(card);
    for (const char* t : {"Scripted Model", "200k of 256k tokens used", "System prompt", "150k", "Messages", "50k", "MCP tools", " · /mcp",
                          "└ 3 tools · 4.2k tokens", "Custom agents", "└ 1 agent · 0.3k tokens"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(t))) << t << "\n" << text.toStdString();
    EXPECT_FALSE(text.contains("Free space"));
    EXPECT_FALSE(text.contains("Memory files"));
    auto* bar = card->findChild<ContextUsageBar*>("context-bar");
    ASSERT_TRUE(bar);
    const QList<QRectF> segments = bar->segments();
    ASSERT_EQ(segments.size(), 2);
    EXPECT_NEAR(segments[0].width() / segments[1].width(), 3.0, 0.01);
    EXPECT_NEAR(segments[1].right(), bar->width(), 0.01);
}

TEST(ContextUsageCardTest, WithoutDataTheBarSaysSo)
{
    ContextUsageData d;
    d.model = "m";
    d.categories = {{"Free space", 0}};
    auto win = makeWindow(400, 300);
    auto* card = place(new ContextUsageCard(d), win.get());
    // Comparing the whole text also proves that legend and detail sections add nothing here.
    EXPECT_EQ(drawnText(card), "m0k of 0k tokens used\nNo context data yet");
    EXPECT_FALSE(card->findChild<ContextUsageBar*>());
}

} // namespace
