// Caller-side cost of recording: what a call costs the calling thread, no storage (the event
// loop does not run while measuring, so nothing is written meanwhile). Each call is timed on its
// own; the median per call is reported against its limit, as counters and in a last line.
#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

// Each benchmark calls this first, so any one of them can be run alone through a filter; calls
// after the first return at once.
void initializeOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Static, because the folder is removed with its object and has to outlast every benchmark
    // that records.
    static QTemporaryDir root;
    // Must come before the initialization, so that the folders are already redirected when it
    // runs.
    StandardFolders::redirectForTests(root.path());
    auto task = Diagnostics::initialize();
    QElapsedTimer timer;
    timer.start();
    // The events are processed here because the task may need the event loop to finish. The wait
    // ends after 5 seconds, done or not.
    while (!task.isDone() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

const Json smallFields = {{"session_id", "3f1c2a9e-8d5b-4c7a-9e21-6b0d4f8a1c33"},
                          {"tool", "bash"},
                          {"iteration", 3},
                          {"cached", true}};

// Both values are in microseconds.
struct Limit {
    double medianUs = 0;
    double limitUs = 0;
};
// Filled by timedCalls and read by main. When the library runs a benchmark several times to settle
// its iteration count, the later run replaces the entry, so main judges the last one.
std::map<std::string, Limit>& results()
{
    static std::map<std::string, Limit> r;
    return r;
}

// Times every call of body, and reports the median against limitUs (0: no limit).
template <typename F>
void timedCalls(benchmark::State& state, const char* name, double limitUs, F&& body)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> samples;
    // Reserved up front so that the vector does not grow during the loop. Calls beyond the
    // capacity still run but leave no sample.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        const auto end = Clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // Without samples the median below would read past the end of the vector.
    if (samples.empty())
        return;
    // Puts only the middle element in its place, which is cheaper than a full sort. For an even
    // count it is the upper of the two middle values: of 4 samples, the third smallest.
    std::nth_element(samples.begin(), samples.begin() + qsizetype(samples.size() / 2), samples.end());
    const double median = samples[samples.size() / 2];
    state.counters["median_us"] = median;
    // A benchmark without a limit is not entered in the results, so main neither prints nor judges
    // it.
    if (limitUs > 0) {
        state.counters["limit_us"] = limitUs;
        results()[name] = {median, limitUs};
    }
}

void BM_Record(benchmark::State& state)
{
    initializeOnce();
    timedCalls(state, "record", 5, [] { Diagnostics::record(QStringLiteral("tool.execute.progress"), smallFields); });
}
BENCHMARK(BM_Record);

void BM_RecordInContext(benchmark::State& state)
{
    initializeOnce();
    // The context is set once around the whole loop, so the samples hold the cost of recording
    // inside a context and not that of entering it.
    Diagnostics::withContext(Json{{"session_id", "s"}, {"turn_id", "t"}, {"user_id", "u"}}, [&] {
        timedCalls(state, "record in context", 0,
                   [] { Diagnostics::record(QStringLiteral("tool.execute.progress"), smallFields); });
    });
}
BENCHMARK(BM_RecordInContext);

void BM_OperationStartAndFinish(benchmark::State& state)
{
    initializeOnce();
    timedCalls(state, "operation start and finish", 20, [] {
        const DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("tool.execute"), smallFields);
        // Finishing belongs to the timed body, so the limit covers the start and the finish
        // together.
        op.finish();
    });
}
BENCHMARK(BM_OperationStartAndFinish);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    int over = 0;
    for (const auto& [name, r] : results()) {
        std::printf("%s median %.2f us (limit %.0f us)%s\n", name.c_str(), r.medianUs, r.limitUs,
                    r.medianUs <= r.limitUs ? "" : " OVER");
        // Adds one for each median above its limit; a median equal to the limit passes. If a
        // filter left out every benchmark with a limit, the count stays 0 and the exit code is 0.
        over += r.medianUs > r.limitUs;
    }
    return over ? 1 : 0;
}
