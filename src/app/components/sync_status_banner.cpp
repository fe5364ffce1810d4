/*
 * Lays a banner over the top of a child widget while data is waiting to sync, but only after a
 * delay, so that short syncs show nothing. setSyncState() stores the state and calls rebuild(),
 * which starts the timer; onDelayElapsed() sets visible_ and calls rebuild() again to show the
 * card. Leaving or entering the foreground drops the timer and hides the card, and the stored
 * state lets the delay start afresh on return.
 */
#include "app/components/sync_status_banner.h"

#include "app/components/app_elided_label.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_text_style.h"
#include "app/components/spinner_glyph.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

constexpr QRgb kBannerBackground = 0xFF1E293B;
constexpr QRgb kEmerald = 0xFF10B981;

class BannerCard : public QWidget {
public:
    explicit BannerCard(QWidget* parent) : QWidget(parent), spin_(new SpinnerAnimation(this))
    {
        spin_->setActive(true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect()).adjusted(12, 8, -12, -12);
        // Builds a soft shadow from six stacked rectangles, the largest first. Alpha grows from 2
        // at i = 6 to 17 at i = 1, and the overlaps add up towards the card.
        for (int i = 6; i > 0; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, int(0.2 * 255 / 6 * (7 - i) / 3)));
            p.drawRoundedRect(card.translated(0, 4).adjusted(-i, -i, i, i), 10 + i, 10 + i);
        }
        p.setBrush(QColor::fromRgba(kBannerBackground));
        p.drawRoundedRect(card, 10, 10);
        paintCircularSpinner(p, QRectF(card.left() + 14, card.center().y() - 8, 16, 16), 2, QColor::fromRgba(kEmerald),
                             spin_->phase());
    }

private:
    SpinnerAnimation* spin_;
};

} // namespace

SyncStatusBanner::SyncStatusBanner(QWidget* child, QWidget* parent) : QWidget(parent), child_(child)
{
    child_->setParent(this);
    banner_ = new BannerCard(this);
    auto* row = new QHBoxLayout(banner_);
    // Must match what BannerCard paints: card edge 12, inset 14, spinner 16 and gap 10 put the
    // text at x = 52, right of the spinner that ends at 42.
    row->setContentsMargins(12 + 14 + 16 + 10, 8 + 10, 12 + 14, 12 + 10);
    text_ = new AppElidedLabel(banner_);
    text_->setFont(AppTextStyle{.size = 13, .weight = 500}.font());
    text_->setTextColor(Qt::white);
    row->addWidget(text_);
    banner_->hide();
    // Counted as in the foreground until the application says otherwise.
    resumed_ = true;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &SyncStatusBanner::setApplicationState);
}

QStringList SyncStatusBanner::pendingLabels(const GlobalSyncState& state)
{
    // The order here is the order of the labels. A domain missing from this table neither appears
    // in the text nor brings up the banner, because rebuild() asks only for these labels.
    static const std::pair<SyncDomain, const char*> shown[] = {
        {SyncDomain::friendChat, I18N_NOOP("Friend messages")}, {SyncDomain::dodedovChat, I18N_NOOP("AI conversations")},
        {SyncDomain::dictionary, I18N_NOOP("Dictionary entries")}, {SyncDomain::memory, I18N_NOOP("Memories")},
        {SyncDomain::generic, I18N_NOOP("Records")},
    };
    QStringList labels;
    for (const auto& [domain, label] : shown)
        if (const DomainSyncStatus s = state.statusOf(domain); s.queued || s.inFlight)
            labels.append(I(QString::fromUtf8(label)));
    return labels;
}

QString SyncStatusBanner::bannerText() const
{
    return I(QStringLiteral("Syncing data…  {what}"), {{QStringLiteral("what"), pendingLabels(state_).join(QStringLiteral(" · "))}});
}

void SyncStatusBanner::setSyncState(const GlobalSyncState& state)
{
    state_ = state;
    rebuild();
}

void SyncStatusBanner::rebuild()
{
    // With nothing pending the timer goes as well, so the next sync waits the full delay again.
    if (pendingLabels(state_).isEmpty()) {
        stopDelay();
        visible_ = false;
    } else if (resumed_ && !timer_) {
        startDelay();
    }
    const bool show = visible_ && resumed_;
    if (show) {
        // Cut to the label's width when painted, after the layout has placed it.
        text_->setText(bannerText());
    }
    banner_->setVisible(show);
    if (show)
        banner_->raise();
}

void SyncStatusBanner::startDelay()
{
    // Overwrites timer_, so callers must make sure it is null first: rebuild() checks it and
    // setApplicationState() calls stopDelay().
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &SyncStatusBanner::onDelayElapsed);
    timer_->start(delayMs);
}

void SyncStatusBanner::stopDelay()
{
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        // Null is what tells rebuild() that a new delay may start.
        timer_ = nullptr;
    }
}

void SyncStatusBanner::onDelayElapsed()
{
    // The fired timer stays until the pending list empties or the lifecycle changes.
    if (resumed_ && !pendingLabels(state_).isEmpty()) {
        visible_ = true;
        rebuild();
    }
}

void SyncStatusBanner::setApplicationState(Qt::ApplicationState state)
{
    resumed_ = state == Qt::ApplicationActive;
    // Runs for each reported state, so even a repeated active state hides the banner and restarts
    // the delay.
    stopDelay();
    visible_ = false;
    if (resumed_ && !pendingLabels(state_).isEmpty())
        startDelay();
    rebuild();
}

void SyncStatusBanner::resizeEvent(QResizeEvent*)
{
    child_->setGeometry(rect());
    // The child keeps the full area and the banner covers its top 60 pixels: margins of 8 and 12
    // around a card of 40, which holds a text line of 20 between paddings of 10.
    banner_->setGeometry(0, 0, width(), 8 + 10 + 20 + 10 + 12);
}

} // namespace tallisk
