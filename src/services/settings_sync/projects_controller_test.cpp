#include "services/settings_sync/projects_controller.h"

#include "platform/preference_store.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/project/project_path_store.h"
#include "utils/settings/project_marker.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// The one moment of the fixture's clock, in the exact text form the controller writes into rows
// and states. Tests compare the text itself, so the milliseconds and the Z must stay. It must also
// parse, because the fixture dereferences the result unchecked.
const QString kNow = QStringLiteral("2026-01-02T03:04:05.000Z");

// Holds the fakes and the controller under test. The service lambdas capture the fixture and look
// at its fields when called, so a test may change userId, rpcAnswer, rowIds or storedRow after
// start() and the next operation sees it. The controller is declared last and is therefore
// destroyed first, before the fakes its lambdas point to. Likewise prefs stands before active,
// which keeps a pointer to it.
class ProjectsControllerTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    QTemporaryDir work;
    std::shared_ptr<test::StoredSettings> repo = std::make_shared<test::StoredSettings>();
    std::unique_ptr<UserSettingsController> settings;
    LocalProjectStatesController states;
    InMemoryPreferenceStore prefs;
    std::unique_ptr<ActiveProjectIdController> active;
    ManualClock clock{*parseIsoUtc(kNow)};
    QString userId = QStringLiteral("u1");
    // Table and row of each push that was sent, in order of sending. Queued changes go to outbox
    // instead, so the two lists tell "written ahead" from "sent".
    std::vector<std::pair<QString, Json>> upserts;
    // Deletes that were sent, as "table/id", for example "projects/p1".
    QStringList deletes;
    // What the sync's outbox holds, for its drain to send: "upsert <id> <name>" or "delete <id>",
    // each with the settings saves stored when it was queued.
    std::vector<std::pair<QString, int>> outbox;
    QStringList trashed;
    std::vector<std::pair<QString, Json>> calls;
    Json rpcAnswer = Json::array();
    QStringList rowIds;
    // The answer to a lookup of a locally synced row, whatever id is asked for. Stays empty unless
    // a test sets it.
    std::optional<ProjectMeta> storedRow;
    std::unique_ptr<ProjectsController> projects;

    // The sandbox class and the path store keep static state that outlives a single test, so both
    // are brought to a known start here. The reset has to come before the warming, or it would
    // undo it.
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        ProjectPathStore::instance().clear();
    }
    void TearDown() override { ProjectPathStore::instance().clear(); }

    // The settings document as stored, loaded; the controller over it.
    void start(const char* document = "{}")
    {
        // Has to be in place before the settings controller is made, since that starts loading
        // from the repo.
        repo->stored = Json::parse(document);
        settings = std::make_unique<UserSettingsController>(repo, UserSettingsController::Options{});
        // The load is asynchronous, and the document pointer stays null until it is done.
        // documentIds() and the tests dereference it without a check.
        ASSERT_TRUE(waitUntil([&] { return settings->document() != nullptr; }));
        // The load's own write-back is not what the tests count.
        runTask(settings->flush());
        // Made over the preferences as they are now, so an id that a test stored before start() is
        // the active one from the beginning.
        active = std::make_unique<ActiveProjectIdController>(&prefs);
        // instructionsSync is left unset, so no instructions are pulled or pushed in these tests.
        ProjectsController::Services s;
        s.settings = [this] { return settings.get(); };
        s.localStates = [this] { return &states; };
        s.activeProject = [this] { return active.get(); };
        s.userId = [this] { return userId; };
        s.pushUpsert = [this](Json row, QString table) -> Task<void> {
            upserts.emplace_back(table, row);
            co_return;
        };
        s.pushDelete = [this](QString id, QString table) -> Task<void> {
            deletes << table + QLatin1Char('/') + id;
            co_return;
        };
        s.queueUpsert = [this](Json row, QString table) -> Task<void> {
            // The save count is taken at the moment of queueing. That is how a test can tell
            // whether the change was queued before or after the settings were stored.
            outbox.emplace_back(QStringLiteral("upsert %1/%2 %3").arg(table, QString::fromStdString(row["id"].get<std::string>()),
                                                                      QString::fromStdString(row["name"].get<std::string>())),
                                repo->saves);
            co_return;
        };
        s.queueDelete = [this](QString id, QString table, QDateTime) -> Task<void> {
            outbox.emplace_back(QStringLiteral("delete %1/%2").arg(table, id), repo->saves);
            co_return;
        };
        s.storedProjectRow = [this](QString) -> Task<std::optional<ProjectMeta>> { co_return storedRow; };
        s.knownRowIds = [this] { return rowIds; };
        s.preferences = [this] { return &prefs; };
        // Records the call before answering, so a call whose answer the controller then rejects is
        // still counted.
        s.rpc = [this](QString name, Json args) -> Task<Json> {
            calls.emplace_back(name, args);
            co_return rpcAnswer;
        };
        // Only notes the path and reports success through the empty text. The folder stays on
        // disk.
        s.moveToRecycleBin = [this](QString path) -> Task<QString> {
            trashed << path;
            co_return QString();
        };
        s.clock = &clock;
        projects = std::make_unique<ProjectsController>(std::move(s));
    }

    // Gives an absolute path below the test's temporary directory. Asking twice for one name gives
    // the same folder with its contents kept, because mkpath accepts an existing directory.
    QString folder(const QString& name)
    {
        const QString path = QDir(work.path()).filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // Keeps the document's order, which tests rely on to see where an entry was put. Needs a
    // loaded document.
    QStringList documentIds() const
    {
        QStringList ids;
        for (const ProjectMeta& m : settings->document()->projects)
            ids << m.id;
        return ids;
    }

    // Null when this machine has no state for the id. Tests ask again after each operation rather
    // than keep the pointer across a change.
    const LocalProjectState* local(const QString& id) const { return states.value().find(id); }
};

TEST_F(ProjectsControllerTest, DefaultSandboxIsPutFirstRenamedBackOrLeftAlone)
{
    const QString sandbox = FileToolsSandbox::sandboxPath(QStringLiteral("u1"));
    // Expected outcome for a missing entry, a renamed one and a correct one. The first two cost
    // one save each. The third costs none, which shows that an entry already in order is not
    // rewritten at every start.
    const struct {
        const char* document;
        const char* firstName;
        int saves;
    } cases[] = {
        {R"({"projects":[{"id":"p1","name":"One","kind":"user"}]})", "Sandbox", 1},
        {R"({"projects":[{"id":"default-sandbox","name":"Mine","kind":"sandbox"},{"id":"p1","name":"One","kind":"user"}]})", "Sandbox", 1},
        {R"({"projects":[{"id":"default-sandbox","name":"Sandbox","kind":"sandbox","created_at":"x"}]})", "Sandbox", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        start(c.document);
        const int before = repo->saves;
        runTask(projects->ensureDefaultSandbox());
        EXPECT_EQ(documentIds().front(), QStringLiteral("default-sandbox"));
        EXPECT_EQ(settings->document()->projects.front().name, QString::fromLatin1(c.firstName));
        // Changes may still be waiting to be stored, so the count is compared only after a flush.
        runTask(settings->flush());
        EXPECT_EQ(repo->saves - before, c.saves);
        EXPECT_TRUE(QFileInfo(sandbox).isDir());
        ASSERT_TRUE(local(QStringLiteral("default-sandbox")));
        EXPECT_EQ(local(QStringLiteral("default-sandbox"))->rootPath, sandbox);
    }
}

TEST_F(ProjectsControllerTest, AnActiveProjectThisAccountDoesNotHaveFallsBackToTheSandbox)
{
    // Set before start(), because the active project controller picks the stored id up when it is
    // made.
    prefs.setString(QStringLiteral("active_project_id_v1"), QStringLiteral("someone-elses"));
    start(R"({"projects":[{"id":"mine","name":"Mine","kind":"user"}]})");
    EXPECT_EQ(active->value(), QStringLiteral("someone-elses"));
    runTask(projects->ensureDefaultSandbox());
    EXPECT_EQ(active->value(), QStringLiteral("default-sandbox"));
    EXPECT_EQ(prefs.getString(QStringLiteral("active_project_id_v1")), QStringLiteral("default-sandbox"));

    // A project that is in the document survives the same check: "mine" stays active, where
    // "someone-elses" was replaced.
    runTask(projects->setActive(QStringLiteral("mine")));
    runTask(projects->ensureDefaultSandbox());
    EXPECT_EQ(active->value(), QStringLiteral("mine"));
    EXPECT_EQ(local(QStringLiteral("mine"))->lastUsedAt, kNow);
}

TEST_F(ProjectsControllerTest, MigrationPushesEveryEntryOnceAndThenNeverAgain)
{
    start(R"({"projects":[{"id":"a","name":"A","kind":"user"},{"id":"b","name":"B","kind":"user","created_at":"2020-01-01T00:00:00.000Z"}]})");
    runTask(projects->migrateProjectsToTable());
    ASSERT_EQ(upserts.size(), 2u);
    // Compared as text, which pins the key order and the absence of further fields as well as the
    // values. Entry b keeps its own created_at of 2020 and gets the clock's time only as
    // updated_at.
    EXPECT_EQ(toJsonText(upserts[1].second),
              QStringLiteral(R"({"user_id":"u1","id":"b","name":"B","kind":"user","visibility":"private","created_at":"2020-01-01T00:00:00.000Z","updated_at":"2026-01-02T03:04:05.000Z"})"));
    // Entry a has no creation time, so the clock's time stands in for it.
    EXPECT_EQ(upserts[0].second["created_at"], kNow.toStdString());
    EXPECT_EQ(prefs.getBool(QStringLiteral("projects_migrated_v1")), true);
    // The preference flag is set by now, so the second run sends nothing and the count stays at
    // two.
    runTask(projects->migrateProjectsToTable());
    EXPECT_EQ(upserts.size(), 2u);
}

TEST_F(ProjectsControllerTest, ANewProjectIsStoredMarkedAndPushedOrKeptOnThisMachine)
{
    start();
    const QString app = folder(QStringLiteral("app"));
    runTask(projects->addProject(QStringLiteral("app-1"), QStringLiteral("App"), app));
    EXPECT_EQ(documentIds(), QStringList{QStringLiteral("app-1")});
    // addProject finishes only when the settings are stored. The row push and the marker file come
    // later, hence the waits below.
    EXPECT_FALSE(settings->hasUnsavedChange());
    EXPECT_EQ(local(QStringLiteral("app-1"))->remoteId, QStringLiteral("app-1"));
    // A published project has its name and kind in the settings document. The local state carries
    // meta only for a project that exists on this machine alone.
    EXPECT_FALSE(local(QStringLiteral("app-1"))->meta);
    ASSERT_TRUE(waitUntil([&] { return upserts.size() == 1; }));
    EXPECT_EQ(upserts[0].first, QStringLiteral("projects"));
    EXPECT_EQ(upserts[0].second["id"], "app-1");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(app + QStringLiteral("/.qv_project_id")); }));
    EXPECT_EQ(runTask(readProjectMarkerFile(app)), QStringLiteral("app-1"));

    const QString notes = folder(QStringLiteral("notes"));
    // The last argument keeps the project local: its description goes into the state's meta, it
    // gets no remote id, and neither document nor backend hears of it. The folder is still marked.
    runTask(projects->addProject(QStringLiteral("notes-1"), QStringLiteral("Notes"), notes, true));
    EXPECT_EQ(documentIds(), QStringList{QStringLiteral("app-1")});
    ASSERT_TRUE(local(QStringLiteral("notes-1"))->meta);
    EXPECT_EQ(local(QStringLiteral("notes-1"))->meta->name, QStringLiteral("Notes"));
    EXPECT_FALSE(local(QStringLiteral("notes-1"))->remoteId);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(notes + QStringLiteral("/.qv_project_id")); }));
    EXPECT_EQ(upserts.size(), 1u);
}

// A project's row change is in the sync's outbox before the settings save: when that save fails
// (offline) or the app is killed, the change is not lost, and the outbox's drain sends it; it is
// not sent ahead of the settings it goes with.
TEST_F(ProjectsControllerTest, ARowChangeWaitsInTheOutboxThroughAFailedSettingsSave)
{
    // The change functions are stored before any controller exists. They reach projects through
    // the fixture when run, so each uses the controller that start() made for its round.
    const struct {
        const char* name;
        const char* document;
        std::function<Task<void>()> change;
        const char* queued;
        QStringList documentAfter;
    } cases[] = {
        {"add", "{}", [&] { return projects->addProject(QStringLiteral("app-1"), QStringLiteral("App"), folder(QStringLiteral("app"))); },
         "upsert projects/app-1 App", {QStringLiteral("app-1")}},
        {"rename", R"({"projects":[{"id":"pub","name":"Pub","kind":"user"}]})",
         [&] { return projects->rename(QStringLiteral("pub"), QStringLiteral("Pub 2")); }, "upsert projects/pub Pub 2", {QStringLiteral("pub")}},
        {"remove", R"({"projects":[{"id":"p1","name":"One","kind":"user"}]})",
         [&] { return projects->remove(QStringLiteral("p1"), ProjectRemoveMode::localAndTrashAndSync); }, "delete projects/p1", {}},
        {"publish", "{}",
         [&]() -> Task<void> {
             co_await projects->addProject(QStringLiteral("loc"), QStringLiteral("Local"), folder(QStringLiteral("loc")), true);
             co_await projects->syncToCloud(QStringLiteral("loc"));
         },
         "upsert projects/loc Local", {QStringLiteral("loc")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outbox.clear();
        upserts.clear();
        deletes.clear();
        start(c.document);
        const int savesBefore = repo->saves;
        // Only the next save fails. The flush at the end of the round is the retry and goes
        // through.
        repo->failingSaves = 1;
        EXPECT_ANY_THROW(runTask(c.change()));
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].first, QString::fromLatin1(c.queued));
        EXPECT_EQ(outbox[0].second, savesBefore) << "queued before the settings were saved";
        // Gives a push started in the background time to show up, since the checks below are for
        // something that must not happen.
        runTask(sleepFor(20));
        EXPECT_TRUE(upserts.empty());
        EXPECT_TRUE(deletes.isEmpty());
        // The settings change stays in the document, to be stored by the retry.
        EXPECT_EQ(documentIds(), c.documentAfter);
        // Storing the settings on the retry must not queue the row change a second time.
        runTask(settings->flush());
        EXPECT_EQ(outbox.size(), 1u);
    }
}

TEST_F(ProjectsControllerTest, AMarkerCountsOnlyForAProjectOfThisUser)
{
    start(R"({"projects":[{"id":"published","name":"Pub","kind":"user"}]})");
    states.updateProject(QStringLiteral("here"), LocalProjectState{});
    rowIds = {QStringLiteral("shared-with-me")};
    // The first three ids are each known from a different place: the settings document, this
    // machine's states and the synced row ids. One of them is enough. The fourth has a valid
    // marker file too, but is known nowhere, so the marker is not believed.
    const struct {
        const char* id;
        bool trusted;
    } cases[] = {{"published", true}, {"here", true}, {"shared-with-me", true}, {"another-users-project", false}};
    for (const auto& c : cases) {
        const QString dir = folder(QString::fromLatin1(c.id));
        runTask(writeProjectMarker(dir, QString::fromLatin1(c.id)));
        const std::optional<QString> id = runTask(projects->readProjectMarker(dir));
        EXPECT_EQ(id.has_value(), c.trusted) << c.id;
    }
    EXPECT_EQ(runTask(projects->readProjectMarker(folder(QStringLiteral("unmarked")))), std::nullopt);
}

TEST_F(ProjectsControllerTest, BindingAnExistingFolder)
{
    start(R"({"projects":[{"id":"published","name":"Pub","kind":"user"}]})");
    // The id is in the settings document, so the folder is bound to that published project: remote
    // id set, no meta.
    runTask(projects->addExistingProject(QStringLiteral("published"), folder(QStringLiteral("pub"))));
    EXPECT_EQ(local(QStringLiteral("published"))->remoteId, QStringLiteral("published"));
    EXPECT_FALSE(local(QStringLiteral("published"))->meta);

    const QString mine = folder(QStringLiteral("My Folder"));
    // The id is unknown to the document, so a local-only project is made and named after the last
    // part of the folder's path.
    runTask(projects->addExistingProject(QStringLiteral("loose"), mine));
    ASSERT_TRUE(local(QStringLiteral("loose"))->meta);
    EXPECT_EQ(local(QStringLiteral("loose"))->meta->name, QStringLiteral("My Folder"));
    EXPECT_FALSE(local(QStringLiteral("loose"))->remoteId);
    EXPECT_EQ(local(QStringLiteral("loose"))->rootPath, mine);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(mine + QStringLiteral("/.qv_project_id")); }));
}

TEST_F(ProjectsControllerTest, RemoveModesDropOnlyWhatTheySay)
{
    const struct {
        ProjectRemoveMode mode;
        bool trash;
        bool sync;
    } cases[] = {
        {ProjectRemoveMode::localOnly, false, false},
        {ProjectRemoveMode::localAndTrash, true, false},
        {ProjectRemoveMode::localAndTrashAndSync, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        trashed.clear();
        deletes.clear();
        start(R"({"projects":[{"id":"p1","name":"One","kind":"user"}]})");
        const QString dir = folder(QStringLiteral("p1"));
        states.updateProject(QStringLiteral("p1"), LocalProjectState{dir, {}, std::nullopt, QStringLiteral("p1")});
        // Made active so that removal has to move the active project elsewhere. No switch guard is
        // set, so the switch goes straight through.
        runTask(projects->setActive(QStringLiteral("p1")));

        runTask(projects->remove(QStringLiteral("p1"), c.mode));
        // The row delete is sent in the background, so this serves both outcomes: time for it to
        // arrive in the sync mode and time for a wrong one to show in the others.
        runTask(sleepFor(20));
        EXPECT_FALSE(local(QStringLiteral("p1")));
        EXPECT_EQ(active->value(), QStringLiteral("default-sandbox"));
        EXPECT_EQ(trashed, c.trash ? QStringList{dir} : QStringList{});
        // Without the sync mode the entry stays in the document, so the project is gone from this
        // machine but still published.
        EXPECT_EQ(documentIds().isEmpty(), c.sync);
        EXPECT_EQ(deletes, c.sync ? QStringList{QStringLiteral("projects/p1")} : QStringList{});
        // Holds in the trash modes too, because the fake bin moves nothing. It shows that the
        // controller leaves the folder to that service and deletes nothing itself.
        EXPECT_TRUE(QFileInfo::exists(dir));
    }
}

TEST_F(ProjectsControllerTest, TheDefaultSandboxCannotBeRemoved)
{
    start(R"({"projects":[{"id":"default-sandbox","name":"Sandbox","kind":"sandbox"}]})");
    // Creates the local state, so that there is something the refused removals could have dropped.
    runTask(projects->ensureDefaultSandbox());
    for (ProjectRemoveMode mode : {ProjectRemoveMode::localOnly, ProjectRemoveMode::localAndTrash, ProjectRemoveMode::localAndTrashAndSync}) {
        try {
            runTask(projects->remove(QStringLiteral("default-sandbox"), mode));
            // ADD_FAILURE records the failure without throwing, so it is not caught below and the
            // remaining modes still run.
            ADD_FAILURE() << "removed";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Cannot remove the default sandbox project");
        }
    }
    EXPECT_TRUE(local(QStringLiteral("default-sandbox")));
    EXPECT_TRUE(trashed.isEmpty());
}

TEST_F(ProjectsControllerTest, RenamePublishAndDowngrade)
{
    start(R"({"projects":[{"id":"pub","name":"Pub","kind":"user"}]})");
    runTask(projects->addProject(QStringLiteral("loc"), QStringLiteral("Local"), folder(QStringLiteral("loc")), true));
    // A local-only project is renamed in its state's meta and pushes nothing. The wait below
    // therefore expects one row, and it is the published project's.
    runTask(projects->rename(QStringLiteral("loc"), QStringLiteral("Local 2")));
    EXPECT_EQ(local(QStringLiteral("loc"))->meta->name, QStringLiteral("Local 2"));
    runTask(projects->rename(QStringLiteral("pub"), QStringLiteral("Pub 2")));
    EXPECT_EQ(settings->document()->projects[0].name, QStringLiteral("Pub 2"));
    ASSERT_TRUE(waitUntil([&] { return upserts.size() == 1; }));
    EXPECT_EQ(upserts[0].second["name"], "Pub 2");

    // Publishing moves the description from the state's meta to the end of the document's list,
    // sets the remote id and sends the row.
    runTask(projects->syncToCloud(QStringLiteral("loc")));
    EXPECT_EQ(documentIds(), (QStringList{QStringLiteral("pub"), QStringLiteral("loc")}));
    EXPECT_FALSE(local(QStringLiteral("loc"))->meta);
    EXPECT_EQ(local(QStringLiteral("loc"))->remoteId, QStringLiteral("loc"));
    ASSERT_TRUE(waitUntil([&] { return upserts.size() == 2; }));

    // The row went elsewhere: the project stays here as a local one, named as the row was.
    storedRow = ProjectMeta{QStringLiteral("loc"), QStringLiteral("From row"), ProjectKind::user, std::nullopt};
    // The stored row's name wins over the one known here: "From row" replaces "Local 2". The
    // folder binding is kept while the remote id is dropped.
    runTask(projects->downgradeToLocalOnly(QStringLiteral("loc")));
    ASSERT_TRUE(local(QStringLiteral("loc"))->meta);
    EXPECT_EQ(local(QStringLiteral("loc"))->meta->name, QStringLiteral("From row"));
    EXPECT_FALSE(local(QStringLiteral("loc"))->remoteId);
    EXPECT_TRUE(local(QStringLiteral("loc"))->rootPath);
}

TEST_F(ProjectsControllerTest, WorkingDirectoriesCompareExactly)
{
    start();
    // The project has no state yet, and adding a directory creates one. The repeated "/w/x" is
    // dropped, while "/w/x/" counts as another directory because paths are not normalized before
    // comparing. The result is two entries.
    runTask(projects->addWorkingDirectory(QStringLiteral("p"), QStringLiteral("/w/x")));
    runTask(projects->addWorkingDirectory(QStringLiteral("p"), QStringLiteral("/w/x")));
    runTask(projects->addWorkingDirectory(QStringLiteral("p"), QStringLiteral("/w/x/")));
    EXPECT_EQ(local(QStringLiteral("p"))->additionalWorkingDirectories, (QStringList{QStringLiteral("/w/x"), QStringLiteral("/w/x/")}));
    // The path store has to follow the local state.
    EXPECT_EQ(ProjectPathStore::instance().lookup(QStringLiteral("p"))->additionalDirs.size(), 2);
    runTask(projects->removeWorkingDirectory(QStringLiteral("p"), QStringLiteral("/w/x")));
    EXPECT_EQ(local(QStringLiteral("p"))->additionalWorkingDirectories, QStringList{QStringLiteral("/w/x/")});
    // Removing from an unknown project does nothing. In particular it leaves no empty state
    // behind, unlike adding.
    runTask(projects->removeWorkingDirectory(QStringLiteral("none"), QStringLiteral("/w/x")));
    EXPECT_FALSE(local(QStringLiteral("none")));
}

TEST_F(ProjectsControllerTest, MemberProceduresGetExactlyTheirArguments)
{
    start();
    rpcAnswer = Json::parse(R"([{"member_id":"m1","display_name":"Ann","role":"read"}])");
    const std::vector<Json> members = runTask(projects->listMembers(QStringLiteral("p1")));
    ASSERT_EQ(members.size(), 1u);
    // Procedures without a result answer null, and the controller has to accept that.
    rpcAnswer = nullptr;
    runTask(projects->inviteMember(QStringLiteral("p1"), QStringLiteral("m2"), QStringLiteral("write")));
    runTask(projects->removeMember(QStringLiteral("p1"), QStringLiteral("m1")));
    runTask(projects->leaveProject(QStringLiteral("p1")));
    // A query of nothing but whitespace is answered with an empty list and never reaches the
    // backend, so it is missing from the calls counted below.
    EXPECT_TRUE(runTask(projects->searchUsers(QStringLiteral("  \t "))).empty());
    // One element that is not an object fails the whole search instead of being skipped. The call
    // itself was made, with the spaces around "ann" trimmed, and is the fifth one.
    rpcAnswer = Json::parse(R"([{"id":"x"},3])");
    EXPECT_ANY_THROW(runTask(projects->searchUsers(QStringLiteral(" ann "))));

    ASSERT_EQ(calls.size(), 5u);
    const char* expected[][2] = {
        {"list_project_members", R"({"p_project_id":"p1"})"},
        {"invite_project_member", R"({"p_project_id":"p1","p_member_id":"m2","p_role":"write"})"},
        {"remove_project_member", R"({"p_project_id":"p1","p_member_id":"m1"})"},
        {"leave_project", R"({"p_project_id":"p1"})"},
        {"search_users_by_query", R"({"p_query":"ann"})"},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(toJsonText(calls[i].second), QString::fromLatin1(expected[i][1]));
    }
}

TEST_F(ProjectsControllerTest, InstructionsOfALocalOnlyProjectAreNeverSynced)
{
    start();
    runTask(projects->addProject(QStringLiteral("loc"), QStringLiteral("Local"), folder(QStringLiteral("loc")), true));
    EXPECT_FALSE(runTask(projects->syncProjectInstructions(QStringLiteral("loc"))));
    // The path is built from the user and the id, so "pub" needs no entry in the document or the
    // states.
    const std::optional<QString> path = projects->instructionsPath(QStringLiteral("pub"));
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->endsWith(QStringLiteral("/projects/pub/INSTRUCTIONS.md")));
    // A file that does not exist reads as empty text, not as an error.
    EXPECT_EQ(runTask(projects->getProjectInstructions(QStringLiteral("pub"))), QString());
    // Asking for the path or reading it creates no folders, so the test has to make them before it
    // can write the file.
    QDir().mkpath(QFileInfo(*path).path());
    QFile f(*path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Use tabs.\n");
    f.close();
    EXPECT_EQ(runTask(projects->getProjectInstructions(QStringLiteral("pub"))), QStringLiteral("Use tabs.\n"));

    // A project id that is not one folder name never becomes a path.
    for (const char* id : {"../pub", "..", "a/b", "a\\b", ""})
        EXPECT_EQ(projects->instructionsPath(QString::fromLatin1(id)), std::nullopt) << id;
    // An id for which there is no path reads as empty text too, like a missing file.
    EXPECT_EQ(runTask(projects->getProjectInstructions(QStringLiteral("../../projects/pub"))), QString());
}

} // namespace
} // namespace tallisk
