/*
 * Shared building blocks for plant screens: filters over plants and dropped files, small factories
 * for labels, buttons, progress and failure lines, and a grid widget that positions its tiles by
 * hand. The factories attach what they build to the parent they are given. In the grid,
 * columnsFor() sets the column count for both heightForWidth() and place(), so the height told to
 * the parent layout and the tiles' positions rest on the same figures. New tiles, a new column
 * rule and a resize each lead to place().
 */
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"

#include "app/components/spinner_glyph.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

#include <QtCore/QUrl>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

QList<TreeEntity> searchPlants(const QList<TreeEntity>& trees, const QString& query)
{
    if (query.isEmpty())
        return trees;
    const QString q = query.toLower();
    QList<TreeEntity> out;
    // A plant without a cultivarName counts as having an empty name, so it drops out as soon as
    // there is a query.
    for (const TreeEntity& t : trees)
        if (t.cultivarName.value_or(QString()).toLower().contains(q))
            out << t;
    return out;
}

QList<DroppedItem> droppedItemsOf(const QMimeData* mime)
{
    QList<DroppedItem> items;
    if (!mime)
        return items;
    // URLs that are not local files are skipped, since they have no path on disk to hand over.
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile())
            items << DroppedItem{url.toLocalFile(), std::nullopt, std::nullopt};
    return items;
}

namespace plant_ui {

QLabel* label(const QString& text, int px, QRgb color, QWidget* parent, bool bold)
{
    auto* l = new QLabel(parent);
    // Names come from synced rows and the model: never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    // The top byte of color is alpha: 0xFFEF4444 becomes #ffef4444, and a value with that byte at
    // zero would draw invisible text.
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QColor::fromRgba(color).name(QColor::HexArgb)));
    return l;
}

QToolButton* iconButton(const QString& glyph, const QString& tooltip, QRgb color, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setText(glyph);
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedSize(36, 36);
    QFont f = b->font();
    f.setPixelSize(18);
    b->setFont(f);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }").arg(QColor::fromRgba(color).name()));
    return b;
}

QWidget* progress(QWidget* parent, int size)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("loadingIndicator"));
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    auto* ring = new SpinnerGlyph(size, QColor(0x22, 0xC5, 0x5E), box);
    column->addWidget(ring, 0, Qt::AlignCenter);
    return box;
}

void clearStack(QStackedLayout* stack, QWidget* keep)
{
    // Runs from the last index down because removeWidget() moves the later pages one place
    // forward.
    for (int i = stack->count() - 1; i >= 0; --i) {
        QWidget* w = stack->widget(i);
        if (w == keep)
            continue;
        stack->removeWidget(w);
        // A removed page is still a child of its host widget, so it must be hidden until the
        // deferred delete. deleteLater() lets a page whose own handler led here finish first.
        w->hide();
        w->deleteLater();
    }
}

QString errorText(std::exception_ptr error)
{
    // The failure as a user reads it, in the interface language; never the raw text of a parser.
    return error ? shownFailureText(error) : QString();
}

QLabel* loadFailed(const QString& errorText, QWidget* parent)
{
    QLabel* l = label(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), errorText}}), 13, 0xFFEF4444, parent);
    l->setObjectName(QStringLiteral("loadFailed"));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace plant_ui

PlantTileGrid::PlantTileGrid(int maxTileWidth, int spacing, double ratio, QWidget* parent)
    : QWidget(parent), maxTile_(maxTileWidth), spacing_(spacing), ratio_(ratio)
{
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
}

void PlantTileGrid::setColumnsForWidth(std::function<int(int)> columns)
{
    columns_ = std::move(columns);
    place();
}

void PlantTileGrid::setTiles(const QList<QWidget*>& tiles)
{
    // Tiles that stay are kept as they are (a card may be in the middle of a drop).
    for (QWidget* old : tiles_)
        if (!tiles.contains(old))
            delete old;
    tiles_ = tiles;
    // setParent() hides a widget that changes parent, so show() has to follow it. Dropped tiles
    // were deleted at once above, so this must not be called from inside a handler of one of them.
    for (QWidget* t : tiles_) {
        t->setParent(this);
        t->show();
    }
    place();
    updateGeometry();
}

// Rounding up keeps tiles within maxTile_: with maxTile_ 160, spacing_ 12 and width 500, 512 / 172
// = 2.98 gives 3 columns of about 158.7 px, where 2 columns would be 244 px each.
int PlantTileGrid::columnsFor(int width) const
{
    // The caller's function takes precedence over maxTile_. A result below 1 is raised to 1, as
    // the column count is used as a divisor.
    if (columns_)
        return std::max(1, columns_(width));
    // As many tiles of at most maxTile_ as fit, spacing_ between them.
    return std::max(1, int(std::ceil(double(width + spacing_) / double(maxTile_ + spacing_))));
}

int PlantTileGrid::columnCount() const { return columnsFor(width()); }

int PlantTileGrid::heightForWidth(int width) const
{
    if (tiles_.isEmpty())
        return 0;
    const int cols = columnsFor(width);
    const double tileW = double(width - spacing_ * (cols - 1)) / cols;
    // Integer division rounded up: 7 tiles in 3 columns give (7 + 2) / 3 = 3 rows, with one gap
    // fewer than rows.
    const int rows = int((tiles_.size() + cols - 1) / cols);
    return int(std::ceil(rows * (tileW / ratio_) + (rows - 1) * spacing_));
}

QSize PlantTileGrid::sizeHint() const
{
    // The height follows the width it gets; the hint only has to be small enough to grow.
    const int w = width() > 0 ? width() : std::min(maxTile_, 160) * 2 + spacing_;
    return QSize(w, heightForWidth(w));
}

void PlantTileGrid::resizeEvent(QResizeEvent*) { place(); }

void PlantTileGrid::place()
{
    const int w = width();
    if (w <= 0 || tiles_.isEmpty())
        return;
    const int cols = columnsFor(w);
    const double tileW = double(w - spacing_ * (cols - 1)) / cols;
    const double tileH = tileW / ratio_;
    // Each position is computed from the index rather than added up, so rounding to whole pixels
    // does not accumulate across the grid.
    for (int i = 0; i < tiles_.size(); ++i) {
        const int r = i / cols, c = i % cols;
        tiles_[i]->setGeometry(QRectF(c * (tileW + spacing_), r * (tileH + spacing_), tileW, tileH).toRect());
    }
    // A new width can change the height needed; the parent layout is asked again only while the
    // two differ.
    if (heightForWidth(w) != height())
        updateGeometry();
}

} // namespace tallisk
