#include "plugins/orchard/plant_library/presentation/recipe_picker_sheet.h"

#include "app/components/app_elided_label.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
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

// One recipe of the picker: cover, title, description, its state pill and rating.
class MetaTile : public QWidget {
public:
    MetaTile(const RecipeMeta& meta, std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("recipeMetaTile"));
        setProperty("recipeId", meta.id);
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#recipeMetaTile { background: white; border: 1px solid #DADCE0; border-radius: 10px; }"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        row->addWidget(pest_ui::label(meta.coverEmoji, 22, QStringLiteral("#0F172A"), this), 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* title = new AppElidedLabel(this);
        title->setObjectName(QStringLiteral("metaTitle"));
        QFont f = title->font();
        f.setPixelSize(13);
        f.setBold(true);
        title->setFont(f);
        title->setText(meta.title);
        column->addWidget(title);
        if (meta.description && !meta.description->isEmpty()) {
            QLabel* d = pest_ui::label(*meta.description, 11, QStringLiteral("#64748B"), this);
            d->setObjectName(QStringLiteral("metaDescription"));
            d->setWordWrap(true);
            d->setMaximumHeight(int(d->fontMetrics().height() * 1.35 * 2) + 1);
            column->addWidget(d);
        }
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        const auto [pill, color] = pillOf(meta);
        line->addWidget(recipeTag(pill, color, this));
        if (meta.ratingAvg) {
            QLabel* rating = pest_ui::label(QStringLiteral("★ %1 · %2").arg(QString::number(*meta.ratingAvg, 'f', 1)).arg(meta.ratingCount), 10,
                                            QStringLiteral("#64748B"), this);
            rating->setObjectName(QStringLiteral("metaRating"));
            line->addWidget(rating);
        }
        line->addStretch();
        column->addLayout(line);
        row->addLayout(column, 1);
        row->addWidget(pest_ui::label(QStringLiteral("›"), 18, QStringLiteral("#94A3B8"), this));
    }

    static std::pair<QString, QString> pillOf(const RecipeMeta& meta)
    {
        if (!meta.isPublished)
            return {I(QStringLiteral("Draft")), QStringLiteral("#F59E0B")};
        if (meta.isVerified)
            return {I(QStringLiteral("Verified")), QStringLiteral("#16A34A")};
        return {I(QStringLiteral("Community")), QStringLiteral("#3B82F6")};
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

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
    rebuild();
    scope_.spawn([this] { return load(); }, "recipe picker");
}

RecipePickerSheet::~RecipePickerSheet() = default;

Task<std::optional<QString>> RecipePickerSheet::show(QWidget* context, StateContainer& c, RecipeKind kind)
{
    auto* sheet = new PestSheet(context, 0.8);
    auto chosen = std::make_shared<std::optional<QString>>();
    auto* picker = new RecipePickerSheet(
        c, kind,
        [sheet, chosen](std::optional<QString> id) {
            *chosen = std::move(id);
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
    list_.reset();
    error_ = nullptr;
    rebuild();
    try {
        std::shared_ptr<RecipeRepository> recipes = container_.read(recipeRepositoryProvider);
        auto listing = recipes->list(kind_, RecipeListFilter{});
        const QList<AnyRecipe> published = co_await std::move(listing);
        auto drafting = recipes->myDrafts(kind_);
        const QList<AnyRecipe> drafts = co_await std::move(drafting);
        // Keyed by id: a draft replaces the published copy of the same recipe.
        std::map<QString, RecipeMeta> byId;
        for (const QList<AnyRecipe>* part : {&published, &drafts})
            for (const AnyRecipe& r : *part)
                byId[recipeMetaOf(r).id] = recipeMetaOf(r);
        QList<RecipeMeta> out;
        for (auto& [id, meta] : byId)
            out << meta;
        std::stable_sort(out.begin(), out.end(), [](const RecipeMeta& a, const RecipeMeta& b) { return a.updatedAt > b.updatedAt; });
        list_ = out;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error_ = std::current_exception();
    }
    rebuild();
}

void RecipePickerSheet::rebuild()
{
    if (error_) {
        body_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(error_)}}), QStringLiteral("#EF4444"), true));
        return;
    }
    if (!list_) {
        body_->setWidget(recipe_ui::loadingBody());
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
        body_->setWidget(box);
        return;
    }
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("pickerList"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 4, 12);
    column->setSpacing(8);
    for (const RecipeMeta& meta : *list_) {
        const QString id = meta.id;
        column->addWidget(new MetaTile(
            meta,
            [this, id] {
                if (onDone_)
                    onDone_(id);
            },
            box));
    }
    column->addStretch();
    body_->setWidget(box);
}

} // namespace tallisk
