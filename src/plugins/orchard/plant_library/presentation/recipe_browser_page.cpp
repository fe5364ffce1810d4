/*
 * Shows the recipes of one kind for a tree in two scopes, the community's listing and the user's
 * own, and lets the user open, create and delete from there. Data flows one way: follow() watches
 * the provider for the current scope and stores a reader in current_, and rebuild() asks that
 * reader for its state and paints a loading text, an error, an empty state or the lines. Nothing
 * edits the shown list directly. Refreshing, creating and deleting invalidate the providers, and
 * the watch callback then leads back to rebuild(). Both scopes share one list widget, so what
 * depends on the scope is set again on each paint.
 */
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/app_toast.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_editor_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::oneDecimal;
using recipe_ui::signedInUser;
using recipe_ui::stateOf;
using recipe_ui::whole;

namespace {

// This cap is applied by the repository's listing, before mergeMyRecipes picks out the user's own
// recipes by author.
constexpr int kMinePublishedLimit = 500;


// follow(), invalidateActiveList() and deleteDraft() all build their key here. A key that differed
// in one field would invalidate another list than the one on screen, and the page would keep its
// old lines.
RecipeListingKey communityKey(const TreeEntity& tree)
{
    return RecipeListingKey{tree.cultivarId, std::nullopt, tree.speciesId};
}

// Turns a list state of one recipe type into the common AnyRecipe form, so rebuild() needs only
// one code path for the four kinds.
template <typename R>
AsyncValue<QList<AnyRecipe>> widen(const AsyncValue<QList<R>>& v)
{
    AsyncValue<QList<AnyRecipe>> out;
    // The two Kind enums come from the same template and have the same values, but are distinct
    // types to the compiler, hence the step through int.
    out.kind = AsyncValue<QList<AnyRecipe>>::Kind(int(v.kind));
    out.error = v.error;
    // A missing value stays missing and an empty list stays an empty list. rebuild() shows the
    // latter as its empty state, so the two must not be mixed up.
    if (v.value) {
        QList<AnyRecipe> all;
        for (const R& r : *v.value)
            all << AnyRecipe(r);
        out.value = all;
    }
    return out;
}

// Watches the kind's community list; the returned reader gives its current state.
template <typename R, typename Family>
std::function<AsyncValue<QList<AnyRecipe>>()> watchCommunity(StateContainer& c, const Family& family, const RecipeListingKey& key,
                                                             std::function<void()> onChange, std::shared_ptr<void>& holder)
{
    // The watch is owned jointly by holder and by the returned reader. As a shared_ptr<void>,
    // holder fits any recipe type and still destroys the right one. The watch ends only when both
    // have let go, which is why follow() clears both.
    auto watched = std::make_shared<Watched<AsyncNotifier<QList<R>>>>(c.watch(family(key), std::move(onChange)));
    holder = watched;
    return [watched] { return widen<R>(watched->value().value()); };
}

} // namespace

// To be called after anything that may change a recipe of the kind. One recipe can stand in the
// community list and in the user's own, so both are dropped together.
void invalidateLists(StateContainer& c, RecipeKind kind, const RecipeListingKey& key)
{
    switch (kind) {
    case RecipeKind::soil:
        c.invalidate(soilRecipesProvider(key));
        break;
    case RecipeKind::feeding:
        c.invalidate(feedingRecipesProvider(key));
        break;
    case RecipeKind::pruning:
        c.invalidate(pruningRecipesProvider(key));
        break;
    case RecipeKind::repot:
        c.invalidate(repotRecipesProvider(key));
        break;
    }
    // The user's own list is keyed by kind alone, so this reaches it whichever tree the key was
    // made from.
    c.invalidate(myRecipesForKindProvider(kind));
}

// The drafts are taken first, so when an id is in both lists the draft's version stays. With a
// draft a updated at 5, and a at 7 and b at 6 published by the same user, take() keeps a at 5,
// skips a at 7 and adds b; the sort then gives b, a. Without a user id only drafts come back,
// since no author can be matched.
QList<AnyRecipe> mergeMyRecipes(const QList<AnyRecipe>& drafts, const QList<AnyRecipe>& published, const std::optional<QString>& userId)
{
    QList<AnyRecipe> out;
    QSet<QString> seen;
    auto take = [&](const AnyRecipe& r) {
        const QString id = recipeMetaOf(r).id;
        if (seen.contains(id))
            return;
        seen.insert(id);
        out << r;
    };
    for (const AnyRecipe& r : drafts)
        take(r);
    if (userId)
        for (const AnyRecipe& r : published)
            if (recipeMetaOf(r).authorId == userId)
                take(r);
    // Newest first. The sort is stable, so entries with equal times keep the order they were taken
    // in, drafts before published ones.
    std::stable_sort(out.begin(), out.end(), [](const AnyRecipe& a, const AnyRecipe& b) { return recipeMetaOf(a).updatedAt > recipeMetaOf(b).updatedAt; });
    return out;
}

const ProviderFamily<AsyncNotifier<QList<AnyRecipe>>, RecipeKind> myRecipesForKindProvider(
    QStringLiteral("myRecipesForKindProvider"), [](StateContainer& c, const RecipeKind& kind) {
        // Repository and user id are read before the load starts and are captured by value, so one
        // load works with the same user from its fetch to its merge, even if the sign-in changes
        // while it is suspended.
        std::shared_ptr<RecipeRepository> recipes = c.track(recipeRepositoryProvider);
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        return loadAsync<QList<AnyRecipe>>(c, myRecipesForKindProvider(kind), [recipes, kind, userId]() -> Task<QList<AnyRecipe>> {
            // Both fetches run at once; the published one only with someone signed in.
            auto drafting = recipes->myDrafts(kind);
            QList<AnyRecipe> published;
            if (userId) {
                auto listing = recipes->list(kind, RecipeListFilter{.limit = kMinePublishedLimit});
                published = co_await std::move(listing);
            }
            // The drafts are awaited last but were requested first, so waiting for the published
            // list does not delay their start.
            const QList<AnyRecipe> drafts = co_await std::move(drafting);
            co_return mergeMyRecipes(drafts, published, userId);
        });
    });

// Gives the count of the recipe's parts and, if it is set, one more fact about the kind. In
// English, three components with a minimum pH of 6 give "3 components · pH 6.0", and four steps
// with a cycle of 12 months give "4 steps · every 12 months". The lambda holds its own copy of the
// recipe, so it does not depend on the caller's reference.
QString RecipeBrowserPage::subtitleFor(const AnyRecipe& recipe)
{
    return IComposed([recipe]() -> QString {
        const AnyRecipe& r = recipe;
        if (const auto* soil = std::get_if<SoilRecipe>(&r))
            return ICount(soil->components.size(), QStringLiteral("1 component"), QStringLiteral("{count} components"))
                 + (soil->phMin ? QStringLiteral(" · pH ") + QString::number(*soil->phMin, 'f', 1) : QString());
        if (const auto* feeding = std::get_if<FeedingRecipe>(&r))
            return ICount(feeding->phases.size(), QStringLiteral("1 phase"), QStringLiteral("{count} phases"))
                 + (feeding->totalCycleDays ? QStringLiteral(" · ") + ICount(*feeding->totalCycleDays, QStringLiteral("1-day cycle"), QStringLiteral("{count}-day cycle")) : QString());
        if (const auto* pruning = std::get_if<PruningRecipe>(&r))
            return ICount(pruning->seasons.size(), QStringLiteral("1 season"), QStringLiteral("{count} seasons"))
                 + (pruning->maxIntensity ? I(QStringLiteral(" · at most {intensity}"), {{QStringLiteral("intensity"), pruneIntensityShownLabel(*pruning->maxIntensity)}}) : QString());
        // Only the repot type is left here. std::get would throw for another one, so a new recipe
        // type needs its own branch above.
        const auto& repot = std::get<RepotRecipe>(r);
        return ICount(repot.procedureSteps.size(), QStringLiteral("1 step"), QStringLiteral("{count} steps"))
             + (repot.cycleMonths ? QStringLiteral(" · ") + ICount(*repot.cycleMonths, QStringLiteral("every month"), QStringLiteral("every {count} months")) : QString());
    });
}

// The order matters: follow() at the end replaces segments_ and paints into scroll_ and list_, so
// all of them must exist by then.
RecipeBrowserPage::RecipeBrowserPage(StateContainer& c, RecipeKind kind, TreeEntity tree, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), kind_(kind), tree_(std::move(tree)), router_(router)
{
    setObjectName(QStringLiteral("RecipeBrowserPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, IComposed([kind = kind_]() -> QString { return recipeKindEmoji(kind) + QLatin1Char(' ') + I(QStringLiteral("{kind} recipes"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}); }),
                                                      [this] { closePage(router_, this); });
    refreshButton_ = recipe_ui::button(QStringLiteral("⟳"), recipe_ui::ButtonLook::text, parts.bar);
    refreshButton_->setObjectName(QStringLiteral("refreshButton"));
    refreshButton_->setToolTip(I(QStringLiteral("Refresh")));
    connect(refreshButton_, &QAbstractButton::clicked, this, [this] { refresh(); });
    parts.actions->addWidget(refreshButton_);
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, [this] { refresh(); });
    auto* segmentsRow = new QHBoxLayout;
    segmentsRow->setContentsMargins(16, 8, 16, 4);
    segments_ = new QWidget(this);
    segmentsRow->addWidget(segments_);
    segmentsRow->addStretch();
    parts.column->addLayout(segmentsRow);
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    // The button is a child of the page but in no layout, so that it can float over the list.
    // resizeEvent() places it.
    fab_ = recipe_ui::button(I(QStringLiteral("＋ Create")), recipe_ui::ButtonLook::filledGreen, this);
    fab_->setObjectName(QStringLiteral("createButton"));
    fab_->setStyleSheet(fab_->styleSheet() + QStringLiteral(" QPushButton { border-radius: 22px; padding: 12px 22px; }"));
    connect(fab_, &QAbstractButton::clicked, this, [this] { create(); });
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, this);
    list_->setObjectName(QStringLiteral("recipeList"));
    list_->hide();
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        // The task gets copies of what it needs, so the coroutine does not read the page's members
        // after it has started.
        StateContainer* c = &container_;
        AppRouter* router = router_;
        const QString treeId = tree_.id, id = row.id;
        const RecipeKind kind = kind_;
        tasks_.spawn([c, router, treeId, kind, id]() -> Task<void> { co_await openRecipeDetailPage(*c, router, treeId, kind, id); }, "open recipe");
    });
    connect(list_, &AppRowListView::endActionClicked, this, [this](const AppListRow& row) {
        // A line carries only texts and an id, so the recipe itself is looked up in the current
        // state. If a reload has removed it meanwhile, the click does nothing.
        const AsyncValue<QList<AnyRecipe>> state = current_ ? current_() : AsyncValue<QList<AnyRecipe>>::loading();
        if (state.value)
            for (const AnyRecipe& r : *state.value)
                if (recipeMetaOf(r).id == row.id) {
                    tasks_.spawn([this, r] { return deleteDraft(r); }, "delete draft");
                    return;
                }
    });
    // The user decides which lines count as own, so a change of user repaints. If the watch can't
    // be set up, the page still works, only without that repaint.
    try {
        userWatch_ = std::make_shared<Watched<CurrentUserIdCache>>(container_.watch(currentUserIdProvider, [this] { rebuild(); }));
    } catch (const std::exception&) {
    }
    follow();
}

// Members are destroyed in reverse order of declaration: tasks_ goes first, while the widgets'
// pointers and the watches that its coroutines may use are still there.
RecipeBrowserPage::~RecipeBrowserPage() = default;

void RecipeBrowserPage::setScope(Scope scope)
{
    // Choosing the current scope again must not drop the watch and rebuild the segments for
    // nothing.
    if (scope == scope_)
        return;
    scope_ = scope;
    follow();
}

// Points the page at the list of the current scope: new segments, old watch released, new watch
// and reader, then a repaint.
void RecipeBrowserPage::follow()
{
    // The segments follow the scope.
    auto* old = segments_;
    segments_ = recipe_ui::scopeSegments(scope_ == Scope::community ? 0 : 1, [this](int i) { setScope(i == 0 ? Scope::community : Scope::mine); }, this);
    // The segments sit in a row nested inside the page's layout, so the search has to be
    // recursive. replaceWidget() hands the old layout item to the caller, who must delete it.
    if (auto* layout = old->parentWidget() ? old->parentWidget()->layout() : nullptr) {
        if (QLayoutItem* item = layout->replaceWidget(old, segments_, Qt::FindChildrenRecursively))
            delete item;
    }
    // setScope() is called from these very segments, so they may still be in the middle of
    // handling the click. Deleting them at once would pull the widget away under its own handler.
    old->deleteLater();
    // The reader in current_ shares ownership of the watch, so resetting listWatch_ alone would
    // keep the former scope's watch alive. While current_ is empty, rebuild() shows the loading
    // text.
    listWatch_.reset();
    current_ = nullptr;
    try {
        auto onChange = [this] { rebuild(); };
        if (scope_ == Scope::mine) {
            auto watched = std::make_shared<Watched<AsyncNotifier<QList<AnyRecipe>>>>(container_.watch(myRecipesForKindProvider(kind_), onChange));
            listWatch_ = watched;
            current_ = [watched] { return watched->value().value(); };
        } else {
            const RecipeListingKey key = communityKey(tree_);
            switch (kind_) {
            case RecipeKind::soil:
                current_ = watchCommunity<SoilRecipe>(container_, soilRecipesProvider, key, onChange, listWatch_);
                break;
            case RecipeKind::feeding:
                current_ = watchCommunity<FeedingRecipe>(container_, feedingRecipesProvider, key, onChange, listWatch_);
                break;
            case RecipeKind::pruning:
                current_ = watchCommunity<PruningRecipe>(container_, pruningRecipesProvider, key, onChange, listWatch_);
                break;
            case RecipeKind::repot:
                current_ = watchCommunity<RepotRecipe>(container_, repotRecipesProvider, key, onChange, listWatch_);
                break;
            }
        }
    } catch (...) {
        // A failure to set up the watch becomes a reader that reports it, so rebuild() shows it in
        // the same way as a failed load.
        const std::exception_ptr error = std::current_exception();
        current_ = [error] { return AsyncValue<QList<AnyRecipe>>::failure(error); };
    }
    rebuild();
}

// Paints the state as it is now. It runs on changes of the list and of the user and at the end of
// follow(), so it must not rely on what was shown before.
void RecipeBrowserPage::rebuild()
{
    const AsyncValue<QList<AnyRecipe>> state = current_ ? current_() : AsyncValue<QList<AnyRecipe>>::loading();
    using Kind = AsyncValue<QList<AnyRecipe>>::Kind;
    if (state.kind == Kind::loading) {
        showBody(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        showBody(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), QStringLiteral("#EF4444")));
        return;
    }
    const bool mine = scope_ == Scope::mine;
    // Loading and error have returned above, so the value is dereferenced without a check. Any
    // further kind of state without a value must be handled before this line.
    if (state.value->isEmpty()) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("recipeEmptyState"));
        auto* column = new QVBoxLayout(box);
        column->addStretch();
        QLabel* icon = pest_ui::label(mine ? QStringLiteral("📝") : QStringLiteral("🧩"), 40, QStringLiteral("#94A3B8"), box);
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        QLabel* line = pest_ui::label(mine ? I(QStringLiteral("You have no {kind} recipes yet"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}})
                                           : I(QStringLiteral("No {kind} recipes fit this plant yet"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}),
                                      15, QStringLiteral("#0F172A"), box, true);
        line->setObjectName(QStringLiteral("emptyTitle"));
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line);
        QLabel* hint = pest_ui::label(I(QStringLiteral("You can create the first one, or have the AI draft it")), 12, QStringLiteral("#64748B"), box);
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint);
        column->addStretch();
        showBody(box);
        return;
    }
    // The tags and subtitles are made here, where the catalog is read; the view paints the lines
    // on screen only. The payload says whether the line's delete button works: own drafts only.
    const std::optional<QString> user = signedInUser(container_);
    const QString glyph = recipeKindEmoji(kind_);
    std::vector<AppListRow> lines;
    lines.reserve(size_t(state.value->size()));
    for (const AnyRecipe& recipe : *state.value) {
        const RecipeMeta& meta = recipeMetaOf(recipe);
        QStringList details = RecipeCard::tagsFor(meta, user && meta.authorId == user);
        if (const QString sub = subtitleFor(recipe); !sub.isEmpty())
            details << sub;
        // The last field is the payload read by the end action below: true for an unpublished
        // recipe in the user's own scope, false for all lines of the community scope.
        lines.push_back(AppListRow{meta.id, meta.title, details.join(QStringLiteral(" · ")), glyph, mine && !meta.isPublished});
    }
    // The list widget outlives a change of scope, so the community branch has to clear the action,
    // or the delete button set for the own list would stay.
    if (mine)
        list_->setEndAction(
            QStringLiteral("🗑"), [](const AppListRow& row) { return row.payload.toBool(); },
            [](const AppListRow& row) { return row.payload.toBool() ? I(QStringLiteral("Delete draft")) : QString(); });
    else
        list_->setEndAction(QString(), {}, {});
    recipe_ui::showListLines(scroll_, list_, std::move(lines));
}

void RecipeBrowserPage::showBody(QWidget* body)
{
    recipe_ui::showListBody(scroll_, list_, body);
}

void RecipeBrowserPage::invalidateActiveList()
{
    invalidateLists(container_, kind_, communityKey(tree_));
}

// The button is disabled for a fixed time as a sign that the click was taken. It does not wait for
// the lists, which repaint through their watch when they change.
void RecipeBrowserPage::refresh()
{
    invalidateActiveList();
    refreshButton_->setEnabled(false);
    tasks_.spawn(
        [this]() -> Task<void> {
            co_await sleepFor(200);
            refreshButton_->setEnabled(true);
        },
        "refresh indicator");
}

void RecipeBrowserPage::create()
{
    tasks_.spawn(
        [this]() -> Task<void> {
            auto* editor = new RecipeEditorPage(container_, kind_, tree_, std::nullopt, router_);
            // The lists are invalidated once this await ends, whatever the editor's outcome, so no
            // result has to be passed back.
            co_await pushPage(router_, editor);
            invalidateActiveList();
        },
        "create recipe");
}

// The recipe is taken by value because the coroutine is suspended while the dialog is open, and a
// reference into the list could be gone by then.
Task<void> RecipeBrowserPage::deleteDraft(AnyRecipe recipe)
{
    const RecipeMeta meta = recipeMetaOf(recipe);
    auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete draft")),
                                         {.detail = I(QStringLiteral("Delete \"{name}\"? This cannot be undone."), {{QStringLiteral("name"), meta.title}}),
                                          .cancelLabel = I(QStringLiteral("Cancel")),
                                          .destructive = true});
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    // No answer at all counts the same as a refusal.
    if (!answer || !answer->confirmed)
        co_return;
    // The delete and the reload happen even when the page closes meanwhile.
    StateContainer* c = &container_;
    // Becomes null when the page is destroyed, so the work below can tell whether there is still a
    // page to show a toast on.
    QPointer<RecipeBrowserPage> self(this);
    const RecipeKind kind = kind_;
    const QString title = meta.title, id = meta.id;
    // The time comes from the recipe the user confirmed, and is not read again when the delete
    // runs.
    const QDateTime shown = meta.updatedAt;
    const RecipeListingKey key = communityKey(tree_);
    recipe_ui::containerWork(container_).spawn(
        [c, self, kind, key, id, title, shown]() -> Task<void> {
            std::exception_ptr failure;
            try {
                auto removing = c->read(recipeRepositoryProvider)->remove(kind, id, shown);
                // A cancellation is passed on and skips both the reload and the toast. Any other
                // failure is kept, so that the lists are invalidated in either case before the
                // outcome is shown.
                co_await std::move(removing);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            invalidateLists(*c, kind, key);
            // This check must follow the await, since the page may have closed during the delete.
            if (!self)
                co_return;
            if (failure)
                AppToast::error(self, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(failure)}}));
            else
                AppToast::success(self, I(QStringLiteral("Deleted \"{name}\""), {{QStringLiteral("name"), title}}));
        },
        "delete draft");
    co_return;
}

// Keeps the button 24 px from the right and bottom edges. On a page of 400 by 800 with a button of
// 120 by 44 it lands at 256, 732. The size is adjusted first because the position is computed from
// it, and raise() keeps the button above the list.
void RecipeBrowserPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fab_->adjustSize();
    fab_->move(width() - fab_->width() - 24, height() - fab_->height() - 24);
    fab_->raise();
}

} // namespace tallisk
