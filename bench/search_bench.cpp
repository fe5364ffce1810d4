// Searches a large tree (the Qt headers) through both engines and through bare rg; the ripgrep
// engine should take at most 1.05 times what bare rg takes for the same search (medians of the
// repetitions). The same search is the engine's own argument list: it leaves out version-control
// folders, which ripgrep checks on every path it walks, so beside it the plain "rg --hidden -c"
// shows what that exclusion costs ripgrep itself.
#include "bench_targets.h"
#include "platform/standard_folders.h"
#include "services/api/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace tallisk;

namespace {

const QString tree = QStringLiteral("/usr/include/x86_64-linux-gnu/qt6");
const QString pattern = QStringLiteral("Q_DECL_CONSTEXPR\\s+inline");

template <typename T>
T wait(Task<T> task)
{
    // Sleeps until the next event: the overload with a time limit never waits, and spinning took
    // a core from ripgrep's own threads.
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return task.result();
}

GrepRequest request()
{
    GrepRequest r;
    r.path = tree;
    r.baseDir = tree;
    r.pattern = pattern;
    r.outputMode = GrepOutputMode::count;
    r.headLimit = 0;
    return r;
}

void BM_RipgrepEngine(benchmark::State& state)
{
    RipgrepSearchEngine engine(QStandardPaths::findExecutable("rg"), 20000, 20971520);
    for (auto _ : state)
        benchmark::DoNotOptimize(wait(engine.grep(request())).numMatches);
}

void BM_BareRipgrep(benchmark::State& state)
{
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree);
        p.start(QStandardPaths::findExecutable("rg"), {"--hidden", "-c", pattern, "."});
        p.waitForFinished(-1);
        benchmark::DoNotOptimize(p.readAllStandardOutput());
    }
}

// What the engine asks ripgrep, run by hand.
void BM_BareRipgrepSameSearch(benchmark::State& state)
{
    QStringList args = RipgrepSearchEngine::buildGrepArgs(request(), {});
    args << QStringLiteral(".");
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree);
        p.start(QStandardPaths::findExecutable("rg"), args);
        p.waitForFinished(-1);
        benchmark::DoNotOptimize(p.readAllStandardOutput());
    }
}

void BM_BuiltInEngine(benchmark::State& state)
{
    FileSearchService engine;
    for (auto _ : state)
        benchmark::DoNotOptimize(wait(engine.grep(request())).numMatches);
}

BENCHMARK(BM_BareRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareRipgrepSameSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RipgrepEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BuiltInEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    StandardFolders::redirectForTests(root.path());
    FileToolsSandbox::warmAppDataRoot();
    const bench::Figures f = bench::runRecorded(&argc, argv);
    const double engine = f.time("BM_RipgrepEngine");
    const double same = f.time("BM_BareRipgrepSameSearch");
    const double bare = f.time("BM_BareRipgrep");
    if (bare > 0)
        std::printf("%-48s %10.2f x     (ripgrep's own cost of leaving out version-control folders)\n",
                    "same search / bare rg --hidden -c", same / bare);
    return bench::printTarget("ripgrep engine / bare rg, same search", engine / same, "x", "<=", 1.05) ? 0 : 1;
}
