// The explorer opening a folder of 100,000 files and listing it again, and the project's change
// watch being set up over that tree: the longest stretch the UI thread went without turning (a
// 5 ms timer's late ticks) must stay under 50 ms, the target for a frame; the time until the rows
// are there, or the watch is whole, is printed beside it. Runs offscreen unless QT_QPA_PLATFORM
// says otherwise.
#include "app/coding/cc_coding_providers.h"
#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "bench_targets.h"
#include "platform/standard_folders.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/memory_settings.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace tallisk;

namespace {

constexpr int kFiles = 100000;

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(20); // so the limit is seen without other events
    while (!pred() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return pred();
}

// The longest gap between two ticks of a 5 ms timer while it runs, in milliseconds.
class StallProbe {
public:
    StallProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, since_.restart());
        });
        since_.start();
        timer_.start(5);
    }
    double longestMs() const { return double(std::max(longest_, since_.elapsed())); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

struct Run {
    double stallMs = 0;
    double listedMs = 0;
};

// Runs `start` and waits until the explorer says it listed `path`.
template <typename Start>
std::optional<Run> measureListing(CcExplorerTree& tree, const QString& path, Start start)
{
    bool listed = false;
    const QMetaObject::Connection c =
        QObject::connect(&tree, &CcExplorerTree::folderListed, [&](const QString& p) { listed = listed || p == path; });
    QElapsedTimer t;
    StallProbe probe;
    t.start();
    start();
    const bool ok = waitUntil([&] { return listed; }, 120000);
    Run r{probe.longestMs(), double(t.elapsed())};
    QObject::disconnect(c);
    if (!ok)
        return std::nullopt;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir root;
    StandardFolders::redirectForTests(QDir(root.path()).filePath(QStringLiteral("app")));
    FileToolsSandbox::warmAppDataRoot();

    const QString project = QDir(root.path()).filePath(QStringLiteral("project"));
    const QString big = QDir(project).filePath(QStringLiteral("big"));
    QDir().mkpath(big);
    for (int i = 0; i < kFiles; ++i) {
        QFile f(QDir(big).filePath(QStringLiteral("f%1.txt").arg(i, 6, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "could not make the files: %s\n", qPrintable(f.errorString()));
            return 2;
        }
    }

    // The watch walks the whole tree once; the explorer's own start of it below is then a no-op.
    FileWatcherService& watcher = FileWatcherService::instance();
    QElapsedTimer watchTimer;
    std::optional<StallProbe> watchProbe(std::in_place);
    watchTimer.start();
    watcher.startWatching(project);
    if (!waitUntil([&] { return !watcher.isSettingUp(); }, 120000)) {
        std::fprintf(stderr, "the watch was never set up\n");
        return 2;
    }
    const double watchStallMs = watchProbe->longestMs();
    const double watchWholeMs = double(watchTimer.elapsed());
    watchProbe.reset();

    StateContainer c;
    auto settings = std::make_shared<UserSettingsController>(std::make_shared<test::StoredSettings>(),
                                                             UserSettingsController::Options{});
    Task<void> load = settings->loadFromServer();
    waitUntil([&] { return load.isDone(); }, 30000);
    c.overrideWith(userSettingsControllerProvider, [settings](StateContainer&) { return settings; });
    c.read(userSettingsControllerProvider);
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    c.read(currentUserIdProvider).set(QStringLiteral("user-1"));
    ManualClock clock{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC)};
    c.overrideWith(codingClockProvider, [&clock](StateContainer&) -> Clock* { return &clock; });

    QWidget window;
    window.resize(400, 800);
    auto* tree = new CcExplorerTree(c, &window);
    tree->setGeometry(window.rect());
    tree->setFolders(project, {});
    window.show();
    if (!waitUntil([&] { return !tree->isLoading() && tree->itemFor(project); }, 60000)) {
        std::fprintf(stderr, "the project's row never came\n");
        return 2;
    }
    if (!tree->itemFor(project)->isExpanded())
        measureListing(*tree, project, [&] { tree->tapRow(tree->itemFor(project)); });
    if (!tree->itemFor(big)) {
        std::fprintf(stderr, "the project's rows never came\n");
        return 2;
    }

    const auto opened = measureListing(*tree, big, [&] { tree->tapRow(tree->itemFor(big)); });
    const auto again = measureListing(*tree, big, [&] { tree->reload(); });
    if (!opened || !again || !tree->itemFor(big) || tree->itemFor(big)->childCount() != kFiles) {
        std::fprintf(stderr, "the folder was not listed\n");
        return 2;
    }
    std::printf("%-48s %10.0f ms\n", "watch set-up: every folder watched after", watchWholeMs);
    std::printf("%-48s %10.0f ms\n", "open: rows shown after", opened->listedMs);
    std::printf("%-48s %10.0f ms\n", "list again: rows shown after", again->listedMs);
    bool met = true;
    met &= bench::printTarget("watch set-up: longest UI stall", watchStallMs, "ms", "<", 50);
    met &= bench::printTarget("open 100,000 files: longest UI stall", opened->stallMs, "ms", "<", 50);
    met &= bench::printTarget("list again: longest UI stall", again->stallMs, "ms", "<", 50);
    return met ? 0 : 1;
}
