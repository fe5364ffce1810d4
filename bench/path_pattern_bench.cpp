// Matches 100,000 paths against 50 patterns; each pattern is compiled once, up front.
#include "utils/gitignore_matcher.h"

#include <benchmark/benchmark.h>

using namespace tallisk;

namespace {

QStringList patterns()
{
    QStringList p;
    const char* shapes[] = {"*.%1", "src/%1/**", "!src/%1/keep/**", "**/test%1/*.c", "/build%1", "out%1/",
                            "docs/**/%1.md", "[!a]%1*.txt", "lib?%1", "a/**/b%1"};
    for (int i = 0; p.size() < 50; ++i)
        p << QString::fromLatin1(shapes[i % 10]).arg(i);
    return p;
}

QStringList paths()
{
    QStringList out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        out << QStringLiteral("src/mod%1/sub%2/file%3.%4").arg(i % 37).arg(i % 11).arg(i).arg(i % 50);
    return out;
}

void BM_MatchPaths(benchmark::State& state)
{
    const QStringList list = paths();
    const GitIgnoreMatcher matcher(patterns());
    for (auto _ : state) {
        int selected = 0;
        for (const QString& p : list)
            selected += matcher.ignores(p);
        benchmark::DoNotOptimize(selected);
    }
    state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_MatchPaths)->Unit(benchmark::kMillisecond);

void BM_CompilePatterns(benchmark::State& state)
{
    const QStringList p = patterns();
    for (auto _ : state)
        benchmark::DoNotOptimize(GitIgnoreMatcher(p).patterns().size());
}
BENCHMARK(BM_CompilePatterns)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
