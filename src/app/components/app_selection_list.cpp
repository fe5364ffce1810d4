/*
 * Builds a scrolling list of choices and paints its rows by hand. The constructor and
 * setSelectedValue() both go through rebuild(), which replaces the whole content with one row per
 * option, or with a single label when there are none. A click travels from the row's tapped() to
 * the list's selected() with the option's value. The check doesn't move by itself: the owner
 * answers selected() with setSelectedValue().
 */
#include "app/components/app_selection_list.h"
#include "app/components/shown_texts_language.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_glyphs.h"
#include "platform/outside_text.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

AppSelectionList::AppSelectionList(Options options, QWidget* parent) : QScrollArea(parent), o_(std::move(options))
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rebuild();
}

void AppSelectionList::setSelectedValue(const QVariant& value)
{
    o_.selectedValue = value;
    rebuild();
}

void AppSelectionList::rebuild()
{
    // setWidget() below deletes the previous content and its rows, so these pointers have to go
    // too.
    rows_.clear();
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette p = content->palette();
    p.setColor(QPalette::Window, color(white));
    content->setPalette(p);
    auto* col = new QVBoxLayout(content);
    if (o_.options.isEmpty()) {
        auto* empty = plainLabel(o_.emptyText, content);
        empty->setAlignment(Qt::AlignCenter);
        empty->setFont(AppControlStyles::resolve({.size = 13}).font());
        QPalette ep = empty->palette();
        ep.setColor(QPalette::WindowText, color(muted));
        empty->setPalette(ep);
        col->addWidget(empty);
    } else {
        col->setContentsMargins(0, 4, 0, 4);
        col->setSpacing(0);
        for (const auto& o : o_.options) {
            auto* row = new AppSelectionRow(o, o.value == o_.selectedValue, o_.enabled, content);
            // The connection outlives the loop's reference, so the lambda captures its own copy of
            // the value.
            const QVariant value = o.value;
            connect(row, &AppSelectionRow::tapped, this, [this, value] { Q_EMIT selected(value); });
            col->addWidget(row);
            rows_.append(row);
        }
        // Takes up the spare height, which keeps a short list packed at the top.
        col->addStretch();
    }
    setWidget(content);
}

AppSelectionRow::AppSelectionRow(const AppSelectionOption& option, bool selected, bool tappable, QWidget* parent)
    : QWidget(parent), option_(option), selected_(selected), tappable_(tappable)
{
    // A choice names what the backend named (a model): hidden characters drawn as markers.
    // A text left as it was stays the catalog's own, which follows the language.
    if (const QString shown = displayText(OutsideText(option_.label)); shown != option_.label)
        option_.label = shown;
    // The initializer runs before the test for a detail, hence value_or(); a missing detail stays
    // missing and doesn't turn into an empty one.
    if (const QString shown = displayText(OutsideText(option_.detail.value_or(QString()))); option_.detail && shown != *option_.detail)
        option_.detail = shown;
    setFixedHeight(40);
    setCursor(tappable_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleName(option.label);
    // The row draws its own copies of the texts, so those copies are what gets followed, and a
    // change needs a repaint to show.
    followKeptTexts(
        this,
        [this](const auto& follow) {
            follow(option_.label);
            if (option_.detail)
                follow(*option_.detail);
        },
        [this] { update(); });
}

QColor AppSelectionRow::backgroundColor() const
{
    return hovered_ && tappable_ ? color(fill, 0.5) : color(white);
}

QColor AppSelectionRow::textColor() const
{
    return color(tappable_ ? ink : muted);
}

void AppSelectionRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), backgroundColor());
    // Check and icon keep their columns even when absent, so labels line up across rows: the check
    // starts at 18.5, the icon at 36 and the label at 62.
    double x = 16;
    const double mid = height() / 2.0;
    if (selected_)
        paintAppGlyph(p, QRectF(x + 2.5, mid - 7.5, 15, 15), AppGlyph::checkCircle, color(deepGreen));
    x += 20;
    if (!option_.icon.isNull()) {
        paintTintedIcon(p, option_.icon, QRect(int(x), int(mid - 8), 16, 16), color(tappable_ ? slate : muted));
    }
    x += 16 + 10;
    // The detail takes its full width first and the label is cut to what is left. In a 300 px row
    // with a 60 px detail, the detail spans 224 to 284, and the label gets 62 to 212, so 150 px.
    double right = width() - 16;
    if (option_.detail) {
        const QFont df = AppControlStyles::resolve({.size = 12, .lineHeight = 1.3}).font();
        p.setFont(df);
        const int dw = QFontMetrics(df).horizontalAdvance(*option_.detail);
        p.setPen(color(muted));
        p.drawText(QRectF(right - dw, 0, dw, height()), Qt::AlignVCenter | Qt::AlignRight, *option_.detail);
        right -= dw + 12;
    }
    const QFont lf = AppControlStyles::resolve({.size = 13, .weight = 500, .lineHeight = 1.3}).font();
    p.setFont(lf);
    p.setPen(textColor());
    p.drawText(QRectF(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(lf).elidedText(option_.label, Qt::ElideRight, int(right - x)));
}

void AppSelectionRow::enterEvent(QEnterEvent*)
{
    if (hovered_)
        return;
    hovered_ = true;
    update();
}

void AppSelectionRow::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

void AppSelectionRow::mouseReleaseEvent(QMouseEvent* e)
{
    // Letting go outside the row cancels the click.
    if (tappable_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        Q_EMIT tapped();
}

} // namespace tallisk
