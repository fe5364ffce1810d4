/*
 * Shows one recipe and lets the user edit or delete it. The page follows the recipe list:
 * refresh() picks its recipe by id into shown_, or sets a status text, and rebuild() then draws
 * the whole body from shown_, the edit mode and the photos. An edit runs from a button to a
 * dialog, through a parser where the text needs one, to save(), which writes a changed copy of the
 * recipe. The page does not alter shown_ itself; the written row comes back through the list
 * watch. Dialogs and saves run as tasks in scope_.
 */
#include "plugins/cooking/presentation/cooking_recipe_detail_page.h"
#include "app/components/account_overlays.h"

#include "app/chat_session/chat_search.h"
#include "app/chat_session/photo_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/shown_parts.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/owner_editable_avatar.h"
#include "app/router/app_router.h"
#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind recipeFieldsText("recipe-fields");
} // namespace

namespace {

// Tips, steps and the video link are a synced row's: hidden characters show as markers.
QLabel* detailLabel(const QString& text, int px, QRgb rgb, QWidget* parent, bool bold = false)
{
    QLabel* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setWordWrap(true);
    // name() gives the colour as #rrggbb, so an alpha part is dropped: 0x80112233 becomes
    // "#112233".
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

QWidget* panel(QWidget* parent, QRgb border = AppColors::hairline)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("panel"));
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("#panel { background: white; border: 1px solid %1; border-radius: 12px; }").arg(QColor::fromRgba(border).name()));
    return w;
}

// Turns the route's signals into one awaited value. A route destroyed without closing answers with
// an invalid QVariant, so the waiting coroutine still goes on; callers take an invalid value as no
// answer.
Task<QVariant> dialogResult(AppDialogRoute* route)
{
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    co_return co_await done.future();
}

} // namespace

// Starts at no more than three lines and grows up to the number given: 16 gives 3 to 16 lines, 1
// stays a single line.
AppTextField* cookingDialogField(const QString& hint, const QString& initial, int lines)
{
    auto* field = new AppTextField({.hint = hint, .initialValue = initial, .maxLines = lines, .minLines = std::min(lines, 3)});
    field->setFixedWidth(520);
    return field;
}

// The kit's dialog with the fields given; "保存" closes with what save() reads from them.
Task<QVariant> cookingFieldsDialog(QWidget* context, const QString& title, QList<QWidget*> children, std::function<QVariant()> save, int width)
{
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    auto* ok = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    auto* shell = new AppDialogShell({.title = title, .children = children, .actions = {cancel, AppDialogShell::hSpacer(8), ok}, .width = width});
    auto* route = new AppDialogRoute(context->window(), shell);
    keepTypedText(route, recipeFieldsText, title);
    cancel->onPressed([route] { route->close(); });
    // save() is evaluated before close() is entered, while the fields it reads through plain
    // pointers still exist.
    ok->onPressed([route, save] { route->close(save()); });
    co_return co_await dialogResult(route);
}


// Reads one ingredient per line, split at the first bar. "Eggs|2" gives the name "Eggs" with the
// amount "2", "Salt" gives a name with an empty amount, and "|2" is dropped for lack of a name.
// Both texts end up in one list, the main ones first, so only the order tells main from other
// afterwards.
QList<IngredientItem> parseIngredientFields(const QString& mainText, const QString& otherText)
{
    QList<IngredientItem> out;
    for (const QString& text : {mainText, otherText}) {
        for (const QString& raw : text.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.isEmpty())
                continue;
            const qsizetype bar = line.indexOf(QLatin1Char('|'));
            if (bar < 0) {
                out << IngredientItem{line, QString()};
                continue;
            }
            const QString name = line.left(bar).trimmed();
            if (name.isEmpty())
                continue;
            // Everything after the first bar belongs to the amount, further bars included:
            // "Flour|1|2 cups" has the amount "1|2 cups".
            out << IngredientItem{name, line.mid(bar + 1).trimmed()};
        }
    }
    return out;
}

// Blank lines are dropped and the rest trimmed, so "Boil", an empty line and "  Stir " give two
// steps. A text of blanks gives an empty list, which saveSteps() turns away.
QStringList parseStepLines(const QString& text)
{
    QStringList out;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty())
            out << line;
    }
    return out;
}

// {"Eggs", "2"} reads "• Eggs 2"; with a blank amount the trailing space is left out too, as in "•
// Salt". Name and amount each pass through displayText(), as both are outside text.
QString ingredientLine(const IngredientItem& item)
{
    const QString amount = item.amount.trimmed();
    return QString::fromUtf8("• ") + displayText(OutsideText(item.name)) + (amount.isEmpty() ? QString() : QLatin1Char(' ') + displayText(OutsideText(item.amount)));
}

// ---- expandable panel ----

RecipeExpandablePanel::RecipeExpandablePanel(const QString& title, int count, QWidget* content, bool expanded, bool editable, QWidget* parent)
    : QWidget(parent), content_(content), expanded_(expanded)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    auto* header = new QHBoxLayout;
    header->addWidget(detailLabel(title, 16, AppColors::ink, this, true));
    badge_ = detailLabel(QString::number(count), 12, AppColors::slate, this);
    badge_->setObjectName(QStringLiteral("badge"));
    badge_->setWordWrap(false);
    header->addWidget(badge_);
    header->addStretch();
    // Outside the edit mode there is no button at all. The panel only emits editRequested; what is
    // edited is up to the page.
    if (editable) {
        auto* edit = new AppActionButton(I(QStringLiteral("Edit")), AppActionKind::text, this);
        edit->setObjectName(QStringLiteral("edit"));
        edit->setToolTip(I(QStringLiteral("Edit")));
        edit->onPressed([this] { Q_EMIT editRequested(); });
        header->addWidget(edit);
        edit_ = edit;
    }
    arrow_ = detailLabel(QString(), 14, AppColors::slate, this);
    header->addWidget(arrow_);
    column->addLayout(header);
    // setParent() hides a widget, so the visibility is set explicitly further down, after the
    // content has its place in the layout.
    content_->setParent(this);
    column->addWidget(content_);
    content_->setVisible(expanded_);
    setPlainText(arrow_, expanded_ ? QString::fromUtf8("▲") : QString::fromUtf8("▼"));
}

// Content, arrow and expanded_ have to change together: the page reads isExpanded() before it
// replaces the panel, to open the next one the same way.
void RecipeExpandablePanel::toggle()
{
    expanded_ = !expanded_;
    content_->setVisible(expanded_);
    setPlainText(arrow_, expanded_ ? QString::fromUtf8("▲") : QString::fromUtf8("▼"));
}

void RecipeExpandablePanel::mouseReleaseEvent(QMouseEvent* e)
{
    // Only the top 44 pixels act as the header: a release at y 43 toggles, one at 44 does not.
    // Clicks on the open content therefore do not fold it.
    if (e->button() == Qt::LeftButton && e->position().y() < 44)
        toggle();
}

// ---- page ----

CookingRecipeDetailPage::CookingRecipeDetailPage(StateContainer& container, QString recipeId, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), recipeId_(std::move(recipeId)), router_(router)
{
    setObjectName(QStringLiteral("CookingRecipeDetailPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    QVBoxLayout* column = frame.column;
    column->setSpacing(0);
    QWidget* bar = frame.bar;
    QHBoxLayout* barRow = frame.barRow;
    AppGlyphButton* back = frame.back;
    connect(back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/cooking/recipes")); });
    barRow->addWidget(detailLabel(I(QStringLiteral("Recipe Details")), 20, AppColors::ink, bar, true));
    barRow->addStretch();
    editToggle_ = new AppActionButton(I(QStringLiteral("Edit")), AppActionKind::secondary, bar);
    editToggle_->setObjectName(QStringLiteral("editToggle"));
    editToggle_->setToolTip(I(QStringLiteral("Edit")));
    // Leaving the edit mode saves nothing, since each dialog has already written its own change.
    editToggle_->onPressed([this] { setEditMode(!editMode_); });
    barRow->addWidget(editToggle_);
    column->addWidget(bar);

    status_ = detailLabel(QString(), 15, AppColors::ink, this);
    status_->setAlignment(Qt::AlignCenter);
    status_->setObjectName(QStringLiteral("status"));
    // The status and the scroll area both take the free space, because rebuild() shows exactly one
    // of the two.
    column->addWidget(status_, 1);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The body takes the width of the viewport, which lets the long labels wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    column->addWidget(scroll, 1);

    try {
        // While signed out this throws. The page is still built, and the refresh() at the end
        // meets the same failure and shows it as the status.
        container_.watch(cookingRecipesProvider, this, [this] { refresh(); });
    } catch (const std::exception&) {
    }
    for (const QString& type : {QStringLiteral("recipe"), QStringLiteral("recipe_avatar")})
        container_.watch(photosByOwnerProvider(photoOwnerKey(type, recipeId_)), this, [this] { rebuild(); });
    // Photo changes call rebuild() alone, as the recipe stays the same; the first drawing needs
    // refresh() to find the recipe.
    refresh();
}

void CookingRecipeDetailPage::setEditMode(bool on)
{
    // The flag must be set before rebuild(), which creates the edit buttons and the danger zone
    // only while it is on.
    editMode_ = on;
    editToggle_->setText(on ? I(QStringLiteral("✓ Done")) : I(QStringLiteral("Edit")));
    rebuild();
}

// Looks the recipe up again after each change of the list. There are four outcomes: a failure, no
// list yet, a list without this id, and the recipe found. Only the last fills shown_; the others
// leave a status text, and rebuild() then hides the body.
void CookingRecipeDetailPage::refresh()
{
    using State = AsyncValue<QList<CookingRecipe>>;
    State state = State::loading();
    try {
        // The read itself can throw, for instance when signed out; that is turned into the same
        // failure state as a failed load.
        state = container_.read(cookingRecipesProvider).value();
    } catch (...) {
        state = State::failure(std::current_exception());
    }
    // Cleared first, so a recipe that has left the list does not stay on the page.
    shown_.reset();
    // Checked before the value, since a failure can still carry the last list; the page then shows
    // the error and not the older recipe.
    if (state.kind == State::Kind::error) {
        setPlainText(status_, I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::danger).name()));
    } else if (!state.value) {
        setPlainText(status_, QString::fromUtf8("…"));
    } else {
        for (const CookingRecipe& r : *state.value)
            if (r.id == recipeId_)
                shown_ = r;
        if (!shown_)
            setPlainText(status_, I(QStringLiteral("The recipe does not exist or was deleted")));
    }
    rebuild();
}

// Replaces the whole body instead of updating it, so no widget has to follow a change by itself.
// What must outlast a rebuild lives in the page: shown_, editMode_, video_ and the open or folded
// state of the panels in expanded_.
void CookingRecipeDetailPage::rebuild()
{
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("scroll"));
    status_->setVisible(!shown_);
    scroll->setVisible(shown_.has_value());
    if (!shown_)
        return;
    // Keep each panel's expanded state across rebuilds.
    if (body_)
        for (auto* p : body_->findChildren<RecipeExpandablePanel*>())
            expanded_[p->objectName()] = p->isExpanded();
    const CookingRecipe& r = *shown_;
    // The new body stays without a parent until setWidget() at the end. The panel states have to
    // be read from the old body before this point, as body_ no longer leads to it afterwards.
    body_ = new QWidget;
    bodyColumn_ = new QVBoxLayout(body_);
    bodyColumn_->setContentsMargins(16, 16, 16, 24);
    bodyColumn_->setSpacing(16);

    // Header: cover and name.
    QWidget* header = panel(body_);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(16, 16, 16, 16);
    auto* placeholder = detailLabel(I(QStringLiteral("Recipe photo")), 12, AppColors::muted, nullptr);
    placeholder->setAlignment(Qt::AlignCenter);
    std::shared_ptr<AccountPhotoCaptureController> capture = container_.read(photoCaptureControllerProvider);
    auto* cover = new OwnerEditableAvatar({.ownerType = QStringLiteral("recipe_avatar"),
                                           .ownerId = r.id,
                                           .placeholder = placeholder,
                                           .size = 86,
                                           .editable = editMode_,
                                           .shape = OwnerAvatarShape::roundedRect,
                                           .cornerRadius = 12},
                                          capture.get(), header);
    const auto& coverPhotos = container_.read(photosByOwnerProvider(photoOwnerKey(QStringLiteral("recipe_avatar"), r.id))).value();
    // No value yet is passed on as nullopt and not as an empty list, which keeps "not loaded"
    // apart from "no photos".
    cover->setPhotos(coverPhotos.value ? std::optional<QList<PhotoEntity>>(*coverPhotos.value) : std::nullopt);
    // The signal gives the type and then the id, while refreshOwnerPhotoViews() takes the id
    // first.
    connect(cover, &OwnerEditableAvatar::photosChanged, this, [this](const QString& type, const QString& id) {
        refreshOwnerPhotoViews(container_, id, type, QString());
    });
    hrow->addWidget(cover);
    auto* nameColumn = new QVBoxLayout;
    QLabel* name = detailLabel(displayText(OutsideText(r.name)), 22, AppColors::ink, header, true);
    name->setObjectName(QStringLiteral("name"));
    nameColumn->addWidget(name);
    if (editMode_) {
        auto* editName = new AppActionButton(I(QStringLiteral("✎ Edit name")), AppActionKind::text, header);
        editName->setObjectName(QStringLiteral("editName"));
        // The name is copied into the handler: r refers into shown_, which refresh() resets, and
        // the click comes later.
        editName->onPressed([this, n = r.name] {
            scope_.spawn([this, n]() -> Task<void> { co_await openTextEditor(I(QStringLiteral("Edit name")), I(QStringLiteral("Enter the dish's name")), n, 1, 0); },
                         "edit name");
        });
        nameColumn->addWidget(editName, 0, Qt::AlignLeft);
    }
    hrow->addLayout(nameColumn, 1);
    bodyColumn_->addWidget(header);

    // Ingredients.
    QWidget* ing = panel(body_);
    ing->setObjectName(QStringLiteral("ingredients"));
    auto* icol = new QVBoxLayout(ing);
    icol->setContentsMargins(16, 12, 16, 12);
    auto* ihead = new QHBoxLayout;
    ihead->addWidget(detailLabel(I(QStringLiteral("Ingredient list")), 16, AppColors::ink, ing, true));
    ihead->addStretch();
    if (editMode_) {
        auto* edit = new AppActionButton(I(QStringLiteral("Edit")), AppActionKind::text, ing);
        edit->setToolTip(I(QStringLiteral("Edit")));
        edit->onPressed([this] { scope_.spawn([this]() -> Task<void> { co_await openIngredientsEditor(); }, "edit ingredients"); });
        ihead->addWidget(edit);
    }
    icol->addLayout(ihead);
    icol->addWidget(detailLabel(I(QStringLiteral("Main ingredients")), 13, AppColors::slate, ing, true));
    // The first two ingredients count as main ones. With five, the heading for the others goes in
    // before the third; with two or fewer it does not appear. openIngredientsEditor() splits at
    // the same place, so both must change together.
    qsizetype line = 0;
    for (const IngredientItem& item : shownParts(r.ingredients)) {
        if (line++ == 2)
            icol->addWidget(detailLabel(I(QStringLiteral("Other ingredients")), 13, AppColors::slate, ing, true));
        icol->addWidget(detailLabel(shownPartText(ingredientLine(item)), 14, AppColors::ink, ing));
    }
    if (const QString more = moreShownPartsText(r.ingredients.size()); !more.isEmpty())
        icol->addWidget(detailLabel(more, 13, AppColors::muted, ing));
    bodyColumn_->addWidget(ing);

    // The key does two jobs: it is the object name that the style selects, and the name under
    // which the panel's state is remembered. The value in initially counts only until a state has
    // been stored for that key.
    auto addExpandable = [&](const QString& key, const QString& title, int count, QWidget* content, bool initially, std::function<void()> edit) {
        auto* p = new RecipeExpandablePanel(title, count, content, expanded_.value(key, initially), editMode_, body_);
        p->setObjectName(key);
        // A QWidget subclass does not paint a style sheet background without this attribute. The
        // selector by name keeps the border off the labels inside.
        p->setAttribute(Qt::WA_StyledBackground);
        p->setStyleSheet(QStringLiteral("#%1 { background: white; border: 1px solid %2; border-radius: 12px; }").arg(key, QColor::fromRgba(AppColors::hairline).name()));
        connect(p, &RecipeExpandablePanel::editRequested, this, std::move(edit));
        bodyColumn_->addWidget(p);
    };
    auto* steps = new QWidget;
    auto* scol = new QVBoxLayout(steps);
    scol->setContentsMargins(0, 4, 0, 0);
    if (r.steps.isEmpty())
        scol->addWidget(detailLabel(I(QStringLiteral("No steps yet")), 14, AppColors::muted, steps));
    // Numbers start at 1 and run over the steps shown, while the panel's badge counts all of the
    // recipe's steps.
    qsizetype number = 0;
    for (const QString& step : shownParts(r.steps))
        scol->addWidget(detailLabel(QString::number(++number) + QStringLiteral(". ") + shownPartText(displayText(OutsideText(step), OutsideLines::many)), 14, AppColors::ink, steps));
    if (const QString more = moreShownPartsText(r.steps.size()); !more.isEmpty())
        scol->addWidget(detailLabel(more, 13, AppColors::muted, steps));
    // The steps are copied for the same reason as the name above. The editor gets them joined by
    // line breaks, the form that parseStepLines() takes apart again on saving.
    addExpandable(QStringLiteral("steps"), I(QStringLiteral("Cooking steps")), static_cast<int>(r.steps.size()), steps, true, [this, s = r.steps] {
        scope_.spawn([this, s]() -> Task<void> {
            co_await openTextEditor(I(QStringLiteral("Edit cooking steps")), I(QStringLiteral("One step per line")), s.join(QLatin1Char('\n')), 16, 2);
        }, "edit steps");
    });
    // A missing description and one made only of blanks look the same: the muted placeholder and a
    // badge of 0.
    const QString tips = r.description.value_or(QString()).trimmed();
    QLabel* tipsLabel = detailLabel(tips.isEmpty() ? I(QStringLiteral("No tips yet")) : tips, 14, tips.isEmpty() ? AppColors::muted : AppColors::ink, nullptr);
    addExpandable(QStringLiteral("tips"), I(QStringLiteral("Cooking tips")), tips.isEmpty() ? 0 : 1, tipsLabel, false, [this, d = r.description] {
        scope_.spawn([this, d]() -> Task<void> {
            co_await openTextEditor(I(QStringLiteral("Edit cooking tips")), I(QStringLiteral("Enter cooking tips")), d.value_or(QString()), 10, 1);
        }, "edit tips");
    });
    QLabel* videoLabel =
        detailLabel(video_.isEmpty() ? I(QStringLiteral("No video link yet")) : video_, 14, video_.isEmpty() ? AppColors::muted : AppColors::ink, nullptr);
    addExpandable(QStringLiteral("video"), I(QStringLiteral("Tutorial video")), video_.isEmpty() ? 0 : 1, videoLabel, false, [this] {
        scope_.spawn([this]() -> Task<void> {
            co_await openTextEditor(I(QStringLiteral("Edit tutorial video")), I(QStringLiteral("Enter a video link or description")), video_, 4, 3);
        }, "edit video");
    });

    // Album: the owner's photos.
    QWidget* album = panel(body_);
    album->setObjectName(QStringLiteral("album"));
    auto* acol = new QVBoxLayout(album);
    acol->setContentsMargins(16, 12, 16, 12);
    acol->addWidget(detailLabel(I(QStringLiteral("Album")), 16, AppColors::ink, album, true));
    const auto& albumPhotos = container_.read(photosByOwnerProvider(photoOwnerKey(QStringLiteral("recipe"), r.id))).value();
    // Photos that have not loaded count as none, so the hint about missing photos can show until
    // they arrive.
    album_ = albumPhotos.value.value_or(QList<PhotoEntity>());
    acol->addWidget(album_.isEmpty() ? detailLabel(I(QStringLiteral("No photos yet; upload at the top right")), 13, AppColors::muted, album)
                                     : detailLabel(ICount(album_.size(), QStringLiteral("1 photo"), QStringLiteral("{count} photos")), 13, AppColors::slate, album));
    bodyColumn_->addWidget(album);

    if (editMode_) {
        bodyColumn_->addSpacing(8);
        QWidget* danger = panel(body_, AppColors::danger);
        danger->setObjectName(QStringLiteral("danger"));
        auto* dcol = new QVBoxLayout(danger);
        dcol->setContentsMargins(16, 12, 16, 12);
        dcol->addWidget(detailLabel(I(QStringLiteral("Danger zone")), 16, AppColors::danger, danger, true));
        dcol->addWidget(detailLabel(I(QStringLiteral("Deleting cannot be undone; take care.")), 13, AppColors::slate, danger));
        auto* del = new AppActionButton(I(QStringLiteral("Delete recipe")), AppActionKind::secondary, danger);
        del->setObjectName(QStringLiteral("delete"));
        del->setDestructive(true);
        del->onPressed([this] { scope_.spawn([this]() -> Task<void> { co_await confirmDelete(); }, "delete recipe"); });
        dcol->addWidget(del);
        bodyColumn_->addWidget(danger);
    }
    bodyColumn_->addStretch();
    // The scroll area takes ownership of the new body and deletes the one it held, along with its
    // panels and buttons.
    scroll->setWidget(body_);
}

// The common end of the recipe edits. If the update throws, the toast is skipped and the failure
// goes up to the task that was spawned for the edit.
Task<void> CookingRecipeDetailPage::save(CookingRecipe changed)
{
    changed.updatedAt = QDateTime::currentDateTimeUtc();
    std::shared_ptr<CookingRecipeRepository> repository = container_.read(cookingRecipeRepositoryProvider);
    auto saving = repository->updateRecipe(std::move(changed));
    co_await std::move(saving);
    AppToast::success(this, I(QStringLiteral("Saved")));
}

// No answer and a blank text are treated alike: the old name stays, so a recipe cannot lose its
// name here.
Task<void> CookingRecipeDetailPage::saveName(std::optional<QString> result)
{
    if (!shown_ || !result || result->trimmed().isEmpty())
        co_return;
    // Copied after the dialog has closed, from the recipe as refresh() last found it. A change
    // that reached another field while the dialog was open is thus kept, and only the edited field
    // is replaced.
    CookingRecipe r = *shown_;
    r.name = result->trimmed();
    co_await save(std::move(r));
}

// Unlike the name, tips may be cleared: a blank text stores no description, while no answer leaves
// the recipe as it was.
Task<void> CookingRecipeDetailPage::saveTips(std::optional<QString> result)
{
    if (!shown_ || !result)
        co_return;
    CookingRecipe r = *shown_;
    const QString t = result->trimmed();
    r.description = t.isEmpty() ? std::nullopt : std::optional<QString>(t);
    co_await save(std::move(r));
}

// Steps are replaced as a whole. An empty list or one above the limit is turned away with a toast
// and nothing is written; exactly kMaxRecipeSteps steps still pass.
Task<void> CookingRecipeDetailPage::saveSteps(std::optional<QString> result)
{
    if (!shown_ || !result)
        co_return;
    const QStringList steps = parseStepLines(*result);
    if (steps.isEmpty()) {
        AppToast::info(this, I(QStringLiteral("Keep at least one step")));
        co_return;
    }
    // The whole edit is refused rather than cut to the limit, so no step is lost without notice.
    if (steps.size() > kMaxRecipeSteps) {
        AppToast::info(this, I(QStringLiteral("A recipe holds at most {count} steps"), {{QStringLiteral("count"), QString::number(kMaxRecipeSteps)}}));
        co_return;
    }
    CookingRecipe r = *shown_;
    r.steps = steps;
    co_await save(std::move(r));
}

// Takes the texts of the main and the other field, in that order. As with the steps, an empty or
// overlong result changes nothing; the limit applies to both fields together.
Task<void> CookingRecipeDetailPage::saveIngredients(std::optional<std::pair<QString, QString>> result)
{
    if (!shown_ || !result)
        co_return;
    const QList<IngredientItem> items = parseIngredientFields(result->first, result->second);
    if (items.isEmpty()) {
        AppToast::info(this, I(QStringLiteral("Keep at least one ingredient")));
        co_return;
    }
    if (items.size() > kMaxRecipeIngredients) {
        AppToast::info(this, I(QStringLiteral("A recipe holds at most {count} ingredients"), {{QStringLiteral("count"), QString::number(kMaxRecipeIngredients)}}));
        co_return;
    }
    CookingRecipe r = *shown_;
    r.ingredients = items;
    co_await save(std::move(r));
}

void CookingRecipeDetailPage::saveVideo(std::optional<QString> result)
{
    if (!result)
        return;
    video_ = result->trimmed();
    // No row is written here, so no list change will redraw the page; it has to be done directly.
    rebuild();
}

// One dialog serves four fields, and which picks what happens to the text: 0 is the name, 1 the
// tips, 2 the steps, and anything else the video text. The buttons in rebuild() pass these
// numbers, so a new case has to be added in both places.
Task<void> CookingRecipeDetailPage::openTextEditor(QString title, QString hint, QString initial, int lines, int which)
{
    AppTextField* field = cookingDialogField(hint, initial, lines);
    QList<QWidget*> children;
    children << field;
    std::function<QVariant()> read = [field] { return QVariant(field->text()); };
    auto dialog = cookingFieldsDialog(this, title, children, read, 560);
    const QVariant v = co_await std::move(dialog);
    // An emptied field still gives a valid QVariant holding "", so it differs from a dialog
    // without an answer. saveTips() relies on this: "" clears the tips, nullopt leaves them.
    const std::optional<QString> result = v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    switch (which) {
    case 0: co_await saveName(result); break;
    case 1: co_await saveTips(result); break;
    case 2: co_await saveSteps(result); break;
    default: saveVideo(result); break;
    }
}

// Writes the list out as "name|amount" lines, the form parseIngredientFields() reads. An empty
// amount gives "Salt|", which reads back as the same ingredient. The first two go to the main
// field and the rest to the other one.
Task<void> CookingRecipeDetailPage::openIngredientsEditor()
{
    if (!shown_)
        co_return;
    QStringList mainLines, otherLines;
    for (qsizetype i = 0; i < shown_->ingredients.size(); ++i)
        (i < 2 ? mainLines : otherLines) << shown_->ingredients[i].name + QLatin1Char('|') + shown_->ingredients[i].amount;
    AppTextField* mainField = cookingDialogField(I(QStringLiteral("e.g. Eggs|2")), mainLines.join(QLatin1Char('\n')), 6);
    AppTextField* otherField = cookingDialogField(I(QStringLiteral("e.g. Salt|a pinch")), otherLines.join(QLatin1Char('\n')), 6);
    QList<QWidget*> children = {detailLabel(I(QStringLiteral("Main ingredients (one per line: name|amount)")), 13, AppColors::slate, nullptr), mainField,
                                detailLabel(I(QStringLiteral("Other ingredients (one per line: name|amount)")), 13, AppColors::slate, nullptr), otherField};
    std::function<QVariant()> read = [mainField, otherField] { return QVariant(QStringList{mainField->text(), otherField->text()}); };
    auto dialog = cookingFieldsDialog(this, I(QStringLiteral("Edit ingredients")), children, read, 560);
    const QVariant v = co_await std::move(dialog);
    if (!v.isValid())
        co_return;
    // The list holds the main text and then the other one, as read() put them. value() gives an
    // empty string for a missing entry instead of failing.
    const QStringList texts = v.toStringList();
    co_await saveIngredients(std::pair(texts.value(0), texts.value(1)));
}

Task<void> CookingRecipeDetailPage::confirmDelete()
{
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Delete this recipe? This cannot be undone."));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.destructive = true;
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete recipe")), options);
    // A dialog closed without an answer counts as a refusal, so only an explicit confirmation
    // deletes.
    if (!answer || !answer->confirmed)
        co_return;
    co_await deleteConfirmed();
}

// Deletes the photos first and the recipe last. Should a photo fail, the recipe is still there and
// the user can start again; the other way round, photos could remain without a recipe to reach
// them from.
Task<void> CookingRecipeDetailPage::deleteConfirmed()
{
    std::shared_ptr<PhotoRepository> photos = container_.read(photoRepositoryProvider);
    const QString id = recipeId_;
    // The same two owner types that the constructor watches: the album and the cover.
    const QStringList owners{QString::fromLatin1("recipe"), QString::fromLatin1("recipe_avatar")};
    if (photos) {
        // Both lists are complete before the first photo is deleted, so a failed listing leaves
        // everything in place.
        QList<PhotoEntity> all;
        for (const QString& type : owners) {
            auto listing = photos->listByOwner(id, type);
            all += co_await std::move(listing);
        }
        // One at a time, each awaited: a failure stops the rest and keeps the recipe.
        for (const PhotoEntity& p : all) {
            auto deleting = photos->deletePhoto(p.id);
            co_await std::move(deleting);
        }
        for (const QString& type : owners)
            refreshOwnerPhotoViews(container_, id, type, QString());
    }
    std::shared_ptr<CookingRecipeRepository> repository = container_.read(cookingRecipeRepositoryProvider);
    auto deleting = repository->deleteRecipe(id);
    co_await std::move(deleting);
    // Reached only when the recipe's deletion went through. The page then goes back if there is a
    // page to go back to, or else opens the recipe list; without a router it stays.
    AppToast::success(this, I(QStringLiteral("Recipe deleted")));
    if (router_ && router_->canPop())
        router_->pop();
    else if (router_)
        router_->go(QStringLiteral("/cooking/recipes"));
}

} // namespace tallisk
