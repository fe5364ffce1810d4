/*
 * Drives both ends of the QR sign-in against a local test backend: the square on the computer and
 * the scan page on the phone. The square is checked by rendering it and reading the picture back
 * with ZXing, so drawing and encoding are tested together. Its polls run on manual time and fire
 * when a test advances the timers, while network answers are awaited in real time through
 * waitUntil(). For the scan page a fake scanner takes the camera's place and reports whatever code
 * the test hands it.
 */
#include "app/login/qr_login_view.h"

#include "app/components/app_action_button.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "app/login/qr_scan_login_page.h"
#include "app/router/app_routes.h"
#include "app/components/app_toast.h"
#include "app/components/app_dialog_shell.h"
#include "platform/qr_scanner.h"
#include "services/auth/login_challenge_service.h"
#include "tests/support/account_fixture.h"
#include "utils/delay_timer.h"

#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

// Has to stand before the include: it makes ZXing return its text as a UTF-8 std::string, which
// decodeDrawnCode() passes to QString::fromStdString().
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// What a phone camera would read off the square: the widget drawn on white, decoded.
QString decodeDrawnCode(QWidget* view)
{
    // The white fill matters because the view paints dark modules alone and leaves the light ones
    // to the background.
    QImage image(view->size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is converted.
        QPainter p(&image);
        view->render(&p);
    }
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // ZXing reads the pixels in place, so grey has to live until the decoding is done. The row
    // length is passed along because QImage pads rows to 4 bytes: 201 grey pixels take 204.
    const ZXing::ImageView zx(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum, int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::Result r = ZXing::ReadBarcode(zx, hints);
    // A picture without a readable code gives an empty string, which then fails the comparison
    // with the challenge id.
    return r.isValid() ? QString::fromStdString(r.text()) : QString();
}

class QrLoginTest : public test::AccountFixture {
protected:
    // The polls run on this time; it outlives the views.
    ManualTimers timers;
    // Declared after timers and so destroyed before them, together with the views it is the parent
    // of.
    std::unique_ptr<QWidget> window = test::makeWindow(600, 600);

    // One poll interval passes, and its answer is waited for.
    bool pollUntil(const std::function<bool()>& seen)
    {
        // One call is worth one tick. A condition that takes several polls needs several calls,
        // since waiting alone does not move this time.
        timers.advanceMs(QrLoginView::kPollMs);
        return waitUntil(seen, 8000);
    }

    QrLoginView* open()
    {
        // The window owns the view, so a test that uses open() need not delete it.
        auto* view = new QrLoginView(*container, window.get());
        view->move(50, 50);
        view->show();
        return view;
    }
};

TEST_F(QrLoginTest, TheDrawnCodeIsTheChallengeAndItsConfirmationSignsThisComputerIn)
{
    createAccount(QStringLiteral("phone@example.test"), QStringLiteral("password-1"));
    std::shared_ptr<AppRouter> router = container->read(appRouterProvider);
    router->go(QStringLiteral("/"));
    QrLoginView* view = open();
    // The first request is queued by the constructor, and no event has been processed yet.
    EXPECT_EQ(view->state(), QrState::loading);
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting; }, 5000));
    ASSERT_TRUE(view->challengeId());
    EXPECT_TRUE(view->polling());
    EXPECT_EQ(decodeDrawnCode(view), *view->challengeId()) << "the code holds exactly the challenge id";

    // The phone, signed in, confirms what it read off the screen.
    BackendClient phone(config);
    runTask(phone.auth().signInWithPassword(QStringLiteral("phone@example.test"), QStringLiteral("password-1")));
    // The phone has a client of its own, so its session is separate from that of the computer,
    // which is still signed out here.
    LoginChallengeService scanner(&phone);
    const LoginChallenge seen = runTask(scanner.getChallenge(decodeDrawnCode(view)));
    EXPECT_EQ(seen.deviceName, QrLoginView::deviceName());
    // The confirmation changes the backend alone; the view learns of it with its next poll.
    runTask(scanner.confirmChallenge(decodeDrawnCode(view)));

    ASSERT_TRUE(pollUntil([&] { return router->location() == QLatin1String("/"); })) << int(view->state());
    EXPECT_EQ(client.auth().session()->email(), QStringLiteral("phone@example.test"));
    EXPECT_FALSE(view->polling());
}

TEST_F(QrLoginTest, AnExpiredCodeAsksForATapAndATapMakesANewOne)
{
    localbackend::TestBackend quick(0);
    BackendClient desk(BackendConfig{quick.backend->url(), quick.backend->anonKey()});
    auto* c = &desk;
    StateContainer local;
    // The view reads its client from this container, so it talks to the short-lived backend and
    // not to the fixture's.
    local.overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
    auto* view = new QrLoginView(local, window.get());
    view->show();
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting; }, 6000));
    // The first poll is already expected to find the code of this backend expired.
    ASSERT_TRUE(pollUntil([&] { return view->state() == QrState::expired; }));
    const QString first = *view->challengeId();
    const QString drawn = test::drawnText(view);
    EXPECT_TRUE(drawn.contains(QStringLiteral("QR code expired"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Click to refresh")));
    EXPECT_FALSE(view->polling());
    // Two quick taps make one new challenge.
    QTest::mouseClick(view, Qt::LeftButton);
    // The first click has set the state to loading before it returns, so this one no longer meets
    // an expired code.
    QTest::mouseClick(view, Qt::LeftButton);
    // Expired can't be the old state here, as the click has already replaced it with loading;
    // either result means a new challenge was made.
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting || view->state() == QrState::expired; }, 5000));
    ASSERT_TRUE(view->challengeId());
    EXPECT_NE(*view->challengeId(), first);
    // Deleted by hand because the window outlives this function's container and client, and the
    // view must not outlive the container it was built from.
    delete view;
    local.dispose();
}

// An application that ends before its sign-in page: the client goes while the code is polled.
TEST_F(QrLoginTest, PollingStopsWhenTheBackendClientGoes)
{
    auto desk = std::make_unique<BackendClient>(config);
    BackendClient* c = desk.get();
    StateContainer local;
    local.overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
    auto* view = new QrLoginView(local, window.get());
    view->show();
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting && view->polling(); }, 8000));
    // Held separately so that the service can still be called once its client is gone.
    std::shared_ptr<LoginChallengeService> service = local.read(loginChallengeServiceProvider);
    desk.reset();
    // True at once, without waiting: the destroyed signal is handled while the client is being
    // torn down.
    EXPECT_FALSE(view->polling());
    // Past a poll interval nothing has reached the gone client.
    timers.advanceMs(QrLoginView::kPollMs);
    // The handler stops the timer but leaves the state alone, so the old code remains on screen.
    EXPECT_EQ(view->state(), QrState::waiting);
    EXPECT_THROW(runTask(service->getChallenge(*view->challengeId())), Error);
    delete view;
    local.dispose();
}

TEST_F(QrLoginTest, ABackendOutOfReachShowsTheErrorWithARetry)
{
    // Stopped before the view opens, so that creating the challenge fails and not a later poll.
    server.stop();
    QrLoginView* view = open();
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::error; }, 8000));
    const QString drawn = test::drawnText(view);
    EXPECT_TRUE(drawn.contains(QStringLiteral("Could not create the QR code"))) << drawn.toStdString();
    // The message wraps, so line breaks in the drawn text are turned into spaces before comparing.
    EXPECT_TRUE(QString(drawn).replace(u'\n', u' ').contains(QStringLiteral("Check the network and try again."))) << drawn.toStdString();
    EXPECT_FALSE(view->polling()) << "no automatic retry";
    // The backend is back; the retry button makes a code.
    server.start(QUrl(config.url).port());
    // The server is back on the port named in config.url, so the view's client reaches it at the
    // same address.
    view->findChild<AppActionButton*>(QStringLiteral("qrRetry"))->click();
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting; }, 8000));
    EXPECT_EQ(decodeDrawnCode(view), *view->challengeId());
}

// Polls that fail in a row give the code up and start over: with the backend still away, that
// new start ends in the error with its retry.
TEST_F(QrLoginTest, FiveFailedPollsInARowStartOver)
{
    QrLoginView* view = open();
    ASSERT_TRUE(waitUntil([&] { return view->state() == QrState::waiting; }, 8000));
    server.stop();
    // Counts 1 to 4 with a limit of 5. Waiting for each count before the next tick keeps the
    // failures in a row and the polls from overlapping.
    for (int failed = 1; failed < QrLoginView::kMaxFailedPolls; ++failed)
        ASSERT_TRUE(pollUntil([&] { return view->failedPolls() == failed; })) << failed;
    EXPECT_EQ(view->state(), QrState::waiting) << "fewer failures keep the code";
    // The fifth failure calls start(), which clears the id; creating the next challenge then fails
    // as well and ends in the error.
    ASSERT_TRUE(pollUntil([&] { return view->state() == QrState::error; }));
    EXPECT_FALSE(view->challengeId());
    EXPECT_FALSE(view->polling());
}

// A dialog that was closed may still be a child of the window, so hidden ones are passed over.
// Null means that none is up yet.
AppDialogRoute* shownDialog(QWidget* window)
{
    for (AppDialogRoute* d : window->findChildren<AppDialogRoute*>(QStringLiteral("qrConfirmDialog")))
        if (d->isVisible())
            return d;
    return nullptr;
}

// The camera of this build is the test's: it reports what it "sees".
class FakeScanner : public QrCodeScanner {
public:
    // The page builds its scanner through the factory and keeps it to itself, so this is how a
    // test reaches it. The destructor clears it with the page.
    static inline FakeScanner* last = nullptr;
    int starts = 0;
    bool running = false;
    FakeScanner() { last = this; }
    ~FakeScanner() override { last = nullptr; }
    void start() override
    {
        ++starts;
        running = true;
        // Emitted from inside start(), so the page must have its connections in place before it
        // first starts the camera.
        Q_EMIT started();
    }
    void stop() override { running = false; }
    QWidget* preview() override { return nullptr; }
    void see(std::optional<QString> code) { Q_EMIT detected({std::move(code)}); }
};

TEST_F(QrLoginTest, TheScanPageConfirmsTheComputerTheUserAgreedTo)
{
    const auto chinese = test::chineseUntilDone();
    // Set before the page is built, because the page creates its scanner in its constructor.
    setQrCodeScannerFactory([] { return std::make_unique<FakeScanner>(); });
    createAccount(QStringLiteral("scan@example.test"), QStringLiteral("password-1"));
    runTask(client.auth().signInWithPassword(QStringLiteral("scan@example.test"), QStringLiteral("password-1")));
    BackendClient desk(config);
    LoginChallengeService deskService(&desk);
    const QString id = runTask(deskService.createChallenge(QStringLiteral("Office PC")));

    window->setLayout(new QVBoxLayout);
    auto* page = new QrScanLoginPage(*container);
    window->layout()->addWidget(page);
    page->show();
    FakeScanner* camera = FakeScanner::last;
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(camera->running);
    EXPECT_TRUE(page->scanlineRunning());
    // The overlay: window 0.66 of the shorter side, centred at half the width, 0.44 down.
    const QRectF win = qrScanWindow(QSizeF(400, 800));
    EXPECT_DOUBLE_EQ(win.width(), 264);
    EXPECT_DOUBLE_EQ(win.center().x(), 200);
    EXPECT_DOUBLE_EQ(win.center().y(), 352);
    EXPECT_TRUE(test::drawnText(window.get()).contains(QStringLiteral("对准电脑屏幕上的登录二维码")));

    camera->see(QStringLiteral("   "));
    camera->see(std::nullopt);
    EXPECT_FALSE(page->busy()) << "blank codes are ignored";

    // The blank and the line break around the id must be trimmed, or the backend would be asked
    // for an unknown challenge.
    camera->see(u' ' + id + u'\n');
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(camera->running);
    // A second sighting while the first is being handled must not lead to a second dialog.
    camera->see(id);
    AppDialogRoute* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(window.get())); }, 5000));
    const QString asked = test::drawnText(dialog);
    EXPECT_TRUE(asked.contains(QStringLiteral("登录确认"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("确认授权「Office PC」登录你的账号？"))) << asked.toStdString();

    // No: scanning goes on.
    dialog->findChild<AppActionButton*>(QStringLiteral("cancelLogin"))->click();
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }, 5000));
    EXPECT_TRUE(camera->running);
    // Declining leaves the challenge untouched, which lets the same id be scanned and accepted
    // further down.
    EXPECT_TRUE(runTask(deskService.getChallenge(id)).isPending());

    // A code already used elsewhere: the stale message, then scanning again after 1.5 s.
    const QString used = runTask(deskService.createChallenge(QStringLiteral("Other PC")));
    LoginChallengeService mine(&client);
    // Once confirmed, the challenge is no longer pending, and that is enough for the page to treat
    // it as stale.
    runTask(mine.confirmChallenge(used));
    camera->see(used);
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("二维码已失效，请让电脑刷新二维码后重试。"); }, 5000));
    EXPECT_FALSE(camera->running);
    // Both are awaited, since the page restarts the camera first and clears its busy flag
    // afterwards.
    ASSERT_TRUE(waitUntil([&] { return !page->busy() && camera->running; }, 5000));
    // Takes the stale message away, so the toast checked at the end can't be this one.
    AppToast::dismiss();

    // Yes: the challenge is confirmed for this account.
    camera->see(id);
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(window.get())); }, 5000));
    dialog->findChild<AppActionButton*>(QStringLiteral("confirmLogin"))->click();
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }, 5000));
    EXPECT_TRUE(runTask(deskService.getChallenge(id)).isConfirmed());
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已授权，请在电脑上完成登录。"));

    // The page was put into the window directly and not by the router, so its own close() left it
    // there.
    delete page;
    // The factory is shared by the whole process; a later test must not be given the fake.
    setQrCodeScannerFactory({});
}

TEST_F(QrLoginTest, WithoutACameraTheScanPageSaysSoAndOffersARetry)
{
    const auto chinese = test::chineseUntilDone();
    setQrCodeScannerFactory({});
    window->setLayout(new QVBoxLayout);
    auto* page = new QrScanLoginPage(*container);
    window->layout()->addWidget(page);
    page->show();
    ASSERT_TRUE(waitUntil([&] { return page->cameraFailed(); }, 2000));
    // Lets pending show and layout events run before the window's text is collected.
    QCoreApplication::processEvents();
    const QString drawn = test::drawnText(window.get());
    EXPECT_TRUE(drawn.contains(QStringLiteral("扫码登录"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("相机不可用，请检查相机权限后重试。"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("重新打开相机")));
    auto* retry = page->findChild<AppActionButton*>(QStringLiteral("retryCamera"));
    ASSERT_NE(retry, nullptr);
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return page->cameraFailed(); }, 2000)) << "still no camera";
    delete page;
}

} // namespace
