/*
 * Shows one marketplace plugin and carries out its install, update, enable, disable and uninstall,
 * asking for consent before code from a plugin folder is enabled. rebuild() reads the plugin's
 * catalog row and makes the widgets anew; their buttons and menu spawn coroutines in scope_. Those
 * coroutines change the stored state and then call reload(), whose invalidated catalog is watched
 * by the page and so leads back to rebuild(). The consent functions also work without the page:
 * pluginConsentLines() makes the text, askToRunPlugins() shows it and records the answer, and
 * consentingEnabledPluginsWriter() puts that question in front of a settings write.
 */
#include "app/settings/plugins/plugin_detail_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/settings/plugins/archive_progress_line.h"
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "platform/outside_text.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_removal.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtGui/QPainter>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QVBoxLayout>

#include <limits>

namespace tallisk {

namespace {

QString pdArg(const char* name)
{
    return QString::fromLatin1(name);
}

// A small rounded label on a light grey ground.
class PdChip : public QLabel {
public:
    PdChip(const QString& text, QRgb fill) : QLabel(text), fill_(fill)
    {
        // Catalog text goes into these chips, so markup in it has to appear as written and not be
        // rendered.
        setTextFormat(Qt::PlainText);
        SettingsTypography::apply(this, SettingsTextRole::labelMedium);
        setContentsMargins(10, 4, 10, 4);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(fill_));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
        // QLabel::paintEvent paints on this same widget, and Qt allows one active painter per
        // device, so this one ends first. The ground is drawn before the text, or it would cover
        // it.
        p.end();
        QLabel::paintEvent(e);
    }

private:
    QRgb fill_;
};

// The changes come by value so that the coroutine frame holds its own copy. The container is a
// plain pointer and must outlive the task.
Task<void> pdPersistEnabled(StateContainer* c, Json changes)
{
    applyEnabledPluginsChanges(*c, changes);
    co_return;
}

} // namespace

// The writer keeps only a pointer to the container, so it must not be called once the container is
// gone.
EnabledPluginsWriter userEnabledPluginsWriter(StateContainer& container)
{
    StateContainer* c = &container;
    return [c](Json changes) { return pdPersistEnabled(c, std::move(changes)); };
}

// Builds the text the user agrees to: the plugin id on the first line, then one block for each
// kind that has entries. The detail page reuses it for an installed plugin and drops the first
// line, so the id has to stay first.
QStringList pluginConsentLines(const QString& pluginId, const PluginComponentSummary& summary, const QHash<QString, QString>& bundleRuns)
{
    // Agents alone are enough to give a text, even when nothing in the folder runs code.
    if (!summary.runsCode() && summary.agents.isEmpty())
        return {};
    // What a plugin names is shown whole, one entry a line, with the characters that would hide
    // or reorder it and its line breaks made visible: every entry shown is an entry agreed to.
    const auto shown = [](const QString& text) { return displayText(OutsideText(text), OutsideLines::one, std::numeric_limits<qsizetype>::max()); };
    QStringList lines{shown(pluginId)};
    // Each kind with its count: a long list is all there, and the count says how long it is.
    const std::pair<const QStringList*, const char*> parts[] = {{&summary.hooks, "Hooks ({count}): {list}"},
                                                                {&summary.mcpServers, "MCP servers ({count}): {list}"},
                                                                {&summary.lspServers, "Language servers ({count}): {list}"},
                                                                {&summary.agents, "Agents ({count}): {list}"},
                                                                {&summary.commandGrants, "Commands and skills with hooks or allowed tools ({count}): {list}"}};
    // Two hooks "a" and "b" become, in English, "  Hooks (2): " followed by "a" and "b", each on
    // its own line indented by four spaces. Kinds without entries are left out, so no count of 0
    // appears.
    for (const auto& [list, label] : parts) {
        if (list->isEmpty())
            continue;
        QString entries;
        for (const QString& entry : *list) {
            entries += QStringLiteral("\n    ") + shown(entry);
            // A bundle is its file: what its manifest starts is shown under it.
            if (list == &summary.mcpServers && std::any_of(summary.bundleFiles.begin(), summary.bundleFiles.end(), [&](const auto& b) { return b.first == entry; })) {
                // The address comparison above picks out the MCP list, since the loop handles the
                // kinds alike. An entry missing from bundleRuns reads as an empty string here and
                // gets the same words as one whose text is empty.
                const QString runs = bundleRuns.value(entry);
                entries += QStringLiteral("\n      ")
                           + (runs.isEmpty() ? I(QStringLiteral("what it starts cannot be read"))
                                             : I(QStringLiteral("starts: {command}"), {{pdArg("command"), shown(runs)}}));
            }
        }
        lines << QStringLiteral("  ") + I(QString::fromLatin1(label), {{pdArg("count"), QString::number(list->size())}, {pdArg("list"), entries}});
    }
    return lines;
}

namespace {

// The consent: the whole list in a read-only view that scrolls, so nothing agreed to is cut off.
AppDialogRoute* pdOpenConsent(QWidget* context, const QString& list)
{
    // Returns as soon as the route is made, without waiting for the user. The caller awaits the
    // route's result, which is the bool given to close(): false for "Not now", true for "Enable".
    auto* view = new QPlainTextEdit;
    view->setObjectName(QStringLiteral("pluginConsentList"));
    view->setReadOnly(true);
    view->setPlainText(list);
    // Wrapping keeps a long command within the view's width, so reading it to its end needs no
    // sideways scrolling.
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setMinimumHeight(220);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* cancel = new AppActionButton(I(QStringLiteral("Not now")), AppActionKind::secondary);
    auto* confirm = new AppActionButton(I(QStringLiteral("Enable")), AppActionKind::primary);
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Allow these plugins to run?")),
                                      .subtitle = I(QStringLiteral("Once enabled, these run on this computer with your permissions:")),
                                      .children = {view},
                                      .actions = {cancel, AppDialogShell::hSpacer(8), confirm}});
    // The route is opened on the whole window of the context widget and not just on the page that
    // asked.
    auto* route = new AppDialogRoute(context->window(), shell);
    // The buttons live inside the route, so their actions never outlive it.
    cancel->onPressed([route] { route->close(false); });
    confirm->onPressed([route] { route->close(true); });
    return route;
}

} // namespace

// Works in three steps: a worker summarizes the installed folders, the dialog asks about them, and
// a worker records the answer. The arguments come by value, and the parent as a QPointer, because
// the caller's widget may be destroyed while a step is awaited.
Task<bool> askToRunPlugins(QPointer<QWidget> parent, QString userId, QStringList pluginIds)
{
    // Read on a worker: a bundle is listed by its hash, and one not hashed yet is read whole.
    struct Summary {
        QString id;
        PluginComponentSummary summary;
        QHash<QString, QString> bundleRuns;
        // The plain plugin id under which the answer is stored; id above is for display and may
        // have the folder added to it.
        QString recordAs;
    };
    using Summaries = QList<Summary>;
    // Captures copies, since it runs on another thread while the coroutine is suspended.
    std::function<Summaries()> summarize = [userId, pluginIds] {
        Summaries out;
        for (const QString& id : pluginIds) {
            // Each installation (the user's, a project's own version) by what its folder starts.
            const QStringList folders = InstalledPluginsManager::installPaths(userId, id);
            // An id with no installed folder adds no summary, so it is neither shown nor recorded.
            for (const QString& folder : folders) {
                // With one folder the plugin is shown as its bare id; with two or more each is
                // shown as "id (folder)", so the user can tell the installations apart. The last
                // field, recordAs, is left empty here and filled on the next line.
                Summary s{folders.size() > 1 ? id + QStringLiteral(" (") + folder + u')' : id, summarizePluginFolder(folder, id), {}};
                s.recordAs = id;
                for (const auto& [line, file] : s.summary.bundleFiles)
                    s.bundleRuns.insert(line, mcpbBundleRunsShown(file));
                out << s;
            }
        }
        return out;
    };
    const Summaries summaries = co_await onWorker<Summaries>(std::move(summarize));
    QStringList lines;
    QList<std::pair<QString, QStringList>> shown;
    for (const auto& [id, summary, bundleRuns, recordAs] : summaries) {
        // A folder that needs no consent adds no lines to the text, yet it is still put in the
        // list to be recorded.
        lines << pluginConsentLines(id, summary, bundleRuns);
        shown.append({recordAs, PluginConsent::runLines(summary)});
    }
    // Stays true when there is nothing to show: no dialog opens and the caller goes on.
    bool agreed = true;
    if (!lines.isEmpty()) {
        // From here only an explicit yes counts. If the parent widget was destroyed during the
        // summary, no dialog can open and the answer stays no.
        agreed = false;
        if (parent) {
            const QVariant answer = co_await appDialogResult(pdOpenConsent(parent, lines.join(u'\n')));
            // A dialog closed without an answer can give an invalid value, which counts as a
            // refusal.
            agreed = answer.isValid() && answer.toBool();
        }
    }
    // What was shown is what is agreed. A refusal is kept too, so that no other way of enabling
    // the plugin takes it as agreed.
    std::function<void()> recording = [userId, shown, agreed] {
        for (const auto& [id, runs] : shown)
            PluginConsent::record(userId, id, agreed ? runs : QStringList());
    };
    // Awaited, so that the answer is stored before the caller goes on to enable anything.
    co_await onWorker<void>(std::move(recording));
    co_return agreed;
}

// Returns true without a dialog when the user has answered for this plugin before and the
// installed version runs nothing beyond what was agreed. Otherwise the full question is put again,
// not just the added part. Both lookups run on a worker.
Task<bool> askToRunWhatAnUpdateAdded(QPointer<QWidget> parent, QString userId, QString pluginId)
{
    // A plugin the user never answered for is asked about too: its update is the first the user sees of it.
    std::function<bool()> unagreed = [userId, pluginId] {
        return !PluginConsent::answered(userId, pluginId) || !PluginConsent::unagreedForInstalled(userId, pluginId).isEmpty();
    };
    if (!co_await onWorker<bool>(std::move(unagreed)))
        co_return true;
    const QStringList ids{pluginId};
    co_return co_await askToRunPlugins(parent, userId, ids);
}

namespace {

// Puts the consent question before the write. Only entries set to true are asked about: for {"a":
// true, "b": false} the dialog covers "a" alone. A refusal drops the whole set, so "b" is not
// written either.
Task<void> pdConsentAndPersist(QPointer<QWidget> parent, StateContainer* c, QString userId, std::shared_ptr<bool> declined, Json changes)
{
    QStringList enabling;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        if (it->is_boolean() && it->get<bool>())
            enabling << QString::fromStdString(it.key());
    // With nothing to enable the id list is empty, so askToRunPlugins() finds no lines, opens no
    // dialog and returns true. Changes that only disable or remove therefore go straight through.
    if (!co_await askToRunPlugins(parent, userId, enabling)) {
        *declined = true;
        co_return;
    }
    // Reached after an await, so the container behind the raw pointer must still exist by then.
    applyEnabledPluginsChanges(*c, changes);
}

} // namespace

EnabledPluginsWriter consentingEnabledPluginsWriter(QWidget* parent, StateContainer& container, QString userId, std::shared_ptr<bool> declined)
{
    // The writer may be called long after this function returns. If the widget is gone by then,
    // the guard is null, and plugins that need consent count as refused.
    QPointer<QWidget> guard(parent);
    StateContainer* c = &container;
    return [guard, c, userId, declined](Json changes) { return pdConsentAndPersist(guard, c, userId, declined, std::move(changes)); };
}

// Tests for null and not for emptiness, so a kind holding an empty list still counts as declared.
// The order of the table is the order of the labels.
QStringList declaredPluginComponents(const PluginMarketplaceEntry& entry)
{
    QStringList out;
    const std::pair<const Json*, const char*> kinds[] = {{&entry.commands, "Slash commands"}, {&entry.skills, "Skills"},
                                                         {&entry.agents, "Subagents"},        {&entry.hooks, "Hooks"},
                                                         {&entry.mcpServers, "MCP servers"},  {&entry.outputStyles, "Output styles"}};
    for (const auto& [value, label] : kinds)
        if (!value->is_null())
            out << I(QString::fromLatin1(label));
    return out;
}

PluginDetailPage::PluginDetailPage(StateContainer& container, QString marketplaceName, QString pluginId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Plugins")), .maxWidth = 720}, parent), container_(container),
      marketplaceName_(std::move(marketplaceName)), pluginId_(std::move(pluginId))
{
    setObjectName(QStringLiteral("pluginDetailPage"));
    // The page is laid over another one, which would show through without a filled background.
    setAutoFillBackground(true);
    // Made before the first rebuild() below, which uses it without a null check.
    archiveLine_ = new ArchiveProgressLine(this);
    setLeave([this] { close(); });
    // It lies over the marketplace page and follows its size.
    if (parent) {
        // The filter reports later resizes only, so the present size is taken over at once as
        // well.
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
    setRebuild([this] { rebuild(); });
    // Changes of the catalog or the language go through scheduleRebuild(), while the constructor
    // calls rebuild() directly so that the page has content from the start.
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(marketplaceCatalogProvider(marketplaceName_), this, again);
    watchI18n(this, again);
    rebuild();
}

PluginDetailPage::~PluginDetailPage() = default;

// Only looks at the parent's resize and then hands every event to the base class, so the parent
// still gets its own events.
bool PluginDetailPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return SettingsScaffold::eventFilter(watched, event);
}

// Hides at once but leaves deletion to the event loop. uninstall() calls this from a coroutine
// spawned in scope_, which is a member of the page, so deleting directly would destroy both while
// they are still running.
void PluginDetailPage::close()
{
    hide();
    deleteLater();
}

// A read that throws and a user id that is absent both give an empty string. The actions check for
// that and return without doing anything.
QString PluginDetailPage::userId() const
{
    try {
        return container_.read(currentUserIdProvider).value().value_or(QString());
    } catch (...) {
        return {};
    }
}

// Returns a copy of the first row with this plugin's id, so the result stays valid when the
// catalog is read again or invalidated.
std::optional<MarketplaceCatalogRow> PluginDetailPage::item() const
{
    for (const MarketplaceCatalogRow& row : container_.read(marketplaceCatalogProvider(marketplaceName_)))
        if (row.pluginId == pluginId_)
            return row;
    return std::nullopt;
}

// Makes the title, actions and body from the current catalog row. Only archiveLine_ is carried
// over from one run to the next; the other widgets are new each time, so no pointer to them should
// be kept across a rebuild except through actions_.
void PluginDetailPage::rebuild()
{
    for (QWidget* a : actions_) {
        // Deletion waits for the event loop, so the old actions are hidden now or they would stand
        // beside the new ones until then.
        a->hide();
        a->deleteLater();
    }
    actions_.clear();
    const std::optional<MarketplaceCatalogRow> found = item();
    if (!found) {
        setTitle(I(QStringLiteral("Plugins")));
        setBody(new SettingsEmptyView(I(QStringLiteral("Plugin not found"))));
        return;
    }
    setBody(nullptr);
    // A copy, because the handlers below capture the row and run long after this function has
    // returned. The entry reference points into this copy.
    const MarketplaceCatalogRow row = *found;
    const PluginMarketplaceEntry& entry = row.entry;
    setTitle(entry.name);
    if (row.installed) {
        auto* state = SettingsTypography::plainLabel(row.enabled ? I(QStringLiteral("Enabled")) : I(QStringLiteral("Disabled")), SettingsTextRole::labelLarge,
                             row.enabled ? 0xFF22C55E : 0xFF94A3B8);
        state->setObjectName(QStringLiteral("pluginState"));
        state->setWordWrap(false);
        auto* menu = new AppPopupMenuButton({{.value = QStringLiteral("update"), .label = I(QStringLiteral("Update"))},
                                             {.value = QStringLiteral("toggle"),
                                              .label = row.enabled ? I(QStringLiteral("Disable")) : I(QStringLiteral("Enable"))},
                                             {.value = QStringLiteral("uninstall"), .label = I(QStringLiteral("Uninstall")), .danger = true}});
        menu->setObjectName(QStringLiteral("pluginDetailMenu"));
        // The captured row holds the state shown when the menu was built, so "toggle" does what
        // its label said even if the catalog changes while the menu is open.
        connect(menu, &AppPopupMenuButton::selected, this, [this, row](const QVariant& v) {
            const QString value = v.toString();
            if (value == u"update")
                scope_.spawn([this] { return update(); }, "plugin detail update");
            else if (value == u"toggle")
                scope_.spawn([this, row] { return toggle(row); }, "plugin detail toggle");
            else if (value == u"uninstall")
                scope_.spawn([this, row] { return uninstall(row); }, "plugin detail uninstall");
        });
        addAction(state);
        addAction(menu);
        // Qt does not show a child added to a parent already on screen by itself, so a rebuild of
        // a visible page needs these calls.
        state->show();
        menu->show();
        // Remembered so that the next rebuild() can remove them.
        actions_ = {state, menu};
    }

    // A prefix test, so "zh" and a regional form such as "zh-TW" both choose the Chinese
    // description.
    const bool chinese = I18n::locale().startsWith(QLatin1String("zh"));
    const QString description = localizedPluginDescription(entry.description, entry.descriptionZh, chinese);
    // Where it comes from and what it is.
    auto* meta = new QWidget;
    auto* metaColumn = new QVBoxLayout(meta);
    metaColumn->setContentsMargins(0, 0, 0, 0);
    metaColumn->setSpacing(10);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    int line = 0;
    // The row number advances only when a row is added. For an entry with an author but no
    // version, Source is row 0 and Author row 1, with no gap between them.
    const auto addRow = [&](const QString& label, const QString& value) {
        auto* l = SettingsTypography::plainLabel(label, SettingsTextRole::bodyMedium, AppColors::muted);
        l->setFixedWidth(72);
        grid->addWidget(l, line, 0, Qt::AlignTop);
        grid->addWidget(SettingsTypography::plainLabel(value, SettingsTextRole::bodyMedium), line, 1, Qt::AlignTop);
        ++line;
    };
    addRow(I(QStringLiteral("Source")), I(QStringLiteral("Marketplace ({name})"), {{pdArg("name"), marketplaceName_}}));
    if (entry.version)
        addRow(I(QStringLiteral("Version")), *entry.version);
    if (entry.author)
        addRow(I(QStringLiteral("Author")), entry.author->name);
    if (entry.license)
        addRow(I(QStringLiteral("License")), *entry.license);
    grid->setColumnStretch(1, 1);
    metaColumn->addLayout(grid);
    if (!description.isEmpty()) {
        // The chip class is used here for a whole paragraph, so its fixed size and narrow margins
        // are replaced; with the fixed policy kept, the box could not follow the card's width as
        // the text wraps.
        auto* box = new PdChip(description, 0xFFE2E8F0);
        box->setWordWrap(true);
        box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        box->setContentsMargins(12, 10, 12, 10);
        box->setObjectName(QStringLiteral("pluginDescription"));
        QPalette ink = box->palette();
        ink.setColor(QPalette::WindowText, QColor::fromRgba(AppColors::slate));
        box->setPalette(ink);
        metaColumn->addWidget(box);
    }
    if (!entry.dependencies.isEmpty())
        metaColumn->addWidget(SettingsTypography::plainLabel(I(QStringLiteral("Dependencies: {deps} (installed automatically)"),
                                       {{pdArg("deps"), IJoined(entry.dependencies, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}}),
                                     SettingsTextRole::bodySmall, AppColors::muted));
    auto* metaCard = new SettingsCard(meta);
    metaCard->setObjectName(QStringLiteral("pluginMeta"));

    // The component kinds the catalog declares.
    auto* comps = new QWidget;
    auto* compsColumn = new QVBoxLayout(comps);
    compsColumn->setContentsMargins(0, 0, 0, 0);
    compsColumn->setSpacing(10);
    compsColumn->addWidget(new SettingsSectionLabel(I(QStringLiteral("Components"))));
    const QStringList kinds = declaredPluginComponents(entry);
    // For an installed plugin an empty declaration needs no remark, because the folder's real
    // contents are listed further down.
    if (kinds.isEmpty()) {
        if (!row.installed)
            compsColumn->addWidget(SettingsTypography::plainLabel(I(QStringLiteral("Not declared in the manifest; discovered from the directory after install.")),
                                                                  SettingsTextRole::bodySmall, AppColors::muted));
    } else {
        auto* chips = new QHBoxLayout;
        chips->setSpacing(8);
        for (const QString& k : kinds)
            chips->addWidget(new PdChip(k, 0xFFE2E8F0));
        chips->addStretch(1);
        compsColumn->addLayout(chips);
    }
    // The path is looked up only for an installed plugin. One that is marked installed but has no
    // path found gets the general note in the else branch instead.
    if (const std::optional<QString> installed = row.installed ? InstalledPluginsManager::shownInstallPath(userId(), row.pluginId) : std::nullopt) {
        // What the folder really holds, whatever the catalog declared.
        const PluginComponentSummary summary = summarizePluginFolder(*installed, row.pluginId);
        // The same text as in the consent dialog, so the page and the question describe a folder
        // in the same way. Its first line, the plugin id, is dropped as the page is already about
        // that plugin; the check is needed because the list is empty when no consent is required.
        QStringList lines = pluginConsentLines(row.pluginId, summary);
        if (!lines.isEmpty())
            lines.removeFirst();
        if (!summary.commands.isEmpty())
            lines << QStringLiteral("  ") + I(QStringLiteral("Commands and skills: {list}"),
                                              {{pdArg("list"), IJoined(summary.commands, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}});
        for (const QString& line : lines) {
            // Trimming takes off the outer indentation only. Line breaks and indents inside a
            // block stay, so the entries still stand under their heading.
            QLabel* label = SettingsTypography::plainLabel(line.trimmed(), SettingsTextRole::bodySmall, AppColors::slate);
            label->setWordWrap(true);
            compsColumn->addWidget(label);
        }
    } else {
        // Hooks and MCP servers run as soon as the plugin is enabled; the folder may hold them
        // though the catalog does not say so.
        compsColumn->addWidget(SettingsTypography::plainLabel(I(QStringLiteral("Hooks, MCP servers and language servers in the plugin's folder run once "
                                                                   "it is enabled; they are listed for you to allow before that.")),
                                                              SettingsTextRole::bodySmall, AppColors::muted));
    }
    auto* compsCard = new SettingsCard(comps);
    compsCard->setObjectName(QStringLiteral("pluginComponents"));
    auto* gap = new QWidget;
    gap->setFixedHeight(12);
    QList<QWidget*> children{metaCard, gap, compsCard};
    if (!row.installed) {
        auto* gap2 = new QWidget;
        gap2->setFixedHeight(16);
        auto* installButton = new AppActionButton(I(QStringLiteral("Install")), AppActionKind::primary);
        installButton->setObjectName(QStringLiteral("pluginInstall"));
        // While an install runs, the rebuilt button shows it as loading and gets no press handler.
        // install() checks installing_ as well, for calls that do not come from this button.
        installButton->setLoading(installing_);
        if (!installing_)
            installButton->onPressed([this, row] { scope_.spawn([this, row] { return install(row); }, "plugin detail install"); });
        auto* bar = new QHBoxLayout;
        auto* holder = new QWidget;
        holder->setLayout(bar);
        bar->setContentsMargins(0, 0, 0, 0);
        bar->addWidget(installButton);
        bar->addStretch(1);
        children << gap2 << holder;
    }
    // An install's or an update's progress.
    children << archiveLine_->inNewHolder();
    // By now the progress line has moved out of its previous holder, so replacing the old children
    // does not take it with them.
    setChildren(children);
}

// Call this after the stored state has changed. It marks the manifest, the catalog and the plugin
// list as out of date and reloads the plugins; the page watches the catalog, so the new state
// reaches rebuild() from there.
void PluginDetailPage::reload()
{
    container_.invalidate(marketplaceManifestProvider(marketplaceName_));
    container_.invalidate(marketplaceCatalogProvider(marketplaceName_));
    container_.invalidate(pluginListProvider);
    reloadPlugins(container_);
}

Task<void> PluginDetailPage::install(MarketplaceCatalogRow row)
{
    co_await scope_.enter();
    const QString user = userId();
    // The flag is tested and set with no await in between, so a second call made while the first
    // is running returns here.
    if (user.isEmpty() || installing_)
        co_return;
    installing_ = true;
    // Lets the button change to its loading state while the work runs.
    scheduleRebuild();
    const ArchiveWatch watch = archiveLine_->start();
    try {
        // Shared with the writer below, which sets it when the user refuses. The result itself is
        // not what tells this function about the refusal.
        auto declined = std::make_shared<bool>(false);
        // Made before the await: the watch rides along with the task it is set around.
        Task<InstallFromMarketplaceResult> installing = currentArchiveWatch().withValue(watch, [&] {
            return MarketplaceOperations::installFromMarketplace(user, marketplaceName_, row.entry.name, currentEnabledPlugins(container_),
                                                                 consentingEnabledPluginsWriter(this, container_, user, declined));
        });
        const InstallFromMarketplaceResult result = co_await std::move(installing);
        // The download is over, so the line goes before the options prompt, which may stay open
        // for as long as the user likes. The finish() at the end is then a no-op.
        archiveLine_->finish(watch);
        reload();
        // The files are in place but the plugin was not enabled, so the result message and the
        // options prompt are skipped.
        if (*declined) {
            AppToast::show(this, I(QStringLiteral("{name} is installed but not enabled"), {{pdArg("name"), row.entry.name}}));
            installing_ = false;
            scheduleRebuild();
            co_return;
        }
        AppToast::show(this, result.message);
        // The options are looked up by the full id, the name and marketplace joined by "@", such
        // as "tool@market".
        co_await promptUnconfiguredPluginOptions(this, container_, row.entry.name + u'@' + marketplaceName_);
    } catch (const CancelledError&) {
        // Only a press of the line's Cancel button marks this watch as cancelled. Any other
        // cancellation is passed on and not reported as the user's choice.
        if (!watch.isCancelled())
            throw;
        AppToast::show(this, I(QStringLiteral("Cancelled. Nothing of {name} was kept."), {{pdArg("name"), row.entry.name}}));
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Install failed: {error}"), {{pdArg("error"), shownFailureText(std::current_exception())}}));
    }
    // Needed for the failed and the cancelled install, which leave the try block before its own
    // finish().
    archiveLine_->finish(watch);
    installing_ = false;
    scheduleRebuild();
}

// Brings the installed version up to date and then asks about anything it runs that was not agreed
// to. installing_ is not touched, since the Install button exists only for a plugin that is not
// installed.
Task<void> PluginDetailPage::update()
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    const ArchiveWatch watch = archiveLine_->start();
    try {
        Task<PluginUpdateResult> updating =
            currentArchiveWatch().withValue(watch, [&] { return MarketplaceOperations::updateInstalledPlugin(user, pluginId_); });
        const PluginUpdateResult result = co_await std::move(updating);
        // Takes the line down before the consent dialog may open, so Cancel is not offered for
        // work that is already done.
        archiveLine_->finish(watch);
        const bool agreed = co_await askToRunWhatAnUpdateAdded(this, user, pluginId_);
        reload();
        // A refusal does not undo the update: the new files stay, and the message says so.
        if (!agreed)
            AppToast::show(this, I(QStringLiteral("Updated. {name} starts nothing until you allow what it now runs."), {{pdArg("name"), pluginId_}}));
        else
            AppToast::show(this, result.alreadyUpToDate.value_or(false) ? I(QStringLiteral("Already up to date")) : I(QStringLiteral("Updated")));
    } catch (const CancelledError&) {
        if (!watch.isCancelled())
            throw;
        AppToast::show(this, I(QStringLiteral("Cancelled. {name} stays as it was."), {{pdArg("name"), pluginId_}}));
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Update failed: {error}"), {{pdArg("error"), shownFailureText(std::current_exception())}}));
    }
    archiveLine_->finish(watch);
}

// Switches the plugin to the opposite of the state in the given row, which is the one the user
// saw, and not of a state read afresh.
Task<void> PluginDetailPage::toggle(MarketplaceCatalogRow row)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    const QString projectId = container_.read(activeProjectIdProvider).value();
    // Finds the scope where the plugin is enabled now, so that disabling it is written to that
    // same place. If it is enabled nowhere, the write goes to the user scope.
    const std::optional<PluginScope> found = co_await findPluginEnabledScope(container_, user, projectId, pluginId_);
    const QStringList ids{pluginId_};
    // Only enabling asks; disabling goes straight to the write. After a refusal nothing is
    // written, but the page is still brought up to date.
    if (!row.enabled && !co_await askToRunPlugins(this, user, ids)) {
        reload();
        co_return;
    }
    co_await writePluginEnabled(container_, user, projectId, found.value_or(PluginScope::user), pluginId_, !row.enabled);
    reload();
    // The row still holds the old state, so a row that was enabled is reported as "Disabled".
    AppToast::show(this, row.enabled ? I(QStringLiteral("Disabled")) : I(QStringLiteral("Enabled")));
}

// Asks first, then removes the plugin, clears its entry in the enabled map and closes the page,
// which has nothing left to manage.
Task<void> PluginDetailPage::uninstall(MarketplaceCatalogRow row)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    // Built before the await: g++ 12 miscompiles braced options inside it.
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Uninstall this plugin? Its skills are removed from the chat."));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.destructive = true;
    const QString title = I(QStringLiteral("Uninstall {name}"), {{pdArg("name"), row.entry.name}});
    const QString confirm = I(QStringLiteral("Uninstall"));
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
    // No answer and an answer that does not confirm are treated alike: nothing is removed.
    if (!answer || !answer->confirmed)
        co_return;
    co_await uninstallPluginAndForget(container_, user, pluginId_, std::nullopt, std::nullopt);
    // The double braces make a JSON object with a single key, such as {"tool@market": null}, and
    // not an array.
    applyEnabledPluginsChanges(container_, Json{{pluginId_.toStdString(), nullptr}});
    reload();
    // The name comes from the row copy, so it is still there after reload() has invalidated the
    // catalog. The message is shown before close(), while the page it is attached to is still
    // visible.
    AppToast::show(this, I(QStringLiteral("{name} uninstalled"), {{pdArg("name"), row.entry.name}}));
    close();
}

} // namespace tallisk
