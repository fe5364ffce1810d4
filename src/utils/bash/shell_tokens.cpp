/*
 * Turns a shell command into a flat list of words, globs, operators and comments, and cuts
 * commands into sub-commands from such a list or from the raw text. The public tokenizer is a
 * small per-thread cache in front of a one-pass scanner. The token splitter works on the scanner's
 * output, while the text splitter scans for itself because it has to keep quotes and escapes. Both
 * scanners match operators through the same table and throw the same exception type for an
 * unclosed quote.
 */
#include "utils/bash/shell_tokens.h"

#include <array>
#include <optional>

namespace tallisk {

namespace {

// Tried in this order; the first that the text starts with wins.
constexpr std::array<std::string_view, 20> kOperators = {"&&", "||", ";;", ";&", "|&", "<<<", "<<",
    "&>>", ">>", ">&", "<&", ">|", "&>", "&", "|", ";", "(", ")", "<", ">"};

// An operator has to stand in the table before its own prefixes: "&>>" before "&>" before "&", so
// "a &>> log" holds one operator. ";;&" is not listed and reads as ";;" then "&".
std::string_view operatorAt(std::string_view text, std::size_t i)
{
    const std::string_view rest = text.substr(i);
    for (std::string_view op : kOperators)
        if (rest.starts_with(op))
            return op;
    return rest.substr(0, 1);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Form feed and vertical tab are cut here too, though the tokenizer keeps them as part of a word.
std::string_view trimmed(std::string_view s)
{
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && (isBlank(s[a]) || s[a] == '\f' || s[a] == '\v'))
        ++a;
    while (b > a && (isBlank(s[b - 1]) || s[b - 1] == '\f' || s[b - 1] == '\v'))
        --b;
    return s.substr(a, b - a);
}

} // namespace

std::string ShellToken::toString() const
{
    // Indexed by the enum value, so the names must stay in the order of ShellTokenKind.
    static constexpr std::array<std::string_view, 4> kNames = {"ShellWord", "ShellGlob", "ShellOp", "ShellComment"};
    return std::string(kNames[static_cast<int>(kind)]) + '(' + text + ')';
}

ShellToken shellWord(std::string text) { return {ShellTokenKind::word, std::move(text)}; }
ShellToken shellGlob(std::string text) { return {ShellTokenKind::glob, std::move(text)}; }
ShellToken shellOp(std::string text) { return {ShellTokenKind::op, std::move(text)}; }
ShellToken shellComment(std::string text) { return {ShellTokenKind::comment, std::move(text)}; }

ShellParseException::ShellParseException(const std::string& message)
    : Error(ErrorKind::parse, message, QStringLiteral("shell_parse"))
{
}

std::string ShellParseException::toString() const { return std::string("ShellParseException: ") + what(); }

bool isShellOpChar(char c)
{
    return c == '|' || c == '&' || c == ';' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool isShellGlobWord(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

bool isShellSeparator(std::string_view op)
{
    return op == "&&" || op == "||" || op == ";" || op == "&" || op == "|" || op == "|&";
}

bool endsWithShellSeparator(const std::vector<ShellToken>& tokens)
{
    return !tokens.empty() && tokens.back().isOp() && isShellSeparator(tokens.back().text);
}

namespace {

std::vector<ShellToken> tokenize(std::string_view s);

} // namespace

std::vector<ShellToken> tokenizeShell(std::string_view s)
{
    // One permission decision tokenizes the same line in many of its checks: the last few lines
    // are kept with their tokens, or with the fact that they do not tokenize.
    struct Recent {
        std::string text;
        std::vector<ShellToken> tokens;
        std::optional<std::string> error;
    };
    // Per thread, so no lock is needed. The slots fill as a ring: the ninth different line
    // replaces the oldest one, and a hit does not renew a line's place.
    thread_local std::array<std::optional<Recent>, 8> recent;
    thread_local std::size_t next = 0;
    for (const std::optional<Recent>& r : recent) {
        if (!r || r->text != s)
            continue;
        if (r->error)
            throw ShellParseException(*r->error);
        // The caller gets a copy, so changing it leaves the kept tokens as they are.
        return r->tokens;
    }
    // Long texts are rare and would only push the short ones out.
    if (s.size() > 4096)
        return tokenize(s);
    Recent r{std::string(s), {}, std::nullopt};
    try {
        r.tokens = tokenize(s);
    } catch (const ShellParseException& e) {
        // The message is kept in place of tokens, so a repeat of the same line throws again
        // without a new scan.
        r.error = std::string(e.what());
    }
    std::optional<Recent>& slot = recent[next];
    next = (next + 1) % recent.size();
    slot = std::move(r);
    if (slot->error)
        throw ShellParseException(*slot->error);
    return slot->tokens;
}

namespace {

std::vector<ShellToken> tokenize(std::string_view s)
{
    std::vector<ShellToken> out;
    std::string word;
    // Set once some part of the current word was quoted. It keeps '' as an empty word and makes
    // the whole word literal, so '*'x is a word and not a glob. A backslash does not set it: \*
    // still ends as a glob.
    bool quoted = false;
    auto finish = [&] {
        if (word.empty() && !quoted)
            return;
        if (quoted || !isShellGlobWord(word))
            out.push_back(shellWord(std::move(word)));
        else
            out.push_back(shellGlob(std::move(word)));
        // The word was moved from, so it is cleared before it is used for the next one.
        word.clear();
        quoted = false;
    };
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (isBlank(c)) {
            finish();
            // Leading line breaks add nothing, and two in a row add one ";", since the second
            // finds a separator at the end. A comment is no separator, so the break after it does
            // add one.
            if (c == '\n' && !out.empty() && !endsWithShellSeparator(out))
                out.push_back(shellOp(";"));
            ++i;
        } else if (c == '#' && word.empty() && !quoted) {
            std::size_t e = s.find('\n', i);
            if (e == std::string_view::npos)
                e = n;
            out.push_back(shellComment(std::string(s.substr(i + 1, e - i - 1))));
            // Stops on the line break, not after it, so the next round can turn it into ";".
            i = e;
        } else if (isShellOpChar(c)) {
            finish();
            const std::string_view op = operatorAt(s, i);
            out.push_back(shellOp(std::string(op)));
            i += op.size();
        } else if (c == '\\') {
            if (i + 1 >= n) {
                word += '\\';
                ++i;
            } else {
                // A backslash before a line break joins the lines: both characters vanish and the
                // word goes on.
                if (s[i + 1] != '\n')
                    word += s[i + 1];
                i += 2;
            }
        } else if (c == '\'') {
            const std::size_t e = s.find('\'', i + 1);
            if (e == std::string_view::npos)
                throw ShellParseException("unterminated single quote");
            word.append(s.substr(i + 1, e - i - 1));
            quoted = true;
            i = e + 1;
        } else if (c == '"') {
            quoted = true;
            ++i;
            for (;;) {
                if (i >= n)
                    throw ShellParseException("unterminated double quote");
                const char d = s[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Inside double quotes a backslash escapes just a line break, "$", a backquote, a
                // double quote or another backslash. Before other characters it stays in the word,
                // so \n keeps both of its characters.
                if (d == '\\' && i + 1 < n) {
                    const char e = s[i + 1];
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            ++i;
        }
    }
    // The last word has no blank or operator after it to end it.
    finish();
    return out;
}

} // namespace

std::vector<std::vector<ShellToken>> splitCompoundCommand(const std::vector<ShellToken>& tokens)
{
    std::vector<std::vector<ShellToken>> out;
    std::vector<ShellToken> current;
    int depth = 0;
    for (const ShellToken& t : tokens) {
        if (t.isOp()) {
            if (t.text == "(")
                ++depth;
            else if (t.text == ")" && depth > 0)
                --depth;
            if (depth == 0 && isShellSeparator(t.text)) {
                if (!current.empty())
                    out.push_back(std::move(current));
                current.clear();
                continue;
            }
        } else if (t.isComment()) {
            continue;
        }
        // Operators that are no separators, such as ";;" and redirections, stay in the
        // sub-command, and so do separators inside parentheses.
        current.push_back(t);
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::vector<std::string> splitCompoundCommandQuoted(std::string_view s)
{
    std::vector<std::string> out;
    bool escape = false;
    bool single = false;
    bool dbl = false;
    int depth = 0;
    std::size_t segStart = 0;
    auto add = [&](std::size_t end) {
        const std::string_view piece = trimmed(s.substr(segStart, end - segStart));
        if (!piece.empty())
            out.emplace_back(piece);
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (escape) {
            escape = false;
            ++i;
            continue;
        }
        // Between single quotes a backslash is an ordinary character; elsewhere, double quotes
        // included, it hides the next character from the checks below.
        if (c == '\\' && !single) {
            escape = true;
            ++i;
            continue;
        }
        if (c == '\'' && !dbl) {
            single = !single;
            ++i;
            continue;
        }
        if (c == '"' && !single) {
            dbl = !dbl;
            ++i;
            continue;
        }
        if (!single && !dbl && isShellOpChar(c)) {
            const std::string_view op = operatorAt(s, i);
            if (op == "(") {
                ++depth;
            } else if (op == ")") {
                if (depth > 0)
                    --depth;
            } else if (depth == 0 && isShellSeparator(op)) {
                add(i);
                segStart = i + op.size();
            }
            // Steps over the whole operator. Going on by one character would read the "&" of
            // "2>&1" as a separator and cut the command there.
            i += op.size();
            continue;
        }
        ++i;
    }
    if (single)
        throw ShellParseException("unterminated single quote");
    if (dbl)
        throw ShellParseException("unterminated double quote");
    add(s.size());
    return out;
}

bool hasNewlineHash(std::string_view s)
{
    // The search starts at a line break, so a "#" on the first line does not count. Quotes are not
    // looked at: a "#" line inside a quoted string counts as well.
    for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
        std::size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
            ++j;
        if (j < s.size() && s[j] == '#')
            return true;
    }
    return false;
}

} // namespace tallisk
