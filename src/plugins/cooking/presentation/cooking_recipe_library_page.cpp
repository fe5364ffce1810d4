#include "plugins/cooking/presentation/cooking_recipe_library_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/router/app_router.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/user_table_rows.h"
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
constexpr double kAspect = 0.85;
constexpr int kPad = 12;

Task<std::vector<InventoryItemEntity>> inventoryOf(std::shared_ptr<InventoryRepository> repository, std::optional<QString> user, QString category)
{
    if (!user || !repository)
        co_return std::vector<InventoryItemEntity>();
    InventoryRepository::Query q;
    q.category = inventoryCategoryFromDbValue(category);
    q.limit = 200;
    auto querying = repository->query(*user, q);
    co_return co_await std::move(querying);
}

// Read once each time a tab shows it; the page drops it when the tab is left.
const ProviderFamily<AsyncNotifier<std::vector<InventoryItemEntity>>, QString> inventoryByCategoryProvider(
    QStringLiteral("_inventoryByCategoryProvider"), [](StateContainer& c, const QString& category) {
        std::shared_ptr<InventoryRepository> repository = c.read(inventoryRepositoryProvider);
        const std::optional<QString> user = backendUserId(c.read(supabaseClientProvider));
        return loadAsync<std::vector<InventoryItemEntity>>(c, inventoryByCategoryProvider(category),
                                                            [repository, user, category] { return inventoryOf(repository, user, category); });
    });

QLabel* libraryLabel(const QString& text, int px, QRgb rgb, QWidget* parent, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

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
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QFontMetrics fm(font);
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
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

QString cookingRecipeTimeText(const CookingRecipe& recipe)
{
    const qint64 total = recipe.prepTimeMinutes + recipe.cookTimeMinutes;
    return total > 0 ? ICount(total, QStringLiteral("1 min"), QStringLiteral("{count} min")) : QString();
}

QString cookingIngredientsLine(const CookingRecipe& recipe)
{
    QStringList parts;
    for (const IngredientItem& i : recipe.ingredients)
        parts << i.name + QLatin1Char('(') + i.amount + QLatin1Char(')');
    return parts.join(QStringLiteral(" · "));
}

QString inventoryQuantityText(const InventoryItemEntity& item)
{
    const std::optional<double> q = item.quantity();
    if (!q)
        return I(QStringLiteral("Stock not recorded"));
    const std::optional<QString> unit = item.unit();
    return unit && !unit->isEmpty() ? numberText(*q) + QLatin1Char(' ') + *unit : numberText(*q);
}

// ---- card ----

CookingRecipeCard::CookingRecipeCard(CookingRecipe recipe, QWidget* parent) : QWidget(parent), recipe_(std::move(recipe))
{
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("recipeCard"));
}

QRect CookingRecipeCard::contentRect() const { return rect().adjusted(kPad, kPad, -kPad, -kPad); }

QString CookingRecipeCard::shownName() const
{
    return QFontMetrics(pixelFont(16, true)).elidedText(recipe_.name, Qt::ElideRight, contentRect().width());
}

QStringList CookingRecipeCard::shownIngredientLines() const
{
    return wrappedLines(cookingIngredientsLine(recipe_), pixelFont(13), contentRect().width(), 3);
}

QStringList CookingRecipeCard::shownAppliances() const { return recipe_.appliances.mid(0, 2); }

void CookingRecipeCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor::fromRgba(AppColors::hairline));
    p.setBrush(QColor::fromRgba(AppColors::white));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const QRect box = contentRect();
    int y = box.top();
    // Name.
    p.setFont(pixelFont(16, true));
    p.setPen(QColor::fromRgba(AppColors::ink));
    const int nameH = QFontMetrics(p.font()).height();
    p.drawText(QRect(box.left(), y, box.width(), nameH), Qt::AlignLeft | Qt::AlignVCenter, shownName());
    y += nameH + 8;
    // Difficulty chip and time.
    const DifficultyLook look = difficultyLook(recipe_.difficulty);
    const QFont chipFont = pixelFont(12);
    p.setFont(chipFont);
    const QFontMetrics cfm(chipFont);
    const QRect chip(box.left(), y, cfm.horizontalAdvance(look.label) + 12, cfm.height() + 6);
    QColor tint = QColor::fromRgba(look.color);
    tint.setAlpha(36);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(chip, 6, 6);
    p.setPen(QColor::fromRgba(look.color));
    p.drawText(chip, Qt::AlignCenter, look.label);
    const QString time = shownTime();
    if (!time.isEmpty()) {
        p.setPen(QColor::fromRgba(AppColors::slate));
        p.drawText(QRect(chip.right() + 10, chip.top(), box.right() - chip.right() - 10, chip.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromUtf8("⏱ ") + time);
    }
    y = chip.bottom() + 10;
    // Ingredients.
    p.setFont(pixelFont(13, true));
    p.setPen(QColor::fromRgba(AppColors::slate));
    const int labelH = QFontMetrics(p.font()).height();
    p.drawText(QRect(box.left(), y, box.width(), labelH), Qt::AlignLeft | Qt::AlignVCenter, I(QStringLiteral("Ingredients")));
    y += labelH + 4;
    p.setFont(pixelFont(13));
    p.setPen(QColor::fromRgba(AppColors::ink));
    const int lineH = QFontMetrics(p.font()).height();
    for (const QString& line : shownIngredientLines()) {
        p.drawText(QRect(box.left(), y, box.width(), lineH), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineH;
    }
    // Appliances, at the bottom.
    const QStringList appliances = shownAppliances();
    if (!appliances.isEmpty()) {
        p.setFont(chipFont);
        int x = box.left();
        const int h = cfm.height() + 6;
        for (const QString& a : appliances) {
            const QRect c(x, box.bottom() - h, cfm.horizontalAdvance(a) + 12, h);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(AppColors::fill));
            p.drawRoundedRect(c, 6, 6);
            p.setPen(QColor::fromRgba(AppColors::slate));
            p.drawText(c, Qt::AlignCenter, a);
            x = c.right() + 6;
        }
    }
}

void CookingRecipeCard::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        Q_EMIT opened(recipe_.id);
}

// ---- grid ----

CookingRecipeGrid::CookingRecipeGrid(QWidget* parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void CookingRecipeGrid::setRecipes(const QList<CookingRecipe>& recipes)
{
    qDeleteAll(cards_);
    cards_.clear();
    for (const CookingRecipe& r : recipes) {
        auto* card = new CookingRecipeCard(r, this);
        connect(card, &CookingRecipeCard::opened, this, &CookingRecipeGrid::opened);
        card->show();
        cards_ << card;
    }
    place();
    updateGeometry();
}

namespace {

struct GridShape {
    int columns = 1;
    int cellWidth = 0;
    int cellHeight = 0;
};

GridShape gridShape(int width)
{
    const int inner = std::max(1, width - 2 * kGap);
    GridShape s;
    s.columns = std::max(1, static_cast<int>(std::ceil(double(inner + kGap) / double(kCellMaxWidth + kGap))));
    s.cellWidth = (inner - kGap * (s.columns - 1)) / s.columns;
    s.cellHeight = static_cast<int>(std::round(s.cellWidth / kAspect));
    return s;
}

} // namespace

int CookingRecipeGrid::heightForWidth(int width) const
{
    const GridShape s = gridShape(width);
    const int rows = (static_cast<int>(cards_.size()) + s.columns - 1) / s.columns;
    return rows == 0 ? 2 * kGap : 2 * kGap + rows * s.cellHeight + (rows - 1) * kGap;
}

QSize CookingRecipeGrid::sizeHint() const { return {kCellMaxWidth * 2 + 3 * kGap, heightForWidth(kCellMaxWidth * 2 + 3 * kGap)}; }

void CookingRecipeGrid::resizeEvent(QResizeEvent*) { place(); }

void CookingRecipeGrid::place()
{
    const GridShape s = gridShape(width());
    for (int i = 0; i < cards_.size(); ++i) {
        const int row = i / s.columns, col = i % s.columns;
        cards_[i]->setGeometry(kGap + col * (s.cellWidth + kGap), kGap + row * (s.cellHeight + kGap), s.cellWidth, s.cellHeight);
    }
    setMinimumHeight(heightForWidth(width()));
}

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

    auto* gridScroll = new QScrollArea(body);
    gridScroll->setFrameShape(QFrame::NoFrame);
    gridScroll->setWidgetResizable(true);
    grid_ = new CookingRecipeGrid;
    connect(grid_, &CookingRecipeGrid::opened, this, [this](const QString& id) {
        if (router_)
            router_->go(QStringLiteral("/cooking/recipes/") + id);
    });
    gridScroll->setWidget(grid_);
    gridPage_ = gridScroll;

    inventoryPage_ = new QWidget(body);
    auto* listColumn = new QVBoxLayout(inventoryPage_);
    listColumn->setContentsMargins(16, 8, 16, 24);
    inventoryRows_ = new AppRowListModel(this);
    inventory_ = new AppRowListView(inventoryRows_, AppRowCardShape::line, inventoryPage_);
    inventory_->setObjectName(QStringLiteral("inventoryList"));
    inventory_->cardDelegate()->setMarkPainter([this](QPainter& p, const QRectF& box, const QModelIndex&) {
        paintAppGlyph(p, box, tab_ == CookingLandingTab::appliances ? AppGlyph::laptop : AppGlyph::note, QColor::fromRgba(AppColors::primaryGreen));
    });
    inventory_->cardDelegate()->setFlagPainter([](QPainter& p, const QRectF& box, const QModelIndex&) {
        paintAppGlyph(p, box, AppGlyph::warningTriangle, QColor::fromRgba(AppColors::danger));
    });
    listColumn->addWidget(inventory_);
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
            if (tab_ == CookingLandingTab::recipes)
                refreshRecipes();
        });
    } catch (const std::exception&) {
    }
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

void CookingRecipeLibraryPage::setInitialTab(CookingLandingTab tab)
{
    if (tab == tab_)
        return;
    tab_ = tab;
    refresh();
}

void CookingRecipeLibraryPage::refresh()
{
    setObjectName(tab_ == CookingLandingTab::recipes      ? QStringLiteral("CookingRecipeLibraryPage")
                  : tab_ == CookingLandingTab::appliances ? QStringLiteral("KitchenAppliancesPage")
                                                          : QStringLiteral("CondimentInventoryPage"));
    title_->setText(titleText());
    if (tab_ == CookingLandingTab::recipes)
        refreshRecipes();
    else
        refreshInventory();
}

void CookingRecipeLibraryPage::showStatus(const QString& text, const QString& hint, bool error)
{
    status_->setText(text);
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(error ? AppColors::danger : AppColors::ink).name()));
    hint_->setText(hint);
    hint_->setVisible(!hint.isEmpty());
    stack_->setCurrentWidget(statusPage_);
}

void CookingRecipeLibraryPage::refreshRecipes()
{
    using State = AsyncValue<QList<CookingRecipe>>;
    State state = State::loading();
    try {
        state = container_.read(cookingRecipesProvider).value();
    } catch (...) {
        state = State::failure(std::current_exception());
    }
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
    grid_->setRecipes(*state.value);
    stack_->setCurrentWidget(gridPage_);
}

void CookingRecipeLibraryPage::refreshInventory()
{
    const bool appliances = tab_ == CookingLandingTab::appliances;
    const QString category = inventoryCategoryDbValue(appliances ? InventoryCategory::appliance : InventoryCategory::condiment);
    // Read afresh each time the tab shows.
    container_.invalidate(inventoryByCategoryProvider(category));
    auto draw = [this, category, appliances] {
        using State = AsyncValue<std::vector<InventoryItemEntity>>;
        if (tab_ == CookingLandingTab::recipes)
            return;
        const State& state = container_.read(inventoryByCategoryProvider(category)).value();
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
