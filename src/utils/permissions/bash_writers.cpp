#include "utils/permissions/bash_writers.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_subcommands.h"

#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/sed_validation.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <initializer_list>
#include <map>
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
    // Files it writes under names the line does not show, each as a folder written below (an
    // archive unpacked, a download the server names), and the files a download takes its name
    // from the URL for.
    std::vector<WrittenTarget> (*unpacks)(const Args& words) = nullptr;
    // How a line unpacks into a folder, "{}" the folder; without "{}" it unpacks into the working
    // directory.
    std::string_view unpackForm = {};
};

Args sedWrites(const Args& words);
Args perlWrites(const Args& words);
Args gitWrites(const Args& words);
Args tarWrites(const Args& words);
bool hasOption(const Args& words, char letter, Names longNames);
void scanAwkProgram(const std::string& text, AwkLine& out);
bool awkRedirects(const Args& words);
Args awkWrites(const Args& words);
Args goWrites(const Args& words);
Args curlWrites(const Args& words);
Args pytestWrites(const Args& words);
bool always(const Args&) { return true; }
std::vector<WrittenTarget> compressedNames(const Args& words);
std::vector<WrittenTarget> patchReaches(const Args& words);
LinkKind lnLinks(const Args& words);
LinkKind cpLinks(const Args& words);
LinkKind hardLinks(const Args&) { return LinkKind::hard; }
bool recursive(const Args& words);
std::vector<WrittenTarget> findReaches(const Args& words);
bool recursiveR(const Args& words);
std::vector<WrittenTarget> tarRemoves(const Args& words);
std::vector<WrittenTarget> zipMoves(const Args& words);
std::vector<WrittenTarget> gitReaches(const Args& words);
std::vector<WrittenTarget> tarUnpacks(const Args& words);
std::vector<WrittenTarget> unzipUnpacks(const Args& words);
std::vector<WrittenTarget> arUnpacks(const Args& words);
std::vector<WrittenTarget> sevenZipUnpacks(const Args& words);
std::vector<WrittenTarget> cpioUnpacks(const Args& words);
std::vector<WrittenTarget> paxUnpacks(const Args& words);
std::vector<WrittenTarget> unrarUnpacks(const Args& words);
std::vector<WrittenTarget> jarUnpacks(const Args& words);
std::vector<WrittenTarget> curlDownloads(const Args& words);
std::vector<WrittenTarget> wgetDownloads(const Args& words);
std::vector<WrittenTarget> aria2Downloads(const Args& words);
std::vector<WrittenTarget> axelDownloads(const Args& words);
std::vector<WrittenTarget> splitPieces(const Args& words);
ProgramWrites programWritesOfWords(const Args& words, bool ownWords);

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
         .operandForm = "{} p.diff", .reaches = patchReaches},
        {.program = "uniq", .operands = Operands::second, .shortValued = "fsw",
         .longValued = {"skip-fields", "skip-chars", "check-chars", "group", "all-repeated"}, .operandForm = "a.txt {}"},
        {.program = "xxd", .operands = Operands::second, .shortValued = "cglosnR", .operandForm = "a.txt {}"},
        {.program = "dd", .keyWrites = {"of="}},
        {.program = "sort", .shortWrites = "o", .longWrites = {"output"}, .shortValued = "kStT",
         .longValued = {"key", "buffer-size", "field-separator", "temporary-directory", "random-source", "files0-from"}},
        {.program = "split", .operands = Operands::second, .operandCertainty = may, .shortValued = "abClnt",
         .longValued = {"suffix-length", "bytes", "line-bytes", "lines", "number", "separator", "additional-suffix", "filter"},
         .operandForm = "a.txt {}", .reaches = splitPieces},
        {.program = "csplit", .shortWrites = "f", .longWrites = {"prefix"}, .shortValued = "bn",
         .longValued = {"suffix-format", "digits"}},
        {.program = "wget", .shortWrites = "OoaP",
         .longWrites = {"output-document", "output-file", "append-output", "directory-prefix", "save-cookies", "save-headers",
                        "warc-file"},
         .unpacks = wgetDownloads, .unpackForm = "-P {} -r http://127.0.0.1:9/"},
        {.program = "curl", .shortWrites = "oDc",
         .longWrites = {"output", "output-dir", "dump-header", "cookie-jar", "trace", "trace-ascii", "stderr", "etag-save",
                        "libcurl", "hsts", "alt-svc"},
         .operandForm = "-w '%output{{}}' http://127.0.0.1:9/", .special = curlWrites, .unpacks = curlDownloads,
         .unpackForm = "--output-dir {} -J -O http://127.0.0.1:9/a"},
        {.program = "aria2c", .shortWrites = "o", .longWrites = {"out", "log", "save-session"}, .unpacks = aria2Downloads,
         .unpackForm = "-d {} http://127.0.0.1:9/a"},
        {.program = "axel", .shortWrites = "o", .longWrites = {"output"}, .unpacks = axelDownloads,
         .unpackForm = "http://127.0.0.1:9/"},
        {.program = "tar", .shortWrites = "g", .longWrites = {"index-file", "volno-file"},
         .operandForm = "-cf {}", .special = tarWrites, .reaches = tarRemoves, .unpacks = tarUnpacks,
         .unpackForm = "-xf a.tar -C {}"},
        {.program = "bsdtar", .operandForm = "-cf {}", .special = tarWrites, .reaches = tarRemoves, .unpacks = tarUnpacks,
         .unpackForm = "-x -f a.tar"},
        {.program = "unzip", .shortWrites = "d", .unpacks = unzipUnpacks, .unpackForm = "-o a.zip -d {}"},
        {.program = "ar", .unpacks = arUnpacks, .unpackForm = "x a.a"},
        {.program = "7z", .unpacks = sevenZipUnpacks, .unpackForm = "x a.7z -o{}"},
        {.program = "7za", .unpacks = sevenZipUnpacks, .unpackForm = "e a.7z"},
        {.program = "7zr", .unpacks = sevenZipUnpacks, .unpackForm = "x -y a.7z"},
        {.program = "7zz", .unpacks = sevenZipUnpacks, .unpackForm = "x a.7z"},
        {.program = "cpio", .unpacks = cpioUnpacks, .unpackForm = "-id -D {}"},
        {.program = "bsdcpio", .unpacks = cpioUnpacks, .unpackForm = "-i"},
        {.program = "pax", .unpacks = paxUnpacks, .unpackForm = "-r -f a.pax"},
        {.program = "unrar", .unpacks = unrarUnpacks, .unpackForm = "x a.rar {}/"},
        {.program = "jar", .unpacks = jarUnpacks, .unpackForm = "xf a.jar"},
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
        {.program = "lzma", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "unlzma", .operands = Operands::all, .operandCertainty = may, .shortReadsOperands = "ctl",
         .longReadsOperands = {"stdout", "to-stdout", "test", "list"}, .reaches = compressedNames},
        {.program = "lzip", .operands = Operands::all, .operandCertainty = may, .shortValued = "bmsS",
         .shortReadsOperands = "ctl", .longReadsOperands = {"stdout", "test", "list"}, .reaches = compressedNames},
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

// What awk's program text does beyond reading: the files "print > \"f\"" names, and whether it
// prints into a pipe, starts a command, reads or prints where only run time says, or loads code.
void scanAwkProgram(const std::string& w, AwkLine& out)
{
    const auto wordAt = [&w](std::size_t k, std::string_view name) {
        return w.compare(k, name.size(), name) == 0 && (k == 0 || !std::isalnum(static_cast<unsigned char>(w[k - 1]))) &&
               (k + name.size() >= w.size() || !std::isalnum(static_cast<unsigned char>(w[k + name.size()])));
    };
    bool printing = false;
    bool including = false;
    for (std::size_t k = 0; k < w.size(); ++k) {
        const char c = w[k];
        // A regular expression starts where an operand may, a division after one.
        const std::size_t before = k == 0 ? std::string::npos : w.find_last_not_of(" \t", k - 1);
        const bool regexAt = c == '/' && (before == std::string::npos ||
                                          std::string_view("(,;{}!~&|=\n").find(w[before]) != std::string_view::npos);
        if (c == '"' || regexAt) {
            const std::size_t open = k;
            for (++k; k < w.size() && w[k] != c; ++k)
                k += w[k] == '\\' ? 1 : 0;
            // @include "inplace" loads the extension that rewrites every file operand.
            if (including && c == '"') {
                const std::string name = w.substr(open + 1, k - open - 1);
                out.inPlace = out.inPlace || name == "inplace" || name.ends_with("/inplace") || name.starts_with("inplace.") ||
                              name.find("/inplace.") != std::string::npos;
                including = false;
            }
        } else if (c == '@') {
            // @include, @load and indirect calls (of built-ins too) run code the text does not show.
            out.unseenCode = true;
            including = w.compare(k + 1, 7, "include") == 0;
        } else if (wordAt(k, "print") || wordAt(k, "printf")) {
            printing = true;
        } else if (wordAt(k, "system")) {
            out.runs = true;
        } else if (wordAt(k, "getline")) {
            // getline [VAR] < FILE reads a file the words do not name.
            const std::size_t end = std::min(w.find_first_of(";}\n)|", k + 7), w.size());
            out.unknownFiles = out.unknownFiles || w.find('<', k + 7) < end;
        } else if (c == '|' && k + 1 < w.size() && w[k + 1] == '|') {
            ++k;
        } else if (c == '|') {
            out.runs = true; // print | "cmd", "cmd" | getline, |& coprocesses
        } else if (c == ';' || c == '}' || c == '\n') {
            printing = false;
        } else if (printing && c == '>') {
            std::size_t at = k + 1 + (k + 1 < w.size() && w[k + 1] == '>' ? 1 : 0);
            while (at < w.size() && w[at] == ' ')
                ++at;
            const std::size_t close = at < w.size() && w[at] == '"' ? w.find('"', at + 1) : std::string::npos;
            if (close == std::string::npos || w.substr(at + 1, close - at - 1).find('\\') != std::string::npos)
                out.unknownFiles = true;
            else
                out.printed.push_back(w.substr(at + 1, close - at - 1));
            k = close == std::string::npos ? k : close;
        }
    }
}

bool awkRedirects(const Args& words)
{
    const AwkLine a = awkLine(words);
    return a.unseenCode || a.runs || a.unknownFiles;
}

Args awkWrites(const Args& words)
{
    AwkLine a = awkLine(words);
    Args out = std::move(a.printed);
    out.insert(out.end(), a.optionFiles.begin(), a.optionFiles.end());
    if (a.inPlace)
        out.insert(out.end(), a.files.begin(), a.files.end());
    return out;
}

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
    Args operands;                        // the members it packs, or the names it extracts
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
        if (w == "--") {
            t.operands.insert(t.operands.end(), words.begin() + long(i) + 1, words.end());
            break;
        }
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
        if (!letters && i != 1) {
            t.operands.push_back(w);
            continue;
        }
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

} // namespace

std::vector<std::string> tarPackedMembers(const std::vector<std::string>& words)
{
    TarLine t = tarLine(words);
    if (t.mode != 'w')
        return {};
    // A member after -C is found in that folder; one before it in the working directory.
    Args out = t.operands;
    if (t.directory)
        for (const std::string& m : t.operands)
            if (!m.starts_with("/"))
                out.push_back(*t.directory + "/" + m);
    return out;
}

namespace {

Args tarWrites(const Args& words)
{
    const TarLine t = tarLine(words);
    if (t.mode == 'w' && t.archive)
        return {*t.archive};
    if (t.mode == 'x' && t.directory)
        return {*t.directory};
    return {};
}

// Everything below the folder an unpacker or a downloader writes names into that the line does
// not show.
WrittenTarget folderBelow(std::string folder)
{
    return {folder.empty() ? std::string(".") : std::move(folder), WriteCertainty::mayWrite, true, true};
}

bool isOptionWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// tar -x writes the archive's names below its folder (with -P they may be absolute), -O to
// standard output.
std::vector<WrittenTarget> tarUnpacks(const Args& words)
{
    const TarLine t = tarLine(words);
    if (t.mode != 'x' || hasOption(words, 'O', {"to-stdout"}))
        return {};
    const bool absolute = hasOption(words, 'P', {"absolute-names"});
    return {folderBelow(absolute ? "/" : t.directory.value_or("."))};
}

// unzip takes its options anywhere on the line; -l, -t, -z, -p, -c, -Z and a leading -v only
// list, test or print, -: lets names climb out of the folder.
std::vector<WrittenTarget> unzipUnpacks(const Args& words)
{
    std::string into = ".";
    bool climbs = false;
    bool archive = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        archive = archive || !isOptionWord(w);
        if (!isOptionWord(w) || w == "--")
            continue;
        if (i == 1 && w == "-v")
            return {};
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            if (std::string_view("ltzpcZ").find(c) != std::string_view::npos)
                return {};
            climbs = climbs || c == ':';
            if (c == 'd' || c == 'P') {
                const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < words.size() ? words[++i] : std::string();
                if (c == 'd')
                    into = value;
                break;
            }
        }
    }
    if (!archive)
        return {};
    return {folderBelow(climbs ? "/" : into)};
}

// ar's first word is its operation and modifiers, a dash optional ("x", "-xv", "rcs"): x unpacks
// the members into the working directory (or --output's folder); d, m, q, r and s rewrite the
// archive, the operand after the key and the position member a, b or i take.
std::vector<WrittenTarget> arUnpacks(const Args& words)
{
    std::string into = ".";
    std::size_t i = 1;
    std::string key;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--")) {
            if (longOptionNames(w, "output"))
                into = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[++i] : into;
            else if (longOptionNames(w, "plugin") || longOptionNames(w, "target"))
                i += w.find('=') == std::string::npos ? 1 : 0;
            continue;
        }
        key = w.starts_with("-") ? w.substr(1) : w;
        ++i;
        break;
    }
    std::vector<WrittenTarget> out;
    if (key.find('x') != std::string::npos)
        out.push_back(folderBelow(into));
    if (key.find_first_of("dmqrs") != std::string::npos) {
        i += key.find_first_of("abi") != std::string::npos ? 1 : 0;
        i += key.find('N') != std::string::npos ? 1 : 0;
        if (i < words.size())
            out.push_back({words[i], WriteCertainty::writes, true});
    }
    return out;
}

// 7z's command word: x and e unpack into -o's folder or the working directory, a, u, d and rn
// rewrite the archive named after it; -so writes to standard output.
std::vector<WrittenTarget> sevenZipUnpacks(const Args& words)
{
    std::string command;
    std::string into = ".";
    bool toOutput = false;
    Args operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("-o"))
            into = w.substr(2);
        else if (w == "-so")
            toOutput = true;
        else if (!w.starts_with("-") && command.empty())
            command = w;
        else if (!w.starts_with("-"))
            operands.push_back(w);
    }
    if ((command == "x" || command == "e") && !toOutput)
        return {folderBelow(into)};
    if ((command == "a" || command == "u" || command == "d" || command == "rn") && !operands.empty())
        return {{operands.front(), WriteCertainty::writes, true}};
    return {};
}

// cpio -i unpacks below the working directory (or -D's folder), absolute names where the archive
// has them unless --no-absolute-filenames; -p copies below its folder operand; -o writes -F's or
// -O's archive. -t only lists.
std::vector<WrittenTarget> cpioUnpacks(const Args& words)
{
    char mode = 0;
    bool list = false;
    bool relative = false;
    std::string into = ".";
    std::optional<std::string> archive;
    Args operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--")) {
            const std::string value = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : std::string();
            const auto next = [&] { return w.find('=') != std::string::npos ? value : i + 1 < words.size() ? words[++i] : value; };
            if (longOptionNames(w, "extract"))
                mode = 'i';
            else if (longOptionNames(w, "create"))
                mode = 'o';
            else if (longOptionNames(w, "pass-through"))
                mode = 'p';
            else if (longOptionNames(w, "list"))
                list = true;
            else if (longOptionNames(w, "no-absolute-filenames"))
                relative = true;
            else if (longOptionNames(w, "directory"))
                into = next();
            else if (longOptionNames(w, "file"))
                archive = next();
            else if (w.find('=') == std::string::npos &&
                     (longOptionNames(w, "format") || longOptionNames(w, "pattern-file") || longOptionNames(w, "owner") ||
                      longOptionNames(w, "io-size") || longOptionNames(w, "message") || longOptionNames(w, "rsh-command")))
                ++i;
            continue;
        }
        if (!isOptionWord(w)) {
            operands.push_back(w);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            if (c == 'i' || c == 'o' || c == 'p')
                mode = c;
            list = list || c == 't';
            if (std::string_view("CDEFHIMOR").find(c) != std::string_view::npos) {
                const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < words.size() ? words[++i] : std::string();
                if (c == 'D')
                    into = value;
                else if (c == 'F' || c == 'O')
                    archive = value;
                break;
            }
        }
    }
    if (mode == 'i' && !list)
        return {folderBelow(relative ? into : "/")};
    if (mode == 'p' && !operands.empty())
        return {folderBelow(operands.front())};
    if (mode == 'o' && archive)
        return {{*archive, WriteCertainty::writes, true}};
    return {};
}

// pax -r unpacks (below the working directory, or wherever -s renames to), -r -w copies below
// its last operand, -w writes -f's archive.
std::vector<WrittenTarget> paxUnpacks(const Args& words)
{
    bool reads = false;
    bool writes = false;
    bool renames = false;
    std::optional<std::string> archive;
    Args operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!isOptionWord(w)) {
            operands.push_back(w);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            reads = reads || c == 'r';
            writes = writes || c == 'w';
            if (std::string_view("bfopsxTUG").find(c) != std::string_view::npos) {
                const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < words.size() ? words[++i] : std::string();
                if (c == 'f')
                    archive = value;
                renames = renames || c == 's';
                break;
            }
        }
    }
    if (reads && writes)
        return operands.empty() ? std::vector<WrittenTarget>{} : std::vector<WrittenTarget>{folderBelow(operands.back())};
    if (reads)
        return {folderBelow(renames ? "/" : ".")};
    if (writes && archive)
        return {{*archive, WriteCertainty::writes, true}};
    return {};
}

// unrar x and e unpack into the last operand that ends in "/", or the working directory.
std::vector<WrittenTarget> unrarUnpacks(const Args& words)
{
    Args operands;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with("-"))
            operands.push_back(words[i]);
    if (operands.empty() || (operands.front() != "x" && operands.front() != "e"))
        return {};
    const std::string into = operands.size() > 2 && operands.back().ends_with("/") ? operands.back() : ".";
    return {folderBelow(into)};
}

// jar x (its letters with or without a dash, or --extract) unpacks into the working directory
// or --dir's folder.
std::vector<WrittenTarget> jarUnpacks(const Args& words)
{
    bool extracts = false;
    std::string into = ".";
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--")) {
            extracts = extracts || longOptionNames(w, "extract");
            if (longOptionNames(w, "dir"))
                into = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[++i] : into;
        } else if (i == 1 || w.starts_with("-")) {
            extracts = extracts || (w.find('x') != std::string::npos && w.find_first_not_of("-xfvC0mMnP") == std::string::npos);
        }
    }
    return extracts ? std::vector<WrittenTarget>{folderBelow(into)} : std::vector<WrittenTarget>{};
}

// The names a download takes from its URL are the program's ordinary writes, as an operand's
// would be, which an allow rule on the program covers; the folder of names it does not show is
// not. The name a download takes from its URL: the last part of the path, query and fragment off
// (and kept, as wget keeps the query), percent escapes decoded as well as kept. Nothing when the
// URL does not give one, or a pattern expands it into several.
std::vector<std::string> namesFromUrl(const std::string& url, bool keepQuery)
{
    std::string path = url;
    if (const std::size_t scheme = path.find("://"); scheme != std::string::npos) {
        path = path.substr(scheme + 3);
        const std::size_t slash = path.find('/');
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    std::vector<std::string> out;
    for (const bool query : {false, true}) {
        if (query && !keepQuery)
            break;
        std::string p = path.substr(0, path.find('#'));
        if (!query)
            p = p.substr(0, p.find('?'));
        std::string name = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
        if (name.empty() || name.find_first_of("{}[]") != std::string::npos)
            return {};
        out.push_back(name);
        std::string decoded;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                decoded += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += name[i];
            }
        }
        if (decoded != name) {
            if (decoded.empty() || decoded.find('/') != std::string::npos)
                return {};
            out.push_back(decoded);
        }
    }
    return out;
}

// Each URL's file in the folder, and the folder below for a URL whose name the line does not
// show; wget keeps the query in the name and calls a URL without one index.html.
std::vector<WrittenTarget> urlFilesIn(const std::string& folder, const Args& urls, bool wget)
{
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    std::vector<WrittenTarget> out;
    for (const std::string& url : urls) {
        std::vector<std::string> names = namesFromUrl(url, wget);
        if (names.empty() && wget && url.find_first_of("{}[]") == std::string::npos)
            names.push_back("index.html");
        if (names.empty())
            out.push_back(folderBelow(folder));
        for (const std::string& name : names)
            out.push_back({prefix + name, WriteCertainty::writes});
    }
    return out;
}

// curl -O (--remote-name, --remote-name-all) writes each URL under its last part, in
// --output-dir's folder; -J (--remote-header-name) takes the name the server sends, and -K's
// configuration file may name any.
std::vector<WrittenTarget> curlDownloads(const Args& words)
{
    bool remote = false;
    bool serverNames = false;
    std::string folder;
    Args urls;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--")) {
            const bool joined = w.find('=') != std::string::npos;
            if (longOptionNames(w, "config"))
                remote = serverNames = true;
            else if (longOptionNames(w, "remote-name") || longOptionNames(w, "remote-name-all"))
                remote = true;
            else if (longOptionNames(w, "remote-header-name"))
                serverNames = true;
            else if (longOptionNames(w, "output-dir"))
                folder = joined ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[++i] : folder;
            else if (longOptionNames(w, "url") && !joined && i + 1 < words.size())
                urls.push_back(words[++i]);
            else if (longOptionNames(w, "url"))
                urls.push_back(w.substr(w.find('=') + 1));
            continue;
        }
        if (!isOptionWord(w)) {
            // A value of an option not read here is taken for a URL too: at worst a name more.
            urls.push_back(w);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            // A configuration file (-K) may ask for any name.
            remote = remote || c == 'O' || c == 'K';
            serverNames = serverNames || c == 'J' || c == 'K';
            if (std::string_view("AbcCdDeEFHKmoPQrtTuUwxXyYz").find(c) != std::string_view::npos) {
                i += k + 1 == w.size() ? 1 : 0;
                break;
            }
        }
    }
    if (!remote)
        return {};
    if (serverNames)
        return {folderBelow(folder)};
    return urlFilesIn(folder, urls, false);
}

// aria2c names its files by what the server says unless -o names one, in -d's folder.
std::vector<WrittenTarget> aria2Downloads(const Args& words)
{
    std::string folder;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-d" && i + 1 < words.size())
            folder = words[++i];
        else if (w.starts_with("-d") && !w.starts_with("--"))
            folder = w.substr(2);
        else if (longOptionNames(w.substr(0, w.find('=')), "dir"))
            folder = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[++i] : folder;
    }
    return {folderBelow(folder)};
}

// axel writes its URL under its last part unless -o names the file.
std::vector<WrittenTarget> axelDownloads(const Args& words)
{
    Args urls;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-o" || longOptionNames(w, "output"))
            return {};
        if (isOptionWord(w))
            i += std::string_view("nsHUN").find(w.size() == 2 ? w[1] : '\0') != std::string_view::npos ? 1 : 0;
        else
            urls.push_back(w);
    }
    return urlFilesIn("", urls, false);
}

// wget writes each URL under its last part (index.html for none) in -P's folder; a recursive or
// mirroring fetch, a list of URLs from a file, names the server gives and commands of -e write
// names the line does not show below that folder. -O names the one file itself.
std::vector<WrittenTarget> wgetDownloads(const Args& words)
{
    bool unknownNames = false;
    bool document = false;
    std::string folder;
    Args urls;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--")) {
            const bool joined = w.find('=') != std::string::npos;
            const std::string name = w.substr(0, w.find('='));
            for (const char* option : {"recursive", "mirror", "page-requisites", "input-file", "content-disposition",
                                       "trust-server-names", "execute", "force-directories", "base", "config"})
                unknownNames = unknownNames || longOptionNames(name, option);
            if (longOptionNames(name, "output-document"))
                document = true;
            if (longOptionNames(name, "directory-prefix"))
                folder = joined ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[++i] : folder;
            continue;
        }
        if (!isOptionWord(w)) {
            urls.push_back(w);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            unknownNames = unknownNames || std::string_view("rmpixeB").find(c) != std::string_view::npos;
            document = document || c == 'O';
            if (std::string_view("aABDeiIlnoOPQRtTUwX").find(c) != std::string_view::npos) {
                const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < words.size() ? words[++i] : std::string();
                if (c == 'P')
                    folder = value;
                break;
            }
        }
    }
    if (unknownNames)
        return {folderBelow(folder)};
    if (document)
        return {};
    return urlFilesIn(folder, urls, true);
}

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

// A path git's words give, read from the folder -C names.
std::string inGitFolder(const GitTreeRewrite& tree, const std::string& path)
{
    return path.starts_with("/") || path.starts_with("~") ? path : tree.folder + path;
}

// The folder a clone makes from its source when no folder is named: the source's last part
// without ".git", as git derives it.
std::string clonedFolderName(std::string source)
{
    while (source.size() > 1 && source.back() == '/')
        source.pop_back();
    if (source.ends_with("/.git"))
        source.resize(source.size() - 5);
    else if (source.ends_with(".git"))
        source.resize(source.size() - 4);
    const std::size_t cut = source.find_last_of("/:");
    std::string name = cut == std::string::npos ? source : source.substr(cut + 1);
    return name == "." || name == ".." ? std::string() : name;
}

// The folders a command fills with a new repository or work tree (clone, init, worktree add or
// move, a separate git folder): everything below them is written.
Args gitFoldersMade(const GitTreeRewrite& tree, const Args& rest)
{
    Args out;
    const std::string& command = tree.command;
    const auto add = [&](const std::string& path) {
        if (!path.empty())
            out.push_back(inGitFolder(tree, path));
    };
    if (command == "clone" || command == "init" || command == "init-db") {
        const GitOperands o = gitOperands(rest,
                                          {"origin", "branch", "upload-pack", "reference", "reference-if-able",
                                           "separate-git-dir", "depth", "shallow-since", "shallow-exclude", "config",
                                           "template", "jobs", "filter", "server-option", "bundle-uri", "ref-format",
                                           "revision", "object-format", "initial-branch"},
                                          command == "clone" ? "obucj" : "b");
        if (const std::optional<std::string> gitDir = optionValue(o, "separate-git-dir", 0))
            add(*gitDir);
        Args operands = o.operands;
        operands.insert(operands.end(), o.afterDashes.begin(), o.afterDashes.end());
        if (command == "clone") {
            add(operands.size() > 1 ? operands[1] : operands.empty() ? std::string() : clonedFolderName(operands[0]));
        } else {
            // git init with no folder makes its repository in .git, or where --git-dir says.
            for (const std::string& o2 : tree.gitOptions)
                if (o2.starts_with("--git-dir="))
                    add(o2.substr(10));
            if (!operands.empty())
                add(operands.front());
            else if (anyOption(o, {"bare"}))
                add(".");
        }
    } else if (command == "worktree") {
        const GitOperands o = gitOperands(rest, {"reason"}, "bB");
        if (o.operands.size() >= 2 && o.operands[0] == "add")
            add(o.operands[1]);
        else if (o.operands.size() >= 3 && o.operands[0] == "move")
            add(o.operands[2]);
        else if (o.operands.size() == 1 && o.operands[0] == "add" && !o.afterDashes.empty())
            add(o.afterDashes.front());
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
        // A work tree named elsewhere receives whatever the rewrite brings, which the
        // repository's own tree cannot tell.
        if (tree->how != GitTreeWrite::none)
            for (std::size_t i = 0; i < tree->gitOptions.size(); ++i) {
                const std::string& o = tree->gitOptions[i];
                if (o.starts_with("--work-tree="))
                    out.push_back({inGitFolder(*tree, o.substr(12)), WriteCertainty::mayWrite, false, true});
                else if (o == "-c" && i + 1 < tree->gitOptions.size())
                    out.push_back({inGitFolder(*tree, tree->gitOptions[i + 1].substr(tree->gitOptions[i + 1].find('=') + 1)),
                                   WriteCertainty::mayWrite, false, true});
            }
        for (const std::string& made : gitFoldersMade(*tree, Args(rest.begin() + 1, rest.end())))
            out.push_back({made, WriteCertainty::mayWrite, false, true});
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
    // What they remove lies in the work tree: -C's folder, or the one --work-tree names.
    std::string base;
    if (const std::optional<GitTreeRewrite> tree = gitTreeRewriteOf(words)) {
        base = tree->folder;
        for (const std::string& o : tree->gitOptions)
            if (o.starts_with("--work-tree="))
                base = inGitFolder(*tree, o.substr(12)) + "/";
    }
    const std::size_t before = out.size();
    const auto dashes = std::find(rest.begin(), rest.end(), "--");
    for (auto it = dashes == rest.end() ? rest.end() : dashes + 1; it != rest.end(); ++it)
        out.push_back({base + *it, WriteCertainty::mayWrite, true, true});
    if (words[sub] == "clean")
        for (auto it = rest.begin() + 1; it != dashes; ++it)
            if (!it->starts_with("-"))
                out.push_back({base + *it, WriteCertainty::mayWrite, true, true});
    if (out.size() == before)
        out.push_back({base + ".", WriteCertainty::mayWrite, true, true});
    return out;
}

// A compressor writes its operand under the other name: with the suffix added, or taken off when
// it decompresses (gunzip x.gz writes x). Writing to standard output, testing or listing writes
// neither.
std::vector<WrittenTarget> compressedNames(const Args& words)
{
    static const char* const suffixes[] = {".gz", ".tgz", ".bz2", ".tbz2", ".xz", ".txz", ".lzma", ".lz", ".zst", ".Z", ".z"};
    std::vector<WrittenTarget> out;
    // Unpacking under the name the archive stores (-N) writes a name the line does not show into
    // the archive's folder.
    const std::string_view program = std::string_view(words.front()).substr(words.front().find_last_of('/') + 1);
    const bool unpacks = program.starts_with("gun") || program.starts_with("un") || hasOption(words, 'd', {"decompress", "uncompress"});
    const bool storedName = unpacks && hasOption(words, 'N', {"name"});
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
            if (storedName) {
                const std::size_t slash = w.find_last_of('/');
                out.push_back({slash == std::string::npos ? "." : w.substr(0, std::max<std::size_t>(slash, 1)),
                               WriteCertainty::mayWrite, false, true});
            }
            for (const char* suffix : suffixes)
                if (w.size() > std::strlen(suffix) && w.ends_with(suffix))
                    out.push_back({w.substr(0, w.size() - std::strlen(suffix)), WriteCertainty::mayWrite});
            for (const char* suffix : {".gz", ".bz2", ".xz", ".zst", ".Z"})
                out.push_back({w + suffix, WriteCertainty::mayWrite});
        }
    }
    return out;
}

// patch without a file operand writes the files its patch names, below -d's folder or the
// working directory.
std::vector<WrittenTarget> patchReaches(const Args& words)
{
    const BashWriter* w = writerOf("patch");
    const ParsedLine line = parseLine(*w, words);
    if (!line.operands.empty())
        return {};
    std::string folder = ".";
    for (const WrittenTarget& t : line.optionTargets)
        if (t.certainty == WriteCertainty::mayWrite)
            folder = t.path;
    return {{folder, WriteCertainty::mayWrite, false, true}};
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

// split writes its prefix followed by letters or digits ("aa", "ab", …, with -a any count, then
// any additional suffix): a prefix that a protected name starts with reaches that name.
std::vector<WrittenTarget> splitPieces(const Args& words)
{
    const ParsedLine line = parseLine(*writerOf("split"), words);
    const std::string prefix = line.operands.size() > 1 ? line.operands[1] : std::string("x");
    std::string suffix;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!w.starts_with("--") || !longOptionNames(w.substr(0, w.find('=')), "additional-suffix"))
            continue;
        suffix = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : i + 1 < words.size() ? words[i + 1] : "";
    }
    const std::size_t slash = prefix.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
    const std::string base = prefix.substr(folder.size());
    std::vector<WrittenTarget> out;
    for (const QString& protectedName : sensitiveWriteNames()) {
        const std::string name = protectedName.toStdString();
        if (name.size() <= base.size() + suffix.size() || !name.starts_with(base) || !name.ends_with(suffix))
            continue;
        const std::string middle = name.substr(base.size(), name.size() - base.size() - suffix.size());
        if (std::all_of(middle.begin(), middle.end(), [](unsigned char c) { return std::isalnum(c); }))
            out.push_back({folder + name, WriteCertainty::mayWrite});
    }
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

std::string programName(const std::string& program)
{
    const std::size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// sqlite's dot commands and SQL name the files they write inside one word: ".output F",
// ".once -x F", ".backup DB F", ".save F", ".open F", ".log F", ATTACH 'F', VACUUM INTO 'F'.
// A pipe, a shell, a read script, an extension, writefile() or commands from standard input
// write where the words do not show.
void sqliteWrites(const Args& words, ProgramWrites& out)
{
    static const QRegularExpression sqlFile(QStringLiteral("\\b(?:attach(?:\\s+database)?|vacuum(?:\\s+\\w+)?\\s+into)\\s+'([^']*)'"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression sqlUnseen(
        QStringLiteral("\\b(?:attach|vacuum\\s+(?:\\w+\\s+)?into|writefile|load_extension|edit)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    const auto text = [&](const std::string& word) {
        for (QString line : QString::fromStdString(word).split(u'\n')) {
            line = line.trimmed();
            if (line.startsWith(u'.')) {
                QStringList tokens = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
                for (QString& t : tokens)
                    if (t.size() > 1 && (t.front() == u'\'' || t.front() == u'"') && t.back() == t.front())
                        t = t.mid(1, t.size() - 2);
                const QString command = tokens.front().toLower();
                while (tokens.size() > 1 && tokens.back().startsWith(u'-'))
                    tokens.removeLast();
                const bool writesFile = QStringList{".output", ".once", ".backup", ".save", ".open", ".log", ".clone"}
                                            .contains(command) ||
                                        command == u".out" || command == u".back";
                if (writesFile && tokens.size() > 1 && !tokens.back().startsWith(u'|'))
                    out.targets.push_back({tokens.back().toStdString(), WriteCertainty::writes, true});
                else if (writesFile || QStringList{".shell", ".system", ".read", ".load", ".import", ".excel"}.contains(command))
                    out.unseen = out.unseen || writesFile || command != u".import";
                continue;
            }
            QString rest = line;
            for (auto m = sqlFile.globalMatch(line); m.hasNext();) {
                const auto match = m.next();
                out.targets.push_back({match.captured(1).toStdString(), WriteCertainty::writes, true});
                rest.replace(match.captured(0), QString());
            }
            out.unseen = out.unseen || sqlUnseen.match(rest).hasMatch();
        }
    };
    bool database = false;
    bool sql = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A start-up file of commands writes what its text says.
        if (w == "-init" || w == "--init")
            out.unseen = true;
        if (w == "-cmd" || w == "--cmd") {
            if (i + 1 < words.size())
                text(words[++i]);
            continue;
        }
        if (w.size() > 1 && w[0] == '-')
            continue;
        if (database) {
            sql = true;
            text(w);
        }
        database = true;
    }
    // Without SQL among its words it takes its commands from standard input.
    out.unseen = out.unseen || !sql;
}

// The words after a module's "-m NAME" (or "-mNAME"), or nothing when it runs another module.
std::optional<Args> moduleWords(const Args& words, std::initializer_list<std::string_view> modules)
{
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!w.starts_with("-m"))
            continue;
        const std::string module = w == "-m" ? (i + 1 < words.size() ? words[i + 1] : std::string()) : w.substr(2);
        if (std::find(modules.begin(), modules.end(), module) == modules.end())
            return std::nullopt;
        return Args(words.begin() + long(i + (w == "-m" ? 2 : 1)), words.end());
    }
    return std::nullopt;
}

// The archive modules of the interpreter unpack names the archive chose: "-m zipfile -e A DIR",
// "-m tarfile -e A [DIR]" (the working directory without one). cmake's "-E tar x…" unpacks into
// the working directory.
void unpackingModules(const Args& words, ProgramWrites& out)
{
    const std::string name = programName(words.front());
    std::optional<std::string> into;
    if (name == "cmake") {
        if (words.size() > 3 && words[1] == "-E" && words[2] == "tar" && words[3].find('x') != std::string::npos)
            into = ".";
    } else if (const auto rest = moduleWords(words, {"zipfile", "tarfile"})) {
        for (std::size_t k = 0; k < rest->size(); ++k)
            if ((*rest)[k] == "-e" || longOptionNames((*rest)[k], "extract")) {
                Args plain;
                for (std::size_t j = k + 1; j < rest->size(); ++j)
                    if (!(*rest)[j].starts_with("-"))
                        plain.push_back((*rest)[j]);
                into = plain.size() > 1 ? plain[1] : std::string(".");
                break;
            }
    }
    if (into) {
        out.targets.push_back({*into, WriteCertainty::mayWrite, false, true});
        out.unseen = true;
    }
}

// Programs the registry leaves to their words whose own language names files a word holds.
void languageWrites(const Args& words, ProgramWrites& out)
{
    const std::string name = programName(words.front());
    if (name == "sqlite3" || name == "sqlite")
        sqliteWrites(words, out);
    else
        unpackingModules(words, out);
}

} // namespace

bool isAwkProgram(const std::string& program)
{
    const std::string name = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
    return name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "busybox-awk";
}

AwkLine awkLine(const Args& words)
{
    // gawk's options: those that take a value, those whose value may only be attached, the rest.
    enum class Kind { flag, value, attached };
    struct Option {
        std::string_view name;
        char letter;
        Kind kind;
    };
    static constexpr Option options[]{
        {"assign", 'v', Kind::value},        {"exec", 'E', Kind::value},
        {"field-separator", 'F', Kind::value}, {"file", 'f', Kind::value},
        {"include", 'i', Kind::value},       {"load", 'l', Kind::value},
        {"source", 'e', Kind::value},        {"debug", 'D', Kind::attached},
        {"dump-variables", 'd', Kind::attached}, {"lint", 'L', Kind::attached},
        {"pretty-print", 'o', Kind::attached}, {"profile", 'p', Kind::attached},
        {"bignum", 'M', Kind::flag},         {"characters-as-bytes", 'b', Kind::flag},
        {"copyright", 'C', Kind::flag},      {"csv", 'k', Kind::flag},
        {"gen-pot", 'g', Kind::flag},        {"help", 'h', Kind::flag},
        {"lint-old", 't', Kind::flag},       {"no-optimize", 's', Kind::flag},
        {"non-decimal-data", 'n', Kind::flag}, {"optimize", 'O', Kind::flag},
        {"posix", 'P', Kind::flag},          {"re-interval", 'r', Kind::flag},
        {"sandbox", 'S', Kind::flag},        {"traditional", 'c', Kind::flag},
        {"use-lc-numeric", 'N', Kind::flag}, {"version", 'V', Kind::flag},
        {"trace", 'I', Kind::flag},
    };
    AwkLine out;
    const auto byName = [](const std::string& typed) -> const Option* {
        const Option* found = nullptr;
        for (const Option& o : options) {
            if (o.name == typed)
                return &o;
            if (!typed.empty() && o.name.starts_with(typed)) {
                if (found)
                    return nullptr; // ambiguous: gawk refuses it
                found = &o;
            }
        }
        return found;
    };
    // What one option does with its value (nullopt: none given).
    const auto apply = [&out](const Option& o, const std::optional<std::string>& value) {
        static const std::map<char, std::string_view> defaults{{'d', "awkvars.out"}, {'o', "awkprof.out"}, {'p', "awkprof.out"}};
        switch (o.letter) {
        case 'e':
            if (value)
                out.programs.push_back(*value);
            break;
        case 'f':
        case 'E':
        case 'i':
        case 'l':
        case 'D':
            out.unseenCode = true;
            if (value)
                out.programFiles.push_back(*value);
            if (o.letter == 'i' && value)
                scanAwkProgram("@include \"" + *value + "\"", out);
            break;
        case 'd':
        case 'o':
        case 'p':
            out.optionFiles.push_back(value ? *value : std::string(defaults.at(o.letter)));
            break;
        default:
            break;
        }
    };
    std::size_t i = 1;
    bool programGiven = false;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-')
            break;
        // -W NAME[=VALUE] is --NAME[=VALUE].
        std::string longWord;
        if (w.starts_with("--"))
            longWord = w;
        else if (w == "-W" && i + 1 < words.size())
            longWord = "--" + words[++i];
        else if (w.starts_with("-W"))
            longWord = "--" + w.substr(2);
        if (!longWord.empty()) {
            const std::size_t eq = longWord.find('=');
            const Option* o = byName(longWord.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (!o) {
                out.unseenCode = true; // an option no table knows may load or run anything
                continue;
            }
            std::optional<std::string> value;
            if (eq != std::string::npos)
                value = longWord.substr(eq + 1);
            else if (o->kind == Kind::value && i + 1 < words.size())
                value = words[++i];
            programGiven = programGiven || o->letter == 'e' || o->letter == 'f' || o->letter == 'E';
            apply(*o, value);
            // The words after -E's file are the program's own.
            if (o->letter == 'E') {
                ++i;
                break;
            }
            continue;
        }
        bool last = false;
        for (std::size_t k = 1; k < w.size(); ++k) {
            const auto o = std::find_if(std::begin(options), std::end(options), [&](const Option& x) { return x.letter == w[k]; });
            if (o == std::end(options)) {
                out.unseenCode = true;
                continue;
            }
            programGiven = programGiven || o->letter == 'e' || o->letter == 'f' || o->letter == 'E';
            if (o->kind == Kind::flag)
                continue;
            std::optional<std::string> value;
            if (k + 1 < w.size())
                value = w.substr(k + 1);
            else if (o->kind == Kind::value && i + 1 < words.size())
                value = words[++i];
            apply(*o, value);
            last = o->letter == 'E';
            break;
        }
        if (last) {
            ++i;
            break;
        }
    }
    if (!programGiven && i < words.size())
        out.programs.push_back(words[i++]);
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // NAME=value operands are assignments, made when awk reaches them.
        const std::size_t eq = w.find('=');
        const bool assignment = eq != std::string::npos && eq > 0 && !std::isdigit(static_cast<unsigned char>(w[0])) &&
                                std::all_of(w.begin(), w.begin() + long(eq), [](char c) {
                                    return c == '_' || std::isalnum(static_cast<unsigned char>(c));
                                });
        if (!assignment)
            out.files.push_back(w);
    }
    for (const std::string& p : out.programs)
        scanAwkProgram(p, out);
    return out;
}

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

std::vector<std::string> scriptStringLiterals(const std::vector<std::string>& words)
{
    std::vector<std::string> out;
    if (words.empty() || !isInterpreterProgram(programName(words.front())))
        return out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        for (std::size_t at = w.find_first_of("'\""); at != std::string::npos; at = w.find_first_of("'\"", at)) {
            const char quote = w[at];
            std::size_t end = at + 1;
            while (end < w.size() && w[end] != quote)
                end += w[end] == '\\' ? 2 : 1;
            if (end >= w.size())
                break;
            std::string text = w.substr(at + 1, end - at - 1);
            // perl's two-argument open puts the mode before the name: ">>.bashrc", "< .env".
            text.erase(0, std::min(text.find_first_not_of("<>+ "), text.size()));
            if (!text.empty() && text.find_first_of(" \t\n\\$|") == std::string::npos)
                out.push_back(std::move(text));
            at = end + 1;
        }
    }
    return out;
}

ProgramWrites programWrites(const std::vector<std::string>& words, bool ownWords)
{
    ProgramWrites out = programWritesOfWords(words, ownWords);
    // A file a one-line script names in a string may be one it writes.
    if (ownWords)
        for (std::string& literal : scriptStringLiterals(words))
            out.targets.push_back({std::move(literal), WriteCertainty::mayWrite});
    return out;
}

namespace {

ProgramWrites programWritesOfWords(const std::vector<std::string>& words, bool ownWords)
{
    ProgramWrites out;
    if (words.empty())
        return out;
    const BashWriter* w = writerOf(words.front());
    if (!w) {
        if (ownWords && !bashCommandOperation(words.front())) {
            out.targets = wordsThatMayBePaths(words);
            languageWrites(words, out);
        }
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
    // A folder it writes names into that the line does not show may receive any name, a
    // protected one too.
    if (w->unpacks)
        for (WrittenTarget& t : w->unpacks(words)) {
            out.unseen = out.unseen || t.below;
            out.targets.push_back(std::move(t));
        }
    // What the program's own text writes (a script's files, a subcommand's) is as an option's.
    if (w->special)
        for (std::string& p : w->special(words))
            out.targets.push_back({std::move(p), WriteCertainty::writes, true});
    return out;
}

} // namespace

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

const Names kSequencerControls{"abort", "continue", "skip", "quit", "edit-todo"};

// A forced checkout or switch throws the tree's own changes away as well: -f in a cluster of
// letters before one that takes a value, or any start of --force (and switch's --discard-changes).
bool forced(const GitOperands& o, Names longNames, std::string_view valuedLetters)
{
    return anyOption(o, longNames) || std::any_of(o.options.begin(), o.options.end(), [&](const std::string& w) {
               if (w.size() < 2 || w[0] != '-' || w[1] == '-')
                   return false;
               const std::size_t valued = w.find_first_of(valuedLetters, 1);
               const std::string letters = w.substr(1, valued == std::string::npos ? valued : valued - 1);
               return letters.find('f') != std::string::npos;
           });
}

// What a forced switch leaves is the revision's tree whatever the tree held: a reset to it.
void resetOnForce(GitTreeRewrite& r, const std::string& revision)
{
    r.how = GitTreeWrite::resetTo;
    r.revisions = {revision};
    r.revisionMayBePath = false;
}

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
    if (forced(o, {"force"}, "bB"))
        return resetOnForce(r, o.operands.empty() ? std::string("HEAD") : o.operands.front());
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
    if (forced(o, {"force", "discard-changes"}, "cC"))
        return resetOnForce(r, o.operands.empty() ? std::string("HEAD") : o.operands.back());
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
    // Under a prefix the tree's files land in a folder of their own; --reset drops local changes.
    if (anyOption(o, {"prefix"})) {
        r.how = GitTreeWrite::unknown;
        return;
    }
    if (anyOption(o, {"reset"}))
        return resetOnForce(r, o.operands.back());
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

bool writerReadsItsOperands(const std::string& program)
{
    static const std::set<std::string> programs{"cp", "mv"};
    return programs.contains(program);
}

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
        if (w.unpacks)
            out.push_back({program, "", std::string(w.unpackForm), WriteCertainty::mayWrite, false, true});
    }
    return out;
}

} // namespace tallisk
