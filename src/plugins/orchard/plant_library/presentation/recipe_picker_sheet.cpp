/*
 * Shows a sheet listing recipes of one kind and gives the caller the id of the one clicked, or
 * none. The static show() puts the picker inside a PestSheet and waits for it to close, while the
 * picker reports its outcome only through onDone_. The constructor builds the fixed widgets and
 * spawns load(), which fetches, merges and sorts the recipes. load() records its progress in list_
 * and error_, and rebuild() turns those two fields into what the user sees, so it has to run after
 * they change.
 */
#include "plugins/orchard/plant_library/presentation/recipe_picker_sheet.h"

#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <map>

namespace tallisk {

namespace {

// A recipe's state as its line names it.
QString pillOf(const RecipeMeta& meta)
{
    // Draft is tested first, so an unpublished recipe reads "Draft" even when isVerified is set.
    if (!meta.isPublished)
        return I(QStringLiteral("Draft"));
    if (meta.isVerified)
        return I(QStringLiteral("Verified"));
    return I(QStringLiteral("Community"));
}

// One recipe of the picker: cover, title, then its state, rating and description.
AppListRow metaLine(const RecipeMeta& meta)
{
    QStringList details{pillOf(meta)};
    // An average of 4.5 from 12 ratings gives "★ 4.5 · 12"; a recipe with no average gets no
    // rating part at all.
    if (meta.ratingAvg)
        details << QStringLiteral("★ %1 · %2").arg(QString::number(*meta.ratingAvg, 'f', 1)).arg(meta.ratingCount);
    // simplified() turns line breaks and runs of spaces into single spaces, which keeps the
    // description on one line.
    if (meta.description && !meta.description->isEmpty())
        details << meta.description->simplified();
    return AppListRow{meta.id, meta.title, details.join(QStringLiteral(" · ")), meta.coverEmoji, meta.id};
}

} // namespace

RecipePickerSheet::RecipePickerSheet(StateContainer& c, RecipeKind kind, std::function<void(std::optional<QString>)> onDone, QWidget* parent)
    : QWidget(parent), container_(c), kind_(kind), onDone_(std::move(onDone))
{
    setObjectName(QStringLiteral("RecipePickerSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->addWidget(pest_ui::label(recipeKindEmoji(kind), 20, QStringLiteral("#0F172A"), this));
    QLabel* title = pest_ui::label(I(QStringLiteral("Choose a {kind} recipe"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 17, QStringLiteral("#0F172A"), this, true);
    title->setObjectName(QStringLiteral("pickerTitle"));
    header->addWidget(title);
    header->addStretch();
    QPushButton* close = recipe_ui::button(QStringLiteral("✕"), recipe_ui::ButtonLook::text, this);
    close->setObjectName(QStringLiteral("pickerClose"));
    close->setToolTip(I(QStringLiteral("Close")));
    // The button doesn't close anything itself: it reports "no choice", and whoever supplied
    // onDone_ decides what follows. An empty onDone_ is allowed, hence the check.
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (onDone_)
            onDone_(std::nullopt);
    });
    header->addWidget(close);
    column->addLayout(header);
    body_ = new QScrollArea(this);
    body_->setObjectName(QStringLiteral("pickerBody"));
    body_->setFrameShape(QFrame::NoFrame);
    body_->setWidgetResizable(true);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(body_, 1);
    rows_ = new AppRowListView(new AppRowListModel(this), AppRowCardShape::line, this);
    rows_->setObjectName(QStringLiteral("pickerList"));
    rows_->hide();
    connect(rows_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (onDone_)
            onDone_(row.id);
    });
    // Neither list_ nor error_ is set yet, so this shows the loading body.
    rebuild();
    scope_.spawn([this] { return load(); }, "recipe picker");
}

// Members are destroyed in reverse order of declaration, so scope_, declared last, goes before the
// list_ and error_ that load() writes. Keep it last when adding fields.
RecipePickerSheet::~RecipePickerSheet() = default;

Task<std::optional<QString>> RecipePickerSheet::show(QWidget* context, StateContainer& c, RecipeKind kind)
{
    auto* sheet = new PestSheet(context, 0.8);
    // Shared by the callback and this coroutine, so the choice can be read after the sheet has
    // closed without touching the picker.
    auto chosen = std::make_shared<std::optional<QString>>();
    auto* picker = new RecipePickerSheet(
        c, kind,
        [sheet, chosen](std::optional<QString> id) {
            *chosen = std::move(id);
            // A clicked row finishes the sheet with true, the ✕ button with false.
            sheet->finish(chosen->has_value());
        },
        sheet->card());
    sheet->content()->addWidget(picker);
    sheet->relayout();
    const bool picked = co_await sheet->closed();
    co_return picked ? *chosen : std::nullopt;
}

Task<void> RecipePickerSheet::load()
{
    // Both fields are cleared before rebuild(), since a leftover error would win over the loading
    // body.
    list_.reset();
    error_ = nullptr;
    rebuild();
    try {
        std::shared_ptr<RecipeRepository> recipes = container_.read(recipeRepositoryProvider);
        auto listing = recipes->list(kind_, RecipeListFilter{});
        // Drafts are requested only after the published list has arrived. If either request
        // throws, the whole load fails and no partial list is shown.
        const QList<AnyRecipe> published = co_await std::move(listing);
        auto drafting = recipes->myDrafts(kind_);
        // The merge below captures both lists by value and not the widget, so the worker never
        // reads the picker's fields.
        const QList<AnyRecipe> drafts = co_await std::move(drafting);
        // On a worker: the lists are as long as the community made them.
        std::function<QList<RecipeMeta>()> merge = [published, drafts] {
            // Keyed by id: a draft replaces the published copy of the same recipe.
            std::map<QString, RecipeMeta> byId;
            // The order of the parts matters: drafts come second, so their assignment overwrites
            // the published entry with the same id.
            for (const QList<AnyRecipe>* part : {&published, &drafts})
                for (const AnyRecipe& r : *part) {
                    const RecipeMeta& meta = recipeMetaOf(r);
                    byId[meta.id] = meta;
                }
            QList<RecipeMeta> out;
            out.reserve(qsizetype(byId.size()));
            for (auto& [id, meta] : byId)
                out << meta;
            // Newest first. The map yields ids in ascending order and the sort is stable, so equal
            // times stay in id order: a at 5, b at 9 and c at 5 become b, a, c.
            std::stable_sort(out.begin(), out.end(), [](const RecipeMeta& a, const RecipeMeta& b) { return a.updatedAt > b.updatedAt; });
            return out;
        };
        list_ = co_await onWorker(std::move(merge));
    } catch (const CancelledError&) {
        // Cancellation isn't a load failure: rethrowing skips the rebuild() below, so no error
        // text appears.
        throw;
    } catch (...) {
        error_ = std::current_exception();
    }
    rebuild();
}

void RecipePickerSheet::rebuild()
{
    // The order of the checks decides the state shown: error, then loading, then empty, then rows.
    // An unset list_ means still loading, while a set but empty one means nothing was found.
    if (error_) {
        recipe_ui::showListBody(body_, rows_, recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(error_)}}), QStringLiteral("#EF4444"), true));
        return;
    }
    if (!list_) {
        recipe_ui::showListBody(body_, rows_, recipe_ui::loadingBody());
        return;
    }
    if (list_->isEmpty()) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("pickerEmpty"));
        auto* column = new QVBoxLayout(box);
        column->addStretch();
        const QString lines[] = {QStringLiteral("📭"), I(QStringLiteral("No {kind} recipes yet"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}),
                                 I(QStringLiteral("Create one in the recipe editor, or have the AI draft it"))};
        for (int i = 0; i < 3; ++i) {
            QLabel* l = pest_ui::label(lines[i], i == 0 ? 36 : i == 1 ? 15 : 12, i == 2 ? QStringLiteral("#64748B") : QStringLiteral("#0F172A"), box);
            l->setAlignment(Qt::AlignCenter);
            column->addWidget(l);
        }
        column->addStretch();
        recipe_ui::showListBody(body_, rows_, box);
        return;
    }
    // The rows are built from a separate constant copy, so a later reset of list_ doesn't alter
    // it.
    auto metas = std::make_shared<const std::vector<RecipeMeta>>(list_->begin(), list_->end());
    rows_->rowModel()->setSource(appListPagesOf<RecipeMeta>(metas, [](const RecipeMeta& meta) -> std::optional<AppListRow> { return metaLine(meta); }));
    recipe_ui::showListBody(body_, rows_, nullptr);
}

} // namespace tallisk
