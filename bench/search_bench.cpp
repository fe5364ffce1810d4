// Searches a large tree (the Qt headers) through both engines and through bare rg; the ripgrep
// engine should take at most 1.05 times what bare rg takes (medians of the repetitions).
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

using namespace tallisk;

namespace {

const QString tree = QStringLiteral("/usr/include/x86_64-linux-gnu/qt6");
const QString pattern = QStringLiteral("Q_DECL_CONSTEXPR\\s+inline");

template <typename T>
T wait(Task<T> task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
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

void BM_BuiltInEngine(benchmark::State& state)
{
    FileSearchService engine;
    for (auto _ : state)
        benchmark::DoNotOptimize(wait(engine.grep(request())).numMatches);
}

BENCHMARK(BM_BareRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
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
    const double bare = f.time("BM_BareRipgrep");
    if (engine <= 0 || bare <= 0)
        return 0; // filtered out
    return bench::printTarget("ripgrep engine / bare rg", engine / bare, "x", "<=", 1.05) ? 0 : 1;
}
