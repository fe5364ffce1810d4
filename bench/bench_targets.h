#pragma once

// Runs the registered benchmarks with the console reporter and keeps each run's real time per
// iteration and counters, so a benchmark's main can print its figures beside their targets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tallisk::bench {

// A figure that was not recorded reads as NaN, never as 0: 0 would meet every "below" target.
struct Figures {
    static constexpr double missing = std::numeric_limits<double>::quiet_NaN();
    // Real time per iteration in the benchmark's own unit, one entry per repetition.
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;
    // The median aggregate, which is all a run reporting aggregates only hands out.
    std::map<std::string, double> medianTimes;
    std::map<std::string, std::map<std::string, double>> medianCounters;

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return missing;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double time(const std::string& name) const
    {
        if (const auto it = times.find(name); it != times.end())
            return median(it->second);
        const auto m = medianTimes.find(name);
        return m == medianTimes.end() ? missing : m->second;
    }
    double counter(const std::string& name, const std::string& key) const
    {
        if (const auto it = counters.find(name); it != counters.end()) {
            if (const auto c = it->second.find(key); c != it->second.end())
                return median(c->second);
        }
        const auto m = medianCounters.find(name);
        if (m == medianCounters.end())
            return missing;
        const auto c = m->second.find(key);
        return c == m->second.end() ? missing : c->second;
    }
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(Figures& figures) : figures_(figures) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // A benchmark with arguments is one figure per set of them ("BM_X/2000/0").
            const std::string name = r.run_name.args.empty() ? r.run_name.function_name : r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Iteration) {
                figures_.times[name].push_back(r.GetAdjustedRealTime());
                for (const auto& [key, c] : r.counters)
                    figures_.counters[name][key].push_back(c.value);
            } else if (r.aggregate_name == "median") {
                figures_.medianTimes[name] = r.GetAdjustedRealTime();
                for (const auto& [key, c] : r.counters)
                    figures_.medianCounters[name][key] = c.value;
            }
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

// Whether value meets the target; a figure not recorded (NaN) or not finite meets none.
inline bool meets(double value, const char* relation, double target)
{
    if (!std::isfinite(value))
        return false;
    const std::string r(relation);
    return r == "<=" ? value <= target : r == ">=" ? value >= target : r == "<" ? value < target : value > target;
}

// One line per figure: what, the value, the target and whether it is met. Returns whether it is.
inline bool printTarget(const char* what, double value, const char* unit, const char* relation, double target)
{
    const bool met = meets(value, relation, target);
    if (std::isnan(value))
        std::printf("%-48s %10s %-5s target %s %.2f %s  MISSED\n", what, "not run", unit, relation, target, unit);
    else
        std::printf("%-48s %10.2f %-5s target %s %.2f %s  %s\n", what, value, unit, relation, target, unit, met ? "met" : "MISSED");
    return met;
}

} // namespace tallisk::bench
