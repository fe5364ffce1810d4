/*
 * Lets the user search the pest dictionary and pick one entry from a grid grouped by kind. Typed
 * text selects a provider keyed by that text; the sheet watches it and redraws its results
 * whenever the state, the column count or the language changes. A tap on a tile passes the pest to
 * the pick callback, which for the modal form stores it and closes the sheet, letting the waiting
 * caller resume. The watch must be in place before a redraw, since the redraw reads its state from
 * it.
 */
#include "plugins/orchard/pest_control/presentation/pest_picker_sheet.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "app/components/account_overlays.h"

#include "app/components/app_text_field.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kTileMaxWidth = 160;
constexpr int kTileGap = 8;
// Width over height: a tile 160 wide is int(160 / 2.6) = 61 high.
constexpr double kTileRatio = 2.6;

// One pest of the grid: emoji, its name in the interface language and, when it differs (a Chinese
// screen), the English name under it.
class PestTile : public QWidget {
public:
    PestTile(const PestEntity& pest, std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("pestTile"));
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#pestTile { background: #F8FAFC; border: 1px solid #E2E8F0; border-radius: 10px; }"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(6);
        row->addWidget(pest_ui::label(pest.emoji, 18, QStringLiteral("#0F172A"), this));
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        // Made empty first, because the text is cut by the metrics of the label's own font. The
        // name gets 160 - 48 = 112 pixels, and the tooltip holds it in full.
        auto* zh = pest_ui::label(QString(), 13, QStringLiteral("#0F172A"), this, true);
        zh->setObjectName(QStringLiteral("pestTileName"));
        zh->setText(zh->fontMetrics().elidedText(dictionaryName(pest), Qt::ElideRight, kTileMaxWidth - 48));
        zh->setToolTip(plainToolTip(dictionaryName(pest)));
        names->addWidget(zh);
        // The second line appears only if it would say something the first does not.
        if (pest.displayNameEn && !pest.displayNameEn->isEmpty() && *pest.displayNameEn != dictionaryName(pest)) {
            auto* en = pest_ui::label(QString(), 11, QStringLiteral("#64748B"), this);
            en->setText(en->fontMetrics().elidedText(*pest.displayNameEn, Qt::ElideRight, kTileMaxWidth - 48));
            names->addWidget(en);
        }
        row->addLayout(names, 1);
    }

protected:
    // The release must fall inside the tile, so a press can be called off by sliding away.
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

} // namespace

// The results area is made before the first follow, which draws into it. The language watch only
// needs a redraw, as the search stays the same.
PestPickerSheet::PestPickerSheet(StateContainer& container, std::function<void(PestEntity)> onPick, QWidget* parent)
    : QWidget(parent), container_(container), onPick_(std::move(onPick))
{
    setObjectName(QStringLiteral("PestPickerSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(pest_ui::dragHandle(this), 0, Qt::AlignHCenter);
    column->addWidget(pest_ui::label(I(QStringLiteral("Choose a pest or disease")), 17, QStringLiteral("#0F172A"), this, true));
    auto* search = new AppTextField({.hint = I(QStringLiteral("Search pests and diseases (e.g. “aphids”, “rust”)"))}, this);
    neverKeepTypedText(search); // a filter, not work of the user's
    search->setObjectName(QStringLiteral("pestSearch"));
    connect(search, &AppTextField::changed, this, [this](const QString& text) { setSearchText(text); });
    column->addWidget(search);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
    column->addWidget(divider);
    results_ = new QScrollArea(this);
    results_->setObjectName(QStringLiteral("pestResults"));
    results_->setFrameShape(QFrame::NoFrame);
    results_->setWidgetResizable(true);
    results_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    results_->viewport()->setStyleSheet(QStringLiteral("background: white;"));
    column->addWidget(results_, 1);
    follow();
    // The tiles' names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, [this] { rebuild(); });
}

PestPickerSheet::~PestPickerSheet() = default;

// Completes when the sheet closes, with the picked pest, or with none if it was closed without a
// pick.
Task<std::optional<PestEntity>> PestPickerSheet::show(QWidget* context, StateContainer& container)
{
    auto* sheet = new PestSheet(context, 0.85);
    // Shared between the callback and this coroutine, so the pick can still be read after the
    // wait, whatever has become of the picker. The callback stores it before finishing the sheet,
    // because finishing is what lets this coroutine go on.
    auto chosen = std::make_shared<std::optional<PestEntity>>();
    auto* picker = new PestPickerSheet(
        container,
        [sheet, chosen](PestEntity pest) {
            *chosen = std::move(pest);
            sheet->finish(true);
        },
        sheet->card());
    sheet->content()->addWidget(picker);
    sheet->relayout();
    const bool picked = co_await sheet->closed();
    co_return picked ? *chosen : std::nullopt;
}

// Unchanged text returns early, which spares a new watch and a redraw of the same results.
void PestPickerSheet::setSearchText(const QString& text)
{
    if (text == search_)
        return;
    search_ = text;
    follow();
}

// Replacing the watch ends the one for the former text, so late results of an earlier search no
// longer redraw the sheet. The redraw that follows shows the new provider's present state, be it
// loading or already filled.
void PestPickerSheet::follow()
{
    watch_ = std::make_unique<Watched<Notifier<AsyncValue<QList<PestEntity>>>>>(container_.watch(pestsProvider(search_), [this] { rebuild(); }));
    rebuild();
}

void PestPickerSheet::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // As many columns as fit with gaps only between them: 496 pixels hold three (3 * 160 + 2 * 8),
    // 495 only two. The grid is rebuilt only when that number changes, not at every pixel of a
    // resize.
    const int columns = std::max(1, (results_->viewport()->width() + kTileGap) / (kTileMaxWidth + kTileGap));
    if (columns != builtColumns_)
        rebuild();
}

// Builds a whole new body, then swaps it in. Every branch must run on to the end: the body has no
// parent until the scroll area takes it, so returning early would leak it and leave the old
// results on screen.
void PestPickerSheet::rebuild()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("pestResultsBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(8);
    // The stretches above and below hold the message in the middle of the area.
    auto centred = [&](const QString& text, const QString& color) {
        auto* l = pest_ui::label(text, 14, color, body);
        l->setObjectName(QStringLiteral("pestResultsMessage"));
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        column->addStretch();
        column->addWidget(l);
        column->addStretch();
    };
    // The branches test loading and error first; only after them may the list be dereferenced.
    const AsyncValue<QList<PestEntity>>& state = watch_->value().value();
    if (state.kind == AsyncValue<QList<PestEntity>>::Kind::loading) {
        centred(QStringLiteral("…"), QStringLiteral("#64748B"));
    } else if (state.kind == AsyncValue<QList<PestEntity>>::Kind::error) {
        centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), QStringLiteral("#EF4444"));
    } else if (state.value->isEmpty()) {
        centred(I(QStringLiteral("No matching pest or disease found")), QStringLiteral("#64748B"));
    } else {
        // Never less than one tile, so a viewport that has no real width yet still gives one
        // column and no division by zero. At 400 pixels there are 408 / 168 = 2 columns with 196
        // each, and the tile is then capped at 160.
        const int available = std::max(kTileMaxWidth, results_->viewport()->width());
        builtColumns_ = std::max(1, (available + kTileGap) / (kTileMaxWidth + kTileGap));
        const int tileWidth = (available - (builtColumns_ - 1) * kTileGap) / builtColumns_;
        // Sections follow the order of this kind list, and a kind without matches gets no heading.
        for (PestKind kind : kAllPestKinds) {
            QList<PestEntity> ofKind;
            for (const PestEntity& p : *state.value)
                if (p.kind == kind)
                    ofKind << p;
            if (ofKind.isEmpty())
                continue;
            auto* heading = pest_ui::label(pestKindEmoji(kind) + QLatin1Char(' ') + pestKindLabel(kind), 14, QStringLiteral("#334155"), body, true);
            heading->setObjectName(QStringLiteral("pestSection"));
            column->addWidget(heading);
            auto* grid = new QGridLayout;
            grid->setHorizontalSpacing(kTileGap);
            grid->setVerticalSpacing(kTileGap);
            for (int i = 0; i < ofKind.size(); ++i) {
                // A copy for the tile's callback, which is called long after this list is gone.
                const PestEntity pest = ofKind[i];
                auto* tile = new PestTile(pest, [this, pest] { onPick_(pest); }, body);
                tile->setFixedSize(std::min(tileWidth, kTileMaxWidth), int(std::min(tileWidth, kTileMaxWidth) / kTileRatio));
                // Fills row by row: with 3 columns, index 4 lands in row 1, column 1, counting
                // from 0.
                grid->addWidget(tile, i / builtColumns_, i % builtColumns_, Qt::AlignLeft);
            }
            column->addLayout(grid);
        }
        // Takes up the spare height, so a few results stay at the top instead of spreading out.
        column->addStretch();
    }
    // The scroll area takes ownership of the new body and deletes the previous one with its tiles.
    results_->setWidget(body);
}

} // namespace tallisk
