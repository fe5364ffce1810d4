/*
 * Turns bash source text into a tree of typed nodes with byte ranges, by recursive descent over a
 * hand-written lexer. parseBashSource gives the tree its own copy of the text, runs one Parser
 * over it and returns a finished tree or null. The parsing methods share one cursor, pos_: they
 * read a token, and move the cursor back when it belongs to someone else. A heredoc operator puts
 * a record in heredocs_, and the bodies are read once the operator's line is done, after which the
 * queue has to be emptied. Limits on nodes, time and depth raise ParseAbort, which drops the whole
 * parse.
 */
#include "utils/bash/bash_parser.h"

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tallisk {

namespace {

using Kids = std::vector<TsNode*>;

// Raised to unwind the whole parse; parseBashSource turns it into no tree.
struct ParseAbort {};

// Kinds of token. The spelling of an operator is found in Token::text, and reserved words such as
// "if" arrive as word and are told apart by their text. A number is an optional minus and digits,
// but digits glued to < or > stay a word.
enum class Tok {
    word,
    number,
    op,
    newline,
    comment,
    eof,
    squote,
    dquote,
    ansiC,
    dollar,
    dollarParen,
    dollarDparen,
    dollarBrace,
    backtick,
    ltParen,
    gtParen,
};

// One lexed piece, [start, end) in bytes, with text viewing the same range. Double quotes,
// backticks and the $( family cover their opener alone, and the parser reads the rest, while
// squote and ansiC run through their closing quote. At the end of the source the token is empty.
struct Token {
    Tok type = Tok::eof;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view text;
};

// Decides how a bare name in arithmetic is labelled: variable_name in varMode, word in the other
// two. Besides that, assignMode reads "i = 0" as a variable_assignment, for the clauses of a
// C-style for, and varMode alone splits "-5" into a unary minus and a number.
enum class ArithMode { varMode, wordMode, assignMode };

// A heredoc whose operator has been read. parseHeredoc fills the first three fields and
// scanHeredocBodies the offsets: the body is [bodyStart, bodyEnd) and the terminator [delimStart,
// delimEnd), without the tabs that <<- allows before it.
struct HeredocPending {
    std::string delimiter;
    bool stripTabs = false;
    bool quoted = false;
    std::size_t bodyStart = 0;
    std::size_t bodyEnd = 0;
    std::size_t delimStart = 0;
    std::size_t delimEnd = 0;
};

// What at() gives past the end of the source. Bytes go through unsigned char, so they are 0 to 255
// and cannot be mistaken for it.
constexpr int kEnd = -1;

bool isDigitC(int c) { return c >= '0' && c <= '9'; }
bool isAlphaC(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentStart(int c) { return isAlphaC(c) || c == '_'; }
bool isIdentChar(int c) { return isIdentStart(c) || isDigitC(c); }
// The underscore is both a special parameter and an identifier start, so the order of tests at the
// caller decides: "$_" with no identifier character after it becomes special_variable_name, while
// "${_}" meets the identifier test first and becomes variable_name.
bool isSpecialParam(int c)
{
    return c == '?' || c == '$' || c == '@' || c == '*' || c == '#' || c == '-' || c == '!'
        || c == '_';
}
// The bytes that let a word token of nextToken run on. Non-ASCII bytes are not among them, so
// there such a character is a token of its own; parseBareWord has a looser rule and keeps it
// inside the word.
bool isWordChar(int c)
{
    if (c < 0)
        return false;
    if (isIdentChar(c))
        return true;
    switch (c) {
    case '/': case '.': case '-': case '+': case ':': case '@': case '%': case ',': case '~':
    case '^': case '?': case '*': case '!': case '=': case '[': case ']':
        return true;
    default:
        return false;
    }
}
bool isBlankC(int c) { return c == ' ' || c == '\t'; }

// ^-?\d+$
bool looksNumber(std::string_view t)
{
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-')
        ++i;
    // Neither the empty text nor a lone "-" is a number.
    if (i == t.size())
        return false;
    for (; i < t.size(); ++i)
        if (!isDigitC(static_cast<unsigned char>(t[i])))
            return false;
    return true;
}


// Serves for one parseProgram call on one tree. Nodes and child arrays live in memory taken from
// the tree, and their texts are views of the source the tree holds, so none of them may be used
// after the tree is gone. A null result mostly means that nothing fitting stood at the cursor;
// parseBacktick is an exception, as it can consume text and still return null.
class Parser {
public:
    Parser(BashTree& tree)
        : tree_(tree), src_(tree.source()), n_(src_.size()), started_(std::chrono::steady_clock::now())
    {
    }

    TsNode* parseProgram();

private:
    // ----- characters and positions -----
    int at(std::size_t k = 0) const
    {
        const std::size_t p = pos_ + k;
        return p < n_ ? static_cast<unsigned char>(src_[p]) : kEnd;
    }
    // The comparison is clipped at the end of the source: with one "<" left, a test for "<<"
    // compares "<" with "<<" and is false.
    bool startsWith(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }
    bool atEnd() const { return pos_ >= n_; }

    // ----- nodes -----
    void checkBudget()
    {
        // Runs once for each node, since mk is the one place that makes them. The clock is read at
        // nodes 128, 256, 384 and so on, which keeps the time check cheap, while the node limit
        // holds exactly.
        ++nodeCount_;
        if (nodeCount_ > kBashMaxNodes)
            throw ParseAbort{};
        if (nodeCount_ % 128 == 0) {
            const auto elapsed = std::chrono::steady_clock::now() - started_;
            if (elapsed > std::chrono::milliseconds(kBashMaxMillis))
                throw ParseAbort{};
        }
    }

    // Makes a node over [start, end). A reversed range or an end beyond the source aborts the
    // parse, so the text view below is in bounds; callers rely on this where their own offsets may
    // not fit. The kids are copied, so a temporary vector will do, and callers pass a literal or a
    // slice of the source as kind.
    TsNode* mk(std::string_view kind, std::size_t start, std::size_t end, const Kids& kids = {})
    {
        checkBudget();
        if (end < start || end > n_)
            throw ParseAbort{};
        auto* node = static_cast<TsNode*>(tree_.allocate(sizeof(TsNode)));
        new (node) TsNode{kind, src_.substr(start, end - start), start, end, {}};
        if (!kids.empty())
            node->children = copyKids(kids);
        return node;
    }
    // Child arrays have a fixed size once made. To add children later, as attachHeredocBody does,
    // build a new list and have it copied again. Copying bytes is enough because the elements are
    // plain pointers.
    std::span<TsNode* const> copyKids(const Kids& kids)
    {
        auto** arr = static_cast<TsNode**>(tree_.allocate(sizeof(TsNode*) * kids.size()));
        std::memcpy(arr, kids.data(), sizeof(TsNode*) * kids.size());
        return {arr, kids.size()};
    }
    // Spans from the first child's start to the last child's end.
    TsNode* mkSpan(std::string_view kind, const Kids& kids)
    {
        // The list must not be empty, as both ends are read unchecked, and its first and last
        // child must be in source order, or mk meets a reversed range and aborts.
        return mk(kind, kids.front()->startByte, kids.back()->endByte, kids);
    }
    TsNode* leaf(const Token& t) { return mk(t.text, t.start, t.end); }
    TsNode* leaf(std::string_view kind, const Token& t) { return mk(kind, t.start, t.end); }
    // A leaf over the next `len` characters, consuming them.
    TsNode* take(std::string_view kind, std::size_t len)
    {
        const std::size_t s = pos_;
        pos_ += len;
        return mk(kind, s, pos_);
    }
    // The consumed text is also the node's type, so an operator can be tested by its spelling:
    // takeOwn(2) on "!=" gives a node of type "!=".
    TsNode* takeOwn(std::size_t len) { return take(src_.substr(pos_, len), len); }
    // An empty node at the cursor for a closing bracket or quote that the text lacks. It consumes
    // nothing, and the parent still gets a closing child.
    TsNode* closer(std::string_view kind) { return mk(kind, pos_, pos_); }

    // Counts nested parsing calls for as long as its scope lasts, so that deep nesting ends in
    // ParseAbort before it can exhaust the call stack. When the constructor throws, the destructor
    // does not run and depth_ stays one too high; that is harmless because the abort ends this
    // parser's work. Recursive methods added here need a guard of their own unless each cycle
    // passes through a guarded one.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p)
        {
            if (++p_.depth_ > kBashMaxDepth)
                throw ParseAbort{};
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    // ----- lexer -----
    void skipBlanks();
    Token nextToken(bool cmdMode);
    Token peekToken(bool cmdMode)
    {
        const std::size_t save = pos_;
        Token t = nextToken(cmdMode);
        pos_ = save;
        return t;
    }
    std::size_t digitRunEnd(std::size_t p) const
    {
        while (p < n_ && isDigitC(static_cast<unsigned char>(src_[p])))
            ++p;
        return p;
    }
    // Digits count as a file descriptor only when they touch the operator: "2>f" does, "2 >f" has
    // an ordinary word 2 before the redirect.
    bool digitsBeforeRedirect() const
    {
        if (!isDigitC(at()))
            return false;
        const std::size_t e = digitRunEnd(pos_);
        return e < n_ && (src_[e] == '>' || src_[e] == '<');
    }
    // Length of the character at p, judged by its first byte and cut short where a continuation
    // byte is missing or the source ends. Broken text therefore still moves on by at least one
    // byte and not past the end: E2 82 followed by a space gives 2, not 3. p must lie inside the
    // source.
    std::size_t utf8Length(std::size_t p) const
    {
        const unsigned char c = static_cast<unsigned char>(src_[p]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::size_t i = 1;
        while (i < len && p + i < n_ && (static_cast<unsigned char>(src_[p + i]) & 0xC0) == 0x80)
            ++i;
        return i;
    }
    // Lines holding only blanks go too, because nextToken skips blanks before it looks. A comment
    // is not a newline and stops the loop, with the cursor put back before the blanks in front of
    // it.
    void skipNewlines()
    {
        for (;;) {
            const std::size_t save = pos_;
            if (nextToken(true).type != Tok::newline) {
                pos_ = save;
                return;
            }
        }
    }

    // ----- statements -----
    Kids parseStatements(std::string_view closerText = {});
    TsNode* parseAndOr();
    TsNode* parsePipeline();
    TsNode* parseCommand();
    TsNode* parseTestCommand(const Token& opener);
    TsNode* parseParenGroup(const Token& open, std::string_view closeText, std::string_view kind);

    // ----- simple commands and words -----
    TsNode* parseSimpleCommand();
    TsNode* tryParseAssignment();
    TsNode* parseSubscriptIndex(std::size_t start, std::size_t end);
    Kids parsePiecesIn(std::size_t start, std::size_t end, std::string_view literalKind);
    TsNode* parseUnset(const Token& keyword);
    TsNode* parseWord();
    TsNode* parseBareWord();
    TsNode* tryParseBraceExpr();
    bool tryParseBraceLikeCat(Kids& parts);
    TsNode* parseArgumentSubshell();

    // ----- redirects and heredocs -----
    TsNode* tryParseRedirect(bool manyDestinations = false);
    bool isRedirectLiteralStart() const;
    TsNode* parseHeredoc(TsNode* fd, TsNode* op);
    void scanHeredocBodies(bool afterNewline);
    Kids parseHeredocBodyContent(std::size_t start, std::size_t end);
    TsNode* maybeRedirect(TsNode* node, bool allowHerestring);
    void attachHeredocBody(TsNode* heredoc);
    TsNode* restOfLineError();

    // ----- expansions -----
    TsNode* parseDollarLike();
    Kids parseExpansionBody();
    TsNode* parseExpansionRest(bool wordMode, bool regexMode, bool stopAtSlash);
    Kids parseExpansionRegexSegmented();
    void skipBalancedGroup();
    TsNode* parseDoubleQuoted();
    TsNode* parseBacktick();
    TsNode* parseProcessSub();
    TsNode* rawStringHere();

    // ----- arithmetic -----
    bool isArithStop(std::string_view stop) const;
    Kids parseArithCommaList(std::string_view stop, ArithMode mode);
    TsNode* parseArithTernary(std::string_view stop, ArithMode mode);
    TsNode* parseArithBinary(std::string_view stop, int minLevel, ArithMode mode);
    TsNode* parseArithUnary(std::string_view stop, ArithMode mode);
    TsNode* parseArithPostfix(std::string_view stop, ArithMode mode);
    TsNode* parseArithPrimary(std::string_view stop, ArithMode mode);
    TsNode* parseSubscriptIndexInline();
    std::string_view scanArithOp() const;

    // ----- compound commands -----
    void consumeKeyword(std::string_view keyword, Kids& kids);
    TsNode* parseDoGroup();
    TsNode* parseWhile(const Token& keyword);
    TsNode* parseIf(const Token& keyword);
    TsNode* parseFor(const Token& keyword);
    TsNode* parseCase(const Token& keyword);
    TsNode* parseCaseItem();
    Kids parseCasePattern();
    Kids parseCasePatternSegmented();
    TsNode* parseFunction(const Token& keyword);
    TsNode* parseDeclaration(const Token& keyword);
    void readForSeparator(Kids& kids);

    // ----- tests -----
    TsNode* parseTestOr(std::string_view close);
    TsNode* parseTestAnd(std::string_view close);
    TsNode* parseTestUnary(std::string_view close);
    TsNode* parseTestBinary(std::string_view close);
    TsNode* parseSingleBracketCompare(std::string_view close);
    TsNode* parseSingleBracketChain(std::string_view close);
    TsNode* parseTestNegatablePrimary(std::string_view close);
    TsNode* parseTestPrimary(std::string_view close);
    Kids parseTestExtglobRhs();
    TsNode* parseTestRegexRhs();
    TsNode* testOperatorHere();
    bool blanksThenTestEnd(std::size_t p) const;

    BashTree& tree_;
    std::string_view src_;
    std::size_t n_;
    std::size_t pos_ = 0;
    // Records wait here in source order, the order in which bash reads the bodies. Once an
    // operator has been queued, finding this empty means that a nested command on the same line
    // has read the bodies and the cursor is already past them; parseHeredoc and parseSimpleCommand
    // then stop reading the line.
    std::vector<HeredocPending> heredocs_;
    std::size_t nodeCount_ = 0;
    std::chrono::steady_clock::time_point started_;
    // Above zero while the inside of backticks is read. parseStatements and parseWord then take a
    // backtick as the end of that substitution and not as the start of another.
    int backtickDepth_ = 0;
    // Set while the inside of [ ] is read a second time as a command. It makes "]" end the
    // arguments and the destinations of a redirect, where it would otherwise be an ordinary word.
    bool inSingleBracket_ = false;
    int depth_ = 0;
};

// =====================================================================================
// Lexer

void Parser::skipBlanks()
{
    while (pos_ < n_) {
        const int c = at();
        if (c == ' ' || c == '\t' || c == '\r') {
            ++pos_;
        } else if (c == '\\') {
            // A line continuation, with LF or CRLF, counts as blank space between tokens. A
            // backslash before other text belongs to the coming word and stops the skipping.
            const int c1 = at(1);
            if (c1 == '\n' || c1 == ' ' || c1 == '\t')
                pos_ += 2;
            else if (c1 == '\r' && at(2) == '\n')
                pos_ += 3;
            else
                return;
        } else {
            return;
        }
    }
}

// Reads the token after any blanks and leaves the cursor at its end. cmdMode is for places where a
// command may begin: there "[[", "[", "{", "}" and "!" can be operators, elsewhere they are word
// text. Peeking at the same place with the other mode can thus give another token, so a caller
// must read with the mode it peeked with.
Token Parser::nextToken(bool cmdMode)
{
    skipBlanks();
    const std::size_t start = pos_;
    auto make = [&](Tok type, std::size_t len) {
        pos_ = start + len;
        return Token{type, start, pos_, src_.substr(start, len)};
    };
    if (atEnd())
        return Token{Tok::eof, start, start, {}};
    const int c = at();
    if (c == '\n')
        return make(Tok::newline, 1);
    if (c == '#') {
        std::size_t e = start;
        while (e < n_ && src_[e] != '\n')
            ++e;
        return make(Tok::comment, e - start);
    }
    // The first match wins, so an operator has to stand before its own prefixes: "<<<" and "<<-"
    // before "<<", ";;&" before ";;", "&>>" before "&>", ">&-" before ">&". With "<<" first, a
    // here-string would be read as a heredoc.
    static constexpr std::string_view kOps[] = {"&&", "||", "|&", ";;&", ";;", ";&", ">>", ">&-",
        ">&", ">|", "&>>", "&>", "<<<", "<<-", "<<", "<&-", "<&", "<(", ">(", "((", "))"};
    for (std::string_view op : kOps) {
        if (startsWith(op)) {
            if (op == "<(")
                return make(Tok::ltParen, 2);
            if (op == ">(")
                return make(Tok::gtParen, 2);
            return make(Tok::op, op.size());
        }
    }
    if (c == '|' || c == '&' || c == ';' || c == '>' || c == '<' || c == '(' || c == ')')
        return make(Tok::op, 1);
    if (cmdMode) {
        if (startsWith("[["))
            return make(Tok::op, 2);
        if (c == '[')
            return make(Tok::op, 1);
        // A brace opens a group only with a blank or newline after it, as in bash: "{ a; }" is a
        // group, "{a,b}" a word.
        if (c == '{' && (at(1) == ' ' || at(1) == '\t' || at(1) == '\n'))
            return make(Tok::op, 1);
        if (c == '}')
            return make(Tok::op, 1);
        // Likewise "!" negates a command only when a blank follows; "!x" is a word.
        if (c == '!' && isBlankC(at(1)))
            return make(Tok::op, 1);
    }
    if (c == '"')
        return make(Tok::dquote, 1);
    if (c == '\'') {
        std::size_t e = start + 1;
        // There are no escapes inside single quotes, so the next quote ends the string. Without
        // one the token runs to the end of the source.
        while (e < n_ && src_[e] != '\'')
            ++e;
        if (e < n_)
            ++e;
        return make(Tok::squote, e - start);
    }
    if (c == '$') {
        if (startsWith("$(("))
            return make(Tok::dollarDparen, 3);
        if (startsWith("$("))
            return make(Tok::dollarParen, 2);
        if (startsWith("${"))
            return make(Tok::dollarBrace, 2);
        if (startsWith("$'")) {
            std::size_t e = start + 2;
            while (e < n_ && src_[e] != '\'')
                e += src_[e] == '\\' ? 2 : 1;
            // The steps of two can carry e one past the end when the source stops after a
            // backslash. This brings it back to n_, or includes the closing quote if there is one.
            e = e < n_ ? e + 1 : n_;
            return make(Tok::ansiC, e - start);
        }
        return make(Tok::dollar, 1);
    }
    if (c == '`')
        return make(Tok::backtick, 1);
    if (isDigitC(c)) {
        const std::size_t e = digitRunEnd(start);
        if (e < n_ && (src_[e] == '>' || src_[e] == '<'))
            return make(Tok::word, e - start);
    }
    if (isWordChar(c) || c == '\\' || c == '{' || c == '}') {
        std::size_t e = start;
        while (e < n_) {
            const int d = static_cast<unsigned char>(src_[e]);
            // A backslash takes the next byte along, so "a\;b" is one token. As the very last byte
            // of the source it ends the word.
            if (d == '\\') {
                if (e + 1 >= n_)
                    break;
                e += 2;
            } else if (isWordChar(d) || d == '{' || d == '}') {
                ++e;
            } else {
                break;
            }
        }
        // Reached when the word would begin with a backslash that is the last byte. The token
        // still gets length 1, so a caller that consumes it moves on.
        if (e == start)
            return make(Tok::word, 1);
        Token t = make(Tok::word, e - start);
        if (looksNumber(t.text))
            t.type = Tok::number;
        return t;
    }
    // Characters that no rule above claims, non-ASCII ones among them, are taken whole so that a
    // token does not split a character.
    return make(Tok::word, utf8Length(start));
}

// =====================================================================================
// Program and statements

TsNode* Parser::parseProgram()
{
    skipNewlines();
    skipBlanks();
    const std::size_t programStart = pos_;
    Kids kids;
    while (pos_ < n_) {
        const std::size_t save = pos_;
        Token t = nextToken(true);
        if (t.type == Tok::eof)
            break;
        if (t.type == Tok::newline) {
            // Bodies still queued when the operator's line ends must be stepped over here, or
            // their lines would be parsed as commands.
            if (!heredocs_.empty()) {
                scanHeredocBodies(true);
                heredocs_.clear();
            }
            continue;
        }
        if (t.type == Tok::comment) {
            kids.push_back(leaf("comment", t));
            continue;
        }
        pos_ = save;
        Kids stmts = parseStatements();
        if (!stmts.empty()) {
            kids.insert(kids.end(), stmts.begin(), stmts.end());
            continue;
        }
        // No statement starts here. One token is consumed and kept as an ERROR node so that
        // parsing goes on behind it; a ";;" that follows other nodes is dropped without one. An
        // empty token would bring the loop back to the same place, so it ends the loop.
        t = nextToken(true);
        if (t.type == Tok::eof)
            break;
        if (t.type == Tok::op && t.text == ";;" && !kids.empty())
            continue;
        if (t.end == t.start)
            break;
        kids.push_back(leaf("ERROR", t));
    }
    if (kids.empty())
        return mk("program", programStart, programStart);
    // The program runs to the end of the source, trailing blanks and newlines included, not just
    // to its last child.
    return mk("program", programStart, n_, kids);
}

// Reads statements until the end of the source or a token that belongs to an enclosing construct,
// and leaves that token for the caller to check. closerText adds an operator to the fixed list of
// stops. The result holds statements, comments and the separators ";" and "&" in source order, so
// callers must not take each element for a command; newlines leave no node.
Kids Parser::parseStatements(std::string_view closerText)
{
    DepthGuard guard(*this);
    Kids out;
    for (;;) {
        skipBlanks();
        const std::size_t save = pos_;
        Token t = nextToken(true);
        if (t.type == Tok::eof)
            break;
        if (t.type == Tok::newline) {
            // A heredoc that stands before the command word is not attached to a statement and is
            // still queued at this point. Its body is stepped over and gets no node.
            if (!heredocs_.empty()) {
                scanHeredocBodies(true);
                heredocs_.clear();
            }
            continue;
        }
        if (t.type == Tok::comment) {
            out.push_back(leaf("comment", t));
            continue;
        }
        // Reserved words end the list only where a statement could begin, since that is where this
        // token is read: in "echo done" the word is an argument and parseSimpleCommand has already
        // taken it. The closing operators stop a list at each level, so in "( { a )" the unclosed
        // brace does not swallow the parenthesis.
        if ((t.type == Tok::op
                && ((!closerText.empty() && t.text == closerText)
                    || isOneOf(t.text, {")", "}", ";;", ";&", ";;&", "))"})))
            || (t.type == Tok::backtick && backtickDepth_ > 0)
            || (t.type == Tok::word
                && isOneOf(t.text, {"then", "elif", "else", "fi", "do", "done", "esac"}))) {
            pos_ = save;
            break;
        }
        pos_ = save;
        TsNode* stmt = parseAndOr();
        // A statement that consumed nothing would come up again at the same place without end.
        if (!stmt || pos_ == save) {
            pos_ = save;
            break;
        }
        out.push_back(stmt);
        skipBlanks();
        const std::size_t afterStmt = pos_;
        t = nextToken(true);
        if (t.type == Tok::op && (t.text == ";" || t.text == "&")) {
            out.push_back(leaf(t));
        } else if (t.type == Tok::newline) {
            if (!heredocs_.empty()) {
                scanHeredocBodies(true);
                heredocs_.clear();
            }
        } else {
            // Not a separator. The next round looks at the same token again and decides whether it
            // closes the list.
            pos_ = afterStmt;
        }
    }
    return out;
}

// "&&" and "||" have equal rank and group from the left: "a && b || c" gives list(list(a && b) ||
// c).
TsNode* Parser::parseAndOr()
{
    TsNode* left = parsePipeline();
    if (!left)
        return nullptr;
    for (;;) {
        const std::size_t save = pos_;
        Token t = nextToken(true);
        if (t.type != Tok::op || (t.text != "&&" && t.text != "||")) {
            pos_ = save;
            return left;
        }
        TsNode* op = leaf(t);
        skipNewlines();
        TsNode* right = parsePipeline();
        // An operator with nothing after it is kept, as a list of two children, so readers of the
        // tree cannot count on three.
        if (!right)
            return mk("list", left->startByte, op->endByte, {left, op});
        // The redirect belongs to the last command in bash, but this tree puts it around the whole
        // list: "a && b > f" becomes redirected_statement(list(a && b), > f). The first child is
        // the command that was redirected and the others are its redirects, which is why the
        // children are split after index 0.
        if (right->type == "redirected_statement" && right->children.size() >= 2) {
            TsNode* inner = mkSpan("list", {left, op, right->children[0]});
            Kids kids{inner};
            kids.insert(kids.end(), right->children.begin() + 1, right->children.end());
            left = mk("redirected_statement", inner->startByte, right->endByte, kids);
        } else {
            left = mkSpan("list", {left, op, right});
        }
    }
}

TsNode* Parser::parsePipeline()
{
    TsNode* first = parseCommand();
    if (!first)
        return nullptr;
    Kids items{first};
    for (;;) {
        const std::size_t save = pos_;
        Token t = nextToken(true);
        if (t.type != Tok::op || (t.text != "|" && t.text != "|&")) {
            pos_ = save;
            break;
        }
        TsNode* op = leaf(t);
        skipNewlines();
        TsNode* cmd = parseCommand();
        if (!cmd) {
            // A trailing pipe stays in the tree as the last child, so even one command followed by
            // "|" makes a pipeline node.
            items.push_back(op);
            break;
        }
        // As with lists, the redirect moves outwards, around all that has been read so far. "a | b
        // > f | c" first turns into redirected_statement(pipeline(a | b), > f), which then is the
        // first item of the outer pipeline with c.
        if (cmd->type == "redirected_statement" && cmd->children.size() >= 2) {
            Kids pipe = items;
            pipe.push_back(op);
            pipe.push_back(cmd->children[0]);
            TsNode* inner = mkSpan("pipeline", pipe);
            Kids kids{inner};
            kids.insert(kids.end(), cmd->children.begin() + 1, cmd->children.end());
            items = {mk("redirected_statement", inner->startByte, cmd->endByte, kids)};
        } else {
            items.push_back(op);
            items.push_back(cmd);
        }
    }
    if (items.size() == 1)
        return items.front();
    return mkSpan("pipeline", items);
}

TsNode* Parser::parseParenGroup(const Token& open, std::string_view closeText, std::string_view kind)
{
    Kids kids{leaf(open)};
    Kids body = parseStatements(closeText);
    kids.insert(kids.end(), body.begin(), body.end());
    // parseStatements has left the closer unread. It must be read in command mode, since "}" is an
    // operator only there.
    Token t = nextToken(true);
    if (t.type == Tok::op && t.text == closeText)
        kids.push_back(leaf(t));
    else
        kids.push_back(mk(closeText, open.end, open.end));
    return mkSpan(kind, kids);
}

// Chooses the reading from the first token. Reserved words are matched against the whole token and
// only as plain words, so 'if' in quotes or "iffy" is an ordinary command name. Whatever is not a
// compound command, declaration or unset goes to parseSimpleCommand, from the place where this
// method started.
TsNode* Parser::parseCommand()
{
    DepthGuard guard(*this);
    skipBlanks();
    const std::size_t save = pos_;
    Token t = nextToken(true);
    if (t.type == Tok::eof) {
        pos_ = save;
        return nullptr;
    }
    if (t.type == Tok::op) {
        if (t.text == "!") {
            TsNode* bang = leaf(t);
            TsNode* cmd = parseCommand();
            if (!cmd) {
                pos_ = save;
                return nullptr;
            }
            // The negation covers the command and the redirect stays outside: "! a > f" gives
            // redirected_statement(negated_command(! a), > f), the same nesting that lists and
            // pipelines use.
            if (cmd->type == "redirected_statement" && cmd->children.size() >= 2) {
                TsNode* neg = mkSpan("negated_command", {bang, cmd->children[0]});
                Kids kids{neg};
                kids.insert(kids.end(), cmd->children.begin() + 1, cmd->children.end());
                return mk("redirected_statement", neg->startByte, cmd->endByte, kids);
            }
            return mkSpan("negated_command", {bang, cmd});
        }
        if (t.text == "(")
            return maybeRedirect(parseParenGroup(t, ")", "subshell"), false);
        if (t.text == "{")
            return maybeRedirect(parseParenGroup(t, "}", "compound_statement"), false);
        if (t.text == "((") {
            Kids kids{leaf(t)};
            Kids exprs = parseArithCommaList("))", ArithMode::varMode);
            kids.insert(kids.end(), exprs.begin(), exprs.end());
            Token c = nextToken(true);
            if (c.text == "))")
                kids.push_back(leaf(c));
            else
                kids.push_back(mk("))", t.end, t.end));
            return mkSpan("compound_statement", kids);
        }
        if (t.text == "[" || t.text == "[[")
            return parseTestCommand(t);
    }
    if (t.type == Tok::word) {
        const std::string_view w = t.text;
        if (w == "if")
            return maybeRedirect(parseIf(t), true);
        if (w == "while" || w == "until")
            return maybeRedirect(parseWhile(t), true);
        if (w == "for" || w == "select")
            return maybeRedirect(parseFor(t), true);
        if (w == "case")
            return maybeRedirect(parseCase(t), true);
        if (w == "function")
            return parseFunction(t);
        if (isOneOf(w, {"export", "declare", "typeset", "readonly", "local"}))
            return maybeRedirect(parseDeclaration(t), false);
        if (w == "unset" || w == "unsetenv")
            return maybeRedirect(parseUnset(t), false);
    }
    pos_ = save;
    return parseSimpleCommand();
}

// Reads the inside as a test expression first. If a single-bracket test does not get as far as
// "]", the inside is read again as a command, and that result is used only when it has redirects:
// in "[ -f x 2>/dev/null ]" the expression stops before the 2, and the second reading finds the
// redirect.
TsNode* Parser::parseTestCommand(const Token& openTok)
{
    TsNode* opener = leaf(openTok);
    const std::string_view closeText = openTok.text == "[" ? "]" : "]]";
    const std::size_t afterOpen = pos_;
    TsNode* test = parseTestOr(closeText);
    const std::size_t afterTest = pos_;
    skipBlanks();
    if (openTok.text == "[" && at() != ']') {
        pos_ = afterOpen;
        // The former value is put back instead of false, since a test inside a substitution may
        // itself stand inside another [ ].
        const bool saved = inSingleBracket_;
        inSingleBracket_ = true;
        TsNode* cmd = parseCommand();
        inSingleBracket_ = saved;
        if (cmd && cmd->type == "redirected_statement") {
            test = cmd;
        } else {
            // Reading the expression again from the same place gives the same nodes.
            pos_ = afterTest;
        }
        skipBlanks();
    }
    Token c = nextToken(false);
    TsNode* closeNode = c.text == closeText ? leaf(c) : mk(closeText, opener->endByte, opener->endByte);
    Kids kids{opener};
    if (test)
        kids.push_back(test);
    kids.push_back(closeNode);
    return mkSpan("test_command", kids);
}

// =====================================================================================
// Simple commands, assignments and words

TsNode* Parser::parseSimpleCommand()
{
    // Assignments and redirects may come in any order before the command word. They are collected
    // in two lists, because the shape of the result depends on which of them were found.
    const std::size_t cmdStart = pos_;
    Kids assigns;
    Kids leading;
    for (;;) {
        skipBlanks();
        if (TsNode* a = tryParseAssignment()) {
            assigns.push_back(a);
            continue;
        }
        if (TsNode* r = tryParseRedirect()) {
            leading.push_back(r);
            continue;
        }
        break;
    }
    skipBlanks();
    {
        const Token t = peekToken(true);
        // Tests whether no command word follows. "{", "[" and "[[" are operators to the lexer in
        // this mode but can still be the word after an assignment, as in "A=1 [ x ]", so they are
        // let through.
        const bool noName = t.type == Tok::eof || t.type == Tok::newline || t.type == Tok::comment
            || (t.type == Tok::op && !isOneOf(t.text, {"{", "[", "[["}))
            || (t.type == Tok::word
                && isOneOf(t.text, {"if", "then", "elif", "else", "fi", "while", "until", "for",
                                       "do", "done", "case", "esac", "function", "select"}));
        if (noName) {
            // Without a command word the result depends on what was read: one assignment stands
            // for itself, several make variable_assignments, redirects alone make a
            // redirected_statement, and a mix makes a command. A command node may therefore have
            // no command_name child.
            if (assigns.size() == 1 && leading.empty())
                return assigns.front();
            if (assigns.empty() && !leading.empty())
                return mkSpan("redirected_statement", leading);
            if (assigns.size() >= 2 && leading.empty())
                return mkSpan("variable_assignments", assigns);
            if (assigns.empty() && leading.empty())
                return nullptr;
            Kids kids = assigns;
            kids.insert(kids.end(), leading.begin(), leading.end());
            return mk("command", cmdStart, kids.back()->endByte, kids);
        }
    }
    // name () body. When it is not one, the word read is the command name: reading it again
    // would give the same node, and nested substitutions in command names would cost twice the
    // work per level.
    TsNode* nameWord = parseWord();
    {
        const std::size_t afterWord = pos_;
        TsNode* w = nameWord;
        if (w && w->type == "word") {
            skipBlanks();
            if (at() == '(' && at(1) == ')') {
                TsNode* open = leaf(nextToken(true));
                TsNode* close = leaf(nextToken(true));
                skipBlanks();
                skipNewlines();
                if (TsNode* body = parseCommand()) {
                    Kids kids{w, open, close};
                    // A redirect after the body, as in "f() { a; } > f", would wrap the group.
                    // Here the wrapper is taken off, so the group and its redirects are direct
                    // children of the definition. parseFunction does the same.
                    if (body->type == "redirected_statement" && body->children.size() >= 2
                        && body->children[0]->type == "compound_statement")
                        kids.insert(kids.end(), body->children.begin(), body->children.end());
                    else
                        kids.push_back(body);
                    return mkSpan("function_definition", kids);
                }
            }
        }
        // It was no definition, so whatever was read after the name is undone and the arguments
        // are read from there.
        pos_ = afterWord;
    }
    if (!nameWord)
        return assigns.size() == 1 ? assigns.front() : nullptr;
    TsNode* name = mkSpan("command_name", {nameWord});
    Kids args;
    Kids trailing;
    TsNode* heredoc = nullptr;
    for (;;) {
        skipBlanks();
        if (TsNode* r = tryParseRedirect(true)) {
            // The first heredoc is set aside because its body must be attached before the
            // statement can be built. Here-strings stay among the arguments, so a command whose
            // one redirect is a here-string is a plain command node without a redirected_statement
            // around it.
            if (r->type == "heredoc_redirect" && !heredoc)
                heredoc = r;
            else if (r->type == "herestring_redirect")
                args.push_back(r);
            else
                trailing.push_back(r);
            // A command on the heredoc's line may have read the bodies already; what follows
            // them is the next statement, not more arguments.
            if (r->type == "heredoc_redirect" && heredocs_.empty())
                break;
            continue;
        }
        // A file redirect has already taken the words after it as its destinations, so what is
        // left is not an argument.
        if (!trailing.empty())
            break;
        if (inSingleBracket_ && at() == ']')
            break;
        const Token t = peekToken(false);
        if (t.type == Tok::eof || t.type == Tok::newline || t.type == Tok::comment
            || (t.type == Tok::op
                && isOneOf(t.text, {"|", "|&", "&&", "||", ";", ";;", ";&", ";;&", "&", ")", "))"})))
            break;
        const std::size_t before = pos_;
        TsNode* w = parseWord();
        if (!w) {
            if (at() == '(') {
                args.push_back(parseArgumentSubshell());
                continue;
            }
            break;
        }
        // A lone "=" or a word glued to "(" does not fit as an argument. It is kept inside an
        // ERROR node and the reading goes on, so the rest of the command is still in the tree.
        if ((w->type == "word" && w->text == "=")
            || ((w->type == "word" || w->type == "concatenation") && at() == '('))
            w = mkSpan("ERROR", {w});
        args.push_back(w);
        if (pos_ == before)
            break;
    }
    // The children come in groups: assignments, redirects before the name, the name, then the
    // arguments. Look for the name by its type and not at a fixed index.
    Kids kids = assigns;
    kids.insert(kids.end(), leading.begin(), leading.end());
    kids.push_back(name);
    kids.insert(kids.end(), args.begin(), args.end());
    TsNode* command = mkSpan("command", kids);
    if (!heredoc) {
        if (trailing.empty())
            return command;
        Kids r{command};
        r.insert(r.end(), trailing.begin(), trailing.end());
        return mkSpan("redirected_statement", r);
    }
    // Must come before the statement is built: it moves the end of the heredoc node to the end of
    // the terminator, and the statement's end is taken from there.
    attachHeredocBody(heredoc);
    Kids r{command};
    r.insert(r.end(), leading.begin(), leading.end());
    r.push_back(heredoc);
    r.insert(r.end(), trailing.begin(), trailing.end());
    return mk("redirected_statement", command->startByte, heredoc->endByte, r);
}

// Parentheses among the arguments, as in "a b (c)", become a subshell node, so that the commands
// inside them show up in the tree and not just as text.
TsNode* Parser::parseArgumentSubshell()
{
    const Token open = nextToken(true);
    Kids kids{leaf(open)};
    Kids body = parseStatements(")");
    kids.insert(kids.end(), body.begin(), body.end());
    const Token c = nextToken(true);
    if (c.type == Tok::op && c.text == ")")
        kids.push_back(leaf(c));
    else
        kids.push_back(mk(")", open.end, open.end));
    return mkSpan("subshell", kids);
}

// Reads NAME=value, NAME+=value or NAME[index]=value. Nodes are made only after the operator has
// been found, so a failed try costs no node budget, and it puts the cursor back to where it was
// before the blanks.
TsNode* Parser::tryParseAssignment()
{
    const std::size_t save = pos_;
    skipBlanks();
    const std::size_t start = pos_;
    if (!isIdentStart(at())) {
        pos_ = save;
        return nullptr;
    }
    while (isIdentChar(at()))
        ++pos_;
    const std::size_t nameEnd = pos_;
    std::size_t subEnd = 0;
    if (at() == '[') {
        int depth = 0;
        // Finds the end of the subscript by counting brackets, so that "a[b[1]]=x" gets the index
        // "b[1]". If the brackets do not close, the scan reaches the end of the source, finds no
        // operator there and the try fails.
        while (pos_ < n_) {
            const char c = src_[pos_++];
            if (c == '[') {
                ++depth;
            } else if (c == ']') {
                if (--depth == 0)
                    break;
            }
        }
        subEnd = pos_;
    }
    std::size_t opLen = 0;
    // "a==b" is a word and not an assignment of "=b".
    if (at() == '=' && at(1) != '=')
        opLen = 1;
    else if (at() == '+' && at(1) == '=')
        opLen = 2;
    if (opLen == 0 || (subEnd != 0 && src_[subEnd - 1] != ']')) {
        pos_ = save;
        return nullptr;
    }
    TsNode* target = mk("variable_name", start, nameEnd);
    if (subEnd != 0) {
        TsNode* open = mk("[", nameEnd, nameEnd + 1);
        TsNode* index = parseSubscriptIndex(nameEnd + 1, subEnd - 1);
        TsNode* close = mk("]", subEnd - 1, subEnd);
        target = mkSpan("subscript", {target, open, index, close});
    }
    TsNode* op = take(opLen == 1 ? "=" : "+=", opLen);
    Kids kids{target, op};
    // If nothing can start a value here, the node has just a name and an operator. The blank has
    // to be tested before parseWord is called, since that skips blanks itself: in "A= cmd" it
    // would take cmd as the value of A.
    const int c = at();
    if (c == '(') {
        const Token open = nextToken(true);
        Kids arr{leaf(open)};
        for (;;) {
            skipBlanks();
            if (at() == ')')
                break;
            TsNode* w = parseWord();
            if (!w)
                break;
            arr.push_back(w);
        }
        const Token close = nextToken(true);
        if (close.text == ")")
            arr.push_back(leaf(close));
        else
            arr.push_back(mk(")", open.end, open.end));
        kids.push_back(mkSpan("array", arr));
    } else if (!(c == kEnd || c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|'
                   || c == ')' || c == '}')) {
        if (TsNode* v = parseWord())
            kids.push_back(v);
    }
    return mkSpan("variable_assignment", kids);
}

// Labels an index whose bounds the caller has already found, and leaves the cursor alone. "12"
// gives a number, "$i" and "$#" a simple_expansion, and text with other expansions or strings the
// nodes of those. Anything else, the empty index included, is one word.
TsNode* Parser::parseSubscriptIndex(std::size_t start, std::size_t end)
{
    const std::string_view t = src_.substr(start, end - start);
    bool allDigits = !t.empty();
    for (char c : t)
        allDigits = allDigits && isDigitC(static_cast<unsigned char>(c));
    if (allDigits)
        return mk("number", start, end);
    if (t.size() >= 2 && t[0] == '$' && isIdentStart(static_cast<unsigned char>(t[1]))) {
        bool ident = true;
        for (std::size_t i = 2; i < t.size(); ++i)
            ident = ident && isIdentChar(static_cast<unsigned char>(t[i]));
        if (ident)
            return mkSpan("simple_expansion", {mk("$", start, start + 1), mk("variable_name", start + 1, end)});
    }
    if (t.size() == 2 && t[0] == '$' && isSpecialParam(static_cast<unsigned char>(t[1])))
        return mkSpan("simple_expansion",
            {mk("$", start, start + 1), mk("special_variable_name", start + 1, end)});
    // bash runs the substitutions of an index; they must be nodes of their own.
    if (t.find_first_of("$`\"") != std::string_view::npos) {
        Kids pieces = parsePiecesIn(start, end, "word");
        if (pieces.size() == 1)
            return pieces.front();
        if (!pieces.empty())
            return mkSpan("concatenation", pieces);
    }
    return mk("word", start, end);
}

// Literal runs and the expansions, substitutions and strings between start and end; a piece that
// would reach past end makes the whole range one literal.
Kids Parser::parsePiecesIn(std::size_t start, std::size_t end, std::string_view literalKind)
{
    // The cursor jumps to the range and is put back on both ways out, so a caller that is already
    // past the range does not lose its place.
    const std::size_t saved = pos_;
    pos_ = start;
    Kids out;
    std::size_t lit = start;
    auto flush = [&](std::size_t e) {
        if (e > lit)
            out.push_back(mk(literalKind, lit, e));
    };
    while (pos_ < end) {
        const int c = at();
        if (c == '\\') {
            pos_ += 2;
            continue;
        }
        const int c1 = at(1);
        // A "$" that starts no expansion stays in the literal run.
        const bool dollar = c == '$' && (c1 == '(' || c1 == '{' || c1 == '[' || isIdentStart(c1) || isSpecialParam(c1) || isDigitC(c1));
        if (!dollar && c != '`' && c != '"') {
            ++pos_;
            continue;
        }
        const std::size_t before = pos_;
        flush(before);
        TsNode* piece = dollar ? parseDollarLike() : c == '`' ? parseBacktick() : parseDoubleQuoted();
        // The piece readers know nothing of the end of this range. An unclosed quote, for example,
        // makes them read on beyond it, and their node would overlap text that the caller reads
        // itself.
        if (!piece || pos_ > end || pos_ == before) {
            pos_ = saved;
            return {mk(literalKind, start, end)};
        }
        out.push_back(piece);
        lit = pos_;
    }
    flush(end);
    pos_ = saved;
    return out;
}

// The first child has the type unset for "unsetenv" too; its text tells the two apart.
TsNode* Parser::parseUnset(const Token& keyword)
{
    Kids kids{leaf("unset", keyword)};
    for (;;) {
        skipBlanks();
        const int c = at();
        if (c == kEnd || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '<'
            || c == '>' || digitsBeforeRedirect())
            break;
        TsNode* w = parseWord();
        if (!w)
            break;
        // Plain operands are names of variables or functions and get the label variable_name.
        // Options such as -f stay words, and quoted or expanded operands keep the type parseWord
        // gave them.
        if (w->type == "word" && !w->text.starts_with('-'))
            w = mk("variable_name", w->startByte, w->endByte);
        kids.push_back(w);
    }
    return mkSpan("unset_command", kids);
}

// Joins adjacent parts into one word: a"b"$c gives a concatenation of word, string and
// simple_expansion, while a single part is returned as it is. Null means that no part was found.
// Leading blanks are skipped here, so a caller for which a blank matters has to look at the cursor
// first.
TsNode* Parser::parseWord()
{
    DepthGuard guard(*this);
    skipBlanks();
    Kids parts;
    for (;;) {
        const int c = at();
        if (c == kEnd || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '|' || c == '&'
            || c == ';' || c == '(' || c == ')')
            break;
        // The characters < and > end the word unless they begin a process substitution, which may
        // be a part of it.
        if ((c == '<' || c == '>') && at(1) != '(')
            break;
        const std::size_t before = pos_;
        if (c == '<' || c == '>') {
            if (TsNode* p = parseProcessSub())
                parts.push_back(p);
        } else if (c == '"') {
            parts.push_back(parseDoubleQuoted());
        } else if (c == '\'') {
            parts.push_back(leaf("raw_string", nextToken(false)));
        } else if (c == '$') {
            const int c1 = at(1);
            if (c1 == '\'') {
                parts.push_back(leaf("ansi_c_string", nextToken(false)));
            } else if (c1 == '"') {
                parts.push_back(take("$", 1));
                parts.push_back(parseDoubleQuoted());
            } else if (c1 == '`') {
                // The "$" is passed over without a node, and the next round reads the backticks.
                ++pos_;
            } else {
                parts.push_back(parseDollarLike());
            }
        } else if (c == '`') {
            // Inside backticks this one closes the substitution being read, so it is left for
            // parseBacktick.
            if (backtickDepth_ > 0)
                break;
            // Empty backticks are consumed but add no part to the word.
            if (TsNode* b = parseBacktick())
                parts.push_back(b);
        } else if (c == '{') {
            // A brace is tried as a range such as {1..3} first. If it is none, a brace before a
            // blank or separator is a word by itself, and other text is split up by
            // tryParseBraceLikeCat.
            if (TsNode* b = tryParseBraceExpr()) {
                parts.push_back(b);
            } else {
                const int c1 = at(1);
                if (c1 == ';' || c1 == '|' || c1 == '&' || c1 == '\n' || c1 == ')' || c1 == ' '
                    || c1 == '\t' || c1 == kEnd)
                    parts.push_back(take("word", 1));
                else
                    tryParseBraceLikeCat(parts);
            }
        } else if (c == '}' || c == '[' || c == ']') {
            parts.push_back(take("word", 1));
        } else {
            TsNode* w = parseBareWord();
            if (!w)
                break;
            // An arithmetic base prefix glued to an expansion: 16#${x}.
            const std::string_view t = w->text;
            if (w->type == "word" && at() == '$' && (at(1) == '{' || at(1) == '(') && t.size() >= 2
                && t.back() == '#') {
                std::string_view digits = t.substr(0, t.size() - 1);
                if (digits.starts_with('-'))
                    digits.remove_prefix(1);
                if (digits.starts_with("0x"))
                    digits.remove_prefix(2);
                bool ok = !digits.empty();
                for (char d : digits)
                    ok = ok && isDigitC(static_cast<unsigned char>(d));
                if (ok) {
                    TsNode* e = parseDollarLike();
                    // The number node spans the prefix and the expansion: for "16#${x}" it covers
                    // all of it and has the expansion as its one child.
                    w = mk("number", w->startByte, e->endByte, {e});
                }
            }
            parts.push_back(w);
        }
        if (pos_ == before)
            break;
    }
    if (parts.empty())
        return nullptr;
    if (parts.size() == 1)
        return parts.front();
    return mkSpan("concatenation", parts);
}

TsNode* Parser::parseBareWord()
{
    const std::size_t start = pos_;
    while (pos_ < n_) {
        const int c = at();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '|' || c == '&' || c == ';'
            || c == '(' || c == ')' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '$'
            || c == '`' || c == '{' || c == '}' || c == '[' || c == ']')
            break;
        if (c == '\\') {
            const int c1 = at(1);
            if (c1 == kEnd || c1 == '\n' || (c1 == '\r' && at(2) == '\n'))
                break;
            pos_ += 2;
            continue;
        }
        ++pos_;
    }
    if (pos_ == start)
        return nullptr;
    const std::string_view t = src_.substr(start, pos_ - start);
    return mk(looksNumber(t) ? "number" : "word", start, pos_);
}

// Accepts a range whose ends are both digits, or both a single identifier character that is not a
// digit: {1..10} and {a..z} pass, while {1..a}, {ab..cd} and {1..10..2} do not. A refusal puts the
// cursor back on the brace and makes no nodes, so the caller can try another reading.
TsNode* Parser::tryParseBraceExpr()
{
    const std::size_t save = pos_;
    auto run = [&]() {
        const std::size_t s = pos_;
        while (isIdentChar(at()))
            ++pos_;
        return src_.substr(s, pos_ - s);
    };
    const std::size_t openPos = pos_++;
    const std::size_t aStart = pos_;
    const std::string_view a = run();
    const std::size_t aEnd = pos_;
    if (a.empty() || !startsWith("..")) {
        pos_ = save;
        return nullptr;
    }
    pos_ += 2;
    const std::size_t bStart = pos_;
    const std::string_view b = run();
    const std::size_t bEnd = pos_;
    if (b.empty() || at() != '}') {
        pos_ = save;
        return nullptr;
    }
    auto digits = [](std::string_view s) {
        for (char c : s)
            if (!isDigitC(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    std::string_view kind;
    if (digits(a) && digits(b))
        kind = "number";
    else if (!digits(a) && !digits(b) && a.size() == 1 && b.size() == 1)
        kind = "word";
    else {
        pos_ = save;
        return nullptr;
    }
    ++pos_;
    return mk("brace_expression", openPos, pos_,
        {mk("{", openPos, openPos + 1), mk(kind, aStart, aEnd), mk("..", aEnd, aEnd + 2),
            mk(kind, bStart, bEnd), mk("}", bEnd, bEnd + 1)});
}

// Splits a brace text that is no range into words without expanding it: {a,b} gives "{", "a,b" and
// "}" as separate parts, which the caller joins in its concatenation. An unclosed brace simply has
// no last part.
bool Parser::tryParseBraceLikeCat(Kids& parts)
{
    if (at() != '{')
        return false;
    parts.push_back(take("word", 1));
    for (;;) {
        const int c = at();
        if (c == kEnd || c == '}' || c == '\n' || c == ';' || c == '|' || c == '&' || c == ' '
            || c == '\t' || c == '<' || c == '>' || c == '(' || c == ')')
            break;
        if (c == '[' || c == ']') {
            parts.push_back(take("word", 1));
            continue;
        }
        const std::size_t s = pos_;
        while (pos_ < n_) {
            const int d = at();
            if (d == '}' || d == '\n' || d == ';' || d == '|' || d == '&' || d == ' ' || d == '\t'
                || d == '<' || d == '>' || d == '(' || d == ')' || d == '[' || d == ']')
                break;
            ++pos_;
        }
        parts.push_back(mk(looksNumber(src_.substr(s, pos_ - s)) ? "number" : "word", s, pos_));
    }
    if (at() == '}')
        parts.push_back(take("word", 1));
    return true;
}

// =====================================================================================
// Redirects and heredocs

bool Parser::isRedirectLiteralStart() const
{
    // Tells whether a destination can start at the cursor. Digits that touch < or > belong to the
    // next redirect: in ">a 2>b" the 2 must not become a second destination of the first one.
    const int c = at();
    if (c == kEnd || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')')
        return false;
    if (c == '<' || c == '>')
        return at(1) == '(';
    if (isDigitC(c))
        return !digitsBeforeRedirect();
    if (c == '}')
        return false;
    if (c == ']' && inSingleBracket_)
        return false;
    return true;
}

// Reads one redirect with the descriptor before it, if there is one, or puts the cursor back and
// returns null. The type of the result says which it was: file_redirect, herestring_redirect or
// heredoc_redirect. When a descriptor is given it is the first child, so the operator is not at a
// fixed index.
TsNode* Parser::tryParseRedirect(bool manyDestinations)
{
    const std::size_t save = pos_;
    skipBlanks();
    TsNode* fd = nullptr;
    if (digitsBeforeRedirect()) {
        const std::size_t s = pos_;
        pos_ = digitRunEnd(pos_);
        fd = mk("file_descriptor", s, pos_);
    }
    const Token t = nextToken(false);
    if (t.type != Tok::op) {
        pos_ = save;
        return nullptr;
    }
    const std::string_view o = t.text;
    auto assemble = [&](std::string_view kind, TsNode* op, const Kids& rest) {
        Kids kids;
        if (fd)
            kids.push_back(fd);
        kids.push_back(op);
        kids.insert(kids.end(), rest.begin(), rest.end());
        return mkSpan(kind, kids);
    };
    if (o == "<<<") {
        TsNode* op = leaf(t);
        skipBlanks();
        Kids rest;
        if (TsNode* w = parseWord())
            rest.push_back(w);
        return assemble("herestring_redirect", op, rest);
    }
    if (o == "<&-" || o == ">&-") {
        TsNode* op = leaf(t);
        skipBlanks();
        Kids rest;
        if (isRedirectLiteralStart()) {
            const std::size_t s = pos_;
            if (TsNode* w = parseWord())
                rest.push_back(w);
            else
                pos_ = s;
        }
        return assemble("file_redirect", op, rest);
    }
    if (isOneOf(o, {">", ">>", ">&", ">|", "&>", "&>>", "<", "<&"})) {
        TsNode* op = leaf(t);
        Kids rest;
        for (;;) {
            skipBlanks();
            if (!isRedirectLiteralStart())
                break;
            // For a simple command the words after the destination go into the redirect as well:
            // in "echo a > f b" the file_redirect holds both f and b, although bash passes b to
            // echo. Readers that want all arguments of a command have to look here too.
            if (!rest.empty() && !manyDestinations)
                break;
            TsNode* d = (at() == '<' || at() == '>') ? parseProcessSub() : parseWord();
            if (!d)
                break;
            rest.push_back(d);
        }
        return assemble("file_redirect", op, rest);
    }
    if (o == "<<" || o == "<<-")
        return parseHeredoc(fd, leaf(t));
    pos_ = save;
    return nullptr;
}

// Stops before the newline, so that the search for heredoc bodies still finds the end of the
// operator's line.
TsNode* Parser::restOfLineError()
{
    const std::size_t s = pos_;
    while (pos_ < n_ && src_[pos_] != '\n')
        ++pos_;
    return mk("ERROR", s, pos_);
}

// Reads the delimiter and the rest of the operator's line, and makes that rest part of the
// redirect: in "cat <<A | grep x" the grep pipeline is a child of the heredoc_redirect. The body
// is only queued, and attachHeredocBody adds it once the line is done.
TsNode* Parser::parseHeredoc(TsNode* fd, TsNode* op)
{
    skipBlanks();
    const std::size_t delimStart = pos_;
    HeredocPending rec;
    rec.stripTabs = op->type == "<<-";
    // The delimiter is the whole word after quote removal; any quoting in it keeps the body
    // unexpanded, as in bash.
    auto endsWord = [](int d) {
        return d == kEnd || d == ' ' || d == '\t' || d == '\n' || d == '<' || d == '>' || d == '|' || d == '&'
            || d == ';' || d == '(' || d == ')';
    };
    while (!endsWord(at())) {
        const int c = at();
        if (c == '\'' || c == '"') {
            ++pos_;
            while (pos_ < n_ && src_[pos_] != c) {
                // Between double quotes a backslash is dropped only before a quote, a backslash, a
                // dollar sign or a backtick. Before another character it is part of the delimiter,
                // which the closing line then has to contain as well.
                if (c == '"' && src_[pos_] == '\\' && pos_ + 1 < n_
                    && (src_[pos_ + 1] == '"' || src_[pos_ + 1] == '\\' || src_[pos_ + 1] == '$'
                        || src_[pos_ + 1] == '`'))
                    ++pos_;
                rec.delimiter += src_[pos_++];
            }
            if (pos_ < n_)
                ++pos_;
            rec.quoted = true;
        } else if (c == '\\') {
            ++pos_;
            if (pos_ < n_ && src_[pos_] != '\n')
                rec.delimiter += src_[pos_++];
            rec.quoted = true;
        } else {
            rec.delimiter += static_cast<char>(c);
            ++pos_;
        }
    }
    Kids kids;
    if (fd)
        kids.push_back(fd);
    kids.push_back(op);
    kids.push_back(mk("heredoc_start", delimStart, pos_));
    // Queued before the rest of the line is read. If a later command on this line has a heredoc of
    // its own, all queued bodies are scanned at that point, and this one has to come first.
    heredocs_.push_back(std::move(rec));
    for (;;) {
        skipBlanks();
        const int d = at();
        if (d == kEnd || d == '\n')
            break;
        if (d == '#') {
            const std::size_t s = pos_;
            while (pos_ < n_ && src_[pos_] != '\n')
                ++pos_;
            kids.push_back(mk("comment", s, pos_));
            break;
        }
        if (d == '>' || d == '<' || isDigitC(d)) {
            const std::size_t s = pos_;
            TsNode* r = tryParseRedirect();
            // Only file redirects are kept as children. For a second heredoc, as in "cat <<A <<B",
            // the cursor goes back and the text ends in an ERROR node, but the record queued by
            // the try remains, so scanHeredocBodies still steps over the second body.
            if (r && r->type == "file_redirect") {
                kids.push_back(r);
                continue;
            }
            pos_ = s;
        }
        // This first pipe gets no node. The command before it is the one that owns the heredoc, so
        // the pipeline made here holds just the commands after it.
        if (d == '|' && at(1) != '|') {
            ++pos_;
            skipBlanks();
            Kids pipe;
            for (;;) {
                const std::size_t before = pos_;
                TsNode* cmd = parseCommand();
                if (!cmd || pos_ == before)
                    break;
                pipe.push_back(cmd);
                skipBlanks();
                if (at() == '|' && at(1) != '|') {
                    pipe.push_back(take("|", 1));
                    skipBlanks();
                } else {
                    break;
                }
            }
            if (!pipe.empty())
                kids.push_back(mkSpan("pipeline", pipe));
            if (heredocs_.empty())
                break; // a command on the line read the bodies: the lexer is past them
            continue;
        }
        // The operator is dropped as well: in "cat <<A && rm b" the rm command is a child of the
        // redirect node, with no list around the two commands.
        if ((d == '&' && at(1) == '&') || (d == '|' && at(1) == '|')) {
            pos_ += 2;
            skipBlanks();
            if (TsNode* cmd = parseCommand())
                kids.push_back(cmd);
            if (heredocs_.empty())
                break;
            continue;
        }
        if (d == '&' || d == ';' || d == '(' || d == ')') {
            kids.push_back(restOfLineError());
            break;
        }
        const std::size_t before = pos_;
        TsNode* w = parseWord();
        if (!w || pos_ == before) {
            if (pos_ < n_ && src_[pos_] != '\n')
                kids.push_back(restOfLineError());
            break;
        }
        kids.push_back(w);
        if (heredocs_.empty())
            break;
    }
    return mk("heredoc_redirect", kids.front()->startByte, pos_, kids);
}

// Finds the bodies of all queued heredocs, one after the other, and leaves the cursor behind the
// last terminator. afterNewline says that the cursor is already on the first body line; otherwise
// the rest of the current line is skipped first. The queue is not emptied here, so each caller has
// to do it, or the records would be matched against later text.
void Parser::scanHeredocBodies(bool afterNewline)
{
    if (!afterNewline) {
        while (pos_ < n_ && src_[pos_] != '\n')
            ++pos_;
        if (pos_ < n_)
            ++pos_;
    }
    for (HeredocPending& rec : heredocs_) {
        rec.bodyStart = pos_;
        bool found = false;
        const std::size_t len = rec.delimiter.size();
        while (pos_ < n_) {
            const std::size_t lineStart = pos_;
            std::size_t p = pos_;
            // With <<- the terminator may be indented, but only by tabs. The body ends at the
            // start of that line, so those tabs belong neither to the body nor to the terminator.
            if (rec.stripTabs)
                while (p < n_ && src_[p] == '\t')
                    ++p;
            // The delimiter must fill the line: for EOF, the line "EOFX" is still body text. A
            // carriage return after it is accepted, for sources with CRLF line ends.
            if (src_.substr(p, len) == rec.delimiter
                && (p + len == n_ || src_[p + len] == '\n' || src_[p + len] == '\r')) {
                rec.bodyEnd = lineStart;
                rec.delimStart = p;
                rec.delimEnd = p + len;
                pos_ = p + len;
                if (pos_ < n_ && src_[pos_] == '\n')
                    ++pos_;
                found = true;
                break;
            }
            while (pos_ < n_ && src_[pos_] != '\n')
                ++pos_;
            if (pos_ < n_)
                ++pos_;
        }
        // Without a terminator the body takes the rest of the source, and the terminator is an
        // empty range at its end.
        if (!found)
            rec.bodyEnd = rec.delimStart = rec.delimEnd = n_;
    }
}

// Picks the expansions out of an unquoted body and keeps the text after and between them as
// heredoc_content. A body without expansions gives no children at all, so its text has to be read
// from the heredoc_body node. The cursor is put back at the end.
Kids Parser::parseHeredocBodyContent(std::size_t start, std::size_t end)
{
    const std::size_t saved = pos_;
    pos_ = start;
    Kids out;
    std::size_t textStart = start;
    bool any = false;
    while (pos_ < end) {
        const int c = at();
        if (c == '\\' && (at(1) == '$' || at(1) == '`' || at(1) == '\\')) {
            pos_ += 2;
            continue;
        }
        if (c == '$' || c == '`') {
            TsNode* r = c == '$' ? parseDollarLike() : parseBacktick();
            if (r
                && isOneOf(r->type,
                    {"simple_expansion", "expansion", "command_substitution", "arithmetic_expansion"})) {
                // Text before the first expansion gets no node: for "a $x b" the result is the
                // expansion and the content " b". The children thus do not add up to the body.
                if (any && r->startByte > textStart)
                    out.push_back(mk("heredoc_content", textStart, r->startByte));
                out.push_back(r);
                textStart = r->endByte;
                any = true;
            }
            continue;
        }
        ++pos_;
    }
    // If an expansion ran on past the end of the body, this range is reversed and mk aborts the
    // parse.
    if (any)
        out.push_back(mk("heredoc_content", textStart, end));
    pos_ = saved;
    return out;
}

// Gives the first heredoc of a statement its body and terminator, read from the lines after the
// operator's line; the other pending bodies of that line are passed over.
void Parser::attachHeredocBody(TsNode* heredoc)
{
    if (heredocs_.empty())
        return; // a command later on the operator's line has read the bodies already
    scanHeredocBodies(false);
    const HeredocPending rec = heredocs_.front();
    heredocs_.clear();
    Kids body;
    // A quoted delimiter turns expansion off in bash, so a body under one gets no child nodes even
    // if it contains "$(".
    if (!rec.quoted)
        body = parseHeredocBodyContent(rec.bodyStart, rec.bodyEnd);
    Kids hk(heredoc->children.begin(), heredoc->children.end());
    hk.push_back(mk("heredoc_body", rec.bodyStart, rec.bodyEnd, body));
    hk.push_back(mk("heredoc_end", rec.delimStart, rec.delimEnd));
    heredoc->children = copyKids(hk);
    // Guards the unsigned subtraction below, which would wrap around if the terminator came before
    // the operator.
    if (rec.delimEnd < heredoc->startByte)
        throw ParseAbort{};
    heredoc->endByte = rec.delimEnd;
    // The text view must follow the new end, as both came from the same range when the node was
    // made.
    heredoc->text = src_.substr(heredoc->startByte, rec.delimEnd - heredoc->startByte);
}

// Puts a redirected_statement around a finished command when redirects follow it, and returns the
// command itself when none do. With allowHerestring false a "<<<" is left unread for the caller. A
// heredoc ends the loop, and its body is attached before the end of the statement is taken from
// the last child.
TsNode* Parser::maybeRedirect(TsNode* node, bool allowHerestring)
{
    Kids kids{node};
    TsNode* heredoc = nullptr;
    for (;;) {
        skipBlanks();
        const std::size_t save = pos_;
        TsNode* r = tryParseRedirect();
        if (!r)
            break;
        if (r->type == "herestring_redirect" && !allowHerestring) {
            pos_ = save;
            break;
        }
        kids.push_back(r);
        if (r->type == "heredoc_redirect") {
            // Its line has been read to the end; the body follows.
            heredoc = r;
            break;
        }
    }
    if (kids.size() == 1)
        return node;
    if (heredoc)
        attachHeredocBody(heredoc);
    return mk("redirected_statement", node->startByte, kids.back()->endByte, kids);
}

// =====================================================================================
// Expansions, substitutions and quoting

TsNode* Parser::parseDollarLike()
{
    DepthGuard guard(*this);
    // Decided by the characters after the current one, which callers may hand over in place of a
    // "$" (an unreadable subscript index).
    const std::size_t s = pos_;
    // "$((" has to be tested before "$(", since it starts the same way.
    const int c1 = at(1);
    const int c2 = at(2);
    if (c1 == '(' && c2 == '(') {
        Kids kids{take("$((", 3)};
        Kids exprs = parseArithCommaList("))", ArithMode::varMode);
        kids.insert(kids.end(), exprs.begin(), exprs.end());
        skipBlanks();
        kids.push_back(at() == ')' && at(1) == ')' ? take("))", 2) : closer("))"));
        return mk("arithmetic_expansion", s, kids.back()->endByte, kids);
    }
    if (c1 == '[') {
        Kids kids{take("$[", 2)};
        Kids exprs = parseArithCommaList("]", ArithMode::varMode);
        kids.insert(kids.end(), exprs.begin(), exprs.end());
        skipBlanks();
        kids.push_back(at() == ']' ? take("]", 1) : closer("]"));
        return mk("arithmetic_expansion", s, kids.back()->endByte, kids);
    }
    if (c1 == '(') {
        Kids kids{take("$(", 2)};
        Kids body = parseStatements(")");
        // "$(< file)" has a lone redirect as its body. Its file_redirect becomes a direct child of
        // the substitution, without the redirected_statement around it.
        if (body.size() == 1 && body[0]->type == "redirected_statement" && body[0]->children.size() == 1
            && body[0]->children[0]->type == "file_redirect")
            kids.push_back(body[0]->children[0]);
        else
            kids.insert(kids.end(), body.begin(), body.end());
        skipBlanks();
        kids.push_back(at() == ')' ? take(")", 1) : closer(")"));
        return mk("command_substitution", s, kids.back()->endByte, kids);
    }
    if (c1 == '{') {
        Kids kids{take("${", 2)};
        Kids body = parseExpansionBody();
        kids.insert(kids.end(), body.begin(), body.end());
        kids.push_back(at() == '}' ? take("}", 1) : closer("}"));
        return mk("expansion", s, kids.back()->endByte, kids);
    }
    // None of the bracketed forms, so a plain parameter follows or nothing does. The current
    // character may be something other than "$", hence its length is measured instead of taken as
    // 1.
    pos_ = s + utf8Length(s);
    TsNode* dollar = mk("$", s, pos_);
    const int c = at();
    TsNode* name = nullptr;
    if (c == '_' && !isIdentChar(at(1))) {
        name = take("special_variable_name", 1);
    } else if (isIdentStart(c)) {
        const std::size_t ns = pos_;
        while (isIdentChar(at()))
            ++pos_;
        name = mk("variable_name", ns, pos_);
    } else if (isDigitC(c)) {
        // Without braces a positional parameter has one digit: "$12" is parameter 1 followed by
        // the text 2.
        name = take("variable_name", 1);
    } else if (isSpecialParam(c)) {
        name = take("special_variable_name", 1);
    }
    // A "$" with no parameter behind it stays in the tree as a bare "$" node.
    if (!name)
        return dollar;
    return mk("simple_expansion", s, name->endByte, {dollar, name});
}

// Reads what stands between "${" and "}", and leaves the closing brace to the caller. The order is
// fixed: a prefix, the parameter, a subscript, then a transformation, a slice or an operator with
// its operand. The items are returned flat, as children of the expansion, and text that fits none
// of these is left unread.
Kids Parser::parseExpansionBody()
{
    Kids items;
    skipBlanks();
    if (startsWith("#!}")) {
        pos_ += 2;
        return items;
    }
    if (startsWith("!#")) {
        std::size_t k = 2;
        if (at(2) == '#')
            ++k;
        if (at(k) == ' ')
            ++k;
        if (at(k) == '}') {
            pos_ += k;
            return items;
        }
    }
    if (at() == '#')
        items.push_back(take("#", 1));
    // These characters are a prefix only when a name or number follows. In "${!}" the "!" is the
    // parameter itself and is picked up by the special parameter test below.
    if ((at() == '!' || at() == '=' || at() == '~') && (isIdentStart(at(1)) || isDigitC(at(1))))
        items.push_back(takeOwn(1));
    skipBlanks();
    if (isIdentStart(at())) {
        const std::size_t s = pos_;
        while (isIdentChar(at()))
            ++pos_;
        items.push_back(mk("variable_name", s, pos_));
    } else if (isDigitC(at())) {
        const std::size_t s = pos_;
        // Between braces all digits count, so "${12}" is parameter 12, unlike "$12".
        pos_ = digitRunEnd(pos_);
        items.push_back(mk("variable_name", s, pos_));
    } else if (isSpecialParam(at())) {
        items.push_back(take("special_variable_name", 1));
    }
    if (at() == '[') {
        TsNode* open = take("[", 1);
        TsNode* index = parseSubscriptIndexInline();
        skipBlanks();
        TsNode* close = at() == ']' ? take("]", 1) : closer("]");
        // The subscript takes over the place of the name and has it as its first child: "${#a[@]}"
        // gives the items "#" and subscript(a [ @ ]).
        if (!items.empty()) {
            Kids sub{items.back(), open};
            if (index)
                sub.push_back(index);
            sub.push_back(close);
            items.back() = mk("subscript", items.back()->startByte, close->endByte, sub);
        }
    }
    skipBlanks();
    if ((at() == '*' || at() == '@') && at(1) == '}') {
        items.push_back(takeOwn(1));
        return items;
    }
    // For a transformation such as "${x@Q}" the "@" gets a node, while the letters after it are
    // consumed without one.
    if (at() == '@' && isIdentStart(at(1))) {
        items.push_back(take("@", 1));
        while (isIdentChar(at()))
            ++pos_;
        return items;
    }
    if (at() == ':') {
        const int c1 = at(1);
        if (c1 == '\n' || c1 == '}') {
            ++pos_;
            while (at() == '\n')
                ++pos_;
            return items;
        }
        // A colon before "-", "=", "?" or "+" is part of an operator and handled further down.
        // Otherwise this is a slice: "${x:2:3}" adds the numbers 2 and 3, and the colons leave no
        // node.
        if (c1 != '-' && c1 != '=' && c1 != '?' && c1 != '+') {
            ++pos_;
            skipBlanks();
            auto readPart = [&](std::string_view stop) {
                // A negative offset, as in "${x: -2}", is kept as one number; the arithmetic
                // reader would split it into a sign and a number in this mode.
                if (at() == '-' && isDigitC(at(1))) {
                    const std::size_t s = pos_;
                    pos_ = digitRunEnd(pos_ + 1);
                    items.push_back(mk("number", s, pos_));
                } else if (TsNode* e = parseArithTernary(stop, ArithMode::varMode)) {
                    items.push_back(e);
                }
            };
            readPart(":}");
            skipBlanks();
            if (at() != ':')
                return items;
            ++pos_;
            skipBlanks();
            readPart("}");
            return items;
        }
    }
    const int c = at();
    if (!(c == ':' || c == '#' || c == '%' || c == '/' || c == '^' || c == ',' || c == '-' || c == '='
            || c == '?' || c == '+'))
        return items;
    // With a colon the operator is two characters, since the slice forms have returned above. The
    // others are doubled only when the same character repeats, as in "##" or "//".
    std::size_t opLen = 1;
    if (c == ':')
        opLen = 2;
    else if ((c == '#' || c == '%' || c == '/' || c == '^' || c == ',') && at(1) == c)
        opLen = 2;
    TsNode* op = takeOwn(opLen);
    items.push_back(op);
    const std::string_view o = op->type;
    // Substitution, in the order bash writes it: an anchor, the pattern up to the next slash, then
    // the replacement. "${x/a}" has no second slash and ends after the pattern.
    if (o == "/" || o == "//") {
        if (at() == '#' || at() == '%')
            items.push_back(takeOwn(1));
        if (at() == '"')
            items.push_back(parseDoubleQuoted());
        if (TsNode* p = parseExpansionRest(false, true, true))
            items.push_back(p);
        if (at() != '/')
            return items;
        items.push_back(take("/", 1));
        TsNode* repl = parseExpansionRest(false, false, false);
        // A replacement made of a command substitution and one more part is added as two items, so
        // here a reader finds no concatenation around them.
        if (repl && repl->type == "concatenation" && repl->children.size() == 2
            && repl->children[0]->type == "command_substitution") {
            items.push_back(repl->children[0]);
            items.push_back(repl->children[1]);
        } else if (repl) {
            items.push_back(repl);
        }
        return items;
    }
    if (o == "#" || o == "##" || o == "%" || o == "%%") {
        Kids seg = parseExpansionRegexSegmented();
        items.insert(items.end(), seg.begin(), seg.end());
        return items;
    }
    if (o == "^" || o == "^^" || o == "," || o == ",,") {
        if (TsNode* p = parseExpansionRest(false, true, false))
            items.push_back(p);
        return items;
    }
    if (TsNode* p = parseExpansionRest(true, false, false))
        items.push_back(p);
    return items;
}

// Steps from the "$" over a whole "${…}" or "$(…)" by counting brackets of that one kind. It only
// finds how far the pattern reaches; parsePiecesIn then reads the same text properly. Callers must
// have seen the bracket, as it is read unchecked.
void Parser::skipBalancedGroup()
{
    const char open = src_[pos_ + 1];
    const char close = open == '{' ? '}' : ')';
    pos_ += 2;
    int depth = 1;
    while (pos_ < n_ && depth >= 1) {
        if (src_[pos_] == open)
            ++depth;
        else if (src_[pos_] == close)
            --depth;
        ++pos_;
    }
}

TsNode* Parser::rawStringHere()
{
    const std::size_t s = pos_++;
    while (pos_ < n_ && src_[pos_] != '\'')
        ++pos_;
    if (pos_ < n_)
        ++pos_;
    return mk("raw_string", s, pos_);
}

// Reads an operand up to the "}" that closes the expansion, or to a slash if stopAtSlash is set; a
// newline ends it too. wordMode allows a list in parentheses, regexMode keeps the text together as
// one pattern, and with neither the text is cut into literals and expansions. Returns a single
// node, a concatenation, or null for an empty operand.
TsNode* Parser::parseExpansionRest(bool wordMode, bool regexMode, bool stopAtSlash)
{
    DepthGuard guard(*this);
    const std::size_t a = pos_;
    auto skipTrailingNewlines = [&] {
        while (at() == '\n')
            ++pos_;
    };
    if (wordMode && at() == '(') {
        Kids kids{take("(", 1)};
        for (;;) {
            skipBlanks();
            const int c = at();
            if (c == ')' || c == '}' || c == '\n' || c == kEnd)
                break;
            const std::size_t s = pos_;
            while (pos_ < n_) {
                const int d = at();
                if (d == ')' || d == '}' || d == ' ' || d == '\t' || d == '\n')
                    break;
                ++pos_;
            }
            kids.push_back(mk("word", s, pos_));
        }
        if (at() == ')')
            kids.push_back(take(")", 1));
        skipTrailingNewlines();
        return mk("array", a, pos_, kids);
    }
    if (regexMode) {
        int depth = 0;
        bool hasSubstitution = false;
        while (pos_ < n_) {
            const int c = at();
            if (c == '\n')
                break;
            if (depth == 0 && (c == '}' || (stopAtSlash && c == '/')))
                break;
            if (c == '\\' && at(1) != kEnd) {
                pos_ += 2;
            } else if (c == '"' || c == '\'') {
                ++pos_;
                while (pos_ < n_ && at() != c)
                    pos_ += at() == '\\' ? 2 : 1;
                // The steps of two may overshoot the end after a final backslash, so the cursor is
                // brought back to n_ or moved past the closing quote.
                pos_ = pos_ < n_ ? pos_ + 1 : n_;
            } else if (c == '$' && (at(1) == '{' || at(1) == '(')) {
                skipBalancedGroup();
                hasSubstitution = true;
            } else if (c == '`') {
                ++pos_;
                while (pos_ < n_ && at() != '`')
                    pos_ += at() == '\\' ? 2 : 1;
                pos_ = pos_ < n_ ? pos_ + 1 : n_;
                hasSubstitution = true;
            } else {
                // Plain braces nest, so the closing brace in "a{b}c" does not end the pattern.
                if (c == '{')
                    ++depth;
                else if (c == '}' && depth > 0)
                    --depth;
                ++pos_;
            }
        }
        // The end is noted before the newlines are skipped, which keeps them out of the node.
        const std::size_t p = pos_;
        skipTrailingNewlines();
        if (p == a)
            return nullptr;
        if (hasSubstitution) {
            // The pattern's substitutions run; they are read as nodes of their own.
            Kids pieces = parsePiecesIn(a, p, "regex");
            if (pieces.size() == 1)
                return pieces.front();
            return mkSpan("concatenation", pieces);
        }
        return mk("regex", a, p);
    }
    Kids pieces;
    std::size_t litStart = pos_;
    auto flush = [&](std::size_t end) {
        if (end > litStart)
            pieces.push_back(mk("word", litStart, end));
    };
    int depth = 0;
    while (pos_ < n_) {
        const int c = at();
        if (c == '\n')
            break;
        if (depth == 0 && (c == '}' || (stopAtSlash && c == '/')))
            break;
        const std::size_t before = pos_;
        TsNode* piece = nullptr;
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
            continue;
        }
        const int c1 = at(1);
        if (c == '$' && (c1 == '{' || c1 == '(' || c1 == '[')) {
            flush(before);
            piece = parseDollarLike();
        } else if (c == '$' && c1 == '\'') {
            flush(before);
            pos_ += 2;
            while (pos_ < n_ && at() != '\'')
                pos_ += at() == '\\' ? 2 : 1;
            pos_ = pos_ < n_ ? pos_ + 1 : n_;
            piece = mk("ansi_c_string", before, pos_);
        } else if (c == '$' && (isIdentStart(c1) || isDigitC(c1) || isSpecialParam(c1))) {
            flush(before);
            piece = parseDollarLike();
        } else if (c == '"') {
            flush(before);
            piece = parseDoubleQuoted();
        } else if (c == '\'') {
            flush(before);
            piece = rawStringHere();
        } else if ((c == '<' || c == '>') && c1 == '(') {
            flush(before);
            piece = parseProcessSub();
        } else if (c == '`') {
            flush(before);
            piece = parseBacktick();
            litStart = pos_;
            if (piece)
                pieces.push_back(piece);
            // parseBacktick may return null with or without having moved. If it has not moved, one
            // step forward prevents an endless loop, and in both cases the next literal starts
            // behind what was read, so no text lands in two nodes.
            if (pos_ == before)
                ++pos_;
            litStart = pos_;
            continue;
        } else {
            if (c == '{')
                ++depth;
            else if (c == '}' && depth > 0)
                --depth;
            ++pos_;
            continue;
        }
        if (piece)
            pieces.push_back(piece);
        if (pos_ == before)
            ++pos_;
        litStart = pos_;
    }
    flush(pos_);
    skipTrailingNewlines();
    // A leading literal of blanks is dropped when something follows it: "${x:- $y}" has just the
    // expansion $y as its operand.
    if (pieces.size() >= 2 && pieces[0]->type == "word"
        && pieces[0]->text.find_first_not_of(" \t") == std::string_view::npos)
        pieces.erase(pieces.begin());
    if (pieces.empty())
        return nullptr;
    if (pieces.size() == 1)
        return pieces.front();
    return mkSpan("concatenation", pieces);
}

Kids Parser::parseExpansionRegexSegmented()
{
    // Used for the "#" and "%" forms. The pieces become siblings in the expansion and not a
    // concatenation: "${x##*"a"}" adds the regex "*" and a string. A plain "$y" stays inside the
    // regex text, as only "${", "$(", backticks and quotes are cut out.
    Kids items;
    std::size_t segStart = pos_;
    auto close = [&](std::size_t end) {
        if (end > segStart)
            items.push_back(mk("regex", segStart, end));
    };
    while (pos_ < n_) {
        const int c = at();
        if (c == '}' || c == '\n')
            break;
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
        } else if (c == '"') {
            close(pos_);
            items.push_back(parseDoubleQuoted());
            segStart = pos_;
        } else if (c == '\'') {
            close(pos_);
            items.push_back(rawStringHere());
            segStart = pos_;
        } else if ((c == '$' && (at(1) == '{' || at(1) == '(')) || c == '`') {
            close(pos_);
            const std::size_t before = pos_;
            TsNode* piece = c == '$' ? parseDollarLike() : parseBacktick();
            if (piece)
                items.push_back(piece);
            if (pos_ == before)
                ++pos_;
            segStart = pos_;
        } else {
            ++pos_;
        }
    }
    close(pos_);
    while (at() == '\n')
        ++pos_;
    return items;
}

// Reads a string from its opening quote, with expansions as nodes of their own between runs of
// string_content. A missing closing quote gives a string that reaches the end of the source and
// has an empty closer.
TsNode* Parser::parseDoubleQuoted()
{
    DepthGuard guard(*this);
    const std::size_t s = pos_;
    Kids kids{take("\"", 1)};
    std::size_t contentStart = pos_;
    // A run of nothing but blanks gets no node. The children may thus leave gaps, and the exact
    // content has to be taken from the text of the string node.
    auto closePiece = [&](std::size_t end) {
        if (end > contentStart
            && src_.substr(contentStart, end - contentStart).find_first_not_of(" \t")
                != std::string_view::npos)
            kids.push_back(mk("string_content", contentStart, end));
    };
    while (pos_ < n_ && at() != '"') {
        const int c = at();
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
            continue;
        }
        if (c == '\n') {
            // Content is split at line ends: a string of two lines has two string_content nodes,
            // and the newline is in neither.
            closePiece(pos_);
            ++pos_;
            contentStart = pos_;
            continue;
        }
        if (c == '$') {
            const int c1 = at(1);
            // A "$" right before the closing quote or the end is ordinary text and stays in the
            // content run.
            if (c1 == '"' || c1 == kEnd) {
                ++pos_;
                continue;
            }
            closePiece(pos_);
            if (c1 == '(' || c1 == '{' || isIdentStart(c1) || isSpecialParam(c1) || isDigitC(c1))
                kids.push_back(parseDollarLike());
            else
                kids.push_back(take("$", 1));
            contentStart = pos_;
            continue;
        }
        if (c == '`') {
            closePiece(pos_);
            const std::size_t before = pos_;
            if (TsNode* b = parseBacktick())
                kids.push_back(b);
            if (pos_ == before)
                ++pos_;
            contentStart = pos_;
            continue;
        }
        ++pos_;
    }
    closePiece(pos_);
    kids.push_back(at() == '"' ? take("\"", 1) : closer("\""));
    return mk("string", s, kids.back()->endByte, kids);
}

// Reads statements up to the closing backtick. When no command is found the result is null
// although the cursor has moved on, so callers compare positions to see whether anything was
// consumed.
TsNode* Parser::parseBacktick()
{
    DepthGuard guard(*this);
    const std::size_t s = pos_;
    Kids kids{take("`", 1)};
    // Raised for the time the inside is read, so that words and statement lists in it stop at the
    // closing backtick. An abort in between skips the decrement, which does not matter because
    // this parser is not used again.
    ++backtickDepth_;
    bool anyList = false;
    for (;;) {
        skipBlanks();
        if (atEnd() || at() == '`')
            break;
        const std::size_t save = pos_;
        const Token t = nextToken(true);
        if (t.type == Tok::eof || t.type == Tok::backtick) {
            pos_ = save;
            break;
        }
        if (t.type != Tok::newline)
            pos_ = save;
        else
            continue;
        const std::size_t before = pos_;
        TsNode* list = parseAndOr();
        if (!list || pos_ == before)
            break;
        kids.push_back(list);
        anyList = true;
        skipBlanks();
        if (at() == '`')
            break;
        const std::size_t save2 = pos_;
        const Token sep = nextToken(true);
        if (sep.type == Tok::op && (sep.text == ";" || sep.text == "&"))
            kids.push_back(leaf(sep));
        else if (sep.type != Tok::newline)
            pos_ = save2;
    }
    --backtickDepth_;
    kids.push_back(at() == '`' ? take("`", 1) : closer("`"));
    if (!anyList)
        return nullptr;
    return mk("command_substitution", s, kids.back()->endByte, kids);
}

// Reads "<(…)" or ">(…)". The type of the first child is the two-character opener, which tells the
// direction.
TsNode* Parser::parseProcessSub()
{
    if (!((at() == '<' || at() == '>') && at(1) == '('))
        return nullptr;
    DepthGuard guard(*this);
    const std::size_t s = pos_;
    Kids kids{takeOwn(2)};
    Kids body = parseStatements(")");
    kids.insert(kids.end(), body.begin(), body.end());
    skipBlanks();
    kids.push_back(at() == ')' ? take(")", 1) : closer(")"));
    return mk("process_substitution", s, kids.back()->endByte, kids);
}

// =====================================================================================
// Arithmetic

bool Parser::isArithStop(std::string_view stop) const
{
    // Tells whether the cursor is on the closer of the enclosing context. The name ":}" stands for
    // either of the two characters, for the first part of a slice. Each reader passes its stop on
    // down to the operands, so that a ":" or "]" ends all levels at once.
    const int c = at();
    if (stop == "))")
        return c == ')' && at(1) == ')';
    if (stop == ")")
        return c == ')';
    if (stop == ";")
        return c == ';';
    if (stop == ":")
        return c == ':';
    if (stop == "]")
        return c == ']';
    if (stop == "}")
        return c == '}';
    if (stop == ":}")
        return c == ':' || c == '}';
    return c == kEnd || c == '\n';
}

// Collects expressions separated by commas. The commas leave no node, and an empty place between
// two of them adds nothing.
Kids Parser::parseArithCommaList(std::string_view stop, ArithMode mode)
{
    Kids out;
    for (;;) {
        if (TsNode* e = parseArithTernary(stop, mode))
            out.push_back(e);
        skipBlanks();
        if (at() != ',' || isArithStop(stop))
            return out;
        ++pos_;
    }
}

TsNode* Parser::parseArithTernary(std::string_view stop, ArithMode mode)
{
    DepthGuard guard(*this);
    TsNode* cond = parseArithBinary(stop, 0, mode);
    if (!cond)
        return nullptr;
    skipBlanks();
    if (at() != '?')
        return cond;
    Kids kids{cond, take("?", 1)};
    if (TsNode* mid = parseArithBinary(":", 0, mode))
        kids.push_back(mid);
    skipBlanks();
    kids.push_back(at() == ':' ? take(":", 1) : closer(":"));
    // The last part is read as a ternary again, so "a ? b : c ? d : e" groups to the right.
    if (TsNode* last = parseArithTernary(stop, mode))
        kids.push_back(last);
    return mkSpan("ternary_expression", kids);
}

std::string_view Parser::scanArithOp() const
{
    static constexpr std::string_view kThree[] = {"<<=", ">>="};
    static constexpr std::string_view kTwo[] = {"**", "<<", ">>", "==", "!=", "<=", ">=", "&&", "||",
        "+=", "-=", "*=", "/=", "%=", "&=", "^=", "|="};
    // Longer operators are tried first, or "<<=" would be read as "<<" and a stray "=".
    for (std::string_view op : kThree)
        if (startsWith(op))
            return op;
    for (std::string_view op : kTwo)
        if (startsWith(op))
            return op;
    const int c = at();
    // A doubled sign is a prefix or postfix step and not a binary operator, so a single one is
    // reported only when the next character differs.
    if (c == '+' && at(1) != '+')
        return "+";
    if (c == '-' && at(1) != '-')
        return "-";
    switch (c) {
    case '*': return "*";
    case '/': return "/";
    case '%': return "%";
    case '<': return "<";
    case '>': return ">";
    case '&': return "&";
    case '|': return "|";
    case '^': return "^";
    case '=': return "=";
    default: return {};
    }
}

// Ranks the binary operators, with higher numbers binding tighter. In "1+2*3" the "+" has 12, so
// its right side is read with a minimum of 13. There "*" with 13 is still allowed, and the result
// is 1+(2*3). Operators not listed fall through to the assignments.
int arithLevel(std::string_view op)
{
    if (op == "||")
        return 4;
    if (op == "&&")
        return 5;
    if (op == "|")
        return 6;
    if (op == "^")
        return 7;
    if (op == "&")
        return 8;
    if (op == "==" || op == "!=")
        return 9;
    if (op == "<" || op == ">" || op == "<=" || op == ">=")
        return 10;
    if (op == "<<" || op == ">>")
        return 11;
    if (op == "+" || op == "-")
        return 12;
    if (op == "*" || op == "/" || op == "%")
        return 13;
    if (op == "**")
        return 14;
    return 2; // assignments
}

// Precedence climbing: takes operators as long as their level is at least minLevel, and leaves
// weaker ones to the caller further up.
TsNode* Parser::parseArithBinary(std::string_view stop, int minLevel, ArithMode mode)
{
    DepthGuard guard(*this);
    TsNode* left = parseArithUnary(stop, mode);
    if (!left)
        return nullptr;
    for (;;) {
        skipBlanks();
        if (isArithStop(stop) || at() == ',')
            break;
        const std::string_view op = scanArithOp();
        if (op.empty())
            break;
        const int level = arithLevel(op);
        if (level < minLevel)
            break;
        TsNode* opLeaf = take(op, op.size());
        // For most operators the right side must bind tighter, which groups to the left: in
        // "8-3-2" the second "-" is too weak for the inner call, giving (8-3)-2. Assignments and
        // "**" allow their own level again, so "2**3**2" is 2**(3**2).
        const bool rightToLeft = level == 2 || level == 14;
        TsNode* right = parseArithBinary(stop, rightToLeft ? level : level + 1, mode);
        if (!right)
            break;
        left = mkSpan("binary_expression", {left, opLeaf, right});
    }
    return left;
}

TsNode* Parser::parseArithUnary(std::string_view stop, ArithMode mode)
{
    DepthGuard guard(*this);
    skipBlanks();
    if (isArithStop(stop))
        return nullptr;
    const int c = at();
    // The doubled signs are tested before the single ones, which begin with the same character. An
    // operator without an operand is returned as a bare leaf.
    if ((c == '+' && at(1) == '+') || (c == '-' && at(1) == '-')) {
        TsNode* op = takeOwn(2);
        TsNode* operand = parseArithUnary(stop, mode);
        return operand ? mkSpan("unary_expression", {op, operand}) : op;
    }
    if (c == '-' || c == '+' || c == '!' || c == '~') {
        // Outside varMode a minus and its digits are one number: the index in "${a[-1]}" is the
        // number -1, while "$((-1))" gives a unary_expression.
        if (c == '-' && mode != ArithMode::varMode && isDigitC(at(1))) {
            const std::size_t s = pos_;
            pos_ = digitRunEnd(pos_ + 1);
            return mk("number", s, pos_);
        }
        TsNode* op = takeOwn(1);
        TsNode* operand = parseArithUnary(stop, mode);
        return operand ? mkSpan("unary_expression", {op, operand}) : op;
    }
    return parseArithPostfix(stop, mode);
}

TsNode* Parser::parseArithPostfix(std::string_view stop, ArithMode mode)
{
    TsNode* operand = parseArithPrimary(stop, mode);
    if (!operand)
        return nullptr;
    if ((at() == '+' && at(1) == '+') || (at() == '-' && at(1) == '-'))
        return mkSpan("postfix_expression", {operand, takeOwn(2)});
    return operand;
}

TsNode* Parser::parseArithPrimary(std::string_view stop, ArithMode mode)
{
    DepthGuard guard(*this);
    skipBlanks();
    if (isArithStop(stop))
        return nullptr;
    const int c = at();
    if (c == '(') {
        Kids kids{take("(", 1)};
        Kids inner = parseArithCommaList(")", mode);
        kids.insert(kids.end(), inner.begin(), inner.end());
        skipBlanks();
        kids.push_back(at() == ')' ? take(")", 1) : closer(")"));
        return mkSpan("parenthesized_expression", kids);
    }
    if (c == '"')
        return parseDoubleQuoted();
    if (c == '$')
        return parseDollarLike();
    if (isDigitC(c)) {
        const std::size_t s = pos_;
        pos_ = digitRunEnd(pos_);
        // Hexadecimal needs exactly one zero before the x. The other branch is a number with a
        // base, such as "16#ff", whose digits may include letters, "_" and "@" in bash.
        if (pos_ - s == 1 && src_[s] == '0' && (at() == 'x' || at() == 'X')) {
            ++pos_;
            while (isDigitC(at()) || (at() >= 'a' && at() <= 'f') || (at() >= 'A' && at() <= 'F'))
                ++pos_;
        } else if (at() == '#') {
            ++pos_;
            while (isIdentChar(at()))
                ++pos_;
            while (at() == '@') {
                ++pos_;
                while (isIdentChar(at()))
                    ++pos_;
            }
        }
        return mk("number", s, pos_);
    }
    if (isIdentStart(c)) {
        const std::size_t s = pos_;
        while (isIdentChar(at()))
            ++pos_;
        const std::size_t nameEnd = pos_;
        // Noted before blanks are skipped, since a "[" opens a subscript only when it touches the
        // name.
        const int after = at();
        if (mode == ArithMode::assignMode) {
            skipBlanks();
            if (at() == '=' && at(1) != '=') {
                TsNode* name = mk("variable_name", s, nameEnd);
                TsNode* eq = take("=", 1);
                Kids kids{name, eq};
                if (TsNode* v = parseArithTernary(stop, mode))
                    kids.push_back(v);
                return mkSpan("variable_assignment", kids);
            }
        }
        if (after != '[')
            return mk(mode == ArithMode::varMode ? "variable_name" : "word", s, nameEnd);
        pos_ = nameEnd;
        TsNode* name = mk("variable_name", s, nameEnd);
        TsNode* open = take("[", 1);
        TsNode* index = parseArithTernary("]", ArithMode::varMode);
        if (!index && pos_ < n_)
            index = parseDollarLike();
        skipBlanks();
        Kids kids{name, open};
        if (index)
            kids.push_back(index);
        kids.push_back(at() == ']' ? take("]", 1) : closer("]"));
        return mkSpan("subscript", kids);
    }
    return nullptr;
}

// Reads an index at the cursor, unlike parseSubscriptIndex, which is given its bounds. "@" and "*"
// directly before the bracket become a word, and the rest is arithmetic in wordMode, so that the
// bare key in "${a[k]}" is labelled word and not variable_name.
TsNode* Parser::parseSubscriptIndexInline()
{
    skipBlanks();
    if ((at() == '@' || at() == '*') && at(1) == ']')
        return take("word", 1);
    if (startsWith("((")) {
        Kids kids{take("((", 2)};
        if (TsNode* e = parseArithTernary("))", ArithMode::varMode))
            kids.push_back(e);
        skipBlanks();
        kids.push_back(startsWith("))") ? take("))", 2) : closer("))"));
        return mkSpan("compound_statement", kids);
    }
    return parseArithTernary("]", ArithMode::wordMode);
}

// =====================================================================================
// Compound commands

void Parser::consumeKeyword(std::string_view keyword, Kids& kids)
{
    // The keyword is optional: when it is absent nothing is added and the construct ends with the
    // children it has. Newlines before it remain consumed either way.
    skipNewlines();
    const std::size_t save = pos_;
    const Token t = nextToken(true);
    if (t.type == Tok::word && t.text == keyword)
        kids.push_back(leaf(t));
    else
        pos_ = save;
}

// Reads "do … done", or returns null when no "do" follows. The body needs no closer of its own, as
// "done" in command position stops parseStatements.
TsNode* Parser::parseDoGroup()
{
    skipNewlines();
    const std::size_t save = pos_;
    const Token t = nextToken(true);
    if (t.type != Tok::word || t.text != "do") {
        pos_ = save;
        return nullptr;
    }
    Kids kids{leaf(t)};
    Kids body = parseStatements();
    kids.insert(kids.end(), body.begin(), body.end());
    consumeKeyword("done", kids);
    return mkSpan("do_group", kids);
}

// Serves "until" too, and the text of the first child tells which it was. The condition is a full
// statement list, which ends at "do".
TsNode* Parser::parseWhile(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    Kids cond = parseStatements();
    kids.insert(kids.end(), cond.begin(), cond.end());
    if (TsNode* body = parseDoGroup())
        kids.push_back(body);
    return mkSpan("while_statement", kids);
}

// The condition and the first body are flat children of the if_statement with the "then" leaf
// between them, so a reader has to use that leaf to tell them apart. Each elif and else gets a
// clause node of its own.
TsNode* Parser::parseIf(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    Kids cond = parseStatements();
    kids.insert(kids.end(), cond.begin(), cond.end());
    consumeKeyword("then", kids);
    Kids body = parseStatements();
    kids.insert(kids.end(), body.begin(), body.end());
    for (;;) {
        const std::size_t save = pos_;
        const Token t = nextToken(true);
        if (t.type == Tok::word && t.text == "elif") {
            Kids clause{leaf(t)};
            Kids c = parseStatements();
            clause.insert(clause.end(), c.begin(), c.end());
            consumeKeyword("then", clause);
            Kids b = parseStatements();
            clause.insert(clause.end(), b.begin(), b.end());
            kids.push_back(mkSpan("elif_clause", clause));
        } else if (t.type == Tok::word && t.text == "else") {
            Kids clause{leaf(t)};
            Kids b = parseStatements();
            clause.insert(clause.end(), b.begin(), b.end());
            kids.push_back(mkSpan("else_clause", clause));
        } else {
            pos_ = save;
            break;
        }
    }
    consumeKeyword("fi", kids);
    return mkSpan("if_statement", kids);
}

// Takes the separator between the head and the body of a loop. A ";" becomes a child, a newline is
// consumed without a node, and anything else is put back.
void Parser::readForSeparator(Kids& kids)
{
    const std::size_t save = pos_;
    const Token t = nextToken(true);
    if (t.type == Tok::op && t.text == ";")
        kids.push_back(leaf(t));
    else if (t.type != Tok::newline)
        pos_ = save;
}

TsNode* Parser::parseFor(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    if (keyword.text == "for") {
        skipBlanks();
        if (startsWith("((")) {
            kids.push_back(take("((", 2));
            for (int clause = 0; clause < 3; ++clause) {
                skipBlanks();
                // The first two clauses stop at ";" and the last at "))". A clause may be empty:
                // "for ((;;))" gives no expressions, but both semicolons are still children.
                Kids exprs = parseArithCommaList(clause < 2 ? ";" : "))", ArithMode::assignMode);
                kids.insert(kids.end(), exprs.begin(), exprs.end());
                if (clause < 2 && at() == ';')
                    kids.push_back(take(";", 1));
            }
            skipBlanks();
            if (startsWith("))"))
                kids.push_back(take("))", 2));
            readForSeparator(kids);
            if (TsNode* body = parseDoGroup()) {
                kids.push_back(body);
            } else {
                // Without "do" the body may also be a group in braces.
                skipNewlines();
                skipBlanks();
                if (at() == '{') {
                    Kids group{take("{", 1)};
                    Kids stmts = parseStatements("}");
                    group.insert(group.end(), stmts.begin(), stmts.end());
                    group.push_back(at() == '}' ? take("}", 1) : closer("}"));
                    kids.push_back(mkSpan("compound_statement", group));
                }
            }
            return mkSpan("c_style_for_statement", kids);
        }
    }
    const Token nameTok = nextToken(false);
    kids.push_back(mk("variable_name", nameTok.start, nameTok.end));
    skipBlanks();
    const std::size_t save = pos_;
    const Token in = nextToken(false);
    if (in.type == Tok::word && in.text == "in") {
        kids.push_back(leaf(in));
        for (;;) {
            skipBlanks();
            const int c = at();
            if (c == ';' || c == '\n' || c == kEnd)
                break;
            TsNode* w = parseWord();
            if (!w)
                break;
            kids.push_back(w);
        }
    } else {
        // There is no "in", so bash loops over the positional parameters. The word just read
        // belongs to what follows and is put back.
        pos_ = save;
    }
    readForSeparator(kids);
    if (TsNode* body = parseDoGroup())
        kids.push_back(body);
    return mkSpan("for_statement", kids);
}

TsNode* Parser::parseCase(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    skipBlanks();
    if (TsNode* subject = parseWord())
        kids.push_back(subject);
    skipBlanks();
    consumeKeyword("in", kids);
    skipNewlines();
    for (;;) {
        skipBlanks();
        skipNewlines();
        skipBlanks();
        const std::size_t save = pos_;
        // "esac" has to be looked for before each arm, or it would be read as a pattern.
        const Token t = nextToken(false);
        if (t.type == Tok::word && t.text == "esac") {
            kids.push_back(leaf(t));
            break;
        }
        if (t.type == Tok::eof)
            break;
        pos_ = save;
        TsNode* item = parseCaseItem();
        // An arm that consumed nothing would repeat forever, so it ends the statement.
        if (!item || pos_ == save)
            break;
        kids.push_back(item);
    }
    return mkSpan("case_statement", kids);
}

bool matchesOptionPattern(std::string_view t)
{
    // ^[-+?*@!][a-zA-Z]
    if (t.size() < 2)
        return false;
    const char c = t[0];
    return (c == '-' || c == '+' || c == '?' || c == '*' || c == '@' || c == '!')
        && isAlphaC(static_cast<unsigned char>(t[1]));
}

bool hasGlobChar(std::string_view t) { return t.find_first_of("*?") != std::string_view::npos; }

bool hasExtglobOp(std::string_view t)
{
    // [*?+@!]\(
    for (std::size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i + 1] == '(' && std::string_view("*?+@!").find(t[i]) != std::string_view::npos)
            return true;
    return false;
}

// Reads one arm: an optional "(", the patterns separated by "|", the ")", the statements and a
// terminator. The terminator may be missing, as bash allows for the last arm.
TsNode* Parser::parseCaseItem()
{
    DepthGuard guard(*this);
    skipBlanks();
    const std::size_t itemStart = pos_;
    Kids kids;
    if (at() == '(')
        kids.push_back(take("(", 1));
    bool first = true;
    for (;;) {
        skipBlanks();
        if (at() == ')' || atEnd())
            break;
        const std::size_t before = pos_;
        Kids pieces = parseCasePattern();
        if (pieces.empty())
            break;
        if (first || pieces.size() == 1) {
            kids.insert(kids.end(), pieces.begin(), pieces.end());
        } else {
            // The pieces of the first pattern are added flat, while a later pattern of several
            // pieces gets a concatenation: "a"b|"c"d gives string, word, "|" and
            // concatenation(string word). Glob pieces are relabelled as word inside it.
            Kids cat;
            for (TsNode* p : pieces)
                cat.push_back(p->type == "extglob_pattern" ? mk("word", p->startByte, p->endByte) : p);
            kids.push_back(mkSpan("concatenation", cat));
        }
        first = false;
        skipBlanks();
        if (at() == '\\' && at(1) == '\n') {
            pos_ += 2;
            skipBlanks();
        }
        if (at() != '|' || pos_ == before)
            break;
        kids.push_back(take("|", 1));
        if (at() == '\\' && at(1) == '\n')
            pos_ += 2;
    }
    if (at() == ')')
        kids.push_back(take(")", 1));
    Kids stmts = parseStatements();
    const bool noStatements = stmts.empty();
    kids.insert(kids.end(), stmts.begin(), stmts.end());
    const std::size_t save = pos_;
    const Token t = nextToken(true);
    if (t.type == Tok::op && (t.text == ";;" || t.text == ";&" || t.text == ";;&"))
        kids.push_back(leaf(t));
    else
        pos_ = save;
    if (kids.empty())
        return nullptr;
    if (noStatements) {
        // In an arm without statements an option pattern such as "-h" is relabelled as word, while
        // an arm with statements keeps it as extglob_pattern. Readers should therefore accept both
        // types for the same text.
        for (TsNode*& k : kids)
            if (k->type == "extglob_pattern" && matchesOptionPattern(k->text) && !hasExtglobOp(k->text)
                && k->text.find_first_of("*?(") == std::string_view::npos)
                k = mk("word", k->startByte, k->endByte);
    }
    return mk("case_item", itemStart, kids.back()->endByte, kids);
}

// Scans to the end of the pattern first and then chooses how to read it: quoted text is split into
// pieces, extended globs and text without "$" or "[" become one node, and the rest goes through
// parseWord from the start. Parentheses are counted so that the "|" in "@(a|b)" does not end the
// pattern.
Kids Parser::parseCasePattern()
{
    skipBlanks();
    const std::size_t start = pos_;
    bool quoted = false;
    bool hasDollar = false;
    bool hasBracket = false;
    int depth = 0;
    while (pos_ < n_) {
        const int c = at();
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            ++pos_;
            while (pos_ < n_ && at() != c)
                pos_ += (at() == '\\' && at(1) != kEnd) ? 2 : 1;
            if (pos_ < n_)
                ++pos_;
            quoted = true;
            continue;
        }
        if (c == '(') {
            ++depth;
            ++pos_;
            continue;
        }
        if (depth == 0) {
            if (c == ')' || c == '|' || c == ' ' || c == '\t' || c == '\n')
                break;
            if (c == '$')
                hasDollar = true;
            if (c == '[')
                hasBracket = true;
        } else {
            if (c == ')')
                --depth;
            else if (c == '\n')
                break;
        }
        ++pos_;
    }
    pos_ = std::min(pos_, n_);
    if (pos_ == start)
        return {};
    const std::string_view text = src_.substr(start, pos_ - start);
    const bool extglobOp = hasExtglobOp(text);
    if (quoted && !extglobOp) {
        pos_ = start;
        return parseCasePatternSegmented();
    }
    if (extglobOp || (!hasDollar && !hasBracket)) {
        const bool ext = extglobOp || hasGlobChar(text) || matchesOptionPattern(text);
        return {mk(ext ? "extglob_pattern" : "word", start, pos_)};
    }
    pos_ = start;
    if (TsNode* w = parseWord())
        return {w};
    return {};
}

Kids Parser::parseCasePatternSegmented()
{
    Kids out;
    std::size_t segStart = pos_;
    // Closes the literal run before a quote or at the end of the pattern; a glob character in the
    // run decides its label.
    auto close = [&](std::size_t end) {
        if (end > segStart) {
            const std::string_view t = src_.substr(segStart, end - segStart);
            out.push_back(mk(hasGlobChar(t) ? "extglob_pattern" : "word", segStart, end));
        }
    };
    while (pos_ < n_) {
        const int c = at();
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
        } else if (c == '"') {
            close(pos_);
            out.push_back(parseDoubleQuoted());
            segStart = pos_;
        } else if (c == '\'') {
            close(pos_);
            out.push_back(leaf("raw_string", nextToken(false)));
            segStart = pos_;
        } else if (c == ')' || c == '|' || c == ' ' || c == '\t' || c == '\n') {
            break;
        } else {
            ++pos_;
        }
    }
    close(pos_);
    return out;
}

// Reads the form with the keyword, where "()" after the name is optional. The form without the
// keyword is recognised in parseSimpleCommand, and both give a function_definition.
TsNode* Parser::parseFunction(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    skipBlanks();
    const Token name = nextToken(false);
    kids.push_back(mk("word", name.start, name.end));
    skipBlanks();
    if (at() == '(' && at(1) == ')') {
        kids.push_back(leaf(nextToken(true)));
        kids.push_back(leaf(nextToken(true)));
    }
    skipBlanks();
    skipNewlines();
    if (TsNode* body = parseCommand()) {
        if (body->type == "redirected_statement" && body->children.size() >= 2
            && body->children[0]->type == "compound_statement")
            kids.insert(kids.end(), body->children.begin(), body->children.end());
        else
            kids.push_back(body);
    }
    return mkSpan("function_definition", kids);
}

TsNode* Parser::parseDeclaration(const Token& keyword)
{
    Kids kids{leaf(keyword)};
    for (;;) {
        skipBlanks();
        const int c = at();
        if (c == kEnd || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '<'
            || c == '>')
            break;
        // Tried before a bare name is read, so that "x=1" does not become a variable_name.
        // Redirects end the loop and are read by maybeRedirect afterwards.
        if (TsNode* a = tryParseAssignment()) {
            kids.push_back(a);
            continue;
        }
        if (c == '"' || c == '\'' || c == '$') {
            TsNode* w = parseWord();
            if (!w)
                break;
            kids.push_back(w);
            continue;
        }
        const std::size_t save = pos_;
        const Token t = nextToken(false);
        if (t.type == Tok::word || t.type == Tok::number) {
            const int first = static_cast<unsigned char>(t.text[0]);
            // Options such as -x stay words; a word that starts like an identifier is taken as the
            // name of a variable.
            const bool name = !t.text.starts_with('-') && isIdentStart(first);
            kids.push_back(mk(name ? "variable_name" : "word", t.start, t.end));
            continue;
        }
        pos_ = save;
        break;
    }
    return mkSpan("declaration_command", kids);
}

// =====================================================================================
// Tests

bool Parser::blanksThenTestEnd(std::size_t p) const
{
    // Blanks end a pattern only when the end of the test or "&&" or "||" comes after them. Other
    // blanks are part of the pattern, which is why the scan has to look ahead.
    while (p < n_ && (src_[p] == ' ' || src_[p] == '\t'))
        ++p;
    const std::string_view rest = src_.substr(p, 2);
    return rest == "]]" || rest == "&&" || rest == "||";
}

TsNode* Parser::testOperatorHere()
{
    // Takes the "-" and the identifier characters after it. The name is not compared with a list
    // of known operators, and callers have checked that a letter or underscore follows.
    const std::size_t s = pos_++;
    while (isIdentChar(at()))
        ++pos_;
    return mk("test_operator", s, pos_);
}

// The weakest level of a test, with "&&" one below it. Both group from the left, so "a && b || c"
// gives (a && b) || c.
TsNode* Parser::parseTestOr(std::string_view close)
{
    DepthGuard guard(*this);
    TsNode* left = parseTestAnd(close);
    if (!left)
        return nullptr;
    for (;;) {
        skipBlanks();
        const std::size_t save = pos_;
        if (!startsWith("||"))
            return left;
        TsNode* op = take("||", 2);
        TsNode* right = parseTestAnd(close);
        if (!right) {
            // Nothing usable follows, so the "||" is handed back unread.
            pos_ = save;
            return left;
        }
        left = mkSpan("binary_expression", {left, op, right});
    }
}

TsNode* Parser::parseTestAnd(std::string_view close)
{
    TsNode* left = parseTestUnary(close);
    if (!left)
        return nullptr;
    for (;;) {
        skipBlanks();
        if (!startsWith("&&"))
            return left;
        TsNode* op = take("&&", 2);
        TsNode* right = parseTestUnary(close);
        if (!right)
            return left;
        left = mkSpan("binary_expression", {left, op, right});
    }
}

TsNode* Parser::parseTestUnary(std::string_view close)
{
    DepthGuard guard(*this);
    skipBlanks();
    if (at() == '(') {
        Kids kids{take("(", 1)};
        if (TsNode* inner = parseTestOr(close))
            kids.push_back(inner);
        skipBlanks();
        kids.push_back(at() == ')' ? take(")", 1) : closer(")"));
        return mkSpan("parenthesized_expression", kids);
    }
    return parseTestBinary(close);
}

// Single brackets have rules of their own. Between double brackets the operator decides how the
// right side is read: "=~" and "=" take raw pattern text, "==" and "!=" take pieces with
// expansions as nodes, and the others one word.
TsNode* Parser::parseTestBinary(std::string_view close)
{
    if (close == "]")
        return parseSingleBracketCompare(close);
    skipBlanks();
    TsNode* left = parseTestNegatablePrimary(close);
    if (!left)
        return nullptr;
    skipBlanks();
    TsNode* op = nullptr;
    if (startsWith("==") || startsWith("!=") || startsWith("=~"))
        op = takeOwn(2);
    else if (at() == '=' && at(1) != '=')
        op = take("=", 1);
    else if (at() == '<' && at(1) != '<')
        op = take("<", 1);
    else if (at() == '>' && at(1) != '>')
        op = take(">", 1);
    else if (at() == '-' && isIdentStart(at(1)))
        op = testOperatorHere();
    if (!op)
        return left;
    skipBlanks();
    TsNode* right = nullptr;
    const bool dbl = close == "]]";
    if (dbl && op->type == "=~") {
        skipBlanks();
        // A quoted right side counts as a string only if it is the whole operand. With more text
        // after it, as in "a"b, the cursor goes back and everything is read as one regex.
        if (at() == '"' || at() == '\'') {
            const std::size_t remembered = pos_;
            right = at() == '"' ? parseDoubleQuoted() : leaf("raw_string", nextToken(false));
            std::size_t p = pos_;
            while (p < n_ && (src_[p] == ' ' || src_[p] == '\t'))
                ++p;
            const std::string_view rest = src_.substr(p, 2);
            if (!(rest == "]]" || rest == "&&" || rest == "||" || p >= n_ || src_[p] == '\n')) {
                pos_ = remembered;
                right = nullptr;
            }
        }
        if (!right)
            right = parseTestRegexRhs();
    } else if (dbl && op->type == "=") {
        right = parseTestRegexRhs();
    } else if (dbl && (op->type == "==" || op->type == "!=")) {
        Kids pieces = parseTestExtglobRhs();
        if (pieces.empty())
            return left;
        Kids kids{left, op};
        kids.insert(kids.end(), pieces.begin(), pieces.end());
        return mkSpan("binary_expression", kids);
    } else {
        right = parseTestPrimary(close);
    }
    if (!right)
        return left;
    return mkSpan("binary_expression", {left, op, right});
}

// Inside [ ], operators of the -x form (-a and -o among them) bind tighter than the string
// comparisons and chain from the left, as in the reference grammar; every word of the test stays
// inside it.
TsNode* Parser::parseSingleBracketCompare(std::string_view close)
{
    TsNode* left = parseSingleBracketChain(close);
    if (!left)
        return nullptr;
    for (;;) {
        skipBlanks();
        const std::size_t save = pos_;
        TsNode* op = nullptr;
        if (startsWith("==") || startsWith("!="))
            op = takeOwn(2);
        else if (at() == '=')
            op = take("=", 1);
        else if (at() == '<' && at(1) != '<')
            op = take("<", 1);
        else if (at() == '>' && at(1) != '>')
            op = take(">", 1);
        if (!op)
            return left;
        TsNode* right = parseSingleBracketChain(close);
        if (!right) {
            pos_ = save;
            return left;
        }
        left = mkSpan("binary_expression", {left, op, right});
    }
}

// Each word after an operator is a single operand, so "a -eq 1 -a b -eq 2" nests as (((a -eq 1) -a
// b) -eq 2). The nesting does not show the order in which the test is evaluated.
TsNode* Parser::parseSingleBracketChain(std::string_view close)
{
    skipBlanks();
    TsNode* left = parseTestNegatablePrimary(close);
    if (!left)
        return nullptr;
    for (;;) {
        skipBlanks();
        if (!(at() == '-' && isIdentStart(at(1))))
            return left;
        const std::size_t save = pos_;
        TsNode* op = testOperatorHere();
        skipBlanks();
        TsNode* right = parseTestNegatablePrimary(close);
        if (!right) {
            pos_ = save;
            return left;
        }
        left = mkSpan("binary_expression", {left, op, right});
    }
}

// Reads an operand with any "!" or unary operator before it. An operator with nothing after it, as
// in "[ -f ]", is returned as a bare leaf.
TsNode* Parser::parseTestNegatablePrimary(std::string_view close)
{
    DepthGuard guard(*this);
    skipBlanks();
    if (at() == '!') {
        TsNode* bang = take("!", 1);
        TsNode* operand = parseTestNegatablePrimary(close);
        return operand ? mkSpan("unary_expression", {bang, operand}) : bang;
    }
    if (at() == '-' && isIdentStart(at(1))) {
        TsNode* op = testOperatorHere();
        skipBlanks();
        // In [ ], the operand of a unary test reaches over the -a / -o that follow, as in the
        // reference grammar; what matters is that every word stays inside the test.
        TsNode* operand = close == "]" ? parseTestBinary(close) : parseTestPrimary(close);
        return operand ? mkSpan("unary_expression", {op, operand}) : op;
    }
    return parseTestPrimary(close);
}

TsNode* Parser::parseTestPrimary(std::string_view close)
{
    skipBlanks();
    // The closer has to be caught here, because parseWord takes "]" as ordinary text and would
    // make it an operand.
    if (close == "]" && at() == ']')
        return nullptr;
    if (close == "]]" && startsWith("]]"))
        return nullptr;
    return parseWord();
}

TsNode* Parser::parseTestRegexRhs()
{
    skipBlanks();
    const std::size_t s = pos_;
    int parens = 0;
    int brackets = 0;
    while (pos_ < n_) {
        const int c = at();
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
            continue;
        }
        if (c == '\n')
            break;
        // Inside parentheses or brackets both blanks and "]]" belong to the regex. In
        // "^[[:alpha:]]+$" the count stands at 2 when the scan reaches "]]", so the pattern goes
        // on to the "$".
        if (parens == 0 && brackets == 0) {
            if (startsWith("]]"))
                break;
            if ((c == ' ' || c == '\t') && blanksThenTestEnd(pos_))
                break;
        }
        if (c == '(')
            ++parens;
        else if (c == ')') {
            if (parens > 0)
                --parens;
        } else if (c == '[')
            ++brackets;
        else if (c == ']' && brackets > 0)
            --brackets;
        ++pos_;
    }
    if (pos_ == s)
        return nullptr;
    return mk("regex", s, pos_);
}

// Reads the pattern after "==" or "!=" as pieces: "v$x*" gives the pattern "v", the expansion and
// the pattern "*". A literal piece of digits alone is a number. Parentheses are counted so that
// blanks inside an extended glob do not end the pattern.
Kids Parser::parseTestExtglobRhs()
{
    skipBlanks();
    Kids out;
    std::size_t segStart = pos_;
    int depth = 0;
    auto close = [&](std::size_t end) {
        if (end > segStart) {
            const std::string_view t = src_.substr(segStart, end - segStart);
            bool digits = true;
            for (char ch : t)
                digits = digits && isDigitC(static_cast<unsigned char>(ch));
            out.push_back(mk(digits ? "number" : "extglob_pattern", segStart, end));
        }
    };
    while (pos_ < n_) {
        const int c = at();
        if (c == '\\' && at(1) != kEnd) {
            pos_ += 2;
            continue;
        }
        if (c == '\n')
            break;
        if (depth == 0) {
            if (startsWith("]]"))
                break;
            if ((c == ' ' || c == '\t') && blanksThenTestEnd(pos_))
                break;
        }
        const int c1 = at(1);
        if (c == '$' && (c1 == '(' || c1 == '{' || isIdentStart(c1) || isSpecialParam(c1))) {
            close(pos_);
            out.push_back(parseDollarLike());
            segStart = pos_;
            continue;
        }
        if (c == '"') {
            close(pos_);
            out.push_back(parseDoubleQuoted());
            segStart = pos_;
            continue;
        }
        if (c == '\'') {
            close(pos_);
            out.push_back(leaf("raw_string", nextToken(false)));
            segStart = pos_;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        ++pos_;
    }
    close(pos_);
    return out;
}

} // namespace

// Returns a complete tree or null, and no partial one. The tree gets its own copy of the source,
// so the caller's buffer may go away after the call. Callers must treat null as "could not be
// read" and not as an empty command, which gives a tree with an empty program node.
std::unique_ptr<BashTree> parseBashSource(std::string_view source)
{
    auto tree = std::make_unique<BashTree>(std::string(source));
    try {
        Parser parser(*tree);
        tree->setRoot(parser.parseProgram());
    } catch (const ParseAbort&) {
        return nullptr;
    } catch (const std::exception&) {
        // Standard exceptions end in no tree as well, such as a failed allocation or the
        // out_of_range that substr throws for a start past the end.
        return nullptr;
    }
    return tree;
}

} // namespace tallisk
