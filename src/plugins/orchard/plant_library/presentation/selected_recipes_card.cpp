/*
 * Shows which recipe a tree follows for each kind and lets the user change that choice. rebuild()
 * fills the column anew from the watched providers, and the provider callbacks and toggle() all
 * lead back to it, so the widgets hold no state worth keeping. Choosing and opening recipes
 * happens on other pages that are spawned from here, while unselect() writes to the repository
 * itself and then invalidates the providers. The fold state counts just while the tree has no
 * recipes, and the edit scope decides whether the buttons for changing recipes appear.
 */
#include "plugins/orchard/plant_library/presentation/selected_recipes_card.h"

#include "app/components/app_dialogs.h"
#include "app/router/app_router.h"
#include "plugins/orchard/plant_care/presentation/task_proposal_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {

// Wraps the recipe of one kind in the common AnyRecipe type, or gives nothing when that kind is
// unset. The explicit optional is needed because a bare recipe and std::nullopt have no common
// type for the conditional operator.
std::optional<AnyRecipe> recipeOfKind(const SelectedRecipesSnapshot& s, RecipeKind k)
{
    switch (k) {
    case RecipeKind::soil:
        return s.soil ? std::optional<AnyRecipe>(*s.soil) : std::nullopt;
    case RecipeKind::feeding:
        return s.feeding ? std::optional<AnyRecipe>(*s.feeding) : std::nullopt;
    case RecipeKind::pruning:
        return s.pruning ? std::optional<AnyRecipe>(*s.pruning) : std::nullopt;
    case RecipeKind::repot:
        return s.repot ? std::optional<AnyRecipe>(*s.repot) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

SelectedRecipesCard::SelectedRecipesCard(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("SelectedRecipesCard"));
    // A QWidget subclass does not paint a style sheet background unless this is set. The id
    // selector in the sheet keeps the border off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#SelectedRecipesCard { background: white; border: 1px solid #DADCE0; border-radius: 16px; }"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(10);
    // A provider that throws must not abort the construction of the card. The rebuild() below
    // reads the snapshot again and puts a failure on the card as text.
    try {
        container_.watch(selectedRecipesSnapshotProvider(tree_.id), this, [this] { rebuild(); });
        container_.watch(protocolBundleAdoptionsForTreeProvider(tree_.id), this, [this] { rebuild(); });
    } catch (...) {
    }
    rebuild();
}

// The flag shows an effect when no recipe is selected; with at least one, rebuild() keeps the card
// open whatever its value.
void SelectedRecipesCard::toggle()
{
    expanded_ = !expanded_;
    rebuild();
}

// Empties the column and builds it again from the current provider state. Error and loading each
// leave a single label and return, so the header and rows appear only once data has arrived.
void SelectedRecipesCard::rebuild()
{
    // takeAt() hands over the layout item, which must be deleted here, while its widget still
    // belongs to the card. The call may come from a tap on the header, whose release event is then
    // still running, so that widget cannot be deleted on the spot.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        delete item;
    }
    // Copied out of the try block, so a failure while the rows are built below is not reported as
    // a failed load.
    std::optional<SelectedRecipesSnapshot> snapshot;
    try {
        const auto& state = container_.read(selectedRecipesSnapshotProvider(tree_.id)).value();
        if (state.kind == AsyncValue<SelectedRecipesSnapshot>::Kind::error) {
            QLabel* e = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), 13, QStringLiteral("#EF4444"), this);
            e->setObjectName(QStringLiteral("recipesError"));
            e->setWordWrap(true);
            column_->addWidget(e);
            return;
        }
        if (state.kind == AsyncValue<SelectedRecipesSnapshot>::Kind::loading) {
            column_->addWidget(text(QStringLiteral("…"), 14, QStringLiteral("#64748B"), this), 0, Qt::AlignHCenter);
            return;
        }
        snapshot = state.value;
    } catch (...) {
        // Reached when reading the provider itself throws, as opposed to the error state above,
        // which is a failure the provider has recorded.
        QLabel* e = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}), 13, QStringLiteral("#EF4444"), this);
        e->setObjectName(QStringLiteral("recipesError"));
        column_->addWidget(e);
        return;
    }
    // Data without a value counts as a tree with no recipes.
    const SelectedRecipesSnapshot s = snapshot.value_or(SelectedRecipesSnapshot{});
    const bool empty = !s.soil && !s.feeding && !s.pruning && !s.repot;
    // A tree without recipes starts folded, as expanded_ is false at first, and shows just the
    // header. One selected recipe is enough to force the card open.
    const bool expanded = empty ? expanded_ : true;
    const bool editing = TreeDetailEditScope::of(this);
    auto* head = new Tappable(this);
    head->setObjectName(QStringLiteral("recipesHeader"));
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 0, 0, 0);
    headRow->addWidget(text(I(QStringLiteral("🌱 Growing protocol")), 15, QStringLiteral("#0F172A"), head, true));
    headRow->addStretch();
    // Only the empty card can be folded, so the arrow and the tap handler are set in this case
    // alone. In edit mode the library button sits in the header when there are recipes, and in a
    // row of its own below when there are none, so it is built once at most.
    if (empty) {
        headRow->addWidget(text(expanded ? QStringLiteral("▲") : QStringLiteral("▼"), 12, QStringLiteral("#64748B"), head));
        head->setCursor(Qt::PointingHandCursor);
        head->onTap = [this] { toggle(); };
    } else if (editing) {
        headRow->addWidget(browseBundleButton(head));
    }
    column_->addWidget(head);
    if (!expanded)
        return;
    // Null means there is no adoption to show, and the column then gets no entry for it.
    if (QWidget* badge = bundleBadge(this))
        column_->addWidget(badge);
    if (empty && editing) {
        auto* row = new QHBoxLayout;
        row->addWidget(browseBundleButton(this));
        row->addStretch();
        column_->addLayout(row);
    }
    bool first = true;
    // Dividers go between rows, not before the first, so n kinds give n - 1 dividers.
    for (RecipeKind k : kAllRecipeKinds) {
        if (!first)
            column_->addWidget(sheet_kit::divider(this));
        first = false;
        column_->addWidget(kindRow(k, s, editing, this));
    }
    // Offered outside edit mode as well, and also on an empty card once it is unfolded.
    QPushButton* plan = sheet_kit::filledButton(I(QStringLiteral("⚡ Plan the coming tasks from the recipes")), this);
    plan->setObjectName(QStringLiteral("planTasksButton"));
    connect(plan, &QPushButton::clicked, this, [this] { TaskProposalSheet::open(this, container_, tree_.id); });
    column_->addWidget(plan);
}

// One row: a heading line, then either the selected recipe as a tappable block or a hint that none
// is chosen. The edit buttons depend on the same recipe, so a row offers either choosing or
// replacing and unselecting, never both.
QWidget* SelectedRecipesCard::kindRow(RecipeKind kind, const SelectedRecipesSnapshot& snapshot, bool editing, QWidget* parent)
{
    const std::optional<AnyRecipe> recipe = recipeOfKind(snapshot, kind);
    auto* w = new QWidget(parent);
    // The stored value of the kind makes the name distinct for each row, while the buttons inside
    // share theirs across rows.
    w->setObjectName(QStringLiteral("recipeRow_") + recipeKindDbValue(kind));
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 4, 0, 4);
    col->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->addWidget(text(recipeKindEmoji(kind), 20, QStringLiteral("#0F172A"), w));
    line->addWidget(text(recipeKindShownLabel(kind), 14, QStringLiteral("#0F172A"), w, true));
    line->addStretch();
    if (editing) {
        if (!recipe) {
            QPushButton* pick = sheet_kit::textButton(I(QStringLiteral("+ Choose a recipe")), w, QStringLiteral("#16A34A"));
            pick->setObjectName(QStringLiteral("pickRecipe"));
            connect(pick, &QPushButton::clicked, this, [this, kind] { openBrowser(kind); });
            line->addWidget(pick);
        } else {
            QPushButton* replace = sheet_kit::textButton(I(QStringLiteral("Replace")), w);
            replace->setObjectName(QStringLiteral("replaceRecipe"));
            connect(replace, &QPushButton::clicked, this, [this, kind] { openBrowser(kind); });
            QPushButton* drop = sheet_kit::textButton(I(QStringLiteral("Cancel")), w, QStringLiteral("#EF4444"));
            drop->setObjectName(QStringLiteral("unselectRecipe"));
            // unselect() goes on using the card after its dialog closes, so it is started through
            // the card's own tasks_ and not with spawnDetached() like the pages.
            connect(drop, &QPushButton::clicked, this, [this, kind] { tasks_.spawn([this, kind] { return unselect(kind); }, "unselect recipe"); });
            line->addWidget(replace);
            line->addWidget(drop);
        }
    }
    col->addLayout(line);
    if (recipe) {
        const RecipeMeta& meta = recipeMetaOf(*recipe);
        auto* block = new Tappable(w);
        block->setObjectName(QStringLiteral("selectedRecipe"));
        block->setCursor(Qt::PointingHandCursor);
        auto* b = new QVBoxLayout(block);
        b->setContentsMargins(32, 0, 0, 0);
        b->setSpacing(2);
        QLabel* title = text(meta.title, 13, QStringLiteral("#16A34A"), block, true);
        title->setObjectName(QStringLiteral("selectedRecipeTitle"));
        // Shortened to a fixed 420 pixels with the label's own font, not to the current width of
        // the card.
        title->setText(title->fontMetrics().elidedText(meta.title, Qt::ElideRight, 420));
        b->addWidget(title);
        // Not null here: recipe came from the same field of the same snapshot that recipePreview()
        // looks at.
        b->addWidget(recipePreview(snapshot, kind, block));
        // meta refers into the local recipe, which is gone once this method returns, so the tap
        // handler needs its own copy of the id. With an empty id a tap opens nothing.
        const QString id = meta.id;
        block->onTap = [this, kind, id] {
            if (!id.isEmpty())
                spawnDetached(openRecipeDetailPage(container_, rootNavigator(), tree_.id, kind, id), "recipe detail page");
        };
        col->addWidget(block);
    } else {
        QLabel* none = text(I(QStringLiteral("No recipe chosen yet — adopt a community protocol or draft your own")), 12, QStringLiteral("#94A3B8"), w);
        none->setContentsMargins(32, 0, 0, 0);
        col->addWidget(none);
    }
    return w;
}

// Shared by choosing and replacing; the browser gets the kind and the whole tree, but not which
// recipe is selected now.
void SelectedRecipesCard::openBrowser(RecipeKind kind)
{
    spawnDetached(openRecipeBrowserPage(container_, rootNavigator(), kind, tree_), "recipe browser page");
}

// Gives null while the adoptions are loading or failed, when there are none, and when reading them
// throws, so the caller has one case to check.
QWidget* SelectedRecipesCard::bundleBadge(QWidget* parent)
{
    try {
        const auto& state = container_.read(protocolBundleAdoptionsForTreeProvider(tree_.id)).value();
        if (!state.value || state.value->isEmpty())
            return nullptr;
        // The provider lists the active adoptions newest first.
        const ProtocolBundleAdoption& newest = state.value->first();
        QLabel* badge = text(I(QStringLiteral("📦 From a community protocol · adopted {date}"), {{QStringLiteral("date"), plant_texts::localDate(newest.adoptedAt)}}), 12, QStringLiteral("#1D4ED8"), parent);
        badge->setObjectName(QStringLiteral("bundleBadge"));
        // Appended, not set anew, so that whatever style text() gave the label stays in force.
        badge->setStyleSheet(badge->styleSheet() + QStringLiteral(" background: #DBEAFE; border-radius: 8px; padding: 3px 8px;"));
        return badge;
    } catch (...) {
        return nullptr; // the card keeps working without the badge
    }
}

// The parent is the header or the card, depending on whether recipes are selected; the click is
// handled by the card in both cases.
QWidget* SelectedRecipesCard::browseBundleButton(QWidget* parent)
{
    QPushButton* b = sheet_kit::textButton(I(QStringLiteral("📚 Browse the protocol library")), parent, QStringLiteral("#16A34A"));
    b->setObjectName(QStringLiteral("browseBundles"));
    connect(b, &QPushButton::clicked, this, [this] {
        spawnDetached(openProtocolBundleBrowserPage(container_, rootNavigator(), tree_), "bundle browser page");
    });
    return b;
}

// Asks first and stops when the dialog gives no answer or a refusal. The repository call is
// awaited before the providers are invalidated, because a reload started earlier could still read
// the old selection. If that call throws, nothing is invalidated.
Task<void> SelectedRecipesCard::unselect(RecipeKind kind)
{
    AppConfirmDialog::Options options;
    options.cancelLabel = I(QStringLiteral("Never mind"));
    options.destructive = true;
    options.detail = I(QStringLiteral("Remove the {kind} recipe from this tree? The recipe itself is not deleted."), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}});
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Unselect")), I(QStringLiteral("Unselect")), options);
    if (!answer || !answer->confirmed)
        co_return;
    // The local shared pointer keeps the repository alive while the coroutine is suspended in the
    // call below.
    std::shared_ptr<RecipeSelectionRepository> repo = container_.read(recipeSelectionRepositoryProvider);
    co_await repo->unselect(kind, tree_.id);
    container_.invalidate(treeRecipeSelectionsProvider(tree_.id));
    // This is the provider the card watches, so invalidating it is what brings the row up to date.
    container_.invalidate(selectedRecipesSnapshotProvider(tree_.id));
}

} // namespace tallisk
