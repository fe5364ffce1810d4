// Provider builds, cached reads and invalidation, with no observer and with the diagnostics
// observer, so that observing stays cheap next to the container's own work.
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "utils/state/provider_family.h"
#include "utils/state/state_container.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tallisk;

namespace {

// Both families return their key unchanged, so the timings hold the container's and observer's
// work, with next to nothing from the providers themselves.
const ProviderFamily<int, int> chatStates(QStringLiteral("chatStateProvider"), [](StateContainer&, const int& k) { return k; });
const ProviderFamily<int, int> others(QStringLiteral("otherProvider"), [](StateContainer&, const int& k) { return k; });

std::shared_ptr<ProviderObserver> observerFor(const benchmark::State& state)
{
    // The benchmark argument picks the case: 0 runs without an observer, 1 with the diagnostics
    // observer.
    if (state.range(0) == 0)
        return nullptr;
    return std::make_shared<DiagnosticConfigurationObserver>();
}

void BM_BuildAndDispose(benchmark::State& state)
{
    std::vector<Provider<int>> providers;
    // Odd i goes to chatStates and even i to others, 100 each, with no key repeated within a
    // family, so no read in a fresh container repeats an earlier one.
    for (int i = 0; i < 200; ++i)
        providers.push_back(i % 2 ? chatStates(i) : others(i));
    // Made once outside the loop, so its construction is not timed and each iteration's container
    // shares it.
    auto observer = observerFor(state);
    for (auto _ : state) {
        StateContainer c(observer);
        for (const auto& p : providers)
            benchmark::DoNotOptimize(c.read(p));
        c.dispose();
    }
}
BENCHMARK(BM_BuildAndDispose)->Arg(0)->Arg(1);

void BM_CachedRead(benchmark::State& state)
{
    StateContainer c(observerFor(state));
    const auto p = chatStates(1);
    // Builds the value before timing starts, so the loop measures repeat reads only.
    c.read(p);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.read(p));
}
BENCHMARK(BM_CachedRead)->Arg(0)->Arg(1);

void BM_InvalidateAndRebuild(benchmark::State& state)
{
    StateContainer c(observerFor(state));
    const auto p = chatStates(2);
    for (auto _ : state) {
        // Reading first gives invalidate a built value to drop; the next iteration's read then
        // meets the invalidated provider.
        c.read(p);
        c.invalidate(p);
    }
}
BENCHMARK(BM_InvalidateAndRebuild)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
