/*
 * Signs this computer in by showing a challenge id as a QR code and polling the backend until
 * another device confirms it. start() clears the old code and spawns create(), which fetches a
 * challenge, encodes its id and starts the timer. Timer ticks spawn readOnce(), which can end in
 * expiry, in a session exchange or, after repeated failures, in a fresh start. state_ decides what
 * is painted, whether a click restarts and whether a late answer still counts. The tasks run in
 * scope_, which is cancelled when the backend client is destroyed.
 */
#include "app/login/qr_login_view.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_label.h"
#include "app/components/spinner_glyph.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_client.h"
#include "services/auth/login_challenge_service.h"
#include "utils/delay_timer.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QSysInfo>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QLabel* label(const QString& text, int px, QRgb color, QFont::Weight weight = QFont::Normal)
{
    QLabel* l = appLabel(text, px, AppColors::color(color), weight);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace

QString QrLoginView::deviceName()
{
#ifdef Q_OS_WIN
    const QString system = QStringLiteral("Windows");
#else
    // The kernel type is lower case, so "linux" becomes "Linux (host)". The emptiness check
    // matters because system[0] needs a first character.
    QString system = QSysInfo::kernelType();
    if (!system.isEmpty())
        system[0] = system[0].toUpper();
#endif
    return system + QStringLiteral(" (") + QSysInfo::machineHostName() + u')';
}

QrLoginView::QrLoginView(StateContainer& container, QWidget* parent)
    : QWidget(parent), service_(container.read(loginChallengeServiceProvider)), timer_(new DelayTimer(this)),
      spinner_(new SpinnerAnimation(this))
{
    setObjectName(QStringLiteral("qrLoginView"));
    setFixedSize(kSide, kSide);
    timer_->setInterval(kPollMs);
    connect(timer_, &DelayTimer::timeout, this, [this] { poll(); });
    // The view may outlive the application's backend client (a page kept past its app): with
    // the client gone there is nothing to poll or exchange.
    if (QObject* client = container.read(supabaseClientProvider)) {
        // The state is left as it was, so a code on screen stays there. clientGone_ is what keeps
        // a later click, retry or queued start() from spawning new work.
        connect(client, &QObject::destroyed, this, [this] {
            timer_->stop();
            scope_.cancel();
            clientGone_ = true;
        });
    }

    // The two failure states: icon, title, message and a way to start over.
    failure_ = new QWidget(this);
    // Covers the whole square above the painted content, and is shown in the two failure states
    // alone.
    failure_->setGeometry(rect());
    auto* col = new QVBoxLayout(failure_);
    col->setAlignment(Qt::AlignCenter);
    col->setSpacing(6);
    col->addWidget(new AppGlyphView(AppGlyph::cloudOff, 36, AppColors::color(AppColors::muted)), 0, Qt::AlignHCenter);
    failureTitle_ = label(QString(), 14, AppColors::ink, QFont::DemiBold);
    failureText_ = label(QString(), 12, AppColors::slate);
    failureText_->setWordWrap(true);
    col->addWidget(failureTitle_);
    col->addWidget(failureText_);
    auto* retry = new AppActionButton(I(QStringLiteral("Scan Again")), AppActionKind::text);
    retry->setObjectName(QStringLiteral("qrRetry"));
    retry->onPressed([this] { start(); });
    col->addWidget(retry, 0, Qt::AlignHCenter);
    failure_->hide();

    // Queued, so the first request begins from the event loop, after the constructor has returned
    // and the caller has had the chance to place and show the view.
    QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
}

QrLoginView::~QrLoginView() = default;

bool QrLoginView::polling() const
{
    return timer_->isActive();
}

// Brings spinner, failure panel, cursor and painting in line with the new state. Change state_
// through here, or they drift apart.
void QrLoginView::setState(QrState s)
{
    state_ = s;
    spinner_->setActive(s == QrState::loading || s == QrState::exchanging);
    const bool failed = s == QrState::error || s == QrState::exchangeError;
    if (failed) {
        setPlainText(failureTitle_, s == QrState::error ? I(QStringLiteral("Could not create the QR code")) : I(QStringLiteral("Sign-in failed")));
        setPlainText(failureText_, s == QrState::error ? I(QStringLiteral("Check the network and try again."))
                                                  : I(QStringLiteral("The QR code was not authorized. Scan it again.")));
    }
    failure_->setVisible(failed);
    setCursor(s == QrState::expired ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void QrLoginView::start()
{
    // A start already under way wins: a second call before create() has finished makes no second
    // challenge.
    if (starting_ || clientGone_)
        return;
    starting_ = true;
    timer_->stop();
    failures_ = 0;
    // An empty id equals no QString, so answers still in flight for the old code fail the
    // comparison in readOnce() and are dropped.
    challengeId_.reset();
    code_ = {};
    setState(QrState::loading);
    scope_.spawn([this] { return create(); }, "QR challenge");
}

Task<void> QrLoginView::create()
{
    co_await scope_.enter();
    // The local copy keeps the service alive for as long as this coroutine is suspended in it.
    std::shared_ptr<LoginChallengeService> service = service_;
    try {
        const QString id = co_await service->createChallenge(deviceName());
        challengeId_ = id;
        code_ = encodeQr(id);
        setState(QrState::waiting);
        // Polling begins once there is an id to ask for. After a failure the timer stays stopped,
        // and the retry button is the way on.
        timer_->start();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setState(QrState::error);
    }
    starting_ = false;
}

void QrLoginView::poll()
{
    if (!challengeId_ || clientGone_)
        return;
    // Ticks do not wait for each other; an answer for an old code or a finished state is dropped.
    const QString id = *challengeId_;
    scope_.spawn([this, id] { return readOnce(id); }, "QR challenge poll");
}

Task<void> QrLoginView::readOnce(QString id)
{
    co_await scope_.enter();
    std::shared_ptr<LoginChallengeService> service = service_;
    LoginChallenge challenge;
    try {
        challenge = co_await service->getChallenge(id);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // A failure that belongs to a replaced code, or arrives after the state has moved on, must
        // not count against the current code.
        if (challengeId_ != id || state_ != QrState::waiting)
            co_return;
        // With a limit of 5, four failures in a row keep the code and the fifth replaces it. One
        // good answer in between sets the count back to 0.
        if (++failures_ >= kMaxFailedPolls)
            start();
        co_return;
    }
    if (challengeId_ != id || state_ != QrState::waiting)
        co_return;
    failures_ = 0;
    if (challenge.isExpired()) {
        timer_->stop();
        setState(QrState::expired);
        co_return;
    }
    if (!challenge.isConfirmed() || !challenge.hashedToken)
        co_return;
    // Both steps come before the await. Another poll may still be in flight with the same
    // confirmed answer; it finds the state no longer waiting and returns, so the token is
    // exchanged once.
    timer_->stop();
    setState(QrState::exchanging);
    try {
        // On success the state stays exchanging, with the spinner over the dimmed code, because
        // this view never moves on by itself.
        co_await service->exchangeSession(*challenge.hashedToken);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setState(QrState::exchangeError);
    }
}

void QrLoginView::mousePressEvent(QMouseEvent* e)
{
    // start() leaves the expired state at once, so the second of two quick clicks does nothing
    // here.
    if (state_ == QrState::expired && e->button() == Qt::LeftButton)
        start();
    QWidget::mousePressEvent(e);
}

void QrLoginView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    double codeOpacity = 1;
    switch (state_) {
    case QrState::waiting: break;
    case QrState::exchanging: codeOpacity = 0.3; break;
    case QrState::expired: codeOpacity = 0.18; break;
    // Loading and both failure states skip the code altogether.
    default: codeOpacity = 0; break;
    }
    if (codeOpacity > 0) {
        p.setOpacity(codeOpacity);
        paintQr(p, code_, box, kMargin);
        // Back to full opacity, or the spinner and the texts would be as faint as the code.
        p.setOpacity(1);
    }
    if (state_ == QrState::loading || state_ == QrState::exchanging) {
        const QRectF s(box.center().x() - 12, box.center().y() - 12, 24, 24);
        paintCircularSpinner(p, s, 2.5, AppColors::color(AppColors::primaryGreen), spinner_->phase());
    }
    if (state_ == QrState::expired) {
        paintAppGlyph(p, QRectF(box.center().x() - 16, box.center().y() - 40, 32, 32), AppGlyph::refresh,
                      AppColors::color(AppColors::ink));
        QFont f = font();
        f.setPixelSize(14);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(AppColors::color(AppColors::ink));
        p.drawText(QRectF(0, box.center().y() - 2, box.width(), 22), Qt::AlignCenter, I(QStringLiteral("QR code expired")));
        f.setPixelSize(12);
        f.setWeight(QFont::Normal);
        p.setFont(f);
        p.setPen(AppColors::color(AppColors::slate));
        p.drawText(QRectF(0, box.center().y() + 22, box.width(), 18), Qt::AlignCenter, I(QStringLiteral("Click to refresh")));
    }
}

} // namespace tallisk
