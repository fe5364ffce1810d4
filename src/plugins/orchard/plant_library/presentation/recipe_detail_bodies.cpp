/*
 * Builds the widgets for the part of a recipe that differs by kind, and the row for a single
 * rating. recipeKindBody() picks the branch by the type held in the variant, opens a card with
 * section() and fills the column it gets back with rows from the small helpers. Lists inside a
 * recipe pass through shownParts, and addMoreNote() or joinedParts() then tells about the rest.
 * The functions keep no state, and the widgets they make belong to the parent passed in. The text
 * functions between the helpers and the body make plain strings and create no widgets.
 */
#include "app/components/shown_parts.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::oneDecimal;
using recipe_ui::signedInUser;
using recipe_ui::stateOf;
using recipe_ui::whole;

namespace {



// The shortest text of a real that reads back the same; a whole number keeps ".0".
QString shortestReal(double v)
{
    QString text = QString::number(v, 'g', 17);
    // Tries the fewest digits first and stops at the first text that converts back to the same
    // number. For 2.5, one digit gives a different number and two give "2.5". Seventeen
    // significant digits are enough to restore any finite double, so the loop needs no more.
    for (int precision = 1; precision <= 17; ++precision) {
        const QString candidate = QString::number(v, 'g', precision);
        if (candidate.toDouble() == v) {
            text = candidate;
            break;
        }
    }
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// Returns the card and hands its column back through content, with the heading already in it, so
// callers just append. The pointer is written without a check and must not be null.
QWidget* section(const QString& title, QWidget* parent, QVBoxLayout** content)
{
    QWidget* card = pest_ui::card(parent);
    card->setProperty("sectionTitle", title);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(6);
    QLabel* heading = pest_ui::label(title, 15, kInk, card, true);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    column->addWidget(heading);
    *content = column;
    return card;
}

// One name and value line with an optional small note below the value. The texts are shortened
// here by shownPartText, so callers pass them as they are. A missing or empty note adds no label,
// which avoids a blank gap.
QWidget* kvRow(const QString& label, const QString& value, const std::optional<QString>& note, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("kvRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    QLabel* l = pest_ui::label(shownPartText(label), 13, kGrey, row);
    // The fixed width lines the values up from row to row; a longer name wraps inside it.
    l->setFixedWidth(96);
    l->setWordWrap(true);
    line->addWidget(l, 0, Qt::AlignTop);
    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    QLabel* v = pest_ui::label(shownPartText(value), 13, kInk, row);
    v->setObjectName(QStringLiteral("kvValue"));
    right->addWidget(v);
    if (note && !note->isEmpty()) {
        QLabel* n = pest_ui::label(shownPartText(*note), 11, kGrey, row);
        n->setObjectName(QStringLiteral("kvNote"));
        n->setWordWrap(true);
        right->addWidget(n);
    }
    line->addLayout(right, 1);
    return row;
}

// Unlike kvRow(), this shows both texts uncut and sets no width for the label. It is meant for
// short texts built by the code, not for free text out of a recipe.
QWidget* inlineRow(const QString& label, const QString& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("inlineRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    line->addWidget(pest_ui::label(label, 12, kGrey, row));
    QLabel* v = pest_ui::label(value, 13, kInk, row);
    v->setObjectName(QStringLiteral("inlineValue"));
    v->setWordWrap(true);
    line->addWidget(v, 1);
    return row;
}

QWidget* divider(QWidget* parent)
{
    auto* d = new QWidget(parent);
    d->setFixedHeight(1);
    // The line has no paint code of its own. Its colour is the style sheet's background, which
    // this attribute tells Qt to draw.
    d->setAttribute(Qt::WA_StyledBackground);
    d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
    return d;
}

QWidget* caption(const QString& text, QWidget* parent)
{
    QLabel* l = pest_ui::label(text, 13, kInk, parent, true);
    l->setObjectName(QStringLiteral("bodyCaption"));
    return l;
}

// For free text from a recipe: it is shortened by shownPartText first and then wraps. Text that
// must appear whole should not go through here.
QWidget* plainLine(const QString& text, QWidget* parent, const QString& color = kInk, int px = 13)
{
    QLabel* l = pest_ui::label(shownPartText(text), px, color, parent);
    l->setObjectName(QStringLiteral("bodyLine"));
    l->setWordWrap(true);
    return l;
}

// The note under a list of parts that shownParts cut short.
void addMoreNote(QVBoxLayout* column, qsizetype total, QWidget* parent)
{
    // The total is the length of the full list, not of the part shown. An empty text means there
    // is nothing to add, and then no label is made.
    if (const QString more = moreShownPartsText(total); !more.isEmpty())
        column->addWidget(plainLine(more, parent, kGrey, 12));
}

// A season's goals or techniques as one line: its first parts only.
QString joinedParts(const QStringList& parts)
{
    QStringList shown(shownParts(parts).begin(), shownParts(parts).end());
    // The note is added as one more item, so it follows the last part after the same separator.
    if (const QString more = moreShownPartsText(parts.size()); !more.isEmpty())
        shown << more;
    return IJoined(shown, I(QStringLiteral(", "), {}, QStringLiteral("list separator")));
}

// The NPK chip is there for every phase, while interval, dose and notes appear only if set.
// feedingPhaseChipsText() repeats the rules for the chips as text, so a change to one belongs in
// the other too.
QWidget* feedingPhaseRow(const FeedingPhase& phase, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("feedingPhaseRow"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(4);
    column->addWidget(pest_ui::label(shownPartText(phase.name), 13, kInk, box, true));
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    QStringList npk;
    for (qint64 n : phase.npk)
        npk << QString::number(n);
    // Only a list of exactly three numbers is shown: 10, 5, 5 gives "NPK 10-5-5", while 10, 5
    // gives "NPK —", as it would be unclear which number is missing.
    chips->addWidget(recipeChip(QStringLiteral("NPK ") + (phase.npk.size() == 3 ? npk.join(QLatin1Char('-')) : QStringLiteral("—")), QStringLiteral("#16A34A"), box));
    if (phase.freqDays)
        chips->addWidget(recipeChip(ICount(*phase.freqDays, QStringLiteral("Every day"), QStringLiteral("Every {count} days")), QStringLiteral("#3B82F6"), box));
    if (phase.doseG)
        chips->addWidget(recipeChip(oneDecimal(*phase.doseG) + QStringLiteral(" g"), QStringLiteral("#475569"), box));
    chips->addStretch();
    column->addLayout(chips);
    if (phase.notes && !phase.notes->isEmpty())
        column->addWidget(plainLine(*phase.notes, box, kGrey, 11));
    return box;
}

} // namespace

// Two different limits give a range, such as "6.5-7.2". Equal limits, or only one that is set,
// give a single number, and none gives a dash.
QString soilPhRangeText(std::optional<double> phMin, std::optional<double> phMax)
{
    if (!phMin && !phMax)
        return QStringLiteral("—");
    if (phMin && phMax && *phMin != *phMax)
        return oneDecimal(*phMin) + QLatin1Char('-') + oneDecimal(*phMax);
    // At least one limit is set here because of the first check, so when phMin is missing phMax
    // can be dereferenced.
    return oneDecimal(phMin ? *phMin : *phMax);
}

// Value and notes are added only if set: type "roots" with value 2.5 and notes "check yearly"
// gives "· roots (2.5) — check yearly". The text is returned in full; recipeKindBody() has
// plainLine() shorten it.
QString repotTriggerText(const RepotTrigger& trigger)
{
    QString text = QStringLiteral("· ") + trigger.type;
    if (trigger.value)
        text += QStringLiteral(" (") + shortestReal(*trigger.value) + QLatin1Char(')');
    if (trigger.notes)
        text += QStringLiteral(" — ") + *trigger.notes;
    return text;
}

// The chips of a feeding phase as one string, by the same rules as feedingPhaseRow(). In English,
// NPK 10, 5, 5 every 7 days with a dose of 2.5 gives "NPK 10-5-5|Every 7 days|2.5 g".
QString feedingPhaseChipsText(const FeedingPhase& phase)
{
    QStringList npk;
    for (qint64 n : phase.npk)
        npk << QString::number(n);
    QStringList out{QStringLiteral("NPK ") + (phase.npk.size() == 3 ? npk.join(QLatin1Char('-')) : QStringLiteral("—"))};
    if (phase.freqDays)
        out << ICount(*phase.freqDays, QStringLiteral("Every day"), QStringLiteral("Every {count} days"));
    if (phase.doseG)
        out << oneDecimal(*phase.doseG) + QStringLiteral(" g");
    return IJoined(out, QLatin1Char('|'));
}

// Each branch makes one card and returns it; the caller has to place it in a layout. column is
// null until section() sets it, so a new branch must call section() before it adds rows.
QWidget* recipeKindBody(const AnyRecipe& recipe, QWidget* parent)
{
    QVBoxLayout* column = nullptr;
    if (const auto* soil = std::get_if<SoilRecipe>(&recipe)) {
        QWidget* card = section(I(QStringLiteral("Soil mix")), parent, &column);
        // The ratio is stored as a fraction and shown in percent: 0.25 becomes "25%".
        for (const SoilComponent& c : shownParts(soil->components))
            column->addWidget(kvRow(c.name, whole(c.ratio * 100) + QLatin1Char('%'), c.notes, card));
        addMoreNote(column, soil->components.size(), card);
        column->addWidget(divider(card));
        column->addWidget(inlineRow(QStringLiteral("pH"), soilPhRangeText(soil->phMin, soil->phMax), card));
        // The check is whether a level is set, not whether it differs from zero, so a level of 0
        // shows as "0/5" and only a missing one as a dash.
        column->addWidget(inlineRow(I(QStringLiteral("Drainage")), soil->drainageLevel ? QString::number(*soil->drainageLevel) + QStringLiteral("/5") : QStringLiteral("—"), card));
        column->addWidget(inlineRow(I(QStringLiteral("Organic friendly")), soil->organicFriendly ? I(QStringLiteral("Yes")) : I(QStringLiteral("No")), card));
        return card;
    }
    if (const auto* feeding = std::get_if<FeedingRecipe>(&recipe)) {
        QWidget* card = section(I(QStringLiteral("Feeding phases")), parent, &column);
        for (const FeedingPhase& phase : shownParts(feeding->phases))
            column->addWidget(feedingPhaseRow(phase, card));
        addMoreNote(column, feeding->phases.size(), card);
        // Without a cycle length the row is left out altogether, together with the space above it,
        // whereas the foliar line below is a yes or no and is always there.
        if (feeding->totalCycleDays) {
            column->addSpacing(6);
            column->addWidget(inlineRow(I(QStringLiteral("Cycle")), ICount(*feeding->totalCycleDays, QStringLiteral("1 day"), QStringLiteral("{count} days")), card));
        }
        column->addWidget(inlineRow(I(QStringLiteral("Foliar spray")), feeding->foliarSpray ? I(QStringLiteral("Yes")) : I(QStringLiteral("No")), card));
        return card;
    }
    if (const auto* pruning = std::get_if<PruningRecipe>(&recipe)) {
        QWidget* card = section(I(QStringLiteral("Seasonal pruning")), parent, &column);
        for (const PruningSeason& s : shownParts(pruning->seasons)) {
            auto* block = new QWidget(card);
            block->setObjectName(QStringLiteral("pruningSeason"));
            auto* lines = new QVBoxLayout(block);
            lines->setContentsMargins(0, 4, 0, 4);
            lines->setSpacing(3);
            auto* head = new QHBoxLayout;
            head->addWidget(pest_ui::label(shownPartText(s.name), 13, kInk, block, true));
            if (!s.months.isEmpty()) {
                // A year has twelve months; a longer list only repeats them.
                QLabel* m = pest_ui::label(IComposed([numbers = s.months.mid(0, 12)]() -> QString {
                                               // The locale is read inside the lambda, so the names
                                               // follow the language in force when it runs. It
                                               // works on its own copy of the numbers.
                                               QStringList months;
                                               // monthName() counts from 1, so 3 and 4 give "Mar /
                                               // Apr" in English. For a number outside 1 to 12 it
                                               // returns an empty name.
                                               for (qint64 n : numbers)
                                                   months << QLocale(I18n::locale()).monthName(int(n), QLocale::ShortFormat);
                                               return months.join(QStringLiteral(" / "));
                                           }),
                                           11, kGrey, block);
                m->setObjectName(QStringLiteral("seasonMonths"));
                head->addWidget(m);
            }
            head->addStretch();
            if (s.intensity)
                head->addWidget(recipeChip(pruneIntensityShownLabel(*s.intensity), QStringLiteral("#F59E0B"), block));
            lines->addLayout(head);
            // An empty list adds no line, so a bare "Goals:" never appears; the same goes for the
            // techniques.
            if (!s.goals.isEmpty())
                lines->addWidget(plainLine(I(QStringLiteral("Goals: {goals}"), {{QStringLiteral("goals"), joinedParts(s.goals)}}), block));
            if (!s.techniques.isEmpty())
                lines->addWidget(plainLine(I(QStringLiteral("Techniques: {techniques}"), {{QStringLiteral("techniques"), joinedParts(s.techniques)}}), block));
            column->addWidget(block);
        }
        addMoreNote(column, pruning->seasons.size(), card);
        return card;
    }
    // The last type needs no test, but std::get throws if the variant holds something else, so a
    // further kind must be handled above.
    const auto& repot = std::get<RepotRecipe>(recipe);
    QWidget* card = section(I(QStringLiteral("Repotting procedure")), parent, &column);
    if (repot.cycleMonths)
        column->addWidget(inlineRow(I(QStringLiteral("Cycle")), ICount(*repot.cycleMonths, QStringLiteral("Every month"), QStringLiteral("Every {count} months")), card));
    // Needs both diameters, as half of "12 → 16 cm" would say little. With only one of them set
    // the row is dropped.
    if (repot.fromPotDiameterCm && repot.toPotDiameterCm)
        column->addWidget(inlineRow(I(QStringLiteral("Pot size")), whole(*repot.fromPotDiameterCm) + QStringLiteral(" → ") + whole(*repot.toPotDiameterCm) + QStringLiteral(" cm"), card));
    column->addSpacing(6);
    // Caption, lines, note and spacing all stand inside the check, so a recipe without triggers
    // shows no empty heading.
    if (!repot.triggers.isEmpty()) {
        column->addWidget(caption(I(QStringLiteral("Triggers")), card));
        for (const RepotTrigger& t : shownParts(repot.triggers))
            column->addWidget(plainLine(repotTriggerText(t), card));
        addMoreNote(column, repot.triggers.size(), card);
        column->addSpacing(6);
    }
    if (!repot.procedureSteps.isEmpty()) {
        column->addWidget(caption(I(QStringLiteral("Steps")), card));
        for (const RepotStep& step : shownParts(repot.procedureSteps)) {
            // The row is created without a parent and comes under the column by addLayout(). Its
            // labels belong to the card from the start.
            auto* row = new QHBoxLayout;
            // This is the step's own number, not its place in the loop. Steps are shown in the
            // order they are stored and are not sorted by that number.
            QLabel* order = pest_ui::label(QString::number(step.order) + QLatin1Char('.'), 13, kGrey, card);
            order->setFixedWidth(28);
            row->addWidget(order, 0, Qt::AlignTop);
            // Action and notes are joined before plainLine() shortens them, so both count towards
            // one limit.
            row->addWidget(plainLine(step.action + (step.notes ? QStringLiteral(" — ") + *step.notes : QString()), card), 1);
            column->addLayout(row);
        }
        addMoreNote(column, repot.procedureSteps.size(), card);
    }
    return card;
}

// One rating: stars and date on a line, with the review below. The author is shown only as a
// general "User", since the row does not use an identity.
QWidget* recipeRatingRow(const RecipeRating& rating, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("ratingRow"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(3);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(new RatingStars(double(rating.rating), 14, QColor(0xF5, 0x9E, 0x0B), box));
    line->addWidget(pest_ui::label(I(QStringLiteral("User")), 12, kGrey, box));
    line->addStretch();
    // The time is converted before it is cut to a day, so the viewer's own calendar counts: 23:30
    // UTC shows as the following day for someone two hours ahead.
    QLabel* date = pest_ui::label(rating.createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")), 11, kGrey, box);
    date->setObjectName(QStringLiteral("ratingDate"));
    line->addWidget(date);
    column->addLayout(line);
    // A rating may come without a review, and then the row ends with the line of stars. The review
    // is shown whole and wraps; it does not pass through shownPartText as the recipe's own texts
    // do.
    if (rating.reviewText && !rating.reviewText->isEmpty()) {
        QLabel* review = pest_ui::label(*rating.reviewText, 13, kInk, box);
        review->setObjectName(QStringLiteral("ratingReview"));
        review->setWordWrap(true);
        column->addWidget(review);
    }
    return box;
}

} // namespace tallisk
