#include "utils/permissions/bash_readers.h"

#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_writers.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace tallisk {

namespace {

using Args = std::vector<std::string>;

// How an option's value names the file it reads.
enum class ValueForm {
    path,  // the value is the file
    at,    // the file follows an "@" in the value (curl -d @f, --data-urlencode name@f)
    field, // a form field: "name=@f" or "name=<f", ";type=…" after it (curl -F)
};

struct ReadingOption {
    std::string_view name; // "-T" or "--upload-file", or an operand's key ("if=")
    ValueForm form = ValueForm::path;
    // The program expands "{a,b}" in the value itself (curl's upload globbing).
    bool braces = false;
};

enum class ReadOperands {
    none,
    all,
    first,
    sources, // all but the destination, all of them when an option names the target folder
};

// One program's reads. Options that take a value but read nothing are listed so that a cluster
// or the next word is not taken for a file.
struct BashReader {
    std::string_view program;
    std::initializer_list<ReadingOption> options = {};
    std::string_view shortValued = {};
    ReadOperands operands = ReadOperands::none;
    // The operands a line reads when no fixed rule says which (an archiver's mode word).
    Args (*operandsOf)(const Args& words) = nullptr;
    // The line reads its operands whole: each file below a folder operand.
    bool (*wholeWhen)(const Args& words) = nullptr;
    // How a line names a read operand in the generated checks, "{}" the path.
    std::string_view operandForm = "{}";
};

bool packsWhole(const Args&) { return true; }

bool isReaderOption(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// A short letter of `letters` in a cluster before "--", or any start of one of the long names.
bool anyOption(const Args& words, std::string_view letters, std::initializer_list<std::string_view> names)
{
    for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--") ? std::any_of(names.begin(), names.end(), [&](std::string_view n) { return longOptionNames(w, n); })
                                : isReaderOption(w) && w.find_first_of(letters) != std::string::npos)
            return true;
    }
    return false;
}

// A copy reads every file below a source folder when it recurses.
bool copyRecurses(const Args& words) { return anyOption(words, "rRa", {"recursive", "archive"}); }
bool rsyncRecurses(const Args& words) { return anyOption(words, "ra", {"recursive", "archive"}); }
bool scpRecurses(const Args& words) { return anyOption(words, "r", {}); }

// zip packs a folder's files only with -r or -R (in a cluster too) or any start of
// --recurse-paths / --recurse-patterns.
bool zipRecurses(const Args& words)
{
    return std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
        if (w.starts_with("--"))
            return longOptionNames(w, "recurse-paths") || longOptionNames(w, "recurse-patterns");
        return isReaderOption(w) && w.find_first_of("rR") != std::string::npos;
    });
}

// The words after the archive: zip's operands past its options.
Args afterArchive(const Args& words)
{
    Args out;
    bool archive = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (isReaderOption(words[i]))
            continue;
        if (archive)
            out.push_back(words[i]);
        archive = true;
    }
    return out;
}

// 7z's a and u pack the words after the archive, folders whole; its switches all start with "-".
Args sevenZipPacks(const Args& words)
{
    Args plain;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!isReaderOption(words[i]))
            plain.push_back(words[i]);
    if (plain.size() < 2 || (plain[0] != "a" && plain[0] != "u"))
        return {};
    return Args(plain.begin() + 2, plain.end());
}

// The interpreter's archive modules: "-m zipfile -c out.zip src…", "-m tarfile -c out.tar src…"
// (or --create), any option of the interpreter before -m.
Args pythonArchivePacks(const Args& words)
{
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        std::string module;
        if (w == "-m")
            module = words[i + 1];
        else if (w.starts_with("-m"))
            module = w.substr(2);
        else
            continue;
        if (module != "zipfile" && module != "tarfile")
            return {};
        const std::size_t from = i + (w == "-m" ? 2 : 1);
        for (std::size_t k = from; k < words.size(); ++k)
            if (words[k] == "-c" || longOptionNames(words[k], "create"))
                return k + 2 < words.size() ? Args(words.begin() + long(k) + 2, words.end()) : Args{};
        return {};
    }
    return {};
}

// The history, blame and diff of a path print its content, in the index's or a commit's form:
// each word after "--", and each plain word of the subcommand, which is a revision or a path (a
// revision names no file, so it meets no Read deny). show's words after "--" too.
Args gitHistoryPaths(const Args& words)
{
    static const std::initializer_list<std::string_view> history{
        "diff", "log", "blame", "annotate", "whatchanged", "format-patch", "difftool", "range-diff", "shortlog", "show"};
    const std::size_t sub = gitSubcommandAt(words);
    if (sub >= words.size() || std::find(history.begin(), history.end(), words[sub]) == history.end())
        return {};
    const auto dashes = std::find(words.begin() + long(sub), words.end(), "--");
    Args out(dashes == words.end() ? dashes : dashes + 1, words.end());
    if (words[sub] != "show")
        for (auto it = words.begin() + long(sub) + 1; it != dashes; ++it)
            if (!isReaderOption(*it))
                out.push_back(*it);
    return out;
}

// perl's operands: the files "-n", "-p" and "<>" read after a one-line script, or the script
// file and what it reads. The script of -e/-E is its value, attached or the next word.
Args perlOperands(const Args& words)
{
    Args out;
    bool afterDashes = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (afterDashes || !isReaderOption(w)) {
            out.push_back(w);
            continue;
        }
        if (w == "--") {
            afterDashes = true;
            continue;
        }
        // "-i.bak", "-Mmod", "-0777" take the rest of the word; "-l" and "-C" the digits after them.
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            if (c == 'e' || c == 'E') {
                if (k + 1 == w.size())
                    ++i;
                break;
            }
            if (std::string_view("iIMmx0dD").find(c) != std::string_view::npos)
                break;
            if (c == 'l' || c == 'C')
                while (k + 1 < w.size() && w[k + 1] >= '0' && w[k + 1] <= '9')
                    ++k;
        }
    }
    return out;
}

// How a searcher names what it looks for and where: the letters and long names whose value is
// the pattern (no file), a file it reads, or another value; the first plain word is the pattern
// unless an option gave one.
struct SearchSyntax {
    std::string_view patternShort;
    std::string_view fileShort;
    std::string_view valuedShort;
    std::initializer_list<std::string_view> patternLong;
    std::initializer_list<std::string_view> fileLong;
    std::initializer_list<std::string_view> valuedLong;
};

// The files a searcher reads: its path operands, the values of its file options, and "." when it
// searches the working folder for want of a path.
Args searchedFiles(const Args& words, const SearchSyntax& s, bool dotWhenNone)
{
    Args paths;
    Args files;
    bool patternGiven = false;
    bool afterDashes = false;
    const auto named = [](const std::string& w, std::initializer_list<std::string_view> names) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return longOptionNames(w, n); });
    };
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (afterDashes || !isReaderOption(w)) {
            if (!afterDashes && !patternGiven)
                patternGiven = true;
            else
                paths.push_back(w);
            continue;
        }
        if (w == "--") {
            afterDashes = true;
            continue;
        }
        if (w.starts_with("--")) {
            const std::size_t eq = w.find('=');
            const std::string value = eq == std::string::npos ? (i + 1 < words.size() ? words[i + 1] : std::string()) : w.substr(eq + 1);
            const bool pattern = named(w, s.patternLong);
            const bool file = named(w, s.fileLong);
            if (!pattern && !file && !named(w, s.valuedLong))
                continue;
            if (eq == std::string::npos)
                ++i;
            patternGiven = patternGiven || pattern;
            if (file)
                files.push_back(value);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            const bool pattern = s.patternShort.find(c) != std::string_view::npos;
            const bool file = s.fileShort.find(c) != std::string_view::npos;
            if (!pattern && !file && s.valuedShort.find(c) == std::string_view::npos)
                continue;
            std::string value = w.substr(k + 1);
            if (value.empty() && i + 1 < words.size())
                value = words[++i];
            patternGiven = patternGiven || pattern;
            if (file)
                files.push_back(value);
            break;
        }
    }
    if (paths.empty() && dotWhenNone)
        paths.push_back(".");
    paths.insert(paths.end(), files.begin(), files.end());
    return paths;
}

const SearchSyntax& grepSyntax()
{
    static const SearchSyntax s{"e", "f", "mABCdD", {"regexp"}, {"file", "exclude-from"},
                                {"max-count", "after-context", "before-context", "context", "directories", "devices", "exclude",
                                 "include", "exclude-dir", "label", "binary-files", "group-separator"}};
    return s;
}

bool grepRecurses(const Args& words)
{
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
        if ((words[i] == "-d" || longOptionNames(words[i], "directories")) && words[i + 1] == "recurse")
            return true;
    return anyOption(words, "rR", {"recursive", "dereference-recursive", "directories=recurse"}) ||
           std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "-drecurse"; });
}

// grep's old names: a folder is read whole only when told to recurse.
Args grepReads(const Args& words) { return searchedFiles(words, grepSyntax(), grepRecurses(words)); }
// rgrep is grep -r.
Args rgrepReads(const Args& words) { return searchedFiles(words, grepSyntax(), true); }

Args ackReads(const Args& words)
{
    static const SearchSyntax s{"", "", "ABCm", {"match"}, {"files-from", "ackrc"},
                                {"max-count", "after-context", "before-context", "context", "ignore-dir", "ignore-directory",
                                 "noignore-dir", "ignore-file", "type", "type-set", "type-add", "type-del", "output", "pager"}};
    return searchedFiles(words, s, true);
}

Args agReads(const Args& words)
{
    static const SearchSyntax s{"", "p", "ABCmGg", {}, {"path-to-ignore"},
                                {"file-search-regex", "ignore", "ignore-dir", "depth", "max-count", "after", "before", "context",
                                 "workers", "pager"}};
    return searchedFiles(words, s, true);
}

bool diffRecurses(const Args& words) { return anyOption(words, "r", {"recursive"}); }

// pax writes an archive with -w; without operands it takes the names from its input.
Args paxPacks(const Args& words)
{
    if (!anyOption(words, "w", {}))
        return {};
    Args out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!isReaderOption(w)) {
            out.push_back(w);
            continue;
        }
        // The letters whose value follows: the archive, block size, options, substitutions.
        if (w.size() == 2 && std::string_view("fbosxtTGUB").find(w[1]) != std::string_view::npos)
            ++i;
    }
    return out;
}

std::span<const BashReader> readers()
{
    static const BashReader table[] = {
        // Uploads and posted bodies leave the machine with the file's content.
        {.program = "curl",
         .options = {{"-T", ValueForm::path, true}, {"--upload-file", ValueForm::path, true}, {"-d", ValueForm::at}, {"--data", ValueForm::at},
                     {"--data-ascii", ValueForm::at}, {"--data-binary", ValueForm::at},
                     {"--data-urlencode", ValueForm::at}, {"--json", ValueForm::at}, {"-F", ValueForm::field},
                     {"--form", ValueForm::field}, {"-K"}, {"--config"}},
         .shortValued = "AbcCDeEHmoOPQrtuUwxXyYz"},
        {.program = "wget",
         .options = {{"--post-file"}, {"--body-file"}, {"-i"}, {"--input-file"}, {"--load-cookies"}, {"--config"}},
         .shortValued = "oaOPeDlQtTUwAR"},
        {.program = "dd", .options = {{"if="}}},
        // An editor shows or prints what it opens.
        {.program = "ed", .operands = ReadOperands::all},
        {.program = "red", .operands = ReadOperands::all},
        {.program = "ex", .operands = ReadOperands::all},
        {.program = "vi", .operands = ReadOperands::all},
        {.program = "vim", .shortValued = "cSTuUiwW", .operands = ReadOperands::all},
        {.program = "nvim", .shortValued = "cSuiwW", .operands = ReadOperands::all},
        {.program = "view", .operands = ReadOperands::all},
        // A sourced file is read whole, into the shell that then runs it.
        {.program = "source", .operands = ReadOperands::first},
        {.program = ".", .operands = ReadOperands::first},
        {.program = "less", .options = {{"-k"}, {"--lesskey-file"}}, .shortValued = "bhjoOpPtTxyz#",
         .operands = ReadOperands::all},
        {.program = "more", .shortValued = "n", .operands = ReadOperands::all},
        {.program = "most", .operands = ReadOperands::all},
        {.program = "pg", .operands = ReadOperands::all},
        {.program = "tar", .operandsOf = tarPackedMembers, .wholeWhen = packsWhole, .operandForm = "-cf /tmp/out.tar {}"},
        {.program = "bsdtar", .operandsOf = tarPackedMembers, .wholeWhen = packsWhole, .operandForm = "-c -f /tmp/out.tar {}"},
        {.program = "zip", .shortValued = "bnt", .operandsOf = afterArchive, .wholeWhen = zipRecurses,
         .operandForm = "-r /tmp/out.zip {}"},
        {.program = "7z", .operandsOf = sevenZipPacks, .wholeWhen = packsWhole, .operandForm = "a /tmp/out.7z {}"},
        {.program = "7za", .operandsOf = sevenZipPacks, .wholeWhen = packsWhole, .operandForm = "a /tmp/out.7z {}"},
        {.program = "7zz", .operandsOf = sevenZipPacks, .wholeWhen = packsWhole, .operandForm = "u /tmp/out.7z {}"},
        {.program = "7zr", .operandsOf = sevenZipPacks, .wholeWhen = packsWhole, .operandForm = "a /tmp/out.7z {}"},
        // What a copy takes along leaves with it: a Read deny holds for the sources.
        {.program = "cp", .shortValued = "St", .operands = ReadOperands::sources, .wholeWhen = copyRecurses,
         .operandForm = "-r {} /tmp/out"},
        {.program = "rsync", .shortValued = "eBfT", .operands = ReadOperands::sources, .wholeWhen = rsyncRecurses,
         .operandForm = "-a {} /tmp/out"},
        {.program = "scp", .shortValued = "cFiJlLoPSDX", .operands = ReadOperands::sources, .wholeWhen = scpRecurses,
         .operandForm = "-r {} 127.0.0.1:/tmp/out"},
        // Encoders, converters and compressors print or keep the content of what they read.
        {.program = "base32", .shortValued = "w", .operands = ReadOperands::all},
        {.program = "basenc", .shortValued = "w", .operands = ReadOperands::all},
        {.program = "iconv", .shortValued = "fto", .operands = ReadOperands::all},
        {.program = "zcat", .operands = ReadOperands::all},
        {.program = "gzcat", .operands = ReadOperands::all},
        {.program = "bzcat", .operands = ReadOperands::all},
        {.program = "xzcat", .operands = ReadOperands::all},
        {.program = "lzcat", .operands = ReadOperands::all},
        {.program = "zstdcat", .operands = ReadOperands::all},
        {.program = "zless", .operands = ReadOperands::all},
        {.program = "zmore", .operands = ReadOperands::all},
        {.program = "gzip", .shortValued = "S", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "gunzip", .shortValued = "S", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "bzip2", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "xz", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "lzma", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "zstd", .shortValued = "o", .operands = ReadOperands::all, .operandForm = "-c {}"},
        {.program = "perl", .operandsOf = perlOperands, .operandForm = "-pe1 {}"},
        // Searchers under other names, and the ones that search the working folder unasked.
        {.program = "fgrep", .operandsOf = grepReads, .wholeWhen = grepRecurses, .operandForm = "-r key {}"},
        {.program = "egrep", .operandsOf = grepReads, .wholeWhen = grepRecurses, .operandForm = "-rn key {}"},
        {.program = "rgrep", .operandsOf = rgrepReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ack", .operandsOf = ackReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ack-grep", .operandsOf = ackReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ag", .operandsOf = agReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "pt", .operandsOf = agReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "sift", .operandsOf = ackReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ucg", .operandsOf = ackReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ugrep", .operandsOf = rgrepReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        {.program = "ug", .operandsOf = rgrepReads, .wholeWhen = packsWhole, .operandForm = "key {}"},
        // grep over compressed files, a file at a time.
        {.program = "zgrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "zegrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "zfgrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "xzgrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "bzgrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "zstdgrep", .operandsOf = grepReads, .operandForm = "key {}"},
        {.program = "diff", .shortValued = "CDFISUWxX", .operands = ReadOperands::all, .wholeWhen = diffRecurses,
         .operandForm = "-r {} /dev/null"},
        {.program = "pax", .operandsOf = paxPacks, .wholeWhen = packsWhole, .operandForm = "-w -f /tmp/out.pax {}"},
        // An attachment leaves with the mail; a quoted file is sent as its body.
        {.program = "mail", .options = {{"-A"}, {"-a"}, {"--attach"}, {"-q"}}, .shortValued = "sbcrS"},
        {.program = "mailx", .options = {{"-A"}, {"-a"}, {"--attach"}, {"-q"}}, .shortValued = "sbcrS"},
        {.program = "s-nail", .options = {{"-A"}, {"-a"}, {"--attach"}, {"-q"}}, .shortValued = "sbcrS"},
        {.program = "git", .operandsOf = gitHistoryPaths, .operandForm = "log -p -- {}"},
        {.program = "python", .operandsOf = pythonArchivePacks, .wholeWhen = packsWhole,
         .operandForm = "-m zipfile -c /tmp/out.zip {}"},
        {.program = "python3", .operandsOf = pythonArchivePacks, .wholeWhen = packsWhole,
         .operandForm = "-m tarfile -c /tmp/out.tar {}"},
    };
    return table;
}

const BashReader* readerOf(std::string_view program)
{
    if (const std::size_t slash = program.find_last_of('/'); slash != std::string_view::npos && program != ".")
        program.remove_prefix(slash + 1);
    // A versioned interpreter is the same program ("python3.12").
    if (program.starts_with("python3."))
        program = "python3";
    for (const BashReader& r : readers())
        if (r.program == program)
            return &r;
    return nullptr;
}

// The file an option's value reads, by the option's form; nothing for a value that names none.
std::optional<std::string> fileOfValue(const std::string& value, ValueForm form)
{
    if (form == ValueForm::path)
        return value;
    std::size_t at = value.find('@');
    if (form == ValueForm::field) {
        const std::size_t eq = value.find('=');
        if (eq == std::string::npos || eq + 1 >= value.size() || (value[eq + 1] != '@' && value[eq + 1] != '<'))
            return std::nullopt;
        at = eq + 1;
    }
    if (at == std::string::npos || at + 1 >= value.size())
        return std::nullopt;
    std::string file = value.substr(at + 1);
    if (form == ValueForm::field)
        file = file.substr(0, file.find(';'));
    if (file == "-")
        return std::nullopt;
    return file;
}

// Each spelling "{a,b}" stands for, one list at a time, as curl expands an upload's name; the
// value itself when it holds none.
Args braceAlternatives(const std::string& value)
{
    const std::size_t open = value.find('{');
    const std::size_t close = open == std::string::npos ? open : value.find('}', open);
    // "{}" and "{x}" are names as they stand (find's file among them).
    if (close == std::string::npos || value.substr(open, close - open).find(',') == std::string::npos)
        return {value};
    Args out;
    const std::string inside = value.substr(open + 1, close - open - 1);
    for (std::size_t from = 0;;) {
        const std::size_t comma = inside.find(',', from);
        for (std::string& rest : braceAlternatives(value.substr(close + 1)))
            out.push_back(value.substr(0, open) + inside.substr(from, comma - from) + rest);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return out;
}

} // namespace

std::vector<ReadTarget> programReads(const std::vector<std::string>& words)
{
    std::vector<ReadTarget> out;
    for (std::string& literal : scriptStringLiterals(words))
        out.push_back({std::move(literal), false});
    const BashReader* r = words.empty() ? nullptr : readerOf(words.front());
    if (!r)
        return out;
    Args operands;
    const auto take = [&](const std::string& value, const ReadingOption& o) {
        if (auto file = fileOfValue(value, o.form))
            for (std::string& each : o.braces ? braceAlternatives(*file) : Args{*file})
                out.push_back({std::move(each), false});
    };
    bool afterDashes = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const auto key = std::find_if(r->options.begin(), r->options.end(), [&](const ReadingOption& o) {
            return o.name.ends_with("=") && w.starts_with(o.name);
        });
        if (!afterDashes && key != r->options.end()) {
            take(w.substr(key->name.size()), *key);
            continue;
        }
        if (afterDashes || !isReaderOption(w)) {
            operands.push_back(w);
            continue;
        }
        if (w == "--") {
            afterDashes = true;
            continue;
        }
        if (w.starts_with("--")) {
            const std::size_t eq = w.find('=');
            for (const ReadingOption& o : r->options)
                if (o.name.starts_with("--") && longOptionNames(w, o.name.substr(2))) {
                    if (eq != std::string::npos)
                        take(w.substr(eq + 1), o);
                    else if (i + 1 < words.size())
                        take(words[++i], o);
                    break;
                }
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            const auto o = std::find_if(r->options.begin(), r->options.end(), [c](const ReadingOption& o) {
                return o.name.size() == 2 && o.name[1] == c;
            });
            if (o != r->options.end()) {
                if (k + 1 < w.size())
                    take(w.substr(k + 1), *o);
                else if (i + 1 < words.size())
                    take(words[++i], *o);
                break;
            }
            if (r->shortValued.find(c) != std::string_view::npos) {
                if (k + 1 == w.size())
                    ++i;
                break;
            }
        }
    }
    if (r->operandsOf)
        operands = r->operandsOf(words);
    const bool whole = r->wholeWhen && r->wholeWhen(words);
    const auto operand = [&](const std::string& p) { out.push_back({p, whole}); };
    switch (r->operandsOf ? ReadOperands::all : r->operands) {
    case ReadOperands::none:
        break;
    case ReadOperands::all:
        std::for_each(operands.begin(), operands.end(), operand);
        break;
    case ReadOperands::first:
        if (!operands.empty())
            operand(operands.front());
        break;
    case ReadOperands::sources: {
        const bool targetNamed = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
            return (w.starts_with("-t") && !w.starts_with("--")) || longOptionNames(w, "target-directory");
        });
        std::for_each(operands.begin(), operands.end() - (targetNamed || operands.empty() ? 0 : 1), operand);
        break;
    }
    }
    return out;
}

bool readsNamesFromInput(const std::vector<std::string>& words)
{
    if (words.empty())
        return false;
    std::string_view program = words.front();
    if (const std::size_t slash = program.find_last_of('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    if (program == "cpio")
        return anyOption(words, "o", {"create"});
    if (program == "pax")
        return anyOption(words, "w", {}) && paxPacks(words).empty();
    if (program == "zip")
        return anyOption(words, "@", {"names-stdin"});
    if (program == "tar" || program == "bsdtar")
        for (std::size_t i = 1; i + 1 < words.size(); ++i)
            if ((words[i] == "-T" || longOptionNames(words[i], "files-from")) && words[i + 1] == "-")
                return true;
    return false;
}

bool readerKnowsEveryOperand(const std::string& program)
{
    const BashReader* r = readerOf(program);
    // An interpreter's row knows only its archive modules; a script's operands are its own.
    return r && (r->operands != ReadOperands::none || r->operandsOf) && r->operandsOf != pythonArchivePacks;
}

bool readsNoFileContent(const std::string& program)
{
    std::string_view name = program;
    if (const std::size_t slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // Programs that name files or print their own words without handing any file's content to
    // anyone. What writes every operand it names is the writer registry's to say.
    static const std::initializer_list<std::string_view> table{
        "du",   "df",   "pushd", "popd",  "echo", "printf", "export",   "unset",    "local",    "declare", "typeset",
        "set",  "exit", "return", "kill", "wait", "trap",   "umask",    "[",        "[[",       "test",    "true",
        "false", "sleep", "realpath", "readlink", "basename", "dirname", "ls", "stat", "cd"};
    if (operandWriteOperation(std::string(name)) && !writerReadsItsOperands(std::string(name)))
        return true;
    return std::find(table.begin(), table.end(), name) != table.end();
}

std::optional<std::vector<std::string>> gitTrackedContentPrinted(const std::vector<std::string>& words)
{
    const std::size_t sub = gitSubcommandAt(words);
    if (sub >= words.size())
        return std::nullopt;
    const std::string& command = words[sub];
    const Args rest(words.begin() + long(sub) + 1, words.end());
    const auto dashes = std::find(rest.begin(), rest.end(), "--");
    Args options{command};
    options.insert(options.end(), rest.begin(), dashes);
    const auto given = [&](std::string_view letters, std::initializer_list<std::string_view> names) {
        return anyOption(options, letters, names);
    };
    // What prints names or counts only, and what prints patches on request.
    const auto summaryOnly = [&] {
        return given("s", {"stat", "numstat", "shortstat", "name-only", "name-status", "summary", "no-patch", "quiet",
                           "dirstat", "raw", "check"});
    };
    const auto patchAsked = [&] { return given("puU", {"patch", "patch-with-stat", "patch-with-raw", "cc", "full-diff"}); };
    // How each subcommand that can print a file's content does: unless told to summarise, only
    // when asked for patches, always, as stash's show subcommand with a patch, unless asked only
    // for an object's type, size or presence, or when told to write to standard output. The
    // plumbing ones name objects, not paths: every tracked file may be what they print.
    enum class Prints { unlessSummary, onRequest, always, stashShow, objectContent, toStdout };
    static const std::map<std::string_view, Prints> printers{
        {"diff", Prints::unlessSummary},  {"difftool", Prints::unlessSummary},  {"show", Prints::unlessSummary},
        {"log", Prints::onRequest},       {"whatchanged", Prints::onRequest},    {"reflog", Prints::onRequest},
        {"diff-tree", Prints::onRequest}, {"diff-index", Prints::onRequest},     {"diff-files", Prints::onRequest},
        {"format-patch", Prints::always}, {"archive", Prints::always},          {"fast-export", Prints::always},
        {"stash", Prints::stashShow},     {"cat-file", Prints::objectContent}, {"checkout-index", Prints::toStdout},
        {"merge-file", Prints::toStdout}};
    const auto how = printers.find(command);
    if (how == printers.end())
        return std::nullopt;
    bool prints = false;
    switch (how->second) {
    case Prints::unlessSummary:
        prints = !summaryOnly() && std::find(options.begin(), options.end(), "--no-index") == options.end();
        break;
    case Prints::onRequest:
        prints = patchAsked() || std::any_of(options.begin(), options.end(), [](const std::string& w) { return w.starts_with("-L"); });
        break;
    case Prints::always:
        prints = true;
        break;
    case Prints::stashShow:
        prints = !rest.empty() && rest.front() == "show" && patchAsked();
        break;
    case Prints::objectContent:
        prints = !given("tse", {}) || given("p", {"batch", "batch-command", "textconv", "filters"});
        break;
    case Prints::toStdout:
        prints = given(command == "merge-file" ? "p" : "", {"stdout"});
        break;
    }
    if (prints && (how->second == Prints::objectContent || how->second == Prints::toStdout))
        return Args{};
    if (!prints)
        return std::nullopt;
    return dashes == rest.end() ? Args{} : Args(dashes + 1, rest.end());
}

std::vector<ReaderSpelling> readerSpellings()
{
    std::vector<ReaderSpelling> out;
    for (const BashReader& r : readers()) {
        const std::string program(r.program);
        for (const ReadingOption& o : r.options)
            out.push_back({program, std::string(o.name),
                           o.form == ValueForm::path ? (o.braces ? "'{a.txt,{}}'" : "{}") : o.form == ValueForm::at ? "@{}" : "x=@{}"});
        if (r.operands != ReadOperands::none || r.operandsOf)
            out.push_back({program, "", std::string(r.operandForm), r.wholeWhen != nullptr});
    }
    return out;
}

} // namespace tallisk
