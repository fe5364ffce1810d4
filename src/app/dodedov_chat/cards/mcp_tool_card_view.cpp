/*
 * Draws one tool call as a header row, a progress box and a result box, of which the progress box
 * shows while the call runs and the result box once it has ended and the card is open. The
 * constructor builds the fixed widgets once; rebuild() then brings them in line with the running,
 * hover and expanded flags and the reporter's current entry. Progress signals reach rebuild()
 * through a limiter of one draw per frame, and a one-second timer keeps the elapsed time moving.
 * setCall() moves the card from running to finished and has buildResult() make the result's labels
 * anew.
 */
#include "app/dodedov_chat/cards/mcp_tool_card_view.h"

#include "app/components/app_colors.h"
#include "app/components/app_label.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {
// About 60 draws a second. The frame timer and the check in progressChanged() share this value and
// must agree.
constexpr int kFrameMs = 16;
} // namespace

QString mcpElapsedText(qint64 seconds)
{
    // A clock set back can put the start after now; the label then stays at "0s". There is no hour
    // step, so 3725 seconds give "62m 5s".
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 60)
        return QStringLiteral("%1s").arg(seconds);
    return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

QString mcpProgressCounter(double value)
{
    // QString::number(double) keeps six significant digits, so 1234567 would read "1.23457e+06";
    // whole numbers go through an integer instead. The 1e15 bound keeps the cast within range and
    // the value exact. Infinity and NaN fail the first test and take the line below.
    if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value);
}

// The first rule that fits wins: a requested cancel, then a percentage, then the elapsed time when
// no value was reported, then the bare value.
QString mcpProgressLabel(const std::optional<McpToolProgress>& progress, const std::optional<QDateTime>& startedAt, const QDateTime& now)
{
    if (progress && progress->cancelRequested)
        return I(QStringLiteral("Cancelling…"));
    // Adding 0.5 before floor rounds halves up: 1 of 200 is 0.5, which becomes 1%.
    if (progress)
        if (const std::optional<double> ratio = progress->ratio())
            return QStringLiteral("%1%").arg(qint64(std::floor(*ratio * 100 + 0.5)));
    // An entry that holds no value yet counts like no entry at all. Without a start time there is
    // nothing to measure from, and the label is empty.
    if (!progress || !progress->progress)
        return startedAt ? mcpElapsedText(startedAt->secsTo(now)) : QString();
    return I(QStringLiteral("Processing… {progress}"), {{QStringLiteral("progress"), mcpProgressCounter(*progress->progress)}});
}

namespace {

// Taps and hovers of the header row.
class HeaderRow : public QWidget {
public:
    std::function<void()> onTap;
    std::function<void(bool)> onHover;

protected:
    void enterEvent(QEnterEvent*) override
    {
        if (onHover)
            onHover(true);
    }
    void leaveEvent(QEvent*) override
    {
        if (onHover)
            onHover(false);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Qt sends the release to the widget that got the press, even when the pointer has left
        // it. The position check lets a user drag off the row to take the press back.
        if (rect().contains(e->position().toPoint()) && onTap)
            onTap();
    }
};

// The plain format keeps tags in a tool's output visible as text instead of being rendered.
QLabel* greyText(const QString& text)
{
    QLabel* l = appLabel(text, 12, AppColors::color(AppColors::muted));
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

// A new card counts as running until setCall(false, …). The reporter is not owned and may go
// first: it is held in a QPointer, which turns null, and each use checks for that.
McpToolCardView::McpToolCardView(QString toolUseId, QString header, McpProgressReporter* reporter, bool startsExpanded, QWidget* parent)
    : QWidget(parent), toolUseId_(std::move(toolUseId)), reporter_(reporter), expanded_(startsExpanded)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    auto* head = new HeaderRow;
    headerRow_ = head;
    auto* headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(8, 6, 8, 6);
    headLayout->setSpacing(6);
    glyph_ = appLabel(QString(), 12, AppColors::color(AppColors::slate));
    headLayout->addWidget(glyph_);
    headLayout->addWidget(appLabel(header, 13, AppColors::color(AppColors::ink), QFont::Medium), 1);
    headLayout->addSpacing(20);
    chevron_ = appLabel(QString(), 12, AppColors::color(AppColors::muted));
    // The fixed width keeps the header from shifting when the arrow comes and goes with the
    // pointer.
    chevron_->setFixedWidth(14);
    headLayout->addWidget(chevron_);
    head->setCursor(Qt::PointingHandCursor);
    head->onTap = [this] { toggleExpanded(); };
    head->onHover = [this](bool on) {
        hovered_ = on;
        rebuild();
    };
    col->addWidget(head);

    progressBox_ = new QWidget;
    auto* progressCol = new QVBoxLayout(progressBox_);
    progressCol->setContentsMargins(8, 0, 8, 6);
    auto* barRow = new QHBoxLayout();
    bar_ = new QProgressBar;
    bar_->setFixedHeight(3);
    bar_->setTextVisible(false);
    barRow->addWidget(bar_, 1);
    label_ = appLabel(QString(), 12, AppColors::color(AppColors::slate));
    barRow->addWidget(label_);
    auto* cancel = new QToolButton;
    cancel->setText(QStringLiteral("×"));
    cancel->setAutoRaise(true);
    cancel->setAccessibleName(I(QStringLiteral("Cancel")));
    // cancel() comes before the redraw so that rebuild() finds the request in the reporter's
    // entry. A frame still waiting is dropped, since this draw already shows the newest state. The
    // lambda uses frame_, which is created further down but before any click can arrive.
    connect(cancel, &QToolButton::clicked, this, [this] {
        if (reporter_)
            reporter_->cancel(toolUseId_);
        // The user's own press shows at once.
        frame_->stop();
        rebuild();
    });
    cancel_ = cancel;
    barRow->addWidget(cancel);
    progressCol->addLayout(barRow);
    message_ = appLabel(QString(), 12, AppColors::color(AppColors::muted));
    message_->setTextFormat(Qt::PlainText);
    progressCol->addWidget(message_);
    col->addWidget(progressBox_);

    resultBox_ = new QWidget;
    resultLayout_ = new QVBoxLayout(resultBox_);
    resultLayout_->setContentsMargins(8, 0, 8, 6);
    resultLayout_->setSpacing(4);
    col->addWidget(resultBox_);

    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &McpToolCardView::rebuild);
    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setInterval(kFrameMs);
    connect(frame_, &QTimer::timeout, this, &McpToolCardView::rebuild);
    // The card subscribes first and draws after, so the first draw also picks up an entry that
    // existed before the card.
    followProgress();
    rebuild();
}

void McpToolCardView::followProgress()
{
    // Testing the link stops a second setCall(true, …) from connecting twice, which would handle
    // each change twice.
    if (running_ && reporter_ && !progressLink_) {
        progressLink_ = connect(reporter_, &McpProgressReporter::entryChanged, this, [this](const QString& id) {
            if (id == toolUseId_)
                progressChanged();
        });
    } else if (!running_ && progressLink_) {
        // The handle is reset so that a call set running again can connect anew. The waiting frame
        // goes too, as a finished card has no progress to draw.
        disconnect(progressLink_);
        progressLink_ = {};
        frame_->stop();
    }
}

void McpToolCardView::progressChanged()
{
    // A server may report thousands of times a second: the first change draws at once, the
    // rest of that frame together once it is over.
    if (frame_->isActive())
        return;
    // With a draw at 0 ms, a change at 5 ms starts the timer and the card draws at about 21 ms.
    // Changes in between return early, yet none of the final state is lost, because rebuild()
    // reads the entry as it is then.
    if (lastDrawn_.isValid() && lastDrawn_.elapsed() < kFrameMs)
        frame_->start();
    else
        rebuild();
}

McpToolCardView::~McpToolCardView() { ticker_->stop(); }

void McpToolCardView::setCall(bool running, std::optional<ToolCardResult> result)
{
    // The order matters: followProgress() reads running_, buildResult() reads result_, and
    // rebuild() decides on the result box from the texts buildResult() leaves behind.
    running_ = running;
    result_ = std::move(result);
    followProgress();
    buildResult();
    rebuild();
}

void McpToolCardView::toggleExpanded()
{
    expanded_ = !expanded_;
    rebuild();
}

// Result labels are made here and not in rebuild(), so a timer tick or a hover never lays out a
// long text again.
void McpToolCardView::buildResult()
{
    // takeAt() hands the item over to the caller, and deleting a layout item does not delete its
    // widget, so both are deleted.
    while (QLayoutItem* item = resultLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Cleared before the early return, or a call without a result would keep the texts of the one
    // before.
    warning_.clear();
    summary_.clear();
    body_.clear();
    if (!result_)
        return;
    if (const std::optional<QString> warning = mcpLargeResponseWarning(*result_)) {
        warning_ = *warning;
        QLabel* w = appLabel(QStringLiteral("⚠ ") + warning_, 12, AppColors::color(AppColors::warningAmber));
        w->setWordWrap(true);
        resultLayout_->addWidget(w);
    }
    summary_ = result_->summary.value_or(QString());
    body_ = result_->detail.value_or(QString());
    if (!summary_.isEmpty())
        resultLayout_->addWidget(greyText(summary_));
    if (!body_.isEmpty())
        resultLayout_->addWidget(new ScrollableResultBody(greyText(body_), result_->maxBodyHeight.value_or(200), false));
}

void McpToolCardView::rebuild()
{
    lastDrawn_.start();
    const std::optional<McpToolProgress> progress = reporter_ ? reporter_->entry(toolUseId_) : std::nullopt;
    // One ticker while the call runs, none after.
    if (running_ && !ticker_->isActive())
        ticker_->start();
    else if (!running_)
        ticker_->stop();
    // Set once and then kept, so later ticks measure from the same start. The reporter's time is
    // preferred: a card created late still shows how long the call has really run.
    if (running_ && !startedAt_)
        startedAt_ = progress ? progress->startedAt : QDateTime::currentDateTimeUtc();

    setPlainText(glyph_, running_ ? QStringLiteral("◌") : QStringLiteral("⧉"));
    // An open card shows the up arrow at all times; a folded one shows the down arrow under the
    // pointer only.
    setPlainText(chevron_, hovered_ || expanded_ ? (expanded_ ? QStringLiteral("⌃") : QStringLiteral("⌄")) : QString());

    progressBox_->setVisible(running_);
    if (running_) {
        const bool cancelling = progress && progress->cancelRequested;
        const std::optional<double> ratio = progress ? progress->ratio() : std::nullopt;
        // A ratio of 0.754 sets the bar to 754 of 1000, finer than the label's percent. With no
        // ratio, or while cancelling, the range 0 to 0 makes Qt show a busy bar.
        if (ratio && !cancelling) {
            bar_->setRange(0, 1000);
            bar_->setValue(int(std::lround(*ratio * 1000)));
        } else {
            bar_->setRange(0, 0);
        }
        setPlainText(label_, mcpProgressLabel(progress, startedAt_, QDateTime::currentDateTimeUtc()));
        cancel_->setEnabled(!cancelling);
        QPalette pal = cancel_->palette();
        pal.setColor(QPalette::ButtonText, AppColors::color(cancelling ? AppColors::muted : AppColors::danger));
        cancel_->setPalette(pal);
        const QString message = progress ? progress->message.value_or(QString()) : QString();
        shownMessage_ = message;
        // Two lines at most, cut with an ellipsis; the server wrote it.
        const int width = std::max(80, progressBox_->width() - 16);
        // simplified() turns line breaks into spaces, so the cut works on one run of text. The 16
        // is the box's side margins: a box 360 wide leaves 344, and two lines make 688 pixels. The
        // floor of 80 covers a box not laid out yet.
        const QString cut = message_->fontMetrics().elidedText(displayText(OutsideText(message.simplified())), Qt::ElideRight, width * 2);
        message_->setWordWrap(true);
        setPlainText(message_, cut);
        message_->setVisible(!message.isEmpty());
    }
    resultBox_->setVisible(!running_ && expanded_ && result_ && (!summary_.isEmpty() || !body_.isEmpty() || !warning_.isEmpty()));
}

bool McpToolCardView::tickerRunning() const { return ticker_->isActive(); }
QString McpToolCardView::progressLabelText() const { return label_->text(); }
// isVisibleTo(this) ignores whether the card itself is on screen, so these getters also work for a
// card never shown.
QString McpToolCardView::messageText() const { return message_->isVisibleTo(this) ? message_->text() : QString(); }
bool McpToolCardView::barIndeterminate() const { return bar_->maximum() == 0; }
// A bar at 754 gives 75; a busy bar has no percentage and gives -1.
int McpToolCardView::barPercent() const { return bar_->maximum() == 0 ? -1 : int(std::lround(bar_->value() / 10.0)); }
bool McpToolCardView::cancelEnabled() const { return cancel_->isEnabled(); }
QWidget* McpToolCardView::cancelButton() const { return cancel_; }
QString McpToolCardView::warningText() const { return resultBox_->isVisibleTo(this) ? warning_ : QString(); }
QString McpToolCardView::summaryText() const { return resultBox_->isVisibleTo(this) ? summary_ : QString(); }
QString McpToolCardView::bodyText() const { return resultBox_->isVisibleTo(this) ? body_ : QString(); }

} // namespace tallisk
