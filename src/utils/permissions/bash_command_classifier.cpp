/*
 * Judges Bash commands from their raw text, without a real parse. classifyBashCommand refuses on
 * shell operators and risky words first, and only then looks for a match in the read-only gh list
 * or the safe list. categorizeBashCommand instead cuts the line into parts, takes the program word
 * of each and merges their kinds, giving up at the first unknown one. The two paths share only
 * constant tables and small helpers, so calls may come in any order.
 */
#include "utils/permissions/bash_command_classifier.h"

#include "utils/permissions/command_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tallisk {

namespace {

constexpr std::array<std::string_view, 25> kSafeList = {
    "ls",         "pwd",     "echo",     "cat",      "head",       "tail",    "wc",       "date",     "whoami",
    "uname",      "which",   "type",     "env",      "true",       "false",   "git status", "git log", "git diff",
    "git show",   "git branch", "git remote", "npm list", "npm ls", "yarn list", "pnpm list"};

// These are searched as plain substrings, so an operator inside quotes counts too: echo "a;b" ends
// as ask.
constexpr std::array<std::string_view, 9> kMetacharacters = {"|", ">", "<", "`", "$(", "&&", "||", ";", "&"};

constexpr std::array<std::string_view, 26> kDangerousTokens = {
    "python", "python3", "python2", "node", "deno",    "tsx",     "ruby",    "perl", "php",
    "lua",    "npx",     "bunx",    "npm run", "yarn run", "pnpm run", "bun run", "bash", "sh",
    "ssh",    "zsh",     "fish",    "eval",    "exec",    "env",     "xargs",   "sudo"};

constexpr std::array<std::string_view, 16> kGhReadOnly = {
    "gh pr view",     "gh pr list",     "gh pr diff",      "gh pr checks",   "gh pr status",    "gh issue view",
    "gh issue list",  "gh issue status", "gh repo view",   "gh run list",    "gh run view",     "gh auth status",
    "gh release list", "gh release view", "gh workflow list", "gh workflow view"};

constexpr std::array<std::string_view, 5> kNeutralWords = {"echo", "printf", "true", "false", ":"};
constexpr std::array<std::string_view, 10> kSearchWords = {"find", "grep", "egrep", "fgrep", "rg",
                                                           "ag",   "ack",  "locate", "which", "whereis"};
constexpr std::array<std::string_view, 17> kReadWords = {"cat", "head", "tail", "less", "more", "wc",
                                                         "stat", "file", "strings", "jq", "awk", "cut",
                                                         "sort", "uniq", "tr", "git", "svn"};
constexpr std::array<std::string_view, 4> kListWords = {"ls", "dir", "tree", "du"};

template <std::size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The cast matters because std::isspace has undefined behaviour for negative char values, which
// non-ASCII bytes can be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Split at every run of white space; a leading run leaves an empty first token.
std::vector<std::string> splitTokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::string current;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSpace(text[i])) {
            tokens.push_back(current);
            current.clear();
            while (i < text.size() && isSpace(text[i]))
                ++i;
            any = true;
            continue;
        }
        current += text[i++];
        any = true;
    }
    // Empty text gives no tokens at all, while "a " gives "a" and an empty last token, so callers
    // must cope with empty strings.
    if (any)
        tokens.push_back(current);
    return tokens;
}

bool hasShellMetacharacter(std::string_view text)
{
    return std::any_of(kMetacharacters.begin(), kMetacharacters.end(),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

bool equalsOrStartsWithEntrySpace(std::string_view text, std::string_view entry)
{
    if (text == entry)
        return true;
    // The space after the entry keeps "lsblk" from matching "ls"; the size test comes first so
    // that the index stays in range.
    return text.size() > entry.size() && startsWith(text, entry) && text[entry.size()] == ' ';
}

} // namespace

QString bashClassifierVerdictText(BashClassifierVerdict verdict)
{
    return verdict == BashClassifierVerdict::allow ? QStringLiteral("BashClassifierVerdict.allow")
                                                   : QStringLiteral("BashClassifierVerdict.ask");
}

bool containsDangerousToken(std::string_view command)
{
    // A single word counts wherever it stands, arguments included, but only as a whole token: "git
    // log bash" is a hit, "git log bashful" is not.
    for (const std::string& token : splitTokens(command))
        if (inList(kDangerousTokens, token))
            return true;
    // An entry with a space can never equal a token, so these are sought in the whole text; "npm
    // run-script" is therefore a hit for "npm run".
    for (std::string_view entry : kDangerousTokens)
        if (entry.find(' ') != std::string_view::npos && command.find(entry) != std::string_view::npos)
            return true;
    return false;
}

// Looks for words that may point gh at another host: a URL, an "@", or a path with two or more
// slashes. One hit is enough.
bool ghIsDangerous(std::string_view command)
{
    for (const std::string& raw : splitTokens(command)) {
        if (raw.empty())
            continue;
        std::string token = raw;
        if (token.front() == '-') {
            // An option is judged by what follows its first "=", and one without "=" is passed
            // over.
            const auto eq = token.find('=');
            if (eq == std::string::npos)
                continue;
            token = token.substr(eq + 1);
            if (token.empty())
                continue;
        }
        if (token.find("://") != std::string::npos || token.find('@') != std::string::npos)
            return true;
        // "--repo=owner/repo" leaves one slash and passes; "--repo=host.example/o/r" leaves two
        // and is refused.
        if (std::count(token.begin(), token.end(), '/') >= 2)
            return true;
    }
    return false;
}

bool isGhReadOnlyCommand(std::string_view command)
{
    const std::string text = trimmedText(command);
    if (!startsWith(text, "gh "))
        return false;
    for (std::string_view entry : kGhReadOnly)
        if (equalsOrStartsWithEntrySpace(text, entry))
            return !ghIsDangerous(text);
    return false;
}

BashClassifierVerdict classifyBashCommand(std::string_view command)
{
    const std::string text = trimmedText(command);
    // This must come before the lists below: "env" is in the safe list as well as among the
    // dangerous tokens, and ends as ask only because of this order.
    if (text.empty() || hasShellMetacharacter(text) || containsDangerousToken(text))
        return BashClassifierVerdict::ask;
    if (isGhReadOnlyCommand(text))
        return BashClassifierVerdict::allow;
    for (std::string_view entry : kSafeList)
        if (equalsOrStartsWithEntrySpace(text, entry))
            return BashClassifierVerdict::allow;
    return BashClassifierVerdict::ask;
}

// Cuts the line at operators outside quotes and drops the target after a redirection. For "cat a >
// out && ls", ">" stores "cat a" and sets skip, "&&" drops "out" and clears skip, and the end
// stores "ls".
std::vector<std::string> splitBashCommandParts(std::string_view command)
{
    std::vector<std::string> parts;
    std::string buffer;
    bool inSingle = false;
    bool inDouble = false;
    bool skip = false;
    const auto flush = [&] {
        std::string text = trimmedText(buffer);
        buffer.clear();
        // Returning before skip is touched keeps it pending until a segment with text arrives, so
        // an empty one does not use it up.
        if (text.empty())
            return;
        if (skip)
            skip = false;
        else
            parts.push_back(std::move(text));
    };
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
            buffer += c;
            continue;
        }
        if (c == '"' && !inSingle) {
            inDouble = !inDouble;
            buffer += c;
            continue;
        }
        if (inSingle || inDouble) {
            buffer += c;
            continue;
        }
        // Two-character operators are tested before single ones so that both characters are
        // consumed together. At the last character substr yields just one, which matches none of
        // them.
        const std::string_view two = command.substr(i, 2);
        if (two == "&&" || two == "||" || two == ">>" || two == ">&" || two == "<<" || two == "<&") {
            flush();
            ++i;
            if (two != "&&" && two != "||")
                skip = true;
            continue;
        }
        if (c == ';' || c == '|' || c == '&') {
            flush();
            continue;
        }
        // Unlike flush, this leaves skip set, so in "cat a > b > c" both "b" and "c" are dropped.
        if (c == '>' || c == '<') {
            std::string text = trimmedText(buffer);
            if (!text.empty() && !skip)
                parts.push_back(std::move(text));
            buffer.clear();
            skip = true;
            continue;
        }
        buffer += c;
    }
    std::string rest = trimmedText(buffer);
    if (!rest.empty() && !skip)
        parts.push_back(std::move(rest));
    return parts;
}

std::string extractCmdHead(std::string_view segment)
{
    // Trimming first matters: a leading space would otherwise make the first token empty, and that
    // would be taken as the head.
    std::vector<std::string> tokens = splitTokens(trimmedText(segment));
    std::size_t i = 0;
    if (tokens.empty())
        return {};
    while (i < tokens.size() && tokens[i].find('=') != std::string::npos)
        ++i;
    if (i >= tokens.size())
        return {};
    // The word after the wrapper is returned as it stands, even an option: "env -i ls" gives "-i",
    // which no kind list holds.
    if (tokens[i] == "command" || tokens[i] == "env")
        return i + 1 < tokens.size() ? tokens[i + 1] : std::string();
    std::string head = tokens[i];
    // A leading backslash only stops alias expansion in the shell, so "\ls" counts as "ls".
    if (!head.empty() && head.front() == '\\')
        head.erase(0, 1);
    return head;
}

BashCommandKind categorizeBashCommand(std::string_view command)
{
    const std::string text = trimmedText(command);
    if (text.empty())
        return {};
    // This runs before the split because the head "gh" is in none of the word lists and would make
    // the command unrecognised.
    if (isGhReadOnlyCommand(text))
        return {false, true, false};
    // Flags add up over the parts, so "find . -name x | wc -l" is both search and read, but one
    // unknown head discards them all: "ls && rm x" has no kind.
    BashCommandKind kind;
    for (const std::string& part : splitBashCommandParts(text)) {
        const std::string head = extractCmdHead(part);
        if (head.empty() || inList(kNeutralWords, head))
            continue;
        if (inList(kSearchWords, head))
            kind.isSearch = true;
        else if (inList(kReadWords, head))
            kind.isRead = true;
        else if (inList(kListWords, head))
            kind.isList = true;
        else
            return {};
    }
    return kind;
}

} // namespace tallisk
