/*
 * Covers the project providers at two levels. The fixture test signs in to a test backend and
 * follows one new project from the controller to its folder marker, backend row, stored path and
 * place in the lists. The second test needs no backend: it writes rows straight into a local
 * database, overrides the user, database and settings providers, and then checks how the sources
 * merge. Both use process-wide sandbox and path state, so setup resets it before anything is read.
 * Much of the work finishes later, which is why many checks poll before they compare.
 */
#include "app/state/project_providers.h"

#include "app/auth_scope.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/app_preferences.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/memory_settings.h"
#include "tests/support/account_fixture.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/project/project_path_store.h"
#include "utils/settings/project_marker.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class ProjectProvidersTest : public test::AccountFixture {
protected:
    // Holds the project's own folder, so its root path differs from the sandbox path and the
    // active-project check can tell the two apart. Qt deletes the folder with the fixture.
    QTemporaryDir work;

    void SetUp() override
    {
        test::AccountFixture::SetUp();
        // The projects' move to the table runs once per device; an earlier account of this
        // process has spent it, and this new account's sandbox row would then never be pushed.
        appPreferences().remove(QString::fromLatin1(ProjectsController::kMigratedPreferenceKey));
        // Reset comes before warming, so the app data root is worked out afresh for this test
        // instead of being carried over from an earlier one in the process.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        createAccount(QStringLiteral("projects@example.test"), QStringLiteral("password-1"));
    }

    // Queries through the same client the test signs in with. A new query is built on each call,
    // so the helper can be polled until a pushed row turns up.
    Json backendRows(const QString& table)
    {
        BackendQuery q = client.from(table);
        q.select(QStringLiteral("*"));
        return runTask(q.execute());
    }

    // Keeps the order of the list, since the tests check which project comes first.
    static QStringList ids(const std::vector<ResolvedProject>& list)
    {
        QStringList out;
        for (const ResolvedProject& p : list)
            out << p.id();
        return out;
    }
};

TEST_F(ProjectProvidersTest, ANewProjectIsMarkedPushedListedAndMadeActive)
{
    // The scope is built on the client before the sign-in, so the user id in the container has to
    // follow from the sign-in; nothing here sets it by hand.
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    const BackendSession s = runTask(client.auth().signInWithPassword(QStringLiteral("projects@example.test"), QStringLiteral("password-1")));
    StateContainer& c = scope.container();
    // The user comes first, then that user's settings, whose optional value stays empty until they
    // are loaded.
    ASSERT_TRUE(waitUntil([&] { return c.read(currentUserIdProvider).value() == s.userId(); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }, 5000));

    // The load made sure of the default project, first in the list, in the user's sandbox.
    const QString sandbox = FileToolsSandbox::sandboxPath(s.userId());
    // The wait also guards the next check: front() on an empty vector is undefined behaviour.
    ASSERT_TRUE(waitUntil([&] { return !c.read(allProjectsProvider).empty(); }, 5000));
    EXPECT_EQ(c.read(allProjectsProvider).front().id(), QStringLiteral("default-sandbox"));
    EXPECT_EQ(c.read(activeProjectProvider).local.rootPath, sandbox);
    EXPECT_TRUE(QFileInfo(sandbox).isDir());

    const QString folder = QDir(work.path()).filePath(QStringLiteral("My App"));
    // The folder must exist before the project is added, because the marker file is written into
    // it.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString id = generateProjectId(QStringLiteral("My App"));
    std::shared_ptr<ProjectsController> projects = c.read(projectsControllerProvider);
    // Each task runs to its end before the next starts, so the id is already known when it becomes
    // active. An unknown id resolves to the default project, and the root check below would then
    // see the sandbox.
    runTask(projects->addProject(id, QStringLiteral("My App"), folder));
    runTask(projects->setActive(id));

    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/.qv_project_id")); }, 5000));
    EXPECT_EQ(runTask(projects->readProjectMarker(folder)), id);
    // The push to the backend is not part of the tasks awaited above, so the table is polled. A
    // row without an id yields an empty string and does not match.
    ASSERT_TRUE(waitUntil([&] {
        for (const Json& row : backendRows(QStringLiteral("projects")))
            if (row.value("id", "") == id.toStdString())
                return true;
        return false;
    }, 10000));
    const QStringList listed = ids(c.read(allProjectsProvider));
    EXPECT_EQ(listed.front(), QStringLiteral("default-sandbox"));
    EXPECT_TRUE(listed.contains(id));
    EXPECT_EQ(c.read(activeProjectProvider).id(), id);
    EXPECT_EQ(c.read(activeProjectProvider).local.rootPath, folder);
    EXPECT_EQ(ProjectPathStore::instance().lookup(id)->rootPath, folder);
    // The backend's rows, synced into the local database, now make the list.
    ASSERT_TRUE(waitUntil([&] { return c.read(ownedProjectsProvider) && ids(c.read(allProjectsProvider)).contains(id) && c.read(ownedProjectsProvider)->size() >= 2; }, 10000));

    // An id nothing knows resolves to the default project in the sandbox.
    const ResolvedProject unknown = c.read(resolvedProjectProvider(QStringLiteral("nobody-knows")));
    // The result carries the default project's id, not the one asked for, so a caller that must
    // notice an unknown id can compare the two.
    EXPECT_EQ(unknown.id(), QStringLiteral("default-sandbox"));
    EXPECT_EQ(unknown.name().unshownText(), QStringLiteral("Sandbox"));
    EXPECT_EQ(unknown.local.rootPath, sandbox);
}

// The list from the synced rows, the document, this machine's states and the memberships,
// over a real local database.
TEST(ProjectListTest, RowsDocumentLocalAndSharedProjectsMakeOneListSandboxFirst)
{
    // Declared first and therefore destroyed last, after the database pointer and the container.
    test::TempAppRoot root;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    // The path store is one instance for the process; a path left by an earlier test could add a
    // project to the exact list compared below.
    ProjectPathStore::instance().clear();
    const QString user = QStringLiteral("u1");
    std::shared_ptr<LocalDatabase> db = LocalDatabase::forUser(user);
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    // A larger age means an older row: "owned1" with 10 is stamped 1699999990, ten seconds before
    // t. The fixed base time keeps the rows' order independent of the clock.
    auto row = [&](const char* table, const char* id, const char* owner, const char* json, int ageSeconds) {
        runTask(db->genericRows().upsertGenericRow(LocalGenericRowsCompanion::insert(QString::fromLatin1(table), QString::fromLatin1(id),
                                                                                      QString::fromLatin1(owner), QString::fromUtf8(json),
                                                                                      t.addSecs(-ageSeconds))
                                                       .values()));
    };
    // This is the oldest project row, so a newest-first order alone would put it last; it must
    // lead the list for being the sandbox.
    row("projects", "default-sandbox", "u1", R"({"id":"default-sandbox","name":"Sandbox","kind":"sandbox"})", 100);
    row("projects", "owned1", "u1", R"({"id":"owned1","name":"Owned","kind":"user"})", 10);
    row("projects", "broken", "u1", R"({"id":7})", 5);
    // Owned by "u2", so it reaches user "u1" only through membership "m1", which names it in
    // project_id.
    row("projects", "shared-p", "u2", R"({"id":"shared-p","name":"Theirs","kind":"user"})", 50);
    row("project_members", "m1", "u1", R"({"project_id":"shared-p","role":"admin"})", 1);
    row("project_members", "m2", "u1", R"({"project_id":"no-such-row","role":"write"})", 2);

    auto repo = std::make_shared<test::StoredSettings>();
    // Neither entry has a synced row. What separates them is the local state that "pending" gets
    // below.
    repo->stored = Json::parse(R"({"projects":[{"id":"doc-only","name":"Doc","kind":"user"},{"id":"pending","name":"Pending","kind":"user"}]})");
    StateContainer c;
    // The overrides go in before any project provider is read, so those providers are built on the
    // test's user, database and settings.
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    c.read(currentUserIdProvider).set(user);
    c.overrideWith(localDatabaseProvider, [db](StateContainer&) { return db; });
    c.overrideWith(userSettingsControllerProvider, [repo](StateContainer&) {
        return std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
    });
    LocalProjectStatesController& states = c.read(localProjectStatesProvider);
    // The last field is the remote id, which marks the project as published. "pending" still has
    // its document entry, while "gone" has neither entry nor row.
    states.updateProject(QStringLiteral("pending"), LocalProjectState{QStringLiteral("/w/pending"), {}, std::nullopt, QStringLiteral("pending")});
    states.updateProject(QStringLiteral("gone"), LocalProjectState{QStringLiteral("/w/gone"), {}, std::nullopt, QStringLiteral("gone")});
    LocalProjectState loc;
    loc.rootPath = QStringLiteral("/w/loc");
    // No remote id is set here, so the name and kind have to come from this local meta.
    loc.meta = ProjectMeta{QStringLiteral("loc"), QStringLiteral("Here only"), ProjectKind::user, std::nullopt};
    states.updateProject(QStringLiteral("loc"), loc);

    auto listed = [&] {
        QStringList out;
        for (const ResolvedProject& p : c.read(allProjectsProvider))
            out << p.id();
        return out;
    };
    // The order follows the sources: the sandbox, the other owned row, the document entry with a
    // local state, the local-only project, and the shared project last.
    const QStringList expected{QStringLiteral("default-sandbox"), QStringLiteral("owned1"), QStringLiteral("pending"), QStringLiteral("loc"),
                               QStringLiteral("shared-p")};
    // "doc-only" has rows to defer to and nothing here; the unreadable row and the membership
    // without a project row are left out.
    ASSERT_TRUE(waitUntil([&] { return listed() == expected; }, 5000)) << listed().join(u',').toStdString();

    // A published project whose row and entry are both gone stays here as a local one.
    ASSERT_TRUE(waitUntil([&] { return states.value().find(QStringLiteral("gone")) && !states.value().find(QStringLiteral("gone"))->remoteId; }, 5000));
    // Only the link to the remote project is dropped; the folder stays, so the user keeps working
    // in the same place.
    EXPECT_EQ(states.value().find(QStringLiteral("gone"))->rootPath, QStringLiteral("/w/gone"));
    // Having no row is not enough to lose the remote id: the document still lists "pending".
    EXPECT_TRUE(states.value().find(QStringLiteral("pending"))->remoteId);

    const QString sandbox = FileToolsSandbox::sandboxPath(user);
    const ResolvedProject shared = c.read(resolvedProjectProvider(QStringLiteral("shared-p")));
    EXPECT_EQ(shared.name().unshownText(), QStringLiteral("Theirs"));
    EXPECT_TRUE(shared.isReadOnlyShared());
    EXPECT_EQ(shared.local.rootPath, sandbox);
    // An owned project falls back to the sandbox just as a shared one does, because "owned1" has a
    // row but no local state.
    EXPECT_EQ(c.read(resolvedProjectProvider(QStringLiteral("owned1"))).local.rootPath, sandbox);
    EXPECT_EQ(c.read(resolvedProjectProvider(QStringLiteral("loc"))).name().unshownText(), QStringLiteral("Here only"));

    // Instructions never synced count as changed once they hold text; a local-only project's never do.
    const std::optional<QString> instructions = c.read(projectsControllerProvider)->instructionsPath(QStringLiteral("pending"));
    ASSERT_TRUE(instructions);
    // Opening a file for writing does not create missing parent folders, so the path is made
    // first.
    QDir().mkpath(QFileInfo(*instructions).path());
    QFile file(*instructions);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Answer in English.\n");
    // Closing flushes the buffered text; the check below could otherwise read an empty file.
    file.close();
    auto dirty = [&](const char* id) { return runTask(firstAsyncData(c, projectInstructionsDirtyProvider(QString::fromLatin1(id)), 5000)); };
    // "pending" has a remote id, text in its file and no synced base, so it is dirty. "loc" has no
    // remote id, and the last id has no state at all.
    EXPECT_TRUE(dirty("pending"));
    EXPECT_FALSE(dirty("loc"));
    EXPECT_FALSE(dirty("nothing-here"));
    // Changes a copy of the current state, so the root path and remote id survive the update.
    LocalProjectState synced = *states.value().find(QStringLiteral("pending"));
    // The base must match the file exactly, trailing newline included. The file itself is not
    // touched, so the answer turns to false through the state alone.
    synced.instructionsBase = QStringLiteral("Answer in English.\n");
    states.updateProject(QStringLiteral("pending"), synced);
    EXPECT_FALSE(dirty("pending"));
    // The container goes first, while the database its providers use is still open.
    c.dispose();
    runTask(db->close());
}

} // namespace
