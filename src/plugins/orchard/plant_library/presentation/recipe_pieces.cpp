/*
 * Provides the small widgets and digest texts that show a growing recipe: a tappable list card,
 * read-only and pressable rating stars, tinted labels, and a short preview for each recipe kind.
 * Both star widgets draw through paintStar(), and the state tags on a card come from tagsFor().
 * The card passes a tap to its callback, and the star input passes on a number without changing
 * its own value, so the owner decides what follows. recipePreview() picks the digest for one kind
 * out of a snapshot and caps its height.
 */
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"

#include "app/components/app_elided_label.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::oneDecimal;
using recipe_ui::signedInUser;
using recipe_ui::stateOf;
using recipe_ui::whole;

namespace {

// These strings go into style sheets as they are and are also parsed by QColor for the tint, so
// they need a form that both understand.
const QString kGreen = QStringLiteral("#16A34A");
const QString kAmber = QStringLiteral("#F59E0B");
const QString kBlue = QStringLiteral("#3B82F6");


// Ten points alternate between the outer radius and 0.45 of it, 36 degrees apart, which gives five
// tips and five notches. In a box 12 wide the tips lie 6 from the centre and the notches 2.7. The
// height plays no part in the radius, so the box is expected to be square.
QPainterPath starPath(const QRectF& box)
{
    QPainterPath path;
    const QPointF c = box.center();
    const double outer = box.width() / 2.0, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const double r = i % 2 == 0 ? outer : inner;
        // Painter y grows downwards, so -90 degrees puts the first tip at the top; point 1 is a
        // notch at -54 degrees and point 2 the next tip at -18.
        const double a = -M_PI / 2 + i * M_PI / 5;
        const QPointF p(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// The outline is drawn for every fill, so an empty star is just that outline. The star is inset by
// 1 to leave room for the 1.2 wide pen.
void paintStar(QPainter& p, const QRectF& box, RatingStars::Fill fill, const QColor& color)
{
    const QPainterPath star = starPath(box.adjusted(1, 1, -1, -1));
    p.setPen(QPen(color, 1.2));
    p.setBrush(Qt::NoBrush);
    if (fill == RatingStars::Fill::full) {
        p.setBrush(color);
    } else if (fill == RatingStars::Fill::half) {
        p.save();
        // The clip ends at the middle of the box, which is also the centre of the star because the
        // inset is equal on both sides. The restore() has to come before drawPath(), or the right
        // half would lose its outline.
        p.setClipRect(QRectF(box.left(), box.top(), box.width() / 2, box.height()));
        p.fillPath(star, color);
        p.restore();
    }
    p.drawPath(star);
}

} // namespace

// The colour is used twice, as given for the text and split into red, green and blue for the
// background, so it must be a string QColor can parse. #16A34A becomes rgba(22, 163, 74, 26), and
// alpha 26 of 255 is about a tenth opaque.
QLabel* recipeChip(const QString& text, const QString& color, QWidget* parent)
{
    auto* l = plainLabel(text, parent);
    l->setObjectName(QStringLiteral("recipeChip"));
    const QColor c(color);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 26); border-radius: 14px; padding: 3px 8px; font-size: 11px; font-weight: 600; }")
                         .arg(color)
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue()));
    return l;
}

// Works like recipeChip() with smaller type, tighter corners and a slightly stronger tint: alpha
// 31 of 255 is about 12 percent.
QLabel* recipeTag(const QString& text, const QString& color, QWidget* parent)
{
    auto* l = plainLabel(text, parent);
    l->setObjectName(QStringLiteral("recipeTag"));
    const QColor c(color);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 31); border-radius: 3px; padding: 1px 5px; font-size: 10px; font-weight: 600; }")
                         .arg(color)
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue()));
    return l;
}

// The results are translated texts, and the constructor compares them with the same translated
// words to pick colours, so a wording changed here must change there too. A recipe of one's own
// gets Mine only once it is published; until then it shows Draft instead.
QStringList RecipeCard::tagsFor(const RecipeMeta& meta, bool isMine)
{
    QStringList out;
    if (meta.isVerified)
        out << I(QStringLiteral("Official"));
    if (!meta.isPublished)
        out << I(QStringLiteral("Draft"));
    if (isMine && meta.isPublished)
        out << I(QStringLiteral("Mine"));
    return out;
}

// Everything shown is copied into labels here and meta is not kept, so a changed recipe needs a
// new card. The info column has the stretch and takes the spare width between the fixed cover and
// the rating.
RecipeCard::RecipeCard(const RecipeMeta& meta, RecipeKind kind, const QString& subtitle, std::function<void()> onTap, bool isMine, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap))
{
    setObjectName(QStringLiteral("RecipeCard"));
    setProperty("recipeId", meta.id);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    QLabel* cover = plainLabel(meta.coverEmoji.isEmpty() ? recipeKindEmoji(kind) : meta.coverEmoji, this);
    cover->setObjectName(QStringLiteral("recipeCover"));
    cover->setAlignment(Qt::AlignCenter);
    cover->setFixedSize(44, 44);
    cover->setStyleSheet(QStringLiteral("QLabel { background: #F1F5F9; border-radius: 10px; font-size: 22px; }"));
    row->addWidget(cover, 0, Qt::AlignTop);

    auto* info = new QVBoxLayout;
    info->setSpacing(4);
    auto* tags = new QHBoxLayout;
    tags->setSpacing(4);
    QLabel* kindChip = recipeTag(recipeKindShownLabel(kind), kGreen, this);
    // recipeTag() has already named this label recipeTag; the new name sets it apart from the
    // state tags that follow.
    kindChip->setObjectName(QStringLiteral("recipeKindChip"));
    tags->addWidget(kindChip);
    for (const QString& tag : tagsFor(meta, isMine)) {
        // Official is blue and Draft amber; the tag left over, Mine, shares the green of the kind
        // chip.
        const QString color = tag == I(QStringLiteral("Official")) ? kBlue : tag == I(QStringLiteral("Draft")) ? kAmber : kGreen;
        tags->addWidget(recipeTag(tag, color, this));
    }
    tags->addStretch();
    info->addLayout(tags);
    QLabel* title = pest_ui::label(meta.title, 14, kInk, this, true);
    title->setObjectName(QStringLiteral("recipeTitle"));
    title->setWordWrap(true);
    // Room for two wrapped lines plus 2 pixels: a line spacing of 17 gives 36. A longer title is
    // cut there.
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    info->addWidget(title);
    auto* sub = new AppElidedLabel(this);
    sub->setObjectName(QStringLiteral("recipeSubtitle"));
    QFont small = sub->font();
    small.setPixelSize(12);
    sub->setFont(small);
    sub->setTextColor(QColor(kGrey));
    sub->setText(subtitle);
    sub->setToolTip(plainToolTip(subtitle));
    info->addWidget(sub);
    QLabel* adopted = pest_ui::label(ICount(meta.adoptionCount, QStringLiteral("👥 Adopted by 1"), QStringLiteral("👥 Adopted by {count}")), 11, kGrey, this);
    adopted->setObjectName(QStringLiteral("recipeAdoption"));
    info->addWidget(adopted);
    row->addLayout(info, 1);

    // A missing average is not the same as a low one, so it is shown in words and without a count.
    if (!meta.ratingAvg) {
        QLabel* none = pest_ui::label(I(QStringLiteral("No ratings yet")), 11, kGrey, this);
        none->setObjectName(QStringLiteral("recipeRating"));
        row->addWidget(none, 0, Qt::AlignTop);
    } else {
        auto* chip = new QLabel(this);
        chip->setObjectName(QStringLiteral("recipeRating"));
        // Rich text lets one label hold two colours and sizes. Just the formatted average and the
        // count are filled in, no text from the recipe, so nothing needs escaping.
        chip->setTextFormat(Qt::RichText);
        chip->setText(QStringLiteral("<span style='color:#F59E0B'>★ <b>%1</b></span> <span style='color:#64748B; font-size:10px'>(%2)</span>")
                          .arg(oneDecimal(*meta.ratingAvg))
                          .arg(meta.ratingCount));
        chip->setStyleSheet(QStringLiteral("QLabel { background: rgba(245, 158, 11, 26); border-radius: 10px; padding: 2px 8px; font-size: 12px; }"));
        row->addWidget(chip, 0, Qt::AlignTop);
    }
}


// Acts on release, so a press can be called off by dragging off the card before letting go. Other
// buttons and an empty callback do nothing.
void RecipeCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

void RecipeCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xE2, 0xE8, 0xF0), 1));
    p.setBrush(hovered_ ? QColor(0xF8, 0xFA, 0xFC) : QColor(Qt::white));
    // The half pixel inset centres the 1 pixel pen on whole pixels, which keeps the straight edges
    // sharp and inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// paintEvent() picks the background from hovered_, so a change here or in leaveEvent() must be
// followed by update() to become visible.
void RecipeCard::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void RecipeCard::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

// Stars below the whole part are full, and the next one is half from a remainder of 0.5 upwards.
// 3.5 gives three full, one half and one empty; 4.4 gives four full and one empty; 4.7 still ends
// in a half, as nothing rounds up to a full star. Values outside 0 to 5 come out as all empty or
// all full.
QList<RatingStars::Fill> RatingStars::fills(double value)
{
    QList<Fill> out;
    for (int i = 0; i < 5; ++i) {
        if (i < std::floor(value))
            out << Fill::full;
        else if (value - i >= 0.5)
            out << Fill::half;
        else
            out << Fill::empty;
    }
    return out;
}

// The fills are worked out once, so a new value needs a new widget. The width is five stars and
// four gaps of 2: size 14 gives 78.
RatingStars::RatingStars(double value, int size, QColor color, QWidget* parent) : QWidget(parent), fills_(fills(value)), size_(size), color_(color)
{
    setObjectName(QStringLiteral("RatingStars"));
    setFixedSize(size_ * 5 + 4 * 2, size_);
}

void RatingStars::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The step of size plus 2 must match the gap counted in the constructor, or the last star
    // would no longer end at the widget's edge.
    for (int i = 0; i < fills_.size(); ++i)
        paintStar(p, QRectF(i * (size_ + 2), 0, size_, size_), fills_[i], color_);
}

namespace {

// One star of RatingStarsInput. A press does not fill it: it runs onPress_, and the owner answers
// through setFilled(). onPress_ is called unchecked, so it must not be empty.
class StarButton : public QWidget {
public:
    StarButton(int size, std::function<void()> onPress, QWidget* parent) : QWidget(parent), size_(size), onPress_(std::move(onPress))
    {
        setObjectName(QStringLiteral("ratingStar"));
        setCursor(Qt::PointingHandCursor);
        // The press area is at least 36 square even when the star is smaller; paintEvent() centres
        // the star, so size 28 leaves a margin of 4 on each side.
        setFixedSize(std::max(36, size), std::max(36, size));
    }
    void setFilled(bool filled)
    {
        filled_ = filled;
        setProperty("filled", filled);
        update();
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && isEnabled())
            onPress_();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box((width() - size_) / 2.0, (height() - size_) / 2.0, size_, size_);
        paintStar(p, box, filled_ ? RatingStars::Fill::full : RatingStars::Fill::empty, filled_ ? QColor(0xF5, 0x9E, 0x0B) : QColor(0x94, 0xA3, 0xB8));
    }

private:
    int size_;
    bool filled_ = false;
    std::function<void()> onPress_;
};

} // namespace

// A press on star i reports i + 1 and leaves value_ alone, so the stars do not move until the
// owner calls setValue(). With an empty callback, presses have no effect.
RatingStarsInput::RatingStarsInput(int value, std::function<void(int)> onChanged, int size, QWidget* parent)
    : QWidget(parent), value_(value), size_(size), onChanged_(std::move(onChanged))
{
    setObjectName(QStringLiteral("RatingStarsInput"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < 5; ++i) {
        auto* star = new StarButton(size_, [this, i] {
            if (onChanged_)
                onChanged_(i + 1);
        }, this);
        stars_ << star;
        row->addWidget(star);
    }
    refresh();
}

// Does not call onChanged_, so it may be used from inside that callback without looping. The value
// is not clamped: 0 or less empties all stars, 5 or more fills them.
void RatingStarsInput::setValue(int value)
{
    value_ = value;
    refresh();
}

void RatingStarsInput::refresh()
{
    // stars_ holds plain QWidget pointers because the header does not know StarButton; the cast
    // holds as long as the constructor adds nothing else. Value 3 fills indexes 0, 1 and 2.
    for (int i = 0; i < stars_.size(); ++i)
        static_cast<StarButton*>(stars_[i])->setFilled(i < value_);
}

// Names the first four components and leaves out the rest. The ratio is a fraction, so 0.4 is
// shown as 40%.
QString soilPreviewText(const SoilRecipe& r)
{
    QStringList parts;
    for (qsizetype i = 0; i < std::min<qsizetype>(4, r.components.size()); ++i)
        parts << r.components[i].name + QLatin1Char(' ') + whole(r.components[i].ratio * 100) + QLatin1Char('%');
    QString text = parts.join(QStringLiteral(" · "));
    if (text.isEmpty())
        return I(QStringLiteral("(no components)"));
    // The pH range needs both bounds; one alone is left out. A recipe without components has
    // already returned, so its pH is not shown.
    if (r.phMin && r.phMax)
        text += QStringLiteral("  ·  pH ") + oneDecimal(*r.phMin) + QLatin1Char('-') + oneDecimal(*r.phMax);
    return text;
}

// One line for each of the first three phases, such as a name followed by ": 3-1-2 every 14 days".
// The interval is left off when freqDays is unset.
QString feedingPreviewText(const FeedingRecipe& r)
{
    if (r.phases.isEmpty())
        return I(QStringLiteral("(no phases)"));
    // The lambda owns a copy of the phases it needs, so it does not depend on r after this
    // function returns. The same holds for the seasons in pruningPreviewText().
    return IComposed([phases = r.phases.mid(0, 3)]() -> QString {
        QStringList lines;
        for (const FeedingPhase& ph : phases) {
            QStringList npk;
            for (qint64 n : ph.npk)
                npk << QString::number(n);
            QString line = ph.name + QStringLiteral(": ") + npk.join(QLatin1Char('-'));
            if (ph.freqDays)
                line += QLatin1Char(' ') + ICount(*ph.freqDays, QStringLiteral("every day"), QStringLiteral("every {count} days"));
            lines << line;
        }
        return lines.join(QLatin1Char('\n'));
    });
}

// Joins the first three seasons on one line; months are given as numbers and the intensity as its
// stored value, each left out when absent.
QString pruningPreviewText(const PruningRecipe& r)
{
    if (r.seasons.isEmpty())
        return I(QStringLiteral("(no season plan)"));
    return IComposed([seasons = r.seasons.mid(0, 3)]() -> QString {
        QStringList parts;
        for (const PruningSeason& s : seasons) {
            QString text = s.name;
            if (!s.months.isEmpty()) {
                QStringList months;
                for (qint64 m : s.months)
                    months << QString::number(m);
                text += I(QStringLiteral("months {months}"), {{QStringLiteral("months"), months.join(QLatin1Char(','))}});
            }
            // The space parts the months from the intensity. Without an intensity it is left
            // dangling, and trimmed() takes it off.
            text += QLatin1Char(' ');
            if (s.intensity)
                text += QStringLiteral("· ") + pruneIntensityDbValue(*s.intensity);
            parts << text.trimmed();
        }
        return parts.join(QStringLiteral(" · "));
    });
}

// Each part appears when its data is there, and the pot sizes need both diameters. A 24 month
// cycle, pots of 12 and 15 and two triggers give "Every 24 months · 12→15 cm · 2 triggers".
QString repotPreviewText(const RepotRecipe& r)
{
    QStringList parts;
    if (r.cycleMonths)
        parts << ICount(*r.cycleMonths, QStringLiteral("Every month"), QStringLiteral("Every {count} months"));
    if (r.fromPotDiameterCm && r.toPotDiameterCm)
        parts << whole(*r.fromPotDiameterCm) + QStringLiteral("→") + whole(*r.toPotDiameterCm) + QStringLiteral(" cm");
    if (!r.triggers.isEmpty())
        parts << ICount(r.triggers.size(), QStringLiteral("1 trigger"), QStringLiteral("{count} triggers"));
    return parts.isEmpty() ? I(QStringLiteral("(repot as needed)")) : IJoined(parts, QStringLiteral(" · "));
}

// The digests return a placeholder for a recipe without content, so null means that the snapshot
// holds no recipe of this kind. Callers must check for it or know that the recipe is there.
QLabel* recipePreview(const SelectedRecipesSnapshot& snapshot, RecipeKind kind, QWidget* parent)
{
    std::optional<QString> text;
    // Feeding raises this to 3 because its digest has up to three lines of its own; the other
    // digests are one line that may wrap. With a font height of 16 the cap is 45 for two lines and
    // 68 for three.
    int lines = 2;
    switch (kind) {
    case RecipeKind::soil:
        if (snapshot.soil)
            text = soilPreviewText(*snapshot.soil);
        break;
    case RecipeKind::feeding:
        if (snapshot.feeding)
            text = feedingPreviewText(*snapshot.feeding);
        lines = 3;
        break;
    case RecipeKind::pruning:
        if (snapshot.pruning)
            text = pruningPreviewText(*snapshot.pruning);
        break;
    case RecipeKind::repot:
        if (snapshot.repot)
            text = repotPreviewText(*snapshot.repot);
        break;
    }
    if (!text)
        return nullptr;
    QLabel* l = pest_ui::label(*text, 12, kGrey, parent);
    l->setObjectName(QStringLiteral("recipePreview"));
    l->setWordWrap(true);
    l->setToolTip(plainToolTip(*text));
    // At most that many lines of 1.4 line height; what does not fit is cut.
    l->setMaximumHeight(int(std::ceil(l->fontMetrics().height() * 1.4 * lines)));
    return l;
}

} // namespace tallisk
