#include "plugins/orchard/plant_library/presentation/plant_library_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_load_error.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/state/auth/local_database_provider.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"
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

// The 7 px dot after a plant's name: green when the picture is the cultivar's own.
class CultivarAssetDot : public QWidget {
public:
    CultivarAssetDot(bool cultivarPicture, QWidget* parent) : QWidget(parent), on_(cultivarPicture)
    {
        setObjectName(QStringLiteral("cultivarAssetDot"));
        setProperty("cultivarPicture", on_);
        setFixedSize(7, 7);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(on_ ? QColor(0x22, 0xC5, 0x5E) : QColor(0xDA, 0xDC, 0xE0));
        p.drawEllipse(rect());
    }

private:
    bool on_;
};

// One plant of the grid: its picture, name and species; a drop target for its photos.
class PlantLibraryCard : public QWidget {
public:
    PlantLibraryCard(StateContainer& container, AppRouter* router, TreeEntity tree, QWidget* parent)
        : QWidget(parent), container_(container), router_(router), tree_(std::move(tree))
    {
        setObjectName(QStringLiteral("plantCard"));
        setAttribute(Qt::WA_StyledBackground);
        setAcceptDrops(true);
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(1, 1, 1, 8);
        column->setSpacing(6);
        avatar_ = new PlantAvatar(container_, tree_, 0, PlantAvatarMode::cover, false, this);
        column->addWidget(avatar_, 1);
        auto* footer = new QHBoxLayout;
        footer->setContentsMargins(10, 0, 10, 0);
        footer->setSpacing(6);
        title_ = new AppElidedLabel(this);
        title_->setObjectName(QStringLiteral("plantTitle"));
        QFont f = title_->font();
        f.setPixelSize(14);
        f.setBold(true);
        title_->setFont(f);
        title_->setTextColor(QColor(0x0F, 0x17, 0x2A));
        title_->setText(avatar_->display().title);
        footer->addWidget(title_, 1);
        const bool cultivarPicture = avatar_->display().imageAssetPath.value_or(QString()).startsWith(QLatin1String("cultivars/"));
        footer->addWidget(new CultivarAssetDot(cultivarPicture, this), 0, Qt::AlignVCenter);
        column->addLayout(footer);
        species_ = new AppElidedLabel(this);
        species_->setObjectName(QStringLiteral("plantSpecies"));
        QFont g = species_->font();
        g.setPixelSize(12);
        species_->setFont(g);
        species_->setTextColor(QColor(0x64, 0x74, 0x8B));
        species_->setText(avatar_->display().speciesName);
        species_->setContentsMargins(10, 0, 10, 0);
        column->addWidget(species_);
        dragOverlay_ = new QWidget(this);
        dragOverlay_->setObjectName(QStringLiteral("dropOverlay"));
        dragOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
        dragOverlay_->setAttribute(Qt::WA_StyledBackground);
        dragOverlay_->setStyleSheet(QStringLiteral("#dropOverlay { background: rgba(34,197,94,46); border-radius: 12px; }"));
        auto* dropColumn = new QVBoxLayout(dragOverlay_);
        dropColumn->setAlignment(Qt::AlignCenter);
        dropColumn->addWidget(plant_ui::label(QStringLiteral("📷"), 26, AppColors::deepGreen, dragOverlay_), 0, Qt::AlignCenter);
        dropColumn->addWidget(plant_ui::label(I(QStringLiteral("Drop to upload")), 13, AppColors::deepGreen, dragOverlay_, true), 0, Qt::AlignCenter);
        dragOverlay_->hide();
        uploadOverlay_ = new QWidget(this);
        uploadOverlay_->setObjectName(QStringLiteral("uploadOverlay"));
        uploadOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
        uploadOverlay_->setAttribute(Qt::WA_StyledBackground);
        uploadOverlay_->setStyleSheet(QStringLiteral("#uploadOverlay { background: rgba(0,0,0,46); border-radius: 12px; }"));
        auto* upColumn = new QVBoxLayout(uploadOverlay_);
        upColumn->addWidget(plant_ui::progress(uploadOverlay_, 20));
        uploadOverlay_->hide();
        applyLook();
    }

    bool dragging() const { return dragging_; }
    bool uploading() const { return uploading_; }
    const TreeEntity& tree() const { return tree_; }

    // The files were dropped: they become photos of this plant.
    void onDrop(QList<DroppedItem> items)
    {
        dragging_ = false;
        uploading_ = true;
        applyLook();
        spawnDetached(runDrop(QPointer<PlantLibraryCard>(this), &container_, std::move(items), tree_.id, avatar_->display().title),
                      "plant card drop");
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        dragOverlay_->setGeometry(rect());
        uploadOverlay_->setGeometry(rect());
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && router_)
            router_->go(QStringLiteral("/trees/") + tree_.id);
    }
    void dragEnterEvent(QDragEnterEvent* e) override
    {
        if (!e->mimeData()->hasUrls())
            return;
        e->acceptProposedAction();
        dragging_ = true;
        applyLook();
    }
    void dragMoveEvent(QDragMoveEvent* e) override
    {
        if (e->mimeData()->hasUrls())
            e->acceptProposedAction();
    }
    void dragLeaveEvent(QDragLeaveEvent*) override
    {
        dragging_ = false;
        applyLook();
    }
    void dropEvent(QDropEvent* e) override
    {
        e->acceptProposedAction();
        onDrop(droppedItemsOf(e->mimeData()));
    }

private:
    static Task<void> runDrop(QPointer<PlantLibraryCard> card, StateContainer* container, QList<DroppedItem> items, QString treeId, QString title)
    {
        auto processing = processPhotoDrop(std::move(items), QPointer<QWidget>(card.data()), treeId, *container);
        const PhotoDropSummary summary = co_await std::move(processing);
        // A card that left the screen meanwhile shows nothing.
        if (!card)
            co_return;
        card->uploading_ = false;
        card->applyLook();
        AppToast::info(card, I(QStringLiteral("{title}: {summary}"), {{QStringLiteral("title"), title}, {QStringLiteral("summary"), summary.displayText()}}), 3000);
    }

    void applyLook()
    {
        setProperty("dragging", dragging_);
        setProperty("uploading", uploading_);
        setStyleSheet(dragging_ ? QStringLiteral("#plantCard { background: #F0FDF4; border: 1.5px solid #22C55E; border-radius: 12px; }")
                                : QStringLiteral("#plantCard { background: white; border: 1px solid #E5E7EB; border-radius: 12px; }"));
        dragOverlay_->setVisible(dragging_);
        uploadOverlay_->setVisible(uploading_);
        if (dragging_)
            dragOverlay_->raise();
        if (uploading_)
            uploadOverlay_->raise();
    }

    StateContainer& container_;
    AppRouter* router_;
    TreeEntity tree_;
    PlantAvatar* avatar_;
    AppElidedLabel* title_;
    AppElidedLabel* species_;
    QWidget* dragOverlay_;
    QWidget* uploadOverlay_;
    bool dragging_ = false;
    bool uploading_ = false;
};

// What the tab shows when nothing is left to show.
QWidget* libraryEmptyState(const QString& query, bool hasPlants, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(8);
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
    return out.size() == trees.size() ? trees : out;
}

QList<TreeEntity> sortTrees(const QList<TreeEntity>& trees, PlantSortMode mode, const QList<SpeciesEntity>& species)
{
    QList<TreeEntity> out = trees;
    auto laterPlanted = [](const TreeEntity& a, const TreeEntity& b) { return a.plantDate > b.plantDate; };
    switch (mode) {
    case PlantSortMode::createdDesc: return trees;
    case PlantSortMode::speciesAsc: {
        QHash<QString, QString> names;
        for (const SpeciesEntity& s : species)
            names.insert(s.id, s.displayNameZh);
        // After every name: U+FFFF sorts last in code-unit order.
        const QString unbound = QChar(0xFFFF) + QStringLiteral("unbound");
        auto key = [&](const TreeEntity& t) {
            const auto it = names.constFind(t.speciesId.value_or(QString()));
            return it == names.cend() || it->isNull() ? unbound : *it;
        };
        std::stable_sort(out.begin(), out.end(), [&](const TreeEntity& a, const TreeEntity& b) {
            const QString ka = key(a), kb = key(b);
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

PlantLibraryTab::PlantLibraryTab(StateContainer& container, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("plantLibraryTab"));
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
        connect(b, &QToolButton::clicked, b, [open] {
            if (open)
                open();
        });
        return b;
    };
    sortSelect_ = new AppSelect(std::move(sortOptions), all_);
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

    groups_ = new PlantGroupListView(container_, router_, [this] { setViewMode(PlantViewMode::allPlants); }, this);
    modes_->addWidget(groups_);
    rebuild();
}

void PlantLibraryTab::setSortMode(PlantSortMode mode)
{
    sort_ = mode;
    sortSelect_->setValue(int(mode));
    rebuild();
}

void PlantLibraryTab::setViewMode(PlantViewMode mode)
{
    view_ = mode;
    modes_->setCurrentWidget(mode == PlantViewMode::groups ? static_cast<QWidget*>(groups_) : all_);
    if (mode == PlantViewMode::allPlants)
        rebuild();
}

QList<QWidget*> PlantLibraryTab::cards() const { return body_->currentWidget() == gridScroll_ ? grid_->tiles() : QList<QWidget*>(); }

QWidget* PlantLibraryTab::groupsView() const { return groups_; }

void PlantLibraryTab::scheduleRebuild()
{
    queueOnce(this, rebuildQueued_, [this] { rebuild(); });
}

void PlantLibraryTab::rebuild()
{
    delete watches_;
    watches_ = new QObject(this);
    // What was shown goes, except the grid: its cards live on while their plants stay.
    for (int i = body_->count() - 1; i >= 0; --i) {
        QWidget* w = body_->widget(i);
        if (w == gridScroll_)
            continue;
        body_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    QWidget* host = body_->parentWidget();

    const AsyncValue<QList<TreeEntity>>* trees = nullptr;
    QString buildError;
    try {
        trees = &container_.watch(allTreesStreamProvider, watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception& e) {
        buildError = QString::fromUtf8(e.what());
    }
    QList<SpeciesEntity> species;
    try {
        species = container_.watch(speciesListProvider, watches_, [this] { scheduleRebuild(); }).value().value.value_or(QList<SpeciesEntity>());
    } catch (const std::exception&) {
        // Without the dictionary every plant sorts as unbound.
    }

    const bool hasValue = trees && trees->kind == AsyncValue<QList<TreeEntity>>::Kind::data && trees->value;
    QWidget* next = nullptr;
    if (!buildError.isEmpty() || (trees && trees->kind == AsyncValue<QList<TreeEntity>>::Kind::error)) {
        const QString text = buildError.isEmpty() ? plant_ui::errorText(trees->error) : buildError;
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
    if (!hasValue) {
        body_->addWidget(next);
        body_->setCurrentWidget(next);
        return;
    }

    const QList<TreeEntity> unique = dedupTreesById(*trees->value);
    count_->setText(ICount(unique.size(), QStringLiteral("1 plant in all"), QStringLiteral("{count} plants in all")));
    countSuffix_->setText(QStringLiteral("· ") + plantSortModeLabel(sort_));
    const QList<TreeEntity> shown = sortTrees(searchPlants(unique, query_), sort_, species);
    if (shown.isEmpty()) {
        next = libraryEmptyState(query_, !unique.isEmpty(), host);
        body_->addWidget(next);
        body_->setCurrentWidget(next);
        return;
    }
    if (!gridScroll_) {
        auto* scroll = new QScrollArea(host);
        scroll->setObjectName(QStringLiteral("plantGridScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("plantGridContent"));
        content->setStyleSheet(QStringLiteral("#plantGridContent { background: transparent; }"));
        auto* contentColumn = new QVBoxLayout(content);
        contentColumn->setContentsMargins(0, 4, 0, 16);
        grid_ = new PlantTileGrid(160, 12, 0.78, content);
        contentColumn->addWidget(grid_);
        contentColumn->addStretch(1);
        scroll->setWidget(content);
        gridScroll_ = scroll;
        body_->addWidget(scroll);
    }
    // A card whose plant is unchanged is kept, with its drag and upload state.
    QHash<QString, PlantLibraryCard*> existing;
    for (QWidget* w : grid_->tiles()) {
        auto* card = static_cast<PlantLibraryCard*>(w);
        existing.insert(card->tree().id, card);
    }
    QList<QWidget*> tiles;
    for (const TreeEntity& t : shown) {
        PlantLibraryCard* card = existing.value(t.id);
        if (!card || !(card->tree() == t))
            card = new PlantLibraryCard(container_, router_, t, nullptr);
        tiles << card;
    }
    grid_->setTiles(tiles);
    body_->setCurrentWidget(gridScroll_);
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
