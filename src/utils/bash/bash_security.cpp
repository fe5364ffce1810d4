/*
 * Reduces bash source to a flat list of simple commands, or refuses it with a reason. The raw text
 * is checked first, then the syntax tree, and then a recursive walk appends commands to one shared
 * vector. The walk carries a Scope that maps variable names to known literals or to a placeholder
 * for values known at run time; subshells, substitutions and bodies work on copies of it. A shape
 * the walk does not accept throws a Refusal, which the entry point returns as the result, dropping
 * the commands gathered so far. A small cache per thread shares trees and parses between readers.
 */
#include "utils/bash/bash_security.h"
#include "utils/bash/shell_tokens.h"

#include "utils/bash/bash_parser.h"

#include <array>
#include <map>
#include <memory>

namespace tallisk {

namespace {

using Scope = std::map<std::string, std::string, std::less<>>;

// Unwinds the walk at the first refusal; never leaves this file.
struct Refusal {
    BashParseTooComplex result;
};

// Being noreturn, it lets functions with a return value, such as walkArgument, end in a refusal
// without a return statement.
[[noreturn]] void refuse(std::string reason, std::string code) { throw Refusal{{std::move(reason), std::move(code)}}; }

// These refusals concern the raw text and not a node, so they carry no code.
BashParseTooComplex precheck(const char* reason) { return {reason, std::nullopt}; }


// The ranges are spelled out so that the answer does not depend on the locale, and a negative char
// is simply not in them.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

// Accepts "_a1" and rejects "1a" and the empty string.
bool isIdentifier(std::string_view s)
{
    if (s.empty() || !isIdentStart(s[0]))
        return false;
    for (char c : s)
        if (!isIdentChar(c))
            return false;
    return true;
}

// The empty string is not a number here, so an empty parameter name does not pass as a positional
// one.
bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isDigit(c))
            return false;
    return true;
}

// This list selects the wording of a refusal and does not decide whether there is one. Some kinds
// in it, such as subshell, are handled by collectCommands and reach tooComplex only in places that
// do not accept them, for example as the body of a redirected statement.
constexpr std::string_view kTooComplexKinds[] = {"command_substitution", "process_substitution", "expansion",
    "simple_expansion", "brace_expression", "subshell", "compound_statement", "for_statement", "while_statement",
    "until_statement", "if_statement", "case_statement", "function_definition", "test_command", "ansi_c_string",
    "translated_string", "herestring_redirect", "heredoc_redirect"};

[[noreturn]] void tooComplex(const TsNode& node)
{
    // A kind outside the list is refused too, as unhandled, so a node kind new to the parser is
    // not passed over in silence.
    const std::string type(node.type);
    if (type == "ERROR")
        refuse("Parse error", type);
    for (std::string_view k : kTooComplexKinds)
        if (node.type == k)
            refuse("Contains " + type, type);
    refuse("Unhandled node type: " + type, type);
}

// \{[^{}\s]*(,|\.\.)[^{}\s]*\}
bool hasBraceExpansion(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '{')
            continue;
        // Set once a comma or ".." has been seen since the brace: "{a,b}" and "{1..3}" match,
        // while "{}" and "{a}" do not.
        bool sep = false;
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            const char c = s[j];
            if (c == '}') {
                if (sep)
                    return true;
                break;
            }
            // A blank or a second "{" ends this attempt, and the outer loop then tries the next
            // brace. In "{a{b,c}" the first brace fails at the second one, which matches.
            if (c == '{' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                break;
            if (c == ',' || (c == '.' && j + 1 < s.size() && s[j + 1] == '.'))
                sep = true;
        }
    }
    return false;
}

// \n[ \t]*#

bool isArithLeaf(std::string_view s)
{
    if (s.empty())
        return false;
    if (allDigits(s))
        return true;
    // At least one digit must follow the prefix, so "0x" alone is not a number.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        bool hex = true;
        for (char c : s.substr(2))
            hex = hex && (isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex)
            return true;
    }
    // Accepts the base#digits form, such as "16#ff": decimal digits before the hash and at least
    // one letter or digit after it.
    const std::size_t hash = s.find('#');
    if (hash != std::string_view::npos && hash > 0 && hash + 1 < s.size() && allDigits(s.substr(0, hash))) {
        bool alnum = true;
        for (char c : s.substr(hash + 1))
            alnum = alnum && (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        if (alnum)
            return true;
    }
    // A leaf made up of operator characters passes, such as "<<=" or "("; a variable name fails
    // because letters are not in the set.
    bool ops = true;
    for (char c : s)
        ops = ops && std::string_view("-+*/%^&|~!<>=?:(),").find(c) != std::string_view::npos;
    // The opening "$((" has to be named because "$" is not in the operator set.
    return ops || s == "$((" || s == "))";
}

std::string unescapeWord(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The backslash goes and the next character stays, so "a\;b" gives "a;b" and a doubled
        // backslash gives one. A backslash before a line break, or at the end of the word, is
        // kept.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' && s[i + 1] != '\r') {
            out += s[++i];
            continue;
        }
        out += s[i];
    }
    return out;
}

// A word leaf must not hold an expansion or substitution the parser left unread.
void checkLeafWord(const TsNode& node)
{
    const std::string_view s = node.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') {
            // Steps over the escaped character, so "\$HOME" passes where "$HOME" is refused.
            ++i;
            continue;
        }
        // isIdentChar includes digits, which catches positional parameters such as "$1". A "$" at
        // the very end of the word is a plain character and passes.
        if (c == '`' || (c == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{' || s[i + 1] == '['
                                  || isIdentChar(s[i + 1]))))
            refuse("Word holds an expansion the parser did not read", std::string(node.type));
    }
}

// Whether bash would glob the word: a *, ? or [ outside quotes and not escaped.
bool hasUnquotedGlob(std::string_view s)
{
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Within double quotes a backslash hides the next character, but within single quotes it
        // is an ordinary one. In 'a\'* the second quote therefore closes the string and the star
        // counts as a glob.
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (quote == '"' && c == '\\')
                ++i;
        } else if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '*' || c == '?' || c == '[') {
            return true;
        }
    }
    return false;
}

// An empty word gives false here although it needs quotes; shellEscapeArg tests for that case
// itself.
bool needsShellEscape(std::string_view w) { return w.find_first_of("\"'\\ \t\n$`;|&<>(){}*?[]~#") != std::string_view::npos; }

// Walks one tree and appends what it finds to a vector owned by the caller, which must outlive the
// walker. The functions that return a string give the value of a word, and may append commands on
// the way when the word holds a substitution. A command is appended after its words have been
// walked, so for echo "$(date) x" the list holds date first and echo second.
class Walker {
public:
    explicit Walker(std::vector<BashSimpleCommand>& out) : out_(out) {}

    void collectCommands(const TsNode& node, Scope& scope);

private:
    BashSimpleCommand walkCommand(const TsNode& node, Scope& scope);
    void walkList(const TsNode& node, Scope& scope);
    void walkDeclaration(const TsNode& node, Scope& scope);
    void walkFor(const TsNode& node, Scope& scope);
    void walkConditional(const TsNode& node, Scope& scope);
    void walkTest(const TsNode& node, Scope& scope);
    void walkTestExpr(const TsNode& node, Scope& scope, std::vector<std::string>& argv);
    void walkUnset(const TsNode& node, Scope& scope);
    void walkRedirectedStatement(const TsNode& node, Scope& scope);
    void walkBodyChildren(const TsNode& node, Scope& scope, std::initializer_list<std::string_view> skip);
    std::string walkArgument(const TsNode& node, Scope& scope);
    std::string walkString(const TsNode& node, Scope& scope);
    std::string resolveSimpleExpansion(const TsNode& node, Scope& scope, bool quoted);
    void collectCommandSubstitution(const TsNode& node, const Scope& scope);
    // For "+=" the value is only the part being added; applyVarToScope joins it to the earlier
    // value.
    struct Assignment {
        bool isAppend = false;
        std::string name;
        std::string value;
    };
    Assignment walkVariableAssignment(const TsNode& node, Scope& scope);
    BashRedirect walkFileRedirect(const TsNode& node, Scope& scope);
    void walkHerestringRedirect(const TsNode& node, Scope& scope);

    // Shared by the whole walk. walkConditional and walkRedirectedStatement compare its size
    // before and after a call to find the commands that call added, so entries must only ever be
    // appended.
    std::vector<BashSimpleCommand>& out_;
};

void applyVarToScope(Scope& scope, const std::string& name, bool isAppend, const std::string& value)
{
    // After x=a, x+=b stores "ab"; appending to an unknown name starts from the empty string.
    std::string next = value;
    if (isAppend) {
        auto it = scope.find(name);
        next = (it == scope.end() ? std::string() : it->second) + value;
    }
    // A value with a placeholder anywhere in it is stored as the bare placeholder, so a partly
    // known value is not later taken for a literal.
    scope[name] = containsAnyPlaceholder(next) ? std::string(kTrackedVar) : next;
}

void walkArithmetic(const TsNode& node)
{
    // Recurses through the operator nodes and tests the leaves: "$((2 * (3 + 1)))" passes and
    // "$((x + 1))" is refused. Variables are refused because bash evaluates their contents as a
    // further expression, which can hold a subscript with a command substitution.
    for (const TsNode* child : node.children) {
        if (child->children.empty()) {
            if (!isArithLeaf(child->text))
                refuse("Arithmetic expansion references variable or non-literal: " + std::string(child->text),
                    "arithmetic_expansion");
        } else if (isOneOf(child->type,
                       {"binary_expression", "unary_expression", "ternary_expression", "parenthesized_expression"})) {
            walkArithmetic(*child);
        } else {
            tooComplex(*child);
        }
    }
}

// The delimiter of a heredoc is quoted when any quote or backslash stands in its word; bash then
// expands nothing in the body.
bool isQuotedDelimiter(std::string_view word) { return word.find_first_of("'\"\\") != std::string_view::npos; }

std::string unquotedDelimiter(std::string_view word)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // Applies bash's quote removal, where a backslash means different things by context.
        // Inside double quotes it is dropped only before a quote, backslash, dollar or backquote;
        // inside single quotes it stays; elsewhere it is dropped before the next character. Thus
        // E"O"F gives EOF, while "E\OF" keeps its backslash.
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (quote == '"' && c == '\\' && i + 1 < word.size() && std::string_view("\"\\$`").find(word[i + 1]) != std::string_view::npos)
                out += word[++i];
            else
                out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < word.size()) {
            out += word[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// Validates a heredoc; redirections written after its delimiter go to `redirects`.
void walkHeredocRedirect(const TsNode& node, std::vector<const TsNode*>* fileRedirects, const TsNode** bodyOut)
{
    std::optional<std::string_view> delimiter;
    const TsNode* body = nullptr;
    const TsNode* end = nullptr;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        // Must be recorded before the next test, which skips this kind along with the operators.
        if (t == "heredoc_end")
            end = child;
        if (isOneOf(t, {"<<", "<<-", "heredoc_end", "file_descriptor", "comment"}))
            continue;
        // With a null fileRedirects, as extractSafeCatHeredoc passes, a redirection after the
        // delimiter falls through to the last branch and is refused. So is anything else written
        // there, such as a further argument.
        if (t == "heredoc_start")
            delimiter = child->text;
        else if (t == "heredoc_body")
            body = child;
        else if (t == "file_redirect" && fileRedirects)
            fileRedirects->push_back(child);
        else
            tooComplex(*child);
    }
    if (!delimiter || !isQuotedDelimiter(*delimiter))
        refuse("Heredoc with unquoted delimiter undergoes shell expansion", "heredoc_redirect");
    // bash ends the body only at a line equal to the whole delimiter after quote removal.
    if (end && !end->text.empty() && end->text != unquotedDelimiter(*delimiter))
        refuse("Heredoc ends where bash would not end it", "heredoc_redirect");
    // The body node may be absent, in which case there is nothing to check and bodyOut receives
    // null. A child other than plain content would mean that the parser saw an expansion in the
    // body.
    if (body)
        for (const TsNode* child : body->children)
            if (child->type != "heredoc_content")
                tooComplex(*child);
    if (bodyOut)
        *bodyOut = body;
}

// The body of "$(cat <<'EOF' … EOF)", or nothing; `dangerous` when the body reads secrets or
// calls system().
std::optional<std::string> extractSafeCatHeredoc(const TsNode& sub, bool& dangerous)
{
    const TsNode* stmt = nullptr;
    for (const TsNode* child : sub.children) {
        // A backquoted substitution does not match, because its backquote is neither skipped here
        // nor a redirected statement.
        if (child->type == "$(" || child->type == ")")
            continue;
        if (stmt || child->type != "redirected_statement")
            return std::nullopt;
        stmt = child;
    }
    if (!stmt)
        return std::nullopt;
    bool cat = false;
    const TsNode* body = nullptr;
    for (const TsNode* child : stmt->children) {
        if (child->type == "command") {
            // The command must be cat with no arguments, since its output is then exactly the
            // body; "cat -n" would change the text.
            if (child->children.size() != 1 || child->children[0]->type != "command_name"
                || child->children[0]->text != "cat")
                return std::nullopt;
            cat = true;
        } else if (child->type == "heredoc_redirect") {
            // A refusal here only means that the shortcut does not apply. The caller then walks
            // the substitution in the ordinary way, which raises its own refusal or accepts
            // redirections after the delimiter.
            try {
                walkHeredocRedirect(*child, nullptr, &body);
            } catch (const Refusal&) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (!cat || !body)
        return std::nullopt;
    const std::string text(body->text);
    // /proc/.*/environ and \bsystem\s*\(
    const std::size_t proc = text.find("/proc/");
    if (proc != std::string::npos) {
        // The search starts at the slash that ends "/proc/", so "/proc/environ" matches as well as
        // "/proc/self/environ".
        const std::size_t environ = text.find("/environ", proc + 5);
        // Both parts must stand on the same line, so a line break between them prevents a match.
        const std::size_t nl = text.find('\n', proc);
        if (environ != std::string::npos && (nl == std::string::npos || environ < nl))
            dangerous = true;
    }
    for (std::size_t p = text.find("system"); p != std::string::npos; p = text.find("system", p + 1)) {
        // Requires a word start: "mysystem(" is passed over, while "system (" with blanks before
        // the parenthesis counts.
        if (p > 0 && isIdentChar(text[p - 1]))
            continue;
        std::size_t q = p + 6;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r'))
            ++q;
        if (q < text.size() && text[q] == '(')
            dangerous = true;
    }
    return text;
}

// ----- statements -----

void Walker::collectCommands(const TsNode& node, Scope& scope)
{
    // Central dispatch of the walk, by node kind. Kinds that are not listed end in a refusal, so
    // supporting a new construct means adding a branch here that models what it does to the scope.
    const std::string_view t = node.type;
    if (t == "command") {
        out_.push_back(walkCommand(node, scope));
    } else if (t == "redirected_statement") {
        walkRedirectedStatement(node, scope);
    } else if (t == "comment") {
    } else if (t == "program" || t == "list" || t == "pipeline") {
        walkList(node, scope);
    } else if (t == "negated_command") {
        // Negation changes only the exit status, so the statement after "!" is walked as if it
        // stood alone.
        for (const TsNode* child : node.children)
            if (child->type != "!") {
                collectCommands(*child, scope);
                break;
            }
    } else if (t == "declaration_command") {
        walkDeclaration(node, scope);
    } else if (t == "variable_assignment") {
        // A bare assignment changes the scope and adds no command of its own, although a
        // substitution in its value may add some.
        const Assignment a = walkVariableAssignment(node, scope);
        applyVarToScope(scope, a.name, a.isAppend, a.value);
    } else if (t == "for_statement") {
        walkFor(node, scope);
    } else if (t == "if_statement" || t == "while_statement") {
        walkConditional(node, scope);
    } else if (t == "subshell") {
        // A subshell cannot change its parent's variables. One copy serves its whole body, so
        // later statements inside still see earlier assignments.
        Scope copy = scope;
        for (const TsNode* child : node.children)
            if (child->type != "(" && child->type != ")")
                collectCommands(*child, copy);
    } else if (t == "test_command") {
        walkTest(node, scope);
    } else if (t == "unset_command") {
        walkUnset(node, scope);
    } else {
        tooComplex(node);
    }
}

bool isSeparator(std::string_view t) { return isOneOf(t, {"&&", "||", "|", ";", "&", "|&", "\n"}); }

void Walker::walkList(const TsNode& node, Scope& scope)
{
    std::unique_ptr<Scope> owned;
    Scope* walkScope = &scope;
    // Stages of a pipeline run in subshells, so they get copies and the caller's scope stays as it
    // was. In "x=1 | echo $x" the second stage does not see x.
    if (node.type == "pipeline") {
        owned = std::make_unique<Scope>(scope);
        walkScope = owned.get();
        for (const TsNode* child : node.children) {
            if (child->type == "|" || child->type == "|&") {
                *owned = scope; // each stage sees the enclosing values only
                continue;
            }
            if (isSeparator(child->type))
                continue;
            collectCommands(*child, *walkScope);
        }
        return;
    }
    // Taken before the first child is walked, because the part after "||" or "&" must start from
    // the values that held before the list.
    std::unique_ptr<Scope> snapshot;
    for (const TsNode* child : node.children)
        if (child->type == "||" || child->type == "&") {
            snapshot = std::make_unique<Scope>(scope);
            break;
        }
    for (const TsNode* child : node.children) {
        if (child->type == "||" || child->type == "&") {
            // What follows "||" may run when the left side failed, and what follows "&" does not
            // see the background job's variables, so neither may use assignments made on the left.
            // In x=1 || echo "$x" the right side does not get 1. After "&&" or ";" the walk goes
            // on with the same scope, so "x=1 && echo $x" resolves to 1.
            owned = std::make_unique<Scope>(snapshot ? *snapshot : scope);
            walkScope = owned.get();
            continue;
        }
        if (isSeparator(child->type))
            continue;
        collectCommands(*child, *walkScope);
    }
}

void Walker::walkDeclaration(const TsNode& node, Scope& scope)
{
    std::vector<std::string> argv;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        // The keyword is recognised only while argv is empty, which makes it argv[0]; the tests on
        // argv.front() below depend on that.
        if (argv.empty() && isOneOf(t, {"export", "local", "readonly", "declare", "typeset"})) {
            argv.emplace_back(child->text);
        } else if (isOneOf(t, {"word", "number", "raw_string", "string", "concatenation"})) {
            std::string v = walkArgument(*child, scope);
            if (!argv.empty() && isOneOf(argv.front(), {"declare", "typeset", "local"})) {
                // Scans a group of flags letter by letter, so "-gA" is refused like "-A", while
                // "-x" and "-r" pass. The refused letters make bash treat the assigned text as a
                // reference, a number or an array, or change its case, and the scope would then
                // hold the wrong value.
                if (v.size() >= 2 && v[0] == '-') {
                    std::size_t i = 1;
                    while (i < v.size() && ((v[i] >= 'a' && v[i] <= 'z') || (v[i] >= 'A' && v[i] <= 'Z'))) {
                        if (v[i] == 'n' || v[i] == 'i' || v[i] == 'a' || v[i] == 'A' || v[i] == 'l' || v[i] == 'u' ||
                            v[i] == 'c')
                            refuse("declare flag " + v + " changes assignment semantics (nameref/integer/array)",
                                "declaration_command");
                        ++i;
                    }
                }
                if (v.empty() || v[0] != '-') {
                    const std::size_t bracket = v.find('[');
                    // Without an "=", find returns npos, the largest value, so a bare "a[0]" is
                    // caught as well as "a[0]=1". A bracket after the "=" belongs to the value and
                    // passes.
                    if (bracket != std::string::npos && bracket < v.find('='))
                        refuse("declare positional '" + v
                                + "' contains array subscript — bash evaluates $(cmd) in subscripts",
                            "declaration_command");
                }
            }
            argv.push_back(std::move(v));
        } else if (t == "variable_assignment") {
            // Goes through the same checks as a bare assignment and enters the scope, so "export
            // x=a; echo $x" resolves. The reported word holds the resolved value, not the source
            // text.
            const Assignment a = walkVariableAssignment(*child, scope);
            applyVarToScope(scope, a.name, a.isAppend, a.value);
            argv.push_back(a.name + "=" + a.value);
        } else if (t == "variable_name") {
            argv.emplace_back(child->text);
        } else {
            tooComplex(*child);
        }
    }
    out_.push_back({std::move(argv), {}, {}, std::string(node.text)});
}

void Walker::walkBodyChildren(const TsNode& node, Scope& scope, std::initializer_list<std::string_view> skip)
{
    // One copy serves all the statements of the body: a later statement sees the assignments of an
    // earlier one, and the caller's scope is left alone.
    Scope copy = scope;
    for (const TsNode* child : node.children)
        if (!isOneOf(child->type, skip))
            collectCommands(*child, copy);
}

void Walker::walkFor(const TsNode& node, Scope& scope)
{
    // The words of the list are walked to collect their commands and to refuse what cannot be
    // resolved; their values are not kept. A bare command substitution is therefore accepted here,
    // though it is refused as an unquoted argument of a command.
    const TsNode* var = nullptr;
    const TsNode* body = nullptr;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (isOneOf(t, {"for", "in", "select", ";", "\n"}))
            continue;
        if (t == "variable_name")
            var = child;
        else if (t == "do_group")
            body = child;
        else if (t == "command_substitution")
            collectCommandSubstitution(*child, scope);
        else
            walkArgument(*child, scope);
    }
    if (!var || !body)
        tooComplex(node);
    const std::string name(var->text);
    // The loop variable does not pass through walkVariableAssignment, so the names restricted
    // there have to be stopped here.
    if (name == "PS4" || name == "IFS")
        refuse(name + " as loop variable bypasses assignment validation", "for_statement");
    // Set in the caller's scope, since bash keeps the variable after the loop. In the body
    // "$f.txt" in quotes is accepted as placeholder plus literal, while an unquoted $f is refused.
    scope[name] = std::string(kTrackedVar);
    walkBodyChildren(*body, scope, {"do", "done", ";"});
}

void Walker::walkConditional(const TsNode& node, Scope& scope)
{
    bool thenPart = false;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (isOneOf(t, {"if", "fi", "else", "elif", "while", "until", ";"}))
            continue;
        if (t == "then") {
            thenPart = true;
        } else if (t == "do_group") {
            walkBodyChildren(*child, scope, {"do", "done", ";"});
        } else if (t == "elif_clause" || t == "else_clause") {
            walkBodyChildren(*child, scope, {"elif", "else", "then", ";"});
        } else if (thenPart) {
            // Each node of the then part gets its own copy, so an assignment there is seen neither
            // by the next node nor after "fi". The clauses and loop bodies above differ: they
            // share one copy across their statements.
            Scope copy = scope;
            collectCommands(*child, copy);
        } else {
            // The condition is walked in the caller's scope, and the commands it added are then
            // searched for "read". A variable that read fills becomes a placeholder, so that in
            // "while read line" the body may use "got $line" in quotes, which would otherwise be
            // refused as an unknown name.
            const std::size_t before = out_.size();
            collectCommands(*child, scope);
            for (std::size_t i = before; i < out_.size(); ++i) {
                const std::vector<std::string>& argv = out_[i].argv;
                if (argv.empty() || argv.front() != "read")
                    continue;
                // Words that begin with "-" or are not identifiers cannot name a variable to fill
                // and are skipped.
                for (std::size_t k = 1; k < argv.size(); ++k) {
                    const std::string& w = argv[k];
                    if (w.starts_with("-") || !isIdentifier(w))
                        continue;
                    auto it = scope.find(w);
                    // If the name already holds a literal, neither the old value nor the new one
                    // is certain, as with x=a before "while foo || read x". A name that is unknown
                    // or already a placeholder carries no such claim and is simply marked.
                    if (it != scope.end() && !containsAnyPlaceholder(it->second))
                        refuse("'read " + w
                                + "' in condition may not execute (||/pipeline/subshell); cannot prove it "
                                  "overwrites tracked literal '"
                                + it->second + "'",
                            "if_statement");
                    scope[w] = std::string(kTrackedVar);
                }
            }
        }
    }
}

void Walker::walkTestExpr(const TsNode& node, Scope& scope, std::vector<std::string>& argv)
{
    const std::string_view t = node.type;
    // Flattens the expression depth first, so operators and operands appear in source order: [[ -f
    // "a b" ]] gives the words "[[", "-f" and "a b".
    if (isOneOf(t, {"unary_expression", "binary_expression", "parenthesized_expression"})) {
        for (const TsNode* child : node.children)
            walkTestExpr(*child, scope, argv);
    } else if (isOneOf(t, {"test_operator", "!", "(", ")", "&&", "||", "==", "=", "!=", "<", ">", "=~", "regex",
                              "extglob_pattern"})) {
        argv.emplace_back(node.text);
    } else {
        argv.push_back(walkArgument(node, scope));
    }
}

void Walker::walkTest(const TsNode& node, Scope& scope)
{
    // Both bracket forms are reported under "[[", and the closing bracket is dropped.
    std::vector<std::string> argv{"[["};
    for (const TsNode* child : node.children)
        if (!isOneOf(child->type, {"[[", "]]", "[", "]"}))
            walkTestExpr(*child, scope, argv);
    out_.push_back({std::move(argv), {}, {}, std::string(node.text)});
}

void Walker::walkUnset(const TsNode& node, Scope& scope)
{
    std::vector<std::string> argv;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (argv.empty() && (t == "unset" || t == "unsetenv")) {
            argv.emplace_back(child->text);
        } else if (t == "variable_name") {
            argv.emplace_back(child->text);
            // The name becomes unknown again, so after "x=a; unset x" an unquoted $x is refused
            // and does not resolve to the stale "a".
            scope.erase(std::string(child->text));
        } else if (t == "word") {
            argv.push_back(walkArgument(*child, scope));
        } else {
            tooComplex(*child);
        }
    }
    out_.push_back({std::move(argv), {}, {}, std::string(node.text)});
}

void Walker::walkRedirectedStatement(const TsNode& node, Scope& scope)
{
    std::vector<BashRedirect> redirects;
    const TsNode* body = nullptr;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (t == "file_redirect") {
            redirects.push_back(walkFileRedirect(*child, scope));
        } else if (t == "heredoc_redirect") {
            // Redirections written after the delimiter belong to the command: for "cat <<'EOF' >
            // out" the entry "> out" is kept.
            std::vector<const TsNode*> after;
            walkHeredocRedirect(*child, &after, nullptr);
            for (const TsNode* r : after)
                redirects.push_back(walkFileRedirect(*r, scope));
        } else if (isOneOf(t, {"command", "pipeline", "list", "negated_command", "declaration_command",
                                  "unset_command"})) {
            // Loops, conditionals and subshells are not accepted as the body, so a redirection on
            // one of them leads to a refusal.
            body = child;
        } else {
            tooComplex(*child);
        }
    }
    if (!body) {
        // A line such as "> file" still creates or empties the file, so it is reported as a
        // command with an empty argv. Readers of the list must therefore test argv before they use
        // its first word.
        out_.push_back({{}, {}, std::move(redirects), std::string(node.text)});
        return;
    }
    const std::size_t before = out_.size();
    collectCommands(*body, scope);
    // The redirections go to the last command the body added. Without the size test, a body of
    // assignments alone would pass them to an unrelated earlier command, or call back() on an
    // empty vector.
    if (out_.size() > before && !redirects.empty()) {
        std::vector<BashRedirect>& last = out_.back().redirects;
        last.insert(last.end(), redirects.begin(), redirects.end());
    }
}

BashSimpleCommand Walker::walkCommand(const TsNode& node, Scope& scope)
{
    BashSimpleCommand cmd;
    // Words bash will glob, as written: a text rebuilt from the words must not quote them.
    std::vector<std::optional<std::string_view>> globs;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (t == "variable_assignment") {
            // These assignments are recorded but do not enter the scope: bash expands the words
            // before the assignment takes effect, so in "x=1 echo $x" the argument is not 1.
            Assignment a = walkVariableAssignment(*child, scope);
            cmd.envVars.push_back({std::move(a.name), std::move(a.value)});
        } else if (t == "command_name") {
            // The name node either wraps a word node or is itself the leaf, and walkArgument needs
            // the inner word where there is one.
            const TsNode& word = child->children.empty() ? *child : *child->children[0];
            cmd.argv.push_back(walkArgument(word, scope));
            globs.push_back(hasUnquotedGlob(word.text) ? std::optional(word.text) : std::nullopt);
        } else if (isOneOf(t, {"word", "number", "raw_string", "string", "concatenation", "arithmetic_expansion"})) {
            cmd.argv.push_back(walkArgument(*child, scope));
            globs.push_back(hasUnquotedGlob(child->text) ? std::optional(child->text) : std::nullopt);
        } else if (t == "simple_expansion") {
            cmd.argv.push_back(resolveSimpleExpansion(*child, scope, false));
            // Each push to argv is paired with one to globs, because the text below is rebuilt by
            // common index.
            globs.push_back(std::nullopt);
        } else if (t == "file_redirect") {
            cmd.redirects.push_back(walkFileRedirect(*child, scope));
        } else if (t == "herestring_redirect") {
            walkHerestringRedirect(*child, scope);
        } else {
            tooComplex(*child);
        }
    }
    bool variableRef = false;
    // Looks at the raw text, quotes included, so a "$x" inside single quotes also counts. The only
    // effect is that the text is then rebuilt from the words.
    for (std::size_t i = 0; i + 1 < node.text.size(); ++i)
        if (node.text[i] == '$' && isIdentStart(node.text[i + 1]))
            variableRef = true;
    // Without a variable or a line break the source text is kept as written. Otherwise it is
    // rebuilt from argv alone, without assignments and redirections, so that it shows resolved
    // values: after x=a, "echo $x" becomes "echo a".
    if (!variableRef && node.text.find('\n') == std::string_view::npos) {
        cmd.text = std::string(node.text);
    } else {
        for (std::size_t i = 0; i < cmd.argv.size(); ++i) {
            if (!cmd.text.empty())
                cmd.text += ' ';
            // Quoting a glob such as *.txt would turn it into a literal name, hence the written
            // form.
            cmd.text += globs[i] ? std::string(*globs[i]) : shellEscapeArg(cmd.argv[i]);
        }
    }
    return cmd;
}

// ----- words -----

std::string Walker::walkArgument(const TsNode& node, Scope& scope)
{
    const std::string_view t = node.type;
    if (t == "word") {
        // Tested on the raw text, before unescaping removes the backslashes.
        if (hasBraceExpansion(node.text))
            refuse("Word contains brace expansion syntax", "word");
        checkLeafWord(node);
        return unescapeWord(node.text);
    }
    if (t == "number") {
        // A form such as "10#$(cmd)" is parsed as a number with a child, and the child could run a
        // command.
        if (!node.children.empty())
            refuse("Number node contains expansion (NN# arithmetic base syntax)", std::string(node.children[0]->type));
        checkLeafWord(node);
        return std::string(node.text);
    }
    if (t == "raw_string")
        return node.text.size() >= 2 ? std::string(node.text.substr(1, node.text.size() - 2)) : std::string();
    if (t == "string")
        return walkString(node, scope);
    if (t == "concatenation") {
        // The whole text is tested, because an expansion can span the parts: in "{a,$x}" neither
        // piece shows it alone.
        if (hasBraceExpansion(node.text))
            refuse("Brace expansion", "concatenation");
        std::string out;
        // Adjacent pieces form one word, so a"b c"d gives "ab cd".
        for (const TsNode* child : node.children)
            out += walkArgument(*child, scope);
        return out;
    }
    if (t == "arithmetic_expansion") {
        // The expression is checked but not evaluated: "$((1+2))" remains in the word as written.
        walkArithmetic(node);
        return std::string(node.text);
    }
    if (t == "simple_expansion")
        return resolveSimpleExpansion(node, scope, false);
    tooComplex(node);
}

// Names that may be used without an earlier assignment, and then only inside quotes or as the
// whole value of an assignment. Their values are not looked up; the result is the placeholder.
constexpr std::string_view kAllowedEnvVars[] = {"HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH",
    "HOSTNAME", "UID", "EUID", "PPID", "RANDOM", "SECONDS", "LINENO", "TMPDIR", "BASH_VERSION", "BASHPID", "SHLVL",
    "HISTFILE", "IFS"};

std::string Walker::resolveSimpleExpansion(const TsNode& node, Scope& scope, bool quoted)
{
    const TsNode* nameNode = nullptr;
    for (const TsNode* child : node.children)
        if (child->type == "variable_name" || child->type == "special_variable_name") {
            nameNode = child;
            break;
        }
    if (!nameNode)
        tooComplex(node);
    const std::string_view name = nameNode->text;
    // The scope comes first, so a value assigned in the command wins over the list: after HOME=/x,
    // "$HOME" gives "/x".
    auto it = scope.find(name);
    if (it == scope.end()) {
        bool allowed = false;
        if (quoted) {
            for (std::string_view v : kAllowedEnvVars)
                allowed = allowed || v == name;
            // Special parameters that give one value are accepted, as are positional ones such as
            // $1. "$@" is not in the list, since even in quotes it can become several words.
            allowed = allowed || isOneOf(name, {"?", "$", "!", "#", "0", "-"}) || allDigits(name);
        }
        if (!allowed)
            tooComplex(node);
        return std::string(kTrackedVar);
    }
    // Unquoted, an unknown value could split into several words or expand as a glob, so the number
    // of arguments would be unknown.
    if (containsAnyPlaceholder(it->second)) {
        if (!quoted)
            tooComplex(node);
        return std::string(kTrackedVar);
    }
    if (quoted)
        return it->second;
    // An empty value makes the word vanish, a blank splits it, and a glob character matches file
    // names. With x="a b", "rm $x" passes two arguments, which a single argv entry could not show.
    if (it->second.empty() || it->second.find_first_of(" \t\n*?[") != std::string::npos)
        tooComplex(node);
    return it->second;
}

std::string Walker::walkString(const TsNode& node, Scope& scope)
{
    std::string value;
    // These three record what the string was made of and decide at the end whether its value can
    // be judged. "a$x" with an unknown x passes because of its literal part, and "$x" alone does
    // not. An empty string passes by its length of two quotes; a longer one in which no part was
    // recognised is refused.
    bool literal = false;
    bool placeholder = false;
    bool substitution = false;
    const TsNode* prev = nullptr;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        // Runs of blanks between the parts are not nodes of their own; they are part of the value.
        if (prev && t != "\"" && child->startByte > prev->endByte) {
            // Byte positions count from the start of the source while node.text starts at
            // node.startByte, hence the subtraction.
            value.append(node.text.substr(prev->endByte - node.startByte, child->startByte - prev->endByte));
            literal = true;
        }
        prev = child;
        if (t == "\"")
            continue;
        if (t == "string_content") {
            const std::string_view s = child->text;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // Inside double quotes a backslash is special only before the characters tested
                // here, so "a\n" keeps both the backslash and the n.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    const char n = s[i + 1];
                    if (n == '\n') {
                        ++i; // a line continuation inside quotes vanishes
                        continue;
                    }
                    if (n == '$' || n == '`' || n == '"' || n == '\\') {
                        value += n;
                        ++i;
                        continue;
                    }
                }
                value += s[i];
            }
            literal = true;
        } else if (t == "$") {
            value += '$';
            literal = true;
        } else if (t == "arithmetic_expansion") {
            walkArithmetic(*child);
            value.append(child->text);
            literal = true;
        } else if (t == "simple_expansion") {
            const std::string v = resolveSimpleExpansion(*child, scope, true);
            if (v == kTrackedVar)
                placeholder = true;
            else
                literal = true;
            value += v;
        } else if (t == "command_substitution") {
            bool dangerous = false;
            const std::optional<std::string> heredoc = extractSafeCatHeredoc(*child, dangerous);
            // Refused even though the body is plain text, because of what it would hand on to the
            // command that receives it.
            if (dangerous)
                tooComplex(*child);
            if (!heredoc) {
                // The inner commands are reported on their own, and the outer word receives a
                // placeholder for their output.
                collectCommandSubstitution(*child, scope);
                value += kCmdSubOutput;
                substitution = true;
            } else {
                // bash still runs the cat: it is reported like any command, its output is known.
                out_.push_back({{"cat"}, {}, {}, "cat"});
                // Command substitution strips trailing line breaks, so they are removed here as
                // well. A body with line breaks left inside is not added to the value, but it
                // still counts as a literal part.
                std::string text = *heredoc;
                while (!text.empty() && text.back() == '\n')
                    text.pop_back();
                if (text.find('\n') == std::string::npos)
                    value += text;
                literal = true;
            }
        } else {
            tooComplex(*child);
        }
    }
    // A word that is only a variable's run-time value cannot be judged. One that is only the
    // output of a substitution can: the substitution's commands are reported themselves.
    if (!literal && (placeholder || (!substitution && node.text.size() > 2)))
        tooComplex(node);
    return value;
}

void Walker::collectCommandSubstitution(const TsNode& node, const Scope& scope)
{
    // The substitution runs in a subshell: it sees the current values, but its assignments are not
    // passed back.
    Scope copy = scope;
    for (const TsNode* child : node.children)
        if (child->type != "$(" && child->type != "`" && child->type != ")")
            collectCommands(*child, copy);
}

Walker::Assignment Walker::walkVariableAssignment(const TsNode& node, Scope& scope)
{
    // Returns the resolved assignment without touching the scope; the caller decides whether it
    // lasts. For "x=" there is no value node and the value stays empty.
    Assignment a;
    bool named = false;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (t == "variable_name") {
            a.name = std::string(child->text);
            named = true;
        } else if (t == "=" || t == "+=") {
            a.isAppend = t == "+=";
        } else if (t == "command_substitution") {
            collectCommandSubstitution(*child, scope);
            a.value = std::string(kCmdSubOutput);
        } else if (t == "simple_expansion") {
            // Resolved as if quoted, because bash does not split or glob the right side of an
            // assignment. With x="a b", "y=$x" is therefore accepted and copies the blank.
            a.value = resolveSimpleExpansion(*child, scope, true);
        } else {
            a.value = walkArgument(*child, scope);
        }
    }
    if (!named)
        refuse("Variable assignment without name", "variable_assignment");
    if (!isIdentifier(a.name))
        refuse("Invalid variable name (bash treats as command): " + a.name, "variable_assignment");
    // The tests in resolveSimpleExpansion assume splitting at blank, tab and line break; another
    // IFS would make them wrong for each later expansion.
    if (a.name == "IFS")
        refuse("IFS assignment changes word-splitting — cannot model statically", "variable_assignment");
    // Bash expands PS4 before each line it traces under "set -x", including command substitutions,
    // so its value acts as code and is held to a narrow form.
    if (a.name == "PS4") {
        if (a.isAppend)
            refuse("PS4 += cannot be statically verified — combine into a single PS4= assignment", "variable_assignment");
        if (containsAnyPlaceholder(a.value))
            refuse("PS4 value derived from cmdsub/variable — runtime unknowable", "variable_assignment");
        // Collects what remains once complete ${NAME} references are taken out. For "+${LINENO}: "
        // that is "+: ", which passes; for "$(id)" the "$" remains and is refused.
        std::string rest;
        const std::string& v = a.value;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '$' && i + 2 < v.size() && v[i + 1] == '{' && isIdentStart(v[i + 2])) {
                std::size_t j = i + 2;
                while (j < v.size() && isIdentChar(v[j]))
                    ++j;
                if (j < v.size() && v[j] == '}') {
                    i = j;
                    continue;
                }
            }
            rest += v[i];
        }
        for (char c : rest)
            if (!(isIdentChar(c) || std::string_view(" +:./=[]-").find(c) != std::string_view::npos))
                refuse("PS4 value outside safe charset — only ${VAR} refs and [A-Za-z0-9 _+:.=/[]-] allowed",
                    "variable_assignment");
    }
    // The value no longer shows whether the tilde was quoted, so a quoted one is refused too.
    if (a.value.find('~') != std::string::npos)
        refuse("Tilde in assignment value — bash may expand at assignment time", "variable_assignment");
    return a;
}

BashRedirect Walker::walkFileRedirect(const TsNode& node, Scope& scope)
{
    std::optional<std::string> op;
    std::optional<std::string> target;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        // The descriptor is not recorded: "2> err" is reported as ">" with the target "err".
        if (t == "file_descriptor")
            continue;
        if (isOneOf(t, {">", ">>", "<", ">&", "<&", ">|", "&>", "&>>", "<<<"})) {
            op = std::string(t);
        } else if (t == "word" || t == "number") {
            // Bash would expand braces in a target, so the reported name would not be the file
            // opened.
            if (!child->children.empty() || hasBraceExpansion(child->text))
                tooComplex(*child);
            checkLeafWord(*child);
            target = unescapeWord(child->text);
        } else if (t == "raw_string") {
            target = walkArgument(*child, scope);
        } else if (t == "string") {
            target = walkString(*child, scope);
        } else if (t == "concatenation") {
            target = walkArgument(*child, scope);
        } else {
            tooComplex(*child);
        }
    }
    // Both parts are needed, as the code below dereferences them and a redirection without a known
    // target cannot be judged.
    if (!op || !target)
        refuse("Unrecognized redirect shape", std::string(node.type));
    return {*op, *target};
}

void Walker::walkHerestringRedirect(const TsNode& node, Scope& scope)
{
    // The word is walked so that its substitutions are reported and unresolvable parts refused.
    // Its value is not stored with the command.
    for (const TsNode* child : node.children) {
        if (child->type == "<<<")
            continue;
        if (hasNewlineHash(walkArgument(*child, scope)))
            tooComplex(*child);
    }
}

// ----- pre-checks and tree checks -----

std::size_t utf16Length(std::string_view s)
{
    std::size_t n = 0;
    // Counts UTF-16 code units from UTF-8 bytes. Continuation bytes add nothing, other bytes add
    // one, and the lead byte of a four-byte sequence adds a second for the surrogate pair: "é"
    // counts 1 and an emoji beyond the basic plane counts 2.
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80)
            ++n;
        if (c >= 0xF0)
            ++n;
    }
    return n;
}

bool isUnicodeWhitespace(char32_t cp)
{
    // The zero-width space U+200B and the byte order mark U+FEFF are in the list as well, since
    // they cannot be seen in displayed text.
    return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029
        || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

bool hasUnicodeWhitespace(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // ASCII and continuation bytes cannot start a sequence of interest.
        if (c < 0xC0)
            continue;
        const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // Keeps the payload bits of the lead byte. For the bytes E3 80 80 this gives 3, and two
        // shifts by six bits make 0x3000, the ideographic space. The loop bound keeps a sequence
        // cut off at the end of the text from reading past it.
        char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (isUnicodeWhitespace(cp))
            return true;
        i += len - 1;
    }
    return false;
}

// A backslash before a blank; a line continuation glued to a word (bash joins the word, the tree
// would not); a continuation after further backslashes.
bool hasBackslashWhitespace(std::string_view s)
{
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '\\')
            continue;
        const char n = s[i + 1];
        // Backslashes before this one are not counted, so two backslashes followed by a blank
        // match as well.
        if (n == ' ' || n == '\t')
            return true;
        // "a", backslash, line break matches; with a blank before the backslash it is an ordinary
        // continuation and passes.
        if (n == '\n' && i > 0 && s[i - 1] != ' ' && s[i - 1] != '\t' && s[i - 1] != '\n' && s[i - 1] != '\\')
            return true;
        if (n == '\n') {
            // Counts the backslashes that end here. An even run is made of escaped pairs and
            // leaves a real line break; an odd run of three or more ends in a continuation glued
            // to literal backslashes. A run of one was dealt with above.
            std::size_t run = 1;
            while (run <= i && s[i - run] == '\\')
                ++run;
            if (run >= 3 && run % 2 == 1)
                return true;
        }
    }
    return false;
}

// (?:^|[\s;&|])=[a-zA-Z_]
bool hasZshEquals(std::string_view s)
{
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        // Zsh replaces a word such as "=ls" by the path of the command. The test on the character
        // before "=" lets "a=ls" through, and the one on the character after it lets "a = b"
        // through.
        if (s[i] != '=' || !isIdentStart(s[i + 1]))
            continue;
        if (i == 0)
            return true;
        const char p = s[i - 1];
        if (p == ' ' || p == '\t' || p == '\n' || p == '\r' || p == '\f' || p == '\v' || p == ';' || p == '&' || p == '|')
            return true;
    }
    return false;
}

std::string maskBracesInQuotedContexts(std::string_view s)
{
    // Replaces braces inside quotes by blanks and leaves the length and all other characters
    // alone. A JSON argument such as '{"a":1}' then does not trip hasBraceWithQuote, while an
    // unquoted {'a',b} still does.
    std::string out(s);
    if (s.find('{') == std::string_view::npos)
        return out;
    bool single = false;
    bool dbl = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (single) {
            if (c == '\'')
                single = false;
            else if (c == '{')
                out[i] = ' ';
        } else if (dbl) {
            // Skipping the escaped pair keeps \" from ending the string early, which would shift
            // the quote state for the rest of the text.
            if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\'))
                ++i;
            else if (c == '"')
                dbl = false;
            else if (c == '{')
                out[i] = ' ';
        } else if (c == '\\' && i + 1 < s.size()) {
            ++i;
        } else if (c == '\'') {
            single = true;
        } else if (c == '"') {
            dbl = true;
        }
    }
    return out;
}

// An unescaped "{" followed, before any "}", by a quote.
bool hasBraceWithQuote(std::string_view masked)
{
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if (masked[i] == '\\') {
            ++i;
            continue;
        }
        if (masked[i] != '{')
            continue;
        for (std::size_t j = i + 1; j < masked.size() && masked[j] != '}'; ++j)
            if (masked[j] == '\'' || masked[j] == '"')
                return true;
    }
    return false;
}

std::optional<BashParseTooComplex> precheckText(std::string_view s)
{
    // Tab (0x09) and line feed (0x0A) are the two control characters let through; a carriage
    // return is refused. The order of the checks decides which reason is given when several apply.
    for (unsigned char c : s)
        if ((c <= 0x08) || (c >= 0x0B && c <= 0x1F) || c == 0x7F)
            return precheck("Contains control characters");
    if (hasUnicodeWhitespace(s))
        return precheck("Contains Unicode whitespace");
    if (hasBackslashWhitespace(s))
        return precheck("Contains backslash-escaped whitespace");
    if (s.find("~[") != std::string_view::npos)
        return precheck("Contains zsh ~[ dynamic directory syntax");
    if (hasZshEquals(s))
        return precheck("Contains zsh =cmd equals expansion");
    if (hasBraceWithQuote(maskBracesInQuotedContexts(s)))
        return precheck("Contains brace with quote character (expansion obfuscation)");
    return std::nullopt;
}

bool isStatementNode(const TsNode& n)
{
    // Comments do not count as commands, and the clauses have their own lists, which
    // checkCompoundLists looks at separately.
    return isNamedKind(n.type) && !isOneOf(n.type, {"comment", "elif_clause", "else_clause", "do_group"});
}

// bash refuses an empty list where a compound command needs one ("if then fi", "do done", "()");
// the parser reads on. Counts the statements between the keywords of such a node.
void checkCompoundLists(const TsNode& node)
{
    const std::string_view t = node.type;
    const bool conditional = t == "if_statement" || t == "elif_clause" || t == "while_statement";
    const bool body = t == "do_group" || t == "else_clause" || t == "subshell" || t == "compound_statement";
    if (!conditional && !body)
        return;
    // The "((" form holds an expression and not a list of commands.
    if (t == "compound_statement" && !node.children.empty() && node.children[0]->type == "((")
        return;
    int inPart = 0;
    bool afterThen = false;
    for (const TsNode* child : node.children) {
        const std::string_view c = child->type;
        // Each of these nodes ends the part before it. In "if then a; fi" the count is 0 at
        // "then", which reports an empty condition; in "if a; then fi" it is reset at "then" and
        // still 0 at "fi", which reports an empty then-part.
        if (c == "then" || c == "do_group" || c == "elif_clause" || c == "else_clause" || c == "fi") {
            if (conditional && inPart == 0)
                refuse("Parse error: empty " + std::string(afterThen ? "then-part" : "condition"), "ERROR");
            if (c == "then") {
                afterThen = true;
                inPart = 0;
                continue;
            }
            // Setting the count to 1 keeps a following "fi" from reporting a part that belonged to
            // a clause.
            if (c != "fi" || afterThen)
                inPart = 1; // the clauses are checked on their own
            afterThen = false;
            continue;
        }
        if (isStatementNode(*child))
            ++inPart;
    }
    if ((body || (conditional && afterThen)) && inPart == 0)
        refuse("Parse error: empty " + std::string(t), "ERROR");
    // Without its "then" or "do" part the node would pass the counts above, as nothing ended the
    // condition.
    const std::string_view needed = t == "while_statement" ? "do_group" : conditional ? "then" : "";
    if (!needed.empty()) {
        bool found = false;
        for (const TsNode* child : node.children)
            found = found || child->type == needed;
        if (!found)
            refuse("Parse error: missing " + std::string(needed), "ERROR");
    }
}

// A single-quoted string runs to the end of the text when its quote is not closed.
bool isClosedQuote(const TsNode& node)
{
    const std::string_view t = node.text;
    // Starts after the opening "'" or "$'". Only the "$'" form knows escapes, so there a backslash
    // takes the next character with it.
    std::size_t i = node.type == "ansi_c_string" ? 2 : 1;
    while (i < t.size() && t[i] != '\'')
        i += node.type == "ansi_c_string" && t[i] == '\\' ? 2 : 1;
    // The first closing quote must be the last character: for 'abc without one, the index runs to
    // 4 and 5 is not 4.
    return i + 1 == t.size();
}

// Where the parser's tree cannot be trusted to be what bash reads: an error node anywhere, a
// closer the parser had to make up because the text lacks it, or an empty command list.
void checkTree(const TsNode& node, bool isRoot)
{
    if (node.type == "ERROR")
        refuse("Parse error", "ERROR");
    // A childless unnamed node of zero width is a token the parser inserted. The root is exempt.
    if (!isRoot && node.children.empty() && node.startByte == node.endByte && !isNamedKind(node.type))
        refuse("Parse error: missing " + std::string(node.type), "ERROR");
    checkCompoundLists(node);
    // walkArgument cuts the first and last character off a raw string and relies on this check for
    // the last one being the quote.
    if ((node.type == "raw_string" || node.type == "ansi_c_string") && !isClosedQuote(node))
        refuse("Parse error: missing '", "ERROR");
    for (const TsNode* child : node.children)
        checkTree(*child, false);
}

} // namespace

bool containsAnyPlaceholder(std::string_view text)
{
    // The match is on text, so a command that itself spells out a placeholder is treated as
    // holding an unknown value.
    return text.find(kCmdSubOutput) != std::string_view::npos || text.find(kTrackedVar) != std::string_view::npos;
}

std::string shellEscapeArg(std::string_view word)
{
    // The empty word goes on to be quoted as '', since it would otherwise disappear from the
    // command line.
    if (!word.empty() && !needsShellEscape(word))
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped within single quotes, so the string is closed, an escaped quote
        // added and the string opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

BashSecurityParse parseBashForSecurity(std::string_view command)
{
    if (command.empty())
        return BashParseSimple{};
    // Comes before the parser so that an overlong text costs only a count, and gives a result
    // distinct from a refusal.
    if (utf16Length(command) > kBashSecurityMaxLength)
        return BashParseUnavailable{};
    // The tree is freed on return, so the result may hold only copies of node text and no views
    // into it.
    const auto tree = parseBashSource(command);
    if (!tree)
        return BashParseTooComplex{"Parser aborted (timeout or resource limit) — possible adversarial input", "PARSE_ABORT"};
    return parseBashForSecurityFromAst(command, tree->root());
}

namespace {

// The last few commands of the calling thread with their tree and security parse: one permission
// decision reads one command many times, and every reader shares one parse.
struct CachedCommand {
    std::string command;
    // Separates a tree not yet requested from one whose parse failed, as the pointer is null in
    // both cases.
    bool treeTried = false;
    std::shared_ptr<const BashTree> tree;
    std::shared_ptr<const BashSecurityParse> parse;
};

CachedCommand& cachedCommand(std::string_view command)
{
    // Each thread has its own four slots, so no lock is needed. The returned reference is good
    // only until the slot is reused by a later call on the thread; the shared pointers handed out
    // from it stay valid beyond that.
    thread_local std::array<CachedCommand, 4> recent;
    thread_local std::size_t next = 0;
    for (CachedCommand& e : recent)
        if ((e.treeTried || e.parse) && e.command == command)
            return e;
    CachedCommand& slot = recent[next];
    // Slots are replaced in turn whatever their last use: the fifth distinct command takes the
    // place of the first.
    next = (next + 1) % recent.size();
    slot = CachedCommand{std::string(command)};
    return slot;
}

std::shared_ptr<const BashTree> treeOf(CachedCommand& e)
{
    if (!e.treeTried) {
        // Set before parsing, so a failure, even by exception, is remembered and the same text is
        // not parsed again while it holds the slot.
        e.treeTried = true;
        e.tree = std::shared_ptr<const BashTree>(parseBashSource(e.command).release());
    }
    return e.tree;
}

} // namespace

std::shared_ptr<const BashSecurityParse> parseBashForSecurityCached(std::string_view command)
{
    // Follows the same steps as parseBashForSecurity but takes the tree from the slot. A change to
    // the limits or results of one must be made in the other too, or the cached and direct answers
    // would differ.
    CachedCommand& e = cachedCommand(command);
    if (e.parse)
        return e.parse;
    if (command.empty()) {
        e.parse = std::make_shared<const BashSecurityParse>(BashParseSimple{});
    } else if (utf16Length(command) > kBashSecurityMaxLength) {
        e.parse = std::make_shared<const BashSecurityParse>(BashParseUnavailable{});
    } else {
        const std::shared_ptr<const BashTree> tree = treeOf(e);
        e.parse = std::make_shared<const BashSecurityParse>(
            tree ? parseBashForSecurityFromAst(command, tree->root())
                 : BashSecurityParse{BashParseTooComplex{"Parser aborted (timeout or resource limit) — possible adversarial input",
                                                         "PARSE_ABORT"}});
    }
    return e.parse;
}

std::shared_ptr<const BashTree> parseBashSourceCached(std::string_view command)
{
    // No length limit applies here, and the result is null when parsing failed.
    return treeOf(cachedCommand(command));
}

BashSecurityParse parseBashForSecurityFromAst(std::string_view command, const TsNode& root)
{
    // The text checks read the command and the walk reads the tree, so the root must come from
    // this very text.
    if (auto refused = precheckText(command))
        return *refused;
    // Blank text holds no commands and counts as an empty success, not as a refusal.
    if (command.find_first_not_of(" \t\n") == std::string_view::npos)
        return BashParseSimple{};
    std::vector<BashSimpleCommand> commands;
    try {
        // Must come before the walk, which takes the shape of the tree for granted.
        checkTree(root, true);
        Walker walker(commands);
        Scope scope;
        walker.collectCommands(root, scope);
    } catch (const Refusal& r) {
        // Commands gathered before the refusal are dropped, so a caller does not get a partial
        // list.
        return r.result;
    } catch (const std::exception&) {
        // Refusal is not derived from std::exception, so this catch sees only other failures, such
        // as memory running out, and reports them as an aborted parse.
        return BashParseTooComplex{"Parser aborted (timeout or resource limit) — possible adversarial input", "PARSE_ABORT"};
    }
    return BashParseSimple{std::move(commands)};
}

} // namespace tallisk
