// Runs a corpus of real-world commands through our parser and through tree-sitter-bash and
// compares the named nodes, kinds and byte spans.
#include "utils/bash/bash_parser.h"
#include "test_paths.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tallisk {
namespace {

// Reached through the source directory, so corpus.txt and ts_tree.mjs are read in place and need
// no copy next to the test binary.
const std::filesystem::path kTestData = std::filesystem::path(tallisk::test::sourceDir().toStdString()) / "src/utils/bash/testdata";

// Records are separated by lines holding only "%%"; the text before the first one is a header.
std::vector<std::string> readCorpus()
{
    // A file that cannot be opened gives empty text here, so no separator is found and an empty
    // list comes back; the test's first assertion turns that into a failure.
    std::ifstream in(kTestData / "corpus.txt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> records;
    // The newlines on both sides belong to the separator, so a %% inside a command line does not
    // split it. The closing newline cannot also open the next separator: an empty record needs an
    // empty line between two %% lines.
    const std::string sep = "\n%%\n";
    std::size_t pos = text.find(sep);
    while (pos != std::string::npos) {
        const std::size_t start = pos + sep.size();
        const std::size_t next = text.find(sep, start);
        std::string record = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        // Drops one final newline, such as the one that ends the file after the last record. The
        // text has to match the keys of kDeviations byte for byte, so a newline left here would
        // miss its entry.
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        records.push_back(record);
        pos = next;
    }
    return records;
}

// Where the grammar's own tree differs from ours on purpose: our productions are deterministic
// approximations of its context-dependent scanner, and a few of its trees are plainly off.
const std::map<std::string, std::string> kDeviations = {
    {"cat <<EOF\nHello $USER\nToday is $(date)\nEOF",
        "heredoc content pieces start right after the expansion before them, line break included"},
    {"cat <<-EOF\n\tindented\n\tEOF", "<<- body spans whole lines, leading tabs included"},
    {"cat > config.json <<EOF\n{\n  \"name\": \"$NAME\",\n  \"version\": \"1.0\"\n}\nEOF",
        "a command's heredoc redirect comes before its other trailing redirects"},
    {"python3 - <<'PY'\nimport json\nprint(json.dumps({\"a\": 1}))\nPY",
        "a lone '-' argument is a word (the grammar drops it)"},
    {"if [[ \"$OSTYPE\" == \"darwin\"* ]]; then echo mac; fi",
        "the right side of == is a list of pattern pieces, not a concatenation"},
    {"[ -f ~/.profile ] && source ~/.profile", "a tilde word is a plain word"},
    {"case $x in a|b) echo ab;; *) echo other;; esac", "case pattern kinds follow fixed rules"},
    {"case $answer in [yY]*) echo yes ;; [nN]*) echo no ;; esac",
        "a bracketed case pattern is read as a word"},
    {"echo $((0x1F + 010))", "hexadecimal literals are numbers"},
    {"echo ${var:?must be set}", "an expansion operand with blanks is one word"},
    {"echo $1 $2 $10", "$10 is $1 followed by the literal 0"},
    {"while getopts \":hv\" opt; do\n  case $opt in\n    h) usage ;;\n    v) verbose=1 ;;\n    \\?) echo "
     "\"Invalid option: -$OPTARG\" >&2 ;;\n  esac\ndone",
        "case pattern kinds follow fixed rules"},
    {"[[ $(uname) == Linux ]] && echo linux", "the right side of == is an extglob pattern"},
    {"[[ $name == *.tar.gz ]]", "the right side of == is an extglob pattern"},
    {"echo $HOME/$USER/file", "the grammar splits this word in two"},
    {"echo {a..e}", "a letter range is a brace expression"},
    {"echo $(( ~x & 0xff ))", "hexadecimal literals are numbers"},
    {"echo \"$((x++)) $((--y))\"", "the grammar starts the second expansion at the blank"},
    {"((x = y > 3 ? 1 : 0))", "the conditional binds more loosely than an assignment"},
    {"while [[ $# -gt 0 ]]; do\n  case \"$1\" in\n    -h|--help) show_help; exit 0 ;;\n    -v|--verbose) "
     "VERBOSE=1; shift ;;\n    --) shift; break ;;\n    *) ARGS+=(\"$1\"); shift ;;\n  esac\ndone",
        "case pattern kinds follow fixed rules"},
    {"usage() {\n  cat <<EOF\nUsage: $0 [options]\n  -h  help\nEOF\n}",
        "expansions in heredoc bodies are always read"},
    {"if [ -f a ]\nthen\n  echo a\nelif [ -f b ]\nthen\n  echo b\nelse\n  echo none\nfi",
        "elif and else clauses end at their last statement"},
    {"case \"$x\" in\n  1)\n    echo one\n    ;;\n  2|3)\n    echo two or three\n    ;;\nesac",
        "case pattern kinds follow fixed rules"},
    {"echo \"${HOME:?HOME not set}\"", "an expansion operand with blanks is one word"},
    {"while read -r a b; do echo \"$b $a\"; done <<< \"$pairs\"",
        "the grammar starts the second expansion at the blank"},
    {"cat <<EOF | sudo tee /etc/config > /dev/null\nkey=value\nEOF",
        "the pipeline after a heredoc start begins at its first command"},
    {"#!/bin/sh\n# Install dependencies\nset -e\nif command -v apt-get >/dev/null; then\n  sudo apt-get "
     "update\n  sudo apt-get install -y git curl\nelif command -v brew >/dev/null; then\n  brew install git "
     "curl\nfi",
        "elif and else clauses end at their last statement"},
};

// Sends all records to one node process as a JSON array and returns the answers as a list that the
// caller pairs with the records by index. When the input cannot be written or node fails, the list
// is empty and the caller's size check rejects it.
std::vector<Json> runOracle(const std::vector<std::string>& records)
{
    // Deleted with its contents on leaving the function, so it has to live until node has finished
    // reading the input.
    QTemporaryDir dir;
    const QString input = dir.filePath("commands.json");
    {
        Json list = Json::array();
        for (const std::string& r : records)
            list.push_back(r);
        // The end of this block closes the file and flushes it; if node were started inside the
        // block, it could read an incomplete array.
        QFile f(input);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(toJsonBytes(list));
    }
    QProcess node;
    // The arguments go as a list, without a shell, so blanks in the paths need no quoting. The
    // script gets the npm directory first and the input file second.
    node.start("node",
        {QString::fromStdString((kTestData / "ts_tree.mjs").string()), tallisk::test::npmDir(), input});
    // Waits up to 120 seconds. The wait also returns false when node cannot be started, and the
    // exit code is read only once the process has ended.
    if (!node.waitForFinished(120000) || node.exitCode() != 0) {
        // The fatal gtest macros return without a value, so they cannot stand in a function with a
        // result; this one records the failure and lets the return below follow.
        ADD_FAILURE() << "node failed: " << node.readAllStandardError().toStdString();
        return {};
    }
    const Json result = parseJson(node.readAllStandardOutput());
    return std::vector<Json>(result.begin(), result.end());
}

TEST(BashParserDifferential, CorpusMatchesTreeSitterBash)
{
    const std::vector<std::string> records = readCorpus();
    ASSERT_FALSE(records.empty());
    const std::vector<Json> oracle = runOracle(records);
    // The loop below pairs both lists by index, so a short or empty answer must stop the test
    // before oracle[i] is read.
    ASSERT_EQ(oracle.size(), records.size());

    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& command = records[i];
        const auto tree = parseBashSource(command);
        // A missing tree ends the whole test, because root() below needs one. Differing trees are
        // only recorded, so the loop goes on to the next command.
        ASSERT_TRUE(tree) << command;
        const std::string ours = toSExpression(tree->root());
        const std::string theirs = oracle[i].at("sexp").get<std::string>();
        // The lookup is by exact command text. A listed command has to differ, and the oracle's
        // error flag is not looked at for it.
        if (kDeviations.count(command)) {
            // A deviation that the grammar no longer shows must leave the table.
            EXPECT_NE(ours, theirs) << "stale deviation: " << command;
        } else {
            // A tree with parse errors is no reference to compare with, so the flag gets its own
            // check beside the comparison.
            EXPECT_FALSE(oracle[i].at("error").get<bool>()) << "oracle cannot parse: " << command;
            EXPECT_EQ(ours, theirs) << command;
        }
    }
    // Checks the table in the other direction: a command edited in the corpus but not here would
    // leave an entry that the loop above never meets.
    for (const auto& [command, reason] : kDeviations)
        EXPECT_NE(std::find(records.begin(), records.end(), command), records.end())
            << "deviation without a corpus record: " << command;
}

} // namespace
} // namespace tallisk
