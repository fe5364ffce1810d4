/*
 * Decides whether a command line does at least what a rule names, comparing options by meaning
 * instead of spelling, so that "git push -f" and "git push --force" agree. Both the rule and the
 * line go through readings, which finds the subcommand, resolves its aliases and has readOptions
 * sort the remaining words into meanings, unknown options and operands. holds then checks that the
 * rule's part is contained in the line's. The constant tables at the top drive all of this: a new
 * command or spelling is added there, without touching the readers.
 */
#include "utils/bash/program_option_sets.h"

#include "utils/bash/bash_subcommands.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tallisk {

namespace {

// kValue takes the rest of the word or, failing that, the next word. kMaybe takes an attached
// value and leaves the next word alone: in git commit, "-uno" has the value "no", while "-u no"
// has none and "no" is an operand.
constexpr OptionValue kValue = OptionValue::required;
constexpr OptionValue kMaybe = OptionValue::optional;

} // namespace

// A row lists the meanings, the short letters, the long names and the value kind. Rules and lines
// are compared by the meanings, so spellings that share a row are interchangeable. A row may carry
// two meanings: git branch "-D" yields "delete" and "force", so a rule written "-d -f" is held by
// it, while a rule with "-D" is not held by a plain "-d". The trailing false on the docker tables
// turns off abbreviatesLong; the second one on "run" is for optionsAfterOperands.
const std::vector<CommandOptionTable>& commandOptionTables()
{
    // Each command's options in full, as its own parser reads them: a long name missing here
    // would make a start of another look unique, a letter missing would be read as unknown.
    static const std::vector<CommandOptionTable> tables{
        {"rm", "",
         {{{"force"}, "f", {"force"}},
          {{"interactive"}, "iI", {"interactive"}, kMaybe},
          {{"recursive"}, "rR", {"recursive"}},
          {{"dir"}, "d", {"dir"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"one-file-system"}, "", {"one-file-system"}},
          {{"no-preserve-root"}, "", {"no-preserve-root"}},
          {{"preserve-root"}, "", {"preserve-root"}, kMaybe},
          {{"help"}, "", {"help"}},
          {{"version"}, "", {"version"}}}},
        {"chmod", "",
         {{{"recursive"}, "R", {"recursive"}},
          {{"changes"}, "c", {"changes"}},
          {{"silent"}, "f", {"silent", "quiet"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"reference"}, "", {"reference"}, kValue},
          {{"no-preserve-root"}, "", {"no-preserve-root"}},
          {{"preserve-root"}, "", {"preserve-root"}},
          {{"help"}, "", {"help"}},
          {{"version"}, "", {"version"}}}},
        {"chown", "",
         {{{"recursive"}, "R", {"recursive"}},
          {{"changes"}, "c", {"changes"}},
          {{"silent"}, "f", {"silent", "quiet"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"no-dereference"}, "h", {"no-dereference"}},
          {{"dereference"}, "", {"dereference"}},
          {{"traverse"}, "HLP", {}},
          {{"from"}, "", {"from"}, kValue},
          {{"reference"}, "", {"reference"}, kValue},
          {{"no-preserve-root"}, "", {"no-preserve-root"}},
          {{"preserve-root"}, "", {"preserve-root"}},
          {{"help"}, "", {"help"}},
          {{"version"}, "", {"version"}}}},
        {"git", "push",
         {{{"force"}, "f", {"force", "force-with-lease"}, OptionValue::none},
          {{"force-if-includes"}, "", {"force-if-includes"}},
          {{"delete"}, "d", {"delete"}},
          {{"all"}, "", {"all", "branches"}},
          {{"mirror"}, "", {"mirror"}},
          {{"tags"}, "", {"tags"}},
          {{"follow-tags"}, "", {"follow-tags"}},
          {{"dry-run"}, "n", {"dry-run"}},
          {{"porcelain"}, "", {"porcelain"}},
          {{"prune"}, "", {"prune"}},
          {{"set-upstream"}, "u", {"set-upstream"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"progress"}, "", {"progress"}},
          {{"no-verify"}, "", {"no-verify"}},
          {{"verify"}, "", {"verify"}},
          {{"atomic"}, "", {"atomic"}},
          {{"thin"}, "", {"thin", "no-thin"}},
          {{"repo"}, "", {"repo"}, kValue},
          {{"receive-pack"}, "", {"receive-pack", "exec"}, kValue},
          {{"push-option"}, "o", {"push-option"}, kValue},
          {{"signed"}, "", {"signed", "no-signed"}, kMaybe},
          {{"recurse-submodules"}, "", {"recurse-submodules", "no-recurse-submodules"}, kMaybe},
          {{"ipv4"}, "4", {"ipv4"}},
          {{"ipv6"}, "6", {"ipv6"}}}},
        {"git", "reset",
         {{{"hard"}, "", {"hard"}},
          {{"soft"}, "", {"soft"}},
          {{"mixed"}, "", {"mixed"}},
          {{"merge"}, "", {"merge"}},
          {{"keep"}, "", {"keep"}},
          {{"quiet"}, "q", {"quiet", "no-quiet"}},
          {{"patch"}, "p", {"patch"}},
          {{"intent-to-add"}, "N", {"intent-to-add"}},
          {{"refresh"}, "", {"refresh", "no-refresh"}},
          {{"recurse-submodules"}, "", {"recurse-submodules", "no-recurse-submodules"}, kMaybe},
          {{"pathspec-from-file"}, "", {"pathspec-from-file"}, kValue},
          {{"pathspec-file-nul"}, "", {"pathspec-file-nul"}}}},
        {"git", "commit",
         {{{"no-verify"}, "n", {"no-verify"}},
          {{"verify"}, "", {"verify"}},
          {{"all"}, "a", {"all"}},
          {{"message"}, "m", {"message"}, kValue},
          {{"file"}, "F", {"file"}, kValue},
          {{"reuse-message"}, "C", {"reuse-message"}, kValue},
          {{"reedit-message"}, "c", {"reedit-message"}, kValue},
          {{"template"}, "t", {"template"}, kValue},
          {{"author"}, "", {"author"}, kValue},
          {{"date"}, "", {"date"}, kValue},
          {{"fixup"}, "", {"fixup"}, kValue},
          {{"squash"}, "", {"squash"}, kValue},
          {{"cleanup"}, "", {"cleanup"}, kValue},
          {{"trailer"}, "", {"trailer"}, kValue},
          {{"pathspec-from-file"}, "", {"pathspec-from-file"}, kValue},
          {{"pathspec-file-nul"}, "", {"pathspec-file-nul"}},
          {{"amend"}, "", {"amend"}},
          {{"patch"}, "p", {"patch"}},
          {{"interactive"}, "", {"interactive"}},
          {{"signoff"}, "s", {"signoff", "no-signoff"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"dry-run"}, "", {"dry-run"}},
          {{"edit"}, "e", {"edit", "no-edit"}},
          {{"include"}, "i", {"include"}},
          {{"only"}, "o", {"only"}},
          {{"untracked-files"}, "u", {"untracked-files"}, kMaybe},
          {{"gpg-sign"}, "S", {"gpg-sign", "no-gpg-sign"}, kMaybe},
          {{"allow-empty"}, "", {"allow-empty"}},
          {{"allow-empty-message"}, "", {"allow-empty-message"}},
          {{"reset-author"}, "", {"reset-author"}},
          {{"status"}, "", {"status", "no-status"}},
          {{"short"}, "", {"short"}},
          {{"branch"}, "", {"branch"}},
          {{"porcelain"}, "", {"porcelain"}},
          {{"long"}, "", {"long"}},
          {{"null"}, "z", {"null"}}}},
        {"git", "branch",
         {{{"delete"}, "d", {"delete"}},
          {{"delete", "force"}, "D", {}},
          {{"force"}, "f", {"force"}},
          {{"move"}, "m", {"move"}},
          {{"move", "force"}, "M", {}},
          {{"copy"}, "c", {"copy"}},
          {{"copy", "force"}, "C", {}},
          {{"list"}, "l", {"list"}},
          {{"all"}, "a", {"all"}},
          {{"remotes"}, "r", {"remotes"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"track"}, "t", {"track", "no-track"}, kMaybe},
          {{"set-upstream-to"}, "u", {"set-upstream-to"}, kValue},
          {{"unset-upstream"}, "", {"unset-upstream"}},
          {{"edit-description"}, "", {"edit-description"}},
          {{"show-current"}, "", {"show-current"}},
          {{"create-reflog"}, "", {"create-reflog"}},
          {{"ignore-case"}, "i", {"ignore-case"}},
          {{"contains"}, "", {"contains", "no-contains"}, kValue},
          {{"merged"}, "", {"merged", "no-merged"}, kMaybe},
          {{"points-at"}, "", {"points-at"}, kValue},
          {{"sort"}, "", {"sort"}, kValue},
          {{"format"}, "", {"format"}, kValue},
          {{"color"}, "", {"color", "no-color"}, kMaybe},
          {{"column"}, "", {"column", "no-column"}, kMaybe},
          {{"abbrev"}, "", {"abbrev", "no-abbrev"}, kMaybe},
          {{"recurse-submodules"}, "", {"recurse-submodules"}}}},
        {"git", "clean",
         {{{"force"}, "f", {"force"}},
          {{"dry-run"}, "n", {"dry-run"}},
          {{"directories"}, "d", {}},
          {{"ignored"}, "x", {}},
          {{"only-ignored"}, "X", {}},
          {{"interactive"}, "i", {"interactive"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"exclude"}, "e", {"exclude"}, kValue}}},
        {"git", "checkout",
         {{{"force"}, "f", {"force"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"branch"}, "b", {}, kValue},
          {{"branch", "force"}, "B", {}, kValue},
          {{"orphan"}, "", {"orphan"}, kValue},
          {{"detach"}, "", {"detach"}},
          {{"track"}, "t", {"track", "no-track"}, kMaybe},
          {{"guess"}, "", {"guess", "no-guess"}},
          {{"merge"}, "m", {"merge"}},
          {{"conflict"}, "", {"conflict"}, kValue},
          {{"patch"}, "p", {"patch"}},
          {{"ours"}, "", {"ours"}},
          {{"theirs"}, "", {"theirs"}},
          {{"ignore-other-worktrees"}, "", {"ignore-other-worktrees"}},
          {{"overwrite-ignore"}, "", {"overwrite-ignore", "no-overwrite-ignore"}},
          {{"recurse-submodules"}, "", {"recurse-submodules", "no-recurse-submodules"}},
          {{"progress"}, "", {"progress", "no-progress"}},
          {{"create-reflog"}, "l", {}},
          {{"pathspec-from-file"}, "", {"pathspec-from-file"}, kValue},
          {{"pathspec-file-nul"}, "", {"pathspec-file-nul"}}}},
        // npm reads any --name as a setting: a rule's unknown option is held by any of them.
        {"npm", "install",
         {{{"global"}, "g", {"global"}},
          {{"save-dev"}, "D", {"save-dev"}},
          {{"save-prod"}, "P", {"save-prod"}},
          {{"save-optional"}, "O", {"save-optional"}},
          {{"save-exact"}, "E", {"save-exact"}},
          {{"save-bundle"}, "B", {"save-bundle"}},
          {{"force"}, "f", {"force"}},
          {{"workspace"}, "w", {"workspace"}, kValue},
          {{"prefix"}, "C", {"prefix"}, kValue}}},
        {"npm", "uninstall",
         {{{"global"}, "g", {"global"}},
          {{"save-dev"}, "D", {"save-dev"}},
          {{"force"}, "f", {"force"}},
          {{"workspace"}, "w", {"workspace"}, kValue},
          {{"prefix"}, "C", {"prefix"}, kValue}}},
        {"npm", "publish",
         {{{"force"}, "f", {"force"}},
          {{"tag"}, "", {"tag"}, kValue},
          {{"access"}, "", {"access"}, kValue},
          {{"otp"}, "", {"otp"}, kValue},
          {{"dry-run"}, "", {"dry-run"}},
          {{"workspace"}, "w", {"workspace"}, kValue}}},
        // docker's parser takes no start of a long name.
        {"docker", "rmi", {{{"force"}, "f", {"force"}}, {{"no-prune"}, "", {"no-prune"}}}, false},
        {"docker", "rm",
         {{{"force"}, "f", {"force"}}, {{"volumes"}, "v", {"volumes"}}, {{"link"}, "l", {"link"}}},
         false},
        {"docker", "run",
         {{{"privileged"}, "", {"privileged"}},
          {{"rm"}, "", {"rm"}},
          {{"detach"}, "d", {"detach"}},
          {{"interactive"}, "i", {"interactive"}},
          {{"tty"}, "t", {"tty"}},
          {{"volume"}, "v", {"volume"}, kValue},
          {{"env"}, "e", {"env"}, kValue},
          {{"publish"}, "p", {"publish"}, kValue},
          {{"name"}, "", {"name"}, kValue},
          {{"network"}, "", {"network", "net"}, kValue},
          {{"user"}, "u", {"user"}, kValue},
          {{"workdir"}, "w", {"workdir"}, kValue},
          {{"entrypoint"}, "", {"entrypoint"}, kValue},
          {{"mount"}, "", {"mount"}, kValue},
          {{"pid"}, "", {"pid"}, kValue},
          {{"cap-add"}, "", {"cap-add"}, kValue}},
         false, false},
        {"docker", "prune",
         {{{"all"}, "a", {"all"}}, {{"force"}, "f", {"force"}}, {{"volumes"}, "", {"volumes"}}, {{"filter"}, "", {"filter"}, kValue}},
         false},
        {"pip", "install",
         {{{"user"}, "", {"user"}},
          {{"upgrade"}, "U", {"upgrade"}},
          {{"force-reinstall"}, "", {"force-reinstall"}},
          {{"requirement"}, "r", {"requirement"}, kValue},
          {{"editable"}, "e", {"editable"}, kValue},
          {{"target"}, "t", {"target"}, kValue},
          {{"index-url"}, "i", {"index-url"}, kValue},
          {{"extra-index-url"}, "", {"extra-index-url"}, kValue},
          {{"constraint"}, "c", {"constraint"}, kValue},
          {{"find-links"}, "f", {"find-links"}, kValue},
          {{"no-deps"}, "", {"no-deps"}},
          {{"pre"}, "", {"pre"}},
          {{"quiet"}, "q", {"quiet"}},
          {{"verbose"}, "v", {"verbose"}},
          {{"break-system-packages"}, "", {"break-system-packages"}},
          {{"no-index"}, "", {"no-index"}},
          {{"ignore-installed"}, "I", {"ignore-installed"}},
          {{"prefix"}, "", {"prefix"}, kValue},
          {{"root"}, "", {"root"}, kValue}}},
    };
    // Built on the first call and constant from then on, so the pointers to tables and rows that
    // the functions below pass around stay valid.
    return tables;
}

// Other names for a subcommand, given as the words that stand where it is expected. The result
// need not have an option table: "ci", "pull" or "exec" are still compared by name and operands,
// with their options counted as unknown.
const std::vector<SubcommandAlias>& subcommandAliases()
{
    // The order of entries with different lengths does not matter, because readings takes the
    // longest match; among entries of equal length that match, the first wins. The docker prune
    // forms all lead to the one "prune" table.
    static const std::vector<SubcommandAlias> aliases{
        {"npm", {"i"}, "install"},        {"npm", {"in"}, "install"},       {"npm", {"ins"}, "install"},
        {"npm", {"inst"}, "install"},     {"npm", {"insta"}, "install"},    {"npm", {"instal"}, "install"},
        {"npm", {"isnt"}, "install"},     {"npm", {"isnta"}, "install"},    {"npm", {"isntal"}, "install"},
        {"npm", {"isntall"}, "install"},  {"npm", {"add"}, "install"},      {"npm", {"un"}, "uninstall"},
        {"npm", {"unlink"}, "uninstall"}, {"npm", {"remove"}, "uninstall"}, {"npm", {"rm"}, "uninstall"},
        {"npm", {"r"}, "uninstall"},      {"npm", {"ci"}, "ci"},            {"npm", {"clean-install"}, "ci"},
        {"npm", {"install-clean"}, "ci"}, {"npm", {"isntall-clean"}, "ci"}, {"npm", {"ic"}, "ci"},
        {"npm", {"it"}, "install"},       {"npm", {"install-test"}, "install"},
        {"docker", {"image", "rm"}, "rmi"},         {"docker", {"image", "remove"}, "rmi"},
        {"docker", {"container", "rm"}, "rm"},      {"docker", {"container", "remove"}, "rm"},
        {"docker", {"container", "run"}, "run"},    {"docker", {"system", "prune"}, "prune"},
        {"docker", {"image", "prune"}, "prune"},    {"docker", {"container", "prune"}, "prune"},
        {"docker", {"volume", "prune"}, "prune"},   {"docker", {"network", "prune"}, "prune"},
        {"docker", {"builder", "prune"}, "prune"},  {"docker", {"image", "pull"}, "pull"},
        {"docker", {"image", "push"}, "push"},      {"docker", {"container", "exec"}, "exec"},
        {"docker", {"container", "kill"}, "kill"},  {"docker", {"container", "stop"}, "stop"},
        {"git", {"stage"}, "add"},
    };
    return aliases;
}

// An empty subcommand selects the table of a program that has none, such as rm. The result is null
// when the pair has no table, and readOptions accepts that null.
const CommandOptionTable* commandOptionTable(std::string_view program, std::string_view subcommand)
{
    for (const CommandOptionTable& t : commandOptionTables())
        if (t.program == program && t.subcommand == subcommand)
            return &t;
    return nullptr;
}

// True as soon as one table names the program, whatever its subcommand; optionSetHeldBy uses it to
// turn down programs it knows nothing about.
bool programHasOptionTable(std::string_view program)
{
    return std::any_of(commandOptionTables().begin(), commandOptionTables().end(),
                       [&](const CommandOptionTable& t) { return t.program == program; });
}

namespace {

// Tells git, npm, docker and pip, whose tables name a subcommand, from rm, chmod and chown, whose
// tables leave it empty. That choice settles whether the word after the program's options is a
// subcommand or already an operand.
bool hasSubcommands(std::string_view program)
{
    return std::any_of(commandOptionTables().begin(), commandOptionTables().end(),
                       [&](const CommandOptionTable& t) { return t.program == program && !t.subcommand.empty(); });
}

// The words of one command read as its program reads them.
struct ReadCommand {
    // The name after aliases are resolved, so "docker image rm" is stored as "rmi"; empty for a
    // program without subcommands.
    std::string subcommand;
    std::vector<std::pair<std::string, std::string>> options; // meaning, value ("" when none)
    // Options without a row, a long one with its "=value" and a letter from a cluster as "-x".
    // When a table exists, holds looks at whether this list is empty and not at what is in it.
    std::vector<std::string> unknown;
    // In the order written, which holds depends on. A lone "-", an empty word and whatever follows
    // "--" are stored here too.
    std::vector<std::string> operands;
};

// Adds one entry per meaning, each with the same value: "-D" of git branch becomes ("delete", "")
// and ("force", ""). A rule that asks for just one of them is then held.
void addMeanings(ReadCommand& out, const OptionSpelling& o, const std::string& value)
{
    for (std::string_view m : o.means)
        out.options.emplace_back(std::string(m), value);
}

// Reads the long option at words[i]. When the value is the next word, i is moved onto it, so that
// the caller's loop does not read it again as an operand. The caller has already dealt with a bare
// "--".
void readLong(const CommandOptionTable& t, const std::vector<std::string>& words, std::size_t& i, ReadCommand& out)
{
    const std::string& w = words[i];
    const std::size_t eq = w.find('=');
    // Cuts off the two dashes and an attached value. In "--message=fix" the "=" is at 9, so 9 - 2
    // = 7 characters from position 2 give "message".
    const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Exact names are looked up first and end the search. In git commit "--all" is also a start of
    // "--allow-empty", and without this order it would be read as both. A start is tried next: git
    // push "--forc" finds the rows of "force" and "force-if-includes". The check for an empty name
    // matters because "--=x" would otherwise be a start of every long name.
    std::vector<const OptionSpelling*> found;
    for (const OptionSpelling& o : t.options)
        if (std::find(o.longNames.begin(), o.longNames.end(), name) != o.longNames.end())
            found.push_back(&o);
    // A start shared by several names is refused by the program; reading it as each of them
    // keeps a deny on any.
    if (found.empty() && t.abbreviatesLong && !name.empty())
        for (const OptionSpelling& o : t.options)
            if (std::any_of(o.longNames.begin(), o.longNames.end(), [&](std::string_view l) { return l.starts_with(name); }))
                found.push_back(&o);
    // It is not known whether this option takes a value, so the next word is not consumed and is
    // read on its own, usually as an operand.
    if (found.empty()) {
        out.unknown.push_back(w);
        return;
    }
    std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    // The next word is taken when every row found requires a value. In git commit "--f" can be
    // "file" or "fixup", both of which do, so the word is taken; "--a" can be "all" or "author",
    // which disagree, so the word stays an operand.
    const bool takesNext = std::all_of(found.begin(), found.end(), [](const OptionSpelling* o) { return o->value == kValue; });
    // Testing for "=" instead of an empty value keeps "--message=" from swallowing the next word.
    // At the end of the words the value stays empty.
    if (eq == std::string::npos && takesNext && i + 1 < words.size())
        value = words[++i];
    for (const OptionSpelling* o : found)
        addMeanings(out, *o, value);
}

// Reads a word of short options letter by letter, moving i on when the value is the next word, as
// readLong does. In git commit "-am msg", "a" gives "all" and the loop goes on; "m" ends the word,
// requires a value and takes "msg".
void readCluster(const CommandOptionTable& t, const std::vector<std::string>& words, std::size_t& i, ReadCommand& out)
{
    const std::string& w = words[i];
    for (std::size_t k = 1; k < w.size(); ++k) {
        // The first row with the letter is used, so a letter should stand in one row of a table.
        // Letters that share a row, such as "rR" of rm, mean the same.
        const auto o = std::find_if(t.options.begin(), t.options.end(),
                                    [&](const OptionSpelling& s) { return s.letters.find(w[k]) != std::string_view::npos; });
        if (o == t.options.end()) {
            // One unknown letter does not spoil the rest: reading goes on, and the known letters
            // of the cluster still add their meanings.
            out.unknown.push_back(std::string("-") + w[k]);
            continue;
        }
        if (o->value == OptionValue::none) {
            addMeanings(out, *o, "");
            continue;
        }
        // Everything after the letter belongs to its value: "-mfix" gives "fix", and "f", "i" and
        // "x" are not read as options. That is why the function returns below instead of going on.
        std::string value = w.substr(k + 1);
        // kMaybe is left out on purpose of the step to the next word: such a value has to be
        // attached.
        if (value.empty() && o->value == kValue && i + 1 < words.size())
            value = words[++i];
        addMeanings(out, *o, value);
        return;
    }
}

// Sorts the words from `from` on, the first one after the subcommand. `t` may be null for a
// command without a table; its options then all count as unknown, and the words after them as
// operands. Options that stand before the subcommand are not part of the result.
ReadCommand readOptions(const CommandOptionTable* t, std::string_view program, const std::vector<std::string>& words,
                        std::size_t from, std::string subcommand)
{
    ReadCommand out;
    out.subcommand = std::move(subcommand);
    // git push takes "+ref" as a forced update of that ref.
    const bool plusForces = program == "git" && out.subcommand == "push";
    bool operandsOnly = false;
    // readLong and readCluster may advance i past a value, so the loop must keep handing them this
    // very index.
    for (std::size_t i = from; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The size test comes before w[0] so that an empty word is never indexed; it also makes a
        // lone "-" an operand.
        if (operandsOnly || w.size() < 2 || w[0] != '-') {
            // "git push origin +main" adds "force" and still keeps "+main" as an operand, so a
            // rule "git push --force" is held by it. This also applies to words after "--".
            if (plusForces && w.size() > 1 && w[0] == '+')
                out.options.emplace_back("force", "");
            out.operands.push_back(w);
            // For a command whose options end at its first operand, the rest belongs to something
            // else: in "docker run ubuntu ls -d" the "-d" is an operand and does not mean
            // "detach".
            operandsOnly = operandsOnly || (t && !t->optionsAfterOperands);
            continue;
        }
        // The marker itself is stored nowhere. A second "--" is caught by the branch above and
        // becomes an operand.
        if (w == "--") {
            operandsOnly = true;
            continue;
        }
        if (!t)
            out.unknown.push_back(w);
        else if (w.starts_with("--"))
            readLong(*t, words, i, out);
        else
            readCluster(*t, words, i, out);
    }
    return out;
}

// The readings of argv: one per place its program may take the subcommand from, or the one of
// a program without subcommands.
std::vector<ReadCommand> readings(const std::vector<std::string>& argv)
{
    std::vector<ReadCommand> out;
    // argv.front() below needs at least one word.
    if (argv.empty())
        return out;
    const std::string& program = argv.front();
    if (!hasSubcommands(program)) {
        out.push_back(readOptions(commandOptionTable(program, ""), program, argv, 1, ""));
        return out;
    }
    // An unknown option before the subcommand can give several positions, and each yields a
    // reading of its own. argv[at] is not checked, so the positions have to lie inside argv.
    for (std::size_t at : operandPositions(argv, 1)) {
        std::string sub = argv[at];
        std::size_t next = at + 1;
        std::size_t longest = 0;
        // Looks for the longest alias that starts at this position. For "docker image rm -f x" the
        // words "image rm" match, the subcommand becomes "rmi" and reading resumes at "-f". The
        // length test must come before std::equal, which would otherwise read past the end of
        // argv. With no match the word itself is the subcommand.
        for (const SubcommandAlias& a : subcommandAliases())
            if (a.program == program && a.words.size() > longest && at + a.words.size() <= argv.size() &&
                std::equal(a.words.begin(), a.words.end(), argv.begin() + long(at))) {
                longest = a.words.size();
                sub = std::string(a.subcommand);
                next = at + a.words.size();
            }
        // The table is looked up with the resolved name, so the aliases of a command share its
        // options.
        out.push_back(readOptions(commandOptionTable(program, sub), program, argv, next, sub));
    }
    return out;
}

// True when the line contains everything the rule has; the line may have more. A rule "git push
// --force" is held by "git push -f origin main", since its one meaning is there and it names no
// operands. Swapping the two arguments changes the result.
bool holds(const ReadCommand& rule, const ReadCommand& line, bool abbreviatesSubcommand)
{
    // A shortened name is accepted on the line's side, not the rule's: "publ" fits a rule for
    // "publish". One letter is too little to count, so "p" does not fit.
    if (rule.subcommand != line.subcommand &&
        !(abbreviatesSubcommand && line.subcommand.size() >= 2 && rule.subcommand.starts_with(line.subcommand)))
        return false;
    // A rule option without a value accepts whatever value the line gives; one with a value needs
    // the same text. Order and repetition are ignored, so one entry on the line can satisfy
    // several equal ones in the rule.
    for (const auto& [meaning, value] : rule.options)
        if (std::none_of(line.options.begin(), line.options.end(),
                         [&](const auto& o) { return o.first == meaning && (value.empty() || o.second == value); }))
            return false;
    if (!rule.unknown.empty() && line.unknown.empty())
        return false;
    // The rule's operands must appear in the same order, with gaps allowed: "origin main" is held
    // by "origin dev main" but not by "main origin". Taking the earliest match each time leaves
    // the most words for the operands that follow.
    std::size_t at = 0;
    for (const std::string& operand : rule.operands) {
        while (at < line.operands.size() && line.operands[at] != operand)
            ++at;
        if (at == line.operands.size())
            return false;
        // Steps past the matched word so that it is used once: a rule with "a a" needs two of
        // them.
        ++at;
    }
    return true;
}

} // namespace

// Both lists start with the program, and the two names must be the same text and have a table. A
// name like "pip3" has none, so the answer is false until it is given as "pip". False means that
// this comparison found no match, also when it could not be made.
bool optionSetHeldBy(const std::vector<std::string>& ruleWords, const std::vector<std::string>& argv)
{
    if (ruleWords.empty() || argv.empty() || ruleWords.front() != argv.front() || !programHasOptionTable(argv.front()))
        return false;
    // Of the rule's readings the first is used, whereas each reading of the line gets its turn
    // below.
    const std::vector<ReadCommand> rule = readings(ruleWords);
    // A rule for the program as a whole is matched by its own words.
    if (rule.empty() || (hasSubcommands(argv.front()) && rule.front().subcommand.empty()))
        return false;
    // A program without an entry for its own options is taken as one that does not shorten
    // subcommand names.
    const ProgramGlobalOptions* global = globalOptionsOf(argv.front());
    const bool abbreviates = global && global->abbreviates;
    // One matching reading is enough. If the subcommand of "git --zz x push" may be "x" or "push",
    // a rule for "git push" is held through the second.
    for (const ReadCommand& line : readings(argv))
        if (holds(rule.front(), line, abbreviates))
            return true;
    return false;
}

} // namespace tallisk
