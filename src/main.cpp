#include "main.h"

#include "platform/backend/backend_client.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/diagnostics/diagnostics.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMainWindow>

#include <cstdio>
#include <memory>

namespace tallisk {

namespace {

struct WaitState {
    QPointer<QEventLoop> loop;
    bool done = false;
};

Task<void> watch(Task<void> task, std::shared_ptr<WaitState> state)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

// Start-up and exit wait a bounded time for diagnostics, spinning a local event loop so
// that the storage work can progress; a slow disk never holds up the window.
bool waitAtMost(Task<void> task, int ms)
{
    auto state = std::make_shared<WaitState>();
    spawnDetached(watch(std::move(task), state), "app.wait");
    if (state->done)
        return true;
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    state->loop = nullptr;
    return state->done;
}

} // namespace

const char* appVersion() noexcept
{
    return TALLISK_VERSION;
}

std::optional<int> appMain(const QStringList& arguments, QMainWindow& window)
{
    waitAtMost(Diagnostics::initialize(), 2000);
    const DiagnosticOperation startup = Diagnostics::startOperation(
        QStringLiteral("app.startup"),
        Json{{"version", appVersion()}, {"arguments", qint64(arguments.size())}});
    startup.checkpoint(QStringLiteral("diagnostics_ready"));

    // A second start hands its activation to the running instance and ends here.
    if (auto handedOver = runSingleInstanceStartup(arguments)) {
        startup.finish(QStringLiteral("skipped"), Json{{"reason", "handed_over"}});
        waitAtMost(Diagnostics::shutdown(), 1000);
        return handedOver;
    }
    QPointer<QMainWindow> target(&window);
    DesktopInstanceStartup::setOnActivate([target]() -> Task<void> {
        if (target) {
            target->showNormal();
            target->raise();
            target->activateWindow();
        }
        co_return;
    });
    startup.checkpoint(QStringLiteral("single_instance_ready"));

    // The process-wide backend client; it starts signed out.
    auto* backend = new BackendClient(BackendConfig::fromEnvironment(), &window);
    backend->setObjectName(QStringLiteral("backendClient"));
    std::fprintf(stderr, "[init] backend %s\n", qPrintable(backend->config().url));
    window.setWindowTitle(QStringLiteral("Tallisk"));
    window.resize(1280, 800);
    window.show();
    startup.finish();
    return std::nullopt;
}

void appShutdown()
{
    DesktopInstanceStartup::closeBroker();
    waitAtMost(Diagnostics::shutdown(), 1000);
}

} // namespace tallisk
