/*
 * Shows one protocol bundle for one plant and lets the user adopt it there or publish a draft.
 * Provider changes and both actions lead to rebuild(), which reads the current states again and
 * replaces the whole body in the scroll area, so nothing inside the body may be kept from one
 * build to the next. What has to survive a rebuild, such as adopting_ and publishing_, lives in
 * the page and decides the text and enabled state of the new buttons. The two actions run as tasks
 * in tasks_ and invalidate the providers they affect once the repository call is done.
 */
#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"

#include "app/components/app_toast.h"
#include "app/components/spinner_glyph.h"
#include "app/router/app_router.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/protocol_bundle_page_parts.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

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
using bundle_page_parts::greyChip;

// ---------------------------------------------------------------------------------------------
// Bundle detail

QStringList ProtocolBundleDetailPage::headerChips(const ProtocolBundleEntity& b)
{
    // The recipe count comes first and is the one chip shown for each bundle; the rest appear only
    // when they have something to say. A draft with 3 recipes, an average of 4.5 from 12 ratings
    // and no adoptions, favorites or model gives "Holds 3 recipes", "Rating ★ 4.5 · 12" and
    // "Draft".
    QStringList out{ICount(b.recipeCount(), QStringLiteral("Holds 1 recipe"), QStringLiteral("Holds {count} recipes"))};
    // Presence of the average decides, not its value, so an average of 0 would still be shown. One
    // decimal is kept: 4.26 reads as 4.3.
    if (b.ratingAvg)
        out << I(QStringLiteral("Rating ★ {rating} · {count}"), {{QStringLiteral("rating"), QString::number(*b.ratingAvg, 'f', 1)}, {QStringLiteral("count"), b.ratingCount}});
    if (b.adoptionCount > 0)
        out << ICount(b.adoptionCount, QStringLiteral("1 adopted"), QStringLiteral("{count} adopted"));
    if (b.favoriteCount > 0)
        out << ICount(b.favoriteCount, QStringLiteral("1 favorite"), QStringLiteral("{count} favorites"));
    if (!b.isPublished)
        out << I(QStringLiteral("Draft"));
    if (b.aiSourceModelId)
        out << QStringLiteral("🤖 ") + *b.aiSourceModelId;
    return out;
}

ProtocolBundleDetailPage::ProtocolBundleDetailPage(StateContainer& c, QString bundleId, TreeEntity tree, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), bundleId_(std::move(bundleId)), tree_(std::move(tree)), router_(router)
{
    setObjectName(QStringLiteral("ProtocolBundleDetailPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, I(QStringLiteral("Protocol Details")), [this] { closePage(router_, this); });
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    // An exception from watch() must not stop the page from being built; the rebuild() at the end
    // still shows whatever state can be read. Each watch has its own try, so trouble with the
    // first does not skip the second.
    try {
        container_.watch(protocolBundleByIdProvider(bundleId_), this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    try {
        container_.watch(protocolBundleAdoptionsForTreeProvider(tree_.id), this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    // The first body is built directly, so the page does not depend on a callback to show
    // something.
    rebuild();
}

ProtocolBundleDetailPage::~ProtocolBundleDetailPage() = default;

// Each path ends in setWidget(), which hands the new body to the scroll area and deletes the
// previous one with all its rows and buttons. Pointers into an old body are dead after this call.
void ProtocolBundleDetailPage::rebuild()
{
    const AsyncValue<std::optional<ProtocolBundleEntity>> state = stateOf(container_, protocolBundleByIdProvider(bundleId_));
    using Kind = AsyncValue<std::optional<ProtocolBundleEntity>>::Kind;
    if (state.kind == Kind::loading) {
        scroll_->setWidget(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed, true));
        return;
    }
    // The outer optional belongs to the async state, the inner one to the lookup. A load that
    // succeeded but found no bundle is therefore told apart from a load that failed.
    if (!*state.value) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Protocol not found")), kInk));
        return;
    }
    // Refers into the local state and is good only during this call. The button handlers made
    // below capture the page instead and read what they need when clicked.
    const ProtocolBundleEntity& b = **state.value;
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("bundleDetailBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 48);
    column->setSpacing(12);

    QWidget* header = pest_ui::card(body, 16);
    header->setProperty("part", QStringLiteral("bundleHeader"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 14, 14, 14);
    headerRow->setSpacing(12);
    headerRow->addWidget(pest_ui::label(b.coverEmoji, 40, kInk, header), 0, Qt::AlignTop);
    auto* headerColumn = new QVBoxLayout;
    headerColumn->setSpacing(6);
    QLabel* title = pest_ui::label(b.title, 18, kInk, header, true);
    title->setObjectName(QStringLiteral("bundleTitle"));
    title->setWordWrap(true);
    headerColumn->addWidget(title);
    if (b.description && !b.description->isEmpty()) {
        QLabel* d = pest_ui::label(*b.description, 13, kGrey, header);
        d->setObjectName(QStringLiteral("bundleDescription"));
        d->setWordWrap(true);
        headerColumn->addWidget(d);
    }
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (const QString& chip : headerChips(b)) {
        // Chips are told apart by their text, so this loop and headerChips() have to change
        // together. The draft text is translated again with the same key and thus matches in any
        // language, while the model chip is known by its untranslated prefix.
        if (chip == I(QStringLiteral("Draft")))
            chips->addWidget(recipeTag(chip, QStringLiteral("#F59E0B"), header));
        else if (chip.startsWith(QStringLiteral("🤖 ")))
            chips->addWidget(recipeTag(chip, QStringLiteral("#3B82F6"), header));
        else
            chips->addWidget(greyChip(chip, header));
    }
    chips->addStretch();
    headerColumn->addLayout(chips);
    headerRow->addLayout(headerColumn, 1);
    column->addWidget(header);

    QWidget* slotsCard = pest_ui::card(body, 16);
    slotsCard->setProperty("part", QStringLiteral("recipeSlotsCard"));
    auto* slotColumn = new QVBoxLayout(slotsCard);
    slotColumn->setContentsMargins(14, 12, 14, 12);
    slotColumn->setSpacing(8);
    slotColumn->addWidget(pest_ui::label(I(QStringLiteral("📋 Recipes in this protocol")), 15, kInk, slotsCard, true));
    // recipeIdOf() is called on a non-const copy, because b is a const view of the loaded state.
    ProtocolBundleEntity copy = b;
    bool first = true;
    for (RecipeKind kind : kAllRecipeKinds) {
        // The divider goes in front of each row but the first, so there is none above the first
        // row or below the last.
        if (!first) {
            auto* d = new QWidget(slotsCard);
            d->setFixedHeight(1);
            d->setAttribute(Qt::WA_StyledBackground);
            d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
            slotColumn->addWidget(d);
        }
        first = false;
        slotColumn->addWidget(slotRow(kind, copy.recipeIdOf(kind), slotsCard));
    }
    column->addWidget(slotsCard);
    column->addWidget(actions(b, body));
    column->addStretch();
    scroll_->setWidget(body);
}

// Builds the row for one recipe kind. The result is one of five looks: not included, loading,
// failed, loaded, or loaded but deleted. Looking up the recipe here also sets up the watch that
// brings the row up to date later.
QWidget* ProtocolBundleDetailPage::slotRow(RecipeKind kind, const std::optional<QString>& recipeId, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("slotRow_") + recipeKindDbValue(kind));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(10);
    // An empty slot has no recipe to look up, so the row is finished here without a watch.
    if (!recipeId) {
        QLabel* emoji = pest_ui::label(recipeKindEmoji(kind), 18, QStringLiteral("#94A3B8"), row);
        emoji->setEnabled(false);
        line->addWidget(emoji);
        QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: not included"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, QStringLiteral("#94A3B8"), row);
        text->setObjectName(QStringLiteral("slotTitle"));
        line->addWidget(text, 1);
        return row;
    }
    line->addWidget(pest_ui::label(recipeKindEmoji(kind), 18, kInk, row), 0, Qt::AlignTop);
    // The recipe provider is keyed by kind and id joined with a colon, so a kind stored as k with
    // id 42 gives "k:42". The editor page builds its key in the same way and must stay in step.
    const QString key = recipeKindDbValue(kind) + QLatin1Char(':') + *recipeId;
    try {
        // The rebuild is queued because it deletes this row, which was given to the watch as its
        // owner. Running it inside the callback would destroy the row while its own notification
        // is still being handled. The queued call is dropped if the page is gone by then.
        container_.watch(recipeByIdProvider(key), row, [this] { QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection); });
    } catch (const std::exception&) {
    }
    const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key));
    using Kind = AsyncValue<std::optional<AnyRecipe>>::Kind;
    if (state.kind == Kind::loading) {
        line->addWidget(new SpinnerGlyph(14, QColor(0x22, 0xC5, 0x5E), row));
        line->addStretch();
    } else if (state.kind == Kind::error) {
        QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: failed to load"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, kRed, row);
        text->setObjectName(QStringLiteral("slotTitle"));
        line->addWidget(text, 1);
    } else {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const std::optional<AnyRecipe>& recipe = *state.value;
        // Stays as the title when the load succeeded without a recipe: the bundle still holds the
        // id, but there is nothing behind it any more.
        QString titleText = I(QStringLiteral("(deleted)"));
        QString subtitle;
        if (recipe) {
            const RecipeMeta& meta = recipeMetaOf(*recipe);
            titleText = meta.title;
            subtitle = meta.description.value_or(QString());
        }
        QLabel* title = pest_ui::label(I(QStringLiteral("{kind}: {title}"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}, {QStringLiteral("title"), titleText}}), 13, kInk, row, true);
        title->setObjectName(QStringLiteral("slotTitle"));
        title->setWordWrap(true);
        texts->addWidget(title);
        QLabel* sub = pest_ui::label(subtitle, 11, kGrey, row);
        sub->setObjectName(QStringLiteral("slotSubtitle"));
        sub->setWordWrap(true);
        // Caps the wrapped description at three lines plus 2 pixels. With a line spacing of 14 the
        // label gets at most 44 pixels, and longer text is cut off.
        sub->setMaximumHeight(sub->fontMetrics().lineSpacing() * 3 + 2);
        // Hidden when there is no description, so that the empty label takes no room in the row.
        sub->setVisible(!subtitle.isEmpty());
        texts->addWidget(sub);
        line->addLayout(texts, 1);
    }
    return row;
}

// Builds the card with the adopt button and, for a draft, the publish button. The labels and
// enabled states come from adopting_ and publishing_, which is why both actions call rebuild()
// after changing their flag.
QWidget* ProtocolBundleDetailPage::actions(const ProtocolBundleEntity& b, QWidget* parent)
{
    QWidget* card = pest_ui::card(parent, 16);
    card->setProperty("part", QStringLiteral("bundleActions"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    const AsyncValue<QList<ProtocolBundleAdoption>> adoptions = stateOf(container_, protocolBundleAdoptionsForTreeProvider(tree_.id));
    bool adopted = false;
    // Only a loaded list counts. While the adoptions are loading or have failed, adopted stays
    // false and the button offers the adoption.
    if (adoptions.kind == AsyncValue<QList<ProtocolBundleAdoption>>::Kind::data && adoptions.value)
        for (const ProtocolBundleAdoption& a : *adoptions.value)
            adopted = adopted || a.bundleId == b.id;
    QPushButton* adoptButton = nullptr;
    // An adopted bundle gets a disabled button without a click handler, so it acts only as a
    // notice.
    if (adopted) {
        adoptButton = recipe_ui::button(I(QStringLiteral("✔ Adopted for this plant · changes affect only your own copy")), recipe_ui::ButtonLook::filledGrey, card);
        adoptButton->setEnabled(false);
    } else {
        adoptButton = recipe_ui::button(adopting_ ? I(QStringLiteral("Adopting…")) : ICount(b.recipeCount(), QStringLiteral("🌿 Adopt for this plant · 1 recipe cloned to mine"), QStringLiteral("🌿 Adopt for this plant · {count} recipes cloned to mine")),
                                        recipe_ui::ButtonLook::filledGreen, card);
        adoptButton->setEnabled(!adopting_);
        connect(adoptButton, &QAbstractButton::clicked, this, [this] { adopt(); });
    }
    adoptButton->setObjectName(QStringLiteral("adoptButton"));
    column->addWidget(adoptButton);
    if (!b.isPublished) {
        QPushButton* publishButton =
            recipe_ui::button(publishing_ ? I(QStringLiteral("Publishing…")) : I(QStringLiteral("🚀 Publish to the community (author only)")), recipe_ui::ButtonLook::outlined, card);
        publishButton->setObjectName(QStringLiteral("publishButton"));
        publishButton->setEnabled(!publishing_);
        connect(publishButton, &QAbstractButton::clicked, this, [this] { publish(); });
        column->addWidget(publishButton);
    }
    return card;
}

// Adopts the bundle for this plant. The flag is set before the task starts, so a second call
// returns at once and the rebuilt button is already disabled while the request runs.
void ProtocolBundleDetailPage::adopt()
{
    if (adopting_)
        return;
    adopting_ = true;
    rebuild();
    tasks_.spawn(
        [this]() -> Task<void> {
            try {
                auto adopting = container_.read(protocolBundleRepositoryProvider)->adopt(bundleId_, tree_.id);
                co_await std::move(adopting);
                // These follow the await so that the next read of the plant's selections,
                // adoptions and recipe snapshot sees the state after the adoption. Invalidating
                // earlier could bring the old data back.
                container_.invalidate(treeRecipeSelectionsProvider(tree_.id));
                container_.invalidate(protocolBundleAdoptionsForTreeProvider(tree_.id));
                container_.invalidate(selectedRecipesSnapshotProvider(tree_.id));
            } catch (const CancelledError&) {
                // Cancellation has to pass through before the general handler, which would
                // otherwise report it as a failed adoption and rebuild the page.
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Adopt failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                // Only a failure clears the flag, so the user can try again. After a success it
                // stays set, and this page cannot start a second adoption.
                adopting_ = false;
                rebuild();
                co_return;
            }
            AppToast::success(this, I(QStringLiteral("Adopted · the recipes were cloned into your private library")));
            // Back to where the library was opened: this page and the library below it go.
            if (router_ && router_->currentPage() == this) {
                // The check above is needed because the user may have moved on while the adoption
                // ran; two pops would then close other pages than the ones meant.
                router_->pop();
                router_->pop();
            }
        },
        "adopt bundle");
}

// Publishes the bundle after asking the user. publishing_ covers the question as well as the
// request, so neither can be started twice.
void ProtocolBundleDetailPage::publish()
{
    if (publishing_)
        return;
    // The publish goes only over the version on the page when the user asked for it.
    const AsyncValue<std::optional<ProtocolBundleEntity>> state = stateOf(container_, protocolBundleByIdProvider(bundleId_));
    // Without a loaded bundle there is no version to publish over, so this leaves before the flag
    // is set or anything is asked.
    if (state.kind != AsyncValue<std::optional<ProtocolBundleEntity>>::Kind::data || !state.value || !*state.value)
        return;
    // Taken before the question opens and captured by value. If the page shows a version from
    // 10:00 and a reload brings one from 10:05 while the question is open, the request still names
    // 10:00.
    const QDateTime shown = (*state.value)->updatedAt;
    publishing_ = true;
    rebuild();
    tasks_.spawn(
        [this, shown]() -> Task<void> {
            auto asking = recipe_ui::confirmPublishing(this, recipe_ui::PublishedKind::bundle);
            const bool confirmed = co_await std::move(asking);
            // Declining is not an error: the button comes back, nothing is sent and no toast
            // appears.
            if (!confirmed) {
                publishing_ = false;
                rebuild();
                co_return;
            }
            try {
                auto publishing = container_.read(protocolBundleRepositoryProvider)->publish(bundleId_, shown);
                co_await std::move(publishing);
                // Makes the page read the bundle again. Once it comes back as published, the draft
                // chip and the publish button are left out.
                container_.invalidate(protocolBundleByIdProvider(bundleId_));
                AppToast::success(this, I(QStringLiteral("Published to the community")));
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Publish failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
            }
            // Reached after success and after failure alike; a cancelled task has left before
            // this.
            publishing_ = false;
            rebuild();
        },
        "publish bundle");
}

} // namespace tallisk
