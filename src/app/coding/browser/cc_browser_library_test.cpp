/*
 * Exercises the browser's bookmark, history and download features from the state providers up to
 * the dialogs and a real web page. One fixture supplies a temporary app root, a state container
 * and a user id that can be switched, and feeds download updates straight into the service. A
 * second fixture builds on it with a loopback server and a browser model, so that page loads and
 * downloads pass through the web engine. Many results arrive on later turns of the event loop, so
 * the tests either run a task to its end or poll until the expected state shows.
 */
#include "app/coding/browser/cc_browser_data_dialog.h"
#include "app/coding/browser/cc_browser_download_adapter.h"
#include "app/coding/browser/cc_browser_download_dialog.h"
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_tab_library.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"
#include "app/components/test_window.h"
#include "app/state/auth/auth_providers.h"
#include "platform/sqlite/sql_connection.h"
#include "services/auth/current_user_id_cache.h"
#include "services/browser/browser_download_service.h"
#include "services/browser/browser_library_repository.h"
#include "tests/support/async_test.h"
#include "tests/support/engine_download_folder.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/failures.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"
#include "webview/webview_controller.h"

#include <QtTest/QTest>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::runTask;
using test::waitUntil;

// The limit for steps that wait on the web engine, in milliseconds: one minute. It is only an
// upper bound, as waiting ends as soon as the condition holds.
constexpr int kPageMs = 60000;

// Every test starts signed in as user-1 with a container of its own. Signing in another id on the
// same container is how the tests switch accounts.
class BrowserLibraryScreens : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();

    BrowserLibraryScreens()
    {
        FileToolsSandbox::warmAppDataRoot();
        // The user id becomes a plain cache that the test sets itself, so no sign-in flow runs and
        // the account providers follow signIn alone.
        container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        signIn(QStringLiteral("user-1"));
    }
    ~BrowserLibraryScreens() override
    {
        // The container goes first, so the services it holds end while the app root they were
        // built on is still there; appRoot, a member, is destroyed only after this body.
        container.reset();
        FileToolsSandbox::resetForTests();
    }
    void signIn(const QString& id) { container->read(currentUserIdProvider).set(id); }
    BrowserLibraryRepository& repo() { return *container->read(browserLibraryRepositoryProvider); }
    std::shared_ptr<BrowserDownloadService> downloads()
    {
        auto service = container->read(browserDownloadServiceProvider);
        // The provider starts loading without waiting for it. Awaiting it here means that updates
        // fed afterwards meet a service that has read its earlier records.
        runTask(awaitShared(service->initialize()));
        return service;
    }
    // Builds one download update. 50 bytes have been received whatever the total, so the default
    // total of 100 means half done, and a total of 0 gives no size to measure against. The host is
    // written with capitals so that the tests can see it come out in lower case.
    static Json update(const QString& id, const char* state, const QString& name, const QString& path = {}, qint64 total = 100)
    {
        return Json{{"owner", "user-1"}, {"downloadId", id}, {"name", name}, {"state", state}, {"received", 50},
                    {"total", total},    {"url", "https://Files.Example/dl/" + name.toStdString()}, {"path", path}};
    }
    void feed(BrowserDownloadService& s, Json u)
    {
        // The service's session key is new each time it is built, so it has to be stamped on at
        // the moment of feeding and cannot be a constant in update.
        u["session"] = s.session();
        s.accept(u);
    }
    // Visibility is asked relative to root, so the answer does not depend on whether the window
    // around it is on screen. Plain labels without text are left out; elided labels are listed
    // even when empty.
    static QStringList visibleTexts(QWidget* root)
    {
        QStringList out;
        for (auto* l : root->findChildren<QLabel*>())
            if (l->isVisibleTo(root) && !l->text().isEmpty())
                out << l->text();
        for (auto* l : root->findChildren<AppElidedLabel*>())
            if (l->isVisibleTo(root))
                out << l->text();
        return out;
    }
};

TEST_F(BrowserLibraryScreens, TheControllerFunnelsChangesAndDropsAnOldAccountsResults)
{
    // This reference belongs to user-1's controller. After the account changes below, the provider
    // is read again instead of using it further.
    BrowserLibraryController& library = container->read(browserLibraryProvider);
    ASSERT_TRUE(runTask(firstAsyncDataOf<BrowserLibrarySnapshot>(*container, browserLibraryProvider)).bookmarks().empty());
    runTask(library.mutate([](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("A"), QStringLiteral("https://a.example/")); }));
    // mutate ends only after its reload, so the new bookmark is in the value without further
    // waiting.
    EXPECT_EQ(library.value().value->bookmarks().size(), 1u);
    // Two changes at once: the state ends with the tree after the second.
    auto first = library.mutate([](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("B"), QStringLiteral("https://b.example/")); });
    // The reload that starts last begins after both saves, and only its generation still matches,
    // so the final snapshot holds all of them: 1 + 2 = 3.
    auto second = library.mutate([](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("C"), QStringLiteral("https://c.example/")); });
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(library.value().value->bookmarks().size(), 3u);

    auto& recent = container->read(browserRecentHistoryProvider);
    const int before = container->read(browserHistoryRevisionProvider).value();
    runTask(library.mutateHistory([](BrowserLibraryRepository& r) { return r.recordVisit(QStringLiteral("https://a.example/"), QStringLiteral("A")); }));
    EXPECT_EQ(container->read(browserHistoryRevisionProvider).value(), before + 1);
    // Passes in either of two cases: the recent list has not been built again yet, or it has and
    // is another object. It fails only if the old list is still in place.
    EXPECT_FALSE(container->isBuilt(browserRecentHistoryProvider) && &container->read(browserRecentHistoryProvider) == &recent);
    ASSERT_TRUE(waitUntil([&] {
        // A freshly built list has no value until its read ends, so the value is checked before
        // its size.
        const auto& v = container->read(browserRecentHistoryProvider).value();
        return v.value && v.value->size() == 1;
    }));

    // A cut taken on one account is gone on the next; a signed-out library refuses changes.
    container->read(browserBookmarkClipboardProvider).set(BrowserBookmarkClipboard{container->read(browserLibraryRepositoryProvider), "x", true});
    // The new id changes the repository, and with it the clipboard and the library: the cut is
    // gone and user-2's bookmarks are empty, though user-1 saved three.
    signIn(QStringLiteral("user-2"));
    EXPECT_FALSE(container->read(browserBookmarkClipboardProvider).value());
    EXPECT_TRUE(runTask(firstAsyncDataOf<BrowserLibrarySnapshot>(*container, browserLibraryProvider)).bookmarks().empty());
    container->read(currentUserIdProvider).set(std::nullopt);
    BrowserLibraryController& signedOut = container->read(browserLibraryProvider);
    // The refusal comes before the action is called, so the empty coroutine is only there to fill
    // the parameter. The two ways of changing data refuse with different messages.
    EXPECT_EQ(test::failureOf<StateError>(signedOut.mutate([](BrowserLibraryRepository&) -> Task<void> { co_return; }))->message(),
              "Sign in to manage bookmarks.");
    EXPECT_EQ(test::failureOf<StateError>(signedOut.mutateHistory([](BrowserLibraryRepository&) -> Task<void> { co_return; }))->message(),
              "This browser account is no longer active.");
    EXPECT_FALSE(container->read(browserDownloadServiceProvider));

    const TabItem blank = createBrowserTab(std::nullopt, QStringLiteral("about:blank"));
    EXPECT_EQ(blank.title, "New Tab");
    EXPECT_TRUE(blank.id.startsWith(QStringLiteral("browser_")));
    EXPECT_EQ(createBrowserTab(std::nullopt, QStringLiteral("https://x.example/")).title, "https://x.example/");
}

TEST_F(BrowserLibraryScreens, TheDownloadsDialogListsSearchesAndOpensOnlyWhatItShould)
{
    // Two files really exist, with one byte each. gone.zip gets a record further down but no file,
    // which gives the case of a download deleted from disk.
    QTemporaryDir files;
    const QString pdf = files.filePath(QStringLiteral("report.pdf"));
    const QString exe = files.filePath(QStringLiteral("setup.exe"));
    for (const QString& p : {pdf, exe}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QStringList opened;
    // Takes the place of the system's opener, so nothing is launched. Each call leaves one entry,
    // such as "reveal report.pdf" or "open setup.exe", and the order of the entries is compared at
    // the end.
    setBrowserDownloadOpener([&](QString path, bool reveal) -> Task<bool> {
        opened << (reveal ? QStringLiteral("reveal ") : QStringLiteral("open ")) + QFileInfo(path).fileName();
        co_return true;
    });
    auto service = downloads();
    feed(*service, update("1", "completed", "report.pdf", pdf));
    feed(*service, update("2", "completed", "setup.exe", exe));
    feed(*service, update("3", "completed", "gone.zip", files.filePath(QStringLiteral("gone.zip"))));
    feed(*service, update("4", "interrupted", "half.iso"));
    // Total 0 stands for a running download of unknown size, so its row can show just the bytes
    // received, "50 B".
    feed(*service, update("5", "running", "live.bin", {}, 0));

    auto win = test::makeWindow(900, 900);
    AppDialogRoute* route = showBrowserDownloads(win.get(), *container);
    auto* view = route->findChild<CcBrowserDownloadsView*>();
    ASSERT_TRUE(view);
    const QStringList texts = visibleTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("50 B · https://files.example/dl/live.bin"))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Interrupted · https://files.example/dl/half.iso")));
    EXPECT_TRUE(texts.contains(QStringLiteral("50 B · https://files.example/dl/report.pdf")));

    // Gives the labels of a row's menu and closes it again. A missing row gives "<no row>" and a
    // row without a menu button an empty list, so the two cannot be mistaken for each other in a
    // comparison.
    auto menuOf = [&](const char* id) {
        QStringList labels;
        QWidget* row = view->findChild<QWidget*>(QStringLiteral("download:") + QLatin1String(id));
        if (!row)
            return QStringList{QStringLiteral("<no row>")};
        auto* button = row->findChild<AppPopupMenuButton*>();
        if (!button)
            return QStringList{};
        AppPopupMenu* menu = button->openMenu();
        for (const auto* r : menu->rows())
            labels << r->options().label;
        menu->close();
        return labels;
    };
    // A running download with nobody to cancel it offers neither a menu nor a Cancel button.
    EXPECT_EQ(menuOf("5"), QStringList{});
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("download:5"))->findChild<AppActionButton*>(QStringLiteral("downloadCancel")));
    // Once a tab follows running downloads, their rows offer Cancel, which asks that tab.
    QStringList cancelled;
    QObject tab;
    service->setCanceller(&tab, [&](const QString& id) {
        cancelled << id;
        return true;
    });
    // The row is looked up afresh on each poll, as the list may have replaced its widgets. The
    // click happens inside the poll, and the check for an empty list keeps it from being sent
    // again once the canceller was asked.
    ASSERT_TRUE(waitUntil([&] {
        QWidget* row = view->findChild<QWidget*>(QStringLiteral("download:5"));
        auto* cancel = row ? row->findChild<AppActionButton*>(QStringLiteral("downloadCancel")) : nullptr;
        if (cancel && cancel->isVisible() && cancel->text() == QLatin1String("Cancel") && cancelled.isEmpty())
            QTest::mouseClick(cancel, Qt::LeftButton);
        return !cancelled.isEmpty();
    }));
    EXPECT_EQ(cancelled, QStringList{QStringLiteral("5")});
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("download:4"))->findChild<AppActionButton*>(QStringLiteral("downloadCancel")));
    // An empty function takes this tab's canceller away again, before the menus of the finished
    // rows are read.
    service->setCanceller(&tab, {});
    EXPECT_EQ(menuOf("4"), QStringList{"Remove from List"});
    EXPECT_EQ(menuOf("1"), (QStringList{"Open", "Show in Folder", "Remove from List"}));

    // Spaces around the query and the case of letters do not count: it matches
    // "files.example/dl/rep" in the address of report.pdf, and half.iso drops out.
    view->setQuery(QStringLiteral("  FILES.example/DL/REP "));
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("download:1")));
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("download:4")));
    view->setQuery(QStringLiteral("nothing like it"));
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(view).contains(QStringLiteral("No downloads")); }));
    view->setQuery({});

    // Opening a file that is gone fails, and the action wrapper turns that failure into a toast.
    // The opener is not reached, so this leaves no entry in the opened list.
    runTask(runBrowserLibraryAction(view, [&]() { return openBrowserDownload(view, files.filePath(QStringLiteral("gone.zip")), false); }));
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(), "The downloaded file no longer exists.");

    // A document is revealed or opened without a question, so both calls can simply be run to
    // their end.
    runTask(openBrowserDownload(view, pdf, true));
    runTask(openBrowserDownload(view, pdf, false));
    // A program asks first; declining runs nothing, agreeing opens it.
    auto asking = [&]() -> AppDialogRoute* {
        for (AppDialogRoute* r : win->findChildren<AppDialogRoute*>())
            if (r != route && r->isVisible() && test::drawnText(r->shell()).contains(QStringLiteral("Run this program?")))
                return r;
        return nullptr;
    };
    auto running = openBrowserDownload(view, exe, false);
    ASSERT_TRUE(waitUntil([&] { return asking(); }));
    // The first flag is the answer: false declines and true agrees. The second is false both
    // times. The task is run to its end only after the dialog is closed, because until then it
    // waits for this answer.
    asking()->close(QVariant::fromValue(QList<bool>{false, false}));
    runTask(std::move(running));
    auto agreed = openBrowserDownload(view, exe, false);
    ASSERT_TRUE(waitUntil([&] { return asking(); }));
    asking()->close(QVariant::fromValue(QList<bool>{true, false}));
    runTask(std::move(agreed));
    // setup.exe was asked for twice but appears once, from the time the user agreed.
    EXPECT_EQ(opened, (QStringList{"reveal report.pdf", "open report.pdf", "open setup.exe"}));
    // The opener captures the local list by reference, so it has to be taken out before the test
    // returns.
    setBrowserDownloadOpener({});

    struct Program {
        const char* name;
        bool runs;
    };
    // The case of the suffix does not count. Windows drops dots and spaces at the end of a file
    // name, so "f.exe." and "g.exe " still count as programs, while a file named just "exe" has no
    // suffix and does not.
    for (const Program& p : {Program{"a.EXE", true}, Program{"b.msi", true}, Program{"c.bat", true}, Program{"d.ps1", true}, Program{"e.lnk", true},
                             Program{"f.exe.", true}, Program{"g.exe ", true}, Program{"h.pdf", false}, Program{"i.zip", false}, Program{"exe", false}})
        EXPECT_EQ(browserDownloadRunsAsProgram(QDir(files.path()).filePath(QString::fromUtf8(p.name))), p.runs) << p.name;

    // Clearing keeps the running record; another account closes the dialog.
    QPointer<AppDialogRoute> guard(route);
    runTask(service->clearFinished());
    ASSERT_EQ(service->items().size(), 1u);
    signIn(QStringLiteral("user-2"));
    // Closing may delete the dialog or only hide it, so either counts; the QPointer turns null on
    // deletion.
    EXPECT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
}

TEST_F(BrowserLibraryScreens, TheCleanUpDialogClearsTheChosenRangeAndKeepsTheRest)
{
    auto service = downloads();
    feed(*service, update("1", "completed", "a.zip", QStringLiteral("/tmp/a.zip")));
    // The record has to be in the database, because the last check of this test counts the stored
    // downloads and not those in memory.
    runTask(service->flush());
    runTask(repo().saveBookmark(std::nullopt, std::nullopt, QStringLiteral("Keep"), QStringLiteral("https://keep.example/")));
    runTask(repo().load());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        auto c = SqlConnection::open(repo().path());
        // Rows are written straight into the table so that their age can be chosen. With a range
        // of one hour the limit is 3600000 ms: 59 minutes is 3540000 ms and falls inside, 61
        // minutes is 3660000 ms and stays outside.
        for (const auto& [url, ageMin] : std::vector<std::pair<QString, int>>{{"https://recent.example/", 59}, {"https://older.example/", 61}})
            c->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES (?, 't', ?)"), {url, now - qint64(ageMin) * 60000});
    }
    auto win = test::makeWindow(900, 900);
    std::vector<std::pair<bool, bool>> siteData;
    // The first clear waits here until the test lets it go: a history write that a worker ends
    // before the loop looks would finish the whole clear inside the call.
    std::optional<Completer<>> siteDataGate;
    BrowserLibraryController* library = &container->read(browserLibraryProvider);
    // Builds the dialog by hand instead of through showBrowserDataCleanup, so that clearing
    // cookies and cache goes to this function, which only notes what was asked for.
    auto open = [&] {
        auto* view = new CcBrowserDataCleanupView(library, [&](bool cookies, bool cache) -> Task<void> {
            siteData.push_back({cookies, cache});
            if (siteDataGate) {
                // The future is copied out before the wait, since the test empties the optional
                // gate while this coroutine may still be suspended.
                SharedFuture<> gate = siteDataGate->future();
                co_await awaitShared(gate);
            }
        });
        auto* cancel = new AppActionButton(QStringLiteral("Cancel"), AppActionKind::secondary);
        auto* clear = new AppActionButton(QStringLiteral("Clear Data"), AppActionKind::primary);
        auto* route = new AppDialogRoute(win.get(), new AppDialogShell({.body = view, .actions = {cancel, clear}}), false);
        // The buttons sit in the shell and not in the view, so the view has to be given them
        // before it can enable or disable Clear Data.
        view->attach(cancel, clear);
        return std::make_pair(view, clear);
    };
    auto [view, clear] = open();
    auto boxes = view->findChildren<QCheckBox*>();
    // In order the boxes stand for history, cache and cookies, as the recorded pairs at the end
    // bear out. Only history is ticked at the start, which is why unticking it leaves nothing to
    // clear.
    ASSERT_EQ(boxes.size(), 3);
    // Without history the range goes; with nothing ticked nothing can be cleared.
    boxes[0]->setChecked(false);
    EXPECT_FALSE(view->findChild<AppSelect*>()->isVisibleTo(view));
    EXPECT_FALSE(clear->isEnabledByOwner());
    boxes[2]->setChecked(true);
    EXPECT_TRUE(clear->isEnabledByOwner());
    boxes[2]->setChecked(false);
    boxes[0]->setChecked(true);
    view->findChild<AppSelect*>()->setValue(1);
    // The signal is sent by hand, as a user's pick would send it, so that the view takes up the
    // new range.
    Q_EMIT view->findChild<AppSelect*>()->changed(1);
    EXPECT_EQ(view->rangeHours(), 1);
    boxes[1]->setChecked(true);
    siteDataGate.emplace();
    auto running = view->clear();
    ASSERT_TRUE(waitUntil([&] { return !siteData.empty(); }));
    // The clear is now held at the gate. Clear Data stays disabled although two boxes are ticked,
    // so a second run cannot be started from the button.
    EXPECT_TRUE(view->clearing());
    EXPECT_FALSE(clear->isEnabledByOwner());
    // Escape waits for the run.
    QPointer<AppDialogRoute> route = AppDialogRoute::of(view);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(route, &escape);
    EXPECT_TRUE(route && route->isVisible());
    siteDataGate->complete();
    // With the gate empty, the clear of the second dialog passes through without stopping.
    siteDataGate.reset();
    runTask(std::move(running));
    auto urls = [&] {
        QStringList out;
        for (const auto& e : runTask(repo().history()))
            out << e.url;
        return out;
    };
    // Only the visit of 61 minutes ago is left, as the range was one hour.
    EXPECT_EQ(urls(), QStringList{"https://older.example/"});
    EXPECT_TRUE(AppToast::current() && AppToast::current()->message() == QStringLiteral("Selected browsing data cleared"));

    auto [allView, allClear] = open();
    auto allBoxes = allView->findChildren<QCheckBox*>();
    allBoxes[1]->setChecked(true);
    allBoxes[2]->setChecked(true);
    // No range is picked in this second dialog, yet the visit left over from the first goes too,
    // so the range it starts with reaches further back than an hour.
    runTask(allView->clear());
    EXPECT_TRUE(urls().isEmpty());
    // Each pair is cookies, then cache. The first run had only cache ticked beside history, the
    // second had both.
    EXPECT_EQ(siteData, (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
    EXPECT_EQ(runTask(repo().load()).bookmarks().size(), 1u);
    EXPECT_EQ(runTask(repo().downloads()).size(), 1u);

    // The dialog of an account closes when another signs in.
    QPointer<AppDialogRoute> shown(showBrowserDataCleanup(win.get(), *container));
    signIn(QStringLiteral("user-2"));
    EXPECT_TRUE(waitUntil([&] { return !shown || !shown->isVisible(); }));
}

// The browser's dialogs with the language Chinese and something in each: downloads in every
// state, bookmarks in a folder, history, the history range and the clean-up. Only the user's own
// names and addresses are not Chinese.
TEST_F(BrowserLibraryScreens, EveryDialogReadsInChinese)
{
    // One finished, one interrupted and two running downloads, the first of these without a known
    // total and the second at 50 of 100 bytes, so each form of a row's status text is on screen.
    auto service = downloads();
    feed(*service, update("1", "completed", QString::fromUtf8("报告.pdf"), QStringLiteral("/tmp/gone.pdf")));
    feed(*service, update("2", "interrupted", QString::fromUtf8("半个.iso")));
    feed(*service, update("3", "running", QString::fromUtf8("进行中.bin"), {}, 0));
    feed(*service, update("4", "running", QString::fromUtf8("一半.bin")));
    runTask(service->flush());
    runTask(repo().saveBookmark(std::nullopt, std::nullopt, QString::fromUtf8("收藏夹"), std::nullopt));
    runTask(repo().saveBookmark(std::nullopt, std::nullopt, QString::fromUtf8("示例"), QStringLiteral("https://keep.example/")));
    {
        auto c = SqlConnection::open(repo().path());
        c->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES (?, ?, ?)"),
                   {QStringLiteral("https://recent.example/"), QString::fromUtf8("最近"), QDateTime::currentMSecsSinceEpoch()});
    }
    runTask(repo().load());

    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr made with a deleter calls it even for a null pointer, so this sets English
    // again on every way out, also when an ASSERT returns early. Later tests compare English
    // texts.
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    auto win = test::makeWindow(900, 900);
    const BrowserUrlOpener open = [](const QString&) {};
    struct Dialog {
        const char* name;
        std::function<AppDialogRoute*()> show;
        const char* userText; // shown once its rows are read
    };
    const Dialog dialogs[] = {
        {"downloads", [&] { return showBrowserDownloads(win.get(), *container); }, "报告.pdf"},
        {"bookmarks", [&] { return openBrowserLibrary(win.get(), *container, open, BrowserLibrarySection::bookmarks); }, "收藏夹"},
        {"history", [&] { return openBrowserLibrary(win.get(), *container, open, BrowserLibrarySection::history); }, "最近"},
        {"history range", [&] { return openBrowserClearHistory(win.get()); }, nullptr},
        {"clean-up", [&] { return showBrowserDataCleanup(win.get(), *container); }, nullptr},
    };
    std::string found;
    for (const auto& [name, show, userText] : dialogs) {
        QPointer<AppDialogRoute> route = show();
        ASSERT_TRUE(route) << name;
        // Rows are read after the dialog is up, so the texts are judged only once the user's own
        // text shows. The two dialogs with null have no rows to wait for.
        if (userText)
            ASSERT_TRUE(test::waitUntil([&] { return test::shownTexts(route).join(u'\n').contains(QString::fromUtf8(userText)); }))
                << name << ": " << test::shownTexts(route).join(u'|').toStdString();
        QCoreApplication::sendPostedEvents();
        // Leftovers are gathered with the dialog's name instead of failing at the first, so a
        // single run lists them for all five dialogs.
        for (const QString& text : test::englishOnChineseScreen(test::shownTexts(route), {}))
            found += std::string("\n  ") + name + "  " + text.toStdString();
        // Deleted at once, so the next dialog opens in a window without this one.
        delete route;
    }
    EXPECT_TRUE(found.empty()) << "English on the Chinese browser dialogs:" << found;
}

// Adds a live browser model, and the hooks that turn its visits and downloads into records, to the
// account set up by the base fixture.
class BrowserTabLibraryTest : public BrowserLibraryScreens {
protected:
    static void SetUpTestSuite() { test::prepareWebEngineForTests(); }
    void SetUp() override { host = std::make_unique<test::RecordingWebviewHost>(); }
    void TearDown() override
    {
        // The hooks hold references to the model and the container, so they go first; then the
        // model, and the host last. The container lives on until the base destructor.
        hooks.reset();
        model.reset();
        host.reset();
    }
    void makeTab(const QString& profile, bool recordHistory = true)
    {
        model = std::make_unique<CcBrowserModel>(CcBrowserModel::BeforeNavigate{}, CcBrowserModel::ReadAccessRoot{}, QString(),
                                                 CcBrowserModel::IsCurrentSession{}, profile);
        // The hooks are attached only once the model is ready, so they start on a working web
        // view.
        runTask(awaitShared(model->ready()), kPageMs, 0);
        hooks = std::make_unique<CcBrowserTabLibrary>(*container, *model, recordHistory);
    }
    void loadAndWait(const QString& path, const QString& title)
    {
        runTask(model->loadURL(server.url(path).toString()), kPageMs, 0);
        // The title can arrive apart from the end of the load, so both are waited for; otherwise
        // the next load could begin before this page had its name.
        ASSERT_TRUE(waitUntil([&] { return model->title() == title && !model->isLoading(); }, kPageMs, 0));
    }
    QStringList visits()
    {
        QStringList out;
        // One line for each visit, made of path, query and title. The question mark is added even
        // without a query, so a visit to /a reads "/a? A".
        for (const auto& e : runTask(repo().history()))
            out << QUrl(e.url).path() + u'?' + QUrl(e.url).query() + u' ' + e.title.unshownText();
        return out;
    }

    std::unique_ptr<test::RecordingWebviewHost> host;
    test::LoopbackHttpServer server;
    std::unique_ptr<CcBrowserModel> model;
    std::unique_ptr<CcBrowserTabLibrary> hooks;
};

TEST_F(BrowserTabLibraryTest, PagesATabReachesAreRecordedWithoutTheirSecrets)
{
    auto page = [](const char* title) { return HttpReply::text(200, QByteArray("<!doctype html><title>") + title + "</title>", "text/html"); };
    server.route(QStringLiteral("GET"), QStringLiteral("/a"), page("A"));
    server.route(QStringLiteral("GET"), QStringLiteral("/b"), page("B"));
    server.route(QStringLiteral("GET"), QStringLiteral("/login"), page("L"));
    makeTab(QStringLiteral("library-visits"));
    loadAndWait(QStringLiteral("/a"), QStringLiteral("A"));
    // The query mixes a harmless parameter with a key. Only q=1 may be left in the record, while
    // the visit itself is kept.
    loadAndWait(QStringLiteral("/b?q=1&api_key=s3cr3t"), QStringLiteral("B"));
    loadAndWait(QStringLiteral("/login?access_token=abc"), QStringLiteral("L"));
    ASSERT_TRUE(waitUntil([&] { return visits().size() == 2; }));
    // The newest visit comes first. Of three pages loaded, /login with its access_token leaves no
    // record.
    EXPECT_EQ(visits(), (QStringList{"/b?q=1 B", "/a? A"}));
    // Here the wait is meant to run out: for half a second no third visit may turn up, which
    // catches one that is written late.
    EXPECT_FALSE(waitUntil([&] { return visits().size() > 2; }, 500));
}

TEST_F(BrowserTabLibraryTest, ATabsDownloadsBecomeRecordsAndAClosedTabInterruptsThem)
{
    test::EngineDownloadFolder folder;
    // The attachment header makes the engine download the file instead of showing it, and the
    // 100000 bytes are compared with the received count below.
    HttpReply file = HttpReply::text(200, QByteArray(100000, 'z'), "application/octet-stream");
    file.headers << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"data.bin\"");
    server.route(QStringLiteral("GET"), QStringLiteral("/data.bin"), file);
    server.route(QStringLiteral("GET"), QStringLiteral("/p"), HttpReply::text(200, "<!doctype html><title>P</title>", "text/html"));
    auto service = downloads();
    // The folder's own name goes into the profile name, which ties the profile to this test's
    // download folder.
    makeTab(QStringLiteral("library-downloads-") + QFileInfo(folder.path()).fileName());
    // The user agrees to the download when asked.
    TaskScope answers;
    WebviewController& webview = model->controller().webview();
    // The dialog id is copied into the task, as the event is only a reference and may be gone when
    // the answer is sent.
    QObject::connect(&webview, &WebviewController::devToolsEvent, &webview, [&](const Json& e) {
        if (e["method"] == "QV.downloadRequest")
            answers.spawn([&webview, id = e["params"]["dialogId"].get<qint64>()] { return webview.replyScriptDialog(id, true, std::nullopt, std::nullopt); },
                          "download answer");
    });
    loadAndWait(QStringLiteral("/p"), QStringLiteral("P"));
    folder.restore();

    runTask(model->loadURL(server.url(QStringLiteral("/data.bin?token=t")).toString()), kPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !service->items().empty() && service->items()[0].state == BrowserDownloadState::completed; }, kPageMs, 0));
    // A copy, because the list changes as later downloads are added.
    const BrowserDownload done = service->items()[0];
    EXPECT_EQ(done.name, "data.bin");
    EXPECT_EQ(done.received, 100000);
    EXPECT_EQ(QFileInfo(done.path).absolutePath(), QDir(folder.path()).absolutePath());
    // The address was opened with ?token=t, and the record keeps it without the query.
    EXPECT_EQ(done.url, server.url(QStringLiteral("/data.bin")).toString());
    ASSERT_TRUE(waitUntil([&] { return runTask(repo().downloads()).size() == 1; }));

    // A running download stops when the user cancels it in the list; the engine stops it too.
    HttpReply slow;
    slow.headers << std::pair<QByteArray, QByteArray>("Content-Type", "application/octet-stream")
                 << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"slow.bin\"")
                 << std::pair<QByteArray, QByteArray>("Content-Length", "2000000");
    // The pieces add up to the promised length, 1000 + 1999000 = 2000000. The second is held back
    // until "rest" is released, so the download is sure to be still running when it is cancelled.
    slow.pieces = {test::BodyPiece(QByteArray(1000, 's')), test::BodyPiece(QByteArray(1999000, 's'), 0, QStringLiteral("rest"))};
    server.route(QStringLiteral("GET"), QStringLiteral("/slow.bin"), slow);
    EXPECT_TRUE(service->canCancel());
    runTask(model->loadURL(server.url(QStringLiteral("/slow.bin")).toString()), kPageMs, 0);
    // A new download goes to the front, so index 0 is now slow.bin and data.bin has moved to 1.
    ASSERT_TRUE(waitUntil([&] { return service->items().size() == 2 && service->items()[0].state == BrowserDownloadState::running; }, kPageMs, 0));
    runTask(service->cancel(service->items()[0].id), kPageMs, 0);
    EXPECT_TRUE(waitUntil([&] { return service->items()[0].state == BrowserDownloadState::interrupted; }, kPageMs, 0));
    // Lets the held reply go on only after the cancel has taken effect; the file must not be there
    // even so.
    server.release(QStringLiteral("rest"));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("slow.bin"))));
    EXPECT_THROW(runTask(service->cancel(QStringLiteral("no-such-id"))), StateError);
    // Leaves only data.bin in the list, so the download started next makes it two again.
    runTask(service->remove(service->items()[0].id));

    // A download still running when its tab closes ends as interrupted at once.
    Q_EMIT model->controller().webview().downloadEvent(
        WebviewDownloadEvent{WebviewDownloadEventKind::downloadStarted, QStringLiteral("https://big.example/x.iso"), folder.filePath(QStringLiteral("x.iso")), 10, 1000});
    ASSERT_EQ(service->items().size(), 2u);
    // Destroying the hooks plays the part of closing the tab. The state in memory must have
    // changed by the time this returns, so it is checked without waiting; the stored record
    // follows later and is polled for.
    hooks.reset();
    EXPECT_EQ(service->items()[0].state, BrowserDownloadState::interrupted);
    EXPECT_TRUE(waitUntil([&] {
        // The stored record is found by its name, so the check does not rest on the order in which
        // the rows come back.
        for (const auto& d : runTask(repo().downloads()))
            if (d.name == QLatin1String("x.iso"))
                return d.state == BrowserDownloadState::interrupted;
        return false;
    }));
}

} // namespace
} // namespace tallisk
