/*
 * Shows one recipe for one tree and lets the user select, unselect or rate it, or edit and delete
 * it while it is their own unpublished draft. The constructor watches the recipe, its ratings, the
 * tree's selections and the current user, and a change in one of them makes rebuild() replace the
 * whole content of the scroll area. Unselecting, rating, editing and deleting do not patch
 * widgets: they finish by invalidating providers, and the watches bring the new state back.
 * Unselecting and deleting run on the container's work scope with a guarded page pointer, the
 * other tasks in tasks_.
 */
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/rating_submit_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_editor_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/time.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QPointer>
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

// Counted in whole days as daysOfUse() cuts them; body() keeps the rate button disabled below this
// number.
constexpr qint64 kDaysBeforeRating = 3;
// The notice under the list spells out the number 10 in its own text, so a change here needs a
// change there too.
constexpr int kRatingsShown = 10;


// Registers onChange for one provider and swallows a std::exception from watch(), so one failing
// provider does not break the constructor and the watches after it are still set up.
template <typename N>
void watchQuietly(StateContainer& c, const Provider<N>& p, QObject* context, std::function<void()> onChange)
{
    try {
        c.watch(p, context, std::move(onChange));
    } catch (const std::exception&) {
        // The rebuild shows the provider's error.
    }
}

} // namespace

RecipeDetailPage::RecipeDetailPage(StateContainer& c, QString treeId, RecipeKind kind, QString recipeId, AppRouter* router, QWidget* parent)
    : RecipeDetailPage(c, std::move(treeId), kind, std::move(recipeId), router, Clock::system(), parent)
{
}

// container_ and clock_ are kept as references, so both must outlive the page. The providers that
// rebuild() and body() read are watched here; one newly read there needs its own watch, or the
// page would go on showing its old value.
RecipeDetailPage::RecipeDetailPage(StateContainer& c, QString treeId, RecipeKind kind, QString recipeId, AppRouter* router, const Clock& clock, QWidget* parent)
    : QWidget(parent), container_(c), treeId_(std::move(treeId)), kind_(kind), recipeId_(std::move(recipeId)), router_(router), clock_(clock)
{
    setObjectName(QStringLiteral("RecipeDetailPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, I(QStringLiteral("{kind} recipe"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}), [this] { closePage(router_, this); });
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    auto onChange = [this] { rebuild(); };
    watchQuietly(container_, recipeByIdProvider(key()), this, onChange);
    watchQuietly(container_, recipeRatingsProvider(key()), this, onChange);
    watchQuietly(container_, treeRecipeSelectionsProvider(treeId_), this, onChange);
    watchQuietly(container_, currentUserIdProvider, this, onChange);
    // Draws the first content from whatever the providers hold now, which may be just the loading
    // body. The clock is not watched, so the days left until rating move on only when something
    // else causes a rebuild.
    rebuild();
}

// Members are destroyed in reverse order of declaration, so tasks_, declared last, goes first,
// while the ids and the references its tasks use are still there.
RecipeDetailPage::~RecipeDetailPage() = default;

// Builds the key shared by recipeByIdProvider and recipeRatingsProvider: the kind's database
// value, a colon and the recipe id. The editor page joins the same parts by hand when it
// invalidates, so the format has to stay the same in both places.
QString RecipeDetailPage::key() const
{
    return recipeKindDbValue(kind_) + QLatin1Char(':') + recipeId_;
}

// Divides the milliseconds by 86,400,000 in integers. 71 hours are 255,600,000 ms and give 2, so
// rating is still closed; 72 hours give 3 and open it. A selection time less than a day ahead of
// the clock gives 0, not -1.
qint64 RecipeDetailPage::daysOfUse(const QDateTime& selectedAt, const QDateTime& now)
{
    return selectedAt.msecsTo(now) / (24LL * 3600 * 1000);
}

// Reads the recipe afresh and sets a new widget for its state. QScrollArea deletes the widget it
// held before, so no pointer into an old body may be kept across a rebuild; the button handlers
// capture only the page.
void RecipeDetailPage::rebuild()
{
    const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key()));
    using Kind = AsyncValue<std::optional<AnyRecipe>>::Kind;
    // Two optionals are nested in the data state: the outer one holds the answer, the inner one is
    // empty when there is no such recipe. That case has to be caught before body() is given a
    // reference to the recipe.
    if (state.kind == Kind::loading)
        scroll_->setWidget(recipe_ui::loadingBody());
    else if (state.kind == Kind::error)
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), QStringLiteral("#EF4444"), true));
    else if (!*state.value)
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("The recipe does not exist")), kInk));
    else
        scroll_->setWidget(body(**state.value));
}

// Builds a fresh widget tree for a loaded recipe, ending with the actions that fit the tree's
// selection and the user. The widget has no parent until setWidget() in rebuild() takes ownership
// of it. meta refers into recipe and serves only while building; a handler must not capture it,
// since it runs after this call has returned.
QWidget* RecipeDetailPage::body(const AnyRecipe& recipe)
{
    const RecipeMeta& meta = recipeMetaOf(recipe);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("recipeDetailBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 48);
    column->setSpacing(12);

    // Hero.
    auto* hero = new QHBoxLayout;
    hero->setSpacing(12);
    hero->addWidget(pest_ui::label(meta.coverEmoji, 40, kInk, body), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel* title = pest_ui::label(meta.title, 18, kInk, body, true);
    title->setObjectName(QStringLiteral("recipeTitle"));
    title->setWordWrap(true);
    titles->addWidget(title);
    if (meta.description && !meta.description->isEmpty()) {
        QLabel* d = pest_ui::label(*meta.description, 13, kGrey, body);
        d->setObjectName(QStringLiteral("recipeDescription"));
        d->setWordWrap(true);
        titles->addWidget(d);
    }
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    // Without an average there is no rating chip at all, rather than a zero. An average of 4.36
    // over 12 ratings shows as 4.4 (12).
    if (meta.ratingAvg)
        chips->addWidget(recipeChip(QStringLiteral("⭐ %1 (%2)").arg(QString::number(*meta.ratingAvg, 'f', 1)).arg(meta.ratingCount), QStringLiteral("#F59E0B"), body));
    chips->addWidget(recipeChip(ICount(meta.adoptionCount, QStringLiteral("👥 Adopted by 1"), QStringLiteral("👥 Adopted by {count}")), QStringLiteral("#3B82F6"), body));
    if (meta.isVerified)
        chips->addWidget(recipeChip(I(QStringLiteral("Officially reviewed")), QStringLiteral("#16A34A"), body));
    chips->addWidget(recipeChip(QStringLiteral("v") + QString::number(meta.version), QStringLiteral("#475569"), body));
    chips->addStretch();
    titles->addLayout(chips);
    hero->addLayout(titles, 1);
    column->addLayout(hero);

    // Author line.
    auto* author = new QHBoxLayout;
    QLabel* who = pest_ui::label(QStringLiteral("👤 ") + recipeAuthorShown(meta.isAnonymous), 12, kGrey, body);
    who->setObjectName(QStringLiteral("authorLine"));
    author->addWidget(who);
    author->addStretch();
    // An invalid time gives an empty label. A valid one is turned to local time first, so the day
    // shown can differ from the UTC day.
    QLabel* created = pest_ui::label(meta.createdAt.isValid() ? meta.createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) : QString(), 12, kGrey, body);
    created->setObjectName(QStringLiteral("createdDate"));
    author->addWidget(created);
    column->addLayout(author);

    column->addWidget(recipeKindBody(recipe, body));

    // Ratings.
    QWidget* ratings = pest_ui::card(body);
    ratings->setProperty("part", QStringLiteral("ratingsBlock"));
    auto* ratingColumn = new QVBoxLayout(ratings);
    ratingColumn->setContentsMargins(14, 12, 14, 12);
    ratingColumn->addWidget(pest_ui::label(I(QStringLiteral("Ratings")), 15, kInk, ratings, true));
    // The ratings have a state of their own: while they load or after they fail, only this card
    // says so and the rest of the recipe stays readable.
    const AsyncValue<QList<RecipeRating>> rated = stateOf(container_, recipeRatingsProvider(key()));
    if (rated.kind == AsyncValue<QList<RecipeRating>>::Kind::loading) {
        ratingColumn->addWidget(recipe_ui::loadingBody());
    } else if (rated.kind == AsyncValue<QList<RecipeRating>>::Kind::error) {
        QLabel* e = pest_ui::label(shownFailureText(rated.error), 12, QStringLiteral("#EF4444"), ratings);
        e->setWordWrap(true);
        ratingColumn->addWidget(e);
    } else if (rated.value->isEmpty()) {
        ratingColumn->addWidget(pest_ui::label(I(QStringLiteral("No ratings yet; use it for a while, then rate it 🌱")), 12, kGrey, ratings));
    } else {
        // Takes the rows in the order the provider gives them. Nothing is sorted here, so the
        // notice about the latest ratings rests on that order. With 14 ratings, rows 0 to 9 are
        // built and the notice follows; with exactly 10 there is no notice.
        for (qsizetype i = 0; i < std::min<qsizetype>(kRatingsShown, rated.value->size()); ++i)
            ratingColumn->addWidget(recipeRatingRow((*rated.value)[i], ratings));
        if (rated.value->size() > kRatingsShown) {
            QLabel* more = pest_ui::label(I(QStringLiteral("Only the latest 10 are shown")), 11, kGrey, ratings);
            more->setObjectName(QStringLiteral("ratingsMore"));
            ratingColumn->addWidget(more);
        }
    }
    column->addWidget(ratings);

    // Actions.
    std::optional<TreeRecipeSelection> selection;
    const AsyncValue<QList<TreeRecipeSelection>> selections = stateOf(container_, treeRecipeSelectionsProvider(treeId_));
    // Tests the value and not the state's kind; as long as there is no list, selection stays empty
    // and the select button is offered. An id counts only together with its kind.
    if (selections.value)
        for (const TreeRecipeSelection& s : *selections.value)
            if (s.recipeKind == kind_ && s.recipeId == meta.id) {
                selection = s;
                break;
            }
    // A failed read leaves user empty, which just hides the draft actions; the rest of the page
    // still appears.
    std::optional<QString> user;
    try {
        user = container_.read(currentUserIdProvider).value();
    } catch (const std::exception&) {
    }
    // user is tested before the comparison, so an unknown user is not taken for the author. Once a
    // recipe is published, its author loses the draft actions too.
    const bool myDraft = !meta.isPublished && user && meta.authorId == user;
    if (selection) {
        const qint64 days = daysOfUse(selection->selectedAt, clock_.nowUtc());
        const bool canRate = days >= kDaysBeforeRating;
        auto* row = new QHBoxLayout;
        // The count text is built only when days is below 3, so the number in it is at least 1: no
        // full day of use gives 3 - 0 = 3, and two days give 1, which takes the singular text.
        QPushButton* rateButton = recipe_ui::button(canRate ? I(QStringLiteral("★ Rate")) : ICount(kDaysBeforeRating - days, QStringLiteral("★ Can rate 1 day after selecting"), QStringLiteral("★ Can rate {count} days after selecting")),
                                              canRate ? recipe_ui::ButtonLook::filledAmber : recipe_ui::ButtonLook::filledGrey, body);
        rateButton->setObjectName(QStringLiteral("rateButton"));
        rateButton->setEnabled(canRate);
        connect(rateButton, &QAbstractButton::clicked, this, [this] { rate(); });
        row->addWidget(rateButton, 1);
        QPushButton* unselectButton = recipe_ui::button(QStringLiteral("✕"), recipe_ui::ButtonLook::outlined, body);
        unselectButton->setObjectName(QStringLiteral("unselectButton"));
        unselectButton->setToolTip(I(QStringLiteral("Unselect")));
        connect(unselectButton, &QAbstractButton::clicked, this, [this] { unselect(); });
        row->addWidget(unselectButton);
        column->addLayout(row);
    } else {
        QPushButton* pick = recipe_ui::button(I(QStringLiteral("🌿 Use for this plant: {kind}"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}), recipe_ui::ButtonLook::filledGreen, body);
        pick->setObjectName(QStringLiteral("selectButton"));
        connect(pick, &QAbstractButton::clicked, this, [this] { select(); });
        column->addWidget(pick);
    }
    if (myDraft) {
        auto* row = new QHBoxLayout;
        QPushButton* edit = recipe_ui::button(I(QStringLiteral("✏️ Edit draft")), recipe_ui::ButtonLook::outlinedGreen, body);
        edit->setObjectName(QStringLiteral("editDraftButton"));
        connect(edit, &QAbstractButton::clicked, this, [this] { editDraft(); });
        row->addWidget(edit, 1);
        QPushButton* remove = recipe_ui::button(I(QStringLiteral("🗑 Delete my draft")), recipe_ui::ButtonLook::outlinedRed, body);
        remove->setObjectName(QStringLiteral("deleteDraftButton"));
        connect(remove, &QAbstractButton::clicked, this, [this] { deleteDraft(); });
        row->addWidget(remove, 1);
        column->addLayout(row);
    }
    column->addStretch();
    return body;
}

// Runs in tasks_, as success ends in closing this very page. A failure shows a toast and leaves
// the page open for another try; CancelledError is passed on, so a cancelled task shows no error.
void RecipeDetailPage::select()
{
    tasks_.spawn(
        [this]() -> Task<void> {
            try {
                auto selecting = container_.read(recipeSelectionRepositoryProvider)->select(kind_, recipeId_, treeId_);
                co_await std::move(selecting);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Select failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                co_return;
            }
            // The toast needs the page, so it comes before closePage(), after which the coroutine
            // touches nothing of the page.
            AppToast::success(this, I(QStringLiteral("Selected")));
            closePage(router_, this);
        },
        "select recipe");
}

// Copies what the task needs and captures no this, because the task is not held by tasks_ and the
// page may be gone when the answer comes. The QPointer turns null in that case, and only the
// toasts are skipped.
void RecipeDetailPage::unselect()
{
    StateContainer* c = &container_;
    QPointer<RecipeDetailPage> self(this);
    const RecipeKind kind = kind_;
    const QString treeId = treeId_;
    recipe_ui::containerWork(container_).spawn(
        [c, self, kind, treeId]() -> Task<void> {
            try {
                auto unselecting = c->read(recipeSelectionRepositoryProvider)->unselect(kind, treeId);
                co_await std::move(unselecting);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                if (self)
                    AppToast::error(self, I(QStringLiteral("Cancel failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                co_return;
            }
            // Invalidated before the page is checked, so other users of these providers are
            // refreshed even when the page is gone. If it is still there, its watch on the
            // selections rebuilds it with the select button.
            c->invalidate(treeRecipeSelectionsProvider(treeId));
            c->invalidate(selectedRecipesSnapshotProvider(treeId));
            if (self)
                AppToast::success(self, I(QStringLiteral("Unselected")));
        },
        "unselect recipe");
}

void RecipeDetailPage::rate()
{
    tasks_.spawn(
        [this]() -> Task<void> {
            auto asking = RatingSubmitSheet::show(this, container_, kind_, recipeId_, treeId_);
            const std::optional<bool> stored = co_await std::move(asking);
            // An empty result and false both leave the providers alone. After true the recipe is
            // invalidated along with the ratings, because the average and the count in the hero
            // come from the recipe's own meta.
            if (stored == std::optional<bool>(true)) {
                container_.invalidate(recipeRatingsProvider(key()));
                container_.invalidate(recipeByIdProvider(key()));
            }
        },
        "rate recipe");
}

// The editor takes a whole TreeEntity while this page knows only the id, so the tree is awaited
// first. An empty result ends in a toast and no editor is opened.
void RecipeDetailPage::editDraft()
{
    tasks_.spawn(
        [this]() -> Task<void> {
            auto reading = firstAsyncDataOf<std::optional<TreeEntity>>(container_, treeByIdProvider(treeId_));
            const std::optional<TreeEntity> tree = co_await std::move(reading);
            if (!tree) {
                AppToast::error(this, I(QStringLiteral("This plant cannot be found, so it cannot be edited")));
                co_return;
            }
            // Copied before the wait, so that the code after it reads no member of the page; for
            // the same reason the key is joined from the copies instead of by key().
            StateContainer* c = &container_;
            const RecipeKind kind = kind_;
            const QString id = recipeId_;
            auto* editor = new RecipeEditorPage(container_, kind_, *tree, recipeId_, router_);
            auto waiting = pushPage(router_, editor);
            co_await std::move(waiting);
            // The result of the pushed page is not looked at, so the draft and the user's list are
            // refreshed whether or not something was saved.
            c->invalidate(recipeByIdProvider(recipeKindDbValue(kind) + QLatin1Char(':') + id));
            c->invalidate(myRecipesForKindProvider(kind));
        },
        "edit draft");
}

// Works in two stages: the question is asked in tasks_, bound to the page, and the confirmed
// delete is handed to the container's scope, where it no longer depends on the page.
void RecipeDetailPage::deleteDraft()
{
    // The delete goes only over the version on the page when the user asked for it.
    const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key()));
    // Without a loaded recipe there is no version to delete, so the user is not even asked.
    if (state.kind != AsyncValue<std::optional<AnyRecipe>>::Kind::data || !state.value || !*state.value)
        return;
    // Taken before the dialog opens. If the recipe is reloaded while the question is on screen,
    // remove() still gets the time of the version the user saw.
    const QDateTime shown = recipeMetaOf(**state.value).updatedAt;
    tasks_.spawn(
        [this, shown]() -> Task<void> {
            auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete draft")),
                                                 {.detail = I(QStringLiteral("Delete this private draft?\n\nThis cannot be undone. Plants that chose it are unselected, and the users' saved records of it are cleared.")),
                                                  .cancelLabel = I(QStringLiteral("Cancel")),
                                                  .destructive = true});
            const std::optional<ConfirmResult> answer = co_await std::move(asking);
            if (!answer || !answer->confirmed)
                co_return;
            StateContainer* c = &container_;
            QPointer<RecipeDetailPage> self(this);
            const RecipeKind kind = kind_;
            const QString id = recipeId_;
            AppRouter* router = router_;
            recipe_ui::containerWork(container_).spawn(
                [c, self, kind, id, router, shown]() -> Task<void> {
                    try {
                        auto removing = c->read(recipeRepositoryProvider)->remove(kind, id, shown);
                        co_await std::move(removing);
                    } catch (const CancelledError&) {
                        throw;
                    } catch (...) {
                        if (self)
                            AppToast::error(self, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                        co_return;
                    }
                    // These come before the page check, so the lists drop the draft even if the
                    // user has left the page meanwhile.
                    c->invalidate(myRecipesForKindProvider(kind));
                    recipe_ui::invalidateCommunityRecipes(*c, kind);
                    c->invalidate(recipeByIdProvider(recipeKindDbValue(kind) + QLatin1Char(':') + id));
                    if (!self)
                        co_return;
                    AppToast::success(self, I(QStringLiteral("Deleted")));
                    closePage(router, self);
                },
                "delete draft");
        },
        "delete draft");
}

} // namespace tallisk
