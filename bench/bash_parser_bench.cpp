// Parses the bash parser's command corpus with our parser and, in the same run, with
// tree-sitter-bash (timed inside node, per command), and reports the time per command of both and
// their ratio (below 1 means we are faster).
#include "utils/bash/bash_parser.h"
#include "utils/json.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kRoot = tallisk::test::sourceDir().toStdString();
const std::filesystem::path kTestData = kRoot / "src" / "utils" / "bash" / "testdata";

// Splits the corpus at the lines holding only the separator. Text before the first separator is
// dropped, and the last record runs to the end of the file: "head\n%%\nls\n%%\npwd\n" gives "ls"
// and "pwd". A file that cannot be opened reads as empty text and gives no records.
std::vector<std::string> readCorpus()
{
    std::ifstream in(kTestData / "corpus.txt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string sep = "\n%%\n";
    std::vector<std::string> records;
    std::size_t pos = text.find(sep);
    while (pos != std::string::npos) {
        const std::size_t start = pos + sep.size();
        const std::size_t next = text.find(sep, start);
        std::string record = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        // The separator takes the newline before it, so this mostly concerns the last record,
        // which would otherwise keep the file's closing newline. Only one is removed.
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        records.push_back(record);
        pos = next;
    }
    return records;
}

// Mean nanoseconds per command of tree-sitter-bash, or a negative value when node failed.
double treeSitterNsPerCommand(const std::vector<std::string>& records)
{
    const std::filesystem::path input = std::filesystem::temp_directory_path() / "tallisk_bash_bench.json";
    {
        tallisk::Json list = tallisk::Json::array();
        for (const std::string& r : records)
            list.push_back(r);
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so node finds it complete when it starts below.
        std::ofstream(input) << list.dump();
    }
    const std::string command = "node '" + (kTestData / "ts_tree.mjs").string() + "' '"
        + (kRoot / "tools" / "npm").string() + "' '" + input.string() + "' --bench 50";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // Output of a run that ended in an error is dropped, so a partial list of times is not
        // averaged.
        if (pclose(pipe) != 0)
            output.clear();
    }
    std::filesystem::remove(input);
    // With exceptions off, empty or broken output gives a discarded value, which is no array. Both
    // cases therefore leave through the negative return below.
    const auto times = tallisk::Json::parse(output, nullptr, false);
    if (!times.is_array() || times.empty())
        return -1;
    double total = 0;
    for (const auto& t : times)
        total += t.get<double>();
    // Each command's time weighs the same here, however long the command is.
    return total / static_cast<double>(times.size());
}

const std::vector<std::string>& corpus()
{
    static const std::vector<std::string> records = readCorpus();
    return records;
}

// Node runs on the first call only and the figure is kept, the negative value of a failed run
// included.
double& treeSitterNs()
{
    static double ns = treeSitterNsPerCommand(corpus());
    return ns;
}

void BM_ParseCorpus(benchmark::State& state)
{
    const auto& records = corpus();
    std::size_t parsed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& r : records) {
            // The tree is destroyed at the end of each pass, so our time covers freeing it as well
            // as building it.
            auto tree = tallisk::parseBashSource(r);
            benchmark::DoNotOptimize(tree);
            ++parsed;
        }
    }
    // Divides by commands parsed, not by iterations of the loop: 3 iterations over 200 records
    // divide by 600. That puts the figure in the same unit as the one from node.
    const double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count()
        / static_cast<double>(parsed);
    state.counters["ours_ns_per_command"] = ours;
    const double theirs = treeSitterNs();
    if (theirs > 0) {
        state.counters["tree_sitter_ns_per_command"] = theirs;
        state.counters["ratio_ours_to_tree_sitter"] = ours / theirs;
    } else {
        state.SkipWithError("node with tree-sitter-bash did not run");
    }
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    treeSitterNs(); // outside the timed loop
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
