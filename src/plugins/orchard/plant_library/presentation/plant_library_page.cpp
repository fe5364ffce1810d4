/*
 * Shows the plant library: a tab with search, sort order and a grid of plant cards beside a groups
 * view, and the page that frames the tab. A change of query, order, language or watched data ends
 * in rebuild(), which watches the trees and species afresh, drops repeated trees and gives the
 * card model a source that searches and sorts. The model's pageArrived signal then leads to
 * listed(), which picks the grid or an empty state. Pictures dropped on a card are uploaded by a
 * detached task that holds the tab only through a QPointer.
 */
#include "plugins/orchard/plant_library/presentation/plant_library_page.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "utils/shown_failure.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_load_error.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/state/auth/local_database_provider.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_card_rows.h"
#include "plugins/orchard/plant_library/presentation/plant_group_pages.h"
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/queue_once.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// What the tab shows when nothing is left to show.
QWidget* libraryEmptyState(const QString& query, bool hasPlants, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(8);
    // A query is blamed only when there are plants it could have matched; an empty library says it
    // is empty even while text stands in the search field.
    if (hasPlants && !query.isEmpty()) {
        column->addWidget(plant_ui::label(I(QStringLiteral("No plants match \"{query}\""), {{QStringLiteral("query"), query}}), 14, AppColors::muted, box), 0,
                          Qt::AlignCenter);
        return box;
    }
    column->addWidget(plant_ui::label(QStringLiteral("🌸"), 48, AppColors::muted, box), 0, Qt::AlignCenter);
    column->addWidget(plant_ui::label(I(QStringLiteral("No plants yet")), 16, AppColors::slate, box, true), 0, Qt::AlignCenter);
    // The page has no add button: plants are registered by telling the AI in the chat.
    column->addWidget(plant_ui::label(I(QStringLiteral("Tell the AI in the chat which plants to register.")), 13, AppColors::muted, box), 0, Qt::AlignCenter);
    return box;
}

} // namespace

QString plantSortModeLabel(PlantSortMode mode)
{
    switch (mode) {
    case PlantSortMode::createdDesc: return I(QStringLiteral("Default (newest first)"));
    case PlantSortMode::speciesAsc: return I(QStringLiteral("By species (same species together)"));
    case PlantSortMode::plantDateDesc: return I(QStringLiteral("By planting date (new → old)"));
    case PlantSortMode::plantDateAsc: return I(QStringLiteral("By planting date (old → new)"));
    }
    // Reached only by a value outside the enum, which the cast from the select's integer would let
    // through.
    return {};
}

QList<TreeEntity> dedupTreesById(const QList<TreeEntity>& trees)
{
    if (trees.size() < 2)
        return trees;
    QSet<QString> seen;
    QList<TreeEntity> out;
    for (const TreeEntity& t : trees)
        if (!seen.contains(t.id)) {
            seen.insert(t.id);
            out << t;
        }
    // With nothing repeated the caller's list goes back, sharing its data as Qt lists do, and the
    // copy built here is dropped.
    return out.size() == trees.size() ? trees : out;
}

// Both date modes and the species mode use a stable sort, so trees that compare equal keep the
// order they came in.
QList<TreeEntity> sortTrees(const QList<TreeEntity>& trees, PlantSortMode mode, const QList<SpeciesEntity>& species)
{
    QList<TreeEntity> out = trees;
    // Strictly later: two trees with the same date are equivalent, as the ordering passed to
    // std::stable_sort must have it.
    auto laterPlanted = [](const TreeEntity& a, const TreeEntity& b) { return a.plantDate > b.plantDate; };
    switch (mode) {
    case PlantSortMode::createdDesc: return trees;
    case PlantSortMode::speciesAsc: {
        QHash<QString, QString> names;
        for (const SpeciesEntity& s : species)
            names.insert(s.id, dictionaryName(s));
        // After every name: U+FFFF sorts last in code-unit order.
        const QString unbound = QChar(0xFFFF) + QStringLiteral("unbound");
        auto key = [&](const TreeEntity& t) {
            // Three cases end up unbound: a tree without a species, a species id the dictionary
            // lacks, and a species whose name is null. An empty name that is not null is no such
            // case and sorts first.
            const auto it = names.constFind(t.speciesId.value_or(QString()));
            return it == names.cend() || it->isNull() ? unbound : *it;
        };
        std::stable_sort(out.begin(), out.end(), [&](const TreeEntity& a, const TreeEntity& b) {
            const QString ka = key(a), kb = key(b);
            // Compared by code unit, so the order does not depend on the system's locale. Two
            // trees of one species planted on day 10 and day 30 have equal keys and fall through
            // to the date, which puts day 30 first.
            if (ka != kb)
                return QString::compare(ka, kb, Qt::CaseSensitive) < 0;
            return laterPlanted(a, b);
        });
        return out;
    }
    case PlantSortMode::plantDateDesc: std::stable_sort(out.begin(), out.end(), laterPlanted); return out;
    case PlantSortMode::plantDateAsc:
        std::stable_sort(out.begin(), out.end(), [](const TreeEntity& a, const TreeEntity& b) { return a.plantDate < b.plantDate; });
        return out;
    }
    return out;
}

// Creates the widgets and the card model before the closing rebuild(), which uses body_, grid_,
// rows_ and both count labels.
PlantLibraryTab::PlantLibraryTab(StateContainer& container, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("plantLibraryTab"));
    // The first widget added to a stacked layout becomes the current one, so the tab opens on all
    // plants, in step with the default of view_.
    modes_ = new QStackedLayout(this);
    all_ = new QWidget(this);
    modes_->addWidget(all_);
    auto* column = new QVBoxLayout(all_);
    column->setContentsMargins(16, 8, 16, 0);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    search_ = new QLineEdit(all_);
    search_->setObjectName(QStringLiteral("plantSearch"));
    search_->setPlaceholderText(I(QStringLiteral("Search plants…")));
    search_->addAction(appGlyphIcon(AppGlyph::search, AppColors::muted), QLineEdit::LeadingPosition);
    search_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #E5E7EB; border-radius: 10px; padding: 6px 10px; background: white; }"));
    // The text is trimmed before it is kept, so blanks alone count as no query.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        query_ = text.trimmed();
        rebuild();
    });
    row->addWidget(search_, 1);
    AppSelect::Options sortOptions;
    for (PlantSortMode m : {PlantSortMode::createdDesc, PlantSortMode::speciesAsc, PlantSortMode::plantDateDesc, PlantSortMode::plantDateAsc})
        sortOptions.options << AppSelectOption{.value = int(m), .label = plantSortModeLabel(m)};
    sortOptions.value = int(sort_);
    sortOptions.appearance = AppSelectAppearance::customTrigger;
    sortOptions.menuAlignment = AppSelectMenuAlignment::right;
    sortOptions.triggerBuilder = [this](std::function<void()> open) -> QWidget* {
        QToolButton* b = plant_ui::iconButton(QStringLiteral("⇅"), QString(), AppColors::slate, nullptr);
        b->setObjectName(QStringLiteral("sortButton"));
        // Calling an empty std::function throws, hence the test.
        connect(b, &QToolButton::clicked, b, [open] {
            if (open)
                open();
        });
        return b;
    };
    sortSelect_ = new AppSelect(std::move(sortOptions), all_);
    // An invalid variant would convert to 0, which is createdDesc, and would reset the order
    // unasked.
    connect(sortSelect_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            setSortMode(PlantSortMode(v.toInt()));
    });
    row->addWidget(sortSelect_);
    QToolButton* view = plant_ui::iconButton(QStringLiteral("📁"), I(QStringLiteral("View by group")), AppColors::slate, all_);
    view->setObjectName(QStringLiteral("viewModeButton"));
    connect(view, &QToolButton::clicked, this, [this] { setViewMode(PlantViewMode::groups); });
    viewButton_ = view;
    row->addWidget(view);
    column->addLayout(row);

    countRow_ = new QWidget(all_);
    // The row keeps its height while rebuild() hides the labels in it, so the grid below does not
    // jump between loading and loaded.
    countRow_->setFixedHeight(22);
    auto* countLine = new QHBoxLayout(countRow_);
    countLine->setContentsMargins(2, 0, 2, 0);
    countLine->setSpacing(4);
    count_ = plant_ui::label(QString(), 12, AppColors::slate, countRow_);
    count_->setObjectName(QStringLiteral("plantCount"));
    countSuffix_ = plant_ui::label(QString(), 12, AppColors::muted, countRow_);
    countSuffix_->setObjectName(QStringLiteral("plantCountSuffix"));
    countLine->addWidget(count_);
    countLine->addWidget(countSuffix_);
    countLine->addStretch(1);
    column->addWidget(countRow_);

    auto* bodyHost = new QWidget(all_);
    body_ = new QStackedLayout(bodyHost);
    column->addWidget(bodyHost, 1);
    rows_ = new AppRowListModel(this);
    givePlantCardPictures(*rows_, container_);
    grid_ = new AppRowListView(rows_, AppRowCardShape::tile, bodyHost);
    grid_->setObjectName(QStringLiteral("plantGrid"));
    grid_->setTileLayout(160, 12, 0.78);
    body_->addWidget(grid_);
    // The cards are made after rebuild() has returned, so only the arrival of a page can tell
    // whether there is anything to show.
    connect(rows_, &AppRowListModel::pageArrived, this, [this] { listed(); });
    // The router may be null; a click on a card then does nothing.
    connect(grid_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (router_)
            router_->pushLocation(QStringLiteral("/trees/") + row.id);
    });
    grid_->setDropHandler([this](const AppListRow& row, const QMimeData& mime) { dropped(row.id, row.title, mime); });

    // The groups view gets a callback and not the tab itself, so its way back passes through
    // setViewMode() and the rebuild there.
    groups_ = new PlantGroupListView(container_, router_, [this] { setViewMode(PlantViewMode::allPlants); }, this);
    modes_->addWidget(groups_);
    rebuild();
    // Plant and pest names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, [this] { scheduleRebuild(); });
}

// Called from the select and from code; setValue() keeps the select in step when the change did
// not come from it.
void PlantLibraryTab::setSortMode(PlantSortMode mode)
{
    sort_ = mode;
    sortSelect_->setValue(int(mode));
    rebuild();
}

// Query and order are left alone, so coming back from the groups shows the same search in the same
// order.
void PlantLibraryTab::setViewMode(PlantViewMode mode)
{
    view_ = mode;
    modes_->setCurrentWidget(mode == PlantViewMode::groups ? static_cast<QWidget*>(groups_) : all_);
    if (mode == PlantViewMode::allPlants)
        rebuild();
}

QWidget* PlantLibraryTab::groupsView() const { return groups_; }

// Watches and the language change come here instead of calling rebuild(), which deletes the object
// their callbacks hang on. The flag folds several requests into one, so trees and species changing
// together list the plants once.
void PlantLibraryTab::scheduleRebuild()
{
    queueOnce(this, rebuildQueued_, [this] { rebuild(); });
}

void PlantLibraryTab::rebuild()
{
    // The watches belong to this object: deleting it ends the last round's, which would otherwise
    // pile up with each rebuild. On the first run the pointer is null and the delete does nothing.
    delete watches_;
    watches_ = new QObject(this);
    // What was shown goes, except the grid: it lists the plants again in place.
    plant_ui::clearStack(body_, grid_);
    QWidget* host = body_->parentWidget();

    // Stays null when the watch throws; the tests below check for that before reading it.
    const AsyncValue<QList<TreeEntity>>* trees = nullptr;
    QString buildError;
    try {
        trees = &container_.watch(allTreesStreamProvider, watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception&) {
        buildError = shownFailureText(std::current_exception());
    }
    QList<SpeciesEntity> species;
    try {
        // A dictionary still loading gives an empty list too: the plants show without waiting for
        // it, and the watch lists them again when it arrives.
        species = container_.watch(speciesListProvider, watches_, [this] { scheduleRebuild(); }).value().value.value_or(QList<SpeciesEntity>());
    } catch (const std::exception&) {
        // Without the dictionary every plant sorts as unbound.
    }

    // A value counts only with the kind data, so an error is shown as an error even if it carries
    // a value.
    const bool hasValue = trees && trees->kind == AsyncValue<QList<TreeEntity>>::Kind::data && trees->value;
    QWidget* next = nullptr;
    if (!buildError.isEmpty() || (trees && trees->kind == AsyncValue<QList<TreeEntity>>::Kind::error)) {
        const QString text = buildError.isEmpty() ? plant_ui::errorText(trees->error) : buildError;
        // The retry invalidates the database as well as the stream read from it. The rebuild is
        // queued because it takes this very widget, whose callback is still running, off the
        // stack.
        next = new AppLoadError(text, [this] {
            container_.invalidate(localDatabaseProvider);
            container_.invalidate(allTreesStreamProvider);
            scheduleRebuild();
        }, host);
    } else if (!hasValue) {
        next = plant_ui::progress(host);
    }
    count_->setVisible(hasValue);
    countSuffix_->setVisible(hasValue && sort_ != PlantSortMode::createdDesc);
    // Loading and failure leave here with listedAs_ and the model's source untouched, so data
    // coming back under the same query and order is still a refresh in place.
    if (!hasValue) {
        body_->addWidget(next);
        body_->setCurrentWidget(next);
        return;
    }

    // Cards are found by tree id, as setBusy() does for a drop, so one id must not have two cards.
    const QList<TreeEntity> unique = dedupTreesById(*trees->value);
    hasPlants_ = !unique.isEmpty();
    // Counts the whole library and not the hits: with 2 plants and a query matching neither it
    // still says 2.
    count_->setText(ICount(unique.size(), QStringLiteral("1 plant in all"), QStringLiteral("{count} plants in all")));
    countSuffix_->setText(I(QStringLiteral("· {mode}"), {{QStringLiteral("mode"), plantSortModeLabel(sort_)}}));
    // Searched, sorted and made into cards on a worker: a library of thousands holds nothing here.
    const auto listing = std::make_pair(query_, sort_);
    // Compared before listedAs_ is overwritten. New data under the same query and order gives
    // true; going from "fuj" to "fuji" gives false, and so does the first listing, when listedAs_
    // is empty.
    const bool inPlace = listedAs_ == listing;
    listedAs_ = listing;
    // The function carries its own copies of species, query and order, so it reads no field of the
    // tab that the next keystroke may change. Searching first leaves fewer trees to sort.
    rows_->setSource(plantCardPages(unique, species,
                                    [species, query = query_, sort = sort_](const QList<TreeEntity>& trees) {
                                        return sortTrees(searchPlants(trees, query), sort, species);
                                    }),
                     inPlace);
    // A refresh in place keeps the old cards on screen until the new ones arrive. In other cases
    // listed() makes the switch.
    if (inPlace && rows_->isLoaded() && !rows_->rows().empty())
        body_->setCurrentWidget(grid_);
}

void PlantLibraryTab::listed()
{
    if (!rows_->rows().empty()) {
        body_->setCurrentWidget(grid_);
        return;
    }
    // Pages can arrive more than once between rebuilds, so an earlier empty state is taken away
    // before a new one is added. Going backwards keeps the indexes still to be visited valid.
    for (int i = body_->count() - 1; i >= 0; --i)
        if (QWidget* w = body_->widget(i); w != grid_ && w->objectName() == QLatin1String("emptyState")) {
            body_->removeWidget(w);
            w->deleteLater();
        }
    QWidget* next = libraryEmptyState(query_, hasPlants_, body_->parentWidget());
    body_->addWidget(next);
    body_->setCurrentWidget(next);
}

// Marks the card busy at once and leaves the upload to a detached task, which clears the mark and
// shows the summary if the tab still exists.
void PlantLibraryTab::dropped(const QString& treeId, const QString& title, const QMimeData& mime)
{
    rows_->setBusy(treeId, true);
    QPointer<PlantLibraryTab> self(this);
    // The lambda captures nothing and gets all it needs as parameters: a coroutine keeps its
    // parameters, while captures would die with the lambda at the end of this statement. The
    // dropped items are read here, as the mime data belongs to the drag. The container is held by
    // plain pointer and must outlive the upload.
    spawnDetached([](QPointer<PlantLibraryTab> self, StateContainer* c, QList<DroppedItem> items, QString treeId, QString title) -> Task<void> {
        // A drop of several pictures says where it is and can be stopped before the next one.
        PhotoDropControl control;
        // Shared by the toast's button and the progress callback, so the flag lives as long as
        // either of them.
        control.cancel = std::make_shared<bool>(false);
        control.onProgress = [self, title, cancel = control.cancel](int at, int total) {
            // No progress is shown for a single picture, after a cancel or once the tab is gone.
            if (!self || total < 2 || *cancel)
                return;
            AppToast::show(self, I(QStringLiteral("{title}: uploading {done} of {total}"), {{QStringLiteral("title"), title}, {QStringLiteral("done"), at}, {QStringLiteral("total"), total}}),
                           {.type = AppToastType::info, .durationMs = 60000, .actionLabel = I(QStringLiteral("Cancel")), .onAction = [cancel] { *cancel = true; }});
        };
        auto processing = processPhotoDrop(std::move(items), QPointer<QWidget>(self.data()), treeId, *c, std::move(control));
        const PhotoDropSummary summary = co_await std::move(processing);
        // A tab that left the screen meanwhile shows nothing.
        if (!self)
            co_return;
        // Reached through self only after the check above, since the model goes with the tab.
        self->rows_->setBusy(treeId, false);
        const QString text = I(QStringLiteral("{title}: {summary}"), {{QStringLiteral("title"), title}, {QStringLiteral("summary"), summary.displayText()}});
        if (summary.failures.isEmpty())
            AppToast::info(self, text, 3000);
        else
            AppToast::warning(self, text, 6000);
    }(self, &container_, droppedItemsOf(&mime), treeId, title), "plant card drop");
}

PlantLibraryPage::PlantLibraryPage(StateContainer& container, AppRouter* router, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("plantLibraryPage"));
    setProperty("routeTitle", QStringLiteral("PlantLibraryPage"));
    DomainPageFrame frame = buildDomainPageFrame(this, 0xFFF8FAFC);
    frame.barRow->addWidget(plant_ui::label(I(QStringLiteral("Plant library")), 20, 0xFF0F172A, frame.bar, true));
    frame.barRow->addStretch(1);
    connect(frame.back, &QAbstractButton::clicked, this, [router] { goBackOr(router, QStringLiteral("/")); });
    frame.column->addWidget(frame.bar);
    tab_ = new PlantLibraryTab(container, router, this);
    frame.column->addWidget(tab_, 1);
}

} // namespace tallisk
