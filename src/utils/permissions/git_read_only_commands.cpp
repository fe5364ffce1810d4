/*
 * Builds, once, the table of git subcommands that may run as read-only, and hands it out by
 * reference. An entry holds the flags its subcommand accepts and, where a plain operand could
 * change something, a check over the arguments. The two work together: the flag walk refuses flags
 * an entry does not list but lets operands through, so telling "git branch --list x" from "git
 * branch x" falls to the check. The checks keep no state between calls, expect only the words
 * after the key, and return true when the call may do more than read.
 */
#include "utils/permissions/git_read_only_commands.h"

#include "utils/permissions/command_text.h"

#include <set>

namespace tallisk {

namespace {

using Args = std::vector<std::string>;
using DangerCheck = bool (*)(const std::string&, const Args&);

// Wraps a flag table, and optionally a check, into an entry. The unnamed second parameter is
// ignored; entries with a check pass nullptr there to reach the third. Without a check,
// dangerCheck keeps its default and the flag list alone describes the entry.
ExternalCommandConfig gitCommandConfig(std::unordered_map<std::string, FlagArgType> flags, const char* = nullptr,
                             DangerCheck danger = nullptr)
{
    ExternalCommandConfig c;
    c.flags = std::move(flags);
    if (danger)
        c.dangerCheck = danger;
    return c;
}

// The first word that is neither empty nor an option decides, because git reads a subcommand
// there. "--all expire" skips "--all" and returns true; "main delete" returns false at "main",
// which git takes as a ref to show. With no such word the call only lists the reflog.
bool reflogIsDangerous(const std::string&, const Args& args)
{
    for (const std::string& a : args) {
        if (a.empty() || startsWith(a, "-"))
            continue;
        return a == "expire" || a == "delete" || a == "exists";
    }
    return false;
}

// Accepts exactly one remote name, with "-n" allowed in any position. "-n origin" leaves just
// "origin" and returns false; no name, or two names, returns true.
bool remoteShowIsDangerous(const std::string&, const Args& args)
{
    // Letters, digits, "_" and "-" only, which keeps out URLs and paths, since those need ":", "/"
    // or ".". A configured remote whose name has a dot is refused as well.
    static const JsRegExp name = JsRegExp::compile(QStringLiteral(R"(^[a-zA-Z0-9_-]+$)"));
    Args rest;
    for (const std::string& a : args)
        if (a != "-n")
            rest.push_back(a);
    // The count is tested first, so front() is reached only when there is a word to look at.
    return rest.size() != 1 || !patternFound(name, rest.front(), false);
}

// Only the bare listing passes, with or without the verbose flag. The flag walk would let "add" or
// "remove" through as operands, so any other word has to be refused here. No arguments at all
// returns false.
bool remoteIsDangerous(const std::string&, const Args& args)
{
    for (const std::string& a : args)
        if (a != "-v" && a != "--verbose")
            return true;
    return false;
}

// "-l", "--list" and short bundles holding "l" ("-ln", "-nl") list instead of creating.
bool setsListMode(const std::string& option)
{
    // A lone "-l" is caught here because the bundle test below asks for more than two characters.
    if (option == "--list" || option == "-l")
        return true;
    // The "--" test keeps long options that merely contain an "l", such as "--column", from
    // counting as list mode, and the "=" test does the same for a short option with an attached
    // value. "-ln" has its "l" at index 1 and counts; "-vv" has none and does not.
    return option.size() > 2 && !startsWith(option, "--") && option.find('=') == std::string::npos
        && option.find('l', 1) != std::string::npos;
}

// Without list mode a name creates a tag.
bool tagIsDangerous(const std::string&, const Args& args)
{
    // Options whose value may be the next word. That word has to be stepped over, or the "refname"
    // in "--sort refname" would be taken for the name of a new tag. An option added to the entry
    // of "git tag" with a separate value belongs here too.
    static const std::set<std::string> withValue{"--contains", "--no-contains", "--merged", "--no-merged",
                                                 "--points-at", "--sort",       "--format", "-n"};
    bool afterDoubleDash = false;
    bool listMode = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only the first "--" is a separator. Whatever follows it is a name, even with a leading
        // dash: in "-- -l" the "-l" does not set list mode, and the call is refused.
        if (a == "--" && !afterDoubleDash) {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && startsWith(a, "-")) {
            listMode = listMode || setsListMode(a);
            // With "--sort=refname" the value is already inside the word, so nothing is skipped.
            // If the option is the last word, the extra step only takes i past the end, and the
            // loop stops.
            if (a.find('=') == std::string::npos && withValue.count(a))
                ++i;
            continue;
        }
        // Judged at the first operand, so a list flag has to come before it. "-l v1*" passes
        // because list mode is already set, where it makes the word a pattern; "v1* -l" returns
        // true at "v1*" before "-l" is seen.
        if (!listMode)
            return true;
    }
    return false;
}

// Without list mode a name creates a branch, unless it is the commit of --merged/--no-merged.
bool branchIsDangerous(const std::string&, const Args& args)
{
    // "--merged" and "--no-merged" are left out because their commit is optional: skipping a word
    // after them without looking could hide an option. Their operand is recognised through
    // lastOption instead.
    static const std::set<std::string> withValue{"--contains", "--no-contains", "--points-at", "--sort"};
    bool afterDoubleDash = false;
    bool listMode = false;
    // The latest option before the current word, without any "=value". It is what lets an operand
    // be told apart as the commit of "--merged" or as a new branch name.
    std::string lastOption;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--" && !afterDoubleDash) {
            afterDoubleDash = true;
            // Forgetting the option here means that a name after "--" is not taken for its commit:
            // "--merged -- topic" is refused, while "--merged topic" passes.
            lastOption.clear();
            continue;
        }
        if (!afterDoubleDash && startsWith(a, "-")) {
            listMode = listMode || setsListMode(a);
            if (const auto eq = a.find('='); eq != std::string::npos) {
                // Keeps only the option's name, so that the comparison with "--merged" further
                // down works for both spellings. After "--sort=-committerdate" it is "--sort", and
                // a following "topic" still counts as a new branch.
                lastOption = a.substr(0, eq);
                continue;
            }
            lastOption = a;
            // The value of these options is stepped over, as for tags: in "--contains abc123" the
            // commit never reaches the operand test.
            if (withValue.count(a))
                ++i;
            continue;
        }
        // In "--merged main" the last option is "--merged", so "main" passes. In "--merged -v
        // main" it has become "-v", so the same word counts as a name to create and the call is
        // refused.
        if (!listMode && lastOption != "--merged" && lastOption != "--no-merged")
            return true;
    }
    return false;
}

// The three lists given to flagTable are, in order, flags without a value, flags with a number and
// flags with free text. What is left out matters as much as what is listed: "git branch" has no
// "-d" or "-m" and "git tag" no "-d", so the flag walk refuses deleting and renaming. Likewise
// "git config" appears only with "--get", and "git stash" only with "list" and "show".
ExternalCommandTable build()
{
    // Keep "git remote show" ahead of "git remote", since a command that starts with the longer
    // key starts with the shorter one too. Judged under the shorter key, "show" would be an
    // argument, and remoteIsDangerous would refuse it. Five entries carry a check: reflog, both
    // remote ones, tag and branch. A new subcommand whose operands can create or change something
    // needs one as well.
    return ExternalCommandTable({
        {"git diff",
         gitCommandConfig(flagTable({"--stat", "--numstat", "--shortstat", "--name-only", "--name-status", "--color",
                           "--no-color", "--dirstat", "--summary", "--patch-with-stat", "--word-diff",
                           "--color-words", "--no-renames", "--no-ext-diff", "--check", "--full-index",
                           "--binary", "--break-rewrites", "--find-renames", "--find-copies",
                           "--find-copies-harder", "--irreversible-delete", "--histogram", "--patience",
                           "--minimal", "--ignore-space-at-eol", "--ignore-space-change", "--ignore-all-space",
                           "--ignore-blank-lines", "--function-context", "--exit-code", "--quiet", "--cached",
                           "--staged", "--pickaxe-regex", "--pickaxe-all", "--no-index", "-p", "-u", "-s", "-M",
                           "-C", "-B", "-D", "-l", "-R"},
                          {"--abbrev", "--inter-hunk-context"},
                          {"--word-diff-regex", "--ws-error-highlight", "--diff-algorithm", "--relative",
                           "--diff-filter", "-S", "-G", "-O"}))},
        {"git log",
         gitCommandConfig(flagTable({"--oneline", "--graph", "--decorate", "--no-decorate", "--relative-date", "--all",
                           "--branches", "--tags", "--remotes", "--stat", "--numstat", "--shortstat",
                           "--name-only", "--name-status", "--color", "--no-color", "--patch", "-p",
                           "--no-patch", "--no-ext-diff", "-s", "--abbrev-commit", "--full-history", "--dense",
                           "--sparse", "--simplify-merges", "--ancestry-path", "--source", "--first-parent",
                           "--merges", "--no-merges", "--reverse", "--walk-reflogs", "--no-min-parents",
                           "--no-max-parents", "--follow", "--no-walk", "--left-right", "--cherry-mark",
                           "--cherry-pick", "--boundary", "--topo-order", "--date-order", "--author-date-order",
                           "--pickaxe-regex", "--pickaxe-all"},
                          {"--max-count", "-n", "--skip", "--max-age", "--min-age"},
                          {"--date", "--since", "--after", "--until", "--before", "--author", "--committer",
                           "--grep", "--pretty", "--format", "--diff-filter", "-S", "-G"}))},
        {"git show",
         gitCommandConfig(flagTable({"--oneline", "--graph", "--decorate", "--no-decorate", "--relative-date", "--stat",
                           "--numstat", "--shortstat", "--name-only", "--name-status", "--color", "--no-color",
                           "--patch", "-p", "--no-patch", "--no-ext-diff", "-s", "--abbrev-commit",
                           "--word-diff", "--color-words", "--first-parent", "--raw", "-m", "--quiet"},
                          {},
                          {"--date", "--word-diff-regex", "--pretty", "--format", "--diff-filter"}))},
        {"git shortlog",
         gitCommandConfig(flagTable({"--all", "--branches", "--tags", "--remotes", "-s", "--summary", "-n", "--numbered",
                           "-e", "--email", "-c", "--committer", "--no-merges"},
                          {},
                          {"--since", "--after", "--until", "--before", "--group", "--format", "--author"}))},
        {"git reflog",
         gitCommandConfig(flagTable({"--oneline", "--graph", "--decorate", "--no-decorate", "--relative-date", "--all",
                           "--branches", "--tags", "--remotes"},
                          {"--max-count", "-n"},
                          {"--date", "--since", "--after", "--until", "--before", "--author", "--committer",
                           "--grep"}),
                nullptr, reflogIsDangerous)},
        {"git stash list",
         gitCommandConfig(flagTable({"--oneline", "--graph", "--decorate", "--no-decorate", "--relative-date", "--all",
                           "--branches", "--tags", "--remotes"},
                          {"--max-count", "-n"},
                          {"--date"}))},
        {"git ls-remote",
         gitCommandConfig(flagTable({"--branches", "-b", "--tags", "-t", "--heads", "-h", "--refs", "--quiet", "-q",
                           "--exit-code", "--get-url", "--symref"},
                          {},
                          {"--sort"}))},
        {"git status",
         gitCommandConfig(flagTable({"--short", "-s", "--branch", "-b", "--porcelain", "--long", "--verbose", "-v",
                           "--ignored", "--column", "--no-column", "--ahead-behind", "--no-ahead-behind",
                           "--renames", "--no-renames"},
                          {},
                          {"--untracked-files", "-u", "--ignore-submodules", "--find-renames", "-M"}))},
        {"git blame",
         gitCommandConfig(flagTable({"--color", "--no-color", "--porcelain", "-p", "--line-porcelain", "--incremental",
                           "--root", "--show-stats", "--show-name", "--show-number", "-n", "--show-email", "-e",
                           "-f", "-w", "-M", "-C", "--score-debug", "-s", "-l", "-t"},
                          {"--abbrev"},
                          {"-L", "--date", "--ignore-rev", "--ignore-revs-file"}))},
        {"git ls-files",
         gitCommandConfig(flagTable({"--cached", "-c", "--deleted", "-d", "--modified", "-m", "--others", "-o",
                           "--ignored", "-i", "--stage", "-s", "--killed", "-k", "--unmerged", "-u",
                           "--directory", "--no-empty-directory", "--eol", "--full-name", "--debug", "-z", "-t",
                           "-v", "-f", "--exclude-standard", "--error-unmatch", "--recurse-submodules"},
                          {"--abbrev"},
                          {"--exclude", "-x", "--exclude-from", "-X", "--exclude-per-directory"}))},
        {"git config --get",
         gitCommandConfig(flagTable({"--local", "--global", "--system", "--worktree", "--bool", "--int", "--bool-or-int",
                           "--path", "--expiry-date", "-z", "--null", "--name-only", "--show-origin",
                           "--show-scope"},
                          {},
                          {"--default", "--type"}))},
        {"git remote show", gitCommandConfig(flagTable({"-n"}, {}, {}), nullptr, remoteShowIsDangerous)},
        {"git remote", gitCommandConfig(flagTable({"-v", "--verbose"}, {}, {}), nullptr, remoteIsDangerous)},
        {"git merge-base",
         gitCommandConfig(flagTable({"--is-ancestor", "--fork-point", "--octopus", "--independent", "--all"},
                          {},
                          {}))},
        {"git rev-parse",
         gitCommandConfig(flagTable({"--verify", "--abbrev-ref", "--symbolic", "--symbolic-full-name", "--show-toplevel",
                           "--show-cdup", "--show-prefix", "--git-dir", "--git-common-dir",
                           "--absolute-git-dir", "--show-superproject-working-tree", "--is-inside-work-tree",
                           "--is-inside-git-dir", "--is-bare-repository", "--is-shallow-repository",
                           "--is-shallow-update", "--path-prefix"},
                          {},
                          {"--short"}))},
        {"git rev-list",
         gitCommandConfig(flagTable({"--all", "--branches", "--tags", "--remotes", "--count", "--reverse",
                           "--first-parent", "--ancestry-path", "--merges", "--no-merges", "--no-min-parents",
                           "--no-max-parents", "--walk-reflogs", "--oneline", "--abbrev-commit",
                           "--full-history", "--dense", "--sparse", "--source", "--graph"},
                          {"--max-count", "-n", "--min-parents", "--max-parents", "--skip", "--max-age",
                           "--min-age", "--abbrev"},
                          {"--since", "--after", "--until", "--before", "--author", "--committer", "--grep",
                           "--pretty", "--format"}))},
        {"git describe",
         gitCommandConfig(flagTable({"--tags", "--long", "--always", "--contains", "--first-match", "--exact-match",
                           "--dirty", "--broken"},
                          {"--abbrev", "--candidates"},
                          {"--match", "--exclude"}))},
        {"git cat-file",
         gitCommandConfig(flagTable({"-t", "-s", "-p", "-e", "--batch-check", "--allow-undetermined-type"},
                          {},
                          {}))},
        {"git for-each-ref",
         gitCommandConfig(flagTable({},
                          {"--count"},
                          {"--format", "--sort", "--contains", "--no-contains", "--merged", "--no-merged",
                           "--points-at"}))},
        {"git grep",
         gitCommandConfig(flagTable({"-E", "--extended-regexp", "-G", "--basic-regexp", "-F", "--fixed-strings", "-P",
                           "--perl-regexp", "-i", "--ignore-case", "-v", "--invert-match", "-w",
                           "--word-regexp", "-n", "--line-number", "-c", "--count", "-l",
                           "--files-with-matches", "-L", "--files-without-match", "-h", "-H", "--heading",
                           "--break", "--full-name", "--color", "--no-color", "-o", "--only-matching", "--and",
                           "--or", "--not", "--untracked", "--no-index", "--recurse-submodules", "--cached",
                           "-q", "--quiet"},
                          {"-A", "--after-context", "-B", "--before-context", "-C", "--context", "--max-depth",
                           "--threads"},
                          {"-e"}))},
        {"git stash show",
         gitCommandConfig(flagTable({"--stat", "--numstat", "--shortstat", "--name-only", "--name-status", "--color",
                           "--no-color", "--patch", "-p", "--no-patch", "--no-ext-diff", "-s", "--word-diff"},
                          {"--abbrev"},
                          {"--word-diff-regex", "--diff-filter"}))},
        {"git worktree list", gitCommandConfig(flagTable({"--porcelain", "-v", "--verbose"}, {}, {"--expire"}))},
        {"git tag",
         gitCommandConfig(flagTable({"-l", "--list", "--column", "--no-column", "-i", "--ignore-case"},
                          {"-n"},
                          {"--contains", "--no-contains", "--merged", "--no-merged", "--sort", "--format",
                           "--points-at"}),
                nullptr, tagIsDangerous)},
        {"git branch",
         gitCommandConfig(flagTable({"-l", "--list", "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose",
                           "--color", "--no-color", "--column", "--no-column", "--no-abbrev", "--merged",
                           "--no-merged", "--show-current", "-i", "--ignore-case"},
                          {"--abbrev"},
                          {"--contains", "--no-contains", "--points-at", "--sort"}),
                nullptr, branchIsDangerous)},
    });
}

} // namespace

// The table lives until the program ends, so callers may keep references to it or pointers to its
// entries.
const ExternalCommandTable& gitReadOnlyCommands()
{
    // Built on the first call and not when the program loads, so it does not depend on the order
    // in which other files' statics are set up. The language makes this first call safe from
    // several threads at once.
    static const ExternalCommandTable table = build();
    return table;
}

} // namespace tallisk
