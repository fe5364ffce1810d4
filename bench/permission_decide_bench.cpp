// One permission decision for a typical agent Bash command, default mode, bundled and user rules:
// a read-only line, one an allow rule grants and one that asks, each against the bash parser's
// parse of the same line in the same run (median of the repetitions), so a slower machine moves
// both sides of the ratio.
#include "bench_targets.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/bash/bash_parser.h"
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

void parse(benchmark::State& state, const char* command)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tallisk::parseBashSource(command));
}

constexpr const char* readOnlyLine = "git status --short && git diff --stat";
constexpr const char* allowRuleLine = "npm test -- --watch=false";
constexpr const char* askLine = "cd app && npm run build 2>&1 | tail -n 50";
// What a decision may cost over parsing its line once: the rules, the read-only checks and the
// path checks run over the parsed tree.
constexpr double parseMultiple = 10;

void BM_DecideReadOnly(benchmark::State& state) { decide(state, readOnlyLine); }
void BM_DecideAllowRule(benchmark::State& state) { decide(state, allowRuleLine); }
void BM_DecideAsk(benchmark::State& state) { decide(state, askLine); }
void BM_ParseReadOnly(benchmark::State& state) { parse(state, readOnlyLine); }
void BM_ParseAllowRule(benchmark::State& state) { parse(state, allowRuleLine); }
void BM_ParseAsk(benchmark::State& state) { parse(state, askLine); }

BENCHMARK(BM_DecideReadOnly)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_DecideAllowRule)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_DecideAsk)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_ParseReadOnly)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_ParseAllowRule)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_ParseAsk)->Unit(benchmark::kMicrosecond)->Repetitions(7);

} // namespace

int main(int argc, char** argv)
{
    const tallisk::bench::Figures f = tallisk::bench::runRecorded(&argc, argv);
    bool met = true;
    for (const char* row : {"ReadOnly", "AllowRule", "Ask"}) {
        const std::string decideRow = std::string("BM_Decide") + row;
        const std::string parseRow = std::string("BM_Parse") + row;
        std::printf("%-48s %10.2f us, parse %.2f us\n", decideRow.c_str(), f.time(decideRow), f.time(parseRow));
    }
    met &= tallisk::bench::printTarget("decision / parse, read-only line", f.time("BM_DecideReadOnly") / f.time("BM_ParseReadOnly"), "x", "<", parseMultiple);
    met &= tallisk::bench::printTarget("decision / parse, allow rule", f.time("BM_DecideAllowRule") / f.time("BM_ParseAllowRule"), "x", "<", parseMultiple);
    met &= tallisk::bench::printTarget("decision / parse, ask", f.time("BM_DecideAsk") / f.time("BM_ParseAsk"), "x", "<", parseMultiple);
    return met ? 0 : 1;
}
