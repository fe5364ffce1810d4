#include "utils/permissions/bash_writers.h"

#include "utils/bash/bash_subcommands.h"

#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/sed_validation.h"

#include <algorithm>
#include <cstring>
#include <cctype>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tallisk {

namespace {

using Args = std::vector<std::string>;
using Names = std::initializer_list<std::string_view>;

// Which operands a program writes.
enum class Operands {
    none,
    all,
    last,   // the destination: rsync, install, ln
    first,  // the file patch changes
    second, // uniq IN OUT, xxd IN OUT
};

enum class LinkKind { none, hard, symbolic };

// One program's writes. Options are matched as getopt takes them: a long name by any start of it,
// its value after "=" or the next word; a short letter alone or in a cluster, its value attached
// or next; a single-dash word (find's) with the next word; "key=" operands (dd's).
struct BashWriter {
    std::string_view program;
    Operands operands = Operands::none;
    WriteCertainty operandCertainty = WriteCertainty::writes;
    std::string_view shortWrites = {};
    Names longWrites = {};
    Names dashWrites = {};
    Names keyWrites = {};
    std::string_view shortMay = {};
    Names longMay = {};
    // Options whose value is no operand (a size, a count, a file read).
    std::string_view shortValued = {};
    Names longValued = {};
    // Options under which it only reads its operands (gzip -c).
    std::string_view shortReadsOperands = {};
    Names longReadsOperands = {};
    // It writes files its words do not name.
    bool unseen = false;
    FileOperationType operation = FileOperationType::write;
    bool acceptEdits = false;
    // How a line names a written operand, "{}" the path.
    std::string_view operandForm = "{}";
    // Writes no table of options can say: a script's own commands, a subcommand's file.
    Args (*special)(const Args& words) = nullptr;
    // The line makes it write files its words do not name (tar -x).
    bool (*unseenWhen)(const Args& words) = nullptr;
    // The line makes its written operands whole folders (rm -r, cp -a): each file below is written.
    bool (*foldersWhen)(const Args& words) = nullptr;
    // Only the destination is written whole (cp -r reads its sources).
    bool foldersAtDestination = false;
    // Files it may reach that no operand names: what find hands its actions.
    std::vector<WrittenTarget> (*reaches)(const Args& words) = nullptr;
    // The links the line makes its operands: none, hard or symbolic.
    LinkKind (*links)(const Args& words) = nullptr;
    // What it writes it removes: a critical folder among its operands asks in every mode.
    bool removes = false;
};

Args sedWrites(const Args& words);
Args perlWrites(const Args& words);
Args gitWrites(const Args& words);
Args tarWrites(const Args& words);
bool tarExtracts(const Args& words);
bool awkRedirects(const Args& words);
Args awkWrites(const Args& words);
Args goWrites(const Args& words);
Args curlWrites(const Args& words);
Args pytestWrites(const Args& words);
bool always(const Args&) { return true; }
std::vector<WrittenTarget> compressedNames(const Args& words);
LinkKind lnLinks(const Args& words);
LinkKind cpLinks(const Args& words);
LinkKind hardLinks(const Args&) { return LinkKind::hard; }
bool recursive(const Args& words);
std::vector<WrittenTarget> findReaches(const Args& words);
bool recursiveR(const Args& words);
std::vector<WrittenTarget> tarRemoves(const Args& words);
std::vector<WrittenTarget> zipMoves(const Args& words);
std::vector<WrittenTarget> gitReaches(const Args& words);

std::span<const BashWriter> writers()
{
    using Op = FileOperationType;
    constexpr auto may = WriteCertainty::mayWrite;
    static const BashWriter table[] = {
        {.program = "mkdir", .operands = Operands::all, .shortValued = "m", .longValued = {"mode", "context"},
         .operation = Op::create, .acceptEdits = true},
        {.program = "touch", .operands = Operands::all, .shortValued = "drt", .longValued = {"date", "reference", "time"},
         .operation = Op::create, .acceptEdits = true},
        {.program = "rm", .operands = Operands::all, .acceptEdits = true, .foldersWhen = recursive, .removes = true},
        {.program = "rmdir", .operands = Operands::all, .acceptEdits = true, .foldersWhen = always, .removes = true},
        {.program = "mv", .operands = Operands::all, .shortWrites = "t", .longWrites = {"target-directory"},
         .shortValued = "S", .longValued = {"suffix", "backup"}, .acceptEdits = true, .operandForm = "a.txt {}",
         .foldersWhen = always},
        {.program = "cp", .operands = Operands::last, .shortWrites = "t", .longWrites = {"target-directory"},
         .shortValued = "S", .longValued = {"suffix", "backup"}, .acceptEdits = true, .operandForm = "a.txt {}",
         .foldersWhen = recursive, .foldersAtDestination = true, .links = cpLinks},
        {.program = "sed", .shortValued = "efl", .longValued = {"expression", "file", "line-length"},
         .acceptEdits = true, .operandForm = "-i s/a/b/ {}", .special = sedWrites},
        {.program = "tee", .operands = Operands::all, .longValued = {"output-error"}},
        {.program = "truncate", .operands = Operands::all, .shortValued = "sr", .longValued = {"size", "reference"},
         .operandForm = "-s0 {}"},
        {.program = "shred", .operands = Operands::all, .shortValued = "ns",
         .longValued = {"iterations", "size", "random-source"}},
        {.program = "unlink", .operands = Operands::all},
        {.program = "mkfifo", .operands = Operands::all, .shortValued = "mZ", .longValued = {"mode", "context"},
         .operation = Op::create},
        {.program = "chmod", .operands = Operands::all, .longValued = {"reference"}, .operandForm = "600 {}",
         .foldersWhen = recursiveR},
        {.program = "chown", .operands = Operands::all, .longValued = {"reference", "from"}, .operandForm = "0 {}",
         .foldersWhen = recursiveR},
        {.program = "chgrp", .operands = Operands::all, .longValued = {"reference"}, .operandForm = "0 {}",
         .foldersWhen = recursiveR},
        {.program = "install", .operands = Operands::last, .shortWrites = "t", .longWrites = {"target-directory"},
         .shortValued = "gmoS", .longValued = {"group", "mode", "owner", "suffix"}, .operandForm = "a.txt {}"},
        {.program = "ln", .operands = Operands::last, .shortWrites = "t", .longWrites = {"target-directory"},
         .shortValued = "S", .longValued = {"suffix"}, .operandForm = "-sf a.txt {}", .links = lnLinks},
        {.program = "link", .operands = Operands::last, .operandForm = "a.txt {}", .links = hardLinks},
        {.program = "rsync", .operands = Operands::last, .longWrites = {"log-file", "write-batch", "only-write-batch"},
         .shortValued = "eBfT", .longValued = {"rsh", "block-size", "filter", "temp-dir", "rsync-path", "exclude", "include"},
         .operandForm = "a.txt {}", .foldersWhen = always},
        {.program = "patch", .operands = Operands::first, .shortWrites = "o", .longWrites = {"output", "reject-file"},
         .shortMay = "d", .longMay = {"directory"}, .shortValued = "ipBzDFVYr", .longValued = {"input", "strip", "prefix"},
         .operandForm = "{} p.diff"},
        {.program = "uniq", .operands = Operands::second, .shortValued = "fsw",
         .longValued = {"skip-fields", "skip-chars", "check-chars", "group", "all-repeated"}, .operandForm = "a.txt {}"},
        {.program = "xxd", .operands = Operands::second, .shortValued = "cglosnR", .operandForm = "a.txt {}"},
        {.program = "dd", .keyWrites = {"of="}},
        {.program = "sort", .shortWrites = "o", .longWrites = {"output"}, .shortValued = "kStT",
         .longValued = {"key", "buffer-size", "field-separator", "temporary-directory", "random-source", "files0-from"}},
        {.program = "split", .operands = Operands::second, .operandCertainty = may, .shortValued = "abClnt",
         .longValued = {"suffix-length", "bytes", "line-bytes", "lines", "number", "separator", "additional-suffix", "filter"},
         .operandForm = "a.txt {}"},
        {.program = "csplit", .shortWrites = "f", .longWrites = {"prefix"}, .shortValued = "bn",
         .longValued = {"suffix-format", "digits"}},
        {.program = "wget", .shortWrites = "OoaP",
         .longWrites = {"output-document", "output-file", "append-output", "directory-prefix", "save-cookies", "save-headers",
                        "warc-file"}},
        {.program = "curl", .shortWrites = "oDc",
         .longWrites = {"output", "output-dir", "dump-header", "cookie-jar", "trace", "trace-ascii", "stderr", "etag-save",
                        "libcurl", "hsts", "alt-svc"},
         .operandForm = "-w '%output{{}}' http://127.0.0.1:9/", .special = curlWrites},
        {.program = "tar", .operandForm = "-cf {}", .special = tarWrites, .unseenWhen = tarExtracts,
         .reaches = tarRemoves},
        {.program = "unzip", .shortWrites = "d"},
        {.program = "zip", .operands = Operands::first, .operandCertainty = may, .shortValued = "bnt", .operandForm = "{} a.txt",
         .reaches = zipMoves},
        {.program = "gzip", .operands = Operands::all, .operandCertainty = may, .shortValued = "S", .longValued = {"suffix"}, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "gunzip", .operands = Operands::all, .operandCertainty = may, .shortValued = "S", .longValued = {"suffix"}, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "bzip2", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ct",
         .longReadsOperands = {"stdout", "test"}, .reaches = compressedNames},
        {.program = "bunzip2", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ct",
         .longReadsOperands = {"stdout", "test"}, .reaches = compressedNames},
        {.program = "xz", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "unxz", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "zstd", .operands = Operands::all, .operandCertainty = may, .shortWrites = "o", .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "unzstd", .operands = Operands::all, .operandCertainty = may, .shortWrites = "o", .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "uncompress", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "c",
         .longReadsOperands = {}, .reaches = compressedNames},
        {.program = "tree", .shortWrites = "o", .shortValued = "LPIT",
         .longValued = {"filelimit", "charset", "sort", "fromfile"}},
        {.program = "sdiff", .shortWrites = "o", .longWrites = {"output"}},
        {.program = "info", .shortWrites = "o", .longWrites = {"output", "dribble"}},
        {.program = "time", .shortWrites = "o", .longWrites = {"output"}, .shortValued = "f", .longValued = {"format"}},
        {.program = "strace", .shortWrites = "o", .longWrites = {"output"}, .shortValued = "eEpPsSuXIbaU",
         .longValued = {"trace", "signal", "attach", "user", "env"}},
        {.program = "ltrace", .shortWrites = "o", .longWrites = {"output"}, .shortValued = "eEpsuxaAlnL"},
        {.program = "valgrind", .longWrites = {"log-file", "xml-file", "massif-out-file", "callgrind-out-file",
                                               "cachegrind-out-file", "dhat-out-file"}},
        {.program = "eslint", .shortWrites = "o", .longWrites = {"output-file"}, .shortValued = "fc",
         .longValued = {"format", "config", "ext", "rulesdir", "plugin", "cache-location"}},
        {.program = "pytest", .longWrites = {"junitxml", "junit-xml", "resultlog", "result-log", "pastebin"},
         .shortValued = "kmpco",
         .longValued = {"basetemp", "rootdir", "confcutdir", "override-ini", "config-file"},
         .operandForm = "--debug={}", .special = pytestWrites},
        {.program = "find", .operandCertainty = may, .dashWrites = {"-fprint", "-fprint0", "-fprintf", "-fls"},
         .operandForm = "{} -delete", .reaches = findReaches},
        {.program = "less", .shortWrites = "oO", .longWrites = {"log-file", "LOG-FILE"}},
        {.program = "go", .operandForm = "build -o {}", .special = goWrites},
        // What an awk program prints into a file or a pipe its words do not name as operands; awk
        // is a reading program first, so no operand form stands for it among the writers.
        {.program = "awk", .operandForm = "", .special = awkWrites, .unseenWhen = awkRedirects},
        {.program = "gawk", .operandForm = "", .special = awkWrites, .unseenWhen = awkRedirects},
        {.program = "mawk", .operandForm = "", .special = awkWrites, .unseenWhen = awkRedirects},
        {.program = "nawk", .operandForm = "", .special = awkWrites, .unseenWhen = awkRedirects},
        {.program = "git", .longWrites = {"output", "output-directory"}, .operandForm = "", .special = gitWrites,
         .reaches = gitReaches},
        {.program = "perl", .operandForm = "-pi -e s/a/b/ {}", .special = perlWrites},
        // Programs that write no file their words name, though no read-only table lists them.
        {.program = "echo"}, {.program = "printf"}, {.program = "pwd"}, {.program = "pushd"}, {.program = "popd"},
        {.program = "dirs"}, {.program = "export"}, {.program = "unset"}, {.program = "printenv"}, {.program = "whoami"},
        {.program = "date"},
        // Editors and a session recorder: what they write their commands or their session decide.
        {.program = "ed", .operands = Operands::all, .unseen = true},
        {.program = "red", .operands = Operands::all, .unseen = true},
        {.program = "ex", .operands = Operands::all, .unseen = true},
        {.program = "vi", .operands = Operands::all, .unseen = true},
        {.program = "vim", .operands = Operands::all, .unseen = true, .operandForm = "-es {}"},
        {.program = "nvim", .operands = Operands::all, .unseen = true, .operandForm = "--headless {}"},
        {.program = "view", .operands = Operands::all, .unseen = true},
        {.program = "script", .operands = Operands::all, .shortValued = "cEIOBT",
         .longValued = {"command", "echo", "log-in", "log-out", "log-io", "log-timing"}, .unseen = true},
    };
    return table;
}

// A program named by its path ("/usr/bin/tee") is the same program.
const BashWriter* writerOf(std::string_view program)
{
    if (const std::size_t slash = program.find_last_of('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    for (const BashWriter& w : writers())
        if (w.program == program)
            return &w;
    return nullptr;
}

bool named(Names names, const std::string& word)
{
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return longOptionNames(word, n); });
}

// The words of a writer's line, sorted into the values of its writing options and its operands.
struct ParsedLine {
    std::vector<WrittenTarget> optionTargets;
    Args operands;
    bool operandsOnlyRead = false;
};

ParsedLine parseLine(const BashWriter& w, const Args& words)
{
    ParsedLine out;
    const auto value = [&](std::size_t& i, std::size_t at) -> std::optional<std::string> {
        const std::string& word = words[i];
        if (at < word.size())
            return word.substr(at);
        if (i + 1 < words.size())
            return words[++i];
        return std::nullopt;
    };
    const auto take = [&](std::optional<std::string> v, WriteCertainty c) {
        if (v)
            out.optionTargets.push_back({std::move(*v), c, true});
    };
    bool afterDashes = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (afterDashes || word == "-" || word.size() < 2 || word[0] != '-') {
            const auto key = std::find_if(w.keyWrites.begin(), w.keyWrites.end(),
                                          [&](std::string_view k) { return word.starts_with(k); });
            if (!afterDashes && key != w.keyWrites.end())
                out.optionTargets.push_back({word.substr(key->size()), WriteCertainty::writes, true});
            else
                out.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            afterDashes = true;
            continue;
        }
        if (std::any_of(w.dashWrites.begin(), w.dashWrites.end(), [&](std::string_view d) { return word == d; })) {
            if (i + 1 < words.size())
                out.optionTargets.push_back({words[++i], WriteCertainty::writes, true});
            continue;
        }
        if (word.starts_with("--")) {
            const std::size_t eq = word.find('=');
            const std::size_t at = eq == std::string::npos ? word.size() : eq + 1;
            if (named(w.longWrites, word))
                take(value(i, at), WriteCertainty::writes);
            else if (named(w.longMay, word))
                take(value(i, at), WriteCertainty::mayWrite);
            else if (named(w.longValued, word) && eq == std::string::npos)
                ++i;
            else if (named(w.longReadsOperands, word))
                out.operandsOnlyRead = true;
            continue;
        }
        if (w.dashWrites.size() > 0)
            continue; // find's other single-dash words are its expression
        for (std::size_t k = 1; k < word.size(); ++k) {
            const char c = word[k];
            if (w.shortWrites.find(c) != std::string_view::npos) {
                take(value(i, k + 1), WriteCertainty::writes);
                break;
            }
            if (w.shortMay.find(c) != std::string_view::npos) {
                take(value(i, k + 1), WriteCertainty::mayWrite);
                break;
            }
            if (w.shortValued.find(c) != std::string_view::npos) {
                if (k + 1 == word.size())
                    ++i;
                break;
            }
            if (w.shortReadsOperands.find(c) != std::string_view::npos)
                out.operandsOnlyRead = true;
        }
    }
    return out;
}

// What an awk program given on the line writes: the files "print > \"f\"" names, and whether it
// prints into a pipe, starts a command or prints into a file only run time names.
struct AwkOutput {
    Args files;
    bool unseen = false;
};

AwkOutput awkOutput(const Args& words)
{
    AwkOutput out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A program file is read as a script where the line writes it, and not read here.
        if (w == "-f" || w == "-E" || w.starts_with("--file") || w.starts_with("--exec") ||
            (w.starts_with("-f") && w.size() > 2))
            return out;
        if (w == "-v" || w == "-F" || w == "--assign" || w == "--field-separator") {
            ++i;
            continue;
        }
        if (w.starts_with("-"))
            continue;
        // The first operand is the program.
        bool printing = false;
        for (std::size_t k = 0; k < w.size(); ++k) {
            const char c = w[k];
            // A regular expression starts where an operand may, a division after one.
            const std::size_t before = k == 0 ? std::string::npos : w.find_last_not_of(" \t", k - 1);
            const bool regexAt = c == '/' && (before == std::string::npos || std::string_view("(,;{}!~&|=\n").find(w[before]) !=
                                                                                    std::string_view::npos);
            if (c == '"' || regexAt) {
                for (++k; k < w.size() && w[k] != c; ++k)
                    k += w[k] == '\\' ? 1 : 0;
            } else if (w.compare(k, 5, "print") == 0 && (k == 0 || !std::isalnum(static_cast<unsigned char>(w[k - 1])))) {
                printing = true;
            } else if (w.compare(k, 6, "system") == 0 && (k == 0 || !std::isalnum(static_cast<unsigned char>(w[k - 1])))) {
                out.unseen = true;
            } else if (c == '|' && k + 1 < w.size() && w[k + 1] == '|') {
                ++k;
            } else if (c == '|') {
                out.unseen = true; // print | "cmd", "cmd" | getline
            } else if (c == ';' || c == '}' || c == '\n') {
                printing = false;
            } else if (printing && c == '>') {
                std::size_t at = k + 1 + (k + 1 < w.size() && w[k + 1] == '>' ? 1 : 0);
                while (at < w.size() && w[at] == ' ')
                    ++at;
                const std::size_t close = at < w.size() && w[at] == '"' ? w.find('"', at + 1) : std::string::npos;
                if (close == std::string::npos || w.substr(at + 1, close - at - 1).find('\\') != std::string::npos)
                    out.unseen = true;
                else
                    out.files.push_back(w.substr(at + 1, close - at - 1));
                k = close == std::string::npos ? k : close;
            }
        }
        return out;
    }
    return out;
}

bool awkRedirects(const Args& words) { return awkOutput(words).unseen; }
Args awkWrites(const Args& words) { return awkOutput(words).files; }

// The files go's build and test flags write: -o, the profiles and the trace, in either dash
// spelling, the value after "=" or next.
Args goWrites(const Args& words)
{
    static constexpr std::string_view flags[]{"o",           "coverprofile", "cpuprofile", "memprofile", "blockprofile",
                                              "mutexprofile", "trace",        "outputdir"};
    Args out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (!w.starts_with("-"))
            continue;
        w.remove_prefix(w.starts_with("--") ? 2 : 1);
        const std::size_t eq = w.find('=');
        const std::string_view name = w.substr(0, eq);
        if (std::find(std::begin(flags), std::end(flags), name) == std::end(flags))
            continue;
        if (eq != std::string_view::npos)
            out.emplace_back(w.substr(eq + 1));
        else if (i + 1 < words.size())
            out.push_back(words[++i]);
    }
    return out;
}

// pytest's --debug writes its trace, into the file given after "=" or into pytestdebug.log.
Args pytestWrites(const Args& words)
{
    Args out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::size_t eq = w.find('=');
        if (!w.starts_with("--") || !longOptionNames(w.substr(0, eq), "debug"))
            continue;
        if (eq != std::string::npos)
            out.push_back(w.substr(eq + 1));
        else if (i + 1 < words.size() && !words[i + 1].starts_with("-"))
            out.push_back(words[++i]);
        else
            out.emplace_back("pytestdebug.log");
    }
    return out;
}

// The file of curl's "%output{FILE}" in what -w writes out.
Args curlWrites(const Args& words)
{
    Args out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        std::string format;
        if ((w == "-w" || (w.starts_with("--") && longOptionNames(w.substr(0, w.find('=')), "write-out"))) &&
            w.find('=') == std::string::npos) {
            format = i + 1 < words.size() ? words[++i] : std::string();
        } else if (w.starts_with("--") && w.find('=') != std::string::npos &&
                   longOptionNames(w.substr(0, w.find('=')), "write-out")) {
            format = w.substr(w.find('=') + 1);
        } else if (w.starts_with("-") && !w.starts_with("--") && w.find('w') != std::string::npos) {
            format = w.substr(w.find('w') + 1);
            if (format.empty() && i + 1 < words.size())
                format = words[++i];
        }
        for (std::size_t at = format.find("%output{"); at != std::string::npos; at = format.find("%output{", at + 1)) {
            const std::size_t start = at + 8;
            std::string file = format.substr(start, format.find('}', start) - start);
            if (file.starts_with(">>"))
                file.erase(0, 2);
            out.push_back(file);
        }
    }
    return out;
}

// The files of sed's w command and of the w flag of s, and with -i every file it is given.
Args sedWrites(const Args& words)
{
    Args out;
    try {
        for (const std::string& e : extractSedExpressions(Args(words.begin() + 1, words.end())))
            for (const SedScriptCommand& c : parseSedScript(e))
                if (c.command == 'w' || c.command == 'W' || (c.command == 's' && c.flags.find('w') != std::string::npos))
                    out.push_back(c.argument);
    } catch (const SedValidationException&) {
    }
    if (std::any_of(words.begin() + 1, words.end(), [](const std::string& a) {
            return a.starts_with("-i") || longOptionNames(a, "in-place") ||
                   (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('i') != std::string::npos &&
                    a.find_first_of("ef") > a.find('i'));
        }))
        for (std::string& f : sedFileOperands(Args(words.begin() + 1, words.end())))
            out.push_back(std::move(f));
    return out;
}

// tar's mode and the archive -f names: create, append, update and delete write the archive;
// extract writes the files the archive holds, which the line does not show; list reads.
struct TarLine {
    char mode = 0; // 'w', 'x', 't'
    std::optional<std::string> archive;
    std::optional<std::string> directory; // where it extracts
};

TarLine tarLine(const Args& words)
{
    TarLine t;
    const auto setMode = [&t](char m) {
        if (t.mode != 'w')
            t.mode = m;
    };
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--")
            break;
        if (w.starts_with("--")) {
            if (named({"create", "append", "update", "catenate", "concatenate", "delete"}, w))
                setMode('w');
            else if (named({"extract", "get"}, w))
                setMode('x');
            else if (named({"list", "diff", "compare"}, w))
                setMode('t');
            for (auto [name, value] : {std::pair{"file", &t.archive}, std::pair{"directory", &t.directory}})
                if (named({name}, w))
                    *value = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1)
                             : i + 1 < words.size()           ? std::optional<std::string>(words[++i])
                                                              : std::nullopt;
            continue;
        }
        // The first word may be the old letters without a dash ("tar cf out.tar src").
        const bool letters = w.size() > 1 && w[0] == '-';
        if (!letters && i != 1)
            continue;
        for (std::size_t k = letters ? 1 : 0; k < w.size(); ++k) {
            const char c = w[k];
            if (std::string_view("cruA").find(c) != std::string_view::npos)
                setMode('w');
            else if (c == 'x')
                setMode('x');
            else if (c == 't' || c == 'd')
                setMode('t');
            else if (c == 'f' || c == 'C') {
                (c == 'f' ? t.archive : t.directory) = k + 1 < w.size() && letters ? std::optional<std::string>(w.substr(k + 1))
                                                       : i + 1 < words.size()      ? std::optional<std::string>(words[++i])
                                                                                   : std::nullopt;
                break;
            } else if (std::string_view("bgHKNTX").find(c) != std::string_view::npos) {
                if (k + 1 == w.size() || !letters)
                    ++i;
                break;
            }
        }
    }
    return t;
}

Args tarWrites(const Args& words)
{
    const TarLine t = tarLine(words);
    if (t.mode == 'w' && t.archive)
        return {*t.archive};
    if (t.mode == 'x' && t.directory)
        return {*t.directory};
    return {};
}

bool tarExtracts(const Args& words) { return tarLine(words).mode == 'x'; }

// perl -i edits every file it is given.
Args perlWrites(const Args& words)
{
    if (std::none_of(words.begin() + 1, words.end(), [](const std::string& w) {
            const std::size_t at = w.find('i');
            return w.size() > 1 && w[0] == '-' && at != std::string::npos && w.find_first_not_of("pnlaswWcTtu", 1) == at;
        }))
        return {};
    return filterOutFlags(Args(words.begin() + 1, words.end()));
}

// The configuration file a "git config" that sets or removes a value writes.
std::string lowerAscii(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The subcommands that write the repository's configuration other than "git config": by their
// first operand (remote add), or by an option in any spelling git takes (--set-up, -vu).
bool writesGitConfig(const std::string& command, const Args& rest)
{
    struct ConfigWriter {
        std::string_view command;
        Names verbs = {};
        Names options = {};
        std::string_view letters = {};
    };
    static const ConfigWriter table[] = {
        {"remote", {"add", "rename", "set-url", "set-head", "set-branches"}},
        {"submodule", {"add", "init", "set-branch", "set-url", "sync", "update", "absorbgitdirs"}},
        {"sparse-checkout", {"init", "set", "add", "disable", "reapply"}},
        {"maintenance", {"register", "start"}},
        {"lfs", {"install", "update"}},
        {"branch", {}, {"set-upstream-to", "track", "move", "copy", "edit-description"}, "umMcCt"},
        {"push", {}, {"set-upstream"}, "u"},
        {"pull", {}, {"set-upstream"}},
        {"fetch", {}, {"set-upstream"}},
        {"checkout", {}, {"track"}, "t"},
        {"switch", {}, {"track"}, "t"},
    };
    const auto entry = std::find_if(std::begin(table), std::end(table), [&](const ConfigWriter& c) { return c.command == command; });
    if (entry == std::end(table))
        return false;
    for (const std::string& w : rest) {
        if (w == "--")
            break;
        if (w.starts_with("--")) {
            if (named(entry->options, w.substr(0, w.find('='))))
                return true;
        } else if (w.size() > 1 && w[0] == '-') {
            if (w.find_first_of(entry->letters, 1) != std::string::npos)
                return true;
        } else if (entry->verbs.size() > 0) {
            return std::find(entry->verbs.begin(), entry->verbs.end(), w) != entry->verbs.end();
        }
    }
    return false;
}

Args gitWrites(const Args& words)
{
    const auto with = [](Args paths, const Args& more) {
        paths.insert(paths.end(), more.begin(), more.end());
        return paths;
    };
    // git's own options first: -C changes folder, --git-dir names the repository.
    std::string folder;
    std::string gitDir = ".git";
    bool template_ = false;
    std::size_t sub = 1;
    for (; sub < words.size() && words[sub].starts_with("-"); ++sub) {
        const std::string& w = words[sub];
        const bool apart = readProgramOption("git", w) == OptionReading::nextValue;
        const std::string value = apart ? (sub + 1 < words.size() ? words[sub + 1] : std::string())
                                        : w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : std::string();
        if (w == "-C")
            folder += value + "/";
        else if (w.starts_with("--git-dir"))
            gitDir = value;
        else if ((w == "-c" || w.starts_with("--config-env")) && lowerAscii(value).starts_with("init.templatedir"))
            template_ = true;
        sub += apart ? 1 : 0;
    }
    const std::string repository = gitDir.starts_with("/") ? gitDir : folder + gitDir;
    const std::string command = sub < words.size() ? words[sub] : std::string();
    Args config;
    if (writesGitConfig(command, Args(words.begin() + long(std::min(sub + 1, words.size())), words.end())))
        config.push_back(repository + "/config");
    if (command == "init" || command == "clone") {
        // A template folder is copied into the new repository, hooks included.
        // git takes a unique start of a long option ("--templ=t").
        for (std::size_t i = sub + 1; i < words.size(); ++i) {
            const std::string name = words[i].substr(0, words[i].find('='));
            template_ = template_ || (name.size() > 2 && std::string_view("--template").starts_with(name));
        }
        return with(template_ ? Args{repository + "/hooks/"} : Args{}, config);
    }
    if (command == "checkout" || command == "restore" || command == "checkout-index") {
        // Every path operand is written back from the index or a commit; a branch or a commit
        // named among them only adds a harmless candidate.
        Args out;
        for (std::size_t i = sub + 1; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "--prefix" && i + 1 < words.size()) {
                out.push_back(folder + words[++i]);
            } else if (w.starts_with("--prefix=")) {
                out.push_back(folder + w.substr(9));
            } else if (w == "-b" || w == "-B" || w == "--orphan" || w == "-s" || w == "--source") {
                ++i;
            } else if (w == "--" || w.starts_with("-")) {
                continue;
            } else {
                out.push_back(folder + w);
            }
        }
        return with(out, config);
    }
    if (sub < words.size() && (words[sub] == "format-patch" || words[sub] == "archive" || words[sub] == "bundle")) {
        // format-patch -o names a folder, archive -o a file, bundle create its file.
        Args out;
        for (std::size_t i = sub + 1; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "-o" && i + 1 < words.size())
                out.push_back(words[++i]);
            else if (w.starts_with("-o") && w.size() > 2)
                out.push_back(w.substr(2));
            else if (words[sub] == "bundle" && w == "create" && i + 1 < words.size())
                out.push_back(words[++i]);
        }
        return with(out, config);
    }
    if (sub + 1 >= words.size() || words[sub] != "config")
        return config;
    std::string file = gitDir.starts_with("/") ? gitDir + "/config" : folder + gitDir + "/config";
    Args operands;
    bool writes = false;
    for (std::size_t i = sub + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--global")
            file = "~/.gitconfig";
        else if (w == "-f" || w == "--file")
            file = i + 1 < words.size() ? words[++i] : file;
        else if (w.starts_with("--file="))
            file = w.substr(7);
        else if (w == "--type" || w == "--default" || w == "--comment" || w == "--blob")
            ++i;
        else if (w == "-e" || w == "--edit" || w == "--add" || w.starts_with("--unset") || w.starts_with("--replace") ||
                 w.starts_with("--rename") || w.starts_with("--remove"))
            writes = true;
        else if (!w.starts_with("-"))
            operands.push_back(w);
    }
    if (!operands.empty() && (operands[0] == "get" || operands[0] == "list"))
        return config;
    if (!operands.empty() && (operands[0] == "set" || operands[0] == "unset" || operands[0] == "edit" ||
                              operands[0] == "rename-section" || operands[0] == "remove-section"))
        writes = true;
    if (writes || operands.size() >= 2)
        return with({file}, config);
    return config;
}

// Whether a short letter of a cluster or a start of a long name is among the words' options.
bool hasOption(const Args& words, char letter, Names longNames)
{
    for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--") ? named(longNames, w.substr(0, w.find('=')))
                                : w.size() > 1 && w[0] == '-' && w.find(letter) != std::string::npos)
            return true;
    }
    return false;
}

LinkKind lnLinks(const Args& words) { return hasOption(words, 's', {"symbolic"}) ? LinkKind::symbolic : LinkKind::hard; }

LinkKind cpLinks(const Args& words)
{
    if (hasOption(words, 's', {"symbolic-link"}))
        return LinkKind::symbolic;
    return hasOption(words, 'l', {"link"}) ? LinkKind::hard : LinkKind::none;
}

// rm -r and cp -r/-a in any spelling: a short letter in a cluster, a start of the long name.
bool recursive(const Args& words)
{
    return hasOption(words, 'r', {"recursive", "archive"}) || hasOption(words, 'R', {}) || hasOption(words, 'a', {});
}

// chmod -R, chown -R: only the capital letter, as "-r" is a mode there.
bool recursiveR(const Args& words) { return hasOption(words, 'R', {"recursive"}); }

// The operands of a line whose options say it removes them once archived (tar --remove-files,
// zip -m), each a folder whose files go: which words are the archive's members is the
// program's own reading, so every plain word stands for one.
std::vector<WrittenTarget> plainWordsRemoved(const Args& words)
{
    std::vector<WrittenTarget> out;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with("-"))
            out.push_back({words[i], WriteCertainty::mayWrite, true, true});
    return out;
}

std::vector<WrittenTarget> tarRemoves(const Args& words)
{
    return hasOption(words, '\0', {"remove-files"}) ? plainWordsRemoved(words) : std::vector<WrittenTarget>{};
}

std::vector<WrittenTarget> zipMoves(const Args& words)
{
    return hasOption(words, 'm', {"move"}) ? plainWordsRemoved(words) : std::vector<WrittenTarget>{};
}

// git's subcommand words and what they take: "-m msg" style options whose value is the next
// word, and the words that end or resume an operation in progress.
struct GitOperands {
    Args options;
    Args operands;
    Args afterDashes;
    bool dashes = false;
};

GitOperands gitOperands(const Args& rest, Names valued, std::string_view valuedLetters = {})
{
    GitOperands out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& w = rest[i];
        if (out.dashes) {
            out.afterDashes.push_back(w);
        } else if (w == "--") {
            out.dashes = true;
        } else if (w == "-") {
            out.operands.push_back("@{-1}");
        } else if (w.starts_with("--")) {
            out.options.push_back(w);
            if (w.find('=') == std::string::npos && named(valued, w) && i + 1 < rest.size())
                out.options.push_back(rest[++i]);
        } else if (w.size() > 1 && w[0] == '-') {
            out.options.push_back(w);
            // A letter that takes a value takes the rest of the word, else the next one.
            const std::size_t at = w.find_first_of(valuedLetters, 1);
            if (!valuedLetters.empty() && at == w.size() - 1 && i + 1 < rest.size())
                out.options.push_back(rest[++i]);
        } else {
            out.operands.push_back(w);
        }
    }
    return out;
}

// The folders git puts back or takes away: the paths of a checkout, a restore or a stash, git rm
// and git mv, and the untracked files below git clean -f's and git stash -u's paths (the working
// directory without one).
std::vector<WrittenTarget> gitReaches(const Args& words)
{
    std::size_t sub = 1;
    while (sub < words.size() && words[sub].starts_with("-"))
        sub += readProgramOption("git", words[sub]) == OptionReading::nextValue ? 2 : 1;
    if (sub >= words.size())
        return {};
    const Args rest(words.begin() + long(sub), words.end());
    // The paths a checkout, a restore or a stash puts back may be folders: each file below
    // them may be written. (Each path itself is a sure write, said by gitWrites.)
    std::vector<WrittenTarget> out;
    if (const std::optional<GitTreeRewrite> tree = gitTreeRewriteOf(words)) {
        Args paths = tree->paths;
        if (tree->how == GitTreeWrite::paths || (tree->command == "checkout" && tree->how == GitTreeWrite::switchTo))
            paths.insert(paths.end(), tree->revisions.begin(), tree->revisions.end());
        if (tree->how == GitTreeWrite::paths || tree->how == GitTreeWrite::stashPush || tree->how == GitTreeWrite::switchTo)
            for (const std::string& p : paths)
                out.push_back({tree->folder + p, WriteCertainty::mayWrite, false, true});
        // merge-file writes the result into its first file unless it prints it.
        if (tree->command == "merge-file" && !hasOption(rest, 'p', {"stdout"})) {
            const GitOperands o = gitOperands(Args(rest.begin() + 1, rest.end()), {"marker-size"}, "L");
            const Args& files = o.operands.empty() ? o.afterDashes : o.operands;
            if (!files.empty())
                out.push_back({tree->folder + files.front(), WriteCertainty::writes});
        }
        // git rm and git mv take their operands away, folders whole with -r (mv always).
        if (tree->command == "rm" || tree->command == "mv") {
            const bool folders = tree->command == "mv" || hasOption(rest, 'r', {});
            for (const std::string& p : filterOutFlags(Args(rest.begin() + 1, rest.end())))
                out.push_back({tree->folder + p, WriteCertainty::writes, false, folders, tree->command == "rm"});
        }
    }
    const bool removes = words[sub] == "clean" ? !hasOption(rest, 'n', {"dry-run"})
                         : words[sub] == "stash" ? hasOption(rest, 'u', {"include-untracked", "all"}) || hasOption(rest, 'a', {})
                                                 : false;
    if (!removes)
        return out;
    const auto dashes = std::find(rest.begin(), rest.end(), "--");
    for (auto it = dashes == rest.end() ? rest.end() : dashes + 1; it != rest.end(); ++it)
        out.push_back({*it, WriteCertainty::mayWrite, true, true});
    if (words[sub] == "clean")
        for (auto it = rest.begin() + 1; it != dashes; ++it)
            if (!it->starts_with("-"))
                out.push_back({*it, WriteCertainty::mayWrite, true, true});
    if (out.empty())
        out.push_back({".", WriteCertainty::mayWrite, true, true});
    return out;
}

// A compressor writes its operand under the other name: with the suffix added, or taken off when
// it decompresses (gunzip x.gz writes x). Writing to standard output, testing or listing writes
// neither.
std::vector<WrittenTarget> compressedNames(const Args& words)
{
    static const char* const suffixes[] = {".gz", ".tgz", ".bz2", ".tbz2", ".xz", ".txz", ".lzma", ".zst", ".Z", ".z"};
    std::vector<WrittenTarget> out;
    bool options = true;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (options && w == "--")
            options = false;
        else if (options && w.starts_with("--")) {
            for (const char* reads : {"--stdout", "--to-stdout", "--test", "--list"})
                if (w == reads)
                    return {};
        } else if (options && w.size() > 1 && w[0] == '-') {
            if (w.find_first_of("ctl") != std::string::npos && w != "-S")
                return {};
        } else {
            for (const char* suffix : suffixes)
                if (w.size() > std::strlen(suffix) && w.ends_with(suffix))
                    out.push_back({w.substr(0, w.size() - std::strlen(suffix)), WriteCertainty::mayWrite});
            for (const char* suffix : {".gz", ".bz2", ".xz", ".zst", ".Z"})
                out.push_back({w + suffix, WriteCertainty::mayWrite});
        }
    }
    return out;
}

// What find's actions may change: every file below its starting folders, for an action that
// writes the file it is handed ("{}") and for -delete. Which of them the expression picks the
// line does not show.
std::vector<WrittenTarget> findReaches(const Args& words)
{
    Args starts;
    std::size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-H" || w == "-L" || w == "-P")
            continue;
        if (w.starts_with("-") || w == "(" || w == "!")
            break;
        starts.push_back(w);
    }
    if (starts.empty())
        starts.push_back(".");
    bool reaches = false;
    bool removes = false;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-delete") {
            reaches = removes = true;
        } else if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
            Args action;
            for (++i; i < words.size() && words[i] != ";" && words[i] != "+"; ++i)
                action.push_back(words[i]);
            const ProgramWrites writes = programWrites(action);
            reaches = reaches || writes.unseen;
            for (const WrittenTarget& t : writes.targets)
                if (t.path.find("{}") != std::string::npos) {
                    reaches = true;
                    removes = removes || t.removes;
                }
        }
    }
    std::vector<WrittenTarget> out;
    if (reaches)
        for (std::string& s : starts)
            out.push_back({std::move(s), WriteCertainty::mayWrite, true, true, removes});
    return out;
}

// The paths an unknown program's words may name: its operands, an option's "=value" and the rest
// of a short option's word ("-oFILE"). A word with spaces or shell punctuation is a script or a
// message, read as commands elsewhere.
std::vector<WrittenTarget> wordsThatMayBePaths(const Args& words)
{
    std::vector<WrittenTarget> out;
    const auto add = [&out](std::string s) {
        if (!s.empty() && s.find_first_of(" \t\n;&|<>") == std::string::npos)
            out.push_back({std::move(s), WriteCertainty::mayWrite});
    };
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() > 1 && w[0] == '-') {
            if (const std::size_t eq = w.find('='); eq != std::string::npos)
                add(w.substr(eq + 1));
            else if (w[1] != '-' && w.size() > 2)
                add(w.substr(2));
            continue;
        }
        add(w);
    }
    return out;
}

} // namespace

Args sedFileOperands(const Args& args)
{
    Args paths;
    bool scriptGiven = false;
    bool afterDoubleDash = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!afterDoubleDash && a == "--") {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && a.starts_with("-")) {
            if (a == "-f" || a == "--file") {
                scriptGiven = true;
                if (i + 1 < args.size())
                    paths.push_back(args[++i]);
            } else if (a == "-e" || a == "--expression") {
                scriptGiven = true;
                ++i;
            } else if (a.find_first_of("ef") != std::string::npos) {
                scriptGiven = true;
            }
            continue;
        }
        if (scriptGiven)
            paths.push_back(a);
        scriptGiven = true;
    }
    return paths;
}

ProgramWrites programWrites(const std::vector<std::string>& words, bool ownWords)
{
    ProgramWrites out;
    if (words.empty())
        return out;
    const BashWriter* w = writerOf(words.front());
    if (!w) {
        if (ownWords && !bashCommandOperation(words.front()))
            out.targets = wordsThatMayBePaths(words);
        return out;
    }
    out.unseen = w->unseen || (w->unseenWhen && w->unseenWhen(words));
    ParsedLine line = parseLine(*w, words);
    out.targets = std::move(line.optionTargets);
    const Args& ops = line.operandsOnlyRead ? Args{} : line.operands;
    const auto operand = [&](const std::string& p) { out.targets.push_back({p, w->operandCertainty}); };
    switch (w->operands) {
    case Operands::none:
        break;
    case Operands::all:
        std::for_each(ops.begin(), ops.end(), operand);
        break;
    case Operands::last: {
        // A folder destination (install a.txt dir/, ln -s x -t dir) receives each source under
        // its own name, as the destination itself may be that folder.
        const auto baseName = [](const std::string& p) {
            std::string b = p;
            while (b.size() > 1 && b.back() == '/')
                b.pop_back();
            return b.substr(b.find_last_of('/') == std::string::npos ? 0 : b.find_last_of('/') + 1);
        };
        const auto into = [&](const std::string& folder, auto first, auto last) {
            for (auto it = first; it != last; ++it)
                if (const std::string name = baseName(*it); !name.empty() && name != "." && name != "..")
                    out.targets.push_back({folder + "/" + name, w->operandCertainty});
        };
        const bool folderOption = std::find(w->longWrites.begin(), w->longWrites.end(), "target-directory") != w->longWrites.end();
        if (folderOption)
            for (const WrittenTarget folder : std::vector<WrittenTarget>(out.targets))
                if (folder.option)
                    into(folder.path, ops.begin(), ops.end());
        if (ops.size() > 1) {
            operand(ops.back());
            into(ops.back(), ops.begin(), ops.end() - 1);
        }
        break;
    }
    case Operands::first:
        if (!ops.empty())
            operand(ops.front());
        break;
    case Operands::second:
        if (ops.size() > 1)
            operand(ops[1]);
        break;
    }
    if (w->foldersWhen && w->foldersWhen(words))
        for (WrittenTarget& t : out.targets)
            t.below = !w->foldersAtDestination || t.option || (!ops.empty() && t.path == ops.back());
    if (w->removes)
        for (WrittenTarget& t : out.targets)
            t.removes = true;
    if (w->reaches)
        for (WrittenTarget& t : w->reaches(words))
            out.targets.push_back(std::move(t));
    // What the program's own text writes (a script's files, a subcommand's) is as an option's.
    if (w->special)
        for (std::string& p : w->special(words))
            out.targets.push_back({std::move(p), WriteCertainty::writes, true});
    return out;
}

bool wordsAddWrites(const std::vector<std::string>& all, std::size_t covered)
{
    const BashWriter* w = all.empty() ? nullptr : writerOf(all.front());
    if (!w || covered >= all.size())
        return false;
    const bool readsOtherwise = w->operands != Operands::none && bashCommandOperation(all.front()) == FileOperationType::read;
    const auto count = [&](const Args& words) {
        const ProgramWrites writes = programWrites(words);
        return std::count_if(writes.targets.begin(), writes.targets.end(), [&](const WrittenTarget& t) {
            return t.option || (t.certainty == WriteCertainty::writes && readsOtherwise);
        });
    };
    const Args prefix(all.begin(), all.begin() + long(std::max<std::size_t>(covered, 1)));
    // Words that make it write where they do not say (print into a pipe, extract) write too.
    return count(all) > count(prefix) || (programWrites(all).unseen && !programWrites(prefix).unseen);
}

std::vector<MadeLink> linksMade(const std::vector<std::string>& words)
{
    const BashWriter* w = words.empty() ? nullptr : writerOf(words.front());
    const LinkKind kind = w && w->links ? w->links(words) : LinkKind::none;
    if (kind == LinkKind::none)
        return {};
    const bool symbolic = kind == LinkKind::symbolic;
    const ParsedLine line = parseLine(*w, words);
    const Args& ops = line.operands;
    const auto baseName = [](std::string p) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
    };
    std::vector<MadeLink> out;
    for (const WrittenTarget& folder : line.optionTargets)
        for (const std::string& source : ops)
            out.push_back({folder.path + "/" + baseName(source), source, symbolic});
    if (!line.optionTargets.empty())
        return out;
    if (ops.size() == 1)
        out.push_back({baseName(ops[0]), ops[0], symbolic});
    for (std::size_t i = 0; ops.size() > 1 && i + 1 < ops.size(); ++i) {
        out.push_back({ops.back() + "/" + baseName(ops[i]), ops[i], symbolic});
        if (ops.size() == 2)
            out.push_back({ops.back(), ops[i], symbolic});
    }
    return out;
}

namespace {

bool anyOption(const GitOperands& o, Names names)
{
    return std::any_of(o.options.begin(), o.options.end(), [&](const std::string& w) {
        return w.starts_with("--") && named(names, w.substr(0, w.find('=')));
    });
}

// The value of a long option or a short letter among the options ("--source=X", "-s X", "-sX").
std::optional<std::string> optionValue(const GitOperands& o, std::string_view longName, char letter)
{
    for (std::size_t i = 0; i < o.options.size(); ++i) {
        const std::string& w = o.options[i];
        if (w.starts_with("--") && longOptionNames(w.substr(0, w.find('=')), longName))
            return w.find('=') != std::string::npos ? w.substr(w.find('=') + 1)
                   : i + 1 < o.options.size()      ? std::optional<std::string>(o.options[i + 1])
                                                   : std::nullopt;
        if (letter && w.size() > 1 && w[0] == '-' && w[1] != '-' && w[1] == letter)
            return w.size() > 2 ? w.substr(2) : i + 1 < o.options.size() ? std::optional<std::string>(o.options[i + 1]) : std::nullopt;
    }
    return std::nullopt;
}

const Names kSequencerControls{"abort", "continue", "skip", "quit", "edit-todo"};

void readCheckout(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"orphan", "conflict", "pathspec-from-file"}, "bB");
    if (anyOption(o, {"pathspec-from-file"}) || anyOption(o, {"orphan"})) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    if (o.dashes || o.operands.size() > 1) {
        r.how = GitTreeWrite::paths;
        r.revisions.assign(o.operands.begin(), o.operands.begin() + long(std::min<std::size_t>(o.operands.size(), 1)));
        r.paths = o.dashes ? o.afterDashes : Args(o.operands.begin() + 1, o.operands.end());
        if (o.dashes)
            r.paths.insert(r.paths.begin(), o.operands.begin() + long(std::min<std::size_t>(o.operands.size(), 1)), o.operands.end());
        return;
    }
    if (o.operands.empty())
        return; // a new branch where HEAD is: nothing changes
    r.how = GitTreeWrite::switchTo;
    r.revisions = o.operands;
    r.revisionMayBePath = true;
}

void readSwitch(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"create", "force-create", "orphan", "conflict"}, "cC");
    if (anyOption(o, {"orphan"})) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    // "-c NEW" took its name among the options; what is left is where it starts.
    if (o.operands.empty())
        return;
    r.how = GitTreeWrite::switchTo;
    r.revisions = {o.operands.back()};
}

void readReset(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"pathspec-from-file"});
    if (!anyOption(o, {"hard", "merge", "keep"}))
        return; // the index only
    r.how = GitTreeWrite::resetTo;
    r.revisions = {o.operands.empty() ? std::string("HEAD") : o.operands.front()};
}

void readRestore(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"source", "conflict", "pathspec-from-file"}, "s");
    const bool staged = anyOption(o, {"staged"}) || std::any_of(o.options.begin(), o.options.end(), [](const std::string& w) {
                            return w.size() > 1 && w[1] != '-' && w.find('S') != std::string::npos;
                        });
    const bool worktree = anyOption(o, {"worktree"}) || std::any_of(o.options.begin(), o.options.end(), [](const std::string& w) {
                              return w.size() > 1 && w[1] != '-' && w.find('W') != std::string::npos;
                          });
    if (staged && !worktree)
        return;
    if (anyOption(o, {"pathspec-from-file"})) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    r.how = GitTreeWrite::paths;
    if (const std::optional<std::string> source = optionValue(o, "source", 's'))
        r.revisions = {*source};
    r.paths = o.operands;
    r.paths.insert(r.paths.end(), o.afterDashes.begin(), o.afterDashes.end());
}

void readStash(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"message", "pathspec-from-file"}, "m");
    const std::string verb = o.operands.empty() ? "push" : o.operands.front();
    if (verb == "push" || verb == "save") {
        r.how = GitTreeWrite::stashPush;
        if (verb == "push")
            r.paths.assign(o.operands.begin() + long(std::min<std::size_t>(o.operands.size(), 1)), o.operands.end());
        r.paths.insert(r.paths.end(), o.afterDashes.begin(), o.afterDashes.end());
    } else if (verb == "pop" || verb == "apply") {
        r.how = GitTreeWrite::stashApply;
        r.revisions = {o.operands.size() > 1 ? o.operands[1] : std::string("stash@{0}")};
        // "stash pop 1" names stash@{1}.
        if (std::all_of(r.revisions[0].begin(), r.revisions[0].end(), [](unsigned char c) { return std::isdigit(c); }))
            r.revisions[0] = "stash@{" + r.revisions[0] + "}";
    } else if (verb == "branch") {
        r.how = GitTreeWrite::unknown;
    } else if (verb != "list" && verb != "show" && verb != "drop" && verb != "clear" && verb != "create" && verb != "store") {
        // "git stash -- path", "git stash -u" are a push; an unknown verb git refuses.
        r.how = GitTreeWrite::stashPush;
    }
}

void readMerges(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"onto", "strategy", "strategy-option", "message", "file", "exec", "cleanup",
                                             "gpg-sign", "into-name", "upstream"},
                                      "msXFx");
    if (anyOption(o, kSequencerControls) || (r.command == "rebase" && anyOption(o, {"root"}))) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    r.how = GitTreeWrite::merges;
    if (const std::optional<std::string> onto = optionValue(o, "onto", 0))
        r.revisions.push_back(*onto);
    r.revisions.insert(r.revisions.end(), o.operands.begin(), o.operands.end());
    if (r.revisions.empty())
        r.revisions.push_back("@{upstream}");
}

void readPicks(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"mainline", "strategy", "strategy-option", "gpg-sign", "cleanup"}, "mXS");
    if (anyOption(o, kSequencerControls) || o.operands.empty() || anyOption(o, {"stdin"})) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    r.how = GitTreeWrite::picks;
    r.revisions = o.operands;
}

void readReadTree(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"prefix", "index-output", "exclude-per-directory", "super-prefix"});
    Args words{"read-tree"};
    words.insert(words.end(), o.options.begin(), o.options.end());
    if (!hasOption(words, 'u', {}) || o.operands.empty())
        return;
    r.how = GitTreeWrite::switchTo;
    r.revisions = {o.operands.back()};
}

void readCheckoutIndex(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"prefix", "stage"});
    if (anyOption(o, {"all", "stdin"}) || std::find(o.options.begin(), o.options.end(), "-a") != o.options.end()) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    r.how = GitTreeWrite::paths;
    r.paths = o.operands;
    r.paths.insert(r.paths.end(), o.afterDashes.begin(), o.afterDashes.end());
}

void readApply(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {"directory", "exclude", "include", "build-fake-ancestor"}, "p");
    if (!anyOption(o, {"cached", "check", "stat", "numstat", "summary"}))
        r.how = GitTreeWrite::unknown;
}

void readBisect(const Args& rest, GitTreeRewrite& r)
{
    const std::string verb = rest.empty() ? std::string() : rest.front();
    if (verb != "log" && verb != "visualize" && verb != "view" && verb != "terms" && verb != "help")
        r.how = GitTreeWrite::unknown;
}

void readSubmoduleOrSparse(const Args& rest, GitTreeRewrite& r)
{
    const GitOperands o = gitOperands(rest, {});
    const std::string verb = o.operands.empty() ? std::string() : o.operands.front();
    if (verb != "status" && verb != "summary" && verb != "foreach" && verb != "list" && verb != "check-rules" &&
        !(r.command == "submodule" && verb.empty()))
        r.how = GitTreeWrite::unknown;
}

void readUnknown(const Args&, GitTreeRewrite& r) { r.how = GitTreeWrite::unknown; }

struct GitTreeWriter {
    std::string_view command;
    void (*read)(const Args& rest, GitTreeRewrite& r) = nullptr; // nullptr: none
};

// Every subcommand of git: the ones that move the working tree's files say how; the others
// write no file of it that their words do not name (those are judged as writes of their own).
std::span<const GitTreeWriter> gitTreeWriterTable()
{
    static const GitTreeWriter table[] = {
        {"checkout", readCheckout}, {"switch", readSwitch}, {"reset", readReset}, {"restore", readRestore},
        {"stash", readStash}, {"merge", readMerges}, {"rebase", readMerges}, {"cherry-pick", readPicks},
        {"revert", readPicks}, {"read-tree", readReadTree}, {"checkout-index", readCheckoutIndex},
        {"apply", readApply}, {"bisect", readBisect}, {"submodule", readSubmoduleOrSparse},
        {"sparse-checkout", readSubmoduleOrSparse},
        // Patches, fetched history and rewritten history land in the tree in ways the line cannot name.
        {"pull", readUnknown}, {"am", readUnknown}, {"quiltimport", readUnknown}, {"filter-branch", readUnknown},
        {"mergetool", readUnknown}, {"subtree", readUnknown}, {"merge-index", readUnknown},
        {"merge-one-file", readUnknown}, {"merge-octopus", readUnknown}, {"merge-recursive", readUnknown},
        {"merge-recursive-ours", readUnknown}, {"merge-recursive-theirs", readUnknown}, {"merge-resolve", readUnknown},
        {"merge-subtree", readUnknown}, {"merge-ours", readUnknown}, {"rerere", readUnknown},
        {"checkout--worker", readUnknown},
        // The working tree stays as it is (what they write their words name, or it is not the tree).
        {"stage", nullptr}, {"unpack-file", nullptr}, {"worktree", nullptr},
        {"add", nullptr}, {"add--interactive", nullptr}, {"annotate", nullptr}, {"archive", nullptr},
        {"bisect--helper", readUnknown}, {"blame", nullptr}, {"branch", nullptr}, {"bugreport", nullptr},
        {"bundle", nullptr}, {"cat-file", nullptr}, {"check-attr", nullptr}, {"check-ignore", nullptr},
        {"check-mailmap", nullptr}, {"check-ref-format", nullptr}, {"cherry", nullptr}, {"clean", nullptr},
        {"clone", nullptr}, {"column", nullptr}, {"commit", nullptr}, {"commit-graph", nullptr}, {"commit-tree", nullptr},
        {"config", nullptr}, {"count-objects", nullptr}, {"credential", nullptr}, {"credential-cache", nullptr},
        {"credential-cache--daemon", nullptr}, {"credential-store", nullptr}, {"daemon", nullptr}, {"describe", nullptr},
        {"diagnose", nullptr}, {"diff", nullptr}, {"diff-files", nullptr}, {"diff-index", nullptr}, {"diff-tree", nullptr},
        {"difftool", nullptr}, {"difftool--helper", nullptr}, {"env--helper", nullptr}, {"fast-export", nullptr},
        {"fast-import", nullptr}, {"fetch", nullptr}, {"fetch-pack", nullptr}, {"fmt-merge-msg", nullptr},
        {"for-each-ref", nullptr}, {"for-each-repo", readUnknown}, {"format-patch", nullptr}, {"fsck", nullptr},
        {"fsck-objects", nullptr}, {"fsmonitor--daemon", nullptr}, {"gc", nullptr}, {"get-tar-commit-id", nullptr},
        {"grep", nullptr}, {"hash-object", nullptr}, {"help", nullptr}, {"hook", readUnknown}, {"http-backend", nullptr},
        {"http-fetch", nullptr}, {"http-push", nullptr}, {"imap-send", nullptr}, {"index-pack", nullptr}, {"init", nullptr},
        {"init-db", nullptr}, {"instaweb", nullptr}, {"interpret-trailers", nullptr}, {"log", nullptr}, {"ls-files", nullptr},
        {"ls-remote", nullptr}, {"ls-tree", nullptr}, {"mailinfo", nullptr}, {"mailsplit", nullptr}, {"maintenance", nullptr},
        {"merge-base", nullptr}, {"merge-file", nullptr}, {"merge-tree", nullptr}, {"mktag", nullptr}, {"mktree", nullptr},
        {"multi-pack-index", nullptr}, {"mv", nullptr}, {"name-rev", nullptr}, {"notes", nullptr}, {"pack-objects", nullptr},
        {"pack-redundant", nullptr}, {"pack-refs", nullptr}, {"patch-id", nullptr}, {"pickaxe", nullptr}, {"prune", nullptr},
        {"prune-packed", nullptr}, {"push", nullptr}, {"range-diff", nullptr}, {"receive-pack", nullptr}, {"reflog", nullptr},
        {"remote", nullptr}, {"remote-ext", nullptr}, {"remote-fd", nullptr}, {"remote-ftp", nullptr},
        {"remote-ftps", nullptr}, {"remote-http", nullptr}, {"remote-https", nullptr}, {"repack", nullptr},
        {"replace", nullptr}, {"request-pull", nullptr}, {"rev-list", nullptr}, {"rev-parse", nullptr}, {"rm", nullptr},
        {"send-pack", nullptr}, {"sh-i18n--envsubst", nullptr}, {"shell", readUnknown}, {"shortlog", nullptr},
        {"show", nullptr}, {"show-branch", nullptr}, {"show-index", nullptr}, {"show-ref", nullptr}, {"status", nullptr},
        {"stripspace", nullptr}, {"submodule--helper", readUnknown}, {"symbolic-ref", nullptr}, {"tag", nullptr},
        {"unpack-objects", nullptr}, {"update-index", nullptr}, {"update-ref", nullptr}, {"update-server-info", nullptr},
        {"upload-archive", nullptr}, {"upload-archive--writer", nullptr}, {"upload-pack", nullptr}, {"var", nullptr},
        {"verify-commit", nullptr}, {"verify-pack", nullptr}, {"verify-tag", nullptr}, {"version", nullptr},
        {"web--browse", nullptr}, {"whatchanged", nullptr}, {"write-tree", nullptr},
    };
    return table;
}

} // namespace

std::size_t gitSubcommandAt(const std::vector<std::string>& words)
{
    std::size_t sub = 1;
    while (sub < words.size() && words[sub].starts_with("-"))
        sub += readProgramOption("git", words[sub]) == OptionReading::nextValue ? 2 : 1;
    return std::min(sub, words.size());
}

std::optional<GitTreeRewrite> gitTreeRewriteOf(const std::vector<std::string>& words)
{
    if (words.empty() || words.front().substr(words.front().find_last_of('/') + 1) != "git")
        return std::nullopt;
    GitTreeRewrite out;
    const std::size_t sub = gitSubcommandAt(words);
    for (std::size_t i = 1; i < sub; ++i) {
        const std::string& w = words[i];
        const bool apart = readProgramOption("git", w) == OptionReading::nextValue;
        if (w == "-C" && i + 1 < words.size())
            out.folder += words[i + 1] + "/";
        else if (w.starts_with("--git-dir") || w.starts_with("--work-tree"))
            out.gitOptions.push_back(apart && i + 1 < words.size() ? w + "=" + words[i + 1] : w);
        // Another work tree set through the configuration is where the files go.
        else if (w == "-c" && i + 1 < words.size() && lowerAscii(words[i + 1]).starts_with("core.worktree="))
            out.gitOptions.insert(out.gitOptions.end(), {w, words[i + 1]});
        i += apart ? 1 : 0;
    }
    if (sub >= words.size())
        return out;
    out.command = words[sub];
    out.fetches = out.command == "fetch" || out.command == "pull" ||
                  (out.command == "remote" && std::find(words.begin() + long(sub), words.end(), "update") != words.end());
    const auto row = std::find_if(gitTreeWriterTable().begin(), gitTreeWriterTable().end(),
                                  [&](const GitTreeWriter& w) { return w.command == out.command; });
    const Args rest(words.begin() + long(sub) + 1, words.end());
    if (row == gitTreeWriterTable().end())
        out.how = GitTreeWrite::unknown;
    else if (row->read)
        row->read(rest, out);
    return out;
}

std::map<std::string, std::string> gitAliasesDefined(const std::vector<std::string>& words)
{
    std::map<std::string, std::string> out;
    const std::size_t sub = gitSubcommandAt(words);
    for (std::size_t i = 1; i + 1 < sub; ++i)
        if (words[i] == "-c" && lowerAscii(words[i + 1]).starts_with("alias.") && words[i + 1].find('=') != std::string::npos)
            out[lowerAscii(words[i + 1].substr(6, words[i + 1].find('=') - 6))] = words[i + 1].substr(words[i + 1].find('=') + 1);
    if (sub >= words.size() || words[sub] != "config")
        return out;
    std::vector<std::string> operands;
    for (std::size_t i = sub + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-f" || w == "--file" || w == "--blob" || w == "--type" || w == "--comment" || w == "--default")
            ++i;
        else if (!w.starts_with("-"))
            operands.push_back(w);
    }
    if (!operands.empty() && operands.front() == "set")
        operands.erase(operands.begin());
    if (operands.size() >= 2 && lowerAscii(operands[0]).starts_with("alias."))
        out[lowerAscii(operands[0].substr(6))] = operands[1];
    return out;
}

std::vector<std::pair<std::string, bool>> gitTreeWriters()
{
    std::vector<std::pair<std::string, bool>> out;
    for (const GitTreeWriter& w : gitTreeWriterTable())
        out.emplace_back(std::string(w.command), w.read != nullptr);
    return out;
}

bool isKnownWriter(const std::string& program) { return writerOf(program) != nullptr; }

std::optional<FileOperationType> operandWriteOperation(const std::string& program)
{
    const BashWriter* w = writerOf(program);
    // Only a program that writes every operand (sed's -i included) judges its operands as writes;
    // one that writes some of them is read for the others and judged by its targets.
    if (!w || (w->operands != Operands::all && !w->acceptEdits))
        return std::nullopt;
    return w->operation;
}

bool acceptEditsCoversProgram(const std::string& program)
{
    const BashWriter* w = writerOf(program);
    return w && w->acceptEdits;
}

bool isWriterOptionWord(const std::string& program, const std::string& word)
{
    const BashWriter* w = writerOf(program);
    if (!w || word.empty())
        return false;
    const ParsedLine line = parseLine(*w, {program, word, "v"});
    return !line.optionTargets.empty();
}

std::vector<WriterSpelling> writerSpellings()
{
    std::vector<WriterSpelling> out;
    for (const BashWriter& w : writers()) {
        const std::string program(w.program);
        const auto option = [&](std::string o, WriteCertainty c) { out.push_back({program, std::move(o), "", c, w.unseen}); };
        for (char c : w.shortWrites)
            option(std::string("-") + c, WriteCertainty::writes);
        for (std::string_view n : w.longWrites)
            option("--" + std::string(n), WriteCertainty::writes);
        for (std::string_view d : w.dashWrites)
            option(std::string(d), WriteCertainty::writes);
        for (std::string_view k : w.keyWrites)
            option(std::string(k), WriteCertainty::writes);
        for (char c : w.shortMay)
            option(std::string("-") + c, WriteCertainty::mayWrite);
        for (std::string_view n : w.longMay)
            option("--" + std::string(n), WriteCertainty::mayWrite);
        if (!w.operandForm.empty() && (w.operands != Operands::none || w.special || w.reaches))
            out.push_back({program, "", std::string(w.operandForm), w.operandCertainty, w.unseen});
    }
    return out;
}

} // namespace tallisk
