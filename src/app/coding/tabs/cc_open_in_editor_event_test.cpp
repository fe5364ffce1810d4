/*
 * Follows open requests from the bus to the tabs and the pending reveal. The first test uses the
 * bus alone, the second calls applyOpenInEditorEvent directly, the third joins both through
 * openFileInEditor, and the last checks the age limit of a reveal. The bus is a single object for
 * the whole process, so a handler left by one test would still be there in the next.
 */
#include "app/coding/tabs/cc_open_in_editor_event.h"

#include "app/app_layout_manager.h"
#include "app/coding/cc_coding_test_fixture.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::namesOf;
using test::waitUntil;

class OpenRequestTest : public test::CodingFixture {
protected:
    // Handlers here capture the fixture or a local list, so they must leave the bus before those
    // are destroyed.
    void TearDown() override { EditorOpenNotifier::instance().unregister(); }
    PendingRevealNotifier& reveal() { return container->read(pendingRevealProvider); }
};

TEST_F(OpenRequestTest, RequestsWaitForTheListenerAndOnlyTheLastSurvives)
{
    EditorOpenNotifier& bus = EditorOpenNotifier::instance();
    // With no handler set, both requests below are stored instead of delivered, the second over
    // the first.
    bus.unregister();
    bus.notify({.path = QStringLiteral("/p/first.ts")});
    bus.notify({.path = QStringLiteral("/p/second.ts"), .line = 3});
    QList<OpenInEditorEvent> heard;
    bus.registerHandler([&](const OpenInEditorEvent& e) { heard << e; });
    EXPECT_TRUE(heard.isEmpty()) << "not during the call";
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
    // One more round of events lets a wrongly repeated delivery arrive before the count is
    // checked.
    QCoreApplication::processEvents();
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].path, QStringLiteral("/p/second.ts"));
    EXPECT_EQ(heard[0].line, 3);

    bus.notify({.url = QStringLiteral("https://a.test")});
    EXPECT_EQ(heard.size(), 2) << "with a listener a request is handed over at once";

    // An older registration cannot remove a newer one.
    const quint64 older = bus.registerHandler([](const OpenInEditorEvent&) {});
    bus.registerHandler([&](const OpenInEditorEvent& e) { heard << e; });
    bus.unregister(older);
    EXPECT_TRUE(bus.hasHandler());
}

TEST_F(OpenRequestTest, TheListenerOpensTabsAndRevealsLinesOfTextFiles)
{
    restoredTabs();
    const QString code = writeFile("src/main.ts");
    const QString notes = writeFile("notes.md");
    struct Case {
        OpenInEditorEvent event;
        QStringList tabs;
        std::optional<int> revealLine;
    };
    const QList<Case> cases{
        {{.path = projectA.filePath("missing.ts"), .line = 4}, {}, std::nullopt},
        {{.path = projectA.path(), .line = 4}, {}, std::nullopt},
        {{.path = code, .line = 12, .column = 5, .pinned = true}, {"main.ts"}, 12},
        {{.path = code, .line = 0}, {"main.ts"}, std::nullopt},
        {{.url = QStringLiteral("https://a.test/docs")}, {"main.ts", "docs"}, std::nullopt},
        // Shown by its preview (an association): no reveal.
        {{.path = notes, .line = 2}, {"main.ts", "docs", "notes.md"}, std::nullopt},
        // No line: the open preview of the same file is reused instead of a text tab beside it.
        {{.path = notes}, {"main.ts", "docs", "notes.md"}, std::nullopt},
    };
    setAssociations(Json{{"*.md", "workbench.editor.markdownPreview"}});
    for (const Case& c : cases) {
        reveal().clear();
        // With the association gone the resolver picks the text editor for notes.md, so only reuse
        // of the open preview keeps the list at three tabs.
        if (c.event.path == notes && !c.event.line)
            setAssociations(Json::object());
        applyOpenInEditorEvent(*container, c.event);
        EXPECT_EQ(namesOf(tabs().value()), c.tabs) << c.event.path.value_or(c.event.url.value_or("")).toStdString();
        EXPECT_EQ(reveal().value() ? std::optional<int>(reveal().value()->line) : std::nullopt, c.revealLine)
            << c.event.path.value_or("").toStdString();
    }
    const OpenTabsState& s = tabs().value();
    EXPECT_EQ(s.tabs[1].id, QStringLiteral("workbench.editor.web:https://a.test/docs"));
    EXPECT_EQ(s.tabs[1].title, QStringLiteral("https://a.test/docs"));
    EXPECT_TRUE(s.isPinned(s.tabs[1]));
    // Still the preview after the last case, which shows that the tab was reused and not replaced
    // by a text tab.
    EXPECT_EQ(s.tabs[2].kind, TabKind::markdown);
    EXPECT_EQ(s.activeIndex, 2);
}

TEST_F(OpenRequestTest, OpenFileInEditorReachesTheListener)
{
    restoredTabs();
    const QString code = writeFile("a.ts");
    // With a handler in place notify calls it directly, so the tabs can be checked right after
    // openFileInEditor without running the event loop.
    EditorOpenNotifier::instance().registerHandler([this](const OpenInEditorEvent& e) { applyOpenInEditorEvent(*container, e); });
    openFileInEditor(*container, code, 3, std::nullopt, true);
    EXPECT_EQ(namesOf(tabs().value()), QStringList({"a.ts"}));
    EXPECT_TRUE(tabs().value().isPinned(tabs().value().tabs[0]));
    ASSERT_TRUE(reveal().value());
    EXPECT_EQ(reveal().value()->column, std::nullopt);
}

TEST_F(OpenRequestTest, ARevealGoesStaleAfterEightSeconds)
{
    // The limit itself still counts as fresh: 8000 ms is not stale, 8001 ms is.
    const PendingReveal r{QStringLiteral("/p/a.ts"), 4, std::nullopt, clock.nowUtc()};
    clock.advanceMs(8000);
    EXPECT_FALSE(r.isStale(clock));
    clock.advanceMs(1);
    EXPECT_TRUE(r.isStale(clock));
    clock.advanceMs(1000);
    EXPECT_TRUE(r.isStale(clock));
}

} // namespace
} // namespace tallisk
