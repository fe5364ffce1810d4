#pragma once

// The light shell tokenizer: words with quotes resolved, glob words, operators and comments,
// without a tree, expansions or a budget. One pass over the text; pure and thread-safe.

#include "utils/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

enum class ShellTokenKind { word, glob, op, comment };

// One token. `text` is: for a word, the word with quotes removed and escapes resolved; for a glob
// (an unquoted word holding *, ? or [), the word as written; for an operator, the operator; for a
// comment, what follows "#" up to the end of the line.
struct ShellToken {
    ShellTokenKind kind = ShellTokenKind::word;
    std::string text;

    bool isWord() const { return kind == ShellTokenKind::word; }
    bool isGlob() const { return kind == ShellTokenKind::glob; }
    bool isOp() const { return kind == ShellTokenKind::op; }
    bool isOp(std::string_view op) const { return kind == ShellTokenKind::op && text == op; }
    bool isComment() const { return kind == ShellTokenKind::comment; }
    // "ShellWord(ls)", "ShellGlob(*.txt)", "ShellOp(|)", "ShellComment( note)".
    std::string toString() const;
    bool operator==(const ShellToken&) const = default;
};

ShellToken shellWord(std::string text);
ShellToken shellGlob(std::string text);
ShellToken shellOp(std::string text);
ShellToken shellComment(std::string text);

// The one error of the tokenizer and the quoted splitter: an unclosed quote. Kind parse, code
// "shell_parse"; message() is "unterminated single quote" or "unterminated double quote".
class ShellParseException : public Error {
public:
    explicit ShellParseException(const std::string& message);
    // "ShellParseException: unterminated single quote".
    std::string toString() const;
};

// Words, globs, operators and comments of a command text in order. A line break between commands
// becomes ShellOp(;) unless the list already ends with a separator. Throws ShellParseException.
std::vector<ShellToken> tokenizeShell(std::string_view command);

// Cuts tokens into sub-commands at the separators && || ; & | |& outside parentheses; the
// separators and comments are dropped, parentheses stay; no sub-command is empty.
std::vector<std::vector<ShellToken>> splitCompoundCommand(const std::vector<ShellToken>& tokens);

// Cuts the raw text at the same separators outside quotes, escapes and parentheses, keeping quotes
// and escapes; each piece is trimmed, none is empty. Line breaks do not split, comments are not
// known. Throws ShellParseException for an unclosed quote.
std::vector<std::string> splitCompoundCommandQuoted(std::string_view command);

// Operator characters: | & ; ( ) < >.
bool isShellOpChar(char c);
// Whether an unquoted word holds a glob character (*, ? or [).
bool isShellGlobWord(std::string_view text);
// Whether the last token is one of the separators.
bool endsWithShellSeparator(const std::vector<ShellToken>& tokens);
// The separators at which commands are split.
bool isShellSeparator(std::string_view op);

// Whether a line after the first starts, after blanks, with "#": bash reads the rest as a comment.
bool hasNewlineHash(std::string_view s);

} // namespace tallisk
