/*
 * Shows one plant as a scrollable column of cards and lets the user edit or delete it. State flows
 * one way: provider changes queue a rebuild, which reads the tree afresh and replaces the whole
 * body, so cards hold no state that must outlive them. Switching the edit mode goes through the
 * edit scope, whose signal swaps the bar buttons and rebuilds at once. Taps start coroutines in
 * the page's task scope; those that write invalidate providers afterwards, and the watches bring
 * the result back to the screen. What must survive a rebuild, such as expanded history cards or a
 * running deletion, lives in the page's members.
 */
#include "plugins/orchard/plant_library/presentation/tree_detail_page.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"

#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"

#include "app/chat_session/photo_providers.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "models/photo_entity.h"
#include "plugins/orchard/pest_control/presentation/pest_archive_card.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/application/tree_deletion.h"
#include "plugins/orchard/plant_library/presentation/cultivar_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/grafting_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/photo_album_section.h"
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/selected_recipes_card.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "plugins/orchard/plant_library/presentation/species_profile_card.h"
#include "plugins/orchard/plant_library/presentation/tree_basic_info_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/failures.h"
#include "utils/json.h"
#include "utils/queue_once.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {

// Text colours shared by the cards: ink for headings and values, grey for labels and some
// placeholders, red for failures and the delete section.
const QString kPageInk = QStringLiteral("#0F172A");
const QString kPageGrey = QStringLiteral("#64748B");
const QString kPageRed = QStringLiteral("#EF4444");

// A white card with a thin grey border; the title, when given, in bold above the content.
QVBoxLayout* sectionCard(QWidget* card, const QString& title)
{
    // A layout already on the card is reused with its margins as they are; only a new one gets the
    // 16 px margins. The spacing is set in both cases, and callers may change it on the returned
    // column.
    auto* column = qobject_cast<QVBoxLayout*>(card->layout());
    if (!column) {
        column = new QVBoxLayout(card);
        column->setContentsMargins(16, 16, 16, 16);
    }
    column->setSpacing(12);
    if (!title.isEmpty())
        column->addWidget(text(title, 15, kPageInk, card, true));
    return column;
}

// White with the page's thin grey border; name is the card's object name.
QWidget* plainCard(QWidget* parent, const QString& title, QVBoxLayout** column, const QString& name)
{
    // The name serves twice: as the object name and as the "#name" selector in the style sheet.
    // The selector keeps the border and rounding on the card itself, so the labels and rows inside
    // don't inherit them. Two cards of one page should therefore not share a name.
    auto* card = new QWidget(parent);
    card->setObjectName(name);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#%1 { background: white; border: 1px solid #DADCE0; border-radius: 16px; }").arg(name));
    *column = sectionCard(card, title);
    return card;
}

QLabel* slateChip(const QString& label, QWidget* parent) { return pest_ui::chip(label, QStringLiteral("#475569"), parent); }

// Peels two layers of optional: the outer one is empty until the provider has delivered, the inner
// one when it delivered "no such entry". Loading, failed, missing and throwing reads all come back
// as nullopt, so a caller can't tell them apart and simply shows its fallback text.
template <typename T>
std::optional<T> loadedValue(StateContainer& c, const Provider<AsyncNotifier<std::optional<T>>>& p)
{
    try {
        const auto& state = c.read(p).value();
        if (state.value && *state.value)
            return **state.value;
    } catch (...) {
    }
    return std::nullopt;
}

// The stand-in avatar: the plant's emoji in a round badge with its stage mark.
} // namespace

// The page is also the parent of the edit scope, which lets cards built below it find the scope
// among their ancestors. The watches are set before the first rebuild, so a value that arrives
// later brings another rebuild.
TreeDetailPage::TreeDetailPage(StateContainer& container, QString id, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), id_(std::move(id)), router_(router), scope_(new TreeDetailEditScope(this))
{
    setObjectName(QStringLiteral("TreeDetailPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    connect(frame.back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/orchard/plants")); });
    frame.barRow->addWidget(text(I(QStringLiteral("Plant Details")), 20, kPageInk, frame.bar, true));
    frame.barRow->addStretch();
    editButton_ = new QToolButton(frame.bar);
    editButton_->setObjectName(QStringLiteral("treeEditButton"));
    editButton_->setText(QStringLiteral("✎"));
    editButton_->setToolTip(I(QStringLiteral("Edit")));
    editButton_->setAutoRaise(true);
    editButton_->setCursor(Qt::PointingHandCursor);
    editButton_->setStyleSheet(QStringLiteral("QToolButton { font-size: 18px; color: #0F172A; padding: 4px 8px; }"));
    doneButton_ = new QToolButton(frame.bar);
    doneButton_->setObjectName(QStringLiteral("treeDoneButton"));
    doneButton_->setText(I(QStringLiteral("✓ Done")));
    doneButton_->setCursor(Qt::PointingHandCursor);
    doneButton_->setStyleSheet(QStringLiteral("QToolButton { background: #DCFCE7; color: #166534; border-radius: 16px; padding: 6px 14px; font-size: 13px; font-weight: 600; }"));
    doneButton_->hide();
    frame.barRow->addWidget(editButton_);
    frame.barRow->addWidget(doneButton_);
    connect(editButton_, &QToolButton::clicked, this, [this] { setEditing(true); });
    connect(doneButton_, &QToolButton::clicked, this, [this] { setEditing(false); });
    // Both ways of changing the mode, the bar buttons and setEditing() from outside, end here, so
    // exactly one of the two buttons is visible afterwards. The rebuild is direct rather than
    // queued, and the cards read the new mode from the scope while they are built.
    connect(scope_, &TreeDetailEditScope::changed, this, [this](bool editing) {
        editButton_->setVisible(!editing);
        doneButton_->setVisible(editing);
        rebuild();
    });
    frame.column->addWidget(frame.bar);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("treeDetailScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The body takes the viewport's width, which makes the word-wrapped labels break their lines
    // instead of widening the page; the horizontal bar can then stay off.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame.column->addWidget(scroll_, 1);
    watchAll();
    rebuild();
}

// Members are destroyed in reverse order of declaration, so tasks_, declared last, goes first,
// while the id, the tree and the other members its coroutines may refer to still exist.
TreeDetailPage::~TreeDetailPage() = default;

void TreeDetailPage::setEditing(bool editing) { scope_->setEditing(editing); }

// Called once, from the constructor. A single try surrounds all the watches, so the first one that
// throws also skips those after it; the rebuild that follows makes its own read and shows the
// failure.
void TreeDetailPage::watchAll()
{
    auto again = [this] { scheduleRebuild(); };
    try {
        // The tree and its care logs are the two sources whose changes redraw the cards here. The
        // species and cultivar depend on ids inside the tree, so buildBody() watches those once it
        // knows them.
        container_.watch(treeByIdProvider(id_), this, again);
        container_.watch(careLogsByTreeProvider(id_), this, again);
        // Watched for their effects: the album follows the photos itself, and the stage
        // advance records a forward growth-stage transition while the page is shown.
        container_.watch(photosByTreeProvider(id_), this, [] {});
        container_.watch(autoAdvanceStageProvider(id_), this, [] {});
        // The tree is read once; the local rows tell when the sync or another screen changed it.
        container_.watch(allTreesStreamProvider, this, [this] { followLocalRows(); });
    } catch (...) {
        // Signed out: the body shows the error.
    }
}

// Compares the local row with the JSON of the tree on screen and re-reads the tree only when they
// differ. A change to some other plant leaves both texts equal and costs nothing more. Nothing
// happens until the rows are loaded and a tree has been shown, because before that there is
// nothing to compare with.
void TreeDetailPage::followLocalRows()
{
    try {
        const auto& state = container_.read(allTreesStreamProvider).value();
        if (state.kind != AsyncValue<QList<TreeEntity>>::Kind::data || !state.value || shownJson_.isEmpty())
            return;
        // Stays empty when the plant is no longer among the rows. The empty text differs from the
        // shown JSON, which is never empty here, so a removed plant also triggers a re-read.
        QString listed;
        for (const TreeEntity& t : *state.value)
            if (t.id == id_)
                listed = toJsonText(t.toJson());
        if (listed != shownJson_)
            container_.invalidate(treeByIdProvider(id_));
    } catch (...) {
    }
}

void TreeDetailPage::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The cards compose their texts (a stage's emoji and name, a count): built again in the new language.
    if (event->type() == QEvent::LanguageChange)
        scheduleRebuild();
}

void TreeDetailPage::scheduleRebuild()
{
    // The flag lets a burst of changes, say tree, logs and species together, end in one rebuild.
    // The delay matters for taps too: a history header asks for a rebuild from inside its own
    // handler, and an immediate one would delete that header while it is still running.
    queueOnce(this, rebuildQueued_, [this] { rebuild(); });
}

// Picks the next content from the state of the tree provider and swaps it into the scroll area.
// Each branch either sets a new widget or, in the one early return, leaves the present cards
// untouched.
void TreeDetailPage::rebuild()
{
    // Read before the swap, since setWidget() deletes the old body and puts the scroll bars back
    // to zero.
    const int scrolled = scroll_->verticalScrollBar()->value();
    QWidget* next = nullptr;
    auto centred = [](QLabel* l) {
        l->setAlignment(Qt::AlignCenter);
        return l;
    };
    try {
        const auto& state = container_.read(treeByIdProvider(id_)).value();
        using Kind = AsyncValue<std::optional<TreeEntity>>::Kind;
        // An error takes over the page only when no value is held. If the provider still carries
        // an earlier tree beside the error, the next branch goes on showing that tree.
        if (state.kind == Kind::error && !state.value) {
            auto* l = text(I(QStringLiteral("Error: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), 14, kPageRed, nullptr);
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            next = centred(l);
        } else if (state.value && *state.value) {
            // These three members describe what is on screen: followLocalRows() compares against
            // the JSON, and the loading branch below uses the tree and the mode. They are set
            // together before the cards are built, and any new path that shows a fresh tree has to
            // set them as well.
            shownJson_ = toJsonText((*state.value)->toJson());
            shownTree_ = **state.value;
            shownEditing_ = scope_->editing();
            next = buildBody(**state.value);
        } else if (state.kind == Kind::loading && !shownJson_.isEmpty()) {
            // A re-read after a change keeps the cards until the new tree is there, unless the
            // user switched the edit mode meanwhile.
            if (!shownTree_ || shownEditing_ == scope_->editing())
                return;
            // The mode changed during a re-read: the last shown tree is drawn again in the new
            // mode. The JSON stays as it is, because the tree itself is the same; only the
            // recorded mode moves on, so the next call during the same re-read returns early.
            shownEditing_ = scope_->editing();
            next = buildBody(*shownTree_);
        } else if (state.kind == Kind::loading) {
            // The very first load, with no earlier tree to fall back on.
            next = centred(text(QStringLiteral("…"), 14, kPageGrey, nullptr));
            next->setObjectName(QStringLiteral("treeLoading"));
        } else {
            // The read ended without an error but with no tree, as for an id that doesn't exist.
            next = centred(text(I(QStringLiteral("Plant not found")), 14, kPageGrey, nullptr));
        }
    } catch (...) {
        // Catches a throwing provider read as well as a failure while the cards are being built;
        // either way the page shows a message in place of the body.
        auto* l = text(I(QStringLiteral("Error: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}), 14, kPageRed, nullptr);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        next = centred(l);
    }
    scroll_->setWidget(next);
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// Returns a complete new body for the given tree; rebuild() hands it to the scroll area, which
// takes ownership. The names are resolved here once and passed down, so that the header and the
// profile card agree on the species.
QWidget* TreeDetailPage::buildBody(const TreeEntity& tree)
{
    // The species and cultivar are followed for as long as the tree names them.
    const QString speciesId = tree.speciesId.value_or(QString());
    const QString cultivarId = tree.cultivarId.value_or(QString());
    // Runs only when an id differs from the one watched last, so ordinary rebuilds add no further
    // watches. Both ids start out empty, which means a tree with neither never gets an owner
    // object.
    if (speciesId != watchedSpecies_ || cultivarId != watchedCultivar_) {
        watchedSpecies_ = speciesId;
        watchedCultivar_ = cultivarId;
        // One child object owns both dictionary watches. Replacing it retires the pair for the
        // former ids before the new ones are set up; without that, a changed species would leave
        // the page following the old one as well.
        delete findChild<QObject*>(QStringLiteral("dictionaryWatch"), Qt::FindDirectChildrenOnly);
        auto* owner = new QObject(this);
        owner->setObjectName(QStringLiteral("dictionaryWatch"));
        try {
            if (!speciesId.isEmpty())
                container_.watch(speciesByIdProvider(speciesId), owner, [this] { scheduleRebuild(); });
            if (!cultivarId.isEmpty())
                container_.watch(cultivarByIdProvider(cultivarId), owner, [this] { scheduleRebuild(); });
        } catch (...) {
        }
    }
    const std::optional<SpeciesEntity> species = speciesId.isEmpty() ? std::nullopt : loadedValue(container_, speciesByIdProvider(speciesId));
    const std::optional<CultivarEntity> cultivar = cultivarId.isEmpty() ? std::nullopt : loadedValue(container_, cultivarByIdProvider(cultivarId));
    const QString speciesName = species && !dictionaryName(*species).isEmpty() ? shownPlantName(dictionaryName(*species)) : QStringLiteral("—");
    // The dictionary name comes first, then the name stored on the tree, then nothing. For
    // example, a tree with no cultivar id but the stored name "Garden Plum" shows that name, and
    // so does one whose dictionary entry is still loading; the watch above then brings a rebuild
    // with the dictionary name.
    std::optional<QString> cultivarName;
    if (cultivar && !dictionaryName(*cultivar).isEmpty())
        cultivarName = shownPlantName(dictionaryName(*cultivar));
    else if (tree.cultivarName && !tree.cultivarName->isEmpty())
        cultivarName = shownPlantName(*tree.cultivarName);

    // Built inside the page so that every card finds the edit scope among its ancestors.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("treeDetailBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 16, 20, 48);
    column->setSpacing(16);
    auto* banner = new SeasonalPestAlertBanner(container_, tree.id, [] {}, body);
    column->addWidget(banner);
    // Takes 8 px back from the 16 px column spacing, bringing the header card closer to the
    // banner.
    column->addSpacing(-8);
    column->addWidget(headerCard(tree, speciesName, cultivarName, body));
    column->addWidget(profileCard(tree, species, speciesName, body));
    column->addWidget(descriptionCard(tree, body));
    column->addWidget(new SpeciesProfileCard(container_, tree, body));
    column->addWidget(new SelectedRecipesCard(container_, tree, body));
    column->addWidget(new PestArchiveCard(container_, tree, body));
    column->addWidget(historyCard(I(QStringLiteral("Repotting records")), true, body));
    column->addWidget(historyCard(I(QStringLiteral("Pruning records")), false, body));
    // The album watches the photos itself through followPhotos(), which is why the page's own
    // photo watch has an empty callback and new photos don't rebuild every card.
    auto* album = new OwnerPhotoAlbumSection(container_, {.ownerType = QStringLiteral("tree"), .ownerId = tree.id}, body);
    album->followPhotos(photosByTreeProvider(tree.id));
    column->addWidget(album);
    // The delete section exists only in edit mode. The display title is taken once, at build time,
    // with the body as the owner of its watch; the confirmation and the toast later use this same
    // title.
    if (scope_->editing()) {
        column->addSpacing(16);
        TreeDisplay display = watchTreeDisplay(container_, body, [] {}, tree);
        column->addWidget(deleteSection(tree, display.title, body));
    }
    column->addStretch();
    return body;
}

QWidget* TreeDetailPage::headerCard(const TreeEntity& tree, const QString& species, const std::optional<QString>& cultivar, QWidget* parent)
{
    QVBoxLayout* column = nullptr;
    QWidget* card = plainCard(parent, {}, &column, QStringLiteral("treeHeaderCard"));
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    QWidget* avatar = new PlantAvatar(container_, tree, 96, PlantAvatarMode::circle, true, card);
    row->addWidget(avatar, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    // The cultivar is the title when one is known, otherwise the species, which may itself be the
    // "—" placeholder while the dictionary entry isn't available.
    auto* title = text(cultivar ? *cultivar : species, 20, kPageInk, card, true);
    title->setObjectName(QStringLiteral("treeTitle"));
    title->setWordWrap(true);
    texts->addWidget(title);
    // The species line: the species, "·" and the cultivar, or a lighter placeholder.
    auto* badge = new QHBoxLayout;
    badge->setSpacing(6);
    badge->addWidget(text(species, 13, QStringLiteral("#334155"), card));
    badge->addWidget(text(QStringLiteral("·"), 13, QStringLiteral("#94A3B8"), card));
    badge->addWidget(cultivar ? text(*cultivar, 13, QStringLiteral("#334155"), card) : text(I(QStringLiteral("(no cultivar given)")), 13, QStringLiteral("#94A3B8"), card));
    badge->addStretch();
    texts->addLayout(badge);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    const GrowthStage stage = tree.resolvedGrowthStage();
    chips->addWidget(slateChip(plant_texts::stageEmoji(stage) + QLatin1Char(' ') + plant_texts::stageName(stage), card));
    chips->addWidget(slateChip(plant_texts::plantingModeText(tree.plantingMode), card));
    chips->addStretch();
    texts->addLayout(chips);
    texts->addStretch();
    row->addLayout(texts, 1);
    column->addLayout(row);
    return card;
}

QWidget* TreeDetailPage::profileCard(const TreeEntity& tree, const std::optional<SpeciesEntity>& species, const QString& speciesName, QWidget* parent)
{
    QVBoxLayout* column = nullptr;
    QWidget* card = plainCard(parent, I(QStringLiteral("Basic information")), &column, QStringLiteral("treeProfileCard"));
    // Tighter than the card's usual 12 px because each row brings 6 px of its own above and below:
    // 6 + 4 + 6 leaves 16 px between the contents of two rows.
    column->setSpacing(4);
    const bool editing = scope_->editing();
    // Adds one label and value line. It gets a pencil, a hand cursor and a tap handler only in
    // edit mode and only if an edit action was given, so outside edit mode the rows do nothing.
    // The index merely forms the object name, such as "profileRow3".
    auto addRow = [&](int index, const QString& label, const QString& value, std::function<void()> edit) {
        auto* row = new Tappable(card);
        row->setObjectName(QStringLiteral("profileRow%1").arg(index));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 6, 0, 6);
        line->setSpacing(8);
        QLabel* l = text(label, 13, kPageGrey, row);
        l->setFixedWidth(88);
        line->addWidget(l, 0, Qt::AlignTop);
        QLabel* v = text(value, 13, kPageInk, row);
        v->setObjectName(QStringLiteral("profileValue"));
        v->setWordWrap(true);
        line->addWidget(v, 1);
        if (editing && edit) {
            line->addWidget(text(QStringLiteral("✎"), 12, QStringLiteral("#94A3B8"), row));
            row->setCursor(Qt::PointingHandCursor);
            row->onTap = std::move(edit);
        }
        column->addWidget(row);
    };
    // Makes the tap action for one field of the basic info editor. The tree is copied into it
    // because the reference passed to this method may not outlast the next rebuild, and the
    // guarded pointer is checked before the sheet opens in case the page has gone by then.
    auto basic = [this, tree](TreeBasicField field) {
        return [this, tree, field] {
            QPointer<TreeDetailPage> self(this);
            tasks_.spawn([self, field, tree]() -> Task<void> {
                if (self)
                    co_await TreeBasicInfoEditorSheet::show(self, self->container_, field, tree);
            }, "tree basic info editor");
        };
    };
    const std::optional<GraftingInfo> grafting = tree.graftingInfoStructured();
    // The species has no edit action, so this row stays read-only in both modes.
    addRow(1, I(QStringLiteral("Species")), speciesName, {});
    // Shows the name stored on the tree, the same value the cultivar flow edits; the header looks
    // in the dictionary first.
    addRow(2, I(QStringLiteral("Cultivar")), tree.cultivarName && !tree.cultivarName->isEmpty() ? shownPlantName(*tree.cultivarName) : QStringLiteral("—"),
           [this, tree, species] { tasks_.spawn([this, tree, species] { return editCultivar(tree, species); }, "cultivar flow"); });
    addRow(3, I(QStringLiteral("Growth stage")), plant_texts::stageText(tree), basic(TreeBasicField::growthStageOverride));
    addRow(4, I(QStringLiteral("Planting date")), plant_texts::dateOrDash(tree.plantDate), basic(TreeBasicField::plantDate));
    addRow(5, I(QStringLiteral("Purchase date")), plant_texts::dateOrDash(tree.purchaseDate), basic(TreeBasicField::purchaseDate));
    addRow(6, I(QStringLiteral("Seedling age at purchase")), tree.nurseryAgeYears ? I(QStringLiteral("{age} seedling"), {{QStringLiteral("age"), plant_texts::years(*tree.nurseryAgeYears)}}) : QStringLiteral("—"),
           basic(TreeBasicField::nurseryAgeYears));
    // An absent grafting record and one that is present but empty both read as "—".
    addRow(7, I(QStringLiteral("Grafting")), grafting && !grafting->isEmpty() ? grafting->displayLabel() : QStringLiteral("—"), [this, tree] {
        QPointer<TreeDetailPage> self(this);
        tasks_.spawn([self, tree]() -> Task<void> {
            if (self)
                co_await GraftingEditorSheet::show(self, self->container_, tree);
        }, "grafting editor");
    });
    addRow(8, I(QStringLiteral("Planting method")), plant_texts::plantingModeText(tree.plantingMode), basic(TreeBasicField::plantingMode));
    addRow(9, I(QStringLiteral("Location")), plant_texts::locationLabel(tree.locationName, tree.locationLat, tree.locationLon), basic(TreeBasicField::location));
    return card;
}

QWidget* TreeDetailPage::descriptionCard(const TreeEntity& tree, QWidget* parent)
{
    auto* card = new Tappable(parent);
    card->setObjectName(QStringLiteral("treeDescriptionCard"));
    card->setStyleSheet(QStringLiteral("#treeDescriptionCard { background: white; border: 1px solid #DADCE0; border-radius: 16px; }"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    const bool editing = scope_->editing();
    auto* head = new QHBoxLayout;
    head->addWidget(text(I(QStringLiteral("Description")), 15, kPageInk, card, true));
    head->addStretch();
    if (editing)
        head->addWidget(text(QStringLiteral("✎"), 12, QStringLiteral("#94A3B8"), card));
    column->addLayout(head);
    // Trimmed first, so a description made only of spaces or line breaks gets the placeholder. The
    // placeholder invites a tap in edit mode and only states the absence otherwise.
    const QString description = tree.description.value_or(QString()).trimmed();
    QLabel* body;
    if (description.isEmpty()) {
        body = text(editing ? I(QStringLiteral("Tap to add — this plant's condition / history / things to note")) : I(QStringLiteral("No description yet")), 13, QStringLiteral("#94A3B8"), card);
    } else {
        body = text(description, 13, kPageInk, card);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Appended to the label's existing style, since setStyleSheet() alone would replace the
        // colour and size set by text().
        body->setStyleSheet(body->styleSheet() + QStringLiteral(" line-height: 150%;"));
    }
    body->setObjectName(QStringLiteral("descriptionText"));
    body->setWordWrap(true);
    column->addWidget(body);
    if (editing) {
        card->setCursor(Qt::PointingHandCursor);
        card->onTap = [this, tree] {
            QPointer<TreeDetailPage> self(this);
            tasks_.spawn([self, tree]() -> Task<void> {
                if (self)
                    co_await TreeBasicInfoEditorSheet::show(self, self->container_, TreeBasicField::description, tree);
            }, "description editor");
        };
    }
    return card;
}

// Builds the repotting or the pruning card from the same care logs; repot chooses the action type,
// the object name, the empty text and the row wording. The logs are read anew on each build, and
// the page's watch on them brings the next one.
QWidget* TreeDetailPage::historyCard(const QString& title, bool repot, QWidget* parent)
{
    QList<CareLogEntity> logs;
    bool loading = true;
    std::exception_ptr error;
    try {
        const auto& state = container_.read(careLogsByTreeProvider(id_)).value();
        loading = state.kind == AsyncValue<QList<CareLogEntity>>::Kind::loading;
        if (state.kind == AsyncValue<QList<CareLogEntity>>::Kind::error)
            error = state.error;
        // Only loaded data is filtered. While loading or after an error the list stays empty, so
        // the count chip reads 0 until the records arrive.
        if (state.kind == AsyncValue<QList<CareLogEntity>>::Kind::data && state.value)
            for (const CareLogEntity& log : *state.value)
                if (log.actionType == (repot ? CareActionType::repot : CareActionType::prune))
                    logs << log;
    } catch (...) {
        loading = false;
        error = std::current_exception();
    }
    auto* card = new QWidget(parent);
    card->setObjectName(repot ? QStringLiteral("repotHistoryCard") : QStringLiteral("pruneHistoryCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#%1 { background: white; border: 1px solid #DADCE0; border-radius: 16px; }").arg(card->objectName()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);
    auto* head = new Tappable(card);
    head->setObjectName(QStringLiteral("historyHeader"));
    head->setCursor(Qt::PointingHandCursor);
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 0, 0, 0);
    headRow->addWidget(text(title, 15, kPageInk, head, true));
    QLabel* count = slateChip(QString::number(logs.size()), head);
    count->setObjectName(QStringLiteral("historyCount"));
    headRow->addWidget(count);
    headRow->addStretch();
    // The expansion is kept in the page under the card's title, because the card itself is thrown
    // away on each rebuild. The two cards have different titles and so open independently; a title
    // not yet in the hash counts as collapsed.
    const bool expanded = expanded_.value(title, false);
    headRow->addWidget(text(expanded ? QStringLiteral("▲") : QStringLiteral("▼"), 12, kPageGrey, head));
    head->onTap = [this, title] {
        expanded_[title] = !expanded_.value(title, false);
        scheduleRebuild();
    };
    column->addWidget(head);
    // A collapsed card ends at its header, so loading and error states show only once it is
    // opened.
    if (!expanded)
        return card;
    if (loading) {
        column->addWidget(text(QStringLiteral("…"), 14, kPageGrey, card), 0, Qt::AlignHCenter);
    } else if (error) {
        column->addWidget(text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}), 12, kPageRed, card));
    } else if (logs.isEmpty()) {
        column->addWidget(text(repot ? I(QStringLiteral("No repotting records yet")) : I(QStringLiteral("No pruning records yet")), 13, kPageGrey, card));
    } else {
        // The timeline scrolls inside the card; its lines are made on a worker and drawn as
        // they are scrolled to.
        auto* model = new AppRowListModel(card);
        auto* list = new AppRowListView(model, AppRowCardShape::line, card);
        list->setObjectName(QStringLiteral("historyList"));
        // Room for at most six rows of 47 px plus 2 px: three records give 143 px, six or more
        // give 284 px, and the rest is reached by scrolling within the card.
        list->setFixedHeight(std::min(int(logs.size()), 6) * 47 + 2);
        list->viewport()->setCursor(Qt::ArrowCursor);
        // The source gets its own immutable, shared copy of the records, and the row function
        // captures nothing but repot. Work on another thread therefore never touches the page or
        // the local list, which ends with this method.
        model->setSource(appListPagesOf<CareLogEntity>(std::make_shared<const std::vector<CareLogEntity>>(logs.begin(), logs.end()),
                                                       [repot](const CareLogEntity& log) -> std::optional<AppListRow> {
                                                           const plant_texts::TimelineTexts t = repot ? plant_texts::repotRow(log) : plant_texts::pruneRow(log);
                                                           // The second line joins the parts that exist: the
                                                           // date alone, or the date, the chip and the
                                                           // secondary text separated by " · ".
                                                           QStringList second{plant_texts::localDate(log.performedAt)};
                                                           if (t.chip)
                                                               second << *t.chip;
                                                           if (t.secondary && !t.secondary->isEmpty())
                                                               second << *t.secondary;
                                                           return AppListRow{log.id, t.main, second.join(QStringLiteral(" · ")), QStringLiteral("•")};
                                                       }));
        column->addWidget(list);
    }
    return card;
}

QWidget* TreeDetailPage::deleteSection(const TreeEntity& tree, const QString& title, QWidget* parent)
{
    auto* card = new QWidget(parent);
    card->setObjectName(QStringLiteral("deleteTreeSection"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#deleteTreeSection { background: white; border: 1px solid #FECACA; border-radius: 16px; }"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addWidget(text(I(QStringLiteral("⚠ Danger zone")), 14, kPageRed, card, true));
    auto* note = text(I(QStringLiteral("Deleting also clears the care records, the album and the protocol progress; this cannot be undone.")), 13, QStringLiteral("#334155"), card);
    note->setWordWrap(true);
    column->addWidget(note);
    // Text and enabled state are fixed from deleting_ when the button is made, so a change of that
    // flag shows only after a rebuild; deleteTree() calls one each time it changes it.
    auto* button = new QPushButton(deleting_ ? I(QStringLiteral("Deleting…")) : I(QStringLiteral("🗑 Delete the whole plant")), card);
    button->setObjectName(QStringLiteral("deleteTreeButton"));
    button->setEnabled(!deleting_);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: #EF4444; border: 1px solid #EF4444; border-radius: 10px; padding: 10px; background: white; font-size: 14px; }"
                                         "QPushButton:disabled { color: #FCA5A5; border-color: #FCA5A5; }"));
    connect(button, &QPushButton::clicked, this, [this, tree, title] { tasks_.spawn([this, tree, title] { return deleteTree(tree, title); }, "delete tree"); });
    column->addWidget(button);
    return card;
}

// Changes the cultivar and saves the tree. Both arguments come by value, so the coroutine keeps
// its own copies while a sheet is open and the cards behind it may be rebuilt.
Task<void> TreeDetailPage::editCultivar(TreeEntity tree, std::optional<SpeciesEntity> species)
{
    // The picker needs a species to work with. Without one, because none is set or it isn't
    // loaded, the name is entered through the basic info editor instead.
    if (!species) {
        co_await TreeBasicInfoEditorSheet::show(this, container_, TreeBasicField::cultivarName, tree);
        co_return;
    }
    const std::optional<CultivarPickResult> pick = co_await CultivarPickerSheet::show(this, container_, tree.cultivarName, *species);
    // Closing the picker without a choice writes nothing, not even a new time stamp.
    if (!pick)
        co_return;
    TreeEntity next = tree;
    next.updatedAt = QDateTime::currentDateTimeUtc();
    // Id and name change together in all three cases. A private name must drop the id: buildBody()
    // prefers the dictionary name, so a leftover id would hide the name the user has just given.
    if (pick->kind == CultivarPickResult::Kind::dictionary && !pick->cultivar.isUnspecified) {
        next.cultivarId = pick->cultivar.id;
        next.cultivarName = pick->cultivar.displayNameZh;
    } else if (pick->kind == CultivarPickResult::Kind::privateName) {
        next.cultivarId.reset();
        next.cultivarName = pick->name;
    } else {
        // The placeholder cultivar means "not known", as a clear does.
        next.cultivarId.reset();
        next.cultivarName.reset();
    }
    std::shared_ptr<TreeRepository> repo = container_.read(treeRepositoryProvider);
    (void)co_await repo->updateTree(next);
    // Reached only if the update didn't throw. The page reads the tree again, keeping its cards
    // meanwhile, and the list of all trees is refreshed too.
    container_.invalidate(treeByIdProvider(tree.id));
    container_.invalidate(allTreesStreamProvider);
}

// Asks for confirmation, deletes the tree with its photos and leaves the page. A failure puts the
// page back into its former state, so the user can try again.
Task<void> TreeDetailPage::deleteTree(TreeEntity tree, QString title)
{
    if (deleting_)
        co_return;
    AppConfirmDialog::Options options;
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.destructive = true;
    options.detail = I(QStringLiteral("Delete \"{name}\"?\n\nThis cannot be undone and also clears:\n• this plant's care records\n• every photo in its album\n• "
                                       "the recipes and protocol progress chosen for it\n\nMentions of this plant in past conversations stay as text, but no longer link to it."),
                       {{QStringLiteral("name"), title}});
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete the whole plant")), options);
    // The flag is checked a second time because it isn't set while the dialog is open: two quick
    // taps can bring up two dialogs, and only the first confirmed one may go on. A dismissed
    // dialog has no answer and counts as a refusal.
    if (!answer || !answer->confirmed || deleting_)
        co_return;
    // Set before the rebuild, which then draws the button disabled and with its "Deleting…" text.
    deleting_ = true;
    rebuild();
    try {
        // Has its own inner try, so a photo repository that can't be read leaves this pointer null
        // and doesn't prevent the tree from being deleted. A failed read of the tree repository,
        // by contrast, lands in the outer handler as a failed deletion.
        std::shared_ptr<PhotoRepository> photos;
        try {
            photos = container_.read(photoRepositoryProvider);
        } catch (...) {
        }
        // Photos go only once the tree is gone: a failed tree deletion leaves its album whole.
        Task<void> deletion = deleteTreeThenPhotos(container_.read(treeRepositoryProvider), photos, tree.id);
        co_await std::move(deletion);
    } catch (...) {
        // Cleared before the rebuild so that the new button is enabled again; on success the flag
        // stays set and the button can't start a second deletion.
        deleting_ = false;
        rebuild();
        AppToast::error(this, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        co_return;
    }
    // Lists and albums elsewhere may still hold the plant or its photos, so each of these is told
    // to read again.
    container_.invalidate(allTreesFutureProvider);
    container_.invalidate(allTreesStreamProvider);
    container_.invalidate(allUserPhotosProvider);
    container_.invalidate(photosByTreeProvider(tree.id));
    AppToast::success(this, I(QStringLiteral("Deleted \"{name}\""), {{QStringLiteral("name"), title}}));
    // The page may have no router, or nothing beneath it to return to; it then stays where it is.
    if (router_ && router_->canPop())
        router_->pop();
}

} // namespace tallisk
