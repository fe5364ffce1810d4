// One permission decision for a typical agent Bash command, default mode, bundled and user rules;
// it should stay well under 0.1 ms.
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

BENCHMARK(BM_DecideReadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideAllowRule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideAsk)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
