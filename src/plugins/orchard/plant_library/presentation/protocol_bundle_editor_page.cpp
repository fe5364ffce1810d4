/*
 * Lets the user put together a protocol bundle, new or existing, from a title, a summary, a cover
 * emoji and at most one recipe of each kind. The choices are kept in the page: slots_ and
 * coverEmoji_ hold the working values and the two controllers hold the texts, so the loaded
 * bundle_ stays as it was. A slot change goes through setSlot() to rebuildSlots() and ends in
 * refreshSave(), which brings the button and the warning into line. save() starts doSave(), which
 * builds the entity, stores it, completes result_ and closes the page.
 */
#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"

#include "app/components/app_elided_label.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "platform/backend/backend_limits.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_picker_sheet.h"
#include "utils/state/state_container.h"
#include "utils/uuid.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::stateOf;

// ---------------------------------------------------------------------------------------------
// Bundle editor

const QStringList ProtocolBundleEditorPage::kCoverEmojis{QStringLiteral("📦"), QStringLiteral("🌱"), QStringLiteral("🪴"), QStringLiteral("🌳"),
                                                         QStringLiteral("🍎"), QStringLiteral("🍇"), QStringLiteral("🫐"), QStringLiteral("🍊"),
                                                         QStringLiteral("🌸"), QStringLiteral("🌿"), QStringLiteral("🥑")};

ProtocolBundleEditorPage::ProtocolBundleEditorPage(StateContainer& c, std::optional<ProtocolBundleEntity> bundle, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), bundle_(std::move(bundle)), router_(router)
{
    setObjectName(QStringLiteral("ProtocolBundleEditorPage"));
    title_ = new AppTextController(bundle_ ? bundle_->title : QString(), this);
    description_ = new AppTextController(bundle_ ? bundle_->description.value_or(QString()) : QString(), this);
    // A new bundle and one stored without an emoji both start with the box.
    coverEmoji_ = bundle_ && !bundle_->coverEmoji.isEmpty() ? bundle_->coverEmoji : QStringLiteral("📦");
    // slots_ is indexed by the numeric value of the kind, here and everywhere else in the page, so
    // it needs room for each entry of kAllRecipeKinds.
    if (bundle_)
        for (RecipeKind kind : kAllRecipeKinds)
            slots_[int(kind)] = bundle_->recipeIdOf(kind);

    recipe_ui::PageParts parts = recipe_ui::buildPage(this, bundle_ ? I(QStringLiteral("Edit protocol")) : I(QStringLiteral("New protocol")), [this] { closePage(router_, this); });
    saveButton_ = recipe_ui::button(I(QStringLiteral("Save")), recipe_ui::ButtonLook::textGreen, parts.bar);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    connect(saveButton_, &QAbstractButton::clicked, this, [this] { save(); });
    parts.actions->addWidget(saveButton_);
    parts.column->addWidget(parts.scroll, 1);

    // Made without a parent; setWidget() further down hands it to the scroll area, which then owns
    // it.
    auto* form = new AppFormFocusScope;
    form->setObjectName(QStringLiteral("bundleForm"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(16, 16, 16, 32);
    column->setSpacing(12);

    QWidget* identity = pest_ui::card(form, 16);
    auto* identityColumn = new QVBoxLayout(identity);
    identityColumn->setContentsMargins(14, 14, 14, 14);
    auto* identityRow = new QHBoxLayout;
    emojiTile_ = new QPushButton(coverEmoji_, identity);
    emojiTile_->setObjectName(QStringLiteral("coverEmojiTile"));
    emojiTile_->setFixedSize(64, 64);
    emojiTile_->setCursor(Qt::PointingHandCursor);
    emojiTile_->setStyleSheet(QStringLiteral("QPushButton { font-size: 32px; background: #F1F5F9; border: 1px solid #E2E8F0; border-radius: 14px; }"));
    connect(emojiTile_, &QAbstractButton::clicked, this, [this] { pickEmoji(); });
    identityRow->addWidget(emojiTile_, 0, Qt::AlignTop);
    auto* titleField = new AppTextField({.controller = title_, .label = I(QStringLiteral("Protocol name")), .hint = I(QStringLiteral("e.g. Blueberry acid soil · spring edition")), .maxLength = int(kCommunityTitleMaxChars)}, identity);
    titleField->setObjectName(QStringLiteral("titleField"));
    // Save depends on the title, so each edit checks it again. refreshSave() also uses warning_,
    // which is made further down, so the title must not change before the constructor gets there.
    connect(title_, &AppTextController::textChanged, this, [this] { refreshSave(); });
    identityRow->addWidget(titleField, 1);
    identityColumn->addLayout(identityRow);
    auto* descriptionField = new AppTextField({.controller = description_,
                                               .label = I(QStringLiteral("Summary (optional)")),
                                               .hint = I(QStringLiteral("A sentence or two on what sets this protocol apart / when it fits")),
                                               .maxLines = 2,
                                               .keyboardType = AppKeyboardType::multiline},
                                              identity);
    descriptionField->setObjectName(QStringLiteral("descriptionField"));
    identityColumn->addWidget(descriptionField);
    column->addWidget(identity);

    QWidget* recipes = pest_ui::card(form, 16);
    auto* recipesColumn = new QVBoxLayout(recipes);
    recipesColumn->setContentsMargins(14, 12, 14, 12);
    recipesColumn->addWidget(pest_ui::label(I(QStringLiteral("Recipes (at least 1)")), 15, kInk, recipes, true));
    slotsBox_ = new QWidget(recipes);
    recipesColumn->addWidget(slotsBox_);
    // The layout installs itself on slotsBox_ and is owned by it, so no pointer is kept.
    // rebuildSlots() fetches it through layout() and needs it to exist.
    new QVBoxLayout(slotsBox_);
    slotsBox_->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(recipes);
    warning_ = pest_ui::label(I(QStringLiteral("⚠️ Choose at least one recipe to save")), 12, QStringLiteral("#F59E0B"), form);
    warning_->setObjectName(QStringLiteral("slotWarning"));
    warning_->setAlignment(Qt::AlignCenter);
    column->addWidget(warning_);
    column->addStretch();
    parts.scroll->setWidget(form);
    // Has to come last: it fills slotsBox_ and, through refreshSave(), touches saveButton_ and
    // warning_.
    rebuildSlots();
}

ProtocolBundleEditorPage::~ProtocolBundleEditorPage()
{
    // Answers whoever waits on result_ when the page goes away without a save. After a save this
    // is a second call, and the page relies on the first answer standing.
    result_.complete(std::nullopt);
}

// Saving needs a title that is more than spaces, at least one filled slot and no save under way. A
// title of three blanks trims to nothing and is refused even with all slots filled.
bool ProtocolBundleEditorPage::canSave() const
{
    const bool anySlot = std::any_of(std::begin(slots_), std::end(slots_), [](const std::optional<QString>& s) { return s.has_value(); });
    return !title_->text().trimmed().isEmpty() && anySlot && !saving_;
}

const std::optional<QString>& ProtocolBundleEditorPage::slotOf(RecipeKind kind) const
{
    return slots_[int(kind)];
}

// Passing nullopt empties the slot. The rows are rebuilt as a whole, since a change of one slot
// alters its label, its remove button and the wording of its pick button.
void ProtocolBundleEditorPage::setSlot(RecipeKind kind, std::optional<QString> recipeId)
{
    slots_[int(kind)] = std::move(recipeId);
    rebuildSlots();
}

void ProtocolBundleEditorPage::refreshSave()
{
    saveButton_->setEnabled(canSave());
    saveButton_->setText(saving_ ? I(QStringLiteral("Saving…"), {}, QStringLiteral("in progress")) : I(QStringLiteral("Save")));
    const bool anySlot = std::any_of(std::begin(slots_), std::end(slots_), [](const std::optional<QString>& s) { return s.has_value(); });
    // The warning follows the slots alone. An empty title disables Save too, but without this
    // message.
    warning_->setVisible(!anySlot);
}

// Throws away all rows and builds them again from slots_. Nothing may hold on to a row or its
// label across this call.
void ProtocolBundleEditorPage::rebuildSlots()
{
    QLayout* layout = slotsBox_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // This can run from a click on the remove button inside one of these rows, so the
            // widget must live until control is back in the event loop. Hiding it first keeps the
            // old row from showing beside the new ones until then.
            w->hide();
            w->deleteLater();
        }
        // takeAt() passes ownership of the layout item to the caller. Deleting the item does not
        // delete the widget it managed.
        delete item;
    }
    bool first = true;
    for (RecipeKind kind : kAllRecipeKinds) {
        if (!first) {
            auto* d = new QWidget(slotsBox_);
            d->setFixedHeight(1);
            d->setAttribute(Qt::WA_StyledBackground);
            d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
            layout->addWidget(d);
        }
        first = false;
        auto* row = new QWidget(slotsBox_);
        row->setObjectName(QStringLiteral("editorSlot_") + recipeKindDbValue(kind));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->addWidget(pest_ui::label(recipeKindEmoji(kind), 18, kInk, row));
        const std::optional<QString>& id = slots_[int(kind)];
        if (!id) {
            QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: none chosen"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, QStringLiteral("#94A3B8"), row);
            text->setObjectName(QStringLiteral("slotTitle"));
            line->addWidget(text, 1);
        } else {
            auto* text = new AppElidedLabel(row);
            text->setObjectName(QStringLiteral("slotTitle"));
            const QString key = recipeKindDbValue(kind) + QLatin1Char(':') + *id;
            // Captures the label and key by value because it runs again on later provider changes,
            // long after this loop has ended.
            auto show = [this, text, kind, key] {
                const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key));
                using Kind = AsyncValue<std::optional<AnyRecipe>>::Kind;
                if (state.kind == Kind::loading) {
                    text->setTextColor(QColor(kGrey));
                    text->setText(I(QStringLiteral("Loading…")));
                } else if (state.kind == Kind::error) {
                    text->setTextColor(QColor(kRed));
                    text->setText(I(QStringLiteral("(failed to load)")));
                } else {
                    text->setTextColor(QColor(kInk));
                    // A recipe that no longer exists reads "(deleted)", but its slot still holds
                    // the id and so still counts as filled for canSave() until the user removes
                    // it.
                    text->setText(I(QStringLiteral("{kind}: {title}"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}, {QStringLiteral("title"), *state.value ? recipeMetaOf(**state.value).title : I(QStringLiteral("(deleted)"))}}));
                }
            };
            try {
                // The label is the owner of the watch, and only its text and color change. Unlike
                // on the detail page, a loaded recipe does not cause the rows to be rebuilt.
                container_.watch(recipeByIdProvider(key), text, show);
            } catch (const std::exception&) {
            }
            // Fills the label at once from the present state, without waiting for a change.
            show();
            line->addWidget(text, 1);
            QPushButton* remove = recipe_ui::button(QStringLiteral("✕"), recipe_ui::ButtonLook::textRed, row);
            remove->setObjectName(QStringLiteral("removeSlot"));
            remove->setToolTip(I(QStringLiteral("Remove")));
            connect(remove, &QAbstractButton::clicked, this, [this, kind] { setSlot(kind, std::nullopt); });
            line->addWidget(remove);
        }
        QPushButton* pick = recipe_ui::button(id ? I(QStringLiteral("Replace")) : I(QStringLiteral("Choose")), recipe_ui::ButtonLook::textGreen, row);
        pick->setObjectName(QStringLiteral("pickSlot"));
        connect(pick, &QAbstractButton::clicked, this, [this, kind] { pickRecipe(kind); });
        line->addWidget(pick);
        layout->addWidget(row);
    }
    // Each slot change passes through here, so this one call keeps the button and the warning in
    // step with the rows.
    refreshSave();
}

// Opens the picker for one kind and stores the choice. The kind is captured by value, as the row
// whose button was clicked may be replaced while the sheet is open.
void ProtocolBundleEditorPage::pickRecipe(RecipeKind kind)
{
    tasks_.spawn(
        [this, kind]() -> Task<void> {
            auto picking = RecipePickerSheet::show(this, container_, kind);
            const std::optional<QString> id = co_await std::move(picking);
            // No id means that nothing was picked, and the slot keeps what it had. Emptying a slot
            // is left to the remove button.
            if (id)
                setSlot(kind, id);
        },
        "pick recipe");
}

// Changes the working value and the tile together. canSave() does not look at the emoji, so the
// button needs no refresh.
void ProtocolBundleEditorPage::setCoverEmoji(const QString& emoji)
{
    coverEmoji_ = emoji;
    emojiTile_->setText(emoji);
}

void ProtocolBundleEditorPage::pickEmoji()
{
    auto* sheet = new PestSheet(this, std::nullopt);
    auto* box = new QWidget(sheet->card());
    box->setObjectName(QStringLiteral("emojiSheet"));
    auto* grid = new QGridLayout(box);
    grid->setSpacing(8);
    for (int i = 0; i < kCoverEmojis.size(); ++i) {
        const QString emoji = kCoverEmojis[i];
        auto* tile = new QPushButton(emoji, box);
        tile->setObjectName(QStringLiteral("emojiTile"));
        tile->setFixedSize(52, 52);
        tile->setCursor(Qt::PointingHandCursor);
        // A bundle may carry an emoji that is not in the list; then no tile is marked as current.
        const bool current = emoji == coverEmoji_;
        tile->setProperty("current", current);
        tile->setStyleSheet(current ? QStringLiteral("QPushButton { font-size: 26px; background: #F0FDF4; border: 2px solid #22C55E; border-radius: 12px; }")
                                    : QStringLiteral("QPushButton { font-size: 26px; background: white; border: 1px solid #E2E8F0; border-radius: 12px; }"));
        // The click is connected with the sheet as its context, so it does not end with the page.
        // The guarded pointer turns null when the page is destroyed, and the sheet can still
        // finish.
        QPointer<ProtocolBundleEditorPage> self(this);
        connect(tile, &QAbstractButton::clicked, sheet, [self, sheet, emoji] {
            if (self)
                self->setCoverEmoji(emoji);
            sheet->finish(true);
        });
        // Six tiles to a row: index 7 lands in row 1, column 1, both counted from 0, and the 11
        // emojis fill one row of six and one of five.
        grid->addWidget(tile, i / 6, i % 6);
    }
    sheet->content()->addWidget(pest_ui::dragHandle(sheet->card()), 0, Qt::AlignHCenter);
    sheet->content()->addWidget(box);
    sheet->relayout();
}

// Checks canSave() itself rather than trusting the button state. saving_ is set before the task
// starts, which makes canSave() false and blocks a second save.
void ProtocolBundleEditorPage::save()
{
    if (!canSave())
        return;
    saving_ = true;
    refreshSave();
    tasks_.spawn([this] { return doSave(); }, "save bundle");
}

Task<void> ProtocolBundleEditorPage::doSave()
{
    try {
        ProtocolBundleEntity b;
        if (bundle_) {
            // What the page does not edit comes from the bundle as it was.
            b = *bundle_;
        } else {
            // A new bundle gets its id and creation time here; an existing one keeps both through
            // the copy above.
            b.id = newUuidV4();
            b.createdAt = QDateTime::currentDateTimeUtc();
        }
        b.title = title_->text().trimmed();
        const QString description = description_->text().trimmed();
        // A summary of nothing but spaces is stored as absent, not as an empty text.
        b.description = description.isEmpty() ? std::nullopt : std::optional<QString>(description);
        b.coverEmoji = coverEmoji_;
        // Writes each kind, the empty ones included. Otherwise a recipe removed on the page would
        // survive in the copy of the old bundle.
        for (RecipeKind kind : kAllRecipeKinds)
            b.recipeIdOf(kind) = slots_[int(kind)];
        b.adoptionCount = 0;
        b.favoriteCount = 0;
        b.ratingCount = 0;
        b.ratingAvg.reset();
        b.updatedAt = QDateTime::currentDateTimeUtc();
        // The time of the version the edit started from, taken from bundle_ because b already
        // carries the new time. For a bundle last changed at 9:00 and saved at 9:30, b says 9:30
        // and madeOn says 9:00. A new bundle has no earlier version and passes nothing.
        const std::optional<QDateTime> madeOn = bundle_ ? std::optional(bundle_->updatedAt) : std::nullopt;
        auto storing = container_.read(protocolBundleRepositoryProvider)->upsert(b, madeOn);
        // From here on the entity returned by the repository is used, not the one sent.
        const ProtocolBundleEntity stored = co_await std::move(storing);
        container_.invalidate(protocolBundleByIdProvider(stored.id));
        AppToast::success(this, I(QStringLiteral("Draft saved")));
        // Must come before closePage(): closing can lead to the destructor, which completes the
        // result with nothing.
        result_.complete(stored);
        closePage(router_, this);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        // Gives the user another try with the texts and slots as they were. After a success the
        // flag stays set, so Save cannot be used again while the page closes.
        saving_ = false;
        refreshSave();
    }
}

} // namespace tallisk
