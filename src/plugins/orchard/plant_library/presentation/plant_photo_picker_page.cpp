/*
 * A full page on which the user picks photos of their plants and gets them back as chat image
 * references. It has two views in one body: a searchable grid of plants that have photos, and the
 * photos of the plant held in active_. Taps, typing and provider changes alter the page's state
 * and lead to rebuild(), which throws away the shown view and builds the one that active_ calls
 * for. Ticks live in the page, not in the cells, so they survive rebuilds and moving between
 * plants. The outcome travels through done_: a list from confirm(), or nullopt when the page is
 * dismissed or destroyed first.
 */
#include "plugins/orchard/plant_library/presentation/plant_photo_picker_page.h"
#include "utils/shown_failure.h"

#include "app/chat_session/photo_providers.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/cached_photo.h"
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"
#include "plugins/orchard/plant_library/presentation/species_image.h"
#include "utils/async/shared_task.h"
#include "utils/queue_once.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QSet>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

using PhotoList = AsyncValue<QList<PhotoEntity>>;

// The plant's picture in a light circle: its image, or its emoji.
class PickerArt : public QWidget {
public:
    PickerArt(TreeDisplay display, QWidget* parent) : QWidget(parent), display_(std::move(display))
    {
        setObjectName(QStringLiteral("pickerArt"));
        // The tile around the art handles the tap, so the art lets mouse events through.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setMinimumSize(64, 64);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setProperty("showsPicture", SpeciesImage::hasImage(display_.imageAssetPath));
        if (SpeciesImage::hasImage(display_.imageAssetPath)) {
            image_ = new SpeciesImage(display_.imageAssetPath, this);
            // The child only loads and holds the image. It stays hidden because paintEvent() draws
            // the picture itself, clipped to the circle, and repaints when loaded arrives.
            image_->hide();
            QObject::connect(image_, &SpeciesImage::loaded, this, qOverload<>(&QWidget::update));
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The diameter follows the shorter side within 64 to 112: an 80 x 90 area gives 80, a 150
        // x 200 area gives 112. The minimum size set in the constructor makes room for the lower
        // bound.
        const double d = std::clamp<double>(std::min(width(), height()), 64, 112);
        const QRectF circle((width() - d) / 2, (height() - d) / 2, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF8, 0xF8, 0xF8));
        p.drawEllipse(circle);
        if (image_) {
            QPainterPath clip;
            clip.addEllipse(circle);
            p.setClipPath(clip);
            // Until the image has loaded the light circle stays bare; the emoji is drawn only for
            // plants that have no image at all.
            if (image_->isLoaded())
                SpeciesImage::paintCover(p, circle, image_->image());
            return;
        }
        QFont f = font();
        f.setPixelSize(36);
        p.setFont(f);
        p.setPen(Qt::black);
        // The inset of 14 on each side leaves 36 px in the smallest circle (64 - 28), which equals
        // the emoji's pixel size.
        p.drawText(circle.adjusted(14, 14, -14, -14), Qt::AlignCenter, display_.emoji);
    }

private:
    TreeDisplay display_;
    SpeciesImage* image_ = nullptr;
};

// A tappable card for one plant. It knows nothing of the page: the tap goes out through onTap_,
// which leads to a rebuild that discards this very tile, so its deletion has to wait until the
// handler has returned.
class PickerPlantTile : public QWidget {
public:
    PickerPlantTile(const TreeEntity& tree, const TreeDisplay& display, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("pickerPlantTile"));
        setProperty("treeId", tree.id);
        // A plain QWidget subclass paints its style sheet background and border only with this
        // attribute.
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#pickerPlantTile { background: white; border: 1px solid #E5E7EB; border-radius: 12px; }"));
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(10, 10, 10, 10);
        column->setSpacing(4);
        column->addWidget(new PickerArt(display, this), 1);
        QLabel* title = plant_ui::label(display.title, 14, 0xFF0F172A, this, true);
        title->setObjectName(QStringLiteral("plantTitle"));
        title->setAlignment(Qt::AlignCenter);
        // The ignored width policy keeps a long plant title from asking for more width than the
        // tile has.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        column->addWidget(title);
        QLabel* species = plant_ui::label(display.speciesName, 12, AppColors::muted, this);
        species->setObjectName(QStringLiteral("plantSpecies"));
        species->setAlignment(Qt::AlignCenter);
        column->addWidget(species);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The tap counts on release, and only inside the tile, so dragging off before letting go
        // cancels it.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

// One photo to tick; a green layer and a check mark when ticked.
class PickerPhotoCell : public QWidget {
public:
    PickerPhotoCell(const PhotoEntity& photo, bool selected, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), selected_(selected), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("pickerPhotoCell"));
        setProperty("photoId", photo.id);
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        // The cell shows the thumbnail when there is a non-empty one and otherwise the stored
        // photo. This affects display only; confirm() hands out storageUrl in both cases.
        const QString url = photo.thumbnailUrl && !photo.thumbnailUrl->isEmpty() ? *photo.thumbnailUrl : photo.storageUrl;
        setProperty("shownUrl", url);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        auto* image = new CachedPhoto({.url = url, .fit = PhotoFit::cover, .showProgress = false}, this);
        image->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(image);
        // Created after the image so that it is stacked above it. It is not in the layout, so
        // resizeEvent() has to keep it the size of the cell.
        overlay_ = new Mark(this);
    }

protected:
    void resizeEvent(QResizeEvent*) override { overlay_->setGeometry(rect()); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            onTap_();
    }

private:
    // Draws the tick state over the photo. The state is fixed for the cell's lifetime: a toggle
    // makes the page build new cells instead of updating this one.
    class Mark : public QWidget {
    public:
        explicit Mark(PickerPhotoCell* cell) : QWidget(cell), cell_(cell) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor green(0x22, 0xC5, 0x5E);
            if (cell_->selected_) {
                QColor layer = green;
                layer.setAlphaF(0.2);
                p.fillRect(rect(), layer);
                p.setPen(QPen(green, 2));
                p.setBrush(Qt::NoBrush);
                // Inset by half the 2 px pen, so the whole stroke stays inside the cell.
                p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
            }
            // The mark sits 4 px from the top and right edges: in a 100 px wide cell it spans x 74
            // to 96 and y 4 to 26. The ellipse is inset by half its 1.5 px pen to stay within that
            // square.
            const QRectF mark(width() - 4 - 22, 4, 22, 22);
            p.setPen(QPen(Qt::white, 1.5));
            QColor empty(Qt::white);
            empty.setAlphaF(0.7);
            p.setBrush(cell_->selected_ ? green : empty);
            p.drawEllipse(mark.adjusted(0.75, 0.75, -0.75, -0.75));
            if (cell_->selected_) {
                p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                QPainterPath tick;
                // For the mark at x 74, y 4 the stroke runs from (80, 15) down to (84, 19) and up
                // to (91, 11).
                tick.moveTo(mark.left() + 6, mark.center().y());
                tick.lineTo(mark.left() + 10, mark.bottom() - 7);
                tick.lineTo(mark.right() - 5, mark.top() + 7);
                p.drawPath(tick);
            }
        }

    private:
        PickerPhotoCell* cell_;
    };

    bool selected_;
    std::function<void()> onTap_;
    Mark* overlay_;
};

// The no-match text needs both a query and at least one plant in the library; a query typed into
// an empty library gets the general message instead. hasPlants refers to the full plant list,
// before the photo and search filters.
QWidget* pickerEmptyState(const QString& query, bool hasPlants, QWidget* parent)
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
    column->addWidget(plant_ui::label(QStringLiteral("🌸"), 44, AppColors::muted, box), 0, Qt::AlignCenter);
    column->addWidget(plant_ui::label(I(QStringLiteral("No plants yet")), 16, AppColors::slate, box, true), 0, Qt::AlignCenter);
    column->addWidget(plant_ui::label(I(QStringLiteral("Tell the AI in the chat which plants to register.")), 13, AppColors::muted, box), 0, Qt::AlignCenter);
    return box;
}

// Empties the stack from the front until nothing is left. Pages are deleted later, not at once,
// because rebuild() is often reached from a tap handler stored in a tile of the page being
// removed, and that handler and its captured plant or photo must outlive the call.
void clearPickerStack(QStackedLayout* stack)
{
    while (stack->count() > 0) {
        QWidget* w = stack->widget(0);
        stack->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
}

// Takes over a grid built without a parent: the content widget owns the grid, and the scroll area
// owns the content. The resizable content follows the viewport's width, from which the grid
// derives its columns and height.
QScrollArea* gridScroll(PlantTileGrid* grid, QWidget* host)
{
    auto* scroll = new QScrollArea(host);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 16);
    grid->setParent(content);
    column->addWidget(grid);
    // Takes up the spare height below a short grid, so that the tiles stay at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

} // namespace

PlantPhotoPickerPage::PlantPhotoPickerPage(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("plantPhotoPickerPage"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#plantPhotoPickerPage { background: #F8FAFC; }"));
    // Lets the page itself hold the focus, which it needs to receive Escape in keyPressEvent()
    // when no child has it.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 16, 0);
    auto* close = new QToolButton(bar);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setText(QStringLiteral("✕"));
    close->setToolTip(I(QStringLiteral("Close")));
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; font-size: 20px; color: #4E5067; }"));
    connect(close, &QToolButton::clicked, this, [this] { dismiss(); });
    close_ = close;
    barRow->addWidget(close);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setText(QStringLiteral("←"));
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; font-size: 20px; color: #4E5067; }"));
    connect(back, &QToolButton::clicked, this, [this] { backToPlants(); });
    back_ = back;
    barRow->addWidget(back);
    title_ = plant_ui::label(I(QStringLiteral("Choose plant photos")), 18, 0xFF0F172A, bar, true);
    title_->setObjectName(QStringLiteral("pickerTitle"));
    barRow->addWidget(title_, 1);
    column->addWidget(bar);
    auto* searchRow = new QWidget(this);
    auto* searchLine = new QHBoxLayout(searchRow);
    searchLine->setContentsMargins(16, 0, 16, 8);
    search_ = new QLineEdit(searchRow);
    search_->setObjectName(QStringLiteral("plantSearch"));
    search_->setPlaceholderText(I(QStringLiteral("Search plants…")));
    search_->addAction(appGlyphIcon(AppGlyph::search, AppColors::muted), QLineEdit::LeadingPosition);
    search_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #E5E7EB; border-radius: 10px; padding: 6px 10px; background: white; }"));
    // The search field lies outside body_, so rebuilding on each change leaves its text and cursor
    // alone. Trimming means that a query of blanks alone is empty and keeps every candidate.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
        query_ = t.trimmed();
        rebuild();
    });
    searchLine->addWidget(search_);
    column->addWidget(searchRow);
    auto* bodyHost = new QWidget(this);
    body_ = new QStackedLayout(bodyHost);
    column->addWidget(bodyHost, 1);
    bottomBar_ = new QWidget(this);
    bottomBar_->setObjectName(QStringLiteral("pickerBottomBar"));
    bottomBar_->setAttribute(Qt::WA_StyledBackground);
    bottomBar_->setStyleSheet(QStringLiteral("#pickerBottomBar { background: white; border-top: 1px solid #E5E7EB; }"));
    auto* bottom = new QHBoxLayout(bottomBar_);
    bottom->setContentsMargins(16, 10, 16, 10);
    selectedCount_ = plant_ui::label(QString(), 14, AppColors::ink, bottomBar_);
    selectedCount_->setObjectName(QStringLiteral("selectedCount"));
    bottom->addWidget(selectedCount_, 1);
    confirm_ = new QPushButton(I(QStringLiteral("Confirm")), bottomBar_);
    confirm_->setObjectName(QStringLiteral("confirmButton"));
    confirm_->setCursor(Qt::PointingHandCursor);
    confirm_->setStyleSheet(QStringLiteral("QPushButton { background: #22C55E; color: white; border: none; border-radius: 8px; padding: 8px 20px; font-weight: 600; }"
                                           "QPushButton:disabled { background: #CBD5E1; }"));
    connect(confirm_, &QPushButton::clicked, this, [this] { confirm(); });
    bottom->addWidget(confirm_);
    column->addWidget(bottomBar_);
    // Has to come last, since rebuild() touches the title, both buttons, the search row, the body
    // and the bottom bar.
    rebuild();
}

// If the page goes away without a choice, for instance along with its host, the waiting caller
// still gets an answer of nullopt. After finish() the result has already been delivered, and that
// first value is the one meant to count.
PlantPhotoPickerPage::~PlantPhotoPickerPage() { done_.complete(std::nullopt); }

PlantPhotoPickerPage* PlantPhotoPickerPage::open(QWidget* context, StateContainer& container)
{
    auto* page = new PlantPhotoPickerPage(container);
    pushOverlayPage(context, page);
    return page;
}

// Opens the page and waits for its result. The coroutine holds the shared future and not the page,
// because the page deletes itself once it has finished. nullopt means that nothing was chosen.
Task<std::optional<QList<ChatImageRef>>> PlantPhotoPickerPage::show(QWidget* context, StateContainer& container)
{
    SharedFuture<std::optional<QList<ChatImageRef>>> result = open(context, container)->result();
    auto waiting = awaitShared(result);
    co_return co_await std::move(waiting);
}

// Both views share grid_, so active_ decides whose tiles it holds; at most one of plantTiles() and
// photoCells() is non-empty. While loading, on failure or with nothing to show, both are empty.
QList<QWidget*> PlantPhotoPickerPage::plantTiles() const
{
    return !active_ && grid_ ? grid_->tiles() : QList<QWidget*>();
}

QList<QWidget*> PlantPhotoPickerPage::photoCells() const { return active_ && grid_ ? grid_->tiles() : QList<QWidget*>(); }

void PlantPhotoPickerPage::openTree(const TreeEntity& tree)
{
    // Copies the plant before rebuilding; the argument belongs to the tapped tile, which rebuild()
    // discards.
    active_ = tree;
    rebuild();
}

void PlantPhotoPickerPage::backToPlants()
{
    // Ticks and the search query are left as they are, so the user returns to the same filtered
    // plants and can add photos of another one.
    active_.reset();
    rebuild();
}

// selected_ keeps the order of ticking and selectedPhotos_ the photo behind each id; the two must
// change together, as confirm() looks up every id. Ticking A, then B, then A twice more leaves B,
// A. The photo itself is stored because the next view lists a different plant's photos.
void PlantPhotoPickerPage::togglePhoto(const PhotoEntity& photo)
{
    if (selected_.contains(photo.id)) {
        selected_.removeAll(photo.id);
        selectedPhotos_.remove(photo.id);
    } else {
        selected_ << photo.id;
        selectedPhotos_.insert(photo.id, photo);
    }
    rebuild();
}

void PlantPhotoPickerPage::confirm()
{
    // The button is disabled when nothing is ticked; this guard holds the same rule for other
    // callers, so a delivered list is never empty.
    if (selected_.isEmpty())
        return;
    QList<ChatImageRef> refs;
    // The references follow the order of ticking, across all plants, and each carries index 0 and
    // no thumbnail data.
    for (const QString& id : selected_)
        refs << ChatImageRef{.index = 0, .sourceUrl = selectedPhotos_.value(id).storageUrl, .thumbnailB64 = std::nullopt};
    finish(refs);
}

void PlantPhotoPickerPage::dismiss() { finish(std::nullopt); }

// The common end of confirm() and dismiss(). The page hides at once but is deleted later, since
// the call usually comes from one of its own buttons or its key handler.
void PlantPhotoPickerPage::finish(std::optional<QList<ChatImageRef>> value)
{
    done_.complete(std::move(value));
    hide();
    deleteLater();
}

void PlantPhotoPickerPage::keyPressEvent(QKeyEvent* e)
{
    // Escape goes back one step: from the photos to the plants, and from the plants out of the
    // page. Other keys go on to the base class.
    if (e->key() == Qt::Key_Escape) {
        if (active_)
            backToPlants();
        else
            dismiss();
        return;
    }
    QWidget::keyPressEvent(e);
}

// Provider callbacks come through here instead of calling rebuild() directly, because rebuild()
// deletes watches_, the object that the notifying watch was set up with. Taps and typing call
// rebuild() themselves.
void PlantPhotoPickerPage::scheduleRebuild()
{
    queueOnce(this, queued_, [this] { rebuild(); });
}

void PlantPhotoPickerPage::rebuild()
{
    // watches_ is the owner passed to every watch of one build. Replacing it first drops the
    // previous view's watches, so a plant that is no longer shown does not cause further rebuilds.
    delete watches_;
    watches_ = new QObject(this);
    clearPickerStack(body_);
    // The builders set grid_ only when there are tiles. Without this reset it would point into the
    // discarded page after a view that shows progress, a failure or an empty state.
    grid_ = nullptr;
    QWidget* host = body_->parentWidget();
    QWidget* next = active_ ? buildPhotoView(host) : buildPlantGrid(host);
    body_->addWidget(next);
    body_->setCurrentWidget(next);
    close_->setVisible(!active_);
    back_->setVisible(active_.has_value());
    // Hides the whole row around the search field, so that its margins leave no gap above the
    // photos.
    search_->parentWidget()->setVisible(!active_);
    bottomBar_->setVisible(active_.has_value());
    // The count covers ticks from every plant visited, not just the one on view.
    selectedCount_->setText(ICount(selected_.size(), QStringLiteral("1 photo selected"), QStringLiteral("{count} photos selected")));
    confirm_->setEnabled(!selected_.isEmpty());
}

// Builds the plant view in stages: failure, progress, empty state, then the grid. Plants are first
// narrowed to those with photos and then by the query. Each watch schedules a rebuild, so the view
// moves through these stages as data arrives.
QWidget* PlantPhotoPickerPage::buildPlantGrid(QWidget* host)
{
    title_->setText(I(QStringLiteral("Choose plant photos")));
    const AsyncValue<QList<TreeEntity>>* trees = nullptr;
    QString failure;
    try {
        trees = &container_.watch(allTreesStreamProvider, watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    // A failure can be thrown while watching or arrive as an error state in the value; both end in
    // the same red line.
    if (!failure.isEmpty() || (trees && trees->kind == AsyncValue<QList<TreeEntity>>::Kind::error))
        return plant_ui::loadFailed(failure.isEmpty() ? plant_ui::errorText(trees->error) : failure, host);
    if (!trees || trees->kind != AsyncValue<QList<TreeEntity>>::Kind::data || !trees->value)
        return plant_ui::progress(host);
    // Ids of plants with at least one photo. Photos without a plant are skipped, and several
    // photos of one plant count once.
    QSet<QString> withPhotos;
    try {
        const PhotoList& photos = container_.watch(allUserPhotosProvider, watches_, [this] { scheduleRebuild(); }).value();
        for (const PhotoEntity& p : photos.value.value_or(QList<PhotoEntity>()))
            if (p.treeId)
                withPhotos.insert(*p.treeId);
    } catch (const std::exception&) {
    }
    QList<TreeEntity> candidates;
    for (const TreeEntity& t : *trees->value)
        if (withPhotos.contains(t.id))
            candidates << t;
    const QList<TreeEntity> shown = searchPlants(candidates, query_);
    if (shown.isEmpty())
        return pickerEmptyState(query_, !trees->value->isEmpty(), host);
    // The limit of 10000 does not set the columns, since the function below decides them. A 600 px
    // wide grid gets 3 columns of (600 - 24) / 3 = 192 px, each about 226 px high at ratio 0.85;
    // at 599 px it drops to 2.
    grid_ = new PlantTileGrid(10000, 12, 0.85);
    grid_->setColumnsForWidth([](int width) { return width >= 900 ? 4 : (width >= 600 ? 3 : 2); });
    QList<QWidget*> tiles;
    for (const TreeEntity& t : shown) {
        const TreeDisplay display = watchTreeDisplay(container_, watches_, [this] { scheduleRebuild(); }, t);
        // The tap handler captures its own copy of the plant, so it does not depend on the
        // provider's list. The tile starts without a parent because setTiles() adopts it.
        tiles << new PickerPlantTile(t, display, [this, t] { openTree(t); }, nullptr);
    }
    grid_->setTiles(tiles);
    return gridScroll(grid_, host);
}

// Needs active_ to be set, which rebuild() checks before calling. The title is watched too, so a
// changed plant name shows up while its photos are open.
QWidget* PlantPhotoPickerPage::buildPhotoView(QWidget* host)
{
    title_->setText(watchTreeDisplay(container_, watches_, [this] { scheduleRebuild(); }, *active_).title);
    const PhotoList* photos = nullptr;
    QString failure;
    try {
        photos = &container_.watch(photosByTreeProvider(active_->id), watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    if (!failure.isEmpty() || (photos && photos->kind == PhotoList::Kind::error))
        return plant_ui::loadFailed(failure.isEmpty() ? plant_ui::errorText(photos->error) : failure, host);
    if (!photos || photos->kind != PhotoList::Kind::data)
        return plant_ui::progress(host);
    const QList<PhotoEntity> list = photos->value.value_or(QList<PhotoEntity>());
    if (list.isEmpty()) {
        QLabel* none = plant_ui::label(I(QStringLiteral("No photos yet")), 14, AppColors::muted, host);
        none->setAlignment(Qt::AlignCenter);
        return none;
    }
    // Three square cells in a row at any width: 330 px gives (330 - 12) / 3 = 106 px each.
    grid_ = new PlantTileGrid(10000, 6, 1.0);
    grid_->setColumnsForWidth([](int) { return 3; });
    QList<QWidget*> cells;
    // The tick comes from selected_, which is how a new cell shows a choice made before the
    // rebuild or on an earlier visit to this plant.
    for (const PhotoEntity& p : list)
        cells << new PickerPhotoCell(p, selected_.contains(p.id), [this, p] { togglePhoto(p); }, nullptr);
    grid_->setTiles(cells);
    return gridScroll(grid_, host);
}

} // namespace tallisk
