/*
 * Builds the project list and the active project from four sources: the user's synced rows, the
 * settings document, the states kept on this machine, and projects shared through memberships. Two
 * row watches feed the owned and shared providers; sourceEntries() joins rows and document, and
 * the resolving providers add local state and roles. Since they track their inputs, a change of
 * user, database or rows travels through the chain. ProjectsController does the writing and
 * reaches the container through callbacks. The end of the code registers summaries of two
 * providers for diagnostics.
 */
#include "app/state/project_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "platform/account_stores.h"
#include "platform/backend/backend_client.h"
#include "platform/recycle_bin.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_table_rows.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/files/atomic_file.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QPointer>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kProjectsTable = QStringLiteral("projects");
const QString kMembersTable = QStringLiteral("project_members");

// Signed out may show as no id or as an empty one; both become nullopt so callers have one case to
// test. The id is tracked, so a change of user rebuilds the calling provider.
std::optional<QString> projectOwnerId(StateContainer& c)
{
    std::optional<QString> id = c.track(currentUserIdProvider).value();
    if (id && id->isEmpty())
        id.reset();
    return id;
}

// The live rows of one of the user's generic tables, emitted again on every change; none
// until the first read answered.
class GenericRowsWatch : public Notifier<std::optional<std::vector<Json>>> {
public:
    // Without a user or a database, one empty list.
    GenericRowsWatch(std::shared_ptr<LocalDatabase> db, QString table, std::optional<QString> user)
    {
        // Nothing will ever be read in this case, so the list is settled at once. Left at nullopt,
        // it would look like a first read still under way.
        if (!db || !user) {
            set(std::vector<Json>{});
            return;
        }
        const QString userId = *user;
        // An empty list stands for "no rows" when nothing can be read.
        scope_.spawn(
            [this, db, table, userId]() -> Task<void> {
                // Cancellation is rethrown ahead of the general handler, so a watch that is being
                // stopped does not publish an empty list as if the table had no rows.
                try {
                    query_ = co_await db->genericRows().watchGenericRows(table, userId);
                } catch (const CancelledError&) {
                    throw;
                } catch (const std::exception&) {
                    set(std::vector<Json>{});
                    co_return;
                }
                QObject::connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { publish(rows); });
                // The query may have got its first rows before the connection above existed. Their
                // signal would be missed, so they are published by hand.
                if (query_->hasRows())
                    publish(query_->rows());
            },
            "project rows watch");
    }

private:
    void publish(const SqlRows& rows)
    {
        std::vector<Json> out;
        for (const SqlRow& r : rows) {
            try {
                out.push_back(parseJson(LocalGenericRow::fromRow(r).entityJson));
            } catch (const std::exception&) {
                // An unreadable row becomes a null value instead of ending the whole list.
                // loadShared() skips it because it is not an object.
                out.push_back(Json());
            }
        }
        set(std::move(out));
    }

    // Members are destroyed in reverse order, so the scope goes before the query that its task
    // assigns. Keep scope_ below query_.
    std::unique_ptr<WatchedQuery> query_;
    TaskScope scope_;
};

// The watch is created in the return statement on purpose: its task and its signal connection hold
// this, and guaranteed elision builds the returned temporary directly in its final place, without
// a move. Both the user and the database are tracked, so a change of either gives a new watch.
GenericRowsWatch watchRows(StateContainer& c, const QString& table)
{
    const std::optional<QString> user = projectOwnerId(c);
    return GenericRowsWatch(c.track(localDatabaseProvider), table, user);
}

const Provider<GenericRowsWatch> ownedProjectsStreamProvider(QStringLiteral("_ownedProjectsStreamProvider"),
                                                             [](StateContainer& c) { return watchRows(c, kProjectsTable); });
const Provider<GenericRowsWatch> projectMembersStreamProvider(QStringLiteral("_projectMembersStreamProvider"),
                                                              [](StateContainer& c) { return watchRows(c, kMembersTable); });

// The sandbox folder of the signed-in user, or of the root without one; empty when the root
// itself is empty. Throws the not-warmed error before start-up settled the root.
QString sandboxFolderFor(const std::optional<QString>& userId)
{
    if (userId)
        return FileToolsSandbox::sandboxPath(*userId);
    const QString root = FileToolsSandbox::appDataRootPathSync();
    return root.isEmpty() ? QString() : QDir(root).filePath(QStringLiteral("sandbox"));
}

ProjectMeta defaultEntry()
{
    return ProjectMeta{QString::fromLatin1(kDefaultProjectId), QStringLiteral("Sandbox"), ProjectKind::sandbox, std::nullopt};
}

// The owned rows when there are any, else the settings document's list. A document entry
// whose row has not reached this machine yet (queued while offline, or still on its way) is
// kept after the rows when this machine holds the project, so a new project is not hidden.
std::vector<ProjectMeta> sourceEntries(StateContainer& c)
{
    // For example, with rows a and b, document entries b, c and d, and a local state for c alone,
    // the result is a, b, c: b is already listed, and d is unknown to this machine.
    const std::optional<std::vector<ProjectMeta>>& owned = c.track(ownedProjectsProvider);
    const std::optional<UserSettings>& doc = c.track(userSettingsProvider).value();
    std::vector<ProjectMeta> docEntries = doc ? doc->projects : std::vector<ProjectMeta>{};
    // Rows not read yet and rows read but empty are treated alike here: in both cases the document
    // is the best list there is.
    if (!owned || owned->empty())
        return docEntries;
    std::vector<ProjectMeta> out = *owned;
    const LocalProjectStates& states = c.track(localProjectStatesProvider).value();
    for (const ProjectMeta& m : docEntries) {
        const bool listed = std::any_of(out.begin(), out.end(), [&](const ProjectMeta& o) { return o.id == m.id; });
        if (!listed && states.contains(m.id))
            out.push_back(m);
    }
    return out;
}

// Null while the shared projects have no value yet. The pointer leads into the provider's own
// value, so use it within the current build and do not keep it.
const std::vector<ResolvedProject>* sharedList(StateContainer& c)
{
    const AsyncValue<std::vector<ResolvedProject>>& shared = c.track(sharedProjectsProvider).value();
    return shared.value ? &*shared.value : nullptr;
}

// Turns membership rows into projects by reading each project's row from the local database. The
// arguments are taken by value because the coroutine outlives the call that starts it.
Task<std::vector<ResolvedProject>> loadShared(std::shared_ptr<LocalDatabase> db, std::vector<Json> memberships)
{
    std::vector<ResolvedProject> out;
    for (const Json& m : memberships) {
        try {
            if (!m.is_object())
                continue;
            const auto pid = m.find("project_id");
            if (pid == m.end() || !pid->is_string() || pid->get<std::string>().empty())
                continue;
            const auto role = m.find("role");
            // Write access needs exactly the text "write"; a missing role, another type or another
            // word gives read.
            const bool write = role != m.end() && role->is_string() && role->get<std::string>() == "write";
            const std::optional<LocalGenericRow> row = co_await db->genericRows().getActiveGenericRow(kProjectsTable, QString::fromStdString(pid->get<std::string>()));
            // The membership can be here before the project's row. It is left out for now, and
            // sharedProjectsProvider loads again when the owned rows stream changes.
            if (!row)
                continue;
            ResolvedProject p;
            p.meta = ProjectMeta::fromJson(parseJson(row->entityJson));
            p.sharedRole = write ? QStringLiteral("write") : QStringLiteral("read");
            out.push_back(std::move(p));
        } catch (const CancelledError&) {
            // A cancelled load must stop as a whole, not go on with the next membership.
            throw;
        } catch (const std::exception&) {
            // One bad membership does not hide the others.
        }
    }
    co_return out;
}

} // namespace

const Provider<LocalProjectStatesController> localProjectStatesProvider(QStringLiteral("localProjectStatesProvider"),
                                                                        [](StateContainer&) { return LocalProjectStatesController(); });

// Each account has its own preferences, so the controller is rebuilt when the user changes. Signed
// out, the preferences of the empty id are used.
const Provider<ActiveProjectIdController> activeProjectIdProvider(
    QStringLiteral("activeProjectIdProvider"), [](StateContainer& c) {
        return ActiveProjectIdController(&accountPreferences(c.track(currentUserIdProvider).value().value_or(QString())));
    });

const Provider<std::optional<std::vector<ProjectMeta>>> ownedProjectsProvider(
    QStringLiteral("ownedProjectsProvider"), [](StateContainer& c) -> std::optional<std::vector<ProjectMeta>> {
        const std::optional<std::vector<Json>>& rows = c.track(ownedProjectsStreamProvider).value();
        // Passes on "not read yet" as distinct from "no rows". allProjectsProvider relies on it:
        // before the rows are known, no project may be taken for gone.
        if (!rows)
            return std::nullopt;
        std::vector<ProjectMeta> out;
        for (const Json& row : *rows) {
            try {
                out.push_back(ProjectMeta::fromJson(row));
            } catch (const std::exception&) {
            }
        }
        return out;
    });

const Provider<AsyncNotifier<std::vector<ResolvedProject>>> sharedProjectsProvider(
    QStringLiteral("sharedProjectsProvider"), [](StateContainer& c) {
        const std::optional<QString> user = projectOwnerId(c);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        const std::optional<std::vector<Json>>& rows = c.track(projectMembersStreamProvider).value();
        // Settles on an empty list at once when there is nobody to load for, no database, or no
        // membership known so far. A later change of a tracked input builds this again.
        if (!user || !db || !rows || rows->empty())
            return AsyncNotifier<std::vector<ResolvedProject>>(AsyncValue<std::vector<ResolvedProject>>::data({}));
        // Copied because the load runs on after this build, when the tracked value may have been
        // replaced.
        const std::vector<Json> memberships = *rows;
        // Owners' rows arrive after the memberships; read them again when they do.
        c.track(ownedProjectsStreamProvider);
        return loadAsync<std::vector<ResolvedProject>>(c, sharedProjectsProvider, [db, memberships] { return loadShared(db, memberships); });
    });

const ProviderFamily<ResolvedProject, QString> resolvedProjectProvider(
    QStringLiteral("resolvedProjectProvider"), [](StateContainer& c, const QString& id) {
        const LocalProjectStates& states = c.track(localProjectStatesProvider).value();
        // A copy, since the folder filled in below belongs to this result alone and must not be
        // written back to the stored states.
        LocalProjectState local = states.find(id) ? *states.find(id) : LocalProjectState{};
        const std::vector<ResolvedProject>* shared = sharedList(c);
        const ResolvedProject* sharedEntry = nullptr;
        if (shared) {
            auto it = std::find_if(shared->begin(), shared->end(), [&](const ResolvedProject& p) { return p.id() == id; });
            sharedEntry = it == shared->end() ? nullptr : &*it;
        }
        std::optional<ProjectMeta> meta;
        const std::vector<ProjectMeta> source = sourceEntries(c);
        // The first source that knows the id supplies the meta: rows and document, then the copy
        // kept on this machine, then the shared list.
        if (auto it = std::find_if(source.begin(), source.end(), [&](const ProjectMeta& m) { return m.id == id; }); it != source.end())
            meta = *it;
        else if (local.meta)
            meta = local.meta;
        else if (sharedEntry)
            meta = sharedEntry->meta;
        // A project without a folder of its own works in the user's sandbox folder. With no user
        // that is "sandbox" under the data root.
        if (!local.rootPath || local.rootPath->isEmpty())
            local.rootPath = sandboxFolderFor(projectOwnerId(c));
        // An id that no source knows resolves to the default sandbox entry, so callers get a
        // usable project. Its id is then the default one and not the id asked for.
        if (!meta)
            return ResolvedProject{defaultEntry(), std::move(local), std::nullopt};
        // The role comes from the shared list whenever it has the id, even if the meta was found
        // elsewhere.
        return ResolvedProject{*meta, std::move(local), sharedEntry ? sharedEntry->sharedRole : std::nullopt};
    });

const Provider<ResolvedProject> activeProjectProvider(QStringLiteral("activeProjectProvider"), [](StateContainer& c) {
    // Tracks both the id and the project behind it, so switching projects and editing the active
    // one each rebuild this value.
    const QString id = c.track(activeProjectIdProvider).value();
    return c.track(resolvedProjectProvider(id));
});

// Joins the sources in the order rows and document, projects kept only here, shared ones. The set
// of ids lets the first source win, so a project that is both owned and shared appears once,
// without a role.
const Provider<std::vector<ResolvedProject>> allProjectsProvider(QStringLiteral("allProjectsProvider"), [](StateContainer& c) {
    const LocalProjectStates& states = c.track(localProjectStatesProvider).value();
    const std::optional<std::vector<ProjectMeta>>& owned = c.track(ownedProjectsProvider);
    const std::vector<ProjectMeta> source = sourceEntries(c);
    const std::vector<ResolvedProject>* shared = sharedList(c);

    std::vector<ResolvedProject> out;
    QSet<QString> ids;
    for (const ProjectMeta& m : source) {
        const LocalProjectState* local = states.find(m.id);
        out.push_back(ResolvedProject{m, local ? *local : LocalProjectState{}, std::nullopt});
        ids.insert(m.id);
    }
    // Looks for projects that were published, shown by a remote id, but are in neither the rows
    // nor the document any more. It waits for the first answer of the row watch; until then a
    // missing row proves nothing.
    if (owned) {
        QStringList gone;
        for (const auto& [id, local] : states.entries) {
            // A project still in the document is among ids: only one that left both has gone.
            if (!ids.contains(id) && local.remoteId)
                gone << id;
        }
        if (!gone.isEmpty()) {
            // Published projects whose rows went stay on this machine as local ones.
            StateContainer* container = &c;
            // Queued, because the downgrade concerns the local states this build is tracking, and
            // changing them in the middle of it would disturb the build. The states controller is
            // the context object, so the call is dropped if that is destroyed first. The ids are
            // captured by value, as the local list ends with this build.
            QMetaObject::invokeMethod(
                &c.read(localProjectStatesProvider),
                [container, gone] {
                    std::shared_ptr<ProjectsController> controller = container->read(projectsControllerProvider);
                    for (const QString& id : gone)
                        spawnDetached(controller->downgradeToLocalOnly(id), "project downgrade");
                },
                Qt::QueuedConnection);
        }
    }
    // A state with its own meta describes a project this machine can show by itself. A state
    // without one only holds local details, such as folders, for a project listed elsewhere, and
    // gives no entry.
    for (const auto& [id, local] : states.entries) {
        if (!ids.contains(id) && local.meta) {
            out.push_back(ResolvedProject{*local.meta, local, std::nullopt});
            ids.insert(id);
        }
    }
    if (shared) {
        for (const ResolvedProject& p : *shared) {
            if (!ids.contains(p.id())) {
                out.push_back(p);
                ids.insert(p.id());
            }
        }
    }
    // Moves the sandbox projects to the front; the stable form keeps the order built above within
    // both groups.
    std::stable_partition(out.begin(), out.end(), [](const ResolvedProject& p) { return p.meta.kind == ProjectKind::sandbox; });
    return out;
});

// Gives the controller its services as callbacks that read the container when called. Nothing is
// tracked, so a change of user, database or sync service does not rebuild the controller, yet its
// next call meets the current one.
const Provider<std::shared_ptr<ProjectsController>> projectsControllerProvider(
    QStringLiteral("projectsControllerProvider"), [](StateContainer& c) {
        StateContainer* container = &c;
        ProjectsController::Services s;
        // The container's provider owns the settings controller; the raw pointer is for use at
        // once, not for keeping across a rebuild.
        s.settings = [container] { return container->read(userSettingsControllerProvider).get(); };
        s.localStates = [container] { return &container->read(localProjectStatesProvider); };
        s.activeProject = [container] { return &container->read(activeProjectIdProvider); };
        s.userId = [container] { return container->read(currentUserIdProvider).value().value_or(QString()); };
        s.pushUpsert = [container](Json row, QString table) -> Task<void> {
            // The local shared pointer keeps the service alive while the push is suspended.
            // Without a service the task ends normally, so the caller cannot tell from it that
            // nothing was sent.
            std::shared_ptr<GenericSyncService> sync = container->read(genericSyncServiceProvider);
            if (sync)
                co_await sync->pushUpsert(std::move(row), std::move(table));
        };
        s.pushDelete = [container](QString id, QString table) -> Task<void> {
            std::shared_ptr<GenericSyncService> sync = container->read(genericSyncServiceProvider);
            if (sync)
                co_await sync->pushDelete(std::move(id), std::move(table));
        };
        s.queueUpsert = [container](Json row, QString table) -> Task<void> {
            std::shared_ptr<GenericSyncService> sync = container->read(genericSyncServiceProvider);
            // The row is not moved, unlike in the push above: it is used twice in this call, and
            // the order in which arguments are evaluated is not fixed.
            if (sync)
                co_await sync->writeLocalUpsert(row, table, genericRowValues(table, row));
        };
        s.queueDelete = [container](QString id, QString table, QDateTime at) -> Task<void> {
            std::shared_ptr<GenericSyncService> sync = container->read(genericSyncServiceProvider);
            if (sync)
                co_await sync->writeLocalDelete(std::move(id), std::move(table), at);
        };
        s.storedProjectRow = [container](QString id) -> Task<std::optional<ProjectMeta>> {
            std::shared_ptr<LocalDatabase> db = container->read(localDatabaseProvider);
            if (!db)
                co_return std::nullopt;
            const std::optional<LocalGenericRow> row = co_await db->genericRows().getGenericRow(id, kProjectsTable);
            if (!row)
                co_return std::nullopt;
            // A row that cannot be parsed throws to the caller here, whereas the project lists
            // drop it. Nullopt means there is no database or no such row.
            co_return ProjectMeta::fromJson(parseJson(row->entityJson));
        };
        // Sources that have not loaded add nothing, so an id missing here is not proof that no row
        // exists. An id that is both owned and shared appears twice.
        s.knownRowIds = [container] {
            QStringList ids;
            if (const auto& owned = container->read(ownedProjectsProvider))
                for (const ProjectMeta& m : *owned)
                    ids << m.id;
            if (const auto& shared = container->read(sharedProjectsProvider).value().value)
                for (const ResolvedProject& p : *shared)
                    ids << p.id();
            return ids;
        };
        s.preferences = [container] { return &accountPreferences(container->read(currentUserIdProvider).value().value_or(QString())); };
        s.rpc = [container](QString name, Json args) -> Task<Json> {
            // Unlike the sync callbacks, a missing client is an error: the caller waits for an
            // answer that cannot be made up.
            BackendClient* client = container->read(supabaseClientProvider);
            if (!client)
                throw std::logic_error("the backend is not available");
            co_return co_await client->rpc(std::move(name), std::move(args));
        };
        s.moveToRecycleBin = [](QString path) { return moveToRecycleBin(std::move(path)); };
        auto controller = std::make_shared<ProjectsController>(std::move(s));
        // Work that outlives the container (a sandbox check waiting on a save) must not read it.
        c.onDispose([weak = std::weak_ptr<ProjectsController>(controller)] {
            // The weak pointer keeps this hook from prolonging the controller's life. If the
            // controller is already gone, there is nothing to cancel.
            if (std::shared_ptr<ProjectsController> alive = weak.lock())
                alive->cancelWork();
        });
        return controller;
    });

// Tells whether a project's instructions differ from the base text noted in its local state. The
// states are tracked, so a new base starts the comparison again.
const ProviderFamily<AsyncNotifier<bool>, QString> projectInstructionsDirtyProvider(
    QStringLiteral("projectInstructionsDirtyProvider"), [](StateContainer& c, const QString& id) {
        const LocalProjectStates& states = c.track(localProjectStatesProvider).value();
        const LocalProjectState* local = states.find(id);
        // A project without local state has no base to compare with, and one that carries its own
        // meta is kept on this machine only; both count as unchanged, without loading.
        if (!local || local->meta)
            return AsyncNotifier<bool>(AsyncValue<bool>::data(false));
        // Copied out of the states, which may change while the text is being loaded.
        const std::optional<QString> base = local->instructionsBase;
        std::shared_ptr<ProjectsController> controller = c.read(projectsControllerProvider);
        return loadAsync<bool>(c, projectInstructionsDirtyProvider(id), [controller, id, base]() -> Task<bool> {
            const QString text = co_await controller->getProjectInstructions(id);
            // With base "abc", the text "abc" is clean and "abcd" is dirty. Without a base, a
            // non-empty text counts as dirty.
            co_return base ? text != *base : !text.isEmpty();
        });
    });

namespace {
// The constant exists for its initializer, which registers the summaries during static
// initialization. It has to stay below the two providers it names, because objects in one source
// are initialized from top to bottom.
[[maybe_unused]] const bool projectsSummarised = [] {
    auto& observer = *DiagnosticConfigurationObserver::instance();
    observer.summarise(activeProjectIdProvider, [](const ActiveProjectIdController& id) { return Json(id.value()); });
    observer.summarise(localProjectStatesProvider, [](const LocalProjectStatesController& states) {
        Json out = Json::object();
        // A state without a root path is reported with null, so the key is there for every
        // project.
        for (const auto& [id, state] : states.value().entries)
            out[id.toStdString()] = Json{{"root_path", state.rootPath ? Json(*state.rootPath) : Json()},
                                         {"additional_working_directories", state.additionalWorkingDirectories}};
        return out;
    });
    return true;
}();
} // namespace

} // namespace tallisk
