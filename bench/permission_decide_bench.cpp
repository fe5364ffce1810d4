// One permission decision for a typical agent Bash command, default mode, bundled and user rules:
// a read-only line, one an allow rule grants and one that asks; each under 50 µs (median of
// the repetitions).
#include "bench_targets.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/permission_engine.h"

#include <benchmark/benchmark.h>

#include <QtCore/QDir>

namespace {

void decide(benchmark::State& state, const char* command)
{
    tallisk::QvPermissionContext x;
    x.workingDirectory = QDir::tempPath();
    x.workingDirectories = tallisk::WorkingDirSet({x.workingDirectory});
    x.rules.bundled = tallisk::bundledDefaultRules();
    x.rules.user.allow = {tallisk::permissionRuleValueFromString("Bash(npm test:*)")};
    const tallisk::PermissionEngine engine(tallisk::test::standInToolRegistry());
    const QString args = QString::fromStdString(tallisk::Json{{"command", command}}.dump());
    for (auto _ : state) {
        // The caller's copy of the context is not the engine's cost.
        state.PauseTiming();
        tallisk::QvPermissionContext copy = x;
        state.ResumeTiming();
        tallisk::Task<tallisk::PermissionOutcome> task = engine.decide(std::move(copy), args, QStringLiteral("Bash"));
        if (!task.isDone())
            state.SkipWithError("decision did not finish synchronously");
        benchmark::DoNotOptimize(task.result());
    }
}

void BM_DecideReadOnly(benchmark::State& state) { decide(state, "git status --short && git diff --stat"); }
void BM_DecideAllowRule(benchmark::State& state) { decide(state, "npm test -- --watch=false"); }
void BM_DecideAsk(benchmark::State& state) { decide(state, "cd app && npm run build 2>&1 | tail -n 50"); }

BENCHMARK(BM_DecideReadOnly)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_DecideAllowRule)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_DecideAsk)->Unit(benchmark::kMicrosecond)->Repetitions(7);

} // namespace

int main(int argc, char** argv)
{
    const tallisk::bench::Figures f = tallisk::bench::runRecorded(&argc, argv);
    bool met = true;
    met &= tallisk::bench::printTarget("decision, read-only line (median)", f.time("BM_DecideReadOnly"), "us", "<", 50);
    met &= tallisk::bench::printTarget("decision, allow rule (median)", f.time("BM_DecideAllowRule"), "us", "<", 50);
    met &= tallisk::bench::printTarget("decision, ask (median)", f.time("BM_DecideAsk"), "us", "<", 50);
    return met ? 0 : 1;
}
