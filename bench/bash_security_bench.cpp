// The security parse (parser, pre-checks, walker) of typical agent commands under 200 characters,
// and of every corpus command of that size; the time per command should stay well under a
// millisecond.
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_semantics.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Between them these have pipes, redirections, a here-document, a loop, a condition and command
// substitution, so the figure does not rest on one kind of syntax.
const std::vector<std::string> kTypical = {
    "ls -la",
    "git status --short && git diff --stat",
    "cd app && npm run build 2>&1 | tail -n 50",
    "find . -name '*.ts' -not -path './node_modules/*' | xargs grep -n \"TODO\" | head -20",
    "python3 -m pytest tests/test_api.py -x -q --tb=short > /tmp/out.txt 2>&1; echo \"exit: $?\"",
    "for f in src/*.c; do gcc -c \"./$f\" -o \"./build/$f.o\"; done",
    "git commit -m \"Fix the parser: keep every command\" && git push origin main",
    "cat <<'EOF' > notes.txt\nfirst line\nsecond line\nEOF",
    "if [ -f package.json ]; then npm ci; else echo \"no package\"; fi",
    "X=\"$(date +%s)\"; echo \"started at $X/\" >> log.txt",
};

// Takes the records between the separators and skips what stands before the first one. The limit
// counts bytes, so a command with non-ASCII text reaches it with fewer characters.
std::vector<std::string> corpusUnder200()
{
    std::ifstream in(std::filesystem::path(tallisk::test::sourceDir().toStdString()) / "src/utils/bash/testdata/corpus.txt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string sep = "\n%%\n";
    std::vector<std::string> out;
    for (std::size_t pos = text.find(sep); pos != std::string::npos;) {
        const std::size_t start = pos + sep.size();
        const std::size_t next = text.find(sep, start);
        std::string record = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        // Tested after the closing newline is gone: 199 bytes and a newline are kept, 200 bytes
        // are not. Empty records are left out because they would pull the time per command down.
        if (!record.empty() && record.size() < 200)
            out.push_back(std::move(record));
        pos = next;
    }
    return out;
}

// Shared body of both benchmarks: one iteration goes through the whole list, and the counters turn
// that back into a time per command.
void run(benchmark::State& state, const std::vector<std::string>& commands)
{
    std::size_t done = 0;
    for (auto _ : state) {
        for (const std::string& c : commands) {
            const tallisk::BashSecurityParse parse = tallisk::parseBashForSecurity(c);
            // Only this result carries commands for the semantic check. For any other outcome the
            // parse alone is timed, so the figure is a mean over both kinds.
            if (const auto* simple = std::get_if<tallisk::BashParseSimple>(&parse))
                benchmark::DoNotOptimize(tallisk::checkBashSemantics(simple->commands));
            benchmark::DoNotOptimize(parse);
        }
        // Counts commands over all iterations for the inverted rate below: 1000 iterations of 10
        // commands in 0.5 s are 20,000 per second, shown as 50 us each.
        done += commands.size();
    }
    // Seconds per command, shown with a unit prefix (us).
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["commands"] = static_cast<double>(commands.size());
}

void BM_SecurityParseTypical(benchmark::State& state) { run(state, kTypical); }
void BM_SecurityParseCorpusUnder200(benchmark::State& state)
{
    // Static, so the file is read once even when the library calls this function again with a
    // larger iteration count, and read before the timed loop starts.
    static const std::vector<std::string> corpus = corpusUnder200();
    run(state, corpus);
}

BENCHMARK(BM_SecurityParseTypical);
BENCHMARK(BM_SecurityParseCorpusUnder200);

} // namespace

BENCHMARK_MAIN();
