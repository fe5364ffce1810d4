/*
 * Edits a recipe as free text and turns that text into a typed recipe for saving. A parser makes
 * JSON from the text, recipeFromParsedJson() checks it and builds the recipe, and formatRecipe()
 * goes the other way to fill the text field. The AI draft, tidying and saving each follow one
 * pattern: a guard, a flag, refresh(), then a coroutine in tasks_ that records a failure in
 * error_. A page opened without a recipe id starts from a template, and one opened with an id
 * loads that recipe first. A successful save replaces the editor with the recipe's detail page.
 */
#include "plugins/orchard/plant_library/presentation/recipe_editor_page.h"

#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "platform/backend/backend_limits.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/recipe_text_format.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "app/router/app_router.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <cmath>
#include <stdexcept>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::oneDecimal;
using recipe_ui::signedInUser;
using recipe_ui::stateOf;
using recipe_ui::whole;

namespace {


// A failure this page raises itself, already in the interface language; its text reads like the
// parser's and generator's.
ShownError pageFailure(const QString& message)
{
    // The message is handed over as the value of a bare {error} placeholder, so it is inserted as
    // it is and not looked up as a text to translate.
    return ShownError(ErrorKind::generic, ShownText{QStringLiteral("{error}"), {{QStringLiteral("error"), QStringLiteral("Exception: ") + message}}});
}

QString keyName(const char* key)
{
    return QString::fromLatin1(key);
}

// Treats a non-object, a missing key and an explicit null alike, so the readers below need one
// test for all three. contains() has to come before the subscript, because a const JSON object
// must not be indexed with a key it lacks.
bool absent(const Json& j, const char* key)
{
    return !j.is_object() || !j.contains(key) || j[key].is_null();
}

// Takes whole numbers and fractions, so 6 and 6.5 both pass. A number written as text, such as
// "6.5", fails instead of being converted.
std::optional<double> realOf(const Json& j, const char* key)
{
    if (absent(j, key))
        return std::nullopt;
    if (!j[key].is_number())
        throw FormatError(keyName(key) + QStringLiteral(" is not a number"));
    return j[key].get<double>();
}

// A fraction is cut towards zero: 14.9 gives 14 and -2.7 gives -2. Whole numbers are read
// directly, since a detour through double would lose digits above 2^53.
qint64 integerOf(const Json& v, const QString& what)
{
    if (!v.is_number())
        throw FormatError(what + QStringLiteral(" is not a number"));
    if (v.is_number_integer())
        return v.get<qint64>();
    return qint64(std::trunc(v.get<double>()));
}

std::optional<qint64> intOf(const Json& j, const char* key)
{
    if (absent(j, key))
        return std::nullopt;
    return integerOf(j[key], keyName(key));
}

// Strict, unlike textsOf(): a number where a text belongs throws rather than being written out.
std::optional<QString> textOf(const Json& j, const char* key)
{
    if (absent(j, key))
        return std::nullopt;
    if (!j[key].is_string())
        throw FormatError(keyName(key) + QStringLiteral(" is not a text"));
    return QString::fromStdString(j[key].get<std::string>());
}

// Missing counts as false, but 0, 1 or "true" in place of a boolean throws.
bool boolOf(const Json& j, const char* key)
{
    if (absent(j, key))
        return false;
    if (!j[key].is_boolean())
        throw FormatError(keyName(key) + QStringLiteral(" is not a boolean"));
    return j[key].get<bool>();
}

// The list's objects; a missing list is empty, another value or a non-object element fails.
QList<Json> objectsOf(const Json& j, const char* key)
{
    QList<Json> out;
    if (absent(j, key))
        return out;
    if (!j[key].is_array())
        throw FormatError(keyName(key) + QStringLiteral(" is not a list"));
    for (const Json& e : j[key]) {
        if (!e.is_object())
            throw FormatError(keyName(key) + QStringLiteral(" holds an element that is not an object"));
        out << e;
    }
    return out;
}

// One element that is not a number, null included, fails the whole list, so no shortened list gets
// through.
QList<qint64> integersOf(const Json& j, const char* key)
{
    QList<qint64> out;
    if (absent(j, key))
        return out;
    if (!j[key].is_array())
        throw FormatError(keyName(key) + QStringLiteral(" is not a list"));
    for (const Json& e : j[key])
        out << integerOf(e, keyName(key));
    return out;
}

// Each element's text form; anything but a list is no list.
QStringList textsOf(const Json& j, const char* key)
{
    QStringList out;
    if (absent(j, key) || !j[key].is_array())
        return out;
    // Elements that are not strings are kept in their JSON form: 3 becomes the text 3, and null
    // becomes the text null.
    for (const Json& e : j[key])
        out << (e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump()));
    return out;
}

// Hands over the raw JSON value, so there is no type check here as in the readers above.
std::optional<PruneIntensity> intensityOf(const Json& j, const char* key)
{
    if (absent(j, key))
        return std::nullopt;
    return pruneIntensityTryFromDbValue(j[key]);
}

// Fills the meta for a recipe that exists only to be formatted: format() needs one to build the
// typed recipe, but stores nothing.
RecipeMeta blankMeta(RecipeKind kind)
{
    RecipeMeta meta;
    meta.coverEmoji = recipeKindEmoji(kind);
    meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
    return meta;
}

QWidget* fieldLabel(const QString& text, QWidget* parent)
{
    QLabel* l = pest_ui::label(text, 13, kInk, parent, true);
    return l;
}

} // namespace

// Builds the typed recipe of the given kind around meta, which is moved into the one branch that
// runs. Missing optional values stay empty or take a default, while a value of the wrong type
// mostly throws FormatError and so abandons the whole recipe; callers show that as their error.
// The readers check types, not ranges.
AnyRecipe recipeFromParsedJson(RecipeKind kind, RecipeMeta meta, const Json& j)
{
    switch (kind) {
    case RecipeKind::soil: {
        SoilRecipe r;
        r.meta = std::move(meta);
        for (const Json& c : objectsOf(j, "components")) {
            SoilComponent part;
            // The fallback names in this function do not go through I(): they become part of the
            // recipe's data and stay the same in each interface language.
            part.name = textOf(c, "name").value_or(QStringLiteral("未命名"));
            // A component without a ratio is kept with 0 rather than dropped.
            part.ratio = realOf(c, "ratio").value_or(0);
            part.notes = textOf(c, "notes");
            part.isAcidifier = boolOf(c, "is_acidifier");
            r.components << part;
        }
        r.phMin = realOf(j, "ph_min");
        r.phMax = realOf(j, "ph_max");
        r.drainageLevel = intOf(j, "drainage_level");
        r.organicFriendly = boolOf(j, "organic_friendly");
        return r;
    }
    case RecipeKind::feeding: {
        FeedingRecipe r;
        r.meta = std::move(meta);
        for (const Json& p : objectsOf(j, "phases")) {
            FeedingPhase phase;
            phase.name = textOf(p, "name").value_or(QStringLiteral("阶段"));
            // Anything but a list becomes 0, 0, 0, so a text such as "10-10-10" does not fail
            // here, although integersOf() alone would throw on it. Inside a list the strict rule
            // holds again: [10, "x", 10] throws.
            phase.npk = p.contains("npk") && p["npk"].is_array() ? integersOf(p, "npk") : QList<qint64>{0, 0, 0};
            phase.freqDays = intOf(p, "freq_days");
            phase.doseG = realOf(p, "dose_g");
            phase.ecMs = realOf(p, "ec_ms");
            phase.notes = textOf(p, "notes");
            r.phases << phase;
        }
        r.foliarSpray = boolOf(j, "foliar_spray");
        r.organicFriendly = boolOf(j, "organic_friendly");
        r.totalCycleDays = intOf(j, "total_cycle_days");
        return r;
    }
    case RecipeKind::pruning: {
        PruningRecipe r;
        r.meta = std::move(meta);
        for (const Json& s : objectsOf(j, "seasons")) {
            PruningSeason season;
            season.name = textOf(s, "name").value_or(QStringLiteral("季节"));
            // Months are read strictly, while the goals, techniques and tools below are lenient:
            // there a value that is not a list just gives an empty one.
            season.months = integersOf(s, "months");
            season.intensity = intensityOf(s, "intensity");
            season.goals = textsOf(s, "goals");
            season.techniques = textsOf(s, "techniques");
            season.tools = textsOf(s, "tools");
            season.notes = textOf(s, "notes");
            r.seasons << season;
        }
        r.maxIntensity = intensityOf(j, "max_intensity");
        return r;
    }
    // Repot leaves the switch and is built below it, so the function ends in a return whatever the
    // kind.
    case RecipeKind::repot:
        break;
    }
    RepotRecipe r;
    r.meta = std::move(meta);
    r.cycleMonths = intOf(j, "cycle_months");
    r.fromPotDiameterCm = realOf(j, "from_pot_diameter_cm");
    r.toPotDiameterCm = realOf(j, "to_pot_diameter_cm");
    r.defaultSoilRecipeId = textOf(j, "default_soil_recipe_id");
    for (const Json& t : objectsOf(j, "triggers")) {
        RepotTrigger trigger;
        trigger.type = textOf(t, "type").value_or(QStringLiteral("custom"));
        trigger.value = realOf(t, "value");
        trigger.notes = textOf(t, "notes");
        r.triggers << trigger;
    }
    for (const Json& s : objectsOf(j, "procedure_steps")) {
        RepotStep step;
        // A step without a number gets 0. Steps keep the order of the JSON list and are not sorted
        // by this value here.
        step.order = intOf(s, "order").value_or(0);
        step.action = textOf(s, "action").value_or(QString());
        step.notes = textOf(s, "notes");
        r.procedureSteps << step;
    }
    return r;
}

// Builds the form and then decides how it is filled. The text controllers are children of the page
// and are shared with the fields, so the coroutines read and set the text through them without
// touching the fields.
RecipeEditorPage::RecipeEditorPage(StateContainer& c, RecipeKind kind, TreeEntity tree, std::optional<QString> recipeId, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), kind_(kind), tree_(std::move(tree)), pageRecipeId_(std::move(recipeId)), router_(router)
{
    setObjectName(QStringLiteral("RecipeEditorPage"));
    title_ = new AppTextController(QString(), this);
    description_ = new AppTextController(QString(), this);
    body_ = new AppTextController(QString(), this);
    recipe_ui::PageParts parts = recipe_ui::buildPage(
        this, (pageRecipeId_ ? I(QStringLiteral("Edit · {kind} recipe"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}) : I(QStringLiteral("New · {kind} recipe"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}})),
        [this] { closePage(router_, this); });
    parts.column->addWidget(parts.scroll, 1);

    // Created without a parent; setWidget() below passes it to the scroll area, and with it the
    // fields and buttons.
    auto* form = new AppFormFocusScope;
    form->setObjectName(QStringLiteral("recipeForm"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(16, 16, 16, 32);
    column->setSpacing(8);
    aiButton_ = recipe_ui::button(I(QStringLiteral("✨ Have the AI draft it")), recipe_ui::ButtonLook::outlinedBlue, form);
    aiButton_->setObjectName(QStringLiteral("aiDraftButton"));
    connect(aiButton_, &QAbstractButton::clicked, this, [this] { runAiDraft(); });
    column->addWidget(aiButton_);
    column->addSpacing(6);
    column->addWidget(fieldLabel(I(QStringLiteral("Title")), form));
    auto* titleField = new AppTextField({.controller = title_, .hint = I(QStringLiteral("e.g. Acid soil for potted blueberries in the south v1")), .maxLength = int(kCommunityTitleMaxChars)}, form);
    titleField->setObjectName(QStringLiteral("titleField"));
    column->addWidget(titleField);
    column->addWidget(fieldLabel(I(QStringLiteral("Summary (optional)")), form));
    auto* descriptionField = new AppTextField(
        {.controller = description_, .hint = I(QStringLiteral("The idea of this recipe in one sentence")), .maxLines = 2, .keyboardType = AppKeyboardType::multiline}, form);
    descriptionField->setObjectName(QStringLiteral("descriptionField"));
    column->addWidget(descriptionField);
    column->addWidget(fieldLabel(I(QStringLiteral("{kind} content"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}), form));
    QLabel* help = pest_ui::label(I(QStringLiteral("Just write — describe it however you like. \"Tidy into the standard format\" below has the AI put it in order; saving tidies it once too.")), 12, kGrey, form);
    help->setWordWrap(true);
    column->addWidget(help);
    auto* bodyField = new AppTextField({.controller = body_, .maxLines = 16, .minLines = 10, .keyboardType = AppKeyboardType::multiline}, form);
    bodyField->setObjectName(QStringLiteral("bodyField"));
    column->addWidget(bodyField);
    formatButton_ = recipe_ui::button(I(QStringLiteral("≡ Tidy into the standard format")), recipe_ui::ButtonLook::outlined, form);
    formatButton_->setObjectName(QStringLiteral("formatButton"));
    connect(formatButton_, &QAbstractButton::clicked, this, [this] { runFormat(); });
    column->addWidget(formatButton_);
    anonymousBox_ = new QCheckBox(I(QStringLiteral("Publish anonymously (shown as \"{anonymous}\" instead of \"{named}\")"),
                                   {{QStringLiteral("anonymous"), recipeAuthorShown(true)}, {QStringLiteral("named"), recipeAuthorShown(false)}}), form);
    anonymousBox_->setObjectName(QStringLiteral("anonymousBox"));
    // Keeps anonymous_ in step with the box, as doSave() reads the flag and not the box.
    connect(anonymousBox_, &QCheckBox::toggled, this, [this](bool on) { anonymous_ = on; });
    column->addWidget(anonymousBox_);
    errorLine_ = pest_ui::label(QString(), 12, QStringLiteral("#EF4444"), form);
    errorLine_->setObjectName(QStringLiteral("editorError"));
    errorLine_->setWordWrap(true);
    errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(errorLine_);
    auto* actions = new QHBoxLayout;
    draftButton_ = recipe_ui::button(I(QStringLiteral("Save draft")), recipe_ui::ButtonLook::outlined, form);
    draftButton_->setObjectName(QStringLiteral("saveDraftButton"));
    connect(draftButton_, &QAbstractButton::clicked, this, [this] { save(false); });
    actions->addWidget(draftButton_, 1);
    shareButton_ = recipe_ui::button(I(QStringLiteral("Save and share")), recipe_ui::ButtonLook::filledGreen, form);
    shareButton_->setObjectName(QStringLiteral("saveShareButton"));
    connect(shareButton_, &QAbstractButton::clicked, this, [this] { save(true); });
    actions->addWidget(shareButton_, 1);
    column->addLayout(actions);
    column->addStretch();
    parts.scroll->setWidget(form);

    if (!pageRecipeId_) {
        body_->setText(emptyTemplateFor(kind_));
    } else {
        // Set at once and not after loading, because doSave() takes the recipe's id from
        // editedId_. pageRecipeId_ keeps the id the page was opened with, while an AI draft later
        // moves editedId_ to its own.
        editedId_ = pageRecipeId_;
        const QString id = *pageRecipeId_;
        tasks_.spawn([this, id] { return loadExisting(id); }, "load recipe");
    }
    // Has to come after all widgets exist, since refresh() uses the buttons, the box and the error
    // line without checking them.
    refresh();
}

RecipeEditorPage::~RecipeEditorPage() = default;

// Derives the look of the buttons, the anonymous box and the error line from the flags and error_.
// Code that changes one of these calls it afterwards, or the page would show the old state.
void RecipeEditorPage::refresh()
{
    aiButton_->setEnabled(!aiDrafting_);
    recipe_ui::setBusyLook(aiButton_, false, aiDrafting_ ? I(QStringLiteral("AI generating…")) : I(QStringLiteral("✨ Have the AI draft it")));
    // The same three flags guard runFormat(), so the button is off exactly when a click would be
    // ignored.
    formatButton_->setEnabled(!formatting_ && !saving_ && !aiDrafting_);
    formatButton_->setText(formatting_ ? I(QStringLiteral("Tidying…")) : I(QStringLiteral("≡ Tidy into the standard format")));
    draftButton_->setEnabled(!saving_);
    shareButton_->setEnabled(!saving_);
    recipe_ui::setBusyLook(shareButton_, saving_, I(QStringLiteral("Save and share")));
    // Needed after loading, when anonymous_ changes without a click. The box signals only a real
    // change, and its handler then writes back the same value, so this causes no loop.
    anonymousBox_->setChecked(anonymous_);
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
}

// Serves both the constructor and aiDraft(). A read that fails with a std::exception, or finds
// nothing, returns quietly before a field is set, so the form is never filled halfway by it.
Task<void> RecipeEditorPage::loadExisting(QString id)
{
    std::optional<AnyRecipe> recipe;
    try {
        auto reading = container_.read(recipeRepositoryProvider)->get(kind_, id);
        recipe = co_await std::move(reading);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // The fields stay as they are.
        co_return;
    }
    if (!recipe)
        co_return;
    const RecipeMeta& meta = recipeMetaOf(*recipe);
    title_->setText(meta.title);
    description_->setText(meta.description.value_or(QString()));
    // The stored recipe is structured, so it is written out as text here; saving parses that text
    // again.
    body_->setText(formatRecipe(*recipe));
    // Remembered for doSave(), which puts version_ into the meta and passes loadedAt_ to upsert()
    // as the time of the copy this edit started from.
    version_ = meta.version;
    loadedAt_ = meta.updatedAt;
    anonymous_ = meta.isAnonymous;
    refresh();
}

void RecipeEditorPage::runAiDraft()
{
    if (aiDrafting_)
        return;
    // Set before the task is spawned, so a second call returns at the guard instead of starting
    // another draft.
    aiDrafting_ = true;
    error_.reset();
    refresh();
    tasks_.spawn([this] { return aiDraft(); }, "recipe AI draft");
}

// Gathers the species and, if the tree has one, the cultivar, has the draft made, and then loads
// it like any stored recipe. That replaces the title, the summary and the text in the form.
Task<void> RecipeEditorPage::aiDraft()
{
    try {
        if (!tree_.speciesId)
            throw pageFailure(I(QStringLiteral("Choose the plant's species first, then ask the AI to draft")));
        auto readingSpecies = firstAsyncDataOf<std::optional<SpeciesEntity>>(container_, speciesByIdProvider(*tree_.speciesId));
        const std::optional<SpeciesEntity> species = co_await std::move(readingSpecies);
        std::optional<CultivarEntity> cultivar;
        if (tree_.cultivarId) {
            auto readingCultivar = firstAsyncDataOf<std::optional<CultivarEntity>>(container_, cultivarByIdProvider(*tree_.cultivarId));
            cultivar = co_await std::move(readingCultivar);
        }
        // The species is dereferenced for the generator, so a missing entry has to end here. A
        // cultivar that cannot be found is simply passed on as empty.
        if (!species)
            throw pageFailure(I(QStringLiteral("The species dictionary has no matching entry")));
        auto drafting = container_.read(recipeAiGeneratorProvider)->draft(cultivar, kind_, *species, std::nullopt, std::nullopt, nullptr, AbortSignal());
        const QString id = co_await std::move(drafting);
        // The generator returns the id of a recipe that loadExisting() reads from the repository.
        // Pointing editedId_ at it makes a later save go to this draft and not to a new recipe.
        editedId_ = id;
        auto loading = loadExisting(id);
        co_await std::move(loading);
        AppToast::success(this, I(QStringLiteral("The AI draft is ready; check it before publishing")));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error_ = shownFailureText(std::current_exception());
    }
    aiDrafting_ = false;
    refresh();
}

// Checks for empty text before a flag is set or a task spawned, so this error appears at once and
// the parser is not called for blanks.
void RecipeEditorPage::runFormat()
{
    if (formatting_ || saving_ || aiDrafting_)
        return;
    const QString text = body_->text().trimmed();
    if (text.isEmpty()) {
        error_ = I(QStringLiteral("Write something before tidying it"));
        refresh();
        return;
    }
    formatting_ = true;
    error_.reset();
    refresh();
    tasks_.spawn([this] { return format(); }, "recipe format");
}

// Sends the text through the parser and the typed recipe and writes it back in standard form. Only
// the text field changes and nothing is stored.
Task<void> RecipeEditorPage::format()
{
    try {
        auto parsing = container_.read(recipeTextParserProvider)->parse(kind_, body_->text().trimmed(), tasks_.signal());
        const Json parsed = co_await std::move(parsing);
        // Conversion and formatting are finished before setText() runs, so a failure at any
        // earlier step leaves the user's text as it was.
        body_->setText(formatRecipe(recipeFromParsedJson(kind_, blankMeta(kind_), parsed)));
        AppToast::success(this, I(QStringLiteral("Tidied into the standard format")));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error_ = I(QStringLiteral("Tidy-up failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}});
    }
    formatting_ = false;
    refresh();
}

void RecipeEditorPage::save(bool publish)
{
    if (saving_)
        return;
    // Set before the publishing question opens in doSave(), so both save buttons stay off while it
    // is on screen.
    saving_ = true;
    error_.reset();
    refresh();
    tasks_.spawn([this, publish] { return doSave(publish); }, "recipe save");
}

// Asks before publishing, parses the text, builds the recipe from the form and the tree, and
// stores it. The text is parsed at each save, even just after tidying, because the form holds no
// typed recipe.
Task<void> RecipeEditorPage::doSave(bool publish)
{
    if (publish) {
        auto asking = recipe_ui::confirmPublishing(this, recipe_ui::PublishedKind::recipe);
        const bool confirmed = co_await std::move(asking);
        // Declining is not an error: the flag is cleared, the buttons come back and nothing has
        // been parsed or stored.
        if (!confirmed) {
            saving_ = false;
            refresh();
            co_return;
        }
    }
    QString savedId;
    try {
        const QString text = body_->text().trimmed();
        if (text.isEmpty())
            throw pageFailure(I(QStringLiteral("The content is empty, so it cannot be saved")));
        auto parsing = container_.read(recipeTextParserProvider)->parse(kind_, text, tasks_.signal());
        const Json parsed = co_await std::move(parsing);
        RecipeMeta meta;
        // Stays empty when nothing is being edited. That is why the id used after the save comes
        // from the stored recipe and not from here.
        meta.id = editedId_.value_or(QString());
        meta.isAnonymous = anonymous_;
        const QString title = title_->text().trimmed();
        // A title of blanks counts as none and gets a default made from the kind's label, while a
        // blank summary below becomes no summary at all.
        meta.title = title.isEmpty() ? I(QStringLiteral("{kind} recipe draft"), {{QStringLiteral("kind"), recipeKindShownLabel(kind_)}}) : title;
        const QString description = description_->text().trimmed();
        meta.description = description.isEmpty() ? std::nullopt : std::optional<QString>(description);
        meta.coverEmoji = recipeKindEmoji(kind_);
        // What the recipe applies to is taken from the tree the editor was opened for, not from
        // the text.
        if (tree_.speciesId)
            meta.applicableSpeciesIds = {*tree_.speciesId};
        if (tree_.cultivarId)
            meta.applicableCultivarIds = {*tree_.cultivarId};
        meta.version = version_;
        meta.isPublished = publish;
        meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
        AnyRecipe recipe = recipeFromParsedJson(kind_, meta, parsed);
        auto storing = container_.read(recipeRepositoryProvider)->upsert(std::move(recipe), loadedAt_);
        const AnyRecipe stored = co_await std::move(storing);
        savedId = recipeMetaOf(stored).id;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The form keeps its text and the page stays open, so the user can correct it and save
        // again.
        error_ = shownFailureText(std::current_exception());
        saving_ = false;
        refresh();
        co_return;
    }
    // Reached only after a successful save, and done for drafts and shared recipes alike.
    container_.invalidate(recipeByIdProvider(recipeKindDbValue(kind_) + QLatin1Char(':') + savedId));
    container_.invalidate(myRecipesForKindProvider(kind_));
    recipe_ui::invalidateCommunityRecipes(container_, kind_);
    // The snapshots are keyed by tree, and more than one tree may use this recipe, so each live
    // one is refreshed and not just that of tree_.
    for (const auto& key : selectedRecipesSnapshotProvider.liveKeys())
        container_.invalidate(selectedRecipesSnapshotProvider(key));
    AppToast::success(this, publish ? I(QStringLiteral("Saved and shared with the community")) : I(QStringLiteral("The draft is saved")));
    // The detail page takes the editor's place on the router's stack, so going back does not lead
    // to the finished form.
    auto* detail = new RecipeDetailPage(container_, tree_.id, kind_, savedId, router_);
    if (router_)
        router_->replaceTop(detail);
}

} // namespace tallisk
