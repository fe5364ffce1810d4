/*
 * Builds the action bars under chat messages, together with the status capsules and short texts
 * that go with them. TurnEndActions and makeUserMessageActions() put a message widget and a bar
 * into a HoverRevealBar, whose enter and leave events run one opacity animation. Both kinds of bar
 * carry a copy button that goes through copyText(), where secrets are removed. For a user bubble,
 * isRewindableMessage() decides whether there is a bar at all.
 */
#include "app/dodedov_chat/turn_actions.h"
#include "platform/outside_text.h"
#include "app/components/shown_texts_language.h"

#include "app/components/app_colors.h"
#include "app/components/app_text_style.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "types/message.h"

#include <QtCore/QLocale>
#include <QtCore/QVariantAnimation>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

using namespace AppColors;

namespace {

AppTextStyle pillStyle()
{
    return AppTextStyle{.size = 12, .lineHeight = 1.2, .color = color(slate)};
}

// Inserts commas from the right, so earlier positions stay valid: 1234567 becomes 1234,567 and
// then 1,234,567. The sign is added last so that it is not counted as a digit.
QString withThousands(qint64 n)
{
    QString digits = QString::number(std::abs(n));
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u',');
    return n < 0 ? u'-' + digits : digits;
}

QWidget* barRow(QWidget* parent)
{
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(0);
    return bar;
}

} // namespace

QString formatElapsed(std::chrono::milliseconds duration)
{
    const qint64 ms = duration.count();
    // These are totals, not remainders, hence the % 60 below. For 3720000 ms, s is 3720, m is 62
    // and h is 1, which gives "1h 02m".
    const qint64 s = ms / 1000, m = s / 60, h = m / 60;
    if (ms < 1000)
        return QStringLiteral("<1s");
    if (s < 60) {
        // Below ten seconds one decimal is kept: 4200 ms gives "4.2s", while 37400 ms gives "37s".
        const double secs = ms / 1000.0;
        return QString::number(secs, 'f', secs < 10 ? 1 : 0) + u's';
    }
    if (m < 60)
        return QStringLiteral("%1m %2s").arg(m).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1h %2m").arg(h).arg(m % 60, 2, 10, QLatin1Char('0'));
}

QString formatTokenBudget(qint64 tokens, qint64 limit, qint64 nudges)
{
    // With 5 of 200 the share is 2.5 and llround makes it 3%. A limit of 0 with no negative count
    // takes the other branch, so nothing is divided by zero.
    QString text = tokens < limit ? QStringLiteral("%1 / %2 (%3%)")
                                        .arg(withThousands(tokens), withThousands(limit))
                                        .arg(std::llround(double(tokens) * 100.0 / double(limit)))
                                  : QStringLiteral("%1 used (%2 min)").arg(withThousands(tokens), withThousands(limit));
    if (nudges >= 1)
        text += QStringLiteral(" · %1 %2").arg(nudges).arg(nudges == 1 ? QStringLiteral("nudge") : QStringLiteral("nudges"));
    return text;
}

bool isRewindableMessage(const UserMessage& m)
{
    if (m.toolCallId || m.isMeta || m.isVisibleInTranscriptOnly || m.isCompactSummary)
        return false;
    // A marker counts wherever it stands in the text. "<local-command" has no closing bracket, so
    // it matches every tag that begins this way.
    for (const char* marker : {"<local-command", "<bash-stdout>", "<bash-stderr>", "<task-notification>"})
        if (m.text.contains(QLatin1String(marker)))
            return false;
    return !m.text.trimmed().isEmpty();
}

void copyText(const QString& text)
{
    // What lands on the clipboard may be pasted anywhere: the secrets the application holds stay.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(redactSecretsForSharing(text));
}

TurnStatusPill::TurnStatusPill(CardMark icon, const QString& label, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(shownPlainText(label))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    // The width is derived from label_, so the fixed size has to be taken again here; a repaint
    // alone would squeeze a longer label into the old width.
    followKeptTexts(this, [this](const auto& follow) { follow(label_); }, [this] {
        setFixedSize(sizeHint());
        update();
    });
}

QSize TurnStatusPill::sizeHint() const
{
    const QFontMetrics fm(pillStyle().font());
    const int h = std::max(12, pillStyle().lineBoxHeight()) + 4 + 2;
    // From left to right: padding 8, icon 12, gap 4, text, padding 8, and 2 for the borders.
    // paintEvent() relies on the same numbers, with the icon at 9 and the text at 25, so change
    // them together.
    return {8 + 12 + 4 + fm.horizontalAdvance(label_) + 8 + 2, h};
}

void TurnStatusPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 wide pen on pixel centres, which keeps the outline sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(color(hairline), 1));
    p.setBrush(color(white));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    CardMarkView::paintMark(p, QRectF(9, (height() - 12) / 2.0, 12, 12), icon_, color(slate));
    p.setFont(pillStyle().font());
    p.setPen(color(slate));
    p.drawText(QRectF(9 + 12 + 4, 0, width() - 25, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
}

HoverRevealBar::HoverRevealBar(QWidget* child, QWidget* bar, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), bar_(bar)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A right-aligned child keeps its own width at the right edge; otherwise it gets no alignment
    // and fills the column.
    column->addWidget(child, 0, alignment == Qt::AlignRight ? Qt::Alignment(Qt::AlignRight) : Qt::Alignment());
    column->addWidget(bar, 0, alignment);
    opacity_ = new QGraphicsOpacityEffect(bar);
    opacity_->setOpacity(0);
    bar->setGraphicsEffect(opacity_);
    // An opacity of 0 does not stop clicks, so the unseen buttons must be made transparent to the
    // mouse as well.
    bar->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(120);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { opacity_->setOpacity(v.toDouble()); });
    setAttribute(Qt::WA_Hover);
}

// Clicks are switched at once, not at the end of the fade. The animation starts from the present
// opacity, so a pointer that leaves at 0.4 fades from 0.4 to 0 without a jump.
void HoverRevealBar::reveal(bool on)
{
    hovered_ = on;
    bar_->setAttribute(Qt::WA_TransparentForMouseEvents, !on);
    fade_->stop();
    fade_->setStartValue(opacity_->opacity());
    fade_->setEndValue(on ? 1.0 : 0.0);
    fade_->start();
}

void HoverRevealBar::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    reveal(true);
}

void HoverRevealBar::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    reveal(false);
}

namespace {

// The bar is made without a parent because it is an argument to the base constructor, before the
// wrapper exists; the wrapper's layout then adopts it.
QWidget* turnEndBar(const QString& text, const QList<TurnPill>& pills)
{
    QWidget* bar = barRow(nullptr);
    auto* row = static_cast<QHBoxLayout*>(bar->layout());
    auto* copy = new CardGlyphButton(CardMark::copy, QString(), [text] { copyText(text); }, bar);
    copy->setObjectName(QStringLiteral("copy"));
    row->addWidget(copy);
    // Each pill brings a gap of 4, so this makes the first one stand 12 from the copy button and
    // the later ones 4 apart.
    if (!pills.isEmpty())
        row->addSpacing(12 - 4);
    for (const TurnPill& pill : pills) {
        row->addSpacing(4);
        row->addWidget(new TurnStatusPill(pill.icon, pill.label, bar));
    }
    row->addStretch();
    return bar;
}

} // namespace

TurnEndActions::TurnEndActions(QWidget* child, const QString& text, const QList<TurnPill>& pills, QWidget* parent)
    : HoverRevealBar(child, turnEndBar(text, pills), Qt::AlignLeft, parent)
{
}

// A message that cannot be rewound to gets its bubble back unwrapped, so it has no copy button
// either. The wrapper returned otherwise has no parent, and the caller has to place it.
QWidget* makeUserMessageActions(QWidget* bubble, const QString& text, const MessagePtr& message,
                                const std::function<void(const MessagePtr&)>& onRewind)
{
    const auto* user = messageAs<UserMessage>(message);
    if (!user || !isRewindableMessage(*user))
        return bubble;
    QWidget* bar = barRow(nullptr);
    auto* row = static_cast<QHBoxLayout*>(bar->layout());
    row->addStretch();
    auto* copy = new CardGlyphButton(CardMark::copy, QString(), [text] { copyText(text); }, bar);
    copy->setObjectName(QStringLiteral("copy"));
    row->addWidget(copy);
    // The captured shared pointer keeps the message alive as long as the button can be clicked.
    // With an empty onRewind the click does nothing.
    auto* rewind = new CardGlyphButton(CardMark::rewind, QString(), [onRewind, message] {
        if (onRewind)
            onRewind(message);
    }, bar);
    rewind->setObjectName(QStringLiteral("rewind"));
    row->addWidget(rewind);
    return new HoverRevealBar(bubble, bar, Qt::AlignRight);
}

} // namespace tallisk
