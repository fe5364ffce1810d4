/*
 * Puts different widgets that contain a spinner through the same life: built but hidden, shown,
 * hidden by an ancestor, shown again, and finally left visible while the work behind the spinner
 * ends. Each table row supplies a function that builds the widget in its waiting state and one
 * that ends the wait. After each step ticking() looks for running animations and fast timers below
 * the widget, so a spinner that keeps going out of view or after its work fails the row.
 */
#include "app/components/app_action_button.h"
#include "app/components/cached_photo.h"
#include "app/components/owner_editable_avatar.h"
#include "app/components/photo_cache.h"
#include "app/components/spinner_glyph.h"
#include "app/components/sync_status_banner.h"
#include "app/components/test_window.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QAbstractAnimation>
#include <QtCore/QTimer>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>

namespace tallisk {
namespace {

class UploadingCapture : public PhotoCaptureController {
public:
    bool isUploading() const override { return uploading; }
    QString errorText() const override { return {}; }
    PhotoCaptureOutcome lastOutcome() const override { return PhotoCaptureOutcome::uploaded; }
    Task<std::optional<PhotoEntity>> captureAndProcess(QString, QString) override { co_return std::nullopt; }
    void set(bool on)
    {
        uploading = on;
        Q_EMIT stateChanged();
    }
    bool uploading = false;
};

// Whether anything under w still ticks: a running animation or an active frame-rate timer
// (slow one-shot timers, such as the banner's delay, are not frames).
bool ticking(const QWidget* w)
{
    // The search is recursive, which it has to be: the QVariantAnimation is a child of
    // SpinnerAnimation, not of the widget.
    for (const auto* a : w->findChildren<QAbstractAnimation*>())
        if (a->state() == QAbstractAnimation::Running)
            return true;
    for (const auto* t : w->findChildren<QTimer*>())
        if (t->isActive() && t->interval() < 1000)
            return true;
    return false;
}

TEST(SpinnerAnimationTest, TurnsOnlyWhileWantedAndShown)
{
    test::LoopbackHttpServer server;
    test::HttpReply held = test::HttpReply::text(404, "gone");
    // The reply waits at this gate until release() is called with the same name, which keeps the
    // photo loading for as long as the row needs; the 404 then ends it in the failed phase.
    held.headerGate = QStringLiteral("photo");
    server.route(QStringLiteral("GET"), QStringLiteral("/held.png"), held);
    PhotoCache::instance().clearMemory();
    UploadingCapture capture;

    struct Row {
        const char* name;
        std::function<QWidget*()> make;    // shows a spinner once its holder is shown
        std::function<void(QWidget*)> stop; // ends what the spinner stands for
    };
    const Row rows[] = {
        {"loading button",
         [] {
             auto* b = new AppActionButton(QStringLiteral("Saving"), AppActionKind::primary);
             b->setLoading(true);
             return b;
         },
         [](QWidget* w) { static_cast<AppActionButton*>(w)->setLoading(false); }},
        {"loading photo",
         [&] { return new CachedPhoto({.url = server.url(QStringLiteral("/held.png")).toString(), .width = 40, .height = 40}); },
         [&](QWidget* w) {
             server.release(QStringLiteral("photo"));
             EXPECT_TRUE(test::waitUntil([&] { return static_cast<CachedPhoto*>(w)->phase() == CachedPhoto::Phase::failed; }));
         }},
        {"uploading avatar",
         [&] {
             auto* a = new OwnerEditableAvatar({.ownerId = QStringLiteral("o1"), .editable = true}, &capture);
             // Switched on after the avatar exists, so the upload reaches it as a state change.
             capture.set(true);
             return a;
         },
         [&](QWidget*) { capture.set(false); }},
        {"sync banner",
         [] {
             auto* banner = new SyncStatusBanner(new QWidget);
             banner->resize(400, 300);
             banner->setApplicationState(Qt::ApplicationActive);
             GlobalSyncState s;
             s.statuses[SyncDomain::memory] = {.queued = true};
             banner->setSyncState(s);
             // Fires the delay by hand instead of waiting for it. The pending state has to be set
             // first, because that is what creates the timer and lets onDelayElapsed() show the
             // banner.
             QMetaObject::invokeMethod(const_cast<QTimer*>(banner->delayTimer()), "timeout");
             return banner;
         },
         [](QWidget* w) { static_cast<SyncStatusBanner*>(w)->setSyncState({}); }},
    };

    // Declared after the server and the capture, so it is destroyed before them, along with the
    // widgets that use them.
    auto win = test::makeWindow();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto* holder = new QWidget(win.get());
        (new QVBoxLayout(holder))->addWidget(r.make());
        QWidget* w = holder->layout()->itemAt(0)->widget();
        EXPECT_FALSE(ticking(w)); // wanted, but not shown yet
        holder->show();
        EXPECT_TRUE(ticking(w));
        const auto* spinner = w->findChild<SpinnerAnimation*>();
        ASSERT_NE(spinner, nullptr);
        const double start = spinner->phase();
        EXPECT_TRUE(test::waitUntil([&] { return spinner->phase() != start; }));

        holder->hide(); // an ancestor hides it
        EXPECT_FALSE(ticking(w));
        holder->show();
        EXPECT_TRUE(ticking(w));

        r.stop(w);
        // Still visible, so the spinner must have stopped because its work ended and not because
        // it was hidden.
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(ticking(w));
        // Removes the widget before the next row, so it no longer reacts to the shared capture.
        delete holder;
    }
}

} // namespace
} // namespace tallisk
