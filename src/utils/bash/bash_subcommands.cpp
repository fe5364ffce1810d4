/*
 * Finds a program's subcommand behind its global options and rewrites the command line as program,
 * subcommand, remaining words. Control runs from readSubcommands through chainEnd, which matches
 * the wanted words one after another, to operandPositions, which asks readProgramOption how many
 * words each option covers. An option that is not known is read both with and without a value, so
 * one command line can have several candidate positions. The data behind this is two constant
 * tables, one of global options and one of git commands that do the work of others. Program names
 * are normalised separately by programWords, which readSubcommands does not call.
 */
#include "utils/bash/bash_subcommands.h"

#include <algorithm>
#include <cctype>

namespace tallisk {

// Each row gives the program, the short letters and long names that take a value, the long names
// that take one only after "=", then the short and long flags. The trailing booleans mark npm as
// accepting shortened subcommands, and cargo and rustup as accepting a leading "+" word. The table
// is built on the first call and never changes, so pointers into it stay valid.
const std::vector<ProgramGlobalOptions>& globalOptionTable()
{
    // Only options whose form is certain are listed: an option read as taking a value when it
    // takes none would hide the subcommand after it, one that is missing only widens a deny.
    static const std::vector<ProgramGlobalOptions> table{
        {"git", "Cc", {"--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env", "--attr-source",
                 "--shallow-file"},
         {"--exec-path", "--list-cmds"}, "pPhv",
         {"--paginate", "--no-pager", "--bare", "--no-replace-objects", "--no-lazy-fetch", "--literal-pathspecs",
          "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--no-advice", "--help",
          "--version", "--html-path", "--man-path", "--info-path"}},
        {"cargo", "ZC", {"--color", "--config", "--explain"}, {}, "qvVh",
         {"--quiet", "--verbose", "--frozen", "--locked", "--offline", "--version", "--list", "--help"}, false, true},
        {"rustup", "", {}, {}, "vqh", {"--verbose", "--quiet", "--help"}, false, true},
        {"pip", "", {"--python", "--log", "--log-file", "--proxy", "--retries", "--timeout", "--exists-action",
                     "--trusted-host", "--cert", "--client-cert", "--cache-dir", "--use-feature", "--use-deprecated",
                     "--keyring-provider"},
         {}, "qvVh",
         {"--quiet", "--verbose", "--version", "--help", "--isolated", "--require-virtualenv", "--no-input",
          "--no-cache-dir", "--disable-pip-version-check", "--no-color", "--debug", "--no-python-version-warning"}},
        {"npm", "Cw", {"--registry", "--prefix", "--userconfig", "--globalconfig", "--cache", "--loglevel", "--workspace",
                       "--otp", "--tag", "--access", "--scope"},
         {}, "gdsqyfD",
         {"--global", "--silent", "--quiet", "--yes", "--force", "--workspaces", "--ws", "--json", "--dry-run",
          "--verbose", "--no-audit"},
         true},
        {"pnpm", "CF", {"--dir", "--filter", "--reporter"}, {}, "rwsg",
         {"--recursive", "--workspace-root", "--silent", "--global"}},
        {"yarn", "", {"--cwd"}, {}, "s", {"--silent", "--verbose"}},
        {"gh", "R", {"--repo"}, {}, "h", {"--help"}},
        {"docker", "Hcl", {"--host", "--context", "--config", "--log-level", "--tlscacert", "--tlscert", "--tlskey"}, {},
         "Dv", {"--debug", "--tls", "--tlsverify", "--version", "--help"}},
        {"podman", "c", {"--connection", "--url", "--root", "--runroot", "--log-level", "--identity", "--storage-driver"},
         {}, "r", {"--remote", "--help", "--version", "--syslog"}},
        {"kubectl", "nsv", {"--namespace", "--context", "--cluster", "--kubeconfig", "--server", "--user", "--token",
                            "--as", "--as-group", "--request-timeout", "--certificate-authority", "--client-certificate",
                            "--client-key"},
         {}, "", {"--insecure-skip-tls-verify", "--help"}},
        {"helm", "n", {"--namespace", "--kube-context", "--kubeconfig", "--kube-apiserver", "--kube-token",
                       "--registry-config", "--repository-config"},
         {}, "", {"--debug", "--help"}},
        {"apt", "oct", {"--option", "--config-file", "--target-release"}, {}, "yqsdfmuhv",
         {"--yes", "--assume-yes", "--quiet", "--simulate", "--dry-run", "--download-only", "--fix-broken",
          "--no-install-recommends", "--allow-downgrades"}},
        {"apt-get", "oct", {"--option", "--config-file", "--target-release"}, {}, "yqsdfmuhv",
         {"--yes", "--assume-yes", "--quiet", "--simulate", "--dry-run", "--download-only", "--fix-broken",
          "--no-install-recommends", "--allow-downgrades"}},
        {"brew", "", {}, {}, "vdqh", {"--verbose", "--debug", "--quiet", "--help"}},
        {"systemctl", "HMtp", {"--host", "--machine", "--type", "--state", "--property"}, {}, "qa",
         {"--user", "--system", "--global", "--no-pager", "--quiet", "--now", "--force", "--no-block", "--all"}},
        {"go", "", {}, {}, "", {}},
        {"gem", "", {}, {}, "h", {"--help", "--version"}},
        {"bundle", "", {}, {}, "", {"--no-color", "--verbose"}},
        {"conda", "", {}, {}, "h", {"--help", "--version"}},
        {"poetry", "CP", {"--directory", "--project"}, {}, "qvn",
         {"--quiet", "--verbose", "--no-interaction", "--ansi", "--no-ansi", "--no-plugins", "--no-cache"}},
        {"uv", "", {"--directory", "--project", "--cache-dir", "--config-file", "--color"}, {}, "qvn",
         {"--quiet", "--verbose", "--no-cache", "--offline", "--native-tls", "--no-progress"}},
    };
    return table;
}

// Returns a pointer into the static table, or null for a program without a row. The match is exact
// apart from pip3, which shares pip's row; a longer spelling such as pip3.11 has to go through
// programSpelling first.
const ProgramGlobalOptions* globalOptionsOf(std::string_view program)
{
    std::string_view name = program == "pip3" ? std::string_view("pip") : program;
    for (const ProgramGlobalOptions& s : globalOptionTable())
        if (s.program == name)
            return &s;
    return nullptr;
}

namespace {

// Compares whole names, so a long option shortened to a prefix is not found and ends up as
// unknown.
bool listed(const std::vector<std::string_view>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// Tells how many words an option covers: a flag or an attached value is one word, nextValue is
// two, and unknown leaves both open. The word must start with "-" or "+", because the letter loop
// skips the first character without looking at it.
OptionReading readProgramOption(std::string_view program, const std::string& word)
{
    const ProgramGlobalOptions* options = globalOptionsOf(program);
    // Without a row nothing is known about the options, so the caller has to follow both readings.
    if (!options)
        return OptionReading::unknown;
    // In "cargo +nightly build" the "+nightly" is a single word that takes no value. A lone "+"
    // selects nothing and stays unknown.
    if (word.starts_with("+"))
        return options->plusSelects && word.size() > 1 ? OptionReading::flag : OptionReading::unknown;
    if (word.starts_with("--")) {
        // Without "=", eq is npos and substr yields the whole word. "--git-dir=/x" gives the name
        // "--git-dir".
        const std::size_t eq = word.find('=');
        const std::string_view name = std::string_view(word).substr(0, eq);
        if (listed(options->valueLong, name))
            return eq == std::string::npos ? OptionReading::nextValue : OptionReading::attachedValue;
        // These options never take the following word: "git --exec-path push" leaves push as an
        // operand, while "--exec-path=/x" carries its value.
        if (listed(options->attachedLong, name))
            return eq == std::string::npos ? OptionReading::flag : OptionReading::attachedValue;
        // A flag written with "=", such as "--bare=1", is not a form the table vouches for, so it
        // falls through to unknown.
        if (listed(options->flagLong, name) && eq == std::string::npos)
            return OptionReading::flag;
        return OptionReading::unknown;
    }
    // A cluster of letters: flags, then at most one that takes the rest of the word or the next.
    for (std::size_t k = 1; k < word.size(); ++k) {
        // The first letter that takes a value ends the cluster. For git, "-C/x" has text after C
        // and is attached, while in "-pC" the C is last and takes the next word.
        if (options->valueShort.find(word[k]) != std::string_view::npos)
            return k + 1 < word.size() ? OptionReading::attachedValue : OptionReading::nextValue;
        // One unlisted letter makes the whole cluster unknown, since that letter might take the
        // rest of the word or the next one.
        if (options->flagShort.find(word[k]) == std::string_view::npos)
            return OptionReading::unknown;
    }
    return OptionReading::flag;
}

// Collects the indexes at which the first operand at or after "from" may stand, in ascending
// order. "git -C /x push" from 1 gives {3}, as -C takes /x. "git --foo a b" gives {2, 3}, as --foo
// may or may not take a. The result is empty when the options run off the end.
std::vector<std::size_t> operandPositions(const std::vector<std::string>& argv, std::size_t from)
{
    const std::string program = argv.empty() ? std::string() : argv.front();
    const ProgramGlobalOptions* options = globalOptionsOf(program);
    std::vector<std::size_t> out;
    // Different readings can meet at one index: with two unknown options in a row, the word after
    // them is reached from both. Marking visited indexes handles each one once and keeps the work
    // from doubling with every unknown option.
    std::vector<bool> seen(argv.size() + 2, false);
    std::vector<std::size_t> work{from};
    while (!work.empty()) {
        const std::size_t i = work.back();
        work.pop_back();
        // The bounds test has to come first: an option at the end pushes indexes past argv, and
        // those must not be used to read it.
        if (i >= argv.size() || seen[i])
            continue;
        seen[i] = true;
        const std::string& w = argv[i];
        // A lone "-" is an operand, and so is a "+" word unless the program gives it a meaning.
        const bool option = (w.size() > 1 && w[0] == '-') || (w.size() > 1 && w[0] == '+' && options && options->plusSelects);
        if (w == "--") {
            // The word after "--" is an operand even if it starts with a dash. It is added without
            // being marked as seen, so another reading may reach it too, and the search keeps it
            // from being listed twice.
            if (i + 1 < argv.size() && std::find(out.begin(), out.end(), i + 1) == out.end())
                out.push_back(i + 1);
            continue;
        }
        if (!option) {
            if (std::find(out.begin(), out.end(), i) == out.end())
                out.push_back(i);
            continue;
        }
        switch (readProgramOption(program, w)) {
        case OptionReading::flag:
        case OptionReading::attachedValue:
            work.push_back(i + 1);
            break;
        case OptionReading::nextValue:
            work.push_back(i + 2);
            break;
        case OptionReading::unknown:
            // Both readings are queued. Their order does not matter, because the result is sorted
            // at the end.
            work.push_back(i + 2);
            work.push_back(i + 1);
            break;
        }
    }
    // Ascending order makes chainEnd try the leftmost candidate first.
    std::sort(out.begin(), out.end());
    return out;
}

// Only digits and dots may follow "pip", so other programs such as pipx or pipenv keep their own
// names.
std::string programSpelling(const std::string& program)
{
    // pip2, pip3, pip3.11
    if (program.starts_with("pip") && program.size() > 3 &&
        std::all_of(program.begin() + 3, program.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return "pip";
    return program;
}

// Brings the program to the spelling the tables use and splits the dashed git form: "git-push
// origin" becomes "git push origin". The split adds a word, so indexes taken from the original
// argv do not fit the result.
std::vector<std::string> programWords(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return argv;
    std::vector<std::string> out = argv;
    out.front() = programSpelling(argv.front());
    // A bare "git-" has no subcommand to split off and is returned as it is.
    if (!argv.front().starts_with("git-") || argv.front().size() <= 4)
        return out;
    out.front() = "git";
    out.insert(out.begin() + 1, argv.front().substr(4));
    return out;
}

namespace {

// The index of the last of sub[k..] as read from `from`, if the program may read them there.
struct ChainReading {
    // The first subcommand word may be shortened to two letters or more, so npm's "inst" counts as
    // "install".
    bool abbreviates = false;
    // Whatever operand stands first is accepted as the first subcommand word.
    bool anyFirst = false;
    // The last wanted word need only be the beginning of the word found, so "pu" accepts "push".
    bool lastIsPrefix = false;
};

// Matches sub[k] against each candidate operand and looks for the rest of the chain after it,
// skipping options in between as well. For "git --foo remote add" and {remote, add}, the
// candidates are 2 and 3; index 2 fits remote, and the search from 3 finds add, so the result is
// 3. The caller must ensure that k is below sub.size().
std::optional<std::size_t> chainEnd(const std::vector<std::string>& argv, const std::vector<std::string>& sub, std::size_t k,
                                    std::size_t from, const ChainReading& how)
{
    for (std::size_t at : operandPositions(argv, from)) {
        const std::string& w = argv[at];
        const bool same = w == sub[k] || (k == 0 && how.anyFirst) ||
                          (how.abbreviates && k == 0 && w.size() >= 2 && sub[k].starts_with(w)) ||
                          (how.lastIsPrefix && k + 1 == sub.size() && w.starts_with(sub[k]));
        if (!same)
            continue;
        if (k + 1 == sub.size())
            return at;
        // A candidate that fits this word but not the ones after it is dropped, and the next
        // candidate is tried.
        if (auto end = chainEnd(argv, sub, k + 1, at + 1, how))
            return end;
    }
    return std::nullopt;
}

} // namespace

// Each row names a low-level git command and the everyday commands whose work it can do. A rule
// written for push thus also reaches send-pack, and update-ref is read as commit, branch, tag or
// reset, whichever the rule names.
const std::vector<PlumbingCommand>& plumbingTable()
{
    static const std::vector<PlumbingCommand> table{
        {"git", "send-pack", {"push"}},
        {"git", "http-push", {"push"}},
        {"git", "receive-pack", {"push"}},
        {"git", "fetch-pack", {"fetch", "pull", "clone"}},
        {"git", "http-fetch", {"fetch", "pull", "clone"}},
        {"git", "commit-tree", {"commit"}},
        {"git", "update-ref", {"commit", "branch", "tag", "reset"}},
        {"git", "symbolic-ref", {"checkout", "switch", "branch"}},
        {"git", "mktag", {"tag"}},
        {"git", "update-index", {"add"}},
        {"git", "read-tree", {"checkout", "reset", "restore"}},
        {"git", "checkout-index", {"checkout", "restore"}},
        {"git", "write-tree", {"commit"}},
        {"git", "merge-recursive", {"merge"}},
        {"git", "merge-resolve", {"merge"}},
        {"git", "merge-octopus", {"merge"}},
        {"git", "merge-subtree", {"merge"}},
        {"git", "merge-index", {"merge"}},
        {"git", "merge-file", {"merge"}},
        {"git", "merge-tree", {"merge"}},
        {"git", "unpack-objects", {"fetch", "pull"}},
        {"git", "index-pack", {"fetch", "pull"}},
        {"git", "pack-objects", {"push", "gc", "repack"}},
        {"git", "prune", {"gc"}},
        {"git", "reflog", {"gc"}},
        {"git", "upload-pack", {"clone", "fetch"}},
        {"git", "upload-archive", {"archive"}},
        {"git", "remote-http", {"fetch", "pull", "push", "clone"}},
        {"git", "remote-https", {"fetch", "pull", "push", "clone"}},
        {"git", "remote-ftp", {"fetch", "pull", "push", "clone"}},
        {"git", "remote-ftps", {"fetch", "pull", "push", "clone"}},
        {"git", "remote-ext", {"fetch", "pull", "push", "clone"}},
        {"git", "remote-fd", {"fetch", "pull", "push", "clone"}},
        {"git", "stage", {"add"}},
        {"git", "init-db", {"init"}},
        {"git", "fsck-objects", {"fsck"}},
        {"git", "annotate", {"blame"}},
        {"git", "pickaxe", {"blame"}},
    };
    return table;
}

// Returns the program, the words of sub, and whatever follows the last matched word, or nothing if
// the chain does not fit or either list is empty. "git -C /x push --force" with {push} becomes
// "git push --force": global options before or between the subcommand words are dropped. The words
// are copied from sub, so shortened, corrected or prefix matches come out in the caller's
// spelling.
std::optional<std::vector<std::string>> readSubcommands(const std::vector<std::string>& argv, const std::vector<std::string>& sub,
                                                        bool lastIsPrefix)
{
    // A command that does the job of the one a rule names is read as that one.
    if (!argv.empty() && !sub.empty())
        for (std::size_t at : operandPositions(argv, 1))
            for (const PlumbingCommand& p : plumbingTable())
                if (p.program == argv.front() && argv[at] == p.command && argv[at] != sub.front() &&
                    std::find(p.porcelains.begin(), p.porcelains.end(), sub.front()) != p.porcelains.end()) {
                    // "git send-pack origin" asked about push is retried as "git push origin".
                    // Each retry turns one more word into sub.front(), and words already equal to
                    // it are skipped, so the recursion ends.
                    std::vector<std::string> as = argv;
                    as[at] = sub.front();
                    // If the replaced line does not fit the rest of sub, the remaining rows and
                    // finally the words as written are still tried.
                    if (auto read = readSubcommands(as, sub, lastIsPrefix))
                        return read;
                }

    // Needed before argv.front() below and before chainEnd reads sub[0].
    if (argv.empty() || sub.empty())
        return std::nullopt;
    // Null for a program without a row, hence the test before abbreviates is read below.
    const ProgramGlobalOptions* options = globalOptionsOf(argv.front());
    // git set to correct a mistyped subcommand runs the one it guesses: any word may be it.
    const bool corrects = argv.front() == "git" && std::any_of(argv.begin() + 1, argv.end(), [](const std::string& w) {
        // For a "--name=value" word the setting starts after the first "=", so
        // "--config-env=help.autocorrect=X" is compared from "help" on. Other words, such as the
        // value after -c, are compared from their start.
        std::string lower = w.substr(w.find_first_of('=') == std::string::npos || !w.starts_with("--") ? 0 : w.find('=') + 1);
        // Git ignores case in this setting's name. The unsigned char parameter matters because
        // tolower is undefined for negative values, which bytes outside ASCII can have as plain
        // char.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return lower.starts_with("help.autocorrect");
    });
    // With "git -c help.autocorrect=1 psuh origin" and {push}, the operand at 3 is accepted for
    // push whatever it says, and the result is "git push origin".
    const auto end = chainEnd(argv, sub, 0, 1, ChainReading{options && options->abbreviates, corrects, lastIsPrefix});
    if (!end)
        return std::nullopt;
    std::vector<std::string> out{argv.front()};
    out.insert(out.end(), sub.begin(), sub.end());
    // The match lies inside argv, so the start is at most argv.end(), and nothing is added when
    // the subcommand was the last word.
    out.insert(out.end(), argv.begin() + long(*end) + 1, argv.end());
    return out;
}

} // namespace tallisk
