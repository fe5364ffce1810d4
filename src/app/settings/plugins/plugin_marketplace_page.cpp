/*
 * Shows a settings page of plugin marketplaces and carries out adding, refreshing, removing and
 * installing from it. The page draws from providers read through container_. A change in the
 * watched ones, a new query or a new tab schedules rebuild(), which replaces nearly all widgets
 * below the title. Presses spawn coroutines on scope_ that do the work, report by toast and call
 * reload() or invalidate a provider, so the next rebuild reads fresh data. installing_ and adding_
 * hold the work under way; it must be entered there before the work starts and taken out when it
 * ends, because rebuild() draws its loading buttons from them.
 */
#include "app/settings/plugins/plugin_marketplace_page.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/settings/plugins/archive_progress_line.h"
#include "app/settings/plugins/plugin_detail_page.h"
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_icons.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/marketplace_source.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_removal.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// Goes to keepTypedText() in openAddDialog(). The plugin options dialog uses a kind of its own,
// which keeps the two sorts of typed text apart.
const TypedTextKind marketplaceSourceText("plugin-marketplace-source");
} // namespace

namespace {

// Names a placeholder of a translated message: pmArg("name") fills {name}. The names are plain
// ASCII literals, so Latin-1 decoding reproduces them exactly.
QString pmArg(const char* name)
{
    return QString::fromLatin1(name);
}

// A prefix test, so "zh", "zh-CN" and "zh_TW" all count as Chinese. The result decides which of a
// plugin's or marketplace's two descriptions is shown and searched.
bool pmChinese()
{
    return I18n::locale().startsWith(QLatin1String("zh"));
}

QLabel* pmGrey(const QString& text, SettingsTextRole role = SettingsTextRole::bodySmall)
{
    return SettingsTypography::plainLabel(text, role, AppColors::muted);
}

// Empties a layout down to its nested layouts. Widgets belong to the parent widget and not to the
// layout, so deleting the items alone would leave them on screen. Anything that must survive has
// to be taken out of the layout before this call.
void pmClearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater() acts only when control is back in the event loop. Without hiding, the
            // old widget would stay visible over its replacement until then.
            w->hide();
            w->deleteLater();
        }
        // For a nested layout, the item is the layout itself. Its widgets must be dealt with here,
        // before the delete below destroys the layout and with it the way to reach them.
        if (QLayout* inner = item->layout())
            pmClearLayout(inner);
        delete item;
    }
}

// One plugin of the catalog: icon, name and description, installed mark or "Install", chevron.
class PmPluginRow : public SettingsNavRowBase {
public:
    // An empty onInstall leaves the button without a handler; the page passes one for a plugin
    // whose installation is already running, where the button shows its loading state instead. For
    // an installed plugin onInstall is ignored, as there is no button.
    PmPluginRow(const MarketplaceCatalogRow& item, const QString& description, bool installing, std::function<void()> onInstall)
    {
        setObjectName(QStringLiteral("marketplacePlugin:") + item.pluginId);
        setInsets(QMargins(0, 10, 0, 10));
        QHBoxLayout* row = contentLayout();
        row->setSpacing(12);
        row->addWidget(new SettingsIconView(SettingsIcon::puzzle, 20, QColor::fromRgba(AppColors::muted)), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new AppElidedLabel;
        name->setObjectName(QStringLiteral("pluginName"));
        name->setText(item.entry.name);
        name->setFont(SettingsTypography::font(SettingsTextRole::bodyLarge, font()));
        texts->addWidget(name);
        // Without a description the second label is left out altogether, so the name does not sit
        // above an empty line.
        if (!description.isEmpty()) {
            auto* d = new AppElidedLabel;
            d->setText(description);
            d->setTextColor(QColor::fromRgba(AppColors::muted));
            d->setFont(SettingsTypography::font(SettingsTextRole::bodySmall, font()));
            texts->addWidget(d);
        }
        row->addLayout(texts, 1);
        if (item.installed) {
            // The first colour marks an enabled plugin, the second one that is installed but
            // disabled. fromRgba() reads the alpha from the top byte, so 0xFF makes both opaque.
            auto* mark = new SettingsIconView(SettingsIcon::checkCircle, 18, QColor::fromRgba(item.enabled ? 0xFF22C55E : 0xFF94A3B8));
            mark->setObjectName(QStringLiteral("installedMark"));
            row->addWidget(mark, 0, Qt::AlignVCenter);
        } else {
            install_ = new AppActionButton(I(QStringLiteral("Install")), AppActionKind::secondary);
            install_->setObjectName(QStringLiteral("marketplaceInstall"));
            install_->setLoading(installing);
            if (onInstall)
                install_->onPressed(std::move(onInstall));
            row->addWidget(install_, 0, Qt::AlignVCenter);
        }
        row->addWidget(new SettingsIconView(SettingsIcon::chevronRight, 18, QColor::fromRgba(AppColors::muted)), 0, Qt::AlignVCenter);
    }
    // Stays null for an installed plugin, whose row carries the mark instead of a button.
    AppActionButton* install_ = nullptr;
};

} // namespace

// Creates the parts that outlive a rebuild (holder, search field, progress line) and then fills
// the holder. The closing rebuild() uses all three, so they must exist before it runs.
PluginMarketplacePage::PluginMarketplacePage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Plugin marketplace"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("pluginMarketplacePage"));
    setProperty("routeTitle", QStringLiteral("PluginMarketplacePage"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(10);
    listHolder_ = new QWidget;
    auto* holderLayout = new QVBoxLayout(listHolder_);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->setSpacing(10);
    // The search field lives across rebuilds, so typing keeps its focus.
    search_ = new AppTextField({.hint = I(QStringLiteral("Search plugins…")), .maxLines = 1});
    search_->setObjectName(QStringLiteral("marketplaceSearch"));
    search_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Each edit goes through setQuery(), which drops edits that leave the effective query
    // unchanged.
    connect(search_, &AppTextField::changed, this, [this](const QString& text) { setQuery(text); });
    archiveLine_ = new ArchiveProgressLine(listHolder_);
    column->addWidget(listHolder_, 1);
    setBody(body);
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    // This watch lasts as long as the page. The one on the catalog changes with the chosen tab and
    // is therefore set up in rebuild().
    container_.watch(knownMarketplacesProvider, this, again);
    watchI18n(this, again);
    rebuild();
}

PluginMarketplacePage::~PluginMarketplacePage() = default;

// Gives an empty string both when nobody is signed in and when the provider's value cannot be
// read. The tasks below test isEmpty() and do nothing in that case.
QString PluginMarketplacePage::userId() const
{
    try {
        return container_.read(currentUserIdProvider).value().value_or(QString());
    } catch (...) {
        return {};
    }
}

// The chosen name is returned without checking that it is still in the known list, so code that
// removes a marketplace has to reset selected_. With nothing chosen and an empty list there is no
// current marketplace, and callers must handle nullopt.
std::optional<QString> PluginMarketplacePage::current() const
{
    if (selected_)
        return selected_;
    const QList<KnownMarketplaceRow>& known = container_.read(knownMarketplacesProvider);
    if (known.isEmpty())
        return std::nullopt;
    return known.first().name;
}

// Passing nullopt drops the choice, and current() falls back to the first known marketplace.
void PluginMarketplacePage::select(const std::optional<QString>& name)
{
    selected_ = name;
    scheduleRebuild();
}

// Stores the query trimmed and in lower case, the form shownItems() compares with. Typing "Git"
// and then a space gives "git" both times, so the second edit returns early and costs no rebuild.
void PluginMarketplacePage::setQuery(const QString& text)
{
    const QString q = text.trimmed().toLower();
    if (q == query_)
        return;
    query_ = q;
    scheduleRebuild();
}

// Keeps the catalog's order and lets a row through when the query occurs in its name or
// description. An empty query keeps the whole catalog; no current marketplace gives an empty list.
QList<MarketplaceCatalogRow> PluginMarketplacePage::shownItems() const
{
    const std::optional<QString> name = current();
    if (!name)
        return {};
    const bool chinese = pmChinese();
    QList<MarketplaceCatalogRow> out;
    for (const MarketplaceCatalogRow& row : container_.read(marketplaceCatalogProvider(*name))) {
        if (!query_.isEmpty()) {
            // The search looks at the description in the language on display, so a match is found
            // in text the user is shown. Only the row's side is lowered here, since query_ already
            // is.
            const QString description = localizedPluginDescription(row.entry.description, row.entry.descriptionZh, chinese).toLower();
            if (!row.entry.name.toLower().contains(query_) && !description.contains(query_))
                continue;
        }
        out << row;
    }
    return out;
}

// Applies the same isPresetAdded() test as the chips in tabBar(), so both offer the same presets.
// The rows are first copied into a KnownMarketplaces because the test takes that type.
QList<QString> PluginMarketplacePage::offeredPresetNames() const
{
    KnownMarketplaces known;
    for (const KnownMarketplaceRow& row : container_.read(knownMarketplacesProvider))
        known.append({row.name, row.entry});
    QList<QString> out;
    for (const MarketplacePreset& preset : marketplacePresets())
        if (!isPresetAdded(preset, known))
            out << preset.displayName;
    return out;
}

// Returns nullopt, which differs from false, when there is no current marketplace or its name is
// not among the known rows. tabBar() then leaves the auto-update entry out of the menu instead of
// showing it unticked.
std::optional<bool> PluginMarketplacePage::selectedAutoUpdate(const QList<KnownMarketplaceRow>& known) const
{
    const std::optional<QString> name = current();
    if (!name)
        return std::nullopt;
    for (const KnownMarketplaceRow& row : known)
        if (row.name == *name)
            return isKnownMarketplaceAutoUpdate(row.name, row.entry);
    return std::nullopt;
}

// Builds the bar afresh for each rebuild, so the chips and the menu can capture the state of that
// moment by value. From left to right it holds the known marketplaces, the presets not added yet,
// the "+" button and, outside the scrolling part, the menu. The caller puts the returned widget
// into a layout, which gives it a parent.
QWidget* PluginMarketplacePage::tabBar(const QList<KnownMarketplaceRow>& known)
{
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("marketplaceTabs"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* strip = new QWidget;
    auto* chips = new QHBoxLayout(strip);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(8);
    const std::optional<QString> cur = current();
    for (const KnownMarketplaceRow& m : known) {
        const bool on = cur && *cur == m.name;
        auto* chip = new AppActionButton(m.name, on ? AppActionKind::primary : AppActionKind::secondary);
        chip->setObjectName(QStringLiteral("marketplaceTab:") + m.name);
        chip->setCheckable(true);
        chip->setChecked(on);
        // Copied because m refers into the caller's list, which is gone by the time the chip is
        // pressed.
        const QString name = m.name;
        chip->onPressed([this, name] { select(name); });
        chips->addWidget(chip);
    }
    KnownMarketplaces knownList;
    for (const KnownMarketplaceRow& m : known)
        knownList.append({m.name, m.entry});
    for (const MarketplacePreset& preset : marketplacePresets()) {
        if (isPresetAdded(preset, knownList))
            continue;
        // The URL serves both as the input of addMarketplace() and as its key in adding_. That is
        // how the chip finds out that its own preset is being added.
        const QString url = preset.url;
        auto* chip = new AppActionButton(QStringLiteral("+ ") + I(preset.displayName), AppActionKind::secondary);
        chip->setObjectName(QStringLiteral("marketplacePreset:") + preset.displayName);
        const bool busy = adding_.contains(url);
        chip->setLoading(busy);
        // A chip whose preset is being added gets no handler, so pressing it again starts nothing.
        if (!busy)
            chip->onPressed([this, url] { scope_.spawn([this, url] { return addMarketplace(url); }, "add preset marketplace"); });
        chips->addWidget(chip);
    }
    // Passing nullopt makes addMarketplace() ask for the source in its dialog, where a preset chip
    // passes its URL.
    auto* add = new SettingsIconActionButton(I(QStringLiteral("Add plugin marketplace")), SettingsIcon::none,
                                             [this] { scope_.spawn([this] { return addMarketplace(std::nullopt); }, "add marketplace"); });
    add->setObjectName(QStringLiteral("marketplaceAdd"));
    auto* plus = plainLabel(QStringLiteral("+"), add);
    plus->setAlignment(Qt::AlignCenter);
    // The "+" is a child label placed by hand over the button, not by a layout, so its size and
    // position have to be given here.
    plus->setGeometry(0, 0, 32, 32);
    // Lets clicks fall through to the button beneath; otherwise the label would take them and the
    // button would never be pressed.
    plus->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont pf = plus->font();
    pf.setPixelSize(20);
    plus->setFont(pf);
    chips->addWidget(add);
    // The stretch takes up the spare width, so a few chips stay together on the left when the
    // strip is wider than they need.
    chips->addStretch(1);
    auto* scroller = new QScrollArea;
    scroller->setWidget(strip);
    scroller->setWidgetResizable(true);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Adds 12 pixels to the strip's own height as room for the horizontal bar that appears when
    // the chips overflow: a strip of 32 gives a scroller of 44. The vertical bar is off, so a
    // lower height would cut the chips off.
    scroller->setFixedHeight(strip->sizeHint().height() + 12);
    scroller->viewport()->setAutoFillBackground(false);
    row->addWidget(scroller, 1);

    const std::optional<bool> autoUpdate = selectedAutoUpdate(known);
    QList<AppPopupMenuOption> options{{.value = QStringLiteral("refresh"), .label = I(QStringLiteral("Refresh marketplace"))}};
    // Offered only when the current marketplace has a known row, since there is no setting to show
    // or flip otherwise.
    if (autoUpdate)
        options.append(AppPopupMenuOption{.value = QStringLiteral("autoupdate"), .label = I(QStringLiteral("Auto-update on startup")), .checked = *autoUpdate});
    options.append(AppPopupMenuOption{.value = QStringLiteral("remove"), .label = I(QStringLiteral("Remove marketplace")), .danger = true});
    auto* menu = new AppPopupMenuButton(options);
    menu->setObjectName(QStringLiteral("marketplaceMenu"));
    // Name and setting are captured as they were when this bar was built, so a choice acts on the
    // marketplace the menu was shown for. The auto-update entry sends the opposite of what it
    // displayed: shown ticked, it asks for false.
    connect(menu, &AppPopupMenuButton::selected, this, [this, cur, autoUpdate](const QVariant& v) {
        if (!cur)
            return;
        const QString value = v.toString();
        const QString name = *cur;
        if (value == u"refresh")
            scope_.spawn([this, name] { return refreshMarketplace(name); }, "refresh marketplace");
        else if (value == u"remove")
            scope_.spawn([this, name] { return confirmAndRemoveMarketplace(name); }, "remove marketplace");
        else if (value == u"autoupdate" && autoUpdate)
            scope_.spawn([this, name, on = !*autoUpdate] { return toggleAutoUpdate(name, on); }, "marketplace auto-update");
    });
    row->addWidget(menu, 0, Qt::AlignVCenter);
    return bar;
}

// A change of the list (here, or the start-up's auto-update) set an unreadable file aside: said
// once the page can show it, after the change's own message.
void PluginMarketplacePage::tellSetAsideFiles()
{
    // Returning before the take leaves the notices where they are. showEvent() calls again once
    // the page is visible.
    if (!isVisible())
        return;
    // Each file gets its own toast, with the path in the platform's notation, such as backslashes
    // on Windows.
    for (const QString& aside : KnownMarketplacesFile::takeSetAsideFiles(userId()))
        AppToast::show(this, I(QStringLiteral("The list of added marketplaces could not be read, so it was set aside as {path} and a new list "
                                              "was started. Marketplaces in it can be added again."),
                               {{pmArg("path"), QDir::toNativeSeparators(aside)}}));
}

// Qt has already marked the widget visible when this event arrives, so the visibility test in
// tellSetAsideFiles() passes here.
void PluginMarketplacePage::showEvent(QShowEvent* event)
{
    SettingsScaffold::showEvent(event);
    tellSetAsideFiles();
}

// Takes out the widgets that persist, deletes the rest and adds everything again from top to
// bottom: tabs, progress line, description, search field, then either a message or the plugin
// list. It reads all its data anew, so callers change the state and schedule a rebuild but do not
// touch the widgets.
void PluginMarketplacePage::rebuild()
{
    // Set again each time because a change of language also comes through here.
    setTitle(I(QStringLiteral("Plugin marketplace")));
    tellSetAsideFiles();
    auto* layout = static_cast<QVBoxLayout*>(listHolder_->layout());
    // The search field is kept: it is taken out before the rest goes.
    layout->removeWidget(search_);
    // The progress line must leave the layout too. pmClearLayout() would otherwise delete it while
    // a running task still reports through archiveLine_.
    layout->removeWidget(archiveLine_);
    pmClearLayout(layout);
    const QList<KnownMarketplaceRow> known = container_.read(knownMarketplacesProvider);
    const std::optional<QString> cur = current();
    // One watch, on the catalog shown.
    if (cur != watchedName_) {
        // The watch is tied to this helper object, so deleting it ends the watch on the previous
        // catalog. The pointer is null the first time, which delete accepts.
        delete catalogWatch_;
        watchedName_ = cur;
        // With no marketplace left, no new watch is set; the page-long watch on the known list
        // brings the next rebuild.
        if (cur) {
            catalogWatch_ = new QObject(this);
            container_.watch(marketplaceCatalogProvider(*cur), catalogWatch_, [this] { scheduleRebuild(); });
        }
    }
    // Widgets put into a shown holder stay hidden until shown.
    const auto add = [layout](QWidget* w, int stretch = 0) {
        layout->addWidget(w, stretch);
        w->show();
    };
    add(tabBar(known));
    // Kept across rebuilds, shown by its own work.
    layout->addWidget(archiveLine_);
    // The description needs three things in turn: a current marketplace, a manifest that could be
    // read, and a text that is not empty in the chosen language. If one is lacking, the label is
    // left out and the rest of the page follows as usual.
    if (cur)
        if (const std::optional<PluginMarketplace>& catalog = container_.read(marketplaceManifestProvider(*cur)))
            if (const QString d = localizedPluginDescription(catalog->description, catalog->descriptionZh, pmChinese()); !d.isEmpty()) {
                auto* description = pmGrey(d, SettingsTextRole::bodyMedium);
                description->setObjectName(QStringLiteral("marketplaceDescription"));
                add(description);
            }
    add(search_);
    if (!cur) {
        add(new SettingsEmptyView(
            I(QStringLiteral("No plugin marketplace added yet. Press \"+\" above to add one (owner/repo, a git URL, https JSON/zip, or a local "
                             "path)."))));
        layout->addStretch(1);
        return;
    }
    const QList<MarketplaceCatalogRow> items = shownItems();
    // Covers both a query that matches nothing and a catalog without plugins.
    if (items.isEmpty()) {
        add(new SettingsEmptyView(I(QStringLiteral("No matching plugins"))));
        layout->addStretch(1);
        return;
    }
    // A plain copy for the row handlers, which run long after cur has gone out of scope.
    const QString marketplace = *cur;
    const bool chinese = pmChinese();
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("marketplacePlugins"));
    for (const MarketplaceCatalogRow& item : items) {
        const bool busy = installing_.contains(item.pluginId);
        // Stays empty for a plugin that is installed or being installed, and PmPluginRow then
        // attaches no handler. Otherwise the handler takes a copy of the row, since items does not
        // outlive this call.
        std::function<void()> onInstall;
        if (!item.installed && !busy)
            onInstall = [this, marketplace, item] { scope_.spawn([this, marketplace, item] { return install(marketplace, item); }, "marketplace install"); };
        auto* row = new PmPluginRow(item, localizedPluginDescription(item.entry.description, item.entry.descriptionZh, chinese), busy, onInstall);
        const QString id = item.pluginId;
        row->setOnTap([this, marketplace, id] { openDetail(marketplace, id); });
        group->addRow(row);
    }
    // Only the plugin rows scroll. The tabs and the search field are outside this area and stay in
    // place, and the stretch of 1 below gives the list the remaining height.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("marketplaceList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    innerColumn->addWidget(group);
    // Holds a short list at the top instead of letting the group spread over the whole height.
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    scroll->viewport()->setAutoFillBackground(false);
    // Must come after setWidget(), which turns the background fill of its widget on. With both
    // fills off, the page's own background shows through.
    inner->setAutoFillBackground(false);
    add(scroll, 1);
}

// Marks the data that a change may have touched as stale and schedules a rebuild. Without a name
// it uses the chosen tab, and with neither it leaves the manifests and catalogs alone. Installing
// and removing alter the installed plugins as well, so the plugin list is refreshed in each case.
void PluginMarketplacePage::reload(const std::optional<QString>& marketplaceName)
{
    container_.invalidate(knownMarketplacesProvider);
    if (const std::optional<QString> name = marketplaceName ? marketplaceName : selected_) {
        container_.invalidate(marketplaceManifestProvider(*name));
        container_.invalidate(marketplaceCatalogProvider(*name));
    }
    container_.invalidate(pluginListProvider);
    reloadPlugins(container_);
    scheduleRebuild();
}

// The page is a child of this one, so it is destroyed with it at the latest. It is raised above
// its siblings and given the keyboard focus; the returned pointer does not pass ownership.
PluginDetailPage* PluginMarketplacePage::openDetail(const QString& marketplaceName, const QString& pluginId)
{
    auto* page = new PluginDetailPage(container_, marketplaceName, pluginId, this);
    page->show();
    page->raise();
    page->setFocus();
    return page;
}

// Installs one plugin, then asks for the options it still needs. The arguments are taken by value
// because the coroutine goes on after the caller's own objects may be gone.
Task<void> PluginMarketplacePage::install(QString marketplaceName, MarketplaceCatalogRow item)
{
    co_await scope_.enter();
    const QString user = userId();
    // The button can be pressed again before the rebuild removes its handler, so the running state
    // is checked here as well. No await lies between this test and the insert below, so a second
    // task for the same plugin cannot slip in between.
    if (user.isEmpty() || installing_.contains(item.pluginId))
        co_return;
    installing_.insert(item.pluginId);
    scheduleRebuild();
    const ArchiveWatch watch = archiveLine_->start();
    try {
        // Shared with the writer, which may set it while the installation runs. It is read after
        // the await to tell "installed" from "installed but not enabled".
        auto declined = std::make_shared<bool>(false);
        // Made before the await: the watch rides along with the task it is set around.
        Task<InstallFromMarketplaceResult> installing = currentArchiveWatch().withValue(watch, [&] {
            return MarketplaceOperations::installFromMarketplace(user, marketplaceName, item.entry.name, currentEnabledPlugins(container_),
                                                                 consentingEnabledPluginsWriter(this, container_, user, declined));
        });
        const InstallFromMarketplaceResult result = co_await std::move(installing);
        // Ends the progress line before the toast and the option dialogs, which may stay open for
        // long. The call at the end serves the failing paths, so on success finish() is called
        // twice for the same watch.
        archiveLine_->finish(watch);
        reload(marketplaceName);
        if (*declined) {
            AppToast::show(this, I(QStringLiteral("{name} is installed but not enabled"), {{pmArg("name"), item.entry.name}}));
            // This early return skips the clean-up at the end of the function, so it has to clear
            // the mark itself.
            installing_.remove(item.pluginId);
            scheduleRebuild();
            co_return;
        }
        AppToast::show(this, result.message);
        // The id is joined as name@marketplace: plugin "lint" from "acme" becomes "lint@acme". The
        // await lasts until the user has dealt with the dialogs.
        co_await promptUnconfiguredPluginOptions(this, container_, item.entry.name + u'@' + marketplaceName);
    } catch (const CancelledError&) {
        // Two things can end the task with CancelledError. If the watch was cancelled, the user
        // stopped this download and is told so; otherwise the task itself is being cancelled and
        // the error must travel on.
        if (!watch.isCancelled())
            throw;
        AppToast::show(this, I(QStringLiteral("Cancelled. Nothing of {name} was kept."), {{pmArg("name"), item.entry.name}}));
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Install failed: {error}"), {{pmArg("error"), shownFailureText(std::current_exception())}}));
    }
    // Reached after success as well as after a caught failure, so the row does not stay in its
    // loading state.
    archiveLine_->finish(watch);
    installing_.remove(item.pluginId);
    scheduleRebuild();
}

// Builds the dialog and returns its route without waiting; addMarketplace() awaits the result.
// "Add" and Enter close it with the text, while Cancel closes it with no value, which the caller
// recognises by an invalid QVariant.
AppDialogRoute* PluginMarketplacePage::openAddDialog(QWidget* context)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* field = new AppTextField({.maxLines = 1, .autofocus = true});
    field->setObjectName(QStringLiteral("marketplaceInput"));
    column->addWidget(field);
    // Composed from separately translated pieces. The SSH form and the sample URLs stand outside
    // I(), so a translation cannot alter them.
    const QString help = IComposed([]() -> QString {
        return I(QStringLiteral("Accepted:")) + QStringLiteral("\n  · ") + I(QStringLiteral("owner/repo (GitHub shorthand)"))
            + QStringLiteral("\n  · git@host:owner/repo.git") + I(QStringLiteral(" (SSH)")) + QStringLiteral("\n  · https://host/path/marketplace.json")
            + I(QStringLiteral(" (URL)")) + QStringLiteral("\n  · https://host/path/marketplace.zip") + I(QStringLiteral(" (ZIP archive)"))
            + QStringLiteral("\n  · ") + I(QStringLiteral("./path or /abs/path (local directory or marketplace.json)"));
    });
    auto* helpLabel = pmGrey(help);
    helpLabel->setObjectName(QStringLiteral("marketplaceHelp"));
    helpLabel->setText(help);
    SettingsTypography::apply(helpLabel, SettingsTextRole::bodySmall);
    column->addWidget(helpLabel);
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    auto* add = new AppActionButton(I(QStringLiteral("Add")), AppActionKind::primary);
    add->setObjectName(QStringLiteral("marketplaceAddConfirm"));
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Add plugin marketplace")), .body = body, .actions = {cancel, AppDialogShell::hSpacer(8), add}});
    // Attached to the top-level window of the context and not to the context itself.
    auto* route = new AppDialogRoute(context->window(), shell);
    keepTypedText(route, marketplaceSourceText);
    cancel->onPressed([route] { route->close(); });
    add->onPressed([route, field] { route->close(field->text()); });
    // With the route as context object, Qt drops the connection when the route is destroyed, so
    // the lambda cannot run on a dead pointer.
    QObject::connect(field, &AppTextField::submitted, route, [route](const QString& text) { route->close(text); });
    return route;
}

// Adds a marketplace from a given source, or from one asked for in the dialog. When the catalog's
// name is already taken, it asks whether to replace the other marketplace and tries once more.
Task<void> PluginMarketplacePage::addMarketplace(std::optional<QString> input)
{
    co_await scope_.enter();
    if (input && adding_.contains(*input))
        co_return;
    if (!input) {
        // Suspends until the dialog closes. A cancelled dialog leaves input empty, and the next
        // test ends the task quietly.
        const QVariant v = co_await appDialogResult(openAddDialog(this));
        if (v.isValid())
            input = v.toString();
    }
    // Tests adding_ again because another task may have begun on the same source while the dialog
    // was open. Text of blanks alone counts as no input.
    if (!input || input->trimmed().isEmpty() || adding_.contains(*input))
        co_return;
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    // One string in three roles: the mark in adding_, the source to add and the name used in
    // messages while the catalog's own name is unknown.
    const QString key = *input;
    adding_.insert(key);
    scheduleRebuild();
    // A catalog that calls itself like a marketplace added from elsewhere replaces it only when
    // the user says so: its plugins would update from the newcomer.
    bool replaceTaken = false;
    const ArchiveWatch watch = archiveLine_->start();
    // The first pass runs with replaceTaken false. If the name is taken and the user agrees, the
    // flag turns true and a second pass replaces the other marketplace. Success, failure, a
    // cancelled download or a refusal ends the loop sooner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Declared inside the loop so that it starts empty on each pass; a value afterwards means
        // this pass met a taken name.
        std::optional<QString> taken;
        try {
            Task<AddMarketplaceResult> adding =
                currentArchiveWatch().withValue(watch, [&] { return addMarketplaceAndForgetReplaced(container_, user, key, replaceTaken); });
            const AddMarketplaceResult added = co_await std::move(adding);
            archiveLine_->finish(watch);
            // Takes the new name explicitly because selected_ still holds the former tab at this
            // point. The next line switches the tab, so the newcomer is the one shown.
            reload(added.name);
            selected_ = added.name;
            AppToast::show(this, ICount(added.pluginCount, QStringLiteral("Added marketplace {name} (1 plugin)"), QStringLiteral("Added marketplace {name} ({count} plugins)"),
                                        {{pmArg("name"), added.name}}));
        } catch (const CancelledError&) {
            if (!watch.isCancelled())
                throw;
            AppToast::show(this, I(QStringLiteral("Cancelled. Nothing of {name} was kept."), {{pmArg("name"), key}}));
        } catch (const MarketplaceNameTakenError& e) {
            // Only noted here: C++ does not allow co_await inside a catch block, so the question
            // to the user follows after it.
            taken = e.name;
        } catch (...) {
            AppToast::show(this, I(QStringLiteral("Could not add the marketplace: {error}"), {{pmArg("error"), shownFailureText(std::current_exception())}}));
        }
        // Leaves when nothing was taken, which covers success and the failures already reported.
        // The second half prevents asking again once replacing has been agreed to.
        if (!taken || replaceTaken)
            break;
        AppConfirmDialog::Options options;
        options.detail = I(QStringLiteral("A marketplace named {name} is already added from another source. Replacing it makes its plugins "
                                          "update from {source}."),
                           {{pmArg("name"), *taken}, {pmArg("source"), key}});
        options.cancelLabel = I(QStringLiteral("Cancel"));
        options.destructive = true;
        const QString title = I(QStringLiteral("Replace marketplace {name}?"), {{pmArg("name"), *taken}});
        const QString confirm = I(QStringLiteral("Replace"));
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
        // Closing the dialog without an answer counts as a refusal, and the existing marketplace
        // stays.
        if (!answer || !answer->confirmed)
            break;
        replaceTaken = true;
    }
    archiveLine_->finish(watch);
    adding_.remove(key);
    scheduleRebuild();
}

// Fetches one marketplace's catalog again under the progress line. Only success calls reload();
// after a failure or a cancel the page keeps showing what it had.
Task<void> PluginMarketplacePage::refreshMarketplace(QString name)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    const ArchiveWatch watch = archiveLine_->start();
    try {
        Task<PluginMarketplace> refreshing =
            currentArchiveWatch().withValue(watch, [&] { return MarketplaceOperations::refreshMarketplace(user, name); });
        const PluginMarketplace catalog = co_await std::move(refreshing);
        archiveLine_->finish(watch);
        reload(name);
        AppToast::show(this, ICount(qint64(catalog.plugins.size()), QStringLiteral("Refreshed {name} (1 plugin)"), QStringLiteral("Refreshed {name} ({count} plugins)"),
                                    {{pmArg("name"), name}}));
    } catch (const CancelledError&) {
        // As in install(): a cancel on the progress line is reported, while any other cancellation
        // is passed on.
        if (!watch.isCancelled())
            throw;
        AppToast::show(this, I(QStringLiteral("Refresh cancelled. {name} is as it was."), {{pmArg("name"), name}}));
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Refresh failed: {error}"), {{pmArg("error"), shownFailureText(std::current_exception())}}));
    }
    archiveLine_->finish(watch);
}

// Saves the flag on a worker, whose lambda holds copies and does not touch the page.
Task<void> PluginMarketplacePage::toggleAutoUpdate(QString name, bool on)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    try {
        // The write ends in an fsync; the page's loop must not wait for it.
        Task<void> saving = onWorker<void>([user, name, on] { KnownMarketplacesFile::setMarketplaceAutoUpdate(user, name, on); });
        co_await std::move(saving);
        // Runs only after the write has succeeded. The page watches this provider, so invalidating
        // it also leads to the rebuild that updates the tick in the menu.
        container_.invalidate(knownMarketplacesProvider);
    } catch (const CancelledError&) {
        // Has to precede the general handler, which would otherwise present a cancelled task as a
        // failed save.
        throw;
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Could not save the setting: {error}"), {{pmArg("error"), shownFailureText(std::current_exception())}}));
    }
}

// Asks first and then removes the marketplace together with its plugins. Nothing is changed before
// the user confirms.
Task<void> PluginMarketplacePage::confirmAndRemoveMarketplace(QString name)
{
    co_await scope_.enter();
    // Built before the await: g++ 12 miscompiles braced options inside it.
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Every plugin in this marketplace is disabled and uninstalled, then the marketplace is removed."));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.destructive = true;
    const QString title = I(QStringLiteral("Remove marketplace {name}"), {{pmArg("name"), name}});
    const QString confirm = I(QStringLiteral("Remove"));
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
    if (!answer || !answer->confirmed)
        co_return;
    // Read after the dialog has closed, so the removal applies to the user signed in at the moment
    // of confirming.
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    try {
        co_await removeMarketplaceAndForget(container_, user, name, userEnabledPluginsWriter(container_));
        // Reset before reload(), which takes selected_ when given no name and would otherwise
        // refresh the marketplace just removed. current() then falls back to the first one left.
        selected_.reset();
        reload();
        AppToast::show(this, I(QStringLiteral("Removed marketplace {name}"), {{pmArg("name"), name}}));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Remove failed: {error}"), {{pmArg("error"), shownFailureText(std::current_exception())}}));
    }
}

} // namespace tallisk
