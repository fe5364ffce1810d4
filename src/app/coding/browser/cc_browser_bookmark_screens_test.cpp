/*
 * Tests the bookmark and history screens by driving real widgets against a real library, with only
 * the file dialogs, the account and the search engine setting replaced. A fixture signs a user in,
 * opens a window and adds entries through the library controller; the tests then click menus, rows
 * and buttons and compare what the screens and a new snapshot say. Screens answer asynchronously,
 * so a check after a click mostly waits for a condition first. A second fixture adds a browser
 * model and the bookmarks bar, and a third counts opened tabs. Everything runs in the order show,
 * act, finish the task, check.
 */
#include "app/coding/browser/cc_browser_bookmark_editor.h"
#include "app/coding/browser/cc_browser_bookmark_menu.h"
#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_start_page.h"
#include "app/coding/browser/cc_browser_workspace_bar.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "platform/sqlite/sql_connection.h"
#include "services/auth/current_user_id_cache.h"
#include "services/browser/browser_library_repository.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/shared_task.h"
#include "utils/failures.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Answers the open and save dialogs at once from one preset value, so an import or export runs
// without a native dialog. The fixture keeps a shared pointer to it and changes the answer between
// runs.
class FakeFilePicker : public BrowserBookmarkFilePicker {
public:
    // The path both dialogs return, kept until a test changes it. No value plays the user
    // cancelling the dialog.
    std::optional<QString> next;
    Task<std::optional<QString>> openFile(QWidget*) override { co_return next; }
    Task<std::optional<QString>> saveFile(QWidget*, QString suggested) override
    {
        // Kept so that a test can check the name the export offers; the returned path does not
        // depend on it.
        suggestedName = suggested;
        co_return next;
    }
    // Holds the name from the latest save dialog and is empty until one was asked for.
    QString suggestedName;
};

// Gives each test a signed-in account, a window and a file picker, and the helpers that act on
// them. Entries go in through the library controller, as they would from a screen, while visits
// are written straight to the database so that a test can choose their times.
class BookmarkScreens : public ::testing::Test {
protected:
    // Declared first, so it is built before the container and the window and destroyed after them.
    test::TempAppRoot appRoot;
    // Held by pointer so the destructor can drop it at a chosen point, after the window and before
    // the other members go.
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();
    // The search engine setting, which a test changes with set(). The container's override points
    // at this object, so it has to outlive the container.
    Notifier<QString> engine{QStringLiteral("none")};
    std::unique_ptr<QWidget> win;
    std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();

    BookmarkScreens()
    {
        FileToolsSandbox::warmAppDataRoot();
        // Gives the container an account cache of its own, which signIn then writes to. The
        // override has to be in place before the first read of the provider, which signIn makes.
        container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        // The lambdas below run later than this constructor, so they copy this pointer instead of
        // capturing a local by reference, which would dangle.
        Notifier<QString>* e = &engine;
        container->overrideWith(userSettingsBrowserSearchEngineProvider,
                                [e](StateContainer&) { return Selection<QString>(e, [e] { return e->value(); }); });
        signIn(QStringLiteral("user-1"));
        // The picker is installed for the whole process, not in the container, so the destructor
        // has to take it out again or the next test would inherit it.
        setBrowserBookmarkFilePicker(picker);
        win = test::makeWindow(1000, 800);
    }
    ~BookmarkScreens() override
    {
        setBrowserBookmarkFilePicker(nullptr);
        AppToast::dismiss();
        // The window goes before the container because the screens inside it were given a
        // reference to the container and may still use it while they are destroyed.
        win.reset();
        container.reset();
        FileToolsSandbox::resetForTests();
    }
    // Also switches accounts in the middle of a test: a second call with another id replaces the
    // library that the open screens were started with.
    void signIn(const QString& id) { container->read(currentUserIdProvider).set(id); }
    BrowserLibraryController& lib() { return container->read(browserLibraryProvider); }
    // Waits until the library has loaded and returns what it holds at that moment. Tests take a
    // new one after each change instead of keeping an old one.
    BrowserLibrarySnapshot snap() { return runTask(firstAsyncDataOf<BrowserLibrarySnapshot>(*container, browserLibraryProvider)); }
    // Saves one entry and returns its id. Without an address the entry is a folder, and without a
    // parent it lands at the top level, the Bookmarks Bar.
    QString add(const QString& title, std::optional<QString> url = std::nullopt, std::optional<QString> parent = std::nullopt)
    {
        runTask(lib().mutate([=](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, parent, title, url); }));
        // The id is not taken from the save but looked up by title, so a test that needs the id
        // gives the entry a title of its own.
        return idOf(title);
    }
    QString idOf(const QString& title)
    {
        const auto s = snap();
        // Walks from the end, so when several entries share a title the last one listed is
        // returned. An unknown title gives an empty string.
        for (auto it = s.bookmarks().rbegin(); it != s.bookmarks().rend(); ++it)
            if (it->title.unshownText() == title)
                return it->id;
        return {};
    }
    // The id must be in the library, since the lookup's result is dereferenced without a check.
    BrowserBookmark bookmark(const QString& id) { return *snap().bookmark(id); }
    // The titles directly inside one folder, in list order; no parent means the top level. Entries
    // of nested folders are not included.
    QStringList titlesIn(const std::optional<QString>& parent)
    {
        QStringList out;
        for (const auto& b : snap().childrenOf(parent))
            out << b.title.unshownText();
        return out;
    }
    // Waits for a popup menu anywhere in the window and returns the last one found, or null when
    // none came in time. A closed menu counts until it is deleted, so a test that opens two menus
    // in a row may have to let the first one go beforehand.
    AppPopupMenu* openMenu() { return waitUntil([&] { return !win->findChildren<AppPopupMenu*>().isEmpty(); }) ? win->findChildren<AppPopupMenu*>().last() : nullptr; }
    // The labels of the menu now open; a disabled one in brackets.
    QStringList menuLabels()
    {
        QStringList out;
        if (AppPopupMenu* m = openMenu())
            for (auto* r : m->rows())
                out << (r->options().enabled ? r->options().label : u'[' + r->options().label + u']');
        return out;
    }
    // Clicks the row whose label is exactly this text, without the brackets menuLabels puts round
    // disabled rows. A label that is not there fails the test instead of passing silently.
    void choose(const QString& label)
    {
        AppPopupMenu* m = openMenu();
        // ASSERT leaves only this helper, not the calling test, which carries on after the
        // recorded failure.
        ASSERT_TRUE(m);
        for (auto* r : m->rows())
            if (r->options().label == label) {
                QTest::mouseClick(r, Qt::LeftButton);
                // Leaves right after the click, because the click may close the menu whose rows
                // are being walked.
                return;
            }
        ADD_FAILURE() << "no menu row " << label.toStdString();
    }
    // Runs the bookmark menu, choosing the label.
    void menuChoice(BrowserBookmarkMenuArgs args, const QString& label, BrowserUrlOpener onOpen = {})
    {
        // The task is held and not awaited yet: it completes only once the menu is done, so
        // waiting for it before the click below would wait for a choice nobody makes.
        auto menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), onOpen, args);
        choose(label);
        runTask(std::move(menu));
    }
    // Empty when no toast is up, so it can be compared directly with an expected text.
    QString toast() { return AppToast::current() ? AppToast::current()->message() : QString(); }
    // Waits for a visible widget of this type, with the given object name if there is one, and
    // returns null when the wait runs out. If several are visible the last one found is returned,
    // which matters when one dialog lies over another.
    template <typename T>
    T* shown(const char* name = nullptr)
    {
        T* found = nullptr;
        waitUntil([&] {
            for (T* w : win->findChildren<T*>())
                if (w->isVisible() && (!name || w->objectName() == QLatin1String(name)))
                    found = w;
            return found != nullptr;
        });
        return found;
    }
    // Opens the list of a select, reads its rows and closes it again, so the select keeps its
    // choice. The result is empty if the list did not open.
    static QStringList selectLabels(AppSelect* select)
    {
        QStringList out;
        if (AppPopupMenu* list = select->openList()) {
            for (auto* r : list->rows())
                out << r->options().label;
            list->close();
        }
        return out;
    }
    // The cards of the shown section once its rows are there, as the list draws them.
    static QStringList rowTexts(CcBrowserLibraryView* view)
    {
        // Cards are only read once the list has stopped changing. The text returned otherwise
        // matches no expected row, whereas an empty list could pass for a correct empty result.
        if (!test::rowListSettled(view->listView()))
            return {QStringLiteral("(the list never settled)")};
        return test::shownCards(view->listView());
    }
    void press(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    // Writes numbered visits with chosen times: Visit i happened at firstMs + i * stepMs, so a
    // higher number is a newer visit. With 250 visits from now - 1000000, Visit 249 lies at now -
    // 751000.
    void insertVisits(int count, qint64 firstMs, qint64 stepMs = 1000)
    {
        snap(); // the file exists once the library loaded
        // A connection of the test's own, which bypasses the controller. Nothing announces these
        // rows to it, so tests insert before they open the history section.
        auto c = SqlConnection::open(container->read(browserLibraryRepositoryProvider)->path());
        // One transaction for all rows, so a test with 1,500 visits commits once and not 1,500
        // times.
        c->execute(QStringLiteral("BEGIN"));
        // The id column is left to the database. In a new library the ids count from 1, so Visit i
        // has the id i + 1, and tests use that id to find its card.
        for (int i = 0; i < count; ++i)
            c->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES (?, ?, ?)"),
                       {QStringLiteral("https://site.example/%1").arg(i), QStringLiteral("Visit %1").arg(i), firstMs + i * stepMs});
        c->execute(QStringLiteral("COMMIT"));
    }
};

// Follows the clipboard through the bookmark menu: empty, after a cut, after a copy, after the
// copied entry is deleted and after a change of account. The Paste row is the visible sign, as it
// is disabled whenever there is nothing to paste.
TEST_F(BookmarkScreens, TheMenuOfAnEmptyAreaOffersOnlyPasteAndAddsAndPasteFollowsTheClipboard)
{
    // The tree is Work with Deep inside it, and Page beside Work at the top level. Work and Deep
    // serve as a folder and its own subfolder for the refused move.
    const QString folder = add(QStringLiteral("Work"));
    const QString sub = add(QStringLiteral("Deep"), std::nullopt, folder);
    const QString page = add(QStringLiteral("Page"), QStringLiteral("https://page.example/"));

    // Empty arguments stand for a click on a free area, so the rows that act on an entry, such as
    // Cut or Delete, are left out.
    auto menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), {}, {});
    EXPECT_EQ(menuLabels(), (QStringList{"[Paste]", "Add Page…", "Add Folder…", "Open Bookmark Manager"}));
    // Closing the menu without a choice also completes the task, so the wait below ends.
    openMenu()->close();
    runTask(std::move(menu));

    menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), {}, {.bookmark = bookmark(page)});
    EXPECT_EQ(menuLabels(), (QStringList{"Open", "Open in New Tab", "Edit…", "Cut", "Copy", "[Paste]", "Delete", "Add Page…",
                                         "Add Folder…", "Open Bookmark Manager"}));
    openMenu()->close();
    runTask(std::move(menu));

    // A folder cut and pasted into its own subfolder: refused, and the cut is used up.
    menuChoice({.bookmark = bookmark(folder)}, QStringLiteral("Cut"));
    // Makes sure the cut did reach the clipboard; otherwise finding the clipboard empty after the
    // paste would prove nothing.
    ASSERT_TRUE(container->read(browserBookmarkClipboardProvider).value());
    menuChoice({.bookmark = bookmark(sub)}, QStringLiteral("Paste"));
    EXPECT_TRUE(waitUntil([&] { return toast() == QStringLiteral("A folder cannot be moved into itself."); })) << toast().toStdString();
    EXPECT_FALSE(container->read(browserBookmarkClipboardProvider).value());
    // Work is still at the top level and still ahead of Page, so the refused move changed neither
    // its parent nor its place.
    EXPECT_EQ(titlesIn(std::nullopt), (QStringList{"Work", "Page"}));

    // A copy pastes as often as asked, each at the end of the target folder.
    menuChoice({.bookmark = bookmark(page)}, QStringLiteral("Copy"));
    menuChoice({.bookmark = bookmark(folder)}, QStringLiteral("Paste"));
    // With no bookmark the target comes from parentId; in the line above it is the folder the menu
    // was opened on. Both lead to the same folder.
    menuChoice({.parentId = folder}, QStringLiteral("Paste"));
    // Two entries titled Page now lie in Work, since each paste of a copy makes a further entry
    // after the last.
    EXPECT_EQ(titlesIn(folder), (QStringList{"Deep", "Page", "Page"}));

    // Once the copied bookmark is gone there is nothing to paste; a page is deleted without asking.
    menuChoice({.bookmark = bookmark(page)}, QStringLiteral("Delete"));
    EXPECT_EQ(titlesIn(std::nullopt), QStringList{"Work"});
    menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), {}, {});
    EXPECT_EQ(menuLabels().first(), QStringLiteral("[Paste]"));
    openMenu()->close();
    runTask(std::move(menu));

    // Another account has a clipboard of its own.
    menuChoice({.bookmark = bookmark(folder)}, QStringLiteral("Copy"));
    // Only the account changes here; the copy made by user-1 is not withdrawn by anyone, so an
    // empty clipboard shows that it is looked up for each account.
    signIn(QStringLiteral("user-2"));
    EXPECT_FALSE(container->read(browserBookmarkClipboardProvider).value());
}

// Runs the same deletion twice on a folder with a page in it, first cancelled and then confirmed.
// Cancel has to come first, as the confirmed run leaves nothing to ask about.
TEST_F(BookmarkScreens, AFolderIsDeletedOnlyAfterTheUserAgrees)
{
    const QString folder = add(QStringLiteral("Trip"));
    add(QStringLiteral("Map"), QStringLiteral("https://map.example/"), folder);
    for (const bool agree : {false, true}) {
        auto menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), {}, {.bookmark = bookmark(folder)});
        choose(QStringLiteral("Delete"));
        auto* dialog = shown<AppDialogShell>();
        ASSERT_TRUE(dialog);
        // Collects over all labels of the dialog, because the question is one label among others,
        // such as the buttons' or the heading's.
        bool asked = false;
        for (auto* l : dialog->findChildren<QLabel*>())
            asked = asked || l->text() == QStringLiteral("Delete “Trip” and its bookmarks?");
        EXPECT_TRUE(asked);
        for (auto* b : dialog->findChildren<AppActionButton*>())
            if (b->text() == (agree ? QStringLiteral("Delete") : QStringLiteral("Cancel")))
                press(b);
        runTask(std::move(menu));
        // Cancelling leaves the folder and its page, 2 entries. Agreeing removes the page together
        // with the folder, which gives 0.
        EXPECT_EQ(snap().bookmarks().size(), agree ? 0u : 2u);
    }
}

// Puts each pair of name and address through a new editor and checks which field complains, what
// is stored and whether the dialog closes. An entry that is refused must leave the dialog open.
TEST_F(BookmarkScreens, TheEditorRefusesBadNamesAndAddressesAndStoresTheRestNormalised)
{
    // One attempt to save. An error without a value means the field shows none, and a value in
    // stored means the save succeeds and the library then holds that address.
    struct Case {
        QString name, url;
        std::optional<QString> nameError, urlError, stored;
    };
    const QString badUrl = QStringLiteral("Enter an HTTP or HTTPS address");
    const std::vector<Case> cases{
        {QStringLiteral("   "), QStringLiteral("https://a.example/"), QStringLiteral("Enter a name"), {}, {}},
        {QStringLiteral(" Docs "), QStringLiteral(" example.com/x "), {}, {}, QStringLiteral("http://example.com/x")},
        {QStringLiteral("X"), QStringLiteral("ftp://example.com/"), {}, badUrl, {}},
        {QStringLiteral("X"), QStringLiteral("https://user:pw@example.com/"), {}, badUrl, {}},
        {QStringLiteral("X"), QStringLiteral("javascript:alert(1)"), {}, badUrl, {}},
        {QStringLiteral("X"), QString(), {}, badUrl, {}},
    };
    for (const Case& c : cases) {
        // A guarded pointer, because the route is destroyed when the dialog closes; it then turns
        // null, which is how the test sees that a save succeeded.
        QPointer<AppDialogRoute> route = openBrowserBookmarkEditor(win.get(), *container, {});
        auto* editor = route->findChild<CcBrowserBookmarkEditor*>();
        EXPECT_EQ(editor->heading(), QStringLiteral("Add Bookmark"));
        EXPECT_EQ(editor->folderSelect()->triggerText(), QStringLiteral("Bookmarks Bar"));
        editor->nameField()->setText(c.name);
        editor->urlField()->setText(c.url);
        // The save task also completes when a field is refused, so the errors can be read right
        // after it.
        runTask(editor->save());
        const std::string tag = QString(c.name + u'|' + c.url).toStdString();
        EXPECT_EQ(editor->nameField()->shownError(), c.nameError) << tag;
        EXPECT_EQ(editor->urlField()->shownError(), c.urlError) << tag;
        if (c.stored) {
            EXPECT_TRUE(waitUntil([&] { return !route; })) << tag;
            const auto s = snap();
            ASSERT_EQ(s.bookmarks().size(), 1u);
            EXPECT_EQ(s.bookmarks()[0].title.unshownText(), QStringLiteral("Docs"));
            EXPECT_EQ(s.bookmarks()[0].url, c.stored);
        } else {
            // After a refusal the dialog must still be there and on screen; the test closes it
            // itself so that the next case starts with one editor.
            EXPECT_TRUE(route && route->isVisible()) << tag;
            route->close();
        }
    }
    // Enter in the name saves a folder; for a page it does not.
    for (const bool folder : {false, true}) {
        QPointer<AppDialogRoute> route = openBrowserBookmarkEditor(win.get(), *container, {.folder = folder});
        auto* editor = route->findChild<CcBrowserBookmarkEditor*>();
        editor->nameField()->setText(QStringLiteral("Enter"));
        // A folder's editor has no address field. For a page both fields are filled with valid
        // values, so a dialog that stays open does so because of the key and not because of a
        // refused field.
        if (editor->urlField())
            editor->urlField()->setText(QStringLiteral("https://enter.example/"));
        QTest::keyClick(editor->nameField()->findChild<QLineEdit*>(), Qt::Key_Return);
        // The wait returns whether the dialog closed, which must equal folder. A page gets a short
        // wait, as there the full time has to pass before it is known that nothing happened.
        EXPECT_EQ(waitUntil([&] { return !route; }, folder ? 5000 : 300), folder);
        if (route)
            route->close();
    }
}

// Covers the folder choice of the editor: which folders it offers for an entry that is itself a
// folder, and what a save does when the chosen folder disappears while the editor is open.
TEST_F(BookmarkScreens, TheEditorsFolderChoiceLeavesOutTheEntryItselfAndFailsWhenTheFolderWentAway)
{
    // The tree is A with B inside and B2 inside that, and C beside A.
    const QString a = add(QStringLiteral("A"));
    const QString b = add(QStringLiteral("B"), std::nullopt, a);
    add(QStringLiteral("B2"), std::nullopt, b);
    const QString c = add(QStringLiteral("C"));
    QPointer<AppDialogRoute> route = openBrowserBookmarkEditor(win.get(), *container, {.bookmark = bookmark(a)});
    auto* editor = route->findChild<CcBrowserBookmarkEditor*>();
    EXPECT_EQ(editor->heading(), QStringLiteral("Edit Folder"));
    EXPECT_FALSE(editor->urlField());
    // Editing A leaves out A and also B and B2 beneath it, since moving A into any of them would
    // put the folder inside itself. The top level and C remain.
    EXPECT_EQ(selectLabels(editor->folderSelect()), (QStringList{"Bookmarks Bar", "Bookmarks Bar / C"}));
    route->close();

    route = openBrowserBookmarkEditor(win.get(), *container, {.parentId = c, .url = QStringLiteral("https://x.example/")});
    editor = route->findChild<CcBrowserBookmarkEditor*>();
    EXPECT_EQ(editor->folderSelect()->triggerText(), QStringLiteral("Bookmarks Bar / C"));
    editor->nameField()->setText(QStringLiteral("X"));
    runTask(lib().mutate([c](BrowserLibraryRepository& r) { return r.deleteBookmark(c); }));
    // Waits for the editor to hear of the deletion. Its choice turns empty instead of falling back
    // to another folder, and the save below then has no valid target.
    ASSERT_TRUE(waitUntil([&] { return editor->folderSelect()->triggerText().isEmpty(); }));
    runTask(editor->save());
    // The editor must survive the failed save, because the checks that follow read its widgets.
    ASSERT_TRUE(route);
    EXPECT_EQ(editor->errorLabel()->text(), QStringLiteral("The destination folder no longer exists."));
    EXPECT_TRUE(editor->errorLabel()->isVisible());
    // No longer saving and with the name still in its field, the editor lets the user choose
    // another folder and try again.
    EXPECT_FALSE(editor->saving());
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("X"));

    // Signing out closes the editor without saving.
    signIn(QStringLiteral("user-2"));
    EXPECT_TRUE(waitUntil([&] { return !route; }));
}

// Walks the bookmark manager through browsing, searching, adding, the loss of the shown folder,
// changing the section and opening a page. The steps build on one another, so their order matters.
TEST_F(BookmarkScreens, TheLibraryBrowsesFoldersSearchesAllLevelsAndFallsBackWhenTheFolderGoes)
{
    const QString news = add(QStringLiteral("News"));
    const QString local = add(QStringLiteral("Local"), std::nullopt, news);
    add(QStringLiteral("Daily"), QStringLiteral("https://local.example/daily"), local);
    add(QStringLiteral("Top"), QStringLiteral("https://top.example/"));
    QStringList opened;
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, [&](const QString& url) { opened << url; });
    auto* view = route->findChild<CcBrowserLibraryView*>();
    // While browsing, a folder's card has only its title and a page's card adds the address. In a
    // search the second part is the folder path instead.
    EXPECT_EQ(rowTexts(view), (QStringList{"News", "Top | https://top.example/"}));
    EXPECT_EQ(view->headerPath(), QStringLiteral("Bookmarks Bar"));

    view->searchField()->setText(QStringLiteral("  DAILY "));
    // The query is found although it has spaces round it and other capitals, and although Daily
    // lies two folders down.
    EXPECT_EQ(rowTexts(view), QStringList{"Daily | Bookmarks Bar / News / Local"});
    view->searchField()->setText(QStringLiteral("LOCAL"));
    QStringList found = rowTexts(view);
    // Sorted because this check is about which entries are found, not about their order.
    found.sort();
    // The folder matches by its title. Daily matches too although its title lacks the word, which
    // does occur in its address, local.example.
    EXPECT_EQ(found, (QStringList{"Daily | Bookmarks Bar / News / Local", "Local | Bookmarks Bar / News"}));
    // A listed folder opens and the search clears.
    EXPECT_TRUE(test::clickCard(view->listView(), local));
    EXPECT_EQ(view->folderId(), local);
    EXPECT_TRUE(view->searchField()->text().isEmpty());
    EXPECT_EQ(view->headerPath(), QStringLiteral("Bookmarks Bar / News / Local"));
    view->goBack();
    // Back goes up one level, from Local to News, not to where the search was started.
    EXPECT_EQ(view->folderId(), news);

    // "Add Page…" of the header starts in the shown folder with empty fields.
    auto* more = view->findChild<AppPopupMenuButton*>(QStringLiteral("libraryMore"));
    more->openMenu();
    choose(QStringLiteral("Add Page…"));
    auto* editor = shown<CcBrowserBookmarkEditor>();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->folderSelect()->triggerText(), QStringLiteral("Bookmarks Bar / News"));
    EXPECT_TRUE(editor->nameField()->text().isEmpty());
    EXPECT_TRUE(editor->urlField()->text().isEmpty());
    // The editor is closed unsaved, so the library is unchanged for the steps that follow.
    AppDialogRoute::of(editor)->close();

    // The shown folder deleted elsewhere: back to the Bookmarks Bar.
    runTask(lib().mutate([news](BrowserLibraryRepository& r) { return r.deleteBookmark(news); }));
    EXPECT_TRUE(waitUntil([&] { return !view->folderId(); }));
    // Deleting News took Local and Daily with it, so only Top is left to list.
    EXPECT_EQ(rowTexts(view), QStringList{"Top | https://top.example/"});

    // History and back: the search clears, the folder stays.
    view->searchField()->setText(QStringLiteral("zzz"));
    view->setSection(BrowserLibrarySection::history);
    view->setSection(BrowserLibrarySection::bookmarks);
    EXPECT_TRUE(view->query().isEmpty());
    EXPECT_EQ(rowTexts(view), QStringList{"Top | https://top.example/"});

    // Opening a page calls the opener and closes the dialog.
    EXPECT_TRUE(test::clickCard(view->listView(), idOf(QStringLiteral("Top"))));
    EXPECT_EQ(opened, QStringList{"https://top.example/"});
    // A dialog that is hidden but not yet destroyed counts as closed, as does one already gone.
    EXPECT_TRUE(waitUntil([&] { return !route || !route->isVisible(); }));
}

// A library of 20,000 links arriving while the manager is open: the list makes the rows it
// shows and a page more, further ones as it is scrolled, in order; a search over all of them
// does the same; titles from the file are drawn as they are; the window never stops turning.
TEST_F(BookmarkScreens, TwentyThousandBookmarksListAsTheyAreScrolledTo)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    // These titles take the first places of the library, so they are among the rows that are drawn
    // without scrolling.
    const QStringList hostileTitles = hostile.texts();
    std::vector<BrowserBookmark> many;
    // The number in a title is the position in the whole library, not a count of the plain titles:
    // with 3 hostile titles the first plain one would be Item 3.
    for (int i = 0; i < 20000; ++i)
        many.push_back({QStringLiteral("m%1").arg(i), OutsideText(i < hostileTitles.size() ? hostileTitles[i] : QStringLiteral("Item %1").arg(i)),
                        QStringLiteral("https://example.com/%1").arg(i), std::nullopt, i});
    win->show();
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {});
    QPointer<CcBrowserLibraryView> view = route->findChild<CcBrowserLibraryView*>();
    // Waits for the empty manager to show that it has no bookmarks, so that the import below
    // really arrives while the list is open.
    ASSERT_TRUE(waitUntil([&] { return view->findChild<QWidget*>(QStringLiteral("libraryNoBookmarks")) != nullptr; }));

    // Created only now, so it measures the import and the listing but not the building of the
    // 20,000 entries above.
    test::EventLoopChecker loop;
    runTask(lib().mutate([many](BrowserLibraryRepository& r) { return r.importBookmarks(many, std::nullopt); }), 120000);
    AppRowListView* list = view->listView();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && list->rowModel()->rowCount() > 0; }, 60000));
    // The rows listed so far, in order: a page at a time, never all of them.
    auto titles = [&] {
        QStringList out;
        for (const AppListRow& row : list->rowModel()->rows())
            out << row.title;
        return out;
    };
    // Rebuilds the first titles by the same rule as the library, so any prefix of the list can be
    // compared without knowing how many rows a page has.
    auto expectedTitles = [&](qsizetype count) {
        QStringList out;
        for (int i = 0; out.size() < count; ++i)
            out << (i < hostileTitles.size() ? hostileTitles[i] : QStringLiteral("Item %1").arg(i));
        return out;
    };
    loop.verify("a library of 20,000 bookmarks arriving");
    const qsizetype first = titles().size();
    // The list may hold at most one page before anything is scrolled, however many bookmarks
    // arrived.
    EXPECT_LE(first, AppRowListModel::kPage);
    EXPECT_EQ(titles(), expectedTitles(first));
    QStringList drawn;
    // A card reads as title, separator and address; only the part before the first separator is
    // compared.
    for (const QString& card : test::shownCards(list))
        drawn << card.section(QStringLiteral(" | "), 0, 0);
    ASSERT_FALSE(drawn.isEmpty());
    EXPECT_EQ(drawn, expectedTitles(drawn.size())) << "the cards on screen are the first rows, as they are titled";
    EXPECT_EQ(test::placesReadingMarkup(route, hostileTitles), QStringList());
    // Only as many hostile titles are looked for as there are cards on screen, since the later
    // ones are not drawn yet.
    EXPECT_EQ(test::textsNotDrawn(list->viewport(), hostileTitles.mid(0, drawn.size())), QStringList());

    test::EventLoopChecker scrolling;
    for (int page = 0; page < 10; ++page) {
        const qsizetype before = titles().size();
        test::scrollToEnd(list);
        // Each scroll to the end must add rows before the next one, so ten passes mean at least
        // ten further loads.
        ASSERT_TRUE(waitUntil([&] { return titles().size() > before; }));
    }
    // Ten more pages must still not amount to the whole library, which shows that scrolling does
    // not bring in everything at once.
    EXPECT_LT(titles().size(), 20000);
    EXPECT_EQ(titles(), expectedTitles(titles().size()));

    // A search that matches nearly all of them.
    view->searchField()->setText(QStringLiteral("item"));
    // The first match is the first plain title, whose number equals the count of hostile ones.
    // Waiting for it tells the new result from the old list, which began with a hostile title.
    ASSERT_TRUE(waitUntil([&] { return !titles().isEmpty() && titles().first() == QStringLiteral("Item %1").arg(hostileTitles.size()); }));
    EXPECT_LE(titles().size(), AppRowListModel::kPage);
    scrolling.verify("scrolling and searching 20,000 bookmarks");
    EXPECT_FALSE(hostile.fifoTouched());
}

// Follows the history list through its pages, a removal and a search. With 250 visits there are
// two full pages and a last one of 50.
TEST_F(BookmarkScreens, HistoryLoadsInPagesOfAHundredAndRefreshesInPlace)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    insertVisits(250, now - 1000000);
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {}, BrowserLibrarySection::history);
    auto* view = route->findChild<CcBrowserLibraryView*>();
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 100 && !view->historyLoading(); }));
    EXPECT_TRUE(view->historyHasMore());
    // The newest visit comes first, and that is the one with the highest number.
    EXPECT_EQ(view->historyEntries().front().title, OutsideText(QStringLiteral("Visit 249")));
    // Guards the line below, since taking the first element of an empty list is not allowed.
    ASSERT_FALSE(rowTexts(view).isEmpty());
    // A visit's card reads as title, local time to the minute and address, with two spaces before
    // the address. Visit 249 lies 249,000 ms after the first.
    EXPECT_EQ(rowTexts(view).first(), QStringLiteral("Visit 249 | ")
                                          + QDateTime::fromMSecsSinceEpoch(now - 1000000 + 249000).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                          + QStringLiteral("  https://site.example/249"));
    // The first press brings the list from 100 to 200. The second brings the remaining 50, and a
    // page that is not full ends the loading, so the button disappears.
    for (const size_t expected : {size_t(200), size_t(250)}) {
        press(shown<AppActionButton>("libraryLoadMore"));
        ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == expected && !view->historyLoading(); }));
    }
    EXPECT_FALSE(view->historyHasMore());
    EXPECT_FALSE(view->findChild<AppActionButton*>(QStringLiteral("libraryLoadMore")));

    // A removal reloads in place and keeps the range shown.
    EXPECT_TRUE(test::clickCard(view->listView(), QStringLiteral("250"), Qt::RightButton));
    // The card with id 250 is Visit 249, the newest, since the ids start at 1 and the visits at 0.
    choose(QStringLiteral("Remove from History"));
    // All 249 remaining visits have to come back. A reload that started again with the first page
    // would leave 100.
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 249; }));
    EXPECT_EQ(view->historyEntries().front().title, OutsideText(QStringLiteral("Visit 248")));

    // Search goes out once the typing stops; wildcards match literally.
    view->searchField()->setText(QStringLiteral("Visit 24"));
    // Replaces the text before the search for the first one has gone out. As a wildcard the
    // percent sign would match Visit 24 and Visit 240 to 248, which are 10 visits; taken literally
    // it matches none.
    view->searchField()->setText(QStringLiteral("Visit 24%"));
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().empty() && !view->historyLoading(); }));
    EXPECT_TRUE(shown<QLabel>("libraryNoHistory"));
}

// 1,500 links in one folder: the list opens, pages in as it is scrolled, keeps its place when the
// library changes beneath it, searches and opens a found link, and the window never stops turning.
TEST_F(BookmarkScreens, AFolderOfFifteenHundredLinksOpensScrollsRefreshesInPlaceAndSearches)
{
    // The ids run from p0 to p1499 in list order, so a card can be clicked by a known id later on.
    std::vector<BrowserBookmark> many;
    for (int i = 0; i < 1500; ++i)
        many.push_back({QStringLiteral("p%1").arg(i), OutsideText(QStringLiteral("Page %1").arg(i)), QStringLiteral("https://pages.example/%1").arg(i), std::nullopt, i});
    runTask(lib().mutate([many](BrowserLibraryRepository& r) { return r.importBookmarks(many, std::nullopt); }), 120000);
    snap();
    win->show();
    QStringList opened;
    test::EventLoopChecker loop;
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, [&](const QString& url) { opened << url; });
    auto* view = route->findChild<CcBrowserLibraryView*>();
    const QStringList first = rowTexts(view);
    // Stops here if the list did not settle, as the marker that rowTexts then returns is a single
    // entry.
    ASSERT_GE(first.size(), 3);
    EXPECT_EQ(first.mid(0, 2), (QStringList{"Page 0 | https://pages.example/0", "Page 1 | https://pages.example/1"}));

    AppRowListView* list = view->listView();
    QScrollBar* bar = list->verticalScrollBar();
    // Scrolls until the model has every row. Each pass must add some, so a list that stops growing
    // fails with the row count it had reached.
    while (list->rowModel()->rowCount() < 1500) {
        const int before = list->rowModel()->rowCount();
        test::scrollToEnd(list);
        ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() > before; })) << before;
    }
    test::scrollToEnd(list);
    // The scroll position at the very end, remembered to show that the refresh below does not move
    // it.
    const int place = bar->value();
    EXPECT_EQ(test::shownCards(list).last(), QStringLiteral("Page 1499 | https://pages.example/1499"));

    // A change elsewhere lists the folder again where the user was.
    add(QStringLiteral("Newest"), QStringLiteral("https://newest.example/"));
    // Waits for the count and for the end of loading, since the position is only settled once the
    // list has been filled again.
    ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() == 1501 && !list->rowModel()->isLoading(); }));
    // The new entry is added below the last one, so the old position now lies just above the end
    // and must not follow it.
    EXPECT_EQ(bar->value(), place);
    EXPECT_TRUE(test::shownCards(list).contains(QStringLiteral("Page 1499 | https://pages.example/1499")));

    view->searchField()->setText(QStringLiteral("page 1234"));
    // Titles stop at Page 1499, so no longer number contains 1234 and exactly one entry matches.
    EXPECT_EQ(rowTexts(view), QStringList{"Page 1234 | Bookmarks Bar"});
    EXPECT_TRUE(test::clickCard(list, QStringLiteral("p1234")));
    EXPECT_EQ(opened, QStringList{"https://pages.example/1234"});
    loop.verify("a folder of 1,500 links");
}

// 1,500 visits: each page of a hundred more, a removal that lists them again in place and a search
// leave the window turning; the cards read as the visits, and a found one opens.
TEST_F(BookmarkScreens, FifteenHundredVisitsPageInRefreshInPlaceAndSearchWithoutStalling)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The visits are a second apart, so the last lies at now - 501000 and none is in the future.
    insertVisits(1500, now - 2000000);
    win->show();
    QStringList opened;
    test::EventLoopChecker loop;
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, [&](const QString& url) { opened << url; }, BrowserLibrarySection::history);
    auto* view = route->findChild<CcBrowserLibraryView*>();
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 100 && !view->historyLoading(); }));
    // There are 15 full pages. The first is loaded on opening and 14 presses bring the rest, but a
    // full last page cannot tell that it is the last, so one more press is needed that brings
    // nothing.
    while (view->historyHasMore()) {
        const size_t before = view->historyEntries().size();
        auto* more = view->findChild<AppActionButton*>(QStringLiteral("libraryLoadMore"));
        ASSERT_TRUE(more);
        press(more);
        // Either more visits have arrived or the end was found. The second half is needed for that
        // last press, after which the count stays at 1,500.
        ASSERT_TRUE(waitUntil([&] { return (view->historyEntries().size() > before || !view->historyHasMore()) && !view->historyLoading(); }, 30000))
            << before;
    }
    ASSERT_EQ(view->historyEntries().size(), 1500u);
    AppRowListView* list = view->listView();
    ASSERT_TRUE(test::rowListSettled(list));
    QScrollBar* bar = list->verticalScrollBar();
    // The list pages too, apart from the history: all 1,500 visits are loaded by now, but their
    // rows enter the model only as the list is scrolled.
    while (list->rowModel()->canFetchMore({})) {
        const int before = list->rowModel()->rowCount();
        test::scrollToEnd(list);
        ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() > before; }));
    }
    test::scrollToEnd(list);
    const QString oldest = QStringLiteral("Visit 0 | ") + QDateTime::fromMSecsSinceEpoch(now - 2000000).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                           + QStringLiteral("  https://site.example/0");
    ASSERT_EQ(test::shownCards(list).last(), oldest);

    // Removing the oldest lists the rest again, still at their end.
    EXPECT_TRUE(test::clickCard(list, QStringLiteral("1"), Qt::RightButton));
    // The card with id 1 is Visit 0, the oldest and so the last in the list.
    choose(QStringLiteral("Remove from History"));
    // The visits and the rows are awaited separately, because the view gets its entries first and
    // the list is then filled from them.
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 1499 && list->rowModel()->rowCount() == 1499 && !list->rowModel()->isLoading(); }));
    test::shownCards(list);
    EXPECT_TRUE(test::shownCards(list).last().startsWith(QStringLiteral("Visit 1 | "))) << test::shownCards(list).join(u'\n').toStdString();

    view->searchField()->setText(QStringLiteral("Visit 1234"));
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 1 && !view->historyLoading(); }));
    const QStringList found = rowTexts(view);
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(found[0].startsWith(QStringLiteral("Visit 1234 | "))) << found[0].toStdString();
    // Visit 1234 keeps its id 1235 after the removal of id 1, since ids are not numbered again.
    EXPECT_TRUE(test::clickCard(list, QStringLiteral("1235")));
    EXPECT_EQ(opened, QStringList{"https://site.example/1234"});
    loop.verify("1,500 visits");
}

// A full page is taken as a sign that more may follow, so with exactly 100 visits the button is
// offered once too often. The empty answer then has to remove it without touching the entries.
TEST_F(BookmarkScreens, ExactlyAHundredVisitsOfferLoadMoreUntilAnEmptyPageComes)
{
    insertVisits(100, QDateTime::currentMSecsSinceEpoch() - 500000);
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {}, BrowserLibrarySection::history);
    auto* view = route->findChild<CcBrowserLibraryView*>();
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 100 && !view->historyLoading(); }));
    EXPECT_TRUE(view->historyHasMore());
    press(shown<AppActionButton>("libraryLoadMore"));
    ASSERT_TRUE(waitUntil([&] { return !view->historyHasMore() && !view->historyLoading(); }));
    EXPECT_EQ(view->historyEntries().size(), 100u);
}

// Clears the history twice, first a short range and then all of it, with two groups of visits that
// lie clearly on either side of the hour.
TEST_F(BookmarkScreens, ClearingTheLastHourKeepsOlderVisitsAndAllTimeEmptiesTheList)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Three visits from three days ago stay when the last hour is cleared; the two below, about a
    // minute old, do not.
    insertVisits(3, now - 3 * 24 * 3600 * 1000LL);
    insertVisits(2, now - 60000);
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {}, BrowserLibrarySection::history);
    auto* view = route->findChild<CcBrowserLibraryView*>();
    ASSERT_TRUE(waitUntil([&] { return view->historyEntries().size() == 5; }));
    // The number is what is left afterwards: 3 of 5 after the last hour, then 0. The ranges run in
    // this order because clearing everything first would leave nothing to tell them apart.
    for (const auto& [range, left] : std::vector<std::pair<QString, size_t>>{{QStringLiteral("Last Hour"), 3}, {QStringLiteral("All Time"), 0}}) {
        // Held and not awaited yet, since it completes only after the dialog has been answered
        // below.
        auto clearing = view->clearHistory();
        auto* dialog = shown<CcBrowserClearHistoryView>();
        ASSERT_TRUE(dialog);
        // Checked on both passes, so the range chosen in the first does not carry over to the
        // second.
        EXPECT_EQ(dialog->rangeSelect()->triggerText(), QStringLiteral("All Time"));
        dialog->rangeSelect()->openList();
        // The list of the select is a popup menu as well, so the menu helper can pick the range.
        choose(range);
        for (auto* b : AppDialogRoute::of(dialog)->findChildren<AppActionButton*>())
            if (b->text() == QStringLiteral("Clear History"))
                press(b);
        runTask(std::move(clearing));
        EXPECT_TRUE(waitUntil([&] { return view->historyEntries().size() == left && !view->historyLoading(); })) << range.toStdString();
    }
    EXPECT_TRUE(shown<QLabel>("libraryNoHistory"));
}

// Imports a series of files into an open folder, then exports the library over an existing file. A
// file that is refused must add nothing at all, and its toast must name the reason.
TEST_F(BookmarkScreens, ImportTakesOnlyWhatItCanReadAndLandsInTheShownFolder)
{
    QTemporaryDir dir;
    // Writes a file and returns its path. It checks with EXPECT because ASSERT needs a function
    // that returns nothing. The file is closed when f goes out of scope, so its contents are
    // complete once the path is used.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    QByteArray good = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    // Three folders with four links each make 3 + 12 = 15 entries, the number the toast reports.
    for (int f = 0; f < 3; ++f) {
        good += "<DT><H3>Folder " + QByteArray::number(f) + "</H3>\n<DL><p>\n";
        for (int p = 0; p < 4; ++p)
            good += "<DT><A HREF=\"https://f" + QByteArray::number(f) + ".example/" + QByteArray::number(p) + "\">P</A>\n";
        good += "</DL><p>\n";
    }
    // Links with a scheme other than HTTP or HTTPS are passed over without failing the file, so
    // these two are not part of the 15.
    good += "<DT><A HREF=\"javascript:alert(document.cookie)\">Evil</A>\n<DT><A HREF=\"data:text/html,x\">Data</A>\n</DL>\n";
    QByteArray deep = "<DL>";
    // Folders that are opened and not closed, 50,000 levels deep, so a reader that calls itself
    // for each level would be in danger of running out of stack.
    for (int i = 0; i < 50000; ++i)
        deep += "<DT><H3>f</H3><DL>";
    // One byte more than 20 MiB, and the link put in front is a valid one, so only the size can be
    // the reason for the refusal.
    QByteArray huge(20 * 1024 * 1024 + 1, ' ');
    huge.prepend("<DL><DT><A HREF=\"https://a.example/\">A</A></DL>");
    // The bytes FF and FE do not occur in valid UTF-8. The markup around them is sound, so the
    // encoding alone is what fails.
    QByteArray broken = "<DL><DT><A HREF=\"https://a.example/\">\xff\xfe bad</A></DL>";

    const QString target = add(QStringLiteral("Imports"));
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {});
    auto* view = route->findChild<CcBrowserLibraryView*>();
    // The import goes into the folder the view shows, so this one has to be open before the first
    // file is read.
    view->openFolder(target);

    struct Case {
        QString path;
        QString toast;
        size_t added;
    };
    const std::vector<Case> cases{
        {write("invalid.html", broken), QStringLiteral("Bookmark file is not valid UTF-8."), 0},
        {write("huge.html", huge), QStringLiteral("Bookmark file is too large."), 0},
        {write("deep.html", deep), QStringLiteral("Bookmark file contains too many folders."), 0},
        {dir.filePath(QStringLiteral("missing.html")), QStringLiteral("Unable to read the bookmark file."), 0},
        {write("good.html", good), QStringLiteral("Imported 15 bookmarks and folders"), 15},
    };
    for (const Case& c : cases) {
        // An earlier toast is taken down first, so that the wait below cannot be satisfied by the
        // message of the case before.
        AppToast::dismiss();
        picker->next = c.path;
        const size_t before = snap().bookmarks().size();
        runTask(view->importBookmarks(), 60000);
        EXPECT_TRUE(waitUntil([&] { return toast() == c.toast; })) << toast().toStdString();
        // Compared with the count taken just before the import, as the library already holds the
        // target folder.
        EXPECT_EQ(snap().bookmarks().size(), before + c.added) << c.path.toStdString();
    }
    EXPECT_EQ(titlesIn(target), (QStringList{"Folder 0", "Folder 1", "Folder 2"}));
    // Folders have no address and are skipped. The text after the check is only built when it
    // fails, and then the address is known to be there, so reading it is allowed.
    for (const auto& b : snap().bookmarks())
        EXPECT_TRUE(!b.url || b.url->startsWith(QStringLiteral("https://"))) << b.url->toStdString();

    // Cancelling the file dialog changes nothing and says nothing.
    AppToast::dismiss();
    picker->next.reset();
    runTask(view->importBookmarks());
    EXPECT_FALSE(AppToast::current());

    // An export is read back whole, and replacing the user's file keeps it theirs: its mode and
    // a second name it has (a hard link) stay.
    picker->next = dir.filePath(QStringLiteral("out.html"));
    write("out.html", "old contents");
    // A mode that differs from the usual one, so a file made anew would most likely show by its
    // permissions.
    ASSERT_TRUE(QFile::setPermissions(*picker->next, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const QString second = dir.filePath(QStringLiteral("also.html"));
    // Both names now lead to the same file. An export that wrote a new file and renamed it over
    // the old one would leave the second name with the old contents.
    ASSERT_EQ(::link(QFile::encodeName(*picker->next).constData(), QFile::encodeName(second).constData()), 0);
    runTask(view->exportBookmarks());
    EXPECT_EQ(picker->suggestedName, QStringLiteral("bookmarks.html"));
    // The library holds the target folder and the 15 imported entries, so 16 must be read back
    // through either name.
    EXPECT_EQ(readBrowserBookmarkFile(*picker->next).size(), snap().bookmarks().size());
    EXPECT_EQ(readBrowserBookmarkFile(second).size(), snap().bookmarks().size()) << "the link was split";
    // The mask keeps the owner, group and other bits. Qt also reports what the current user may do
    // in bits of its own, which were not set above and would spoil the comparison.
    EXPECT_EQ(int(QFile::permissions(*picker->next) & QFileDevice::Permissions(0x7077)), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
}

// Runs the import and then sets the flag, also when the view is already gone. It is a function
// with parameters by value because those live as long as the coroutine does, which the captures of
// a temporary lambda would not.
Task<void> importAndMark(QPointer<CcBrowserLibraryView> view, bool* done)
{
    if (view)
        co_await view->importBookmarks();
    *done = true;
}

// A file of 20,000 links: the import shows that it runs and offers a cancel that leaves the
// library as it was.
TEST_F(BookmarkScreens, ALongImportShowsItsProgressAndCanBeCancelled)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("flat.html"));
    {
        // The inner scope closes the file, so that all of it is on disk before the import reads
        // it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::flatBookmarkFile(20000).toUtf8());
    }
    // One entry from before the import, so that leaving the library as it was can be told from
    // emptying it.
    add(QStringLiteral("Kept"), QStringLiteral("https://kept.example/"));
    const QStringList before = titlesIn(std::nullopt);
    QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {});
    QPointer<CcBrowserLibraryView> view = route->findChild<CcBrowserLibraryView*>();
    ASSERT_TRUE(view);
    picker->next = file;

    // Left to run, the import is covered by the repository's test (this view would then list
    // all 20,000 rows).
    bool done = false;
    // Started without waiting, since the test has to press Cancel while the import is running. The
    // flag lives in the test, which therefore waits for it below.
    spawnDetached(importAndMark(view, &done), "test import");
    // Shown at once, before the file is read.
    QPointer<QProgressDialog> progress = view->findChild<QProgressDialog*>(QStringLiteral("bookmarkImportProgress"));
    // No event loop has turned since the start, so the dialog must have been made before the
    // import first gave up control.
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->isVisible());
    QPushButton* cancelButton = nullptr;
    for (auto* b : progress->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Cancel"))
            cancelButton = b;
    ASSERT_TRUE(cancelButton);
    QTest::mouseClick(cancelButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return done; }, 120000));
    // The dialog may be hidden or already destroyed; either way it no longer covers the manager.
    EXPECT_TRUE(waitUntil([&] { return !progress || !progress->isVisible(); }));
    EXPECT_EQ(toast(), QStringLiteral("Import cancelled. The bookmarks are as they were."));
    EXPECT_EQ(titlesIn(std::nullopt), before);
}

// Covers the start page: the tiles from the bookmarks, the suggestions while typing and what is
// loaded when a text is submitted. Every address goes to the one callback, which only records it
// here.
TEST_F(BookmarkScreens, TheStartPageSuggestsEachAddressOnceAndShowsTilesOnlyWithAnEmptyBox)
{
    // Shared is saved first and inside a folder, then come eight more pages at the top level. That
    // makes nine pages for eight tiles, so the limit is tested too.
    const QString folder = add(QStringLiteral("Inside"));
    add(QStringLiteral("Shared"), QStringLiteral("https://shared.example/"), folder);
    for (int i = 0; i < 8; ++i)
        add(QStringLiteral("Alpha %1").arg(i), QStringLiteral("https://alpha%1.example/").arg(i));
    // This visit has the address of a bookmark but another title, so the title shows which of the
    // two a suggestion was made from. The visit after it has an address that is not bookmarked.
    runTask(lib().mutateHistory([](BrowserLibraryRepository& r) { return r.recordVisit(QStringLiteral("https://shared.example/"), QStringLiteral("Visited shared")); }));
    runTask(lib().mutateHistory([](BrowserLibraryRepository& r) { return r.recordVisit(QStringLiteral("https://visited.example/"), QStringLiteral("Only seen")); }));

    QStringList loaded;
    // The window owns the page, so it is not deleted here. The callback appends to a list that
    // belongs to the test.
    auto* page = new CcBrowserStartPage(*container, [&](QString url) -> Task<void> {
        loaded << url;
        co_return;
    }, true, win.get());
    page->resize(win->size());
    page->show();
    ASSERT_TRUE(waitUntil([&] { return page->tiles().size() == 8u; }));
    // The suggestions draw on the recent history, so both visits must have been loaded before the
    // box is filled.
    ASSERT_TRUE(waitUntil([&] {
        const auto& recent = container->read(browserRecentHistoryProvider).value();
        return recent.value && recent.value->size() == 2u;
    }));
    EXPECT_EQ(page->hint(), QStringLiteral("Enter a URL"));
    // Bookmarks inside folders count like top-level ones.
    EXPECT_EQ(page->tiles()[0].title.unshownText(), QStringLiteral("Shared"));
    EXPECT_EQ(page->tileWidgets().size(), 8);

    auto suggestionTitles = [&] {
        QStringList out;
        for (const auto& s : page->suggestions())
            out << s.title.unshownText();
        return out;
    };
    page->searchField()->setText(QStringLiteral("shared"));
    // The bookmark and the visit share the address: listed once, as the bookmark.
    EXPECT_EQ(suggestionTitles(), QStringList{"Shared"});
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("startTiles"))->isVisible());
    page->searchField()->setText(QStringLiteral("example"));
    // All nine bookmarks and the visits contain this word, so the list is cut off at 6.
    EXPECT_EQ(page->suggestions().size(), 6u);
    page->searchField()->setText(QStringLiteral("only"));
    ASSERT_EQ(page->suggestions().size(), 1u);
    // The prefix marks a suggestion that was made from a visit and not from a bookmark.
    EXPECT_EQ(page->suggestions()[0].id.left(6), QStringLiteral("visit_"));
    // Spaces alone count as an empty box, so the suggestions go and the tiles return.
    page->searchField()->setText(QStringLiteral("   "));
    EXPECT_TRUE(page->suggestions().empty());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("startTiles"))->isVisible());

    // Without an engine every text loads as an address; with one a query searches.
    for (const auto& [setting, text, expected] : std::vector<std::tuple<QString, QString, QString>>{
             {QStringLiteral("none"), QStringLiteral("example.com/a"), QStringLiteral("http://example.com/a")},
             {QStringLiteral("none"), QStringLiteral("two words"), QStringLiteral("http://two words")},
             {QStringLiteral("none"), QStringLiteral("   "), QString()},
             {QStringLiteral("bing"), QStringLiteral("https://x.example/"), QStringLiteral("https://x.example/")}}) {
        // Changed while the page is open; the hint checked after the loop shows that the page
        // follows the setting.
        engine.set(setting);
        loaded.clear();
        runTask(page->submit(text));
        // An empty expectation means that nothing at all may be loaded, as for a text of spaces
        // only.
        EXPECT_EQ(loaded, expected.isEmpty() ? QStringList{} : QStringList{expected}) << text.toStdString();
    }
    EXPECT_EQ(page->hint(), QStringLiteral("Search Bing or enter a URL"));
    EXPECT_EQ(page->findChild<QLineEdit*>()->placeholderText(), QStringLiteral("Search Bing or enter a URL"));
    engine.set(QStringLiteral("none"));

    // A tile's tap goes out through the page's one exit; a failure shows and the page stays.
    loaded.clear();
    // Shared is the first tile, so the second is Alpha 0.
    press(page->tileWidgets()[1]);
    EXPECT_TRUE(waitUntil([&] { return loaded == QStringList{"https://alpha0.example/"}; }));
    for (const auto& [url, letter] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("https://www.news.example/"), QStringLiteral("W")}, {QStringLiteral("file:///tmp/a.html"), QStringLiteral("•")},
             {QStringLiteral("not a url"), QStringLiteral("•")}})
        EXPECT_EQ(CcBrowserStartPage::tileLetter(url), letter) << url.toStdString();
}

// Checks the size and place of the folder card as plain arithmetic, without opening a popup. The
// last rows hold windows too small for the wanted card.
TEST(BookmarkFolderPopup, TheCardFitsItsChildrenAndTheWindow)
{
    struct Case {
        QSize window;
        QPoint anchor;
        int children;
        QRect card;
    };
    // The heights fit 88 pixels plus 46 for each child, up to 420: 2 children give 180, 3 give
    // 226, and 10 would give 548 and are cut. The width is 340 or the window less 16, but not
    // below 0, so 300 gives 284. A card that would cross the right or bottom edge moves back to 8
    // pixels from it: 1000 - 340 - 8 = 652 and 300 - 226 - 8 = 66.
    for (const Case& c : std::vector<Case>{
             {{1000, 800}, {100, 60}, 10, {100, 60, 340, 420}},
             {{1000, 800}, {100, 60}, 0, {100, 60, 340, 88}},
             {{300, 800}, {200, 60}, 2, {8, 60, 284, 180}},
             {{1000, 300}, {990, 290}, 3, {652, 66, 340, 226}},
             {{10, 10}, {0, 0}, 0, {8, 8, 0, 88}},
         })
        EXPECT_EQ(CcBrowserBookmarkFolderPopup::cardGeometry(c.window, c.anchor, c.children), c.card);
}

// Adds a browser model, its controller and the bookmarks bar to the fixture above, with a local
// server for the pages the tab loads. Each part refers to the one made before it, so they are
// built in that order and taken down in reverse.
class BookmarksBarTest : public BookmarkScreens {
protected:
    // Runs once before the first test of this suite and not before each of them.
    static void SetUpTestSuite() { test::prepareWebEngineForTests(); }
    void SetUp() override
    {
        host = std::make_unique<test::RecordingWebviewHost>();
        model = std::make_unique<CcBrowserModel>(CcBrowserModel::BeforeNavigate{}, CcBrowserModel::ReadAccessRoot{}, QString(),
                                                 CcBrowserModel::IsCurrentSession{}, QStringLiteral("bookmarks-bar"));
        // The model has to be ready before the controller and the bar are built on it and before a
        // test loads a page.
        runTask(awaitShared(model->ready()), 60000, 0);
        editor = std::make_unique<CcBrowserEditorController>(*model);
        bar = new CcBrowserWorkspaceBar(*container, *editor, true, win.get());
        // The window has no layout for the bar, so its place and size are set by hand; the width
        // decides how many items it builds.
        bar->setGeometry(0, 0, win->width(), CcBrowserWorkspaceBar::kHeight);
        bar->show();
    }
    void TearDown() override
    {
        // The window would delete the bar as well, but only in the destructor of the base fixture,
        // after this method. By then the controller the bar refers to would be gone, so the bar
        // goes first.
        delete bar;
        editor.reset();
        model.reset();
        host.reset();
    }
    // Serves a small page at the path and loads it into the tab. The title goes into the markup as
    // it is, so it must be plain text.
    void load(const char* path, const char* title)
    {
        server.route(QStringLiteral("GET"), QString::fromLatin1(path),
                     test::HttpReply::text(200, QByteArray("<!doctype html><title>") + title + "</title>", "text/html"));
        runTask(model->loadURL(server.url(QString::fromLatin1(path)).toString()), 60000, 0);
        // Waits for the title as well as the end of loading, since the bar takes both the title
        // and the address from the model.
        ASSERT_TRUE(waitUntil([&] { return model->title() == QLatin1String(title) && !model->isLoading(); }, 60000, 0));
    }
    // The titles as they are set, not as they are cut for display, so a long title can be compared
    // in full. Items without a label are skipped.
    QStringList itemTitles()
    {
        QStringList out;
        for (QWidget* w : bar->items())
            if (auto* t = w->findChild<AppElidedLabel*>())
                out << t->text();
        return out;
    }

    std::unique_ptr<test::RecordingWebviewHost> host;
    test::LoopbackHttpServer server;
    std::unique_ptr<CcBrowserModel> model;
    std::unique_ptr<CcBrowserEditorController> editor;
    // A child of the window, yet deleted by TearDown ahead of the objects it refers to.
    CcBrowserWorkspaceBar* bar = nullptr;
};

// Saves the loaded page through the star and then watches the bar follow: the star's icon, the new
// item, the width of its title and the setting that hides the items.
TEST_F(BookmarksBarTest, TheStarAddsThePageAndTurnsAmberAndTheBarFollowsTheLibrary)
{
    // A blank page cannot be bookmarked.
    EXPECT_FALSE(bar->starButton()->buttonEnabled());
    load("/news", "Daily News");
    ASSERT_TRUE(bar->starButton()->buttonEnabled());
    EXPECT_EQ(bar->starButton()->icon(), BrowserLibraryIcon::star);
    press(bar->starButton());
    auto* form = shown<CcBrowserBookmarkEditor>();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->heading(), QStringLiteral("Add Bookmark"));
    EXPECT_EQ(form->nameField()->text(), QStringLiteral("Daily News"));
    // The form is filled from the tab, so the address must be the one the bar holds for the page.
    EXPECT_EQ(form->urlField()->text(), *bar->pageUrl());
    EXPECT_EQ(form->folderSelect()->triggerText(), QStringLiteral("Bookmarks Bar"));
    runTask(form->save());
    // Nothing tells the star directly; it has to change because the library now holds the page's
    // address.
    ASSERT_TRUE(waitUntil([&] { return bar->starButton()->icon() == BrowserLibraryIcon::starFilled; }));
    EXPECT_EQ(bar->starButton()->iconColor(), QColor(0xF5, 0x9E, 0x0B));
    EXPECT_EQ(itemTitles(), QStringList{"Daily News"});
    // The title is drawn whole, not laid out to nothing.
    auto* title = bar->items()[0]->findChild<AppElidedLabel*>();
    // The label must be at least as wide as its text in its own font, otherwise the title would be
    // cut although there is room.
    EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(QStringLiteral("Daily News")));
    EXPECT_EQ(title->shownText(), QStringLiteral("Daily News"));

    // A long title is cut at 140 pixels.
    add(QStringLiteral("A title far too long to show whole on a bar of bookmarks, cut with an ellipsis"), QStringLiteral("https://long.example/"));
    ASSERT_TRUE(waitUntil([&] { return itemTitles().size() == 2; }));
    auto* longTitle = bar->items()[1]->findChild<AppElidedLabel*>();
    EXPECT_LE(longTitle->width(), 140);
    // The lower bound makes sure that the long title uses the room it may have and is not squeezed
    // to a few letters.
    EXPECT_GT(longTitle->width(), 100);
    EXPECT_TRUE(longTitle->shownText().endsWith(QChar(0x2026))) << longTitle->shownText().toStdString();

    // The preference hides the items; the buttons stay. The menu's check mark follows it.
    bar->menuButton()->openMenu();
    EXPECT_EQ(menuLabels(), (QStringList{"Bookmark Manager", "Add Page…", "Add Folder…", "Show Bookmark Bar", "Clear Browsing Data…"}));
    choose(QStringLiteral("Show Bookmark Bar"));
    ASSERT_TRUE(waitUntil([&] { return bar->items().isEmpty(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the closed menu goes
    EXPECT_TRUE(bar->starButton()->isVisible());
    bar->menuButton()->openMenu();
    // Starts as true, so the check below also fails when the row is not found at all.
    bool checked = true;
    for (auto* r : openMenu()->rows())
        if (r->options().label == QStringLiteral("Show Bookmark Bar"))
            checked = r->options().checked;
    EXPECT_FALSE(checked);
    openMenu()->close();
}

// Twenty thousand top-level bookmarks: the bar builds those it can show and a little more,
// in order, and builds further ones only as it widens. Titles from a file show as they are.
TEST_F(BookmarksBarTest, ABarOfTwentyThousandBookmarksBuildsOnlyWhatItCanShow)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    const QStringList hostileTitles = hostile.texts();
    // The title for a position, used both to fill the library and to work out what the bar should
    // show.
    auto title = [&](int i) { return i < hostileTitles.size() ? hostileTitles[i] : QStringLiteral("Item %1").arg(i); };
    std::vector<BrowserBookmark> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back({QStringLiteral("m%1").arg(i), OutsideText(title(i)), QStringLiteral("https://example.com/%1").arg(i), std::nullopt, i});
    runTask(lib().mutate([many](BrowserLibraryRepository& r) { return r.importBookmarks(many, std::nullopt); }), 120000);
    ASSERT_TRUE(waitUntil([&] { return !bar->items().isEmpty(); }, 60000));
    const qsizetype narrow = bar->items().size();
    // A loose upper bound: how many items fit depends on the font, but it must be nowhere near
    // 20,000.
    EXPECT_LT(narrow, 200);
    QStringList expected;
    for (int i = 0; i < narrow; ++i)
        expected << title(i);
    EXPECT_EQ(itemTitles(), expected);
    EXPECT_EQ(test::placesReadingMarkup(bar, hostileTitles), QStringList());
    EXPECT_FALSE(hostile.fifoTouched());

    bar->setGeometry(0, 0, 3 * win->width(), CcBrowserWorkspaceBar::kHeight);
    // Only the width has changed and the library has not, so any further item must come from the
    // resize.
    ASSERT_TRUE(waitUntil([&] { return bar->items().size() > narrow; }));
    EXPECT_LT(bar->items().size(), 600);
    // The number in the last title equals its position, so no entry was skipped or doubled where
    // the new items join the old ones.
    EXPECT_EQ(itemTitles().last(), QStringLiteral("Item %1").arg(bar->items().size() - 1));
}

// Opens a folder of the bar as a popup, goes down two levels and back up, and then opens a page
// from it in the tab of the model.
TEST_F(BookmarksBarTest, AFolderOpensAsAPopupThatBrowsesNestedFoldersAndOpensPagesInTheTab)
{
    const QString top = add(QStringLiteral("Top"));
    const QString inner = add(QStringLiteral("Inner"), std::nullopt, top);
    add(QStringLiteral("Empty"), std::nullopt, inner);
    load("/start", "Start");
    // The address comes from the local server because its port is not known beforehand. The page
    // itself is registered in the next line, in time for the press that loads it.
    add(QStringLiteral("Target"), server.url(QStringLiteral("/target")).toString(), inner);
    server.route(QStringLiteral("GET"), QStringLiteral("/target"), test::HttpReply::text(200, "<!doctype html><title>T</title>", "text/html"));
    ASSERT_TRUE(waitUntil([&] { return itemTitles() == QStringList{"Top"}; }));
    press(bar->items()[0]);
    auto* popup = shown<CcBrowserBookmarkFolderPopup>();
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->titleText(), QStringLiteral("Top"));
    EXPECT_FALSE(popup->backButton()->buttonEnabled());
    // The card hangs from the lower edge of the pressed item, with the item's own offset in the
    // bar added to 28, and is sized for the one child of Top.
    EXPECT_EQ(popup->card()->geometry(), CcBrowserBookmarkFolderPopup::cardGeometry(win->size(), QPoint(bar->items()[0]->x(), 28 + bar->items()[0]->y()), 1));
    // Rows are found by an object name that ends in the bookmark's id, so equal titles could not
    // be mixed up.
    press(popup->findChild<BrowserBookmarkRow*>(QStringLiteral("bookmarkRow:") + inner));
    EXPECT_EQ(popup->titleText(), QStringLiteral("Inner"));
    EXPECT_TRUE(popup->backButton()->buttonEnabled());
    press(popup->findChild<BrowserBookmarkRow*>(QStringLiteral("bookmarkRow:") + idOf(QStringLiteral("Empty"))));
    EXPECT_TRUE(shown<QLabel>("popupEmpty"));
    // Two steps up, from Empty to Inner and from there to Top, where the popup was opened.
    popup->goBack();
    popup->goBack();
    EXPECT_EQ(popup->titleText(), QStringLiteral("Top"));
    popup->showFolder(inner);
    // Opening a page closes the popup, so from here on it may be destroyed, and only a guarded
    // pointer can tell.
    QPointer<CcBrowserBookmarkFolderPopup> alive(popup);
    press(popup->findChild<BrowserBookmarkRow*>(QStringLiteral("bookmarkRow:") + idOf(QStringLiteral("Target"))));
    EXPECT_TRUE(waitUntil([&] { return !alive || !alive->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return model->title() == QStringLiteral("T"); }, 60000, 0));
}

// Brings the bar into the state of a library that cannot be opened, and out of it again with the
// retry button.
TEST_F(BookmarksBarTest, AnUnreadableLibraryOffersARetryAndTheMenuStillCarriesItsCheckMark)
{
    // A folder where the library file should be: every open fails until it goes.
    const QString path = BrowserLibraryRepository::pathForUser(QStringLiteral("user-3"));
    // The folder inside makes the blocking one non-empty, so it cannot be removed by a plain
    // delete of the path.
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/blocked")));
    signIn(QStringLiteral("user-3"));
    auto* retry = shown<AppActionButton>("barRetry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), QStringLiteral("Bookmarks unavailable. Retry"));
    bar->menuButton()->openMenu();
    for (auto* r : openMenu()->rows())
        if (r->options().label == QStringLiteral("Show Bookmark Bar"))
            EXPECT_TRUE(r->options().checked);
    openMenu()->close();
    // Lets the closed menu be destroyed now, so it is not found as an open one later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The obstacle has to go before the press, or the retry would fail in the same way.
    ASSERT_TRUE(QDir(path).removeRecursively());
    press(retry);
    EXPECT_TRUE(waitUntil([&] { return !bar->findChild<AppActionButton*>(QStringLiteral("barRetry")); }));
    // Shows that the library is not only read again but also takes new entries, which the bar then
    // lists.
    add(QStringLiteral("Back"), QStringLiteral("https://back.example/"));
    EXPECT_TRUE(waitUntil([&] { return itemTitles() == QStringList{"Back"}; }));
}

class BookmarkTabsTest : public test::CodingFixture {};

// Opens whole folders through the menu and counts the tabs. The sizes 10 and 11 lie on either side
// of the limit above which the user is asked, and 0 makes sure that an empty folder opens nothing.
TEST_F(BookmarkTabsTest, OpeningAFolderOpensEachPageAsAKeptTabAndAsksFirstAboveTen)
{
    auto win = test::makeWindow();
    OpenTabsNotifier& tabs = restoredTabs();
    BrowserLibraryController& lib = container->read(browserLibraryProvider);
    // Waits for the first snapshot, because the helper below reads the controller's value without
    // checking that there is one.
    runTask(firstAsyncDataOf<BrowserLibrarySnapshot>(*container, browserLibraryProvider));
    // Makes a folder with a subfolder and spreads the pages over the two. The id of each is found
    // by its title, so every call needs a name of its own.
    auto folderWith = [&](const QString& name, int pages) {
        runTask(lib.mutate([name](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, std::nullopt, name, std::nullopt); }));
        QString id;
        for (const auto& b : lib.value().value->bookmarks())
            if (b.title.unshownText() == name)
                id = b.id;
        // Half of them one level down: nested pages open too.
        const QString sub = name + QStringLiteral(" sub");
        runTask(lib.mutate([id, sub](BrowserLibraryRepository& r) { return r.saveBookmark(std::nullopt, id, sub, std::nullopt); }));
        QString subId;
        for (const auto& b : lib.value().value->bookmarks())
            if (b.title.unshownText() == sub)
                subId = b.id;
        for (int i = 0; i < pages; ++i)
            runTask(lib.mutate([=](BrowserLibraryRepository& r) {
                // Even numbers go into the folder and odd ones into its subfolder: 10 pages split
                // into 5 and 5, and 11 into 6 and 5. The folder's name in lower case starts the
                // host, which is how a tab is traced back to its folder below.
                return r.saveBookmark(std::nullopt, i % 2 ? subId : id, QStringLiteral("%1 %2").arg(name).arg(i),
                                      QStringLiteral("https://%1.example/%2").arg(name.toLower()).arg(i));
            }));
        return *lib.value().value->bookmark(id);
    };
    const BrowserBookmark ten = folderWith(QStringLiteral("Ten"), 10);
    const BrowserBookmark eleven = folderWith(QStringLiteral("Eleven"), 11);
    const BrowserBookmark none = folderWith(QStringLiteral("None"), 0);
    // Eleven runs twice, first refused and then agreed to, so the same folder shows both outcomes.
    // The folder sizes are given again as the number of tabs expected.
    for (const auto& [folder, pages, agree] : std::vector<std::tuple<BrowserBookmark, int, bool>>{
             {ten, 10, true}, {eleven, 11, false}, {eleven, 11, true}, {none, 0, true}}) {
        // Tabs from the earlier rounds stay open, so each round counts from here.
        const qsizetype before = tabs.value().tabs.size();
        auto menu = showBrowserBookmarkMenu(win.get(), *container, win->mapToGlobal(QPoint(40, 40)), {}, {.bookmark = folder});
        ASSERT_TRUE(waitUntil([&] { return !win->findChildren<AppPopupMenu*>().isEmpty(); }));
        for (auto* r : win->findChildren<AppPopupMenu*>().last()->rows())
            if (r->options().label == QStringLiteral("Open All in New Tabs"))
                QTest::mouseClick(r, Qt::LeftButton);
        // Ten or fewer must open without a question: if one did appear, nobody would answer it and
        // the task awaited below would not complete.
        if (pages > 10) {
            AppDialogShell* ask = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (auto* shell : win->findChildren<AppDialogShell*>())
                    for (auto* l : shell->findChildren<QLabel*>())
                        if (shell->isVisible() && l->text() == QStringLiteral("Open 11 tabs?"))
                            ask = shell;
                return ask != nullptr;
            }));
            for (auto* b : ask->findChildren<AppActionButton*>())
                if (b->text() == (agree ? QStringLiteral("Open") : QStringLiteral("Cancel")))
                    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        }
        runTask(std::move(menu));
        // Removes the closed menus and dialogs, so that the last menu found in the next round is
        // the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const OpenTabsState& state = tabs.value();
        ASSERT_EQ(state.tabs.size(), before + (agree ? pages : 0)) << folder.title.unshownText().toStdString();
        if (agree && pages) {
            // The tab in front is one of this folder's pages, whichever of them it is.
            EXPECT_TRUE(state.activeTab()->url.startsWith(QStringLiteral("https://") + folder.title.unshownText().toLower()));
            // There may be a preview tab, but the last page opened must not be in it, as a preview
            // tab would be replaced by the next page.
            EXPECT_FALSE(state.previewTabId && state.tabs.last().id == *state.previewTabId);
        }
    }
}


// A failure reads as a sentence in the interface language, its reason (an English sentence of
// ours that the catalog lacks) only the detail: never the log's "Bad state: " or
// "FormatException: ".
TEST_F(BookmarkScreens, AFailureReadsInTheInterfaceLanguageWithItsReasonAsTheDetail)
{
    // Kept in a named local so that it lives to the end of the test; a temporary would be
    // destroyed at once, before any message is read.
    const auto chinese = test::chineseUntilDone();
    QTemporaryDir dir;
    const QString notText = dir.filePath(QStringLiteral("not-text.html"));
    {
        QFile f(notText);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<DL><DT><A HREF=\"https://a.example/\">\xff\xfe</A></DL>");
    }
    const QString gone = add(QStringLiteral("Gone"));
    // One place that shows failures. The function brings the failure about and returns the text
    // the user sees, which must equal shown.
    struct Case {
        const char* site;
        std::function<QString()> fail;
        QString shown;
    };
    // The expected texts show the form: a translated sentence with the English reason in brackets
    // after it. The first and third failures share one sentence, while the malformed file has
    // another, so the sentence depends on the kind of failure.
    const Case cases[] = {
        {"a library action's toast",
         [&] {
             runTask(runBrowserLibraryAction(win.get(), []() -> Task<void> {
                 throw StateError(QStringLiteral("Made-up reason."));
                 // Not reached, but it makes the lambda a coroutine, so the error is thrown inside
                 // the task and not while the task is being created.
                 co_return;
             }));
             return toast();
         },
         QStringLiteral("无法完成此操作（Made-up reason.）")},
        {"an import's toast",
         [&] {
             QPointer<AppDialogRoute> route = openBrowserLibrary(win.get(), *container, {});
             picker->next = notText;
             runTask(route->findChild<CcBrowserLibraryView*>()->importBookmarks(), 60000);
             waitUntil([&] { return !toast().isEmpty(); });
             // Read before the route closes, so the text is the one shown while the dialog was
             // open.
             const QString shown = toast();
             route->close();
             return shown;
         },
         QStringLiteral("数据格式不符合预期（Bookmark file is not valid UTF-8.）")},
        {"the bookmark editor's error",
         [&] {
             QPointer<AppDialogRoute> route = openBrowserBookmarkEditor(win.get(), *container, {.parentId = gone, .url = QStringLiteral("https://x.example/")});
             auto* editor = route->findChild<CcBrowserBookmarkEditor*>();
             editor->nameField()->setText(QStringLiteral("X"));
             runTask(lib().mutate([gone = gone](BrowserLibraryRepository& r) { return r.deleteBookmark(gone); }));
             // The save must come after the editor has noticed the deletion; its folder choice is
             // then empty and the save fails for that reason.
             waitUntil([&] { return editor->folderSelect()->triggerText().isEmpty(); });
             runTask(editor->save());
             const QString shown = editor->errorLabel()->text();
             route->close();
             return shown;
         },
         QStringLiteral("无法完成此操作（The destination folder no longer exists.）")},
    };
    for (const Case& c : cases) {
        // Two of the cases return the toast, so one left over from the case before must not be
        // read as their result.
        AppToast::dismiss();
        EXPECT_EQ(c.fail(), c.shown) << c.site;
    }
}

} // namespace
} // namespace tallisk
