/*
 * Draws a warning bar over the top of a child widget and slides it in and out with the network
 * status. One animated value from 0 to 1 says how far the bar is out. sync() turns a status change
 * into the animation's direction, each new value calls place(), which derives the bar's position
 * and visibility, and the bar's painting reads the same value as its opacity.
 */
#include "app/network/network_banner.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/shown_texts_language.h"
#include "app/network/network_status.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

namespace tallisk {

namespace {

QString bannerText(NetworkStatus s)
{
    switch (s) {
    case NetworkStatus::offline: return I(QStringLiteral("The network connection is down; some features are unavailable"));
    case NetworkStatus::reconnecting: return I(QStringLiteral("The network is unstable, reconnecting…"));
    case NetworkStatus::online: break;
    }
    return {};
}

class BannerBar : public QWidget {
public:
    BannerBar(QWidget* parent, const QVariantAnimation* anim) : QWidget(parent), anim_(anim)
    {
        // The kept text is handed over by reference to the member, so a language change can
        // rewrite it and repaint without a network event.
        followKeptTexts(this, [this](const auto& follow) { follow(text); }, [this] { update(); });
    }
    QString text;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double t = anim_->currentValue().toDouble();
        if (t <= 0)
            return;
        QPainter p(this);
        p.setOpacity(t);
        p.fillRect(rect(), AppColors::color(AppColors::warningAmber));
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        const QFontMetrics fm(f);
        // Room for the 16 px glyph, the 8 px gap and 24 px of side margin: a 120 px bar leaves 72
        // px for text.
        const int maxText = std::max(0, width() - 16 - 8 - 24);
        const QString shown = fm.elidedText(text, Qt::ElideRight, maxText);
        const int w = 16 + 8 + fm.horizontalAdvance(shown);
        const int x = (width() - w) / 2;
        paintAppGlyph(p, QRectF(x, (height() - 16) / 2.0, 16, 16), AppGlyph::warningTriangle, Qt::white);
        p.setPen(Qt::white);
        p.drawText(QRect(x + 24, 0, w - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }

private:
    const QVariantAnimation* anim_;
};

} // namespace

NetworkBanner::NetworkBanner(NetworkStatusNotifier* status, QWidget* child, QWidget* parent)
    : QWidget(parent), status_(status), child_(child), anim_(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("networkBanner"));
    child_->setParent(this);
    anim_->setDuration(kAnimationMs);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    bar_ = new BannerBar(this, anim_);
    bar_->setObjectName(QStringLiteral("networkBannerBar"));
    connect(anim_, &QVariantAnimation::valueChanged, this, [this] { place(); });
    connect(anim_, &QVariantAnimation::finished, this, [this] { place(); });
    if (status_)
        connect(status_, &NotifierBase::changed, this, [this] { sync(); });
    // Shown at once when the page opens while offline.
    const bool down = status_ && status_->state() != NetworkStatus::online;
    // Moving the time without starting the animation puts the value at an end, so the sync() below
    // finds nothing left to run.
    anim_->setCurrentTime(down ? kAnimationMs : 0);
    sync();
}

double NetworkBanner::shown() const
{
    return anim_->currentValue().toDouble();
}

QString NetworkBanner::text() const
{
    // The cast holds because the constructor makes bar_ a BannerBar, a type known only in this
    // source file.
    return static_cast<BannerBar*>(bar_)->text;
}

void NetworkBanner::sync()
{
    const NetworkStatus s = status_ ? status_->state() : NetworkStatus::online;
    const bool show = s != NetworkStatus::online;
    // Going online keeps the old text, so the bar still shows its message while it slides out.
    if (show)
        static_cast<BannerBar*>(bar_)->text = bannerText(s);
    const auto dir = show ? QAbstractAnimation::Forward : QAbstractAnimation::Backward;
    if (anim_->direction() != dir || anim_->state() != QAbstractAnimation::Running) {
        const bool atEnd = show ? shown() >= 1 : shown() <= 0;
        // A running animation that is turned round goes on from its current position, so the bar
        // does not jump.
        anim_->setDirection(dir);
        if (!atEnd && anim_->state() != QAbstractAnimation::Running)
            anim_->start();
    }
    bar_->setAttribute(Qt::WA_TransparentForMouseEvents, !show);
    place();
}

void NetworkBanner::place()
{
    child_->setGeometry(rect());
    const double t = shown();
    // Halfway, at t = 0.5, the bar stands at y = -16 and shows its lower half.
    bar_->setGeometry(0, int(-kHeight * (1 - t)), width(), kHeight);
    bar_->setVisible(t > 0);
    bar_->raise();
    // Going from reconnecting to offline changes the text but not the geometry, so the repaint has
    // to be requested.
    bar_->update();
}

void NetworkBanner::resizeEvent(QResizeEvent*)
{
    place();
}

} // namespace tallisk
