#include "utils/bash/heredoc.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace tallisk {

namespace {

bool isMeta(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')'
        || c == '<' || c == '>';
}

// Where a word may start: a "#" there opens a comment.
bool isWordBoundary(std::string_view s, std::size_t i)
{
    return i == 0 || isMeta(s[i - 1]) || s[i - 1] == '\r';
}

std::size_t countOccurrences(std::string_view s, std::string_view what)
{
    std::size_t count = 0;
    for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size()))
        ++count;
    return count;
}

struct Operator {
    std::size_t wordEnd = 0; // end of the delimiter word
    std::string delimiter;   // after quote removal
    bool stripTabs = false;
};

// Reads the delimiter word at i the way bash does: quotes and backslashes are removed, the word
// ends at an unquoted metacharacter. False for an empty word or an unclosed quote.
bool readDelimiter(std::string_view s, std::size_t i, Operator& op)
{
    const std::size_t start = i;
    std::string out;
    while (i < s.size() && !isMeta(s[i])) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size())
                return false;
            if (s[i + 1] != '\n')
                out += s[i + 1];
            i += 2;
        } else if (c == '\'' || c == '"') {
            const std::size_t e = s.find(c, i + 1);
            if (e == std::string_view::npos)
                return false;
            out.append(s.substr(i + 1, e - i - 1));
            i = e + 1;
        } else {
            out += c;
            ++i;
        }
    }
    if (i == start)
        return false;
    op.wordEnd = i;
    op.delimiter = std::move(out);
    return true;
}

std::string makeStamp()
{
    static std::atomic<unsigned long long> sequence{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return std::to_string(micros) + '_' + std::to_string(sequence.fetch_add(1));
}

// A forward scan that knows quotes, comments, escapes and arithmetic, and finds the heredoc
// operators of one logical line.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // From `from`, collects the heredoc operators up to the line feed that ends their line (outside
    // quotes). Returns the position of that line feed, or npos when the text ends first.
    std::size_t scanLine(std::size_t from, std::vector<Operator>& ops)
    {
        std::size_t i = from;
        while (i < s_.size()) {
            const char c = s_[i];
            if (comment_) {
                if (c == '\n')
                    comment_ = false;
                else {
                    ++i;
                    continue;
                }
            }
            if (single_) {
                if (c == '\'')
                    single_ = false;
                ++i;
                continue;
            }
            if (c == '\\') {
                i += 2; // escapes the next character, in double quotes and outside
                continue;
            }
            if (dbl_) {
                if (c == '"')
                    dbl_ = false;
                ++i;
                continue;
            }
            if (arith_ > 0) {
                if (c == '(')
                    ++arith_;
                else if (c == ')')
                    --arith_;
                ++i;
                continue;
            }
            if (c == '\n') {
                if (!ops.empty())
                    return i;
                ++i;
                continue;
            }
            if (c == '\'') {
                single_ = true;
            } else if (c == '"') {
                dbl_ = true;
            } else if (c == '#' && isWordBoundary(s_, i)) {
                comment_ = true;
            } else if (c == '(' && i + 1 < s_.size() && s_[i + 1] == '('
                && (i == 0 || s_[i - 1] == '$' || isMeta(s_[i - 1]))) {
                arith_ = 2; // "((": the arithmetic ends when both are closed
                i += 2;
                continue;
            } else if (c == '<' && s_.substr(i, 2) == "<<") {
                if (s_.substr(i, 3) == "<<<") {
                    i += 3;
                    continue;
                }
                Operator op;
                std::size_t p = i + 2;
                if (p < s_.size() && s_[p] == '-') {
                    op.stripTabs = true;
                    ++p;
                }
                while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t'))
                    ++p;
                if (readDelimiter(s_, p, op)) {
                    i = op.wordEnd;
                    ops.push_back(std::move(op));
                    continue;
                }
                i = p;
                continue;
            }
            ++i;
        }
        return std::string_view::npos;
    }

    void reset() { single_ = dbl_ = comment_ = false, arith_ = 0; }
    bool clean() const { return !single_ && !dbl_ && arith_ == 0; }

private:
    std::string_view s_;
    bool single_ = false;
    bool dbl_ = false;
    bool comment_ = false;
    int arith_ = 0;
};

// The end of the closing line of a body that starts at `from` (the position of its line feed or
// the end of the text), or npos when no line closes it.
std::size_t findClosingLine(std::string_view s, std::size_t from, const Operator& op)
{
    std::size_t p = from;
    while (p <= s.size()) {
        std::size_t e = s.find('\n', p);
        if (e == std::string_view::npos)
            e = s.size();
        std::string_view line = s.substr(p, e - p);
        if (op.stripTabs)
            while (!line.empty() && line.front() == '\t')
                line.remove_prefix(1);
        if (line == op.delimiter)
            return e;
        if (e >= s.size())
            break;
        p = e + 1;
    }
    return std::string_view::npos;
}

} // namespace

HeredocExtraction extractHeredocs(std::string_view command)
{
    const std::size_t first = command.find("<<");
    if (first == std::string_view::npos)
        return {std::string(command)};
    if (command.find("$'") != std::string_view::npos || command.find("$\"") != std::string_view::npos)
        return {std::string(command)};
    if (first > 0) {
        const std::string_view before = command.substr(0, first);
        if (before.find('`') != std::string_view::npos
            || countOccurrences(before, "))") < countOccurrences(before, "(("))
            return {std::string(command)};
    }
    std::string stamp;
    std::string out;
    std::size_t emitted = 0;
    int index = 0;
    Scanner scanner(command);
    std::size_t pos = 0;
    while (pos < command.size()) {
        std::vector<Operator> ops;
        const std::size_t lineEnd = scanner.scanLine(pos, ops);
        if (ops.empty() || lineEnd == std::string_view::npos)
            break;
        // The bodies follow one another, in the order of their operators.
        std::size_t bodyFrom = lineEnd + 1;
        std::size_t resume = 0;
        bool closed = true;
        for (const Operator& op : ops) {
            const std::size_t end = findClosingLine(command, bodyFrom, op);
            if (end == std::string_view::npos) {
                closed = false;
                break;
            }
            resume = end;
            bodyFrom = end + 1;
        }
        if (!closed) {
            // Left as it stands: the body lines stay visible as commands.
            scanner.reset();
            pos = lineEnd + 1;
            continue;
        }
        if (stamp.empty())
            stamp = makeStamp();
        for (const Operator& op : ops) {
            out.append(command.substr(emitted, op.wordEnd - emitted));
            out += " __HEREDOC_" + std::to_string(index++) + '_' + stamp;
            emitted = op.wordEnd;
        }
        out.append(command.substr(emitted, lineEnd - emitted));
        emitted = resume;
        scanner.reset();
        pos = resume;
    }
    if (index == 0)
        return {std::string(command)};
    out.append(command.substr(emitted));
    return {std::move(out)};
}

std::string joinLineContinuations(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    bool single = false;
    bool dbl = false;
    bool comment = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (comment) {
            if (c == '\n')
                comment = false;
            out += c;
            ++i;
            continue;
        }
        if (single) {
            if (c == '\'')
                single = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            std::size_t e = i;
            while (e < s.size() && s[e] == '\\')
                ++e;
            const std::size_t run = e - i;
            if (e < s.size() && s[e] == '\n' && run % 2 == 1) {
                out.append(run - 1, '\\');
                i = e + 1;
                continue;
            }
            out.append(run, '\\');
            i = e;
            if (run % 2 == 1 && i < s.size()) {
                out += s[i]; // the escaped character is literal
                ++i;
            }
            continue;
        }
        if (dbl) {
            if (c == '"')
                dbl = false;
        } else if (c == '\'') {
            single = true;
        } else if (c == '"') {
            dbl = true;
        } else if (c == '#' && isWordBoundary(s, i)) {
            comment = true;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string preprocessShellCommand(std::string_view command)
{
    return joinLineContinuations(extractHeredocs(command).processedCommand);
}

} // namespace tallisk
