/*
 * Shows a sheet where the user gives a recipe one to five stars and an optional review, and stores
 * them through the recipe repository. show() puts the form into a sheet and waits for it to close;
 * the form reports through onDone_, with true after a stored rating and false on cancel. The
 * form's state is rating_, submitting_ and error_, which refresh() carries over to the widgets. A
 * failed submit leaves the sheet open with the error shown, ready for another try.
 */
#include "plugins/orchard/plant_library/presentation/rating_submit_sheet.h"
#include "app/components/account_overlays.h"

#include "app/components/app_text_field.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind ratingText("rating-submit");
} // namespace

namespace {
constexpr int kReviewMax = 500;
}

RatingSubmitSheet::RatingSubmitSheet(StateContainer& c, RecipeKind kind, QString recipeId, QString treeId, std::function<void(bool)> onDone, QWidget* parent)
    : QWidget(parent), container_(c), kind_(kind), recipeId_(std::move(recipeId)), treeId_(std::move(treeId)), onDone_(std::move(onDone))
{
    setObjectName(QStringLiteral("RatingSubmitSheet"));
    auto* scope = new AppFormFocusScope(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scope);
    auto* column = new QVBoxLayout(scope);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(pest_ui::dragHandle(scope), 0, Qt::AlignHCenter);
    QLabel* title = pest_ui::label(I(QStringLiteral("Rate this recipe")), 18, QStringLiteral("#0F172A"), scope, true);
    title->setObjectName(QStringLiteral("sheetTitle"));
    column->addWidget(title);
    // Zero stars means nothing chosen yet, which keeps Submit disabled.
    stars_ = new RatingStarsInput(0, [this](int v) { setRating(v); }, 28, scope);
    column->addWidget(stars_, 0, Qt::AlignHCenter);
    review_ = new AppTextController(QString(), this);
    auto* field = new AppTextField({.controller = review_,
                                    .hint = I(QStringLiteral("How did it work for you? (optional)")),
                                    .maxLength = kReviewMax,
                                    .maxLines = 4,
                                    .keyboardType = AppKeyboardType::multiline},
                                   scope);
    field->setObjectName(QStringLiteral("reviewField"));
    column->addWidget(field);
    errorLine_ = pest_ui::label(QString(), 12, QStringLiteral("#EF4444"), scope);
    errorLine_->setObjectName(QStringLiteral("ratingError"));
    errorLine_->setWordWrap(true);
    errorLine_->hide();
    column->addWidget(errorLine_);
    auto* row = new QHBoxLayout;
    cancel_ = recipe_ui::button(I(QStringLiteral("Cancel")), recipe_ui::ButtonLook::text, scope);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Ignored while a submit is running, so the sheet cannot report false for a rating that may
    // still be stored.
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (!submitting_ && onDone_)
            onDone_(false);
    });
    row->addWidget(cancel_);
    row->addStretch();
    submit_ = recipe_ui::button(I(QStringLiteral("Submit")), recipe_ui::ButtonLook::filledGreen, scope);
    submit_->setObjectName(QStringLiteral("submitButton"));
    submit_->setMinimumWidth(96);
    connect(submit_, &QAbstractButton::clicked, this, [this] { submit(); });
    row->addWidget(submit_);
    column->addLayout(row);
    // Has to follow the creation of the widgets, as refresh() uses them without a null check.
    refresh();
}

RatingSubmitSheet::~RatingSubmitSheet() = default;

Task<std::optional<bool>> RatingSubmitSheet::show(QWidget* context, StateContainer& c, RecipeKind kind, QString recipeId, QString treeId)
{
    // Built before the ids are moved into the form below, after which they could no longer be
    // relied on. Kind 2 with recipe r7 and tree t1 gives 2/r7/t1.
    const QString rated = QString::number(int(kind)) + u'/' + recipeId + u'/' + treeId;
    auto* sheet = new PestSheet(context, std::nullopt);
    auto* form = new RatingSubmitSheet(
        c, kind, std::move(recipeId), std::move(treeId), [sheet](bool stored) { sheet->finish(stored); }, sheet->card());
    sheet->content()->addWidget(form);
    sheet->relayout();
    keepTypedText(sheet, ratingText, rated);
    const bool stored = co_await sheet->closed();
    // A cancel comes back as an empty optional and never as false, so callers need only test for a
    // value.
    co_return stored ? std::optional<bool>(true) : std::nullopt;
}

void RatingSubmitSheet::setRating(int rating)
{
    // Holds the rating to 0 through 5: 7 becomes 5 and -1 becomes 0, and refresh() writes the
    // corrected value back to the stars.
    rating_ = std::clamp(rating, 0, 5);
    refresh();
}

void RatingSubmitSheet::submit()
{
    // The flag is set right below, before the task starts, so a second call made while the first
    // is running ends here.
    if (rating_ == 0 || submitting_)
        return;
    submitting_ = true;
    error_.reset();
    refresh();
    scope_.spawn([this] { return doSubmit(); }, "rate recipe");
}

Task<void> RatingSubmitSheet::doSubmit()
{
    try {
        std::shared_ptr<RecipeRepository> recipes = container_.read(recipeRepositoryProvider);
        const QString trimmed = review_->text().trimmed();
        // A review of blanks only counts as none, and blanks around a text are cut before it is
        // sent.
        const std::optional<QString> review = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
        auto rating = recipes->rate(kind_, recipeId_, rating_, review, treeId_);
        co_await std::move(rating);
    } catch (const CancelledError&) {
        // Passed on without touching the form, as a cancelled submit is not an error to show.
        throw;
    } catch (...) {
        error_ = shownFailureText(std::current_exception());
        // Cleared before refresh(), so the buttons come back to life while the stars and the typed
        // review stay for the retry.
        submitting_ = false;
        refresh();
        co_return;
    }
    // The sheet leaves; submitting stays set.
    if (onDone_)
        onDone_(true);
}

// Sets the look of the whole form from rating_, submitting_ and error_, so it has to run after a
// change to one of them that should be seen.
void RatingSubmitSheet::refresh()
{
    stars_->setValue(rating_);
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    cancel_->setEnabled(!submitting_);
    // The same condition as the guard in submit(); the two have to be changed together.
    submit_->setEnabled(rating_ != 0 && !submitting_);
    recipe_ui::setBusyLook(static_cast<QPushButton*>(submit_), submitting_, I(QStringLiteral("Submit")));
}

} // namespace tallisk
