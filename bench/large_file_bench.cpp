// A 30 MiB text file opened with "Open Anyway" in the shared code editor, then one line edited
// and saved: the longest stretch the UI thread went without turning (a 5 ms timer's late ticks)
// must stay under 100 ms and the file must be shown within 2 s of the click. The thread's own
// time on a CPU in that stretch (what load cannot stretch) and the page's longest task are
// printed beside them. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "bench_targets.h"
#include "bench_wait.h"
#include "platform/standard_folders.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/memory_settings.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <unistd.h>

using namespace tallisk;

namespace {

// 31,457,280 bytes. This is a lower bound: largeText stops after the line that reaches it.
constexpr qint64 kFileBytes = qint64(30) << 20;

// The UI thread's time on a CPU so far, in nanoseconds: under load a gap between ticks also
// holds the time the thread waited for a CPU.
qint64 threadCpuNs()
{
    // The first number in schedstat is the time spent on a CPU. thread-self means the calling
    // thread, so this must be called on the thread being measured. If the file cannot be read, the
    // CPU figures come out as 0.
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toLongLong() : 0;
}

// The longest gap between two ticks of a 5 ms timer while it runs, in milliseconds of wall time,
// and the longest the thread ran on a CPU within one gap.
class StallProbe {
public:
    StallProbe()
    {
        // A coarse timer may shift its ticks to group wake-ups, and that would look like lateness
        // of the thread.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        since_.start();
        // Both starting points are taken before the timer starts, so the first gap counts from
        // construction.
        cpuAt_ = threadCpuNs();
        timer_.start(5);
    }
    // Includes the gap still open since the last tick. With 12 ms as the longest so far and 80 ms
    // since the last tick, it returns 80.
    double longestMs() const { return double(std::max(longest_, since_.elapsed())); }
    // The maximum is kept separately from the wall time, so the two may come from different gaps.
    double longestCpuMs() const { return double(std::max(longestCpuNs_, threadCpuNs() - cpuAt_)) / 1e6; }

private:
    void tick()
    {
        // restart() returns the elapsed time and begins the next gap in one step, so no time falls
        // between two gaps.
        longest_ = std::max(longest_, since_.restart());
        const qint64 now = threadCpuNs();
        longestCpuNs_ = std::max(longestCpuNs_, now - cpuAt_);
        cpuAt_ = now;
    }
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
    qint64 cpuAt_ = 0;
    qint64 longestCpuNs_ = 0;
};

// Source-like lines, as a generated or logged file of that size holds.
QByteArray largeText(qint64* lines)
{
    QByteArray out;
    // The spare bytes hold the last line, which runs past the limit, without a reallocation.
    out.reserve(kFileBytes + 128);
    *lines = 0;
    while (out.size() < kFileBytes) {
        out += "    value_" + QByteArray::number(*lines) + " = compute(" + QByteArray::number(*lines % 977) + ", \"some text\") + other;\n";
        ++*lines;
    }
    return out;
}

// Runs a script expression in the editor's page and waits for its value. Expressions used only for
// their effect end in true, so that a plain value comes back.
Json evaluate(CodeEditorController* c, const QString& expression)
{
    return bench::wait(c->evaluate(expression), 60000);
}

} // namespace

int main(int argc, char** argv)
{
    // These variables must be set before QApplication and the web engine start. A value the caller
    // has already given is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    QTemporaryDir root;
    StandardFolders::redirectForTests(QDir(root.path()).filePath(QStringLiteral("app")));
    FileToolsSandbox::warmAppDataRoot();

    const QString project = QDir(root.path()).filePath(QStringLiteral("project"));
    QDir().mkpath(project);
    const QString path = QDir(project).filePath(QStringLiteral("large.txt"));
    qint64 lines = 0;
    {
        QFile f(path);
        // largeText also fills in the line count used by the checks below. A failed write returns
        // -1 and a partial one too few bytes, so one comparison catches both. The block closes the
        // file before its size is read.
        if (!f.open(QIODevice::WriteOnly) || f.write(largeText(&lines)) < kFileBytes) {
            std::fprintf(stderr, "could not write the file: %s\n", qPrintable(f.errorString()));
            return 2;
        }
    }

    const qint64 fileSize = QFileInfo(path).size();

    StateContainer c;
    auto settings = std::make_shared<UserSettingsController>(std::make_shared<test::StoredSettings>(), UserSettingsController::Options{});
    bench::wait(settings->loadFromServer(), 30000);
    c.overrideWith(userSettingsControllerProvider, [settings](StateContainer&) { return settings; });
    c.read(userSettingsControllerProvider);
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    c.read(currentUserIdProvider).set(QStringLiteral("user-1"));
    // Supplies the project directly, with the temporary folder as its root.
    c.overrideWith(activeProjectProvider, [project](StateContainer&) {
        ResolvedProject p;
        p.meta.id = QStringLiteral("bench");
        p.meta.name = QStringLiteral("bench");
        p.local.rootPath = project;
        return p;
    });
    ManualClock clock{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC)};
    c.overrideWith(codingClockProvider, [&clock](StateContainer&) -> Clock* { return &clock; });
    OpenTabsNotifier& tabs = c.read(openTabsProvider);
    bench::wait(tabs.ensureRestored(), 30000);

    CcFileEditorHost host(c);
    host.resize(900, 700);
    host.show();
    // The editor's own start-up is waited out here, so it does not count towards the time to show
    // the file.
    if (!bench::waitUntil([&] { return host.controller() && host.controller()->isReady(); }, 120000)) {
        std::fprintf(stderr, "the editor did not start\n");
        return 2;
    }
    const TabItem tab = TabItem::file(QStringLiteral("workbench.editor.text:") + path, path, QStringLiteral("large.txt"), newTabSessionKey(), false);
    tabs.openTab(tab, true);
    // Looked up once, after the tab is opened. If the button is not found, the wait below runs out
    // and the bench ends with 2.
    auto* openAnyway = host.findChild<QPushButton*>(QStringLiteral("editorOpenAnyway"));
    if (!bench::waitUntil([&] { return !host.blockedText().isEmpty() && openAnyway && openAnyway->isVisible(); }, 60000)) {
        std::fprintf(stderr, "the file was not refused as too large first\n");
        return 2;
    }
    CodeEditorController* editor = host.controller();
    // The page's tasks over 50 ms, as the engine reports them.
    evaluate(editor, QStringLiteral("(window.__longest = 0, new PerformanceObserver(function (l) { l.getEntries().forEach(function (e) {"
                                    " window.__longest = Math.max(window.__longest, e.duration); }); }).observe({entryTypes: ['longtask']}), true)"));

    QElapsedTimer shownAfter;
    std::optional<StallProbe> probe;
    // Started right before the click, so the stalls of the set-up do not count.
    probe.emplace();
    shownAfter.start();
    openAnyway->click();
    if (!bench::waitUntil([&] { return host.currentPath() == path; }, 120000)) {
        std::fprintf(stderr, "the file was not shown\n");
        return 2;
    }
    // All three readings are taken before the next call into the page, whose round trip would
    // otherwise be included.
    const double shownMs = double(shownAfter.elapsed());
    const double openStall = probe->longestMs();
    const double openStallCpu = probe->longestCpuMs();
    // Each generated line ends in a line break, so the editor counts one more, empty line at the
    // end. This check shows that the whole text arrived.
    const Json shownLines = evaluate(editor, QStringLiteral("qv.editor.getModel().getLineCount()"));
    if (!shownLines.is_number_integer() || shownLines.get<qint64>() != lines + 1) {
        std::fprintf(stderr, "the editor shows %s lines, not %lld\n", shownLines.dump().c_str(), lines + 1);
        return 2;
    }
    // The observer hears of a long task only after it has ended, so it gets a second to report
    // before the value is read.
    bench::idleFor(1000);
    const double openPageTask = evaluate(editor, QStringLiteral("window.__longest")).get<double>();

    // One line edited in the middle, then saved.
    evaluate(editor, QStringLiteral("(window.__longest = 0, true)"));
    CcTextFileEditorModel* model = host.modelOf(tab.sessionKey);
    // Destroys the first probe and starts a new one, so stalls from opening are not carried into
    // the edit.
    probe.emplace();
    QElapsedTimer savedAfter;
    savedAfter.start();
    // Types one character at the start of the middle line, the same way a key press would reach
    // the editor.
    evaluate(editor, QStringLiteral("(qv.editor.setPosition({lineNumber: %1, column: 1}), qv.editor.focus(),"
                                    " qv.editor.trigger('keyboard', 'type', {text: 'Z'}), true)")
                         .arg(lines / 2));
    // The edit is made in the page and reaches the model later. Saving before the model is dirty
    // could miss it.
    if (!bench::waitUntil([&] { return model->isDirty(); }, 60000)) {
        std::fprintf(stderr, "the edit did not arrive\n");
        return 2;
    }
    bench::wait(host.saveCurrent(), 120000);
    const double savedMs = double(savedAfter.elapsed());
    const double saveStall = probe->longestMs();
    const double saveStallCpu = probe->longestCpuMs();
    const double savePageTask = evaluate(editor, QStringLiteral("window.__longest")).get<double>();
    probe.reset();
    QFile saved(path);
    // The typed Z is a single byte, so a file that was saved whole is exactly one byte longer than
    // before.
    if (model->isDirty() || !saved.open(QIODevice::ReadOnly) || saved.size() != fileSize + 1) {
        std::fprintf(stderr, "the edit was not saved\n");
        return 2;
    }

    std::printf("%-48s %10lld lines, %lld bytes\n", "file", lines, fileSize);
    std::printf("%-48s %10.0f ms\n", "open: longest UI stall, on a CPU", openStallCpu);
    std::printf("%-48s %10.0f ms\n", "open: the page's longest task", openPageTask);
    std::printf("%-48s %10.0f ms\n", "edit and save: written after", savedMs);
    std::printf("%-48s %10.0f ms\n", "edit and save: longest UI stall, on a CPU", saveStallCpu);
    std::printf("%-48s %10.0f ms\n", "edit and save: the page's longest task", savePageTask);
    bool met = true;
    // The &= operator does not short-circuit, so all three targets are printed even after one is
    // missed. These alone decide between exit codes 0 and 1; 2 means that the measurement could
    // not be made.
    met &= bench::printTarget("open 30 MiB anyway: shown after", shownMs, "ms", "<=", 2000);
    met &= bench::printTarget("open 30 MiB anyway: longest UI stall", openStall, "ms", "<", 100);
    met &= bench::printTarget("edit one line and save: longest UI stall", saveStall, "ms", "<", 100);
    return met ? 0 : 1;
}
