/*
 * Draws one entry of a task list: a status mark, a label and, where it applies, an owner tag and a
 * line down to the next row. The constructor settles the label's text and colour from the entry
 * and its open blockers, using static helpers that need no widget. The mark and the connector are
 * not child widgets: paintEvent() draws them in the left margin that the constructor keeps free,
 * so margin and painting share the same size constants.
 */
#include "app/dodedov_chat/cards/todo_task_row.h"
#include "platform/outside_markup.h"

#include "platform/outside_text.h"
#include "utils/agent_swarms.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

// The "blocked by" span in richText() spells out the same colour as #94A3B8, so the two need
// changing together.
constexpr QRgb kMuted = 0xFF94A3B8;
constexpr QRgb kRow = 0xFF475569;
constexpr QRgb kConnector = 0xFFDADCE0;
constexpr int kGlyph = 16;
constexpr int kGlyphTop = 1; // 0.8 of space above the mark, rounded

} // namespace

void paintTodoStatus(QPainter& p, const QRectF& box, TodoStatus status, const QColor& color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(box.width(), box.height());
    const double stroke = side * 0.1;
    const QRectF ring(box.center().x() - side / 2 + stroke, box.center().y() - side / 2 + stroke, side - 2 * stroke,
                      side - 2 * stroke);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    const QPointF c = ring.center();
    const double r = ring.width() / 2;
    if (status == TodoStatus::inProgress) {
        QPainterPath play;
        play.moveTo(c.x() - r * 0.3, c.y() - r * 0.45);
        play.lineTo(c.x() + r * 0.45, c.y());
        play.lineTo(c.x() - r * 0.3, c.y() + r * 0.45);
        play.closeSubpath();
        // The triangle is filled without an outline, whereas the tick below is stroked with the
        // ring's pen.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(play);
    } else if (status == TodoStatus::completed) {
        QPainterPath check;
        check.moveTo(c.x() - r * 0.45, c.y() + r * 0.02);
        check.lineTo(c.x() - r * 0.12, c.y() + r * 0.35);
        check.lineTo(c.x() + r * 0.48, c.y() - r * 0.3);
        p.drawPath(check);
    }
    p.restore();
}

QString TodoTaskRow::labelText(const TodoEntry& entry)
{
    // A missing or empty active form falls back to the subject, so a running task does not lose
    // its label.
    if (entry.status == TodoStatus::inProgress && entry.activeForm && !entry.activeForm->isEmpty())
        return *entry.activeForm;
    return entry.subject;
}

QColor TodoTaskRow::labelColor(const TodoEntry& entry, const QStringList& openBlockers)
{
    // Blockers mute the label even when the task is in progress.
    const bool muted = entry.status == TodoStatus::completed || !openBlockers.isEmpty();
    return QColor::fromRgba(muted ? kMuted : kRow);
}

QString TodoTaskRow::richText(const TodoEntry& entry, const QStringList& openBlockers)
{
    // The label goes through outsideMarkup() before the row's own tags are put around it; the
    // other way round, those tags would be treated as part of the text. Blockers 3 and 5 add
    // "blocked by #3, #5" after it.
    QString label = outsideMarkup(OutsideText(labelText(entry)));
    if (entry.status == TodoStatus::completed)
        label = QStringLiteral("<s>") + label + QStringLiteral("</s>");
    if (openBlockers.isEmpty())
        return label;
    QStringList ids;
    for (const QString& id : openBlockers)
        ids << QStringLiteral("#") + outsideMarkup(OutsideText(id));
    // Both values are captured by copy, so the lambda does not refer to locals of this call.
    return IComposed([label, ids]() -> QString {
        return label + QStringLiteral("<span style=\"font-size:12px; color:#94A3B8;\">&nbsp;&nbsp;") + I(QStringLiteral("blocked by")) + QStringLiteral(" ")
            + ids.join(QStringLiteral(", ")) + QStringLiteral("</span>");
    });
}

// The entry is moved into entry_, so the body has to read the member and not the parameter.
TodoTaskRow::TodoTaskRow(TodoEntry entry, QStringList openBlockers, bool hasNext, QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)), hasNext_(hasNext)
{
    setObjectName(QStringLiteral("todo-row-") + entry_.id);
    auto* l = new QHBoxLayout(this);
    // The left margin of 24 holds the 16 wide mark and a gap of 8.
    l->setContentsMargins(kGlyph + 8, 0, 0, 4);
    l->setSpacing(8);
    label_ = new QLabel(richText(entry_, openBlockers));
    label_->setTextFormat(Qt::RichText);
    label_->setWordWrap(true);
    QFont f = label_->font();
    f.setPixelSize(11);
    label_->setFont(f);
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, labelColor(entry_, openBlockers));
    label_->setPalette(pal);
    // At most three lines: a longer task name is cut rather than pushing the list down.
    label_->setMaximumHeight(3 * QFontMetrics(f).lineSpacing() + 2);
    // Never shorter than the mark, so the connector reaches the next row's mark.
    label_->setMinimumHeight(kGlyphTop + kGlyph + 1);
    // The label takes the spare width, so an owner tag keeps its own size at the right.
    l->addWidget(label_, 1);
    if (isAgentSwarmsEnabled() && entry_.owner && !entry_.owner->isEmpty()) {
        owner_ = plainLabel(QStringLiteral("@") + *entry_.owner);
        owner_->setObjectName(QStringLiteral("todo-owner"));
        owner_->setStyleSheet(QStringLiteral("QLabel#todo-owner { background: #E5E5E5; border-radius: 4px; padding: 0 4px; }"));
        l->addWidget(owner_, 0, Qt::AlignTop);
    }
}

void TodoTaskRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintTodoStatus(p, QRectF(0, kGlyphTop, kGlyph, kGlyph), entry_.status, QColor::fromRgba(kMuted));
    if (hasNext_) {
        // The line spans x 7 to 9, centred under the mark, from y 17 to the bottom. With a label
        // of at least 18 and a bottom margin of 4, a row 22 high leaves it 5 pixels.
        p.fillRect(QRectF(kGlyph / 2.0 - 1, kGlyphTop + kGlyph, 2, height() - kGlyphTop - kGlyph), QColor::fromRgba(kConnector));
    }
}

} // namespace tallisk
