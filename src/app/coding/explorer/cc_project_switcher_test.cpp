/*
 * Exercises the project switcher end to end: the menu entries, the dropdown and its header, the
 * create and remove flows, folder drops and the arguments of a start. The plain tests call free
 * functions on hand-made values, while the fixture's tests run against a real registry in a
 * StateContainer with the chats and the sync service overridden to null. Flows are coroutines: a
 * test starts one, waits for its dialog to appear under the window, answers it, and only then runs
 * the task to its end. Deferred deletes are flushed between rounds so that the next lookup cannot
 * find the previous dialog.
 */
#include "app/state/sync/sync_providers.h"
#include "app/coding/cc_coding_panel.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/cc_launch_targets.h"
#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/settings/project_settings_page.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "utils/settings/project_marker.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"

#include <unistd.h>

#include <QtTest/QTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Folds a menu into plain strings so that one comparison covers which entries exist, their order
// and whether they are enabled. A disabled reveal, for instance, becomes "reveal(off)".
QStringList valuesOf(const QList<ProjectMenuEntry>& entries)
{
    QStringList out;
    for (const ProjectMenuEntry& e : entries)
        out << e.value + (e.enabled ? QString() : QStringLiteral("(off)"));
    return out;
}

TEST(ProjectMenuTest, EntriesFollowSharingLocalityAndTheSandbox)
{
    // The other two projects are copies of this one with a single field changed, so a difference
    // in their menus comes from that field alone.
    ResolvedProject own;
    own.meta = {QStringLiteral("p1"), QStringLiteral("Mine")};
    ResolvedProject shared = own;
    shared.sharedRole = QStringLiteral("read");
    ResolvedProject sandbox = own;
    sandbox.meta.id = QString::fromLatin1(kDefaultProjectId);
    // The folder flag is true here and reveal is off all the same: the shared role decides, and it
    // also leaves out delete.
    EXPECT_EQ(valuesOf(projectMenuEntries(shared, false, true)), (QStringList{"settings", "reveal(off)"}));
    EXPECT_EQ(valuesOf(projectMenuEntries(own, false, true)), (QStringList{"settings", "reveal", "delete"}));
    EXPECT_EQ(valuesOf(projectMenuEntries(own, true, true)), (QStringList{"settings", "reveal", "sync_to_cloud", "remove", "remove_trash", "delete"}));
    // The sandbox keeps its delete entry in last place but disabled. Only that entry is compared;
    // the rest of the sandbox menu is not pinned here.
    EXPECT_EQ(valuesOf(projectMenuEntries(sandbox, true, true)).last(), QStringLiteral("delete(off)"));
    // A cloud project with no folder on this device has nothing to show in a file manager.
    EXPECT_EQ(valuesOf(projectMenuEntries(own, false, false)), (QStringList{"settings", "reveal(off)", "delete"}));
}

TEST(ProjectMenuTest, DriveRootsAndTheHomeFolderNeverGoToTheTrash)
{
    // An ordinary folder, checked last, shows that the function does not simply refuse everything.
    QTemporaryDir dir;
    EXPECT_FALSE(projectFolderTrashRefusal(QStringLiteral("/")).isEmpty());
    EXPECT_FALSE(projectFolderTrashRefusal(QDir::homePath()).isEmpty());
    // The home folder under other spellings. A trailing slash, or "/sub/.." that leads back to it,
    // would slip past a plain comparison with homePath().
    EXPECT_FALSE(projectFolderTrashRefusal(QDir::homePath() + QStringLiteral("/")).isEmpty());
    EXPECT_FALSE(projectFolderTrashRefusal(QDir::homePath() + QStringLiteral("/sub/..")).isEmpty());
    // The parent of the home folder, such as /home for /home/name. When home is "/" itself there
    // is no parent to try, and that path is covered above.
    if (QDir::homePath() != QStringLiteral("/"))
        EXPECT_FALSE(projectFolderTrashRefusal(QFileInfo(QDir::homePath()).absolutePath()).isEmpty()) << "a folder holding home";
    EXPECT_TRUE(projectFolderTrashRefusal(dir.path()).isEmpty());
}

// The real registry of the account, with the panel's project views.
class ProjectSwitcherTest : public test::CodingFixture {
protected:
    std::unique_ptr<QWidget> win = test::makeWindow(900, 600);
    // Every folder made by folder() lies in here and goes away with the fixture, so tests need no
    // clean-up of their own.
    QTemporaryDir folders;

    // The overrides are placed before the active project is first read, so nothing read from here
    // on is built with the real providers.
    void SetUp() override
    {
        CodingFixture::SetUp();
        // Conversations and the synced project rows need the backend; here there is none.
        container->overrideWith(dodedovChatsProvider, [](StateContainer&) { return std::shared_ptr<DodedovChatsNotifier>(); });
        container->overrideWith(genericSyncServiceProvider, [](StateContainer&) { return std::shared_ptr<GenericSyncService>(); });
        // Waiting for the stored id here means that activeId() in a test body reads a loaded
        // value.
        runTask(container->read(activeProjectIdProvider).ensureLoaded());
    }
    ProjectsController& projects() { return *container->read(projectsControllerProvider); }
    // Creates the folder and returns its path. Asking for the same name again gives the same path,
    // since mkpath succeeds on a folder that exists.
    QString folder(const QString& name)
    {
        const QString path = QDir(folders.path()).filePath(name);
        QDir().mkpath(path);
        return path;
    }
    QString activeId() { return container->read(activeProjectIdProvider).value(); }
    // Null means this device has no entry for the id. The pointer leads into the registry's
    // current value, so tests look it up again after a change instead of keeping it.
    const LocalProjectState* local(const QString& id) { return container->read(localProjectStatesProvider).value().find(id); }
    QString lastToast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
    // Waits for a question to appear under the window. On a time-out the expectation fails and
    // null comes back, which is why callers assert the result before using it. It takes the first
    // route found, so an answered one must be destroyed before the next call.
    AppDialogRoute* route()
    {
        AppDialogRoute* r = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (r = win->findChild<AppDialogRoute*>()) != nullptr; }));
        return r;
    }
};

TEST_F(ProjectSwitcherTest, FolderDropsSwitchJoinOrAddAndRefuseTheRest)
{
    QTemporaryDir files;
    const QString file = QDir(files.path()).filePath(QStringLiteral("f.txt"));
    // Opening for writing is enough to create the file; its content does not matter.
    QFile(file).open(QIODevice::WriteOnly);
    // One case per refusal: two folders at once, an empty path, and a path that exists but is a
    // file. The last one gets the same message as a missing folder.
    const std::pair<QStringList, const char*> refused[] = {
        {{folder(QStringLiteral("a")), folder(QStringLiteral("b"))}, "Only one folder can be added at a time."},
        {{QString()}, "Invalid file path."},
        {{file}, "Folder does not exist."},
    };
    for (const auto& [paths, message] : refused) {
        runTask(handleProjectFolderDrop(win.get(), paths, *container));
        EXPECT_EQ(lastToast(), QString::fromLatin1(message));
    }

    // A plain folder is registered before it is activated.
    const QString plain = folder(QStringLiteral("Plain Folder"));
    runTask(handleProjectFolderDrop(win.get(), {plain + QStringLiteral("/")}, *container));
    const QString added = activeId();
    // The id is derived from the folder's name: "Plain Folder" gives "plain-folder-" and an ending
    // that varies, so only the beginning is compared.
    EXPECT_TRUE(added.startsWith(QStringLiteral("plain-folder-"))) << added.toStdString();
    ASSERT_NE(local(added), nullptr);
    EXPECT_TRUE(local(added)->meta.has_value()) << "local-only";

    // Its folder again, written another way, only switches back to it.
    runTask(projects().setActive(QString::fromLatin1(kDefaultProjectId)));
    // Counted before the second drop, because an unchanged active id alone would not show that no
    // duplicate entry was added.
    const size_t count = container->read(localProjectStatesProvider).value().entries.size();
    runTask(handleProjectFolderDrop(win.get(), {QDir::toNativeSeparators(plain) + QStringLiteral("//")}, *container));
    EXPECT_EQ(activeId(), added);
    EXPECT_EQ(container->read(localProjectStatesProvider).value().entries.size(), count);

    // A folder marked for a project of the user's joins under that id.
    runTask(projects().addProject(QStringLiteral("known-7"), QStringLiteral("Known"), folder(QStringLiteral("first")), true));
    // The project known-7 already has the folder "first". The marker written by hand makes this
    // second folder claim the same id.
    const QString marked = folder(QStringLiteral("marked"));
    runTask(writeProjectMarker(marked, QStringLiteral("known-7")));
    runTask(handleProjectFolderDrop(win.get(), {marked}, *container));
    EXPECT_EQ(activeId(), QStringLiteral("known-7"));
    ASSERT_NE(local(QStringLiteral("known-7")), nullptr);
    // The existing entry moved from "first" to the dropped folder; the id stayed the same.
    EXPECT_EQ(local(QStringLiteral("known-7"))->rootPath, marked);
}

TEST_F(ProjectSwitcherTest, CreatingOnAnotherProjectsFolderAsksBeforeTakingItOver)
{
    const QString taken = folder(QStringLiteral("taken"));
    runTask(projects().addProject(QStringLiteral("old-1"), QStringLiteral("Old"), taken, true));
    // The question in the dialog depends on this marker, so the test does not go on until it can
    // be read back.
    ASSERT_TRUE(waitUntil([&] { return runTask(projects().readProjectMarker(taken)) == QStringLiteral("old-1"); }));
    // Stands in for the folder chooser and answers at once with the taken folder. It is set
    // through a free function and not through the container, so it would outlast this test if it
    // were not emptied at the end.
    setProjectFolderPicker([taken](QWidget*) -> Task<std::optional<QString>> { co_return taken; });

    // Declining comes first because it must leave the marker at old-1; the confirming round then
    // starts from the same state.
    for (const bool confirm : {false, true}) {
        Task<void> flow = showCreateProjectDialog(win.get(), *container);
        QDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = win->findChild<QDialog*>(QStringLiteral("createProjectDialog"))) != nullptr; }));
        auto* create = dialog->findChild<QPushButton*>(QStringLiteral("projectCreate"));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("projectName"));
        // Three blanks are not a name, so the button stays disabled.
        QTest::keyClicks(name, QStringLiteral("   "));
        EXPECT_FALSE(create->isEnabled()) << "a name of blanks";
        // Typed after the blanks, so the field now holds "   New One  ". The id checked below
        // starts with "new-one-", which shows that the outer blanks are dropped.
        QTest::keyClicks(name, QStringLiteral("New One  "));
        EXPECT_FALSE(create->isEnabled()) << "no folder yet";
        // The button is found by its label, so a change of that text has to be made here too.
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Choose Directory"))
                b->click();
        // The picker is a coroutine, so the chosen folder may reach the dialog only after the
        // click has returned.
        ASSERT_TRUE(waitUntil([&] { return create->isEnabled(); }));
        create->click();
        AppDialogRoute* question = route();
        ASSERT_NE(question, nullptr);
        // A list of answers confirms, here with its second value left false; an empty QVariant is
        // what a dismissed question returns.
        question->close(confirm ? QVariant::fromValue(QList<bool>{true, false}) : QVariant());
        runTask(std::move(flow));
        if (!confirm) {
            EXPECT_EQ(runTask(projects().readProjectMarker(taken)), QStringLiteral("old-1")) << "the marker stays";
            // The first eight characters are exactly the length of "new-one-", the beginning that
            // a created project's id would have.
            EXPECT_NE(activeId().left(8), QStringLiteral("new-one-"));
        } else {
            EXPECT_TRUE(activeId().startsWith(QStringLiteral("new-one-"))) << activeId().toStdString();
        }
        // Objects handed to deleteLater() go away only when this event is delivered. Without it
        // the next round could find the dialog or question of this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    setProjectFolderPicker({});
}

TEST_F(ProjectSwitcherTest, RemovingAsksFirstAndKeepsTheFolder)
{
    const QString root = folder(QStringLiteral("keep"));
    runTask(projects().addProject(QStringLiteral("keep-1"), QStringLiteral("Keep"), root, true));
    CcProjectDropdown dropdown(*container, win.get());
    // Declining runs first, since confirming removes the entry that both rounds need.
    for (const bool confirm : {false, true}) {
        Task<void> action = dropdown.runMenuAction(QStringLiteral("remove"), QStringLiteral("keep-1"));
        AppDialogRoute* question = route();
        ASSERT_NE(question, nullptr);
        question->close(confirm ? QVariant::fromValue(QList<bool>{true, false}) : QVariant());
        runTask(std::move(action));
        // One check for both rounds: the entry is still there exactly when the question was
        // declined.
        EXPECT_EQ(local(QStringLiteral("keep-1")) != nullptr, !confirm);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Checked after the confirmed removal: "remove" drops the registry entry and leaves the folder
    // on disk.
    EXPECT_TRUE(QFileInfo(root).isDir());
}

// Show in File Manager says when nothing opened: no folder on this device, or no file manager to
// open it (none runs offscreen).
TEST(ProjectMenuTest, ARevealThatOpensNothingSaysSo)
{
    QTemporaryDir dir;
    EXPECT_EQ(revealInFileManager(QString()), QStringLiteral("The folder is not on this device"));
    // A path that no longer exists is answered like an empty one. The existing folder below gets
    // past that check and so gets the other message.
    EXPECT_EQ(revealInFileManager(dir.filePath(QStringLiteral("gone"))), QStringLiteral("The folder is not on this device"));
    EXPECT_EQ(revealInFileManager(dir.path()), QStringLiteral("No file manager opened the folder"));
}

// Project names come from the user's other devices and shared projects: the list and the
// questions about a project draw them as typed and load nothing they name.
TEST_F(ProjectSwitcherTest, ProjectNamesShowAsTheyAreInTheListAndItsQuestions)
{
    // The texts are asserted ready before use, as a setup that failed would let the checks below
    // pass without testing anything.
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    const QStringList names = hostile.texts();
    // Ids and folders are numbered, so the texts enter only as project names and cannot upset a
    // path or an id.
    for (int i = 0; i < names.size(); ++i)
        runTask(projects().addProject(QStringLiteral("hostile-%1").arg(i), names[i], folder(QStringLiteral("p%1").arg(i)), true));
    // Created before the dropdown and verified after the last question, so building, drawing and
    // answering all fall within its watch.
    test::EventLoopChecker loop;
    CcProjectDropdown dropdown(*container, win.get());
    dropdown.resize(880, 900);
    win->show();
    dropdown.show();
    // Both helpers return the offenders, so comparing with an empty list makes a failure print the
    // names concerned.
    EXPECT_EQ(test::placesReadingMarkup(&dropdown, names), QStringList());
    EXPECT_EQ(test::textsNotDrawn(dropdown.list()->viewport(), names), QStringList());
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        Task<void> action = dropdown.runMenuAction(QStringLiteral("remove"), QStringLiteral("hostile-%1").arg(i));
        AppDialogRoute* question = route();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(test::placesReadingMarkup(question, {names[i]}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(question, {names[i]}), QStringList());
        // Closed without an answer, which declines: the project stays and the flow can finish.
        question->close();
        runTask(std::move(action));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    loop.verify("projects of hostile names");
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(ProjectSwitcherTest, TheFilterIgnoresCaseAndEmptiesOnClose)
{
    runTask(projects().addProject(QStringLiteral("alpha-1"), QStringLiteral("alpha tools"), folder(QStringLiteral("alpha")), true));
    runTask(projects().addProject(QStringLiteral("beta-1"), QStringLiteral("Beta"), folder(QStringLiteral("beta")), true));
    CcCodingPanel panel(*container, win.get());
    panel.toggleProjectDropdown();
    CcProjectDropdown* dropdown = panel.projectDropdown();
    // Typed in capitals while the project is called "alpha tools", so a match needs a comparison
    // that ignores case.
    QTest::keyClicks(dropdown->filterField(), QStringLiteral("ALPHA"));
    ASSERT_EQ(dropdown->list()->count(), 1);
    EXPECT_TRUE(dropdown->list()->item(0)->text().contains(QStringLiteral("alpha tools")));
    // These keys are added to what is there: the filter becomes "ALPHAzzz", which no project name
    // holds.
    QTest::keyClicks(dropdown->filterField(), QStringLiteral("zzz"));
    EXPECT_EQ(dropdown->list()->count(), 0);
    panel.toggleProjectDropdown();
    EXPECT_FALSE(panel.dropdownOpen());
    panel.toggleProjectDropdown();
    EXPECT_TRUE(dropdown->filterField()->text().isEmpty());
    // The reopened list has to match an unfiltered listing. The lower bound that follows, for the
    // two projects added above, keeps two empty lists from passing as equal.
    EXPECT_EQ(dropdown->list()->count(), listedProjects(*container, QString()).size());
    EXPECT_GE(dropdown->list()->count(), 2);
}


// What the dropdown draws: the active project's whole name where the header has room for it,
// one arrow on the add button, and no sync button on the sandbox, whose instructions never sync.
TEST_F(ProjectSwitcherTest, TheHeaderAddButtonAndSandboxRowDrawOnlyWhatWorks)
{
    // Awaited before the dropdown is built, so the sandbox is among the rows it creates.
    runTask(projects().ensureDefaultSandbox());
    // As on every account: the sandbox is kept on this device and linked to no cloud project.
    const LocalProjectState* sandbox = local(QString::fromLatin1(kDefaultProjectId));
    ASSERT_NE(sandbox, nullptr);
    ASSERT_FALSE(sandbox->meta.has_value());
    CcProjectDropdown dropdown(*container, win.get());
    // A name that arrives before the header is laid out is cut to the width it gets later.
    const QString name = QStringLiteral("Audit reports of the year");
    CcProjectSwitcherHeader header(false, win.get());
    header.setProject(OutsideText(name), false);
    header.resize(320, 45);
    win->show();
    header.show();
    dropdown.show();
    // A resize only posts the layout request. Delivering it here makes the label take its new
    // width before the drawn text is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_TRUE(test::drawnText(&header).contains(name)) << test::drawnText(&header).toStdString();
    // Too narrow for the name, so the label has to cut it again, now with an ellipsis in place of
    // the full text.
    header.resize(120, 45);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString cut = test::drawnText(&header);
    EXPECT_TRUE(cut.contains(QStringLiteral("…")) && !cut.contains(name)) << cut.toStdString();

    auto* add = dropdown.findChild<QToolButton*>(QStringLiteral("projectAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text().count(QStringLiteral("▾")), 1);
    // A plain button with the same parent, text and size. Its picture equals the real one only if
    // that draws nothing extra, such as the indicator Qt adds to a tool button with a menu.
    QToolButton twin(add->parentWidget());
    twin.setText(add->text());
    twin.resize(add->size());
    EXPECT_EQ(add->grab().toImage(), twin.grab().toImage()) << "the button draws its text and no menu arrow of its own";
    add->click();
    QMenu* menu = nullptr;
    // The menu opens as a child of the button some time after the click. The predicate keeps the
    // visible one, so a hidden menu is not taken for it.
    ASSERT_TRUE(waitUntil([&] {
        for (QMenu* m : add->findChildren<QMenu*>())
            if (m->isVisible())
                menu = m;
        return menu != nullptr;
    }));
    EXPECT_EQ(menu->actions().size(), 2);
    menu->close();

    bool sandboxListed = false;
    for (int i = 0; i < dropdown.list()->count(); ++i) {
        QListWidgetItem* item = dropdown.list()->item(i);
        // The row carries its project id in this role, which is steadier to search by than the
        // text shown.
        if (item->data(Qt::UserRole + 1).toString() != QLatin1String(kDefaultProjectId))
            continue;
        sandboxListed = true;
        EXPECT_EQ(dropdown.list()->itemWidget(item), nullptr) << "a sync button on the sandbox";
    }
    // Without this, a list lacking the sandbox would skip the check in the loop and pass.
    EXPECT_TRUE(sandboxListed);
}

TEST_F(ProjectSwitcherTest, OnlyCloudLinkedRowsHaveTheInstructionsSyncAndItIsInertWhileClean)
{
    // The last argument tells the two apart: true registers a local-only project, false one that
    // is linked to the cloud.
    runTask(projects().addProject(QStringLiteral("local-1"), QStringLiteral("Local"), folder(QStringLiteral("local")), true));
    runTask(projects().addProject(QStringLiteral("cloud-1"), QStringLiteral("Cloud"), folder(QStringLiteral("cloud")), false));
    CcProjectDropdown dropdown(*container, win.get());
    // The rows are built again as the projects' states come in: the button is looked up after.
    ASSERT_TRUE(waitUntil([&] { return container->read(projectInstructionsDirtyProvider(QStringLiteral("cloud-1"))).value().kind ==
                                       AsyncValue<bool>::Kind::data; }));
    QToolButton* sync = nullptr;
    for (int i = 0; i < dropdown.list()->count(); ++i) {
        QWidget* w = dropdown.list()->itemWidget(dropdown.list()->item(i));
        const bool cloud = dropdown.list()->item(i)->text().startsWith(QStringLiteral("Cloud"));
        // Works in both directions: a cloud row without a button fails, and so does any other row
        // that has one.
        EXPECT_EQ(w != nullptr, cloud) << dropdown.list()->item(i)->text().toStdString();
        if (w)
            sync = w->findChild<QToolButton*>(QStringLiteral("projectSync"));
    }
    ASSERT_NE(sync, nullptr);
    EXPECT_FALSE(sync->property("dirty").toBool());
    // Clears a message left from earlier, so that finding none after the click means the click
    // itself raised nothing.
    AppToast::dismiss();
    sync->click();
    EXPECT_EQ(AppToast::current(), nullptr);
}

// What a start names, or a later start hands over, is outside input: only an existing file or
// folder the user can read opens, as a tab or as the active project; everything else is said
// to be refused, as text, and opens, runs or reads nothing.
TEST_F(ProjectSwitcherTest, StartArgumentsOpenOnlyReadableFilesAndFolders)
{
    QTemporaryDir files;
    const QDir dir(files.path());
    // Notices being touched. Several arguments below lead to it directly or by a link, so opening
    // or reading one of them would show.
    test::WatchedFifo fifo(dir.filePath(QStringLiteral("fifo")));
    ASSERT_TRUE(fifo.created());
    const auto write = [&](const QString& name) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("text\n");
        return f.fileName();
    };
    // A valid file whose name is markup pointing at the fifo. It must open as a tab, and a place
    // that read the name as rich text would try to load that image.
    const QString markupFile = write(QStringLiteral("<img src=fifo>.txt"));
    const QString plainFile = write(QStringLiteral("notes.txt"));
    const QString linked = dir.filePath(QStringLiteral("link-to-fifo"));
    ASSERT_TRUE(QFile::link(fifo.path(), linked));
    const QString project = folder(QStringLiteral("From The Command Line"));

    // Each entry fails for its own reason: not a regular file, a link to one, a device, a relative
    // or missing path, a URL, markup, or a name of 5000 characters.
    QStringList refused{fifo.path(),
                        linked,
                        QStringLiteral("/dev/zero"),
                        QStringLiteral("notes.txt"), // relative: the later start makes paths absolute
                        dir.filePath(QStringLiteral("missing")),
                        QStringLiteral("file://") + plainFile,
                        QStringLiteral("javascript:alert(1)"),
                        QStringLiteral("<b>bold</b>"),
                        QStringLiteral("/") + QString(5000, u'x')};
    const QString locked = write(QStringLiteral("locked.txt"));
    if (::geteuid() != 0) { // root reads it anyway
        QFile::setPermissions(locked, QFile::Permissions());
        refused << locked;
    }
    // The option is expected in neither list. The folder stands between the two files to show that
    // the order of the arguments is kept.
    const QStringList arguments = QStringList{QStringLiteral("--new-instance"), markupFile, project, plainFile} + refused;

    const LaunchTargets targets = launchTargets(arguments);
    EXPECT_EQ(targets.refused, refused);
    ASSERT_EQ(targets.open.size(), 3u);
    // Compared by canonical path, because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(targets.open[1], (LaunchTarget{LaunchTarget::Kind::folder, QFileInfo(project).canonicalFilePath()}));

    runTask(openLaunchArguments(win.get(), arguments, *container));
    QStringList opened;
    for (const TabItem& tab : tabs().value().tabs)
        opened << tab.filePath;
    // Only the files become tabs, in argument order; the folder became the active project, as
    // checked next.
    EXPECT_EQ(opened, (QStringList{QFileInfo(markupFile).canonicalFilePath(), QFileInfo(plainFile).canonicalFilePath()}));
    const LocalProjectState* added = local(activeId());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->rootPath, QFileInfo(project).canonicalFilePath());
    // Each refused argument is named in the message as typed (markup included), cut when long.
    const QString message = lastToast();
    // The long argument is shortened in the message, so only the first 100 characters of each are
    // looked for.
    for (const QString& r : refused)
        EXPECT_NE(message.indexOf(r.left(100)), -1) << r.left(100).toStdString() << " in " << message.toStdString();
    EXPECT_FALSE(fifo.touched());

    // A flood of names opens a bounded number and says so.
    QStringList many;
    // The same file is repeated on purpose: the bound counts arguments, and repeats are not
    // merged. Five more than the limit are given, exactly the limit opens and tooMany is set.
    for (int i = 0; i < kMaxLaunchTargets + 5; ++i)
        many << plainFile;
    const LaunchTargets bounded = launchTargets(many);
    EXPECT_EQ(int(bounded.open.size()), kMaxLaunchTargets);
    EXPECT_TRUE(bounded.tooMany);
}

// A sign-in or sign-out replaces the account's container while a handed-over folder opens: the
// open stops there, and neither that folder nor the next one lands in any account.
TEST_F(ProjectSwitcherTest, AnOpenThatOutlivesItsContainerStops)
{
    const QString first = folder(QStringLiteral("First")), second = folder(QStringLiteral("Second"));
    // Left unfinished on purpose, so that the container is destroyed while the first folder is
    // still being opened.
    Task<void> opening = openLaunchArguments(win.get(), {first, second}, *container);
    container.reset();
    // The flow ends by throwing instead of touching the destroyed container.
    EXPECT_THROW(runTask(std::move(opening)), CancelledError);

    // A fresh container stands for the next account. It needs the chats override again, since
    // overrides belong to the container they were set on.
    container = std::make_unique<StateContainer>();
    wire(*container);
    container->overrideWith(dodedovChatsProvider, [](StateContainer&) { return std::shared_ptr<DodedovChatsNotifier>(); });
    for (const ResolvedProject& p : container->read(allProjectsProvider)) {
        // A project without a folder on this device has no root path and counts as an empty one,
        // which matches neither ending.
        const QString root = p.local.rootPath.value_or(QString());
        EXPECT_FALSE(root.endsWith(QLatin1String("/First")) || root.endsWith(QLatin1String("/Second"))) << root.toStdString();
    }
}

} // namespace
} // namespace tallisk
