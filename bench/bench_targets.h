#pragma once

// Runs the registered benchmarks with the console reporter and keeps each run's real time per
// iteration and counters, so a benchmark's main can print its figures beside their targets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tallisk::bench {

struct Figures {
    // Real time per iteration in the benchmark's own unit, one entry per repetition.
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double time(const std::string& name) const
    {
        const auto it = times.find(name);
        return it == times.end() ? 0 : median(it->second);
    }
    double counter(const std::string& name, const std::string& key) const
    {
        const auto it = counters.find(name);
        if (it == counters.end())
            return 0;
        const auto c = it->second.find(key);
        return c == it->second.end() ? 0 : median(c->second);
    }
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(Figures& figures) : figures_(figures) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            const std::string name = r.run_name.function_name;
            figures_.times[name].push_back(r.GetAdjustedRealTime());
            for (const auto& [key, c] : r.counters)
                figures_.counters[name][key].push_back(c.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    Figures& figures_;
};

inline Figures runRecorded(int* argc, char** argv)
{
    benchmark::Initialize(argc, argv);
    Figures figures;
    RecordingReporter reporter(figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return figures;
}

// One line per figure: what, the value, the target and whether it is met. Returns whether it is.
inline bool printTarget(const char* what, double value, const char* unit, const char* relation, double target)
{
    const bool met = std::string(relation) == "<=" ? value <= target
                   : std::string(relation) == ">=" ? value >= target
                   : std::string(relation) == "<"  ? value < target
                                                   : value > target;
    std::printf("%-48s %10.2f %-5s target %s %.2f %s  %s\n", what, value, unit, relation, target, unit, met ? "met" : "MISSED");
    return met;
}

} // namespace tallisk::bench
