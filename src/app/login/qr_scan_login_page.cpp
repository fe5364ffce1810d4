/*
 * Scans the QR code on a computer's screen and, after the user agrees, confirms that computer's
 * sign-in for this account. The scanner reports codes to onDetect(), which takes the first, stops
 * camera and scan line and spawns handle(). That looks the challenge up, asks through confirm()
 * and then confirms it and closes the page, or shows a message and scans again after a pause.
 * busy_ marks a code being handled, while paused_ keeps the camera off when the application
 * becomes active meanwhile. The overlay paints from the page's animation and from qrScanWindow().
 */
#include "app/login/qr_scan_login_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "platform/qr_scanner.h"
#include "services/auth/login_challenge_service.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QString invalidCodeText()
{
    return I(QStringLiteral("No valid sign-in QR code was recognized."));
}

QString staleCodeText()
{
    return I(QStringLiteral("The QR code has expired. Refresh it on the computer and try again."));
}

// The mask with its window and corner marks, the moving scan line and the hint under the window.
class ScanOverlay : public QWidget {
public:
    // The animation belongs to the page; the overlay just reads its value when painting.
    explicit ScanOverlay(QVariantAnimation* scanline, QWidget* parent) : QWidget(parent), scanline_(scanline)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Each step repaints the band around the window and not the whole mask, which doesn't
        // change while the line moves.
        connect(scanline, &QVariantAnimation::valueChanged, this, [this] { update(scanLineBand()); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF win = qrScanWindow(size());
        QPainterPath mask;
        mask.addRect(QRectF(rect()));
        QPainterPath hole;
        hole.addRoundedRect(win, 14, 14);
        // Cutting the rounded window out of the full rectangle leaves the camera picture clear
        // inside it and darkened by 55% elsewhere.
        p.fillPath(mask.subtracted(hole), QColor(0, 0, 0, int(255 * 0.55)));

        QPen corner(Qt::white, 4, Qt::SolidLine, Qt::RoundCap);
        p.setPen(corner);
        const double len = 26;
        p.drawLine(win.topLeft(), win.topLeft() + QPointF(len, 0));
        p.drawLine(win.topLeft(), win.topLeft() + QPointF(0, len));
        p.drawLine(win.topRight(), win.topRight() + QPointF(-len, 0));
        p.drawLine(win.topRight(), win.topRight() + QPointF(0, len));
        p.drawLine(win.bottomLeft(), win.bottomLeft() + QPointF(len, 0));
        p.drawLine(win.bottomLeft(), win.bottomLeft() + QPointF(0, -len));
        p.drawLine(win.bottomRight(), win.bottomRight() + QPointF(-len, 0));
        p.drawLine(win.bottomRight(), win.bottomRight() + QPointF(0, -len));

        const double v = scanline_->currentValue().toDouble();
        // The value runs from 0 at the top edge to 1 at the bottom. At 0.5 in a window 264 px
        // high, the 3 px bar starts 130.5 px down, centred on the middle.
        const QRectF bar(win.left() + 8, win.top() + win.height() * v - 1.5, win.width() - 16, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(AppColors::color(AppColors::primaryGreen));
        p.drawRoundedRect(bar, 1.5, 1.5);

        QFont f = font();
        f.setPixelSize(14);
        p.setFont(f);
        p.setPen(Qt::white);
        const QFontMetricsF fm(f);
        p.drawText(QRectF(0, win.bottom() + 24, width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop,
                   I(QStringLiteral("Aim at the sign-in QR code on the computer screen")));
    }

private:
    QRect scanLineBand() const
    {
        const QRectF win = qrScanWindow(size());
        // Spans the full height of the window, so the line's old place is cleared along with
        // drawing the new one. The extra 4 px take in the half of the bar that sticks out at
        // either end.
        return win.adjusted(0, -4, 0, 4).toAlignedRect();
    }
    QVariantAnimation* scanline_;
};

QLabel* whiteText(const QString& text, int px)
{
    auto* l = plainLabel(text);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(pal);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace

// Shared by painting and repainting, so both agree on the place. An area of 600 × 600 gives a side
// of 396, with its left edge at 102 and its top at 66.
QRectF qrScanWindow(const QSizeF& area)
{
    const double side = 0.66 * std::min(area.width(), area.height());
    return {area.width() / 2 - side / 2, area.height() * 0.44 - side / 2, side, side};
}

QrScanLoginPage::QrScanLoginPage(StateContainer& container, QWidget* parent)
    : QWidget(parent), service_(container.read(loginChallengeServiceProvider)), scanner_(createQrCodeScanner()),
      scanline_(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("qrScanLoginPage"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);

    // Forwards and backwards without end.
    scanline_->setDuration(2 * kScanlineMs);
    // One loop holds both directions: down in the first half, up in the second. The duration is
    // therefore twice kScanlineMs, and a quarter of the way through the line is in the middle.
    scanline_->setKeyValueAt(0, 0.0);
    scanline_->setKeyValueAt(0.5, 1.0);
    scanline_->setKeyValueAt(1, 0.0);
    scanline_->setLoopCount(-1);

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* title = whiteText(I(QStringLiteral("Scan to Sign In")), 17);
    title->setFixedHeight(48);
    col->addWidget(title);

    auto* area = new QWidget;
    auto* stack = new QStackedLayout(area);
    // Keeps all layers visible at once; the default mode would show the camera picture or the
    // overlay, but not one above the other.
    stack->setStackingMode(QStackedLayout::StackAll);
    col->addWidget(area, 1);

    cameraError_ = new QWidget;
    auto* ec = new QVBoxLayout(cameraError_);
    ec->setAlignment(Qt::AlignCenter);
    ec->addWidget(whiteText(I(QStringLiteral("The camera is not available. Check the camera permission and try again.")), 14));
    auto* retry = new AppActionButton(I(QStringLiteral("Reopen the Camera")), AppActionKind::secondary);
    retry->setObjectName(QStringLiteral("retryCamera"));
    retry->onPressed([this] { retryCamera(); });
    ec->addWidget(retry, 0, Qt::AlignHCenter);
    cameraError_->hide();

    // A scanner may have no picture to show; the overlay then lies on the black background.
    if (QWidget* preview = scanner_->preview())
        stack->addWidget(preview);
    overlay_ = new ScanOverlay(scanline_, nullptr);
    stack->addWidget(overlay_);
    stack->addWidget(cameraError_);
    cameraError_->raise();

    connect(scanner_.get(), &QrCodeScanner::detected, this, [this](const QList<std::optional<QString>>& codes) { onDetect(codes); });
    // The panel stays up through a retry until the scanner reports started, which is what clears
    // cameraFailed_.
    connect(scanner_.get(), &QrCodeScanner::failed, this, [this] {
        cameraFailed_ = true;
        cameraError_->show();
        cameraError_->raise();
    });
    connect(scanner_.get(), &QrCodeScanner::started, this, [this] {
        cameraFailed_ = false;
        cameraError_->hide();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        // The camera is given up whenever the application leaves the foreground. On return it
        // stays off while a code is being handled; resumeScan() starts it again when that is over.
        if (s == Qt::ApplicationSuspended || s == Qt::ApplicationInactive || s == Qt::ApplicationHidden)
            stopCamera();
        else if (s == Qt::ApplicationActive && !paused_)
            startCamera();
    });

    scanline_->start();
    // Last, because a scanner may emit started or failed from within start(), and the connections
    // above have to exist by then.
    startCamera();
}

QrScanLoginPage::~QrScanLoginPage()
{
    stopCamera();
}

double QrScanLoginPage::scanlineValue() const
{
    return scanline_->currentValue().toDouble();
}

bool QrScanLoginPage::scanlineRunning() const
{
    return scanline_->state() == QAbstractAnimation::Running;
}

void QrScanLoginPage::startCamera()
{
    // An exception from the scanner stops here, as this runs in the constructor and in signal
    // handlers. The error panel hangs on the failed signal, not on a throw.
    try {
        scanner_->start();
    } catch (...) {
    }
}

void QrScanLoginPage::stopCamera()
{
    // Also called by the destructor, where an escaping exception would end the program.
    try {
        scanner_->stop();
    } catch (...) {
    }
}

void QrScanLoginPage::retryCamera()
{
    stopCamera();
    startCamera();
}

void QrScanLoginPage::resumeScan()
{
    // busy_ is left to the caller: until it is cleared, onDetect() goes on dropping codes even
    // though the camera is running.
    paused_ = false;
    scanline_->start();
    startCamera();
}

void QrScanLoginPage::onDetect(const QList<std::optional<QString>>& codes)
{
    // Just the first code of a report counts; if that one has no text, the whole report is
    // dropped.
    if (busy_ || paused_ || codes.isEmpty() || !codes.first())
        return;
    const QString text = codes.first()->trimmed();
    if (text.isEmpty())
        return;
    // Set before anything else, so that a code reported while the camera is stopping is ignored.
    busy_ = true;
    // The scan sound and the haptic tick belong to a device with a speaker asset and a motor;
    // the stop of the line and the camera is the feedback here.
    scanline_->pause();
    stopCamera();
    paused_ = true;
    scope_.spawn([this, text] { return handle(text); }, "QR scan");
}

// The id is taken by value because the coroutine uses it again after suspending, when the caller's
// string is gone.
Task<void> QrScanLoginPage::handle(QString challengeId)
{
    co_await scope_.enter();
    std::shared_ptr<LoginChallengeService> service = service_;
    std::optional<QString> failure;
    try {
        const LoginChallenge challenge = co_await service->getChallenge(challengeId);
        // Covers a challenge that was already confirmed as well as one that ran out; neither may
        // be offered to the user.
        if (!challenge.isPending()) {
            failure = staleCodeText();
        } else {
            const bool yes = co_await confirm(challenge.deviceName.value_or(I(QStringLiteral("Unknown device"))));
            if (!yes) {
                resumeScan();
                busy_ = false;
                co_return;
            }
            co_await service->confirmChallenge(challengeId);
            AppToast::info(this, I(QStringLiteral("Authorized. Finish signing in on the computer.")));
            // Cleared before close(), which may take this page away; nothing of the page is
            // touched after that call.
            busy_ = false;
            close();
            co_return;
        }
    } catch (const CancelledError&) {
        // Caught ahead of the general handler, or the end of the page would be reported as an
        // invalid code.
        throw;
    } catch (const LoginChallengeException& e) {
        failure = e.message;
    } catch (...) {
        failure = invalidCodeText();
    }
    // The handlers above just record the message, because C++ does not allow co_await inside a
    // catch block.
    if (failure) {
        auto rescan = toastThenRescan(*failure);
        co_await std::move(rescan);
    }
    busy_ = false;
}

Task<void> QrScanLoginPage::toastThenRescan(QString message)
{
    co_await scope_.enter();
    AppToast::info(this, message);
    // The camera stays off while the message is up. Without the pause, a bad code still in view
    // would be read again at once and raise the same message over and over.
    co_await sleepFor(kRescanDelayMs);
    resumeScan();
}

Task<bool> QrScanLoginPage::confirm(QString deviceName)
{
    co_await scope_.enter();
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setSpacing(12);
    col->addWidget(new AppGlyphView(AppGlyph::laptop, 40, AppColors::color(AppColors::primaryGreen)), 0, Qt::AlignHCenter);
    auto* title = plainLabel(I(QStringLiteral("Sign-In Confirmation")));
    QFont f = title->font();
    f.setPixelSize(17);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto* text = plainLabel(I(QStringLiteral("Allow “{device}” to sign in to your account?"), {{QStringLiteral("device"), deviceName}}));
    // The name is whatever the other computer gave when it made the challenge, so any markup in it
    // is shown as typed.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    auto* yes = new AppActionButton(I(QStringLiteral("Confirm Sign-In")), AppActionKind::primary);
    yes->setObjectName(QStringLiteral("confirmLogin"));
    yes->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    col->addWidget(yes);
    auto* no = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text);
    no->setObjectName(QStringLiteral("cancelLogin"));
    col->addWidget(no, 0, Qt::AlignHCenter);
    AppDialogShell::Options o;
    o.body = body;
    o.width = 320;
    auto* route = new AppDialogRoute(window(), new AppDialogShell(o));
    route->setObjectName(QStringLiteral("qrConfirmDialog"));
    // The button's answer travels as the argument of the closed signal, and that is what resumes
    // this coroutine.
    yes->onPressed([route] { route->close(true); });
    no->onPressed([route] { route->close(false); });

    // The handlers capture copies, so these copies and the local one must stand for the same
    // pending answer.
    Completer<bool> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v.toBool()); });
    // A dialog destroyed without being closed, for instance along with its window, counts as a no;
    // otherwise the coroutine would wait for ever. After a normal close this fires too, and the
    // earlier answer has to stand.
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(false); });
    const bool answer = co_await done.future();
    co_return answer;
}

void QrScanLoginPage::close()
{
    // Acts just when this page is the router's current one, since popping would otherwise remove
    // some other page. With nothing to go back to, it opens the start route instead.
    if (AppRouter* router = rootNavigator(); router && router->currentPage() == this) {
        if (router->canPop())
            router->pop();
        else
            router->go(QStringLiteral("/"));
    }
}

} // namespace tallisk
