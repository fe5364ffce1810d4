/*
 * Builds tables that map a command name, such as "rg" or "docker logs", to the flags it may carry,
 * the kind of value each flag takes and, for some commands, a pattern or a check function. Each
 * builder runs once, behind an accessor that keeps its result in a function-local static and hands
 * out a const reference. The largest table starts from the git entries and then appends the
 * commands listed here and the ripgrep, pyright and docker tables. Lookup takes the first entry
 * with an equal key, so the order of appending decides which of two equal names counts. The check
 * functions cover arguments that a list of flags cannot judge, such as bare words, and return true
 * for a dangerous call.
 */
#include "utils/permissions/read_only_command_allowlist.h"

#include "utils/permissions/git_read_only_commands.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/sed_validation.h"

#include <algorithm>
#include <set>

namespace tallisk {

namespace {

using Args = std::vector<std::string>;
using DangerCheck = bool (*)(const std::string&, const Args&);

// Most entries need only a flag table, so the other parts have defaults. The parameters are
// positional: an entry that changes only stopAtDoubleDash, as base64 does, must still pass nullptr
// for the pattern and the check.
ExternalCommandConfig config(std::unordered_map<std::string, FlagArgType> flags, const char* pattern = nullptr,
                             DangerCheck danger = nullptr, bool stopAtDoubleDash = true)
{
    ExternalCommandConfig c;
    c.flags = std::move(flags);
    // A null pattern must not reach the assignment; skipping it leaves commandPattern as the
    // config's own default set it.
    if (pattern)
        c.commandPattern = pattern;
    // Entries without a check keep the default dangerCheck, so code that reads the config has to
    // allow for a command that has none.
    if (danger)
        c.dangerCheck = danger;
    c.stopAtDoubleDash = stopAtDoubleDash;
    return c;
}

// The unnamed first parameter is there because every check must fit the DangerCheck pointer type;
// none of the checks in this table code reads it.
bool sedIsDangerous(const std::string&, const Args& args)
{
    // The sed validator gets a full argument vector, command name first, while args holds only the
    // words after the name. For example {"-n", "1p"} is passed on as {"sed", "-n", "1p"}.
    Args argv{"sed"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The validator answers "allowed" and a danger check answers "dangerous", hence the negation.
    // Dropping it would let through exactly the scripts the validator turns down.
    return !sedCommandIsAllowedByAllowlist(argv, false);
}

// BSD-style option letters without a dash: "e" shows every process's environment.
bool psIsDangerous(const std::string&, const Args& args)
{
    // The pattern matches a word made of letters alone with at least one lowercase e in it: "auxe"
    // matches, "aux" does not, and neither does "1e" because of its digit. Being static, it is
    // compiled on the first call only.
    static const JsRegExp letters = JsRegExp::compile(QStringLiteral(R"(^[a-zA-Z]*e[a-zA-Z]*$)"));
    // Words with a dash are left out because "-e" has another meaning in ps, selecting all
    // processes, and is listed in the flag table. The value after a flag is tested like any other
    // word, so "-C node" counts as dangerous too: "node" is all letters and contains an e.
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return !startsWith(a, "-") && patternFound(letters, a, true); });
}

// "+m" writes a mount supplement file.
bool lsofIsDangerous(const std::string&, const Args& args)
{
    // A prefix test rather than equality, so that a file name attached to the option, as in
    // "+m/tmp/x", is caught along with a plain "+m". The lsof flag table holds only spellings that
    // start with a dash.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return startsWith(a, "+m"); });
}

// Watch mode keeps pyright running and waiting for file changes instead of ending after one pass.
// Neither spelling is in the pyright flag table, and this check finds them at any position in the
// arguments.
bool pyrightIsDangerous(const std::string&, const Args& args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--watch" || a == "-w"; });
}

// A bare operand that is no "+FORMAT" is a time to set the clock to.
bool dateIsDangerous(const std::string&, const Args& args)
{
    // These flags may have their value in the next word. That word must be stepped over, or the
    // "tomorrow" in "-d tomorrow" would be taken for a time to set.
    static const std::set<std::string> withValue{"-d", "--date", "-r", "--reference", "--iso-8601", "--rfc-3339"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A long flag with its value attached, such as "--date=tomorrow", uses up no further word.
        // The word after it is therefore judged on its own.
        if (startsWith(a, "--") && a.find('=') != std::string::npos)
            continue;
        if (startsWith(a, "-")) {
            // The extra step skips the value. With {"-d", "tomorrow", "+%F"} the loop sees index
            // 0, passes over 1 and goes on at 2. If the flag is the last word, i merely runs
            // beyond size() and the loop ends.
            if (withValue.count(a))
                ++i;
            continue;
        }
        // What gets here is neither a flag nor the value of one. "+%F" only chooses the output
        // format and passes, while a word such as "01011200" makes the call dangerous.
        if (!startsWith(a, "+"))
            return true;
    }
    // Reached when no bare operand was found, which includes plain "date" without arguments.
    return false;
}

// Capabilities that reset or reprogram the terminal, and -S which reads capabilities from stdin.
bool tputIsDangerous(const std::string&, const Args& args)
{
    // Names are compared as whole words, so "cols" or "lines" pass while "reset" does not. A
    // capability missing from this set is not stopped by this check.
    static const std::set<std::string> dangerous{"init", "reset", "rs1",  "rs2",  "rs3",   "is1",   "is2",  "is3",
                                                 "iprog", "if",  "rf",   "clear", "flash", "mc0",   "mc4",  "mc5",
                                                 "mc5i", "mc5p", "pfkey", "pfloc", "pfx",  "pfxl",  "smcup", "rmcup"};
    bool afterDoubleDash = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" a word with a leading dash is no longer an option, so from then on every
        // other word is compared with the capability names.
        if (a == "--") {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && startsWith(a, "-")) {
            if (a == "-S")
                return true;
            // Short options can be joined, so "-xS" hides an S that the equality test above does
            // not see. Long options are excluded, and the size condition leaves two-character
            // options to that earlier test.
            if (!startsWith(a, "--") && a.size() > 2 && a.find('S') != std::string::npos)
                return true;
            // The terminal type after -T is a value, not a capability. {"-T", "xterm", "reset"}
            // skips "xterm" and still stops at "reset", whereas {"-T", "reset", "cols"} passes
            // because "reset" is only the name of a terminal there.
            if (a == "-T")
                ++i;
            continue;
        }
        // Every operand is tested, not just the first one, because tput can take several words and
        // a listed name may follow a harmless one.
        if (dangerous.count(a))
            return true;
    }
    return false;
}

// The three lists given to flagTable are, in order, flags without a value, flags with a number and
// flags with a string, so moving a flag between them changes how its next word is typed. ripgrep's
// --pre, which runs a command on each file, is absent and must stay so for the entry to remain
// read-only.
ExternalCommandTable buildRipgrep()
{
    return ExternalCommandTable({
        {"rg",
         config(flagTable({"-i", "--ignore-case", "-S", "--smart-case", "-F", "--fixed-strings", "-w",
                           "--word-regexp", "-v", "--invert-match", "-c", "--count", "-l",
                           "--files-with-matches", "--files-without-match", "-n", "--line-number", "-o",
                           "--only-matching", "-H", "-h", "--heading", "--no-heading", "-q", "--quiet",
                           "--column", "--type-list", "--hidden", "--no-ignore", "-u", "-a", "--text", "-z",
                           "-L", "--follow", "--json", "--stats", "--help", "--version", "--debug", "--"},
                          {"-A", "--after-context", "-B", "--before-context", "-C", "--context", "-m",
                           "--max-count", "-d", "--max-depth"},
                          {"-e", "--regexp", "-f", "-g", "--glob", "-t", "--type", "-T", "--type-not",
                           "--color"}))},
    });
}

// This entry passes false for stopAtDoubleDash, unlike the default, and uses pyrightIsDangerous
// for the watch flags.
ExternalCommandTable buildPyright()
{
    return ExternalCommandTable({
        {"pyright",
         config(flagTable({"--outputjson", "--stats", "--verbose", "--version", "--dependencies", "--warnings"},
                          {},
                          {"--project", "-p", "--pythonversion", "--pythonplatform", "--typeshedpath",
                           "--venvpath", "--level"}),
                nullptr, pyrightIsDangerous, false)},
    });
}

// The keys consist of two words, so each subcommand has flags of its own. That matters for "-f",
// which takes no value in "docker logs" (follow) but a format string in "docker inspect".
ExternalCommandTable buildDocker()
{
    return ExternalCommandTable({
        {"docker logs",
         config(flagTable({"--follow", "-f", "--timestamps", "-t", "--details"},
                          {},
                          {"--tail", "-n", "--since", "--until"}))},
        {"docker inspect", config(flagTable({"--size", "-s"}, {}, {"--format", "-f", "--type"}))},
    });
}

ExternalCommandTable buildAllowlist()
{
    // A list of its own, so appending to it leaves the git table unchanged. The git entries come
    // first and win over a later entry with the same key.
    std::vector<ExternalCommandTable::Entry> entries = gitReadOnlyCommands().entries();
    // Copies the entries, which is needed because the shared tables are const and still serve
    // their own accessors. It does not look for duplicate keys; a repeated one stays in the list,
    // but find never reaches it.
    const auto add = [&](const ExternalCommandTable& table) {
        entries.insert(entries.end(), table.entries().begin(), table.entries().end());
    };
    // The same letter can differ between commands: "-s" takes no value in grep but a session list
    // in ps. Before adding a flag, check what it does in that command: sort's "-o" and sed's "-i"
    // write files and are not listed. sed and ps add a check of their arguments, and base64 turns
    // stopAtDoubleDash off.
    add(ExternalCommandTable({
        {"file",
         config(flagTable({"--brief", "-b", "--mime", "-i", "--mime-type", "--mime-encoding", "--apple",
                           "--check-encoding", "-c", "--print0", "-0", "--help", "--version", "-v",
                           "--no-dereference", "-h", "--dereference", "-L", "--keep-going", "-k", "--list",
                           "-l", "--no-buffer", "-n", "--preserve-date", "-p", "--raw", "-r", "-s",
                           "--special-files", "--uncompress", "-z"},
                          {},
                          {"--exclude", "--exclude-quiet", "-f", "-F", "--separator", "--magic-file", "-m"}))},
        {"sed",
         config(flagTable({"--quiet", "--silent", "-n", "--regexp-extended", "-r", "--posix", "-E",
                           "--zero-terminated", "-z", "--separate", "-s", "--unbuffered", "-u", "--debug",
                           "--help", "--version"},
                          {"--line-length", "-l"},
                          {"--expression", "-e"}),
                nullptr, sedIsDangerous)},
        {"sort",
         config(flagTable({"--ignore-leading-blanks", "-b", "--dictionary-order", "-d", "--ignore-case", "-f",
                           "--general-numeric-sort", "-g", "--human-numeric-sort", "-h", "--ignore-nonprinting",
                           "-i", "--month-sort", "-M", "--numeric-sort", "-n", "--random-sort", "-R",
                           "--reverse", "-r", "--stable", "-s", "--unique", "-u", "--version-sort", "-V",
                           "--zero-terminated", "-z", "--check", "-c", "--check-char-order", "-C", "--merge",
                           "-m", "--help", "--version"},
                          {"--parallel", "--batch-size"},
                          {"--sort", "--key", "-k", "--field-separator", "-t", "--buffer-size", "-S"}))},
        {"man",
         config(flagTable({"-a", "--all", "-d", "-f", "--whatis", "-h", "-k", "--apropos", "-w"},
                          {},
                          {"-l", "-S", "-s"}))},
        {"help", config(flagTable({"-d", "-m", "-s"}, {}, {}))},
        {"netstat", config(flagTable({"-a", "-L", "-l", "-n", "-g", "-i", "-s", "-r", "-m", "-v"}, {}, {"-f", "-I"}))},
        {"ps",
         config(flagTable({"-e", "-A", "-a", "-d", "-N", "--deselect", "-f", "-F", "-l", "-j", "-y", "-w",
                           "-ww", "-c", "-H", "--forest", "--headers", "--no-headers", "-L", "-T", "-m",
                           "--help", "--info", "-V", "--version"},
                          {"--width"},
                          {"-n", "--sort", "-C", "-G", "-g", "-p", "--pid", "-q", "--quick-pid", "-s", "--sid",
                           "-t", "--tty", "-U", "-u", "--user"}),
                nullptr, psIsDangerous)},
        {"base64",
         config(flagTable({"-d", "-D", "--decode", "--ignore-garbage", "-h", "--help", "--version"},
                          {"-b", "--break", "-w", "--wrap"},
                          {"-i", "--input"}),
                nullptr, nullptr, false)},
        {"grep",
         config(flagTable({"-F", "--fixed-strings", "-G", "--basic-regexp", "-E", "--extended-regexp", "-P",
                           "--perl-regexp", "-i", "--ignore-case", "--no-ignore-case", "-v", "--invert-match",
                           "-w", "--word-regexp", "-x", "--line-regexp", "-c", "--count", "-L",
                           "--files-without-match", "-l", "--files-with-matches", "-o", "--only-matching", "-q",
                           "--quiet", "--silent", "-s", "--no-messages", "-b", "--byte-offset", "-H",
                           "--with-filename", "-h", "--no-filename", "-n", "--line-number", "-T",
                           "--initial-tab", "-u", "--unix-byte-offsets", "-Z", "--null", "-z", "--null-data",
                           "--no-group-separator", "-a", "--text", "-r", "--recursive", "-R",
                           "--dereference-recursive", "--line-buffered", "-U", "--binary", "--help", "-V",
                           "--version"},
                          {"-m", "--max-count", "-A", "--after-context", "-B", "--before-context", "-C",
                           "--context"},
                          {"-e", "--regexp", "-f", "--file", "--color", "--colour", "--label",
                           "--group-separator", "--binary-files", "-D", "--devices", "-d", "--directories",
                           "--exclude", "--exclude-from", "--exclude-dir", "--include"}))},
    }));
    // Reuses the table that is also offered separately, so a change to the ripgrep flags shows up
    // in both places.
    add(ripgrepReadOnlyCommands());
    // The hostname pattern admits only dash options after the name, since a bare word would set
    // the host name: "hostname -f" matches, "hostname box" does not. fd's "-x" and "-X", which run
    // commands, tree's "-o", which writes a file, and date's "-s", which sets the clock, are left
    // out. The fd and fdfind flags are equal, as are those of the three checksum tools, so an edit
    // to one belongs in the others as well.
    add(ExternalCommandTable({
        {"sha256sum",
         config(flagTable({"-b", "--binary", "-t", "--text", "-c", "--check", "--ignore-missing", "--quiet",
                           "--status", "--strict", "-w", "--warn", "--tag", "-z", "--zero", "--help",
                           "--version"},
                          {},
                          {}))},
        {"sha1sum",
         config(flagTable({"-b", "--binary", "-t", "--text", "-c", "--check", "--ignore-missing", "--quiet",
                           "--status", "--strict", "-w", "--warn", "--tag", "-z", "--zero", "--help",
                           "--version"},
                          {},
                          {}))},
        {"md5sum",
         config(flagTable({"-b", "--binary", "-t", "--text", "-c", "--check", "--ignore-missing", "--quiet",
                           "--status", "--strict", "-w", "--warn", "--tag", "-z", "--zero", "--help",
                           "--version"},
                          {},
                          {}))},
        {"tree",
         config(flagTable({"-a", "-d", "-l", "-f", "-x", "--gitignore", "--ignore-case", "--matchdirs",
                           "--metafirst", "--prune", "--info", "--noreport", "-q", "-N", "-Q", "-p", "-u", "-g",
                           "-s", "-h", "--si", "--du", "-D", "-F", "--inodes", "--device", "-v", "-t", "-c",
                           "-U", "-r", "--dirsfirst", "--filesfirst", "-i", "-A", "-S", "-n", "-C", "-X", "-J",
                           "--nolinks", "--hyperlink", "--fromfile", "--fromtabfile", "--fflinks", "--help",
                           "--version"},
                          {"-L", "--filelimit"},
                          {"-P", "-I", "--gitfile", "--infofile", "--charset", "--timefmt", "--sort", "-H",
                           "--hintro", "--houtro", "-T", "--scheme", "--authority"}))},
        {"date",
         config(flagTable({"-u", "--utc", "--universal", "-I", "-R", "--rfc-email", "--debug", "--help",
                           "--version"},
                          {},
                          {"-d", "--date", "-r", "--reference", "--iso-8601", "--rfc-3339"}),
                nullptr, dateIsDangerous)},
        {"hostname",
         config(flagTable({"-f", "--fqdn", "--long", "-s", "--short", "-i", "--ip-address", "-I",
                           "--all-ip-addresses", "-a", "--alias", "-d", "--domain", "-A", "--all-fqdns", "-v",
                           "--verbose", "-h", "--help", "-V", "--version"},
                          {},
                          {}),
                R"(^hostname(?:\s+(?:-[a-zA-Z]|--[a-zA-Z-]+))*\s*$)")},
        {"info",
         config(flagTable({"-a", "--all", "-w", "--where", "--location", "--show-options", "--vi-keys",
                           "--subnodes", "-h", "--help", "--usage", "--version"},
                          {},
                          {"-f", "--file", "-d", "--directory", "-n", "--node", "-k", "--apropos"}))},
        {"lsof",
         config(flagTable({"-?", "-h", "-v", "-a", "-b", "-C", "-l", "-n", "-N", "-O", "-P", "-Q", "-R", "-t",
                           "-U", "-V", "-X", "-H", "-E", "-F", "-g", "-i", "-K", "-L", "-o", "-r", "-s", "-S",
                           "-T", "-x"},
                          {},
                          {"-A", "-c", "-d", "-e", "-k", "-p", "-u"}),
                nullptr, lsofIsDangerous)},
        {"pgrep",
         config(flagTable({"-l", "--list-name", "-a", "--list-full", "-v", "--inverse", "-w", "--lightweight",
                           "-c", "--count", "-f", "--full", "-i", "--ignore-case", "-n", "--newest", "-o",
                           "--oldest", "-x", "--exact", "-L", "--logpidfile", "--help", "-V", "--version"},
                          {},
                          {"-d", "--delimiter", "-g", "--pgroup", "-G", "--group", "-O", "--older", "-P",
                           "--parent", "-s", "--session", "-t", "--terminal", "-u", "--euid", "-U", "--uid",
                           "-F", "--pidfile", "-r", "--runstates", "--ns", "--nslist"}))},
        {"tput", config(flagTable({"-V", "-x"}, {}, {"-T"}), nullptr, tputIsDangerous)},
        {"ss",
         config(flagTable({"-h", "--help", "-V", "--version", "-n", "--numeric", "-r", "--resolve", "-a",
                           "--all", "-l", "--listening", "-o", "--options", "-e", "--extended", "-m",
                           "--memory", "-p", "--processes", "-i", "--info", "-s", "--summary", "-4", "--ipv4",
                           "-6", "--ipv6", "-0", "--packet", "-t", "--tcp", "-M", "--mptcp", "-S", "--sctp",
                           "-u", "--udp", "-d", "--dccp", "-w", "--raw", "-x", "--unix", "--tipc", "--vsock",
                           "-Z", "--context", "-z", "--contexts", "-b", "--bpf", "-E", "--events", "-H",
                           "--no-header", "-O", "--oneline", "--tipcinfo", "--tos", "--cgroup",
                           "--inet-sockopt"},
                          {},
                          {"-f", "--family", "-A", "--query", "--socket"}))},
        {"fd",
         config(flagTable({"-h", "--help", "-V", "--version", "-H", "--hidden", "-I", "--no-ignore",
                           "--no-ignore-vcs", "--no-ignore-parent", "-s", "--case-sensitive", "-i",
                           "--ignore-case", "-g", "--glob", "--regex", "-F", "--fixed-strings", "-a",
                           "--absolute-path", "-L", "--follow", "-p", "--full-path", "-0", "--print0", "-1",
                           "-q", "--quiet", "--show-errors", "--strip-cwd-prefix", "--one-file-system",
                           "--prune", "--no-require-git"},
                          {"-d", "--max-depth", "--min-depth", "--exact-depth", "-j", "--threads",
                           "--max-results", "--batch-size"},
                          {"-t", "--type", "-e", "--extension", "-S", "--size", "--changed-within",
                           "--changed-before", "-o", "--owner", "-E", "--exclude", "--ignore-file", "-c",
                           "--color", "--max-buffer-time", "--search-path", "--base-directory",
                           "--path-separator", "--hyperlink", "--and", "--format"}))},
        {"fdfind",
         config(flagTable({"-h", "--help", "-V", "--version", "-H", "--hidden", "-I", "--no-ignore",
                           "--no-ignore-vcs", "--no-ignore-parent", "-s", "--case-sensitive", "-i",
                           "--ignore-case", "-g", "--glob", "--regex", "-F", "--fixed-strings", "-a",
                           "--absolute-path", "-L", "--follow", "-p", "--full-path", "-0", "--print0", "-1",
                           "-q", "--quiet", "--show-errors", "--strip-cwd-prefix", "--one-file-system",
                           "--prune", "--no-require-git"},
                          {"-d", "--max-depth", "--min-depth", "--exact-depth", "-j", "--threads",
                           "--max-results", "--batch-size"},
                          {"-t", "--type", "-e", "--extension", "-S", "--size", "--changed-within",
                           "--changed-before", "-o", "--owner", "-E", "--exclude", "--ignore-file", "-c",
                           "--color", "--max-buffer-time", "--search-path", "--base-directory",
                           "--path-separator", "--hyperlink", "--and", "--format"}))},
    }));
    add(pyrightReadOnlyCommands());
    add(dockerReadOnlyCommands());
    // Moves the finished list into the table rather than copying every flag map once more.
    return ExternalCommandTable(std::move(entries));
}

} // namespace

// The returned text is not always the enumerator's name: charValue, for instance, gives
// "FlagArgType.char". Code that compares or prints these strings depends on their exact spelling.
std::string flagArgTypeText(FlagArgType type)
{
    switch (type) {
    case FlagArgType::none: return "FlagArgType.none";
    case FlagArgType::number: return "FlagArgType.number";
    case FlagArgType::string: return "FlagArgType.string";
    case FlagArgType::charValue: return "FlagArgType.char";
    case FlagArgType::braces: return "FlagArgType.braces";
    case FlagArgType::eof: return "FlagArgType.eof";
    }
    // Only a value outside the cases above gets here, and it yields an empty string. Without a
    // default label, a compiler can warn when a new enumerator has no case.
    return {};
}

// A linear search for the exact key: "docker logs" is found, "docker" alone is not. The pointer
// refers into entries_, so it is valid only while the table lives; for the static tables below
// that is until the program shuts down.
const ExternalCommandConfig* ExternalCommandTable::find(const std::string& key) const
{
    for (const Entry& e : entries_)
        if (e.first == key)
            return &e.second;
    // An unknown command is a normal result, so callers must test for null before they read the
    // config.
    return nullptr;
}

// Turns three lists of spellings into one map from flag to value type. A short and a long form,
// such as "-m" and "--max-count", are separate keys, and each has to be listed.
std::unordered_map<std::string, FlagArgType> flagTable(std::initializer_list<const char*> none,
                                                       std::initializer_list<const char*> number,
                                                       std::initializer_list<const char*> string)
{
    std::unordered_map<std::string, FlagArgType> flags;
    // emplace keeps an existing key, so the order of the loops settles duplicates. A flag named in
    // both the first and the last list stays FlagArgType::none, and the later entry is dropped
    // without notice.
    for (const char* f : none)
        flags.emplace(f, FlagArgType::none);
    for (const char* f : number)
        flags.emplace(f, FlagArgType::number);
    for (const char* f : string)
        flags.emplace(f, FlagArgType::string);
    return flags;
}

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe. Callers may keep the reference, as the table is not rebuilt.
const ExternalCommandTable& ripgrepReadOnlyCommands()
{
    static const ExternalCommandTable table = buildRipgrep();
    return table;
}

const ExternalCommandTable& pyrightReadOnlyCommands()
{
    static const ExternalCommandTable table = buildPyright();
    return table;
}

const ExternalCommandTable& dockerReadOnlyCommands()
{
    static const ExternalCommandTable table = buildDocker();
    return table;
}

// The first call also sets up the git, ripgrep, pyright and docker tables through their accessors,
// so no order of start-up between them is needed. None of those builders may call back into this
// function, since re-entering a static's initialisation is undefined behaviour.
const ExternalCommandTable& commandAllowlist()
{
    static const ExternalCommandTable table = buildAllowlist();
    return table;
}

} // namespace tallisk
