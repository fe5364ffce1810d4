/*
 * Builds each conversation's skill registry asynchronously and keeps it current in two ways. A
 * raised reload tick, as after a change in a watched folder, or a new enabled-plugins map
 * invalidates the registry provider, which loads afresh; a change of the MCP skills is written
 * into the registry that already exists. The MCP list comes from a notifier that asks the
 * connected servers after each snapshot and publishes only a newest, changed result. Loader and
 * signal handlers share a weak slot to the registry, and a listener object ties the connections to
 * one provider value.
 */
#include "app/state/skill_registry_providers.h"

#include "app/components/app_toast.h"
#include "app/state/async_load.h"
#include "app/state/sync/sync_service_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/plugin_loader.h"
#include "services/mcp/mcp_connection_manager.h"
#include "skills/bundled_skill_loader.h"
#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "skills/skill_change_detector.h"
#include "skills/skill_registry_builder.h"
#include "app/state/conversation/conversation_sources.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "skills/prompt_command.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QSet>


namespace tallisk {

namespace {

constexpr int kSkippedNoticeMs = 8000;

// Gives the reason as a phrase that fits inside the toast's brackets. An unreadable file leaves
// the switch and shares the last return with a value no case names.
QString skippedReasonText(SkippedSkillFile::Reason reason)
{
    switch (reason) {
    case SkippedSkillFile::Reason::tooLarge: return I(QStringLiteral("it is larger than 512 KiB"));
    case SkippedSkillFile::Reason::notUtf8: return I(QStringLiteral("it is not UTF-8 text"));
    case SkippedSkillFile::Reason::linkOutside: return I(QStringLiteral("it is a link that leads outside its folder or back into it"));
    case SkippedSkillFile::Reason::tooDeep: return I(QStringLiteral("the folder is too deep or holds too many entries"));
    case SkippedSkillFile::Reason::unreadable: break;
    }
    return I(QStringLiteral("it cannot be read"));
}

// Every conversation builds its registry from the same folders: each file left out is told of
// once while the application runs, not once per conversation or rebuild.
void tellSkippedFiles(const QList<SkippedSkillFile>& skipped)
{
    static QSet<QString> told;
    QList<SkippedSkillFile> fresh;
    for (const SkippedSkillFile& f : skipped) {
        // A cut walk is told by the walker itself, as every folder's is.
        if (f.reason == SkippedSkillFile::Reason::tooDeep)
            continue;
        // The reason is part of the key, so a file told of as too large is told of again if it
        // later turns out not to be UTF-8, while the same file with the same reason stays quiet.
        const QString key = f.path + u'\n' + QString::number(int(f.reason));
        if (!told.contains(key)) {
            told.insert(key);
            fresh << f;
        }
    }
    QWidget* window = backgroundNoticeWindow();
    if (fresh.isEmpty() || !window)
        return;
    const I18nArgs args{{QStringLiteral("file"), QDir::toNativeSeparators(fresh.first().path)},
                        {QStringLiteral("reason"), skippedReasonText(fresh.first().reason)},
                        {QStringLiteral("count"), fresh.size()}};
    // Only the first new file is named. One new file gives its path and reason; three give the
    // count 3 with the first as the example.
    const QString text = fresh.size() == 1 ? I(QStringLiteral("A skill file was left out: {file} ({reason})"), args)
                                           : I(QStringLiteral("{count} skill files were left out, among them {file} ({reason})"), args);
    AppToast::showOnOverlay(window->window(), text, AppToastOptions{.type = AppToastType::warning, .durationMs = kSkippedNoticeMs});
}

// Where a conversation's registry is, once built: the MCP skills follow into it.
using RegistrySlot = std::shared_ptr<std::weak_ptr<SkillRegistry>>;

// A coroutine of its own, so that the loader and the copied arguments live in its frame until
// loading ends. The registry is only referenced and must outlive the task.
Task<void> loadPluginSkills(SkillRegistry& registry, QString userId, QString projectDir, Json enabled)
{
    PluginLoader loader(registry);
    std::optional<QString> dir;
    if (!projectDir.isEmpty())
        dir = projectDir;
    Task<void> loading = loader.loadAll(userId, dir, enabled);
    co_await std::move(loading);
}

// This coroutine may outlive the provider value that started it, so remote and listener are
// guarded pointers, tested after the awaits. The scope is shared and stays alive throughout; the
// container is a plain pointer and must still exist at each resumption.
Task<std::shared_ptr<SkillRegistry>> loadConversationSkills(StateContainer* c, QString conversationId, std::shared_ptr<SessionScope> scope,
                                                            QString userId, RegistrySlot slot, QPointer<McpRemoteSkillsNotifier> remote,
                                                            QPointer<QObject> listener)
{
    const ResolvedProject project = co_await resolveConversationProject(*c, conversationId);
    SkillRegistrySources sources;
    sources.activatedNames = &scope->activatedConditionalSkills;
    sources.userId = userId;
    sources.projectId = project.id();
    sources.defaultSettingsJson = [] { return UserSettings{}.toJson(); };
    sources.onSkippedFiles = tellSkippedFiles;
    if (!userId.isEmpty()) {
        // The project's merged enabled-plugins map; a later change rebuilds this registry.
        const auto enabledProvider = effectiveEnabledPluginsProvider(project.id());
        const Json enabled = co_await firstAsyncDataOf<Json>(*c, enabledProvider);
        // The listener is gone when the provider value was disposed during the await; a connection
        // made then would have nothing to end it.
        if (listener)
            QObject::connect(&c->read(enabledProvider), &NotifierBase::changed, listener.data(),
                             [c, conversationId] { c->invalidate(skillRegistryProvider(conversationId)); });
        sources.loadPlugins = [enabled](SkillRegistry& registry, QString user, QString projectDir) -> Task<void> {
            return loadPluginSkills(registry, user, projectDir, enabled);
        };
    }
    std::shared_ptr<SkillRegistry> registry = co_await buildSkillRegistry(std::move(sources));
    // The registry points into the scope's set: it keeps the scope alive with it.
    std::shared_ptr<SkillRegistry> holder(registry.get(), [registry, scope](SkillRegistry*) {});
    // The list as it stands now; it may have changed while the files loaded.
    if (remote)
        replaceRemoteSkills(*holder, remote->value());
    *slot = holder;
    // No await lies between copying the remote list and filling the slot, so no change on this
    // thread can slip in between: one that came earlier is already in remote's value, and a later
    // one finds the registry through the slot.
    co_return holder;
}

} // namespace

// One server's answer, kept so that the next load can be compared with it. The comparison covers
// order too: the same servers in another order count as a change.
struct McpRemoteSkillsNotifier::ServerSkills {
    QString server;
    QList<McpPromptDescriptor> prompts;
    QList<McpResourceDescriptor> resources;
    bool operator==(const ServerSkills&) const = default;
};

McpRemoteSkillsNotifier::McpRemoteSkillsNotifier(McpSnapshotNotifier& snapshots, std::weak_ptr<McpConnectionManager> manager)
    : snapshots_(snapshots), manager_(std::move(manager))
{
    QObject::connect(&snapshots_, &NotifierBase::changed, this, [this] { refresh(); });
    refresh();
}

McpRemoteSkillsNotifier::~McpRemoteSkillsNotifier() = default;

// Numbers each load. If a second snapshot arrives while load 1 still waits for a server,
// generation_ becomes 2, load 1 finds its own number outdated and ends without publishing.
void McpRemoteSkillsNotifier::refresh()
{
    const quint64 generation = ++generation_;
    scope_.spawn([this, generation] { return load(generation); }, "mcp skills refresh");
}

// Asks the connected servers for prompts and resources, then publishes the skills made from them.
// Without a snapshot or a living manager the sources stay empty, which takes away skills published
// earlier.
Task<void> McpRemoteSkillsNotifier::load(quint64 generation)
{
    co_await scope_.enter();
    const std::shared_ptr<const McpConnectionsSnapshot> snap = snapshots_.value();
    std::shared_ptr<McpConnectionManager> manager = manager_.lock();
    std::vector<ServerSkills> sources;
    if (snap && manager) {
        QStringList servers;
        for (const McpConnectionState& s : snap->states)
            if (s.status == McpConnectionStatus::connected)
                servers << s.name;
        // Asked of all servers at once, taken in snapshot order.
        std::vector<Task<McpServerCatalog>> catalogs;
        for (const QString& name : servers)
            catalogs.push_back(loadMcpServerCatalog(manager, name));
        for (qsizetype i = 0; i < servers.size(); ++i) {
            McpServerCatalog catalog = co_await std::move(catalogs[size_t(i)]);
            sources.push_back({servers[i], std::move(catalog.prompts), std::move(catalog.resources)});
        }
    }
    manager.reset();
    // An equal answer ends here as well: a snapshot that leaves the connected servers' prompts and
    // resources as they were makes no registry replace its skills.
    if (generation != generation_ || sources == last_)
        co_return;
    QList<PromptCommandPtr> skills;
    for (const ServerSkills& source : sources) {
        for (const McpPromptDescriptor& p : source.prompts)
            skills << std::make_shared<const PromptCommand>(McpSkillLoader::toSkill(source.server, p));
        for (const McpResourceDescriptor& r : source.resources)
            if (r.uri.startsWith(QLatin1String("skill://")))
                skills << std::make_shared<const PromptCommand>(McpSkillLoader::toResourceSkill(source.server, r));
    }
    last_ = std::move(sources);
    set(std::move(skills));
}

const Provider<McpRemoteSkillsNotifier> mcpRemoteSkillsProvider(QStringLiteral("mcpRemoteSkillsProvider"), [](StateContainer& c) {
    return McpRemoteSkillsNotifier(c.read(mcpSnapshotProvider), c.read(mcpConnectionManagerProvider));
});

const Provider<std::shared_ptr<Notifier<int>>> skillReloadTickProvider(QStringLiteral("skillReloadTickProvider"),
                                                                      [](StateContainer&) { return std::make_shared<Notifier<int>>(0); });

// Tracks the user id, so another account gets a new detector on its own folders; without a user
// nothing is watched. The project is the one active when the detector is built.
const Provider<std::shared_ptr<SkillChangeDetector>> skillChangeDetectorProvider(QStringLiteral("skillChangeDetectorProvider"), [](StateContainer& c) {
    const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
    std::shared_ptr<Notifier<int>> tick = c.read(skillReloadTickProvider);
    std::weak_ptr<Notifier<int>> weakTick = tick;
    auto detector = std::make_shared<SkillChangeDetector>([weakTick] {
        if (auto t = weakTick.lock())
            t->set(t->value() + 1);
    });
    if (!userId.isEmpty()) {
        const auto& sources = c.read(conversationSourcesProvider);
        detector->watch(skillWatchRoots(userId, sources->activeProjectId ? sources->activeProjectId() : QStringLiteral("default-sandbox")));
    }
    c.onDispose([detector] { detector->dispose(); });
    return detector;
});

const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider(
    QStringLiteral("skillRegistryProvider"), [](StateContainer& c, const QString& conversationId) {
        const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
        (void)c.read(skillChangeDetectorProvider);
        // A reload rebuilds this conversation's skills; the connection ends with the value.
        QObject* listener = new QObject;
        // Deleting the listener cuts the connections made on it and empties listenerPtr, which
        // tells a load still running that it belongs to a dropped value.
        c.onDispose([listener] { delete listener; });
        StateContainer* self = &c;
        QObject::connect(c.read(skillReloadTickProvider).get(), &NotifierBase::changed, listener,
                         [self, conversationId] { self->invalidate(skillRegistryProvider(conversationId)); });
        // MCP skills change inside the living registry.
        auto& remote = c.read(mcpRemoteSkillsProvider);
        // Empty until the load finishes, so an MCP change before that finds nothing to lock; the
        // loader then takes the current list itself. Being weak, the slot does not keep a replaced
        // registry alive.
        RegistrySlot slot = std::make_shared<std::weak_ptr<SkillRegistry>>();
        QObject::connect(&remote, &NotifierBase::changed, listener, [slot, r = &remote] {
            if (std::shared_ptr<SkillRegistry> registry = slot->lock())
                replaceRemoteSkills(*registry, r->value());
        });
        std::shared_ptr<SessionScope> scope = c.read(sessionScopeProvider(conversationId));
        StateContainer* container = &c;
        QPointer<McpRemoteSkillsNotifier> remotePtr(&remote);
        QPointer<QObject> listenerPtr(listener);
        return loadAsync<std::shared_ptr<SkillRegistry>>(c, skillRegistryProvider(conversationId), [container, conversationId, scope, userId, slot, remotePtr, listenerPtr] {
            return loadConversationSkills(container, conversationId, scope, userId, slot, remotePtr, listenerPtr);
        });
    });

namespace {
// Runs once during static initialisation. It has to stand below skillRegistryProvider, since such
// objects in one source file are initialised in order and this one uses the provider.
[[maybe_unused]] const bool skillsSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(skillRegistryProvider, [](const AsyncNotifier<std::shared_ptr<SkillRegistry>>& skills) {
        return diagnosticAsyncSummary(skills.value(), [](const std::shared_ptr<SkillRegistry>& registry) {
            if (!registry)
                return Json();
            Json list = Json::array();
            for (const PromptCommandPtr& skill : registry->all()) {
                if (!skill || !skill->isForDesktop())
                    continue;
                // Missing optional fields are written as JSON null, so each entry has the same
                // keys.
                list.push_back(Json{{"name", skill->name},
                                    {"source", commandSourceName(skill->source)},
                                    {"loaded_from", skill->loadedFrom ? Json(loadedFromName(*skill->loadedFrom)) : Json()},
                                    {"version", skill->version ? Json(*skill->version) : Json()},
                                    {"path", skill->skillRoot ? Json(*skill->skillRoot) : Json()},
                                    {"allowed_tools", skill->allowedTools},
                                    {"model_override", skill->model ? Json(*skill->model) : Json()},
                                    {"is_mcp", skill->isMcp}});
            }
            return list;
        }, true, "registered");
    });
    return true;
}();
} // namespace

} // namespace tallisk
