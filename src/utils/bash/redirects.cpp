/*
 * Finds the files a shell command writes to through output redirections, and raises a flag when a
 * target cannot be told from the text. A command string is preprocessed and tokenized, and the
 * token after each output operator is then judged as a plain name, an expansion or neither. Words
 * containing command substitutions send the inner commands through the same steps one level
 * deeper, with all levels adding to a single result. Text that does not parse raises the flag as
 * well, so callers must read the flag together with the list.
 */
#include "utils/bash/redirects.h"

#include "utils/bash/heredoc.h"

#include <set>

namespace tallisk {

namespace {

// Command substitutions nest; past this depth a word is judged unknowable.
constexpr int kMaxNesting = 16;

// Tells a descriptor from a file name: "2" and " 1 " pass, while "", "-" and "2a" do not.
bool isTrimmedNumber(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool startsWithAny(std::string_view s, std::string_view chars)
{
    return !s.empty() && chars.find(s.front()) != std::string_view::npos;
}

// The characters !, = and ~ matter only in front, so "a=b" is a plain name and "=b" is not; the
// expansion characters rule a word out wherever they stand.
bool isSimpleTarget(const std::vector<ShellToken>& t, std::size_t k)
{
    if (k >= t.size() || !t[k].isWord() || t[k].text.empty())
        return false;
    const std::string& w = t[k].text;
    return !startsWithAny(w, "!=~") && w.find_first_of("$`*?[{") == std::string::npos;
}

// Not the exact opposite of isSimpleTarget: a missing token, an operator or an empty word fails
// both tests.
bool hasDangerousExpansion(const std::vector<ShellToken>& t, std::size_t k)
{
    if (k >= t.size())
        return false;
    if (t[k].isGlob())
        return true;
    if (!t[k].isWord() || t[k].text.empty())
        return false;
    const std::string& w = t[k].text;
    return startsWithAny(w, "!=~") || w.find_first_of("$`*?[{") != std::string::npos;
}

// The bounds check lets callers ask about the token after the last one.
bool isWordText(const std::vector<ShellToken>& t, std::size_t k, std::string_view text)
{
    return k < t.size() && t[k].isWord() && t[k].text == text;
}

// The texts of the command substitutions written inside a word: "$(…)" (not "$((…))") and
// backquotes. False when one is not closed.
bool substitutionsIn(std::string_view w, std::vector<std::string>& out)
{
    for (std::size_t i = 0; i < w.size(); ++i) {
        // An escaped character starts nothing, so "\$(" and an escaped backquote are passed over.
        if (w[i] == '\\') {
            ++i;
            continue;
        }
        if (w[i] == '`') {
            std::size_t e = i + 1;
            // Stepping over an escape can carry `e` beyond the end, hence the >= in the check for
            // a missing closing backquote.
            while (e < w.size() && w[e] != '`')
                e += w[e] == '\\' ? 2 : 1;
            if (e >= w.size())
                return false;
            out.emplace_back(w.substr(i + 1, e - i - 1));
            i = e;
            continue;
        }
        // For "$((" only the dollar sign is passed over, so a "$(" further inside the arithmetic
        // is still found.
        if (w[i] != '$' || i + 1 >= w.size() || w[i + 1] != '(' || w.substr(i + 1, 2) == "((")
            continue;
        // The scan starts on the opening parenthesis, which brings depth to 1, and ends where it
        // returns to 0. Quoted parentheses do not count, and a backslash escapes inside double
        // quotes but not single ones.
        int depth = 0;
        char quote = 0;
        std::size_t e = i + 1;
        for (; e < w.size(); ++e) {
            const char c = w[e];
            if (quote) {
                if (c == '\\' && quote == '"')
                    ++e;
                else if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '\\')
                ++e;
            else if (c == '\'' || c == '"')
                quote = c;
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                break;
        }
        if (e >= w.size())
            return false;
        // In "x$(ls)" i is 1 and e is 5, so two characters from index 3 are taken: "ls".
        // Substitutions nested in that text are not listed here; they turn up when the inner
        // command is extracted in turn.
        out.emplace_back(w.substr(i + 2, e - i - 2));
        i = e;
    }
    return true;
}

// Declared ahead because extractTokens and extractInto call each other.
void extractInto(std::string_view command, RedirectExtraction& result, int nesting);

void extractTokens(const std::vector<ShellToken>& t, RedirectExtraction& result, int nesting)
{
    // Groups at the start of a command redirected as a whole: their parentheses are passed over.
    std::set<std::size_t> grouped;
    std::vector<std::pair<std::size_t, bool>> open;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i].isOp("(")) {
            const bool isStart = i == 0
                || (t[i - 1].isOp() && (t[i - 1].text == "&&" || t[i - 1].text == "||" || t[i - 1].text == ";" || t[i - 1].text == "|"));
            open.emplace_back(i, isStart);
        } else if (t[i].isOp(")") && !open.empty()) {
            const auto [start, isStart] = open.back();
            open.pop_back();
            if (isStart && i + 1 < t.size() && (t[i + 1].isOp(">") || t[i + 1].isOp(">>"))) {
                grouped.insert(start);
                grouped.insert(i);
            }
        }
    }
    // Records a plain target or raises the flag for an expansion; a token that is neither changes
    // nothing. The flag is never lowered again, and targets already recorded stay.
    auto judge = [&](std::string op, std::size_t k) {
        if (isSimpleTarget(t, k))
            result.redirections.push_back({std::move(op), t[k].text});
        else if (hasDangerousExpansion(t, k))
            result.hasDangerousRedirection = true;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const ShellToken& tok = t[i];
        if (tok.isWord()) {
            // A quoted substitution is one word to the tokenizer; what it runs writes all the same.
            if (tok.text.find_first_of("$`") != std::string::npos) {
                std::vector<std::string> inner;
                // Substitutions found before an unclosed one are still followed, so their targets
                // are recorded beside the flag.
                if (!substitutionsIn(tok.text, inner))
                    result.hasDangerousRedirection = true;
                for (const std::string& cmd : inner)
                    extractInto(cmd, result, nesting + 1);
            }
            continue;
        }
        if (!tok.isOp() || grouped.count(i))
            continue;
        const std::string& o = tok.text;
        if (o != ">" && o != ">>" && o != ">|" && o != ">&" && o != "&>" && o != "&>>")
            continue;
        // Only appending or overwriting is kept: "&>>" is recorded as ">>", and ">|", ">&" and
        // "&>" as ">".
        const std::string recorded = (o == ">>" || o == "&>>") ? ">>" : ">";
        const bool prevWord = i > 0 && t[i - 1].isWord();
        const bool afterDescriptor = prevWord && isTrimmedNumber(t[i - 1].text);
        if (afterDescriptor && (o == ">" || o == ">>" || o == ">|")) {
            if (isWordText(t, i + 1, "!") || (i + 1 < t.size() && t[i + 1].isOp("|")))
                judge(recorded, i + 2);
            else if (!(i + 1 < t.size() && t[i + 1].isWord() && isTrimmedNumber(t[i + 1].text)))
                judge(recorded, i + 1);
        } else if (o == ">&") {
            // ">&1" duplicates a descriptor and names no file, while ">&out" goes on to be judged
            // as a file.
            if (i + 1 < t.size() && t[i + 1].isWord() && isTrimmedNumber(t[i + 1].text))
                continue;
            if (isWordText(t, i + 1, "!") || (i + 1 < t.size() && t[i + 1].isOp("|")))
                judge(recorded, i + 2);
            else
                judge(recorded, i + 1);
        } else {
            // A number is an ordinary file name here: "echo a > 1" records the target "1". A "!"
            // after the operator moves the target one token on.
            judge(recorded, isWordText(t, i + 1, "!") ? i + 2 : i + 1);
        }
    }
}

void extractInto(std::string_view command, RedirectExtraction& result, int nesting)
{
    // The outermost command is level 0, so levels 1 to 16 are read and level 17 raises the flag,
    // which bounds the recursion.
    if (nesting > kMaxNesting) {
        result.hasDangerousRedirection = true;
        return;
    }
    try {
        // Parse failures are caught at this level, so what the enclosing command has already
        // recorded is kept.
        extractTokens(tokenizeShell(preprocessShellCommand(command)), result, nesting);
    } catch (const ShellParseException&) {
        result.hasDangerousRedirection = true;
    }
}

} // namespace

RedirectExtraction extractOutputRedirections(std::string_view command)
{
    RedirectExtraction result;
    try {
        extractTokens(tokenizeShell(preprocessShellCommand(command)), result, 0);
    } catch (const ShellParseException&) {
        // Only the outermost text can fail here, since extractInto handles nested failures. The
        // list is empty but the flag is set.
        return {{}, true};
    }
    return result;
}

// For callers that already hold tokens: the outer command is not preprocessed again, but
// substitutions inside its words still are.
RedirectExtraction extractOutputRedirectionsFromTokens(const std::vector<ShellToken>& tokens)
{
    RedirectExtraction result;
    extractTokens(tokens, result, 0);
    return result;
}

} // namespace tallisk
