/*
 * Drives the host through a real BrowserAgentService, with a tab list in memory and a plain widget
 * as the page. Each fixture test starts from three tabs: a web tab known as k-docs, an HTML tab
 * known by its id t2, and t3, which is no browser page. Requests that wait for a dialog run
 * detached and write into an Outcome, which the test polls while it clicks; the others run to
 * their end in place. Hosts are children of the page widget, so destroying the page ends them too.
 */
#include "app/cc_browser_agent_host.h"

#include "app/app_layout_manager.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "tests/support/main_page_fixture.h"
#include "utils/failures.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// The coding workspace's tab list, in memory.
class MemoryTabs : public BrowserWorkspaceTabs {
public:
    // Tests may write this directly; unlike openTab and switchToTab, that emits no changed().
    QList<BrowserWorkspaceTab> list;
    // -1 stands for no active tab, which the host must not use as an index.
    int active = -1;
    bool restored = false;
    // Set to false, it makes ensureRestored fail with the text the interface promises.
    bool restorable = true;
    // Counts calls, so a test can tell a page that was already in front from one that was switched
    // to again.
    int switches = 0;
    // One entry for each openTab call. Tabs written straight into the list have none, so back()
    // belongs to the tab opened last.
    QList<bool> pinned;

    Task<void> ensureRestored() override
    {
        if (!restorable)
            throw StateError(QStringLiteral("The workspace is not ready."));
        restored = true;
        co_return;
    }
    bool isRestored() const override { return restored; }
    QList<BrowserWorkspaceTab> tabs() const override { return list; }
    int activeIndex() const override { return active; }
    void switchToTab(int index) override
    {
        ++switches;
        active = index;
        // An open share dialog listens for this signal and rebuilds its rows.
        Q_EMIT changed();
    }
    void openTab(BrowserWorkspaceTab tab, bool pin) override
    {
        list.append(std::move(tab));
        pinned.append(pin);
        // The new tab goes to the end and becomes active: with three tabs present it gets index 3.
        active = int(list.size()) - 1;
        Q_EMIT changed();
    }
};

// Both fields are empty while the request runs; capture() fills exactly one of them at the end.
struct Outcome {
    std::optional<QString> value;
    std::optional<QString> error;
    bool done() const { return value || error; }
};

// Turns a failure into text, so that a detached request ends normally and the test can compare the
// message. The Outcome must outlive the task, which holds only a pointer to it.
Task<void> capture(Task<QString> task, Outcome* out)
{
    try {
        out->value = co_await std::move(task);
    } catch (const std::exception& e) {
        out->error = QString::fromUtf8(e.what());
    }
}

// An empty string means that the task succeeded.
QString failureText(Task<void> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

class BrowserAgentHostTest : public test::MainPageFixture {
protected:
    std::shared_ptr<BrowserAgentService> service = std::make_shared<BrowserAgentService>();
    std::shared_ptr<MemoryTabs> tabs = std::make_shared<MemoryTabs>();
    // Kept apart from tabs so that a test can set it to null and let the provider give no list
    // while the fixture still holds its own.
    std::shared_ptr<BrowserWorkspaceTabs> provided;
    std::unique_ptr<QWidget> page;
    CcBrowserAgentHost* host = nullptr;

    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        auto s = service;
        // Must come before the host is created, because its constructor reads the service from the
        // container.
        container->overrideWith(browserAgentServiceProvider, [s](StateContainer&) { return s; });
        provided = tabs;
        // Captures the fixture, not the pointer, so that after an invalidate the provider gives
        // whatever provided holds by then.
        container->overrideWith(browserWorkspaceTabsProvider, [this](StateContainer&) { return provided; });
        tabs->list = {BrowserWorkspaceTab{.id = QStringLiteral("t1"), .sessionKey = QStringLiteral("k-docs"), .kind = BrowserWorkspaceTab::Kind::web,
                                          .url = QStringLiteral("https://docs.example/guide"), .title = QStringLiteral("Guide")},
                      BrowserWorkspaceTab{.id = QStringLiteral("t2"), .kind = BrowserWorkspaceTab::Kind::html, .filePath = QStringLiteral("/work/site/index.html")},
                      BrowserWorkspaceTab{.id = QStringLiteral("t3"), .kind = BrowserWorkspaceTab::Kind::other}};
        page = std::make_unique<QWidget>();
        page->resize(900, 700);
        page->show();
        // Not deleted by hand: the page is its parent.
        host = new CcBrowserAgentHost(*container, page.get());
    }
    void TearDown() override
    {
        // The page goes first, because its host refers to the container, which the base fixture
        // provides.
        page.reset();
        test::MainPageFixture::TearDown();
    }
    void setPanelOpen(bool open)
    {
        // Copies the snapshot and changes one field, so a listener sees only the panel open or
        // close.
        AppLayoutSnapshot s = container->read(appLayoutSnapshotProvider).value();
        s.panelOpen = open;
        container->read(appLayoutSnapshotProvider).set(s);
    }
    // The open share dialog; a closed one waits for its deletion, which the wait loop does not run.
    AppDialogRoute* shareDialog() const
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page->findChild<AppDialogRoute*>(QStringLiteral("browserShareDialog"));
    }
    // Starts a request without a URL, which makes the host ask the user, and returns at once.
    Outcome* choose(AbortSignal signal = {})
    {
        // Each Outcome is allocated on its own, so the pointer held by a running request stays
        // valid when the vector grows.
        outcomes.push_back(std::make_unique<Outcome>());
        spawnDetached(capture(service->openPage(std::nullopt, false, std::move(signal)), outcomes.back().get()), "choose");
        return outcomes.back().get();
    }
    std::vector<std::unique_ptr<Outcome>> outcomes;
};

TEST_F(BrowserAgentHostTest, TheHostIsBoundWhileItsPageLives)
{
    EXPECT_TRUE(service->hasHost());
    // A newer binding is not undone by the older host going.
    auto* second = new CcBrowserAgentHost(*container, page.get());
    host->dispose();
    EXPECT_TRUE(service->hasHost());
    second->dispose();
    EXPECT_FALSE(service->hasHost());

    // Owned by the page, whose reset below deletes it and so must also unbind it.
    new CcBrowserAgentHost(*container, page.get());
    EXPECT_TRUE(service->hasHost());
    page.reset();
    EXPECT_FALSE(service->hasHost());
    try {
        // With no host bound, the refusal comes from the service itself.
        runTask(service->openPage(QStringLiteral("https://example.com"), false, {}));
        ADD_FAILURE() << "opened without a host";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), QStringLiteral("Unavailable"));
        EXPECT_EQ(e.message(), QStringLiteral("The browser workspace is not available."));
    }
}

TEST_F(BrowserAgentHostTest, ActivationBringsTheTabToTheFront)
{
    // Already in front: nothing to do.
    setPanelOpen(true);
    // Written directly, so that the page is in front before the host is asked.
    tabs->restored = true;
    tabs->active = 0;
    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("k-docs"))), QString());
    // No switch at all shows that activatePage returned early.
    EXPECT_EQ(tabs->switches, 0);

    // An HTML tab without a session key is known by its id.
    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("t2"))), QString());
    EXPECT_EQ(tabs->active, 1);
    EXPECT_EQ(tabs->switches, 1);

    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("gone"))), QStringLiteral("The browser page was closed: gone."));
    // Only web and HTML tabs are pages.
    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("t3"))), QStringLiteral("The browser page was closed: t3."));

    // The failure of ensureRestored has to come through the time limit with its own text, not as a
    // timeout.
    tabs->restored = false;
    tabs->restorable = false;
    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("k-docs"))), QStringLiteral("The workspace is not ready."));
    provided = nullptr;
    // Makes the container build the value again; the host reads the provider on each call and now
    // gets null.
    container->invalidate(browserWorkspaceTabsProvider);
    EXPECT_EQ(failureText(service->activatePage(QStringLiteral("k-docs"))), QStringLiteral("The workspace is not ready."));
}

TEST_F(BrowserAgentHostTest, AUrlOpensANewPinnedSharedTab)
{
    const QString id = runTask(service->openPage(QStringLiteral("https://example.com/a?q=1"), true, {}));
    // Three tabs from the setup and the new one.
    ASSERT_EQ(tabs->list.size(), 4);
    const BrowserWorkspaceTab& tab = tabs->list.back();
    // The returned id has to be usable as a page id, so it is checked against both the tab's id
    // and its session key.
    EXPECT_EQ(tab.id, id);
    EXPECT_EQ(tab.sessionKey, id);
    EXPECT_EQ(tab.kind, BrowserWorkspaceTab::Kind::web);
    EXPECT_EQ(tab.url, QStringLiteral("https://example.com/a?q=1"));
    EXPECT_EQ(tab.title, tab.url);
    EXPECT_TRUE(tab.agentShared);
    EXPECT_TRUE(tabs->pinned.back());
    // A second opening gets a key of its own.
    EXPECT_NE(runTask(service->openPage(QStringLiteral("https://example.com/b"), true, {})), id);
}

TEST_F(BrowserAgentHostTest, TheUserChoosesWhichPageToShare)
{
    Outcome* first = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    const QList<QPushButton*> rows = shareDialog()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"));
    // Three tabs but two rows: t3 is neither a web nor an HTML tab.
    ASSERT_EQ(rows.size(), 2);
    // The row carries the page id: the session key for the web tab, the plain id for the HTML tab
    // without one.
    EXPECT_EQ(rows[0]->property("value").toString(), QStringLiteral("k-docs"));
    EXPECT_EQ(rows[1]->property("value").toString(), QStringLiteral("t2"));
    const QString seen = test::drawnText(shareDialog());
    EXPECT_TRUE(seen.contains(QStringLiteral("Guide")) && seen.contains(QStringLiteral("index.html"))) << seen.toStdString();
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("browser_agent_host"), QStringLiteral("share-dialog.png"));

    // The refused second request must leave the first dialog open and usable, which the click
    // below relies on.
    Outcome* second = choose();
    ASSERT_TRUE(waitUntil([&] { return second->done(); }));
    EXPECT_EQ(second->error, QStringLiteral("Another browser sharing request is already open."));

    QTest::mouseClick(rows[1], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return first->done(); }));
    EXPECT_EQ(first->value, QStringLiteral("t2"));
    // The choice was also brought to the front, as index 1 is the HTML tab.
    EXPECT_EQ(tabs->active, 1);
    EXPECT_TRUE(service->isShared(QStringLiteral("t2")));
    EXPECT_FALSE(service->isShared(QStringLiteral("k-docs")));
}

// Goes through five endings in turn: cancel, abort, project switch, panel closing and disposal. A
// dialog closed without a choice reads as a refusal; abort and disposal have texts of their own
// because the host checks for them first.
TEST_F(BrowserAgentHostTest, TheShareDialogGoesWhenTheRequestCannotStand)
{
    // Cancelled by the user.
    Outcome* cancelled = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    QTest::mouseClick(shareDialog()->findChild<AppActionButton*>(QStringLiteral("choiceSheetCancel")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return cancelled->done(); }));
    EXPECT_EQ(cancelled->error, QStringLiteral("The user declined to share a browser page."));

    // The agent's turn stopped.
    AbortSignal stop;
    // The request gets its own copy of the signal, and aborting the original must still reach it.
    Outcome* aborted = choose(stop);
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    stop.abort();
    ASSERT_TRUE(waitUntil([&] { return aborted->done(); }));
    EXPECT_EQ(aborted->error, QStringLiteral("The browser request was interrupted by the user."));
    ASSERT_TRUE(waitUntil([&] { return shareDialog() == nullptr; }));

    // Another project.
    Outcome* switched = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    runTask(container->read(activeProjectIdProvider).set(QStringLiteral("another-project")));
    ASSERT_TRUE(waitUntil([&] { return switched->done(); }));
    EXPECT_EQ(switched->error, QStringLiteral("The user declined to share a browser page."));

    // The coding panel closed.
    Outcome* closed = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    // The host reacts only to a step from open to closed, so the panel is opened first; opening it
    // must leave the dialog alone.
    setPanelOpen(true);
    EXPECT_NE(shareDialog(), nullptr);
    setPanelOpen(false);
    ASSERT_TRUE(waitUntil([&] { return closed->done(); }));
    EXPECT_EQ(closed->error, QStringLiteral("The user declined to share a browser page."));

    // The page went: the request fails as a closed workspace and the dialog goes after the frame.
    Outcome* gone = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    // The host object still exists and is only disposed, so the request resumes normally and fails
    // at its next check.
    host->dispose();
    ASSERT_TRUE(waitUntil([&] { return gone->done(); }));
    EXPECT_EQ(gone->error, QStringLiteral("The browser workspace was closed."));
    // The request can end only after the delayed close has run, so no further wait is needed here.
    EXPECT_EQ(shareDialog(), nullptr);
    EXPECT_FALSE(service->isShared(QStringLiteral("k-docs")));
}

TEST_F(BrowserAgentHostTest, WithoutBrowserTabsTheDialogSaysSoUntilOneOpens)
{
    // Kept in a variable so that the language lasts for the whole test; the empty text is then
    // checked in its translation.
    const auto chinese = test::chineseUntilDone();
    // The one tab is of another kind, so the dialog has no rows to offer.
    tabs->list = {BrowserWorkspaceTab{.id = QStringLiteral("t3"), .kind = BrowserWorkspaceTab::Kind::other}};
    Outcome* request = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    EXPECT_TRUE(shareDialog()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow")).isEmpty());
    EXPECT_EQ(shareDialog()->findChild<QLabel*>(QStringLiteral("choiceSheetEmpty"))->text(),
              QString::fromUtf8("没有可共享的页面，请先打开一个浏览器页面。"));
    ASSERT_NE(shareDialog()->findChild<AppActionButton*>(QStringLiteral("choiceSheetCancel")), nullptr);
    EXPECT_TRUE(test::drawnText(shareDialog()).contains(QString::fromUtf8("没有可共享的页面"))) << test::drawnText(shareDialog()).toStdString();
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("browser_agent_host"), QStringLiteral("share-dialog-empty.png"));

    // A tab opened meanwhile shows in the open dialog and can be chosen.
    tabs->openTab(BrowserWorkspaceTab{.id = QStringLiteral("t4"), .kind = BrowserWorkspaceTab::Kind::web, .url = QStringLiteral("https://example.com/")}, false);
    const QList<QPushButton*> rows = shareDialog()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"));
    ASSERT_EQ(rows.size(), 1);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return request->done(); }));
    EXPECT_EQ(request->value, QStringLiteral("t4"));
    EXPECT_TRUE(service->isShared(QStringLiteral("t4")));
}

TEST_F(BrowserAgentHostTest, ADismissedShareDialogIsADecline)
{
    Outcome* request = choose();
    ASSERT_TRUE(waitUntil([&] { return shareDialog() != nullptr; }));
    // Closes the dialog without touching a button, and the missing choice has to count as a
    // refusal.
    shareDialog()->close();
    ASSERT_TRUE(waitUntil([&] { return request->done(); }));
    EXPECT_EQ(request->error, QStringLiteral("The user declined to share a browser page."));
}

TEST(BrowserWebTabs, AUrlFindsItsTabOrOneOnTheSameHostAndPort)
{
    // The HTML tab comes first and has a matching host, but must be passed over: docs.example
    // without a port gives 2, not 0.
    const QList<BrowserWorkspaceTab> tabs{
        BrowserWorkspaceTab{.id = QStringLiteral("h"), .kind = BrowserWorkspaceTab::Kind::html, .url = QStringLiteral("https://docs.example/a")},
        BrowserWorkspaceTab{.id = QStringLiteral("w1"), .kind = BrowserWorkspaceTab::Kind::web, .url = QStringLiteral("https://Docs.Example:8443/guide")},
        BrowserWorkspaceTab{.id = QStringLiteral("w2"), .kind = BrowserWorkspaceTab::Kind::web, .url = QStringLiteral("https://docs.example/start")},
        BrowserWorkspaceTab{.id = QStringLiteral("w3"), .kind = BrowserWorkspaceTab::Kind::web, .url = QStringLiteral("about:blank")}};
    // The http address finds the https tab on port 8443, because schemes are not compared.
    // about:blank matches by its text alone, and the last two cases have no host and equal no
    // tab's text.
    const struct {
        const char* url;
        int index;
    } cases[] = {
        {"https://docs.example/start", 2},
        {"https://DOCS.example/other?q=1", 2},
        {"https://docs.example:8443/x", 1},
        {"http://docs.example:8443/", 1},
        {"about:blank", 3},
        {"https://elsewhere.example/start", -1},
        {"not a url", -1},
        {"", -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        EXPECT_EQ(indexOfWebTab(tabs, QString::fromLatin1(k.url)), k.index);
    }
}

TEST_F(BrowserAgentHostTest, ACardHeaderTapBringsItsPageForward)
{
    // By page id, then by the URL's host.
    runTask(activateBrowserTab(*container, QStringLiteral("t2"), std::nullopt));
    EXPECT_EQ(tabs->active, 1);
    // The id is unknown, so the URL decides: its host matches the first tab in any letter case,
    // and no tab is added.
    runTask(activateBrowserTab(*container, QStringLiteral("closed-page"), QStringLiteral("https://DOCS.example/elsewhere")));
    EXPECT_EQ(tabs->active, 0);
    EXPECT_EQ(tabs->list.size(), 3);
    // Nobody to ask: a page that is gone is not shared again behind the user's back.
    runTask(activateBrowserTab(*container, QStringLiteral("closed-page"), QStringLiteral("https://new.example/")));
    EXPECT_EQ(tabs->list.size(), 3);
    // Asked, the user declines and nothing opens; agrees and it opens as a new shared tab.
    for (const bool agree : {false, true}) {
        SCOPED_TRACE(agree);
        bool finished = false;
        // The lambda captures nothing and takes parameters, because a coroutine's captures end
        // with the temporary lambda, while its parameters live in the coroutine frame.
        spawnDetached([](StateContainer& c, QWidget* at, bool* done) -> Task<void> {
            co_await activateBrowserTab(c, QStringLiteral("closed-page"), QStringLiteral("https://new.example/"), at);
            *done = true;
        }(*container, page.get(), &finished), "header tap");
        AppDialogRoute* ask = nullptr;
        // The dialog is stored inside the condition, so it can be used once the wait succeeds.
        ASSERT_TRUE(waitUntil([&] { return (ask = page->findChild<AppDialogRoute*>()) != nullptr; }));
        EXPECT_TRUE(test::drawnText(ask).contains(QStringLiteral("new.example"))) << test::drawnText(ask).toStdString();
        const QList<QWidget*> buttons = ask->shell()->shownActions();
        ASSERT_EQ(buttons.size(), 2);
        // The second button agrees and the first declines.
        QTest::mouseClick(buttons[agree ? 1 : 0], Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        // Deletes the closed dialog now; otherwise the next round's search could find it in place
        // of the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Three tabs after declining, four after agreeing.
        EXPECT_EQ(tabs->list.size(), agree ? 4 : 3);
    }
    EXPECT_EQ(tabs->list.back().url, QStringLiteral("https://new.example/"));
    EXPECT_TRUE(tabs->list.back().agentShared);
    // Nothing to go by: nothing happens; failures are only logged.
    const int switches = tabs->switches;
    // Returns before the tab list is even read; the next call searches by id, finds nothing and
    // has no address to reopen.
    runTask(activateBrowserTab(*container, std::nullopt, QString()));
    runTask(activateBrowserTab(*container, QStringLiteral("closed-page"), std::nullopt));
    EXPECT_EQ(tabs->switches, switches);
    tabs->restorable = false;
    tabs->restored = false;
    // Restoring fails here, yet the task ends normally, since the error is logged and not passed
    // on.
    runTask(activateBrowserTab(*container, QStringLiteral("t2"), std::nullopt));
    EXPECT_EQ(tabs->switches, switches);
}

} // namespace
