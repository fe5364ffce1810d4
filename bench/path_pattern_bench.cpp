// Matches 100,000 paths against 50 patterns with our matcher and, in the same run, with the
// ignore package in node (timed inside node, fresh instance per run), and prints both times
// and their ratio (below 1 means we are faster). Patterns are compiled once, up front.
#include "path_pattern_set.h"
#include "test_paths.h"
#include "utils/files/gitignore_matcher.h"
#include "utils/json.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace tallisk;

namespace {

// Times GitIgnoreMatcher over a fixed path list, then hands the same patterns and paths to a node
// script as JSON over its standard input and reads times and a count back. BM_MatchPaths leaves
// its best time and count in two globals, so main may compare only after the benchmarks have run.
// A negative time marks a side that produced no result.
struct PeerRun {
    double bestMs = -1; // negative when node did not run
    qint64 selected = -1;
    QString error;
};

// Launches node on the peer script beside this file with the same patterns and paths.
PeerRun runIgnorePeer(const QStringList& patterns, const QStringList& paths, int runs)
{
    PeerRun out;
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        out.error = QStringLiteral("node is not on PATH");
        return out;
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // NODE_PATH lets the script load packages from the npm directory, which need not lie above the
    // script's own.
    env.insert(QStringLiteral("NODE_PATH"), QDir(tallisk::test::npmDir()).filePath(QStringLiteral("node_modules")));
    process.setProcessEnvironment(env);
    process.start(node, {(tallisk::test::sourceDir() + QStringLiteral("/bench/path_pattern_peer.js"))});
    if (!process.waitForStarted()) {
        out.error = process.errorString();
        return out;
    }
    process.write(toJsonBytes(Json{{"patterns", patterns}, {"paths", paths}, {"runs", runs}}));
    // Closing the channel gives the script end of input, its sign that the request is complete.
    process.closeWriteChannel();
    // A timeout after five minutes, a crash and a nonzero exit all end here, with whatever node
    // wrote to standard error as the reason.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        out.error = QString::fromUtf8(process.readAllStandardError());
        return out;
    }
    const auto reply = tryParseJson(process.readAllStandardOutput());
    // An empty list must be refused: the minimum below would otherwise stay at its huge starting
    // value and pass for a real run.
    if (!reply || !reply->contains("ms") || !(*reply)["ms"].is_array() || (*reply)["ms"].empty()) {
        out.error = QStringLiteral("unreadable reply from node");
        return out;
    }
    // Set only once the reply is known to hold times, since any value from zero up counts as a
    // run. Times of 12.5, 11.8 and 12.1 leave 11.8.
    out.bestMs = std::numeric_limits<double>::max();
    for (const Json& t : (*reply)["ms"])
        out.bestMs = std::min(out.bestMs, t.get<double>());
    out.selected = jsonInt(*reply, "selected", -1);
    return out;
}

double gOursBestMs = -1;
qint64 gOursSelected = -1;

void BM_MatchPaths(benchmark::State& state)
{
    const QStringList list = bench::pathPatternSetPaths();
    // Built before the loop, so compiling the patterns stays out of the matching time;
    // BM_CompilePatterns measures that separately.
    const GitIgnoreMatcher matcher(bench::pathPatternSetPatterns());
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        qint64 selected = 0;
        for (const QString& p : list)
            selected += matcher.ignores(p);
        benchmark::DoNotOptimize(selected);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // The library may call this function several times while it settles on an iteration count,
        // so the best time carries over between calls. The first time replaces the -1.
        gOursBestMs = gOursBestMs < 0 ? ms : std::min(gOursBestMs, ms);
        gOursSelected = selected;
    }
    state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_MatchPaths)->Unit(benchmark::kMillisecond);

void BM_CompilePatterns(benchmark::State& state)
{
    const QStringList p = bench::pathPatternSetPatterns();
    for (auto _ : state)
        benchmark::DoNotOptimize(GitIgnoreMatcher(p).patterns().size());
}
BENCHMARK(BM_CompilePatterns)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Asks node for five runs.
    const PeerRun peer = runIgnorePeer(bench::pathPatternSetPatterns(), bench::pathPatternSetPaths(), 5);
    if (gOursBestMs < 0)
        return 0; // the matching benchmark was filtered out
    std::printf("\n100,000 paths x 50 patterns, best run:\n  GitIgnoreMatcher  %9.1f ms  (%lld selected)\n",
                gOursBestMs, static_cast<long long>(gOursSelected));
    if (peer.bestMs < 0) {
        std::printf("  ignore (node)     did not run: %s\n", qPrintable(peer.error));
        return 1;
    }
    // 40 ms against 80 ms prints a ratio of 0.500.
    std::printf("  ignore (node)     %9.1f ms  (%lld selected)\n  ratio ours/ignore %9.3f\n", peer.bestMs,
                static_cast<long long>(peer.selected), gOursBestMs / peer.bestMs);
    // Differing counts mean the two matchers disagree on some path, so the times don't compare
    // equal work. This is only printed; the exit code stays 0.
    if (peer.selected != gOursSelected)
        std::printf("  the two select different numbers of paths\n");
    return 0;
}
