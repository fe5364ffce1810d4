/*
 * Shows the user's recipes as a grid of painted cards, or their kitchen appliances or condiments
 * as a list of lines, in one page whose tab decides which. The constructor and each tab change go
 * through refresh(), and changes in the watched providers lead back to the same drawing code,
 * which puts status text, grid or list in front of one stack. A recipe takes two paths joined by
 * its id: a small row goes to the list model, the full recipe to a hash shared with the card
 * delegate, so the hash must be filled before the rows. Card texts are cut to the cell's width
 * when painted and kept with the card.
 */
#include "plugins/cooking/presentation/cooking_recipe_library_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_row_card_delegate.h"
#include "app/components/shown_parts.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/router/app_router.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/user_table_rows.h"
#include "platform/outside_text.h"
#include "utils/failures.h"
#include "utils/state/provider_family.h"
#include "utils/state/state_container.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

constexpr int kCellMaxWidth = 300;
constexpr int kGap = 16;
// Width divided by height, so a cell 300 px wide is about 353 px high.
constexpr double kAspect = 0.85;
constexpr int kPad = 12;

// The parameters are taken by value because a coroutine may outlive its caller's variables: the
// copies live in its frame, and the shared pointer holds the repository until the query ends.
Task<std::vector<InventoryItemEntity>> inventoryOf(std::shared_ptr<InventoryRepository> repository, std::optional<QString> user, QString category)
{
    // Signed out, or with no repository, the result is an empty list and not a failure, so the
    // page shows its "nothing yet" text instead of an error.
    if (!user || !repository)
        co_return std::vector<InventoryItemEntity>();
    InventoryRepository::Query q;
    q.category = inventoryCategoryFromDbValue(category);
    // At most 200 items of a category are asked for; a larger stock is not listed in full.
    q.limit = 200;
    auto querying = repository->query(*user, q);
    co_return co_await std::move(querying);
}

// Read once each time a tab shows it; the page drops it when the tab is left.
const ProviderFamily<AsyncNotifier<std::vector<InventoryItemEntity>>, QString> inventoryByCategoryProvider(
    QStringLiteral("_inventoryByCategoryProvider"), [](StateContainer& c, const QString& category) {
        // Repository and user are fetched when the provider is built and copied into the loader,
        // so one load works with one user from start to end.
        std::shared_ptr<InventoryRepository> repository = c.read(inventoryRepositoryProvider);
        const std::optional<QString> user = backendUserId(c.read(supabaseClientProvider));
        return loadAsync<std::vector<InventoryItemEntity>>(c, inventoryByCategoryProvider(category),
                                                            [repository, user, category] { return inventoryOf(repository, user, category); });
    });

QLabel* libraryLabel(const QString& text, int px, QRgb rgb, QWidget* parent, bool bold = false)
{
    QLabel* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    // name() gives #rrggbb without alpha, so a translucent colour passed here comes out opaque.
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

// Twelve significant digits hide binary rounding and drop trailing zeros: 2.0 gives "2" and 0.1 +
// 0.2 gives "0.3". From 1e12 upwards the text turns to exponent form.
QString numberText(double v) { return QString::number(v, 'g', 12); }

struct DifficultyLook {
    QString label;
    QRgb color;
};

DifficultyLook difficultyLook(CookingDifficulty d)
{
    switch (d) {
    case CookingDifficulty::easy: return {I(QStringLiteral("Easy")), AppColors::primaryGreen};
    case CookingDifficulty::medium: return {I(QStringLiteral("Medium")), 0xFFF97316};
    case CookingDifficulty::hard: return {I(QStringLiteral("Hard")), AppColors::danger};
    }
    // Reached when the value is none of the enumerators, for example after a cast from a stored
    // number; such a recipe looks easy.
    return {I(QStringLiteral("Easy")), AppColors::primaryGreen};
}

QFont pixelFont(int px, bool bold = false)
{
    QFont f;
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// At most maxLines lines of text wrapped to width, the last cut with an ellipsis.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines)
{
    QStringList out;
    if (text.isEmpty() || width <= 0)
        return out;
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks between words where it can, but inside a word that is wider than the line, so a long
    // unbroken name still stays within the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QFontMetrics fm(font);
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before the line's start and length are read, since it decides how
        // many characters the line takes.
        line.setLineWidth(width);
        // With maxLines 3 this is true once two lines are stored. The third is then built from all
        // the remaining text, not just one line's worth, so the ellipsis appears exactly when
        // something is left over; a remainder that fits is kept whole.
        if (out.size() == maxLines - 1) {
            out << fm.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return out;
}

} // namespace

// Adds preparation and cooking: 10 and 20 minutes give "30 min". A total of zero means no time is
// known and gives an empty string, which the card takes as a sign to draw no clock.
QString cookingRecipeTimeText(const CookingRecipe& recipe)
{
    const qint64 total = recipe.prepTimeMinutes + recipe.cookTimeMinutes;
    return total > 0 ? ICount(total, QStringLiteral("1 min"), QStringLiteral("{count} min")) : QString();
}

// Joins the ingredients into one running text, such as "egg(2) · milk(200 ml)", which is wrapped
// later to the card's width.
QString cookingIngredientsLine(const CookingRecipe& recipe)
{
    QStringList parts;
    // The card shows three lines of it; a long list adds only text no one sees.
    for (const IngredientItem& i : shownParts(recipe.ingredients))
        parts << i.name + QLatin1Char('(') + i.amount + QLatin1Char(')');
    return parts.join(QStringLiteral(" · "));
}

// A quantity of 0 counts as recorded and gives "0"; just a missing one gives the "not recorded"
// text. With a unit the result is like "2 kg", without one or with an empty one "2".
QString inventoryQuantityText(const InventoryItemEntity& item)
{
    const std::optional<double> q = item.quantity();
    if (!q)
        return I(QStringLiteral("Stock not recorded"));
    const std::optional<QString> unit = item.unit();
    return unit && !unit->isEmpty() ? numberText(*q) + QLatin1Char(' ') + *unit : numberText(*q);
}

// ---- card ----

CookingRecipeCardTexts cookingRecipeCardTexts(const CookingRecipe& recipe, int contentWidth)
{
    // Names, ingredients and appliances are whatever the model or a synced row wrote.
    QStringList appliances;
    // The card has room for two appliance chips; a shorter list gives what it has.
    for (const QString& a : recipe.appliances.mid(0, 2))
        appliances << displayText(OutsideText(a));
    return {QFontMetrics(pixelFont(16, true)).elidedText(displayText(OutsideText(recipe.name)), Qt::ElideRight, contentWidth),
            wrappedLines(displayText(OutsideText(cookingIngredientsLine(recipe))), pixelFont(13), contentWidth, 3), appliances,
            cookingRecipeTimeText(recipe)};
}

// Lays the texts out again when the width differs from the last one, so repeated paints at one
// size cost nothing. The cache does not notice a changed recipe: refreshRecipes() puts new cards
// in the hash instead. The returned reference holds until the next call with another width or
// until the card is replaced.
const CookingRecipeCardTexts& CookingRecipeCard::textsAt(int contentWidth) const
{
    if (textsWidth != contentWidth) {
        texts = cookingRecipeCardTexts(recipe, contentWidth);
        textsWidth = contentWidth;
    }
    return texts;
}

namespace {

// Paints one recipe's card from the page's recipes by the row's id; only the cards on screen
// are painted, so their texts are laid out for those alone.
class RecipeCardDelegate : public AppRowCardDelegate {
public:
    explicit RecipeCardDelegate(std::function<const CookingRecipeCard*(const QString&)> recipe)
        : AppRowCardDelegate(AppRowCardShape::tile), recipe_(std::move(recipe))
    {
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const CookingRecipeCard* listed = recipe_(index.data(AppRowListModel::idRole).toString());
        // A row whose recipe is no longer in the hash paints nothing. This return stands before
        // save(), so save and restore stay paired.
        if (!listed)
            return;
        const CookingRecipe* recipe = &listed->recipe;
        QPainter& p = *painter;
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        // Half the gap comes off each side of the cell, so two neighbours end up 16 px apart. A
        // cell 300 px wide leaves a card of 284 and, after the padding below, 260 px for text.
        const QRect card = option.rect.adjusted(kGap / 2, kGap / 2, -kGap / 2, -kGap / 2);
        p.setPen(QColor::fromRgba(AppColors::hairline));
        p.setBrush(QColor::fromRgba(AppColors::white));
        // The half pixel puts the 1 px outline on pixel centres, so its straight edges are drawn
        // sharp and not spread over two rows.
        p.drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const QRect box = card.adjusted(kPad, kPad, -kPad, -kPad);
        // The width passed here is the one the lines are drawn into below; both must come from
        // box.
        const CookingRecipeCardTexts& texts = listed->textsAt(box.width());
        int y = box.top();
        p.setFont(pixelFont(16, true));
        p.setPen(QColor::fromRgba(AppColors::ink));
        const int nameH = QFontMetrics(p.font()).height();
        p.drawText(QRect(box.left(), y, box.width(), nameH), Qt::AlignLeft | Qt::AlignVCenter, texts.name);
        y += nameH + 8;
        const DifficultyLook look = difficultyLook(recipe->difficulty);
        const QFont chipFont = pixelFont(12);
        p.setFont(chipFont);
        const QFontMetrics cfm(chipFont);
        // The extra 12 and 6 px are padding, 6 px at each side of the label and 3 px above and
        // below it.
        const QRect chip(box.left(), y, cfm.horizontalAdvance(look.label) + 12, cfm.height() + 6);
        QColor tint = QColor::fromRgba(look.color);
        // The chip's ground is the label's own colour at 36 of 255, about 14 percent, so each
        // difficulty needs one colour for both.
        tint.setAlpha(36);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(chip, 6, 6);
        p.setPen(QColor::fromRgba(look.color));
        p.drawText(chip, Qt::AlignCenter, look.label);
        if (!texts.time.isEmpty()) {
            p.setPen(QColor::fromRgba(AppColors::slate));
            // QRect::right() is the last pixel inside the chip, so adding 10 leaves 9 free pixels
            // before the time.
            p.drawText(QRect(chip.right() + 10, chip.top(), box.right() - chip.right() - 10, chip.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::fromUtf8("⏱ ") + texts.time);
        }
        y = chip.bottom() + 10;
        p.setFont(pixelFont(13, true));
        p.setPen(QColor::fromRgba(AppColors::slate));
        const int labelH = QFontMetrics(p.font()).height();
        p.drawText(QRect(box.left(), y, box.width(), labelH), Qt::AlignLeft | Qt::AlignVCenter, I(QStringLiteral("Ingredients")));
        y += labelH + 4;
        p.setFont(pixelFont(13));
        p.setPen(QColor::fromRgba(AppColors::ink));
        const int lineH = QFontMetrics(p.font()).height();
        for (const QString& line : texts.ingredientLines) {
            p.drawText(QRect(box.left(), y, box.width(), lineH), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineH;
        }
        if (!texts.appliances.isEmpty()) {
            p.setFont(chipFont);
            int x = box.left();
            const int h = cfm.height() + 6;
            for (const QString& a : texts.appliances) {
                // These chips hang from the bottom edge of the box and not from y, so they line up
                // across cards whose ingredient lists differ in length.
                const QRect c(x, box.bottom() - h, cfm.horizontalAdvance(a) + 12, h);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor::fromRgba(AppColors::fill));
                p.drawRoundedRect(c, 6, 6);
                p.setPen(QColor::fromRgba(AppColors::slate));
                p.drawText(c, Qt::AlignCenter, a);
                x = c.right() + 6;
            }
        }
        p.restore();
    }

private:
    std::function<const CookingRecipeCard*(const QString&)> recipe_;
};

} // namespace

// ---- page ----

CookingRecipeLibraryPage::CookingRecipeLibraryPage(StateContainer& container, CookingLandingTab tab, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), tab_(tab), router_(router)
{
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    QVBoxLayout* column = frame.column;
    column->setSpacing(0);
    QWidget* bar = frame.bar;
    QHBoxLayout* barRow = frame.barRow;
    AppGlyphButton* back = frame.back;
    connect(back, &QAbstractButton::clicked, this, &CookingRecipeLibraryPage::goBack);
    title_ = libraryLabel(QString(), 20, AppColors::ink, bar, true);
    title_->setObjectName(QStringLiteral("title"));
    barRow->addWidget(title_);
    barRow->addStretch();
    column->addWidget(bar);

    auto* body = new QWidget(this);
    stack_ = new QStackedLayout(body);
    statusPage_ = new QWidget(body);
    auto* statusColumn = new QVBoxLayout(statusPage_);
    statusColumn->addStretch();
    status_ = libraryLabel(QString(), 16, AppColors::ink, statusPage_, true);
    status_->setObjectName(QStringLiteral("status"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    statusColumn->addWidget(status_);
    hint_ = libraryLabel(QString(), 13, AppColors::muted, statusPage_);
    hint_->setObjectName(QStringLiteral("hint"));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    statusColumn->addWidget(hint_);
    statusColumn->addStretch();

    gridPage_ = new QWidget(body);
    auto* gridColumn = new QVBoxLayout(gridPage_);
    // The other half of the gap: 8 px here and the 8 px that each card leaves inside its cell make
    // 16 px around the grid.
    gridColumn->setContentsMargins(kGap / 2, kGap / 2, kGap / 2, kGap / 2);
    recipeRows_ = new AppRowListModel(this);
    grid_ = new AppRowListView(recipeRows_, AppRowCardShape::tile, gridPage_);
    grid_->setObjectName(QStringLiteral("recipeGrid"));
    // Page and delegate share this one hash. The page must change its contents and never point
    // recipes_ at a new one, or the delegate would go on painting the old recipes.
    auto recipes = std::make_shared<QHash<QString, CookingRecipeCard>>();
    recipes_ = recipes;
    grid_->setCardDelegate(new RecipeCardDelegate([recipes](const QString& id) {
        // constFind looks the card up without detaching or copying. The pointer handed out is good
        // for the paint at hand, as refilling the hash ends it.
        const auto it = recipes->constFind(id);
        return it == recipes->cend() ? nullptr : &*it;
    }));
    // Cells at most 300 px wide, 16 px apart and around, 0.85 wide to high.
    grid_->setTileLayout(kCellMaxWidth, kGap, kAspect);
    gridColumn->addWidget(grid_);
    connect(grid_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (router_)
            router_->go(QStringLiteral("/cooking/recipes/") + row.id);
    });

    inventoryPage_ = new QWidget(body);
    auto* listColumn = new QVBoxLayout(inventoryPage_);
    listColumn->setContentsMargins(16, 8, 16, 24);
    inventoryRows_ = new AppRowListModel(this);
    inventory_ = new AppRowListView(inventoryRows_, AppRowCardShape::line, inventoryPage_);
    inventory_->setObjectName(QStringLiteral("inventoryList"));
    // The tab is read when the mark is painted, so one list and one delegate serve both appliances
    // and condiments.
    inventory_->cardDelegate()->setMarkPainter([this](QPainter& p, const QRectF& box, const QModelIndex&) {
        paintAppGlyph(p, box, tab_ == CookingLandingTab::appliances ? AppGlyph::laptop : AppGlyph::note, QColor::fromRgba(AppColors::primaryGreen));
    });
    inventory_->cardDelegate()->setFlagPainter([](QPainter& p, const QRectF& box, const QModelIndex&) {
        paintAppGlyph(p, box, AppGlyph::warningTriangle, QColor::fromRgba(AppColors::danger));
    });
    listColumn->addWidget(inventory_);
    // The inventory list comes to the front when its rows arrive, and until then the status page
    // or the earlier view stays. The tab check keeps rows that arrive late from covering the
    // recipes.
    connect(inventoryRows_, &AppRowListModel::pageArrived, this, [this] {
        if (tab_ != CookingLandingTab::recipes)
            stack_->setCurrentWidget(inventoryPage_);
    });

    stack_->addWidget(statusPage_);
    stack_->addWidget(gridPage_);
    stack_->addWidget(inventoryPage_);
    column->addWidget(body, 1);

    // Signed out the recipe provider fails; the page then shows that error.
    try {
        container_.watch(cookingRecipesProvider, this, [this] {
            // Recipe changes are ignored while an inventory tab shows; going back to the recipes
            // runs refresh(), which reads them anew.
            if (tab_ == CookingLandingTab::recipes)
                refreshRecipes();
        });
    } catch (const std::exception&) {
    }
    // Must come last, because it writes to the labels, the stack and both row models made above.
    // It also reads the recipes again, which is how an error swallowed by the catch reaches the
    // screen.
    refresh();
}

QString CookingRecipeLibraryPage::titleText() const
{
    switch (tab_) {
    case CookingLandingTab::recipes: return I(QStringLiteral("Recipe Library"));
    case CookingLandingTab::appliances: return I(QStringLiteral("Kitchen Appliances"));
    case CookingLandingTab::condiments: return I(QStringLiteral("Condiment Inventory"));
    }
    return {};
}

// Setting the tab already shown does nothing, so it does not reload the inventory either.
void CookingRecipeLibraryPage::setInitialTab(CookingLandingTab tab)
{
    if (tab == tab_)
        return;
    tab_ = tab;
    refresh();
}

void CookingRecipeLibraryPage::refresh()
{
    // One class serves three pages, so the object name follows the tab.
    setObjectName(tab_ == CookingLandingTab::recipes      ? QStringLiteral("CookingRecipeLibraryPage")
                  : tab_ == CookingLandingTab::appliances ? QStringLiteral("KitchenAppliancesPage")
                                                          : QStringLiteral("CondimentInventoryPage"));
    setPlainText(title_, titleText());
    if (tab_ == CookingLandingTab::recipes)
        refreshRecipes();
    else
        refreshInventory();
}

void CookingRecipeLibraryPage::showStatus(const QString& text, const QString& hint, bool error)
{
    setPlainText(status_, text);
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(error ? AppColors::danger : AppColors::ink).name()));
    setPlainText(hint_, hint);
    hint_->setVisible(!hint.isEmpty());
    stack_->setCurrentWidget(statusPage_);
}

void CookingRecipeLibraryPage::refreshRecipes()
{
    using State = AsyncValue<QList<CookingRecipe>>;
    State state = State::loading();
    try {
        // A throw from the read is turned into a failure state, so it takes the same error branch
        // as a load that failed.
        state = container_.read(cookingRecipesProvider).value();
    } catch (...) {
        state = State::failure(std::current_exception());
    }
    // While reloading with an older value at hand, the code goes on and keeps showing that list;
    // the dots appear just when there is nothing to show yet.
    if (state.kind == State::Kind::loading && !state.value) {
        showStatus(QString::fromUtf8("…"), QString(), false);
        return;
    }
    if (state.kind == State::Kind::error) {
        showStatus(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), QString(), true);
        return;
    }
    if (state.value->isEmpty()) {
        showStatus(I(QStringLiteral("No recipes collected yet")), I(QStringLiteral("Chat with the cooking expert and have it record your recipes!")), false);
        return;
    }
    // The cards paint from these; the rows are made on a worker.
    *recipes_ = {};
    // Filled before setSource(), since the delegate looks each row up here by id. Fresh cards also
    // start without laid-out texts. If an id occurs twice, the last recipe is kept.
    for (const CookingRecipe& r : *state.value)
        recipes_->insert(r.id, CookingRecipeCard{r});
    // Taken before the stack is switched, so it tells whether the grid was already in front.
    const bool inPlace = stack_->currentWidget() == gridPage_;
    // The rows are built from a shared copy of the list, so the worker touches neither the
    // provider's state nor the hash that is painted from.
    recipeRows_->setSource(appListPagesOf<CookingRecipe>(std::make_shared<const std::vector<CookingRecipe>>(state.value->begin(), state.value->end()),
                                                         [](const CookingRecipe& r) -> std::optional<AppListRow> { return AppListRow{r.id, r.name}; }),
                           inPlace);
    stack_->setCurrentWidget(gridPage_);
}

// Picks the category from the tab, discards the earlier result, then lets draw() turn the load's
// state into a status text or rows. draw() runs once at the end for the state at hand and again
// from the watch when it changes.
void CookingRecipeLibraryPage::refreshInventory()
{
    const bool appliances = tab_ == CookingLandingTab::appliances;
    const QString category = inventoryCategoryDbValue(appliances ? InventoryCategory::appliance : InventoryCategory::condiment);
    // Read afresh each time the tab shows.
    container_.invalidate(inventoryByCategoryProvider(category));
    auto draw = [this, category, appliances] {
        using State = AsyncValue<std::vector<InventoryItemEntity>>;
        // A load can end after the user has moved to the recipes; its result must not replace what
        // they see.
        if (tab_ == CookingLandingTab::recipes)
            return;
        const State& state = container_.read(inventoryByCategoryProvider(category)).value();
        // Unlike the recipes, a load in progress shows the dots even if an older value exists.
        if (state.kind == State::Kind::loading) {
            showStatus(QString::fromUtf8("…"), QString(), false);
            return;
        }
        if (state.kind == State::Kind::error) {
            showStatus(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), QString(), true);
            return;
        }
        if (state.value->empty()) {
            if (appliances)
                showStatus(I(QStringLiteral("No kitchen appliances yet")), I(QStringLiteral("Tell the cooking expert in a conversation which appliances you have")), false);
            else
                showStatus(I(QStringLiteral("No condiments in stock yet")), I(QStringLiteral("Have the cooking expert record your condiments in a conversation")), false);
            return;
        }
        // Made into rows on a worker; the list paints the ones on screen.
        const bool inPlace = stack_->currentWidget() == inventoryPage_;
        // The catalog is read here, not on the worker.
        const QString unrecorded = I(QStringLiteral("Stock not recorded"));
        inventoryRows_->setSource(appListPagesOf<InventoryItemEntity>(std::make_shared<const std::vector<InventoryItemEntity>>(*state.value),
                                                                      [unrecorded](const InventoryItemEntity& e) -> std::optional<AppListRow> {
                                                                          // inventoryQuantityText() is called just for items
                                                                          // that have a quantity, so its branch that looks up
                                                                          // a translation is not reached on the worker; the
                                                                          // text read beforehand stands in for it.
                                                                          AppListRow row{e.id, e.name, e.quantity() ? inventoryQuantityText(e) : unrecorded, QString(), e.id};
                                                                          row.flagged = e.isLowStock();
                                                                          return row;
                                                                      }),
                                  inPlace);
    };
    container_.watch(inventoryByCategoryProvider(category), this, draw);
    draw();
}

void CookingRecipeLibraryPage::goBack()
{
    goBackOr(router_, QStringLiteral("/"));
}

} // namespace tallisk
