// Caller-side cost of recording: redaction and JSON encoding on the calling thread, no
// storage (the event loop does not run while measuring, so nothing is written meanwhile).
#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tallisk;

namespace {

void initializeOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static QTemporaryDir root;
    StandardFolders::redirectForTests(root.path());
    auto task = Diagnostics::initialize();
    QElapsedTimer timer;
    timer.start();
    while (!task.isDone() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

const Json smallFields = {{"session_id", "3f1c2a9e-8d5b-4c7a-9e21-6b0d4f8a1c33"},
                          {"tool", "bash"},
                          {"iteration", 3},
                          {"cached", true}};

void BM_Record(benchmark::State& state)
{
    initializeOnce();
    for (auto _ : state)
        Diagnostics::record(QStringLiteral("tool.execute.progress"), smallFields);
}
BENCHMARK(BM_Record);

void BM_RecordInContext(benchmark::State& state)
{
    initializeOnce();
    Diagnostics::withContext(Json{{"session_id", "s"}, {"turn_id", "t"}, {"user_id", "u"}}, [&] {
        for (auto _ : state)
            Diagnostics::record(QStringLiteral("tool.execute.progress"), smallFields);
    });
}
BENCHMARK(BM_RecordInContext);

void BM_OperationStartAndFinish(benchmark::State& state)
{
    initializeOnce();
    for (auto _ : state) {
        const DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("tool.execute"), smallFields);
        op.finish();
    }
}
BENCHMARK(BM_OperationStartAndFinish);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
