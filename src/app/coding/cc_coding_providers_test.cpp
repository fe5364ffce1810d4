/*
 * Drives the open-tab group of a workspace against the real workspace state store in a temporary
 * app-data root, along with the questions, reopen commands and browser view built on it. A test
 * takes the group from the fixture's container, runs its tasks to the end with runTask, and checks
 * the state in memory. What was stored is read back through a separate store, so a group that is
 * right in memory but was not written still fails. Order matters throughout: a group has to be
 * restored before its contents are compared, except where a test is about acting before the
 * restore.
 */
#include "app/coding/cc_coding_providers.h"

#include "app/cc_browser_agent_host.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/tabs/cc_editor_part_state.h"
#include "app/coding/tabs/cc_editor_reopen.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/components/app_action_button.h"
#include "app/components/test_drawn_text.h"
#include "test_paths.h"
#include "utils/failures.h"

#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::fileTab;
using test::namesOf;
using test::runTask;
using test::waitUntil;

// Adds a wait on the stored text to the fixture. A change to the group returns before its write is
// done, so tests that go on to switch projects or start a new container wait here first.
class OpenTabsStoreTest : public test::CodingFixture {
protected:
    // Waits until the stored group of a workspace names exactly these files.
    bool storedAre(const QString& project, const QString& root, const QStringList& names)
    {
        // Each poll opens and disposes a store of its own through storedTabs. A value that is not
        // there yet counts as "not yet", and the names must match in order as well as in content.
        return waitUntil([&] {
            const std::optional<QString> text = storedTabs(project, root);
            try {
                return text && namesOf(deserializeOpenTabs(*text)) == names;
            } catch (const Error&) {
                return false; // the unreadable value is still there
            }
        });
    }
};

TEST_F(OpenTabsStoreTest, EachProjectsTabsComeBackAfterASwitch)
{
    OpenTabsNotifier& t = restoredTabs();
    t.openTab(fileTab("/p/a.ts"), true);
    // Opened without a pinned argument, b.ts becomes the preview tab while a.ts is pinned. The
    // pair lets the test check further down that the preview mark is restored along with the order
    // and the active index.
    t.openTab(fileTab("/p/b.ts"));
    ASSERT_TRUE(storedAre("proj-a", projectA.path(), {"a.ts", "b.ts"}));

    // No task is run between the switch and the first check, so the emptying has to happen within
    // the switch itself. The check after ensureRestored is a different one: nothing is stored for
    // proj-b, and the tabs of proj-a must not come back under it.
    switchProject("proj-b", projectB.path());
    EXPECT_TRUE(t.value().tabs.isEmpty()) << "the row empties at once";
    runTask(t.ensureRestored());
    EXPECT_TRUE(t.value().tabs.isEmpty());
    t.openTab(fileTab("/q/c.ts"), true);
    ASSERT_TRUE(storedAre("proj-b", projectB.path(), {"c.ts"}));

    switchProject("proj-a", projectA.path());
    runTask(t.ensureRestored());
    EXPECT_EQ(namesOf(t.value()), QStringList({"a.ts", "b.ts"}));
    EXPECT_EQ(t.value().activeIndex, 1);
    EXPECT_TRUE(t.value().isPreview(t.value().tabs[1]));

    // A new container (the next start) reads the same group.
    container = std::make_unique<StateContainer>();
    // Replacing the container ended the group that t refers to, so t must not be used from here
    // on. wire makes proj-a the active project again, which is why its two tabs are expected.
    wire(*container);
    EXPECT_EQ(namesOf(restoredTabs().value()), QStringList({"a.ts", "b.ts"}));
}

TEST_F(OpenTabsStoreTest, ATabOpenedBeforeTheReadWinsAndIsWritten)
{
    // The seed is written and its store disposed before anything reads openTabsProvider, so the
    // group finds old.ts waiting in the store when it starts.
    WorkspaceStateStore seed(QStringLiteral("user-1"), QStringLiteral("proj-a"), projectA.path());
    OpenTabsState old;
    old.tabs = {fileTab("/p/old.ts")};
    runTask(seed.setString(QString::fromLatin1(OpenTabsNotifier::kStateKey), serializeOpenTabs(old)));
    runTask(seed.dispose());

    // tabs() is used on purpose: restoredTabs() would finish the read before new.ts is opened. The
    // stored old.ts is then dropped, not merged in, and the store ends up with new.ts alone.
    OpenTabsNotifier& t = tabs();
    t.openTab(fileTab("/p/new.ts"), true);
    runTask(t.ensureRestored());
    EXPECT_EQ(namesOf(t.value()), QStringList({"new.ts"}));
    EXPECT_TRUE(storedAre("proj-a", projectA.path(), {"new.ts"}));
}

TEST_F(OpenTabsStoreTest, UnreadableStoredTabsGiveAnEmptyGroup)
{
    // Three ways to be unreadable: text that is no JSON, JSON of the wrong shape, and 100000
    // nested open brackets, which a parser that recurses without a limit would not survive.
    for (const QString& stored : {QStringLiteral("not json"), QStringLiteral("{}"), QStringLiteral("[") .repeated(100000)}) {
        // The container of the previous pass goes first, so that its group cannot write over the
        // value seeded next.
        container.reset();
        WorkspaceStateStore seed(QStringLiteral("user-1"), QStringLiteral("proj-a"), projectA.path());
        runTask(seed.setString(QString::fromLatin1(OpenTabsNotifier::kStateKey), stored));
        runTask(seed.dispose());
        container = std::make_unique<StateContainer>();
        wire(*container);
        OpenTabsNotifier& t = restoredTabs();
        EXPECT_TRUE(t.value().tabs.isEmpty());
        // An unreadable value still counts as a finished restore. Writes are held back until the
        // restore is done, so without this the good group below would never reach the store.
        EXPECT_FALSE(t.needsRestore());
        // The next change writes a good group over it.
        t.openTab(fileTab("/p/x.ts"));
        EXPECT_TRUE(storedAre("proj-a", projectA.path(), {"x.ts"}));
    }
}

TEST_F(OpenTabsStoreTest, WithoutAFolderTheWorkspaceIsNotReady)
{
    // The project has an id but an empty root path, which is not enough for a usable workspace.
    // The wait must end in a StateError instead of staying open.
    switchProject("proj-x", QString());
    const auto failure = test::failureOf<StateError>(tabs().ensureRestored());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), QStringLiteral("The workspace is not ready."));
}

// What the user answers when a tab with unsaved changes is closed.
TEST_F(OpenTabsStoreTest, ClosingADirtyTabAsksToSaveDiscardOrCancel)
{
    const QString file = writeFile("edited.ts", "on disk\n");
    struct Case {
        const char* name;
        std::optional<DirtyTabChoice> answer; // none: nobody can ask
        bool saveSucceeds;
        bool closed;
        int saves;
    };
    const Case cases[] = {
        {"save", DirtyTabChoice::save, true, true, 1},
        {"save fails", DirtyTabChoice::save, false, false, 1},
        {"discard", DirtyTabChoice::discard, true, true, 0},
        {"cancel", DirtyTabChoice::cancel, true, false, 0},
        {"nobody to ask", std::nullopt, true, false, 0},
    };
    for (const Case& c : cases) {
        // Each case gets a new container and its own name as project id, over the same folder. The
        // tabs left by one case are therefore not restored into the next.
        container = std::make_unique<StateContainer>();
        wire(*container);
        switchProject(QString::fromLatin1(c.name), projectA.path());
        OpenTabsNotifier& t = restoredTabs();
        t.openTab(fileTab(file), true);
        t.openTab(fileTab("/p/other.ts"), true);
        t.openTab(fileTab("/p/clean.ts"), true);
        t.markDirty(fileTab(file).id, true);
        t.markDirty(fileTab("/p/other.ts").id, true);
        // The tab to be closed is made the active one, so that a refused close can be checked to
        // leave the focus on it at index 0.
        t.switchToTab(0);

        int asked = 0;
        int saves = 0;
        QStringList askedAbout;
        DirtyTabHandlers handlers;
        // Without an answer the ask handler stays empty. closeTabAsking must then keep the dirty
        // tab, and must not fall back to saving or discarding: no saves, three tabs left.
        if (c.answer) {
            // The answer is captured by value, the counters by reference. As this lambda is a
            // coroutine, its captures live in the lambda object and not in the coroutine, so that
            // object has to outlive the running question; the group's copy of the handlers does.
            handlers.ask = [&, answer = *c.answer](TabItem tab, bool canSave) -> Task<DirtyTabChoice> {
                ++asked;
                askedAbout << tab.fileName;
                EXPECT_TRUE(canSave);
                co_return answer;
            };
        }
        // Counts and reports a result but writes nothing, so the file must keep its bytes even in
        // the "save" case. With false, the tab stays open although the user chose to save.
        handlers.save = [&, ok = c.saveSucceeds](TabItem) -> Task<bool> {
            ++saves;
            co_return ok;
        };
        t.setDirtyTabHandlers(handlers);

        EXPECT_EQ(runTask(t.closeTabAsking(fileTab(file).id)), c.closed) << c.name;
        EXPECT_EQ(saves, c.saves) << c.name;
        EXPECT_EQ(asked, c.answer ? 1 : 0) << c.name;
        EXPECT_EQ(t.value().indexOfId(fileTab(file).id) < 0, c.closed) << c.name;
        if (c.answer) {
            EXPECT_EQ(askedAbout, QStringList({"edited.ts"})) << c.name;
        }
        // Nothing else is touched: the other dirty tab stays dirty, and the file keeps its bytes.
        const int other = t.value().indexOfId(fileTab("/p/other.ts").id);
        // An assertion that ends the test, because the index is used on the next line and would be
        // -1 if the tab were gone.
        ASSERT_GE(other, 0) << c.name;
        EXPECT_TRUE(t.value().tabs[other].isDirty) << c.name;
        EXPECT_EQ(t.value().tabs.size(), c.closed ? 2 : 3) << c.name;
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("on disk\n")) << c.name;
        if (!c.closed) {
            EXPECT_EQ(t.value().activeIndex, 0) << c.name;
        }

        // A clean tab closes without a question.
        EXPECT_TRUE(runTask(t.closeTabAsking(fileTab("/p/clean.ts").id))) << c.name;
        // The count is the same as before clean.ts was closed. In the "nobody to ask" case this
        // also shows that a clean tab needs no ask handler.
        EXPECT_EQ(asked, c.answer ? 1 : 0) << c.name;
    }
}

TEST_F(OpenTabsStoreTest, TheQuestionShowsTheFileAndItsAnswers)
{
    struct Case {
        bool canSave;
        const char* click; // a row's value, or "cancel"
        DirtyTabChoice choice;
    };
    const Case cases[] = {
        {true, "save", DirtyTabChoice::save},
        {true, "discard", DirtyTabChoice::discard},
        {true, "cancel", DirtyTabChoice::cancel},
        {false, "discard", DirtyTabChoice::discard},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.resize(900, 600);
        window.show();
        // The task is kept and not waited for yet: it cannot finish until a button of the sheet is
        // clicked below.
        auto answer = askAboutDirtyTab(&window, fileTab("/p/src/edited.ts", true), c.canSave);
        QWidget* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<QWidget*>(QStringLiteral("choiceSheet"))) != nullptr; }));
        // Delivers the pending layout requests now, so the text is read from a sheet whose rows
        // have their final places.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString seen = test::drawnText(sheet);
        // The title wraps onto two lines; the whole question is there.
        EXPECT_TRUE(seen.simplified().contains(QStringLiteral("Do you want to save the changes you made to edited.ts?"))) << seen.toStdString();
        EXPECT_EQ(seen.contains(QStringLiteral("Don't Save")), true);
        QStringList values;
        QPushButton* target = nullptr;
        for (QPushButton* row : sheet->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"))) {
            values << row->property("value").toString();
            if (values.last() == QLatin1String(c.click))
                target = row;
        }
        // Cancel is not among the rows. When saving is impossible the "save" row is left out
        // altogether, which leaves "discard" as the single row.
        EXPECT_EQ(values, c.canSave ? QStringList({"save", "discard"}) : QStringList({"discard"}));
        if (c.canSave && QLatin1String(c.click) == QLatin1String("save")) {
            const QString dir = test::binaryDir() + QStringLiteral("/screenshots/coding/") + QGuiApplication::platformName();
            QDir().mkpath(dir);
            window.grab().save(dir + QStringLiteral("/dirty-tab-close.png"));
        }
        // "cancel" matches no row, so target stays null and the sheet's separate cancel button is
        // clicked.
        if (target)
            QTest::mouseClick(target, Qt::LeftButton);
        else
            QTest::mouseClick(sheet->findChild<AppActionButton*>(QStringLiteral("choiceSheetCancel")), Qt::LeftButton);
        EXPECT_EQ(runTask(std::move(answer)), c.choice) << c.click;
    }
}

TEST_F(OpenTabsStoreTest, TheTabMovedWhileTheUserChose)
{
    OpenTabsNotifier& t = restoredTabs();
    t.openTab(fileTab("/p/a.ts"), true);
    t.openTab(fileTab("/p/b.ts", true), true);
    Completer<DirtyTabChoice> answer;
    // The question stays open until answer is completed, which lets the row change in the middle
    // of the close.
    auto closing = t.closeTabAsking(fileTab("/p/b.ts").id, [&](TabItem, bool) -> Task<DirtyTabChoice> { co_return co_await answer.future(); });
    // b.ts moves from index 1 to 0 and c.ts then takes index 1. A close that remembered the index
    // from before the question would remove c.ts, so the tab has to be found again by its id.
    t.closeTab(0);
    t.openTab(fileTab("/p/c.ts"), true);
    answer.complete(DirtyTabChoice::discard);
    EXPECT_TRUE(runTask(std::move(closing)));
    EXPECT_EQ(namesOf(t.value()), QStringList({"c.ts"}));
}

TEST_F(OpenTabsStoreTest, ReopenWithReplacesInPlaceOrActivatesTheOtherTab)
{
    setAssociations(Json::object());
    OpenTabsNotifier& t = restoredTabs();
    const TabItem text = EditorResolver::resolveFile("/p/notes.md", Json::object());
    t.openTab(fileTab("/p/a.ts"), true);
    t.openTab(text, true);
    ASSERT_TRUE(reopenActiveEditorWith(nullptr, *container, text, "workbench.editor.markdownPreview"));
    EXPECT_EQ(t.value().tabs[1].kind, TabKind::markdown);
    EXPECT_FALSE(reopenActiveEditorWith(nullptr, *container, t.value().tabs[1], "workbench.editor.markdownPreview")) << "already that editor";
    EXPECT_FALSE(reopenActiveEditorWith(nullptr, *container, t.value().tabs[1], "workbench.editor.nothing"));

    // Open both ways: reopening the text tab closes it and activates the preview.
    t.openTab(text, true);
    // Moves the focus away from both notes.md tabs, so that an active index of 1 afterwards proves
    // that the preview was activated.
    t.switchToTab(0);
    ASSERT_TRUE(reopenActiveEditorWith(nullptr, *container, text, "workbench.editor.markdownPreview"));
    EXPECT_EQ(namesOf(t.value()), QStringList({"a.ts", "notes.md"}));
    EXPECT_EQ(t.value().activeIndex, 1);

    // A dirty text tab refuses, but the default is still written.
    const TabItem dirty = fileTab("/p/README.MD", true);
    t.openTab(dirty, true);
    setEditorTypeDefault(nullptr, *container, dirty, "workbench.editor.markdownPreview");
    // The pattern keeps the case of the file's own extension, "*.MD", yet x.md resolves through it
    // two lines below: matching ignores case.
    EXPECT_EQ(settings->document()->editorAssociations.dump(), R"({"*.MD":"workbench.editor.markdownPreview"})");
    EXPECT_EQ(t.value().tabs.back().kind, TabKind::file);
    EXPECT_EQ(EditorResolver::resolveFile("/p/x.md", settings->document()->editorAssociations).kind, TabKind::markdown);

    // Without an extension nothing is written, yet the tab switches.
    const TabItem ignore = fileTab("/p/.gitignore");
    setEditorTypeDefault(nullptr, *container, ignore, "workbench.editor.text");
    // Still the one entry made for README.MD: the leading dot of .gitignore does not start an
    // extension, so there is no pattern to store.
    EXPECT_EQ(settings->document()->editorAssociations.size(), 1u);
}

TEST_F(OpenTabsStoreTest, TheBrowserSeesAndOpensWebTabs)
{
    std::shared_ptr<BrowserWorkspaceTabs> list = container->read(browserWorkspaceTabsProvider);
    ASSERT_TRUE(list);
    runTask(list->ensureRestored());
    EXPECT_TRUE(list->isRestored());
    int changes = 0;
    // Connected after the restore, so the count covers the three steps below, one change each:
    // opening the page, opening the file, and switching tabs.
    QObject::connect(list.get(), &BrowserWorkspaceTabs::changed, [&] { ++changes; });
    BrowserWorkspaceTab page{.id = "browser_sk1", .sessionKey = "sk1", .kind = BrowserWorkspaceTab::Kind::web, .url = "https://a.test", .title = "A", .agentShared = true};
    list->openTab(page, true);
    tabs().openTab(fileTab("/p/a.ts"), true);
    EXPECT_EQ(list->tabs().size(), 2);
    // Compares the whole struct: session key, address, title and the shared flag must all survive
    // the way into the group and back. The file tab, in contrast, is shown to the browser as kind
    // other.
    EXPECT_EQ(list->tabs()[0], page);
    EXPECT_EQ(list->tabs()[1].kind, BrowserWorkspaceTab::Kind::other);
    EXPECT_EQ(list->activeIndex(), 1);
    list->switchToTab(0);
    EXPECT_EQ(tabs().value().activeIndex, 0);
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(tabs().value().previewTabId);
}

// The editor host marks a tab through the id of the tab list it reads; marking replaces that list.
TEST_F(OpenTabsStoreTest, MarkingDirtyByAnIdFromTheCurrentListPinsThatTab)
{
    OpenTabsNotifier& group = restoredTabs();
    group.openTab(fileTab(writeFile(QStringLiteral("d.txt"))), false);
    ASSERT_TRUE(group.value().previewTabId);
    // The argument refers to a string inside the very list that markDirty replaces, so the id has
    // to stay usable until the tab and the preview mark are both updated.
    group.markDirty(group.value().tabs[0].id, true);
    EXPECT_TRUE(group.value().tabs[0].isDirty);
    EXPECT_FALSE(group.value().previewTabId);
}

} // namespace
} // namespace tallisk

// A Don't Save for an action that closes named tabs lets their text go only with the tabs: an
// action that then does not close them (a trash move refused) leaves them unsaved, so a later
// close asks again. Settling every tab (a sign-out, a quit) marks what the user let go.
TEST_F(OpenTabsStoreTest, DontSaveLetsTheTextGoOnlyWithTheTab)
{
    OpenTabsNotifier& t = restoredTabs();
    const TabItem a = fileTab("/p/a.ts");
    t.openTab(a, true);
    t.markDirty(a.id, true);
    const auto discard = [](TabItem, bool) -> Task<DirtyTabChoice> { co_return DirtyTabChoice::discard; };
    // The group holds a.ts alone, so this call and the one with an empty list ask about the same
    // tab and get the same answer. What differs is the list: a named tab keeps its dirty flag,
    // while the empty list, meaning every tab, clears it. Neither call closes the tab.
    ASSERT_TRUE(runTask(t.settleDirtyTabs({a.id}, discard)));
    EXPECT_TRUE(t.value().tabs[t.value().indexOfId(a.id)].isDirty) << "nothing closed it";
    ASSERT_TRUE(runTask(t.settleDirtyTabs({}, discard)));
    EXPECT_FALSE(t.value().tabs[t.value().indexOfId(a.id)].isDirty);
}
