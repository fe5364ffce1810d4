/*
 * Builds the two MCP settings pages, one for the signed-in user's own servers and one for a
 * project with its three configuration layers. The user page keeps a watch on the configuration:
 * each result or error it delivers replaces the previous one and schedules a rebuild. The project
 * page has no such watch; it reads the layers into one record and reads them again after a change
 * made through it. Both pages create their loader during a rebuild, once a user is known, and pass
 * it on to the cards, rows or dialogs that write. Widgets are made anew on a full rebuild, so what
 * must outlast them, such as which cards are expanded, is carried over by the page.
 */
#include "app/settings/mcp/mcp_settings_page.h"
#include "platform/outside_text.h"

#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/mcp/add_mcp_server_dialog.h"
#include "app/settings/mcp/mcp_server_cards.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_target.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/official_registry.h"
#include "utils/failures.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/json.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// Server names, commands and error messages pass through here, and they can contain anything a
// configuration file holds. The label is therefore fixed to plain text: left to detect the format
// itself, a QLabel would render markup found in such a string.
QLabel* mpTextLine(const QString& text, QRgb rgb = AppColors::muted, int px = 13)
{
    auto* l = plainLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// The equal stretches above and below keep the child in the vertical middle. The child becomes
// owned by the returned widget, which has no parent yet, so the caller must hand it on, as
// setBody() calls here do.
QWidget* mpCentred(QWidget* child)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->addStretch(1);
    l->addWidget(child, 0, Qt::AlignHCenter);
    l->addStretch(1);
    return w;
}

// Character-code order: "A" before "a" before "b".
QStringList mpSortedNames(const McpServerMap& servers)
{
    QStringList names = servers.names();
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseSensitive) < 0; });
    return names;
}

// Gives the user id, or none when it is empty or when reading the provider throws. Both pages can
// then treat every such case as signed out, and a failed read does not escape from a rebuild.
std::optional<QString> mpSignedInUser(StateContainer& c)
{
    try {
        std::optional<QString> id = c.read(currentUserIdProvider).value();
        if (id && !id->isEmpty())
            return id;
    } catch (...) {
    }
    return std::nullopt;
}

AppActionButton* mpAddButton()
{
    auto* add = new AppActionButton(I(QStringLiteral("Add server")), AppActionKind::secondary);
    add->setObjectName(QStringLiteral("mcpAddServer"));
    return add;
}

} // namespace

// Opens the file at path, first creating it with an empty server list if it does not exist. An
// empty path does nothing. If creation fails, the user gets a message and neither the route nor
// the editor changes.
void openMcpConfigInEditor(QWidget* context, StateContainer& container, const QString& path)
{
    if (path.isEmpty())
        return;
    // The context widget is needed only as the place for an error message, so it is tracked and
    // the message is skipped if the widget is gone.
    QPointer<QWidget> alive = context;
    if (!QFileInfo::exists(path)) {
        bool ok = makeOwnerOnlyFolders(QFileInfo(path).absolutePath());
        QString error;
        if (ok) {
            QFile f(path);
            // NewOnly makes the open fail if the file has appeared since the check above, so a
            // configuration written in between is reported as an error instead of being
            // overwritten.
            ok = openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::NewOnly);
            if (ok) {
                const QByteArray text = toJsonBytesPretty(Json{{"mcpServers", Json::object()}}, 2) + "\n";
                // QFile buffers writes, so a full count from write() alone does not show that the
                // data reached the system; flush() brings out an error such as a full disk while
                // it can still be reported.
                ok = f.write(text) == text.size() && f.flush();
            }
            if (!ok)
                error = f.errorString();
        } else
            error = I(QStringLiteral("its folder could not be created"));
        if (!ok) {
            if (alive)
                AppToast::error(alive, I(QStringLiteral("Could not create the MCP config file: {error}"), {{QStringLiteral("error"), error}}));
            return;
        }
    }
    // The app leaves the settings for its root route before the file is requested. Without a root
    // navigator the file is still requested, just without the route change.
    if (AppRouter* router = rootNavigator())
        router->go(QStringLiteral("/"));
    openFileInEditor(container, path, std::nullopt, std::nullopt, true);
}

// The sign-in state, the live connections and the language each schedule a rebuild. The direct
// call at the end gives the page its first body before the constructor returns.
McpSettingsPage::McpSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = QStringLiteral("MCP")}, parent), container_(container)
{
    setObjectName(QStringLiteral("mcpSettingsPage"));
    setProperty("routeTitle", QStringLiteral("McpSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(currentUserIdProvider, this, [this] { scheduleRebuild(); });
    container_.watch(mcpSnapshotProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

McpSettingsPage::~McpSettingsPage() = default;

// Starts a fresh watch on the current store; assigning it destroys the previous one. The
// configuration already shown stays until the new watch delivers, so a reload after a switch does
// not fall back to the loading view.
void McpSettingsPage::restartWatch()
{
    if (!store_)
        return;
    watch_ = std::make_unique<McpConfigWatch>(store_, true);
    // The two handlers keep config_ and error_ exclusive: each sets its own and clears the other.
    // The configuration is copied, as the signal's argument is only a reference.
    connect(watch_.get(), &McpConfigWatch::config, this, [this](const McpConfig& c) {
        config_ = std::make_unique<McpConfig>(c);
        error_.reset();
        scheduleRebuild();
    });
    connect(watch_.get(), &McpConfigWatch::configError, this, [this](const QString& e) {
        // The servers shown before the file broke are no longer what it says.
        config_.reset();
        error_ = e;
        scheduleRebuild();
    });
}

// Picks one of four views: signed out, loading, error or the server list. Loading means that
// neither a configuration nor an error has arrived since the store was made. Signing out drops
// watch, store and configuration, so the next sign-in starts from loading.
void McpSettingsPage::rebuild()
{
    const std::optional<QString> user = mpSignedInUser(container_);
    if (!user) {
        watch_.reset();
        store_.reset();
        config_.reset();
        userId_.clear();
        setBody(mpCentred(mpTextLine(I(QStringLiteral("Sign in first")), AppColors::ink, 14)));
        return;
    }
    // A different user gets a new loader, and the old configuration is dropped first so that one
    // user's servers do not appear under another while the new ones load. The loader's callback
    // holds a copy of the id and so stays with the user it was made for.
    if (*user != userId_ || !store_) {
        userId_ = *user;
        const QString id = *user;
        store_ = std::make_shared<McpConfigLoader>([id] { return id; }, [] { return QString(); });
        config_.reset();
        error_.reset();
        restartWatch();
    }
    // A failed fetch of the official list is tried again on a later build.
    spawnDetached(ensureOfficialRegistryLoaded(), "official mcp registry");
    if (!config_ && !error_) {
        setBody(new SettingsLoadingView);
        return;
    }
    if (error_ && !config_) {
        setBody(mpCentred(mpTextLine(I(QStringLiteral("Could not load the configuration: {error}"), {{QStringLiteral("error"), *error_}}), AppColors::danger)));
        return;
    }
    setBody(nullptr);
    QList<QWidget*> children;
    QWidget* c = content();
    // content() parents its parts to a temporary holder in display order, and Qt lists direct
    // children in the order they were added, so this list keeps that order. Only the direct
    // children are taken; their own contents move with them.
    for (QWidget* w : c->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        children << w;
    setChildren(children);
    // Deleting the holder also deletes whatever is still parented to it, so the parts must have
    // been handed to the page before this.
    c->deleteLater();
}

// Builds the actions, the heading with its count and one card per server. It needs config_ to be
// set, which rebuild() checks before calling. A widget added to the holder becomes a row of the
// page, and creation order is display order.
QWidget* McpSettingsPage::content()
{
    auto* holder = new QWidget;
    StateContainer* c = &container_;
    auto* open = new AppActionButton(I(QStringLiteral("Open config file")), AppActionKind::secondary);
    open->setObjectName(QStringLiteral("mcpOpenConfig"));
    // The path is copied because the button can outlive this configuration: an error from the
    // watch clears config_ before the scheduled rebuild replaces the button.
    const QString path = config_->userPath;
    open->onPressed([this, c, path] { openMcpConfigInEditor(this, *c, path); });
    auto* add = mpAddButton();
    add->onPressed([this, c] { AddMcpServerDialog::open(this, *c, ConfigScope::user); });
    auto* actions = new AppActionButtonBar({open, add});
    auto* card = new SettingsCard(actions, 12, holder);
    card->setObjectName(QStringLiteral("mcpActionsCard"));

    auto* header = new QWidget(holder);
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(4, 12, 4, 4);
    auto* title = mpTextLine(I(QStringLiteral("Servers")), AppColors::ink, 14);
    QFont tf = title->font();
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    hl->addWidget(title, 1);
    auto* count = mpTextLine(ICount(qint64(config_->servers.size()), QStringLiteral("1 server"), QStringLiteral("{count} servers")), AppColors::muted, 12);
    count->setObjectName(QStringLiteral("mcpServerCount"));
    hl->addWidget(count);

    // Only the user layer's connections belong to this page's cards.
    const std::shared_ptr<const McpConnectionsSnapshot> snap = container_.read(mcpSnapshotProvider).value();
    // Live states keyed by server name, so each card can find its own. A server without an entry
    // leaves its card's state unset, and the card then works out a status from the configuration
    // alone.
    QHash<QString, McpConnectionState> live;
    if (snap)
        for (const McpConnectionState& s : snap->states)
            if (s.config.scope == ConfigScope::user)
                live.insert(s.name, s);
    const QStringList names = mpSortedNames(config_->servers);
    if (names.isEmpty())
        new McpEmptyServersCard(holder);
    for (const QString& name : names) {
        // The lookup cannot miss, since the name comes from the same map. The card gets its own
        // copy of the entry and so does not depend on config_, which the watch may replace.
        McpRuntimeServerCardOptions o{.name = name, .config = *config_->servers.find(name), .expanded = expanded_.contains(name)};
        if (live.contains(name))
            o.state = live.value(name);
        // Cards are replaced on a rebuild, so the expanded names are kept in the page. A card
        // expanded before a connection update is thus created expanded again after it.
        o.onExpandedChanged = [this, name](bool on) {
            if (on)
                expanded_.insert(name);
            else
                expanded_.remove(name);
        };
        o.onConfigChanged = [this] { restartWatch(); };
        o.store = store_;
        new McpRuntimeServerCard(container_, o, holder);
    }
    return holder;
}

// One reading of the configuration: the three layers as they are stored, and the merged result.
// Rows come from a layer; the merged result tells whether that layer's entry is the one in effect.
struct ProjectMcpSettingsPage::Record {
    McpConfig effective;
    McpServerMap local, project, user;
};

ProjectMcpSettingsPage::ProjectMcpSettingsPage(StateContainer& container, QString projectId, bool readOnly, QWidget* parent)
    : SettingsScaffold({.title = QStringLiteral("MCP")}, parent), container_(container), projectId_(std::move(projectId)), readOnly_(readOnly)
{
    setObjectName(QStringLiteral("projectMcpSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectMcpSettingsPage"));
    addAction(new AppHelpIcon(I(QStringLiteral(
        "Server configuration is inherited from global settings; a server with the same name is overridden by the project or personal "
        "configuration. A project-shared server needs explicit approval on this machine; personal MCP overrides stay on this machine "
        "only. Removing an override falls back to the layer above. Editing project configuration does not switch the current "
        "connection."))));
    setRebuild([this] { rebuild(); });
    // The loader is tied to the user it was made for, so a change of user drops it. The next
    // rebuild then makes a new one and reads the layers again.
    container_.watch(currentUserIdProvider, this, [this] {
        store_.reset();
        scheduleRebuild();
    });
    // This rebuild brings in rows for servers that agents ask for. It does not read the
    // configuration again, since rebuild() does that only when it has just made the store.
    container_.watch(mcpAgentServersAwaitingApprovalProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

ProjectMcpSettingsPage::~ProjectMcpSettingsPage() = default;

// Reads all layers and the merge into a new record. The record is published only after the four
// reads have succeeded, so a failure in any of them leaves an error and no half-filled record.
void ProjectMcpSettingsPage::reload()
{
    error_.reset();
    record_.reset();
    if (!store_)
        return;
    try {
        auto r = std::make_shared<Record>();
        r->user = store_->readScopeMap(ConfigScope::user);
        r->project = store_->readScopeMap(ConfigScope::project);
        r->local = store_->readScopeMap(ConfigScope::local);
        r->effective = store_->loadAll();
        record_ = r;
    } catch (...) {
        error_ = mcpConfigFailureText(std::current_exception());
    }
}

// Every write of this page's own rows and approvals goes through here. A call is dropped when
// there is no store or when another change is still running, so callers cannot assume that the
// action took place.
void ProjectMcpSettingsPage::change(std::function<void(const McpConfigLoader&)> action)
{
    if (!store_ || busy_)
        return;
    busy_ = true;
    try {
        action(*store_);
        reload();
    } catch (...) {
        // Only a failure of the action itself lands here, because reload() turns its own into
        // error_. The record then stays as it was, and the scheduled rebuild puts a flipped switch
        // back to the stored value.
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), mcpConfigFailureText(std::current_exception())}}));
    }
    busy_ = false;
    scheduleRebuild();
}

void ProjectMcpSettingsPage::rebuild()
{
    const std::optional<QString> user = mpSignedInUser(container_);
    if (!user) {
        setBody(mpCentred(mpTextLine(I(QStringLiteral("Sign in first")), AppColors::ink, 14)));
        return;
    }
    if (!findSettingsProject(container_, projectId_)) {
        setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
        return;
    }
    if (!store_) {
        const QString id = *user;
        const QString project = projectId_;
        store_ = std::make_shared<McpConfigLoader>([id] { return id; }, [project] { return project; });
        reload();
    }
    if (error_) {
        setBody(mpCentred(mpTextLine(I(QStringLiteral("Could not read: {error}"), {{QStringLiteral("error"), *error_}}), AppColors::danger)));
        return;
    }
    if (!record_) {
        setBody(new SettingsLoadingView);
        return;
    }
    setBody(nullptr);
    // Carries each section's open or closed state over to its replacement, so this must run before
    // sections_ is reassigned. Without an earlier section the given default applies: global open,
    // project and personal closed.
    const auto expanded = [this](int layer, bool initially) { return sections_[layer] ? sections_[layer]->isExpanded() : initially; };
    auto* global = new SettingsOverrideSection({.title = I(QStringLiteral("Global settings")),
                                                .content = servers(0),
                                                .disabled = true,
                                                .initiallyExpanded = expanded(0, true),
                                                .onTitleTap = [] {
                                                    if (AppRouter* r = rootNavigator())
                                                        r->go(QStringLiteral("/settings/mcp"));
                                                }});
    global->setObjectName(QStringLiteral("mcpGlobalSection"));
    auto* project = new SettingsOverrideSection({.title = I(QStringLiteral("Project overrides")),
                                                 .content = servers(1),
                                                 .overridden = !record_->project.isEmpty(),
                                                 .initiallyExpanded = expanded(1, false)});
    project->setObjectName(QStringLiteral("mcpProjectSection"));
    auto* personal = new SettingsOverrideSection({.title = I(QStringLiteral("Personal overrides · this machine only")),
                                                  .content = servers(2),
                                                  .overridden = !record_->local.isEmpty(),
                                                  .initiallyExpanded = expanded(2, false)});
    personal->setObjectName(QStringLiteral("mcpPersonalSection"));
    // The order must match the layer numbers used above: 0 global, 1 project, 2 personal.
    sections_ = {global, project, personal};
    auto gap = [] {
        auto* g = new QWidget;
        g->setFixedHeight(16);
        return g;
    };
    setChildren({global, gap(), project, gap(), personal});
}

// What the approval lets run on this machine, shown before the user allows it.
void ProjectMcpSettingsPage::addApproval(SettingsGroup* group, const McpServerConfig& entry, bool writable, std::function<void()> allowIt)
{
    QLabel* runs = mpTextLine(mcpApprovalText(entry), AppColors::ink, 12);
    runs->setObjectName(QStringLiteral("mcpApprovalCommand"));
    runs->setTextInteractionFlags(Qt::TextSelectableByMouse);
    runs->setContentsMargins(16, 0, 16, 4);
    group->addRow(runs);
    auto* allow = new AppActionButton(I(QStringLiteral("Allow the connection on this device")), AppActionKind::secondary);
    allow->setObjectName(QStringLiteral("mcpAllowServer"));
    if (writable)
        allow->onPressed(std::move(allowIt));
    auto* wrap = new QWidget;
    auto* wl = new QHBoxLayout(wrap);
    wl->setContentsMargins(0, 0, 0, 8);
    wl->addWidget(allow);
    wl->addStretch(1);
    group->addRow(wrap);
}

// Builds the rows of one layer, numbered 0 for user, 1 for project and 2 for personal. It reads
// record_ without a check, so it may be called only once a record is loaded. User rows get neither
// switch nor delete button.
QWidget* ProjectMcpSettingsPage::servers(int layer)
{
    const ConfigScope scope = layer == 0 ? ConfigScope::user : layer == 1 ? ConfigScope::project : ConfigScope::local;
    const McpServerMap& map = layer == 0 ? record_->user : layer == 1 ? record_->project : record_->local;
    const McpConfig& merged = record_->effective;
    const bool writable = !busy_ && !readOnly_;
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (map.isEmpty())
        column->addWidget(mpTextLine(I(QStringLiteral("No extra servers")), AppColors::muted, 12));
    for (const QString& name : mpSortedNames(map)) {
        McpConfigServerRowOptions o{.name = name};
        const McpServerConfig* effective = merged.servers.find(name);
        // Only the project layer has servers pending approval in this sense. Pending is tested
        // before overridden below, so a waiting server reads as waiting even if the merged servers
        // lack it or hold another layer's entry.
        const bool pending = scope == ConfigScope::project && merged.pendingApproval.contains(name);
        if (scope == ConfigScope::user)
            o.subtitle = I(QStringLiteral("Inherited from global settings"));
        else if (pending)
            o.subtitle = I(QStringLiteral("Waiting for approval on this device"));
        else if (!effective || effective->scope != scope)
            o.subtitle = I(QStringLiteral("Overridden by a more specific layer"));
        // A project server is switched through the personal layer, so its own entry does not tell
        // whether it is on. If the project has "db" enabled and a personal copy disables it, the
        // merged entry is disabled and the switch shows off. The project entry's own flag counts
        // only when the merge has no such name.
        if (scope == ConfigScope::project)
            o.value = !(effective ? effective->disabled : map.find(name)->disabled);
        else if (scope == ConfigScope::local)
            o.value = !map.find(name)->disabled;
        // On a page that is not writable, project and personal rows still show their switch value,
        // but no handlers are attached.
        if (scope != ConfigScope::user && writable) {
            o.onChanged = [this, scope, name](bool on) {
                change([scope, name, on](const McpConfigLoader& s) { switchMcpServer(s, scope, name, on); });
            };
            o.onDelete = [this, scope, name] {
                // The number passed is the value of the ConfigScope, not the 0 to 2 layer number
                // this method takes; confirmRemove() casts it straight back. The name is copied
                // because the row can be replaced while the dialog is open.
                scope_.spawn([this, scope, name] { return confirmRemove(int(scope), name); }, "remove mcp server");
            };
        }
        auto* group = new SettingsGroup;
        group->addRow(new McpConfigServerRow(o));
        if (pending)
            addApproval(group, *map.find(name), writable, [this, name] {
                change([name](const McpConfigLoader& s) { s.setProjectServerApproved(name); });
            });
        column->addWidget(group);
    }
    // The project's agent files bring servers of their own: they wait here for the same approval.
    if (scope == ConfigScope::project) {
        McpAgentServersAwaitingApproval& awaiting = container_.read(mcpAgentServersAwaitingApprovalProvider);
        const McpServerMap agentServers = awaiting.of(projectId_);
        // Approval is looked up by name and entry together, and servers that already have it get
        // no row. The handler below copies both, since the map lives only as long as this call.
        for (const auto& [name, entry] : agentServers) {
            if (store_ && store_->isAgentServerApproved(name, entry))
                continue;
            auto* group = new SettingsGroup;
            group->addRow(new McpConfigServerRow(McpConfigServerRowOptions{
                .name = name, .subtitle = I(QStringLiteral("Asked for by an agent of this project · waiting for approval on this device"))}));
            addApproval(group, entry, writable, [this, &awaiting, name, entry, project = projectId_] {
                change([name, entry](const McpConfigLoader& s) { s.setAgentServerApproved(name, entry); });
                // change() may have been dropped or have failed with only a message, so the
                // approval is looked up again. The server stops waiting only if the approval was
                // really stored; otherwise its row stays for another try.
                if (store_ && store_->isAgentServerApproved(name, entry))
                    awaiting.approved(project, name);
            });
            column->addWidget(group);
        }
    }
    if (scope != ConfigScope::user) {
        auto* add = mpAddButton();
        if (writable)
            add->onPressed([this, scope] {
                // The dialog writes through this page's store directly and not through change(),
                // so the page reads the layers again when it closes, even if nothing was added.
                AppDialogRoute* route = AddMcpServerDialog::open(this, container_, scope, store_);
                QPointer<ProjectMcpSettingsPage> self = this;
                connect(route, &AppDialogRoute::closed, this, [self] {
                    if (!self)
                        return;
                    self->reload();
                    self->scheduleRebuild();
                });
            });
        auto* wrap = new QWidget;
        auto* wl = new QHBoxLayout(wrap);
        wl->setContentsMargins(0, 0, 0, 0);
        wl->addWidget(add);
        wl->addStretch(1);
        column->addWidget(wrap);
    }
    return holder;
}

// Asks first, then removes the server from the one layer given; a dismissed or declined dialog
// changes nothing. The name is taken by value so that it lives in the coroutine across the wait.
Task<void> ProjectMcpSettingsPage::confirmRemove(int layer, QString name)
{
    co_await scope_.enter();
    const std::optional<ConfirmResult> answer =
        co_await AppConfirmDialog::show(this, I(QStringLiteral("Remove")), I(QStringLiteral("Remove the server from this layer?")),
                                        {.detail = name, .cancelLabel = I(QStringLiteral("Cancel")), .destructive = true});
    if (!answer || !answer->confirmed)
        co_return;
    const ConfigScope scope = ConfigScope(layer);
    // The page may have lost its store while the dialog was open, for example by a sign-out.
    // change() checks for that again and then drops the removal.
    change([scope, name](const McpConfigLoader& s) { s.removeServer(scope, name); });
}

} // namespace tallisk
