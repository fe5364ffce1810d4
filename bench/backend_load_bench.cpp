// The local backend under a few hundred ordinary clients (writes, reads, 8 KB uploads and
// downloads, model calls, each with a realtime socket), first alone and then with every kind of
// slow and hostile client of the load's table beside them (BackendLoad::hostileKinds). Prints the
// ordinary clients' p99 in each run and the ratio of the two, with its target of at most 3x.
#include "bench_targets.h"

#include "tests/support/backend_load.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace tallisk;

namespace {

test::BackendLoadResult runLoad(bool hostile, bool report = true)
{
    test::ScriptedModelServer fast;
    test::ScriptedModelServer silent;
    test::BackendLoadOptions load;
    load.hostile = hostile;
    // Kept in memory where the machine allows: the other work on a shared disk makes the
    // figure of its flushes, not of the server.
    QTemporaryDir memory(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/backend-load-XXXXXX") : QString());
    const Json settings = test::BackendLoad::proxySettings(fast, silent);
    QFile file(memory.filePath(QStringLiteral("settings.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(toJsonBytes(settings)) < 0)
        std::printf("cannot write the settings of the backend\n");
    file.close();
    localbackend::TestBackend server([&](localbackend::LocalBackendOptions& o) {
        test::boundForLoad(o, load);
        o.dataDir = memory.path();
    }, settings);
    const test::BackendLoadResult r = test::BackendLoad(server, fast, silent, load).run();
    if (!report)
        return r;
    for (const QString& f : (r.failures + r.hostileSurprises + r.unmet()).mid(0, 3))
        std::printf("  %s\n", qPrintable(f));
    std::printf("%s: %d requests, %lld failed, p99 %.1f ms, peak growth %lld MB%s\n", hostile ? "with hostile clients" : "alone", r.requests,
                static_cast<long long>(r.failures.size()), r.p99Ms(), r.peakGrowthBytes / (1024 * 1024), r.finished ? "" : " (not finished)");
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A run is a few thousand requests and its p99 the figure; the disk and the machine's other
    // work move one run's figure far more than hostile clients should, so the runs alternate
    // and each side's median is compared. A first run warms the process (its allocator, the
    // database's first pages) for both.
    constexpr int kPairs = 3;
    runLoad(false, false);
    std::vector<double> alone;
    std::vector<double> beside;
    bool answered = true;
    for (int i = 0; i < kPairs; ++i) {
        for (const bool hostile : {false, true}) {
            const test::BackendLoadResult r = runLoad(hostile);
            answered = answered && r.finished && r.failures.isEmpty() && r.unmet().isEmpty();
            (hostile ? beside : alone).push_back(r.p99Ms());
        }
    }
    const double p99Alone = bench::Figures::median(alone);
    const double p99Beside = bench::Figures::median(beside);
    bench::printTarget("ordinary p99 alone (median of runs)", p99Alone, "ms", ">", 0);
    bench::printTarget("ordinary p99 beside hostile (median of runs)", p99Beside, "ms", ">", 0);
    const bool met = bench::printTarget("p99 beside hostile clients / alone", p99Beside / p99Alone, "x", "<=", 3);
    if (!answered)
        std::printf("not every ordinary client was answered as it should be\n");
    return met && answered ? 0 : 1;
}
