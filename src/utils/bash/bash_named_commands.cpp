/*
 * Walks the syntax tree of a Bash command and lists the commands it would run, those inside
 * wrappers, shell strings, git settings and find -exec included. Namer turns nodes into words,
 * addCommand stores them, and unwrap looks for further commands in them. A script text found there
 * goes through nameScript, which parses it and starts a deeper Namer on it. The levels write into
 * one shared result. What the walk cannot know is flagged: runtimeCommandWord for an open command
 * word, hiddenScript for code the line does not show. The functions at the end offer the tables
 * and the walk to callers.
 */
#include "utils/bash/bash_named_commands.h"


#include "utils/bash/bash_parser.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_subcommands.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_data_words.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>

namespace tallisk {

// A named namespace: unity batches put this file beside others with helpers of the same names.
namespace bash_naming {

// How bash treats one character of a word: syntax (unquoted: braces and globs apply), literal
// (quoted or escaped), or split (the unquoted value of a variable: split at blanks, nothing else).
enum class CharKind : unsigned char { syntax, literal, split };

// Quoting is kept per character, because one word can mix quoted and unquoted text: in a{b,"c,d"}
// the comma between the quotes is literal and parts nothing, so the word expands to ab and ac,d.
struct WordChar {
    char c;
    CharKind kind;
};

using WordText = std::vector<WordChar>;

// With glob set, the text is a pattern the shell may replace by file names, so it is not the final
// word.
struct NamedWord {
    std::string text;
    bool glob = false;
};

// Bounds of one walk: commands stored, scripts parsed in total, depth of scripts within scripts,
// and bytes of one script. Going past one of them sets runtimeCommandWord, so a caller can tell a
// cut-off list from a full one.
constexpr std::size_t kMaxNamedCommands = 512;
constexpr std::size_t kMaxNestedScripts = 64;
constexpr int kMaxScriptDepth = 8;
constexpr std::size_t kMaxNamedSource = 100000;

void appendChars(WordText& t, std::string_view s, CharKind kind)
{
    for (char c : s)
        t.push_back({c, kind});
}

// The placeholder goes in as literal characters, so brace expansion and field splitting leave it
// in one piece and containsAnyPlaceholder can find it in the finished word.
void appendUnknown(WordText& t) { appendChars(t, kCmdSubOutput, CharKind::literal); }

bool isIdentChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid just for characters that isHexDigit accepts. Setting bit 0x20 folds A to F to lower case:
// 'B' (0x42) becomes 'b' (0x62) and gives 1 + 10 = 11. Digits stand before the letters in ASCII
// and take the first branch.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The value of $'…' (the text between the quotes), escapes resolved as bash resolves them.
std::string decodeAnsiC(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char n = s[++i];
        switch (n) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'e':
        case 'E': out += '\x1b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '?': out += '?'; break;
        // The control character is the low five bits of the next one, so \cA (0x41) becomes 0x01.
        // With nothing after it, \c stays as written.
        case 'c':
            if (i + 1 < s.size())
                out += char(s[++i] & 0x1F);
            else
                out += "\\c";
            break;
        case 'x':
        case 'u':
        case 'U': {
            // Takes up to 2, 4 or 8 hex digits, and the first other character ends the number:
            // \x41g gives A and then g. With no digit at all the backslash and the letter stay as
            // written.
            const std::size_t most = n == 'x' ? 2 : n == 'u' ? 4 : 8;
            unsigned long v = 0;
            std::size_t k = 0;
            while (k < most && i + 1 < s.size() && isHexDigit(s[i + 1])) {
                v = v * 16 + hexValue(s[++i]);
                ++k;
            }
            if (k == 0) {
                out += '\\';
                out += n;
            } else if (n == 'x') {
                out += char(v);
            } else if (v < 0x110000 && (v < 0xD800 || v > 0xDFFF)) {
                const char32_t cp = char32_t(v);
                out += QString::fromUcs4(&cp, 1).toStdString();
            }
            break;
        }
        default:
            // The first octal digit is already read, so at most two more follow: \101 runs through
            // 1, 8 and 65, the letter A. The mask keeps the low byte of larger values, so \777
            // (511) gives 0xFF.
            if (n >= '0' && n <= '7') {
                unsigned v = unsigned(n - '0');
                for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
                    v = v * 8 + unsigned(s[++i] - '0');
                out += char(v & 0xFF);
            } else {
                out += '\\';
                out += n;
            }
        }
    }
    return out;
}

// The matching syntax "}" of the syntax "{" at `open`, or npos.
std::size_t closingBrace(const WordText& w, std::size_t open)
{
    int depth = 0;
    for (std::size_t j = open; j < w.size(); ++j) {
        // Quoted and escaped braces do not count, so in {a,'}'} the quoted one does not close the
        // group.
        if (w[j].kind != CharKind::syntax)
            continue;
        if (w[j].c == '{')
            ++depth;
        else if (w[j].c == '}' && --depth == 0)
            return j;
    }
    return std::string::npos;
}

// Takes at most nine characters, sign included, so std::stol cannot overflow even where long has
// 32 bits. An empty text, a lone sign or another character gives nothing, which makes the caller
// try the text as something else.
std::optional<long> smallNumber(const std::string& s)
{
    if (s.empty() || s.size() > 9)
        return std::nullopt;
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i >= s.size())
        return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9')
            return std::nullopt;
    return std::stol(s);
}

// The words of a sequence expression "a..b" or "a..b..step", or nothing when it is none.
std::optional<std::vector<std::string>> sequenceWords(const std::string& body, std::size_t limit)
{
    std::vector<std::string> parts;
    // Cuts the body at each "..": 1..9..3 gives 1, 9 and 3. A body with one part or more than
    // three is no sequence.
    for (std::size_t at = 0;;) {
        const std::size_t dots = body.find("..", at);
        parts.push_back(body.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
        if (dots == std::string::npos)
            break;
        at = dots + 2;
    }
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    long step = 1;
    if (parts.size() == 3) {
        const auto s = smallNumber(parts[2]);
        if (!s)
            return std::nullopt;
        // The sign of the step is dropped, since the two ends set the direction: 9..1..3 and
        // 9..1..-3 both give 9, 6, 3. A step of 0 becomes 1; without that the loops below would
        // repeat the first value until the limit.
        step = *s == 0 ? 1 : std::labs(*s);
    }
    std::vector<std::string> out;
    const auto a = smallNumber(parts[0]);
    const auto b = smallNumber(parts[1]);
    if (a && b) {
        // The limit is tested while counting, so {1..999999} does not build its full list first.
        // Equal ends give one word.
        for (long v = *a; out.size() < limit && (*a <= *b ? v <= *b : v >= *b); v += *a <= *b ? step : -step)
            out.push_back(std::to_string(v));
        return out;
    }
    if (parts[0].size() == 1 && parts[1].size() == 1) {
        const char x = parts[0][0];
        const char y = parts[1][0];
        // Counts over character codes, so a..e..2 gives a, c, e. The counter is an int, so that a
        // step past the last code does not wrap round and keep the loop going.
        for (int v = x; out.size() < limit && (x <= y ? v <= y : v >= y); v += x <= y ? int(step) : -int(step))
            out.push_back(std::string(1, char(v)));
        return out;
    }
    return std::nullopt;
}

// Expands the first group that is a list or a sequence and calls itself on prefix, alternative and
// suffix put together; groups further right or inside the alternative are left to those calls.
// a{b,c}{1,2} becomes ab{1,2} and ac{1,2}, then ab1, ab2, ac1, ac2, in bash's order. A word
// without such a group is appended unchanged, which ends the recursion.
void braceExpandInto(const WordText& w, std::vector<WordText>& out, std::size_t limit)
{
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].kind != CharKind::syntax || w[i].c != '{')
            continue;
        const std::size_t close = closingBrace(w, i);
        if (close == std::string::npos)
            continue;
        // Alternatives at the top level of the braces.
        std::vector<WordText> alternatives;
        WordText current;
        int depth = 0;
        bool comma = false;
        for (std::size_t j = i + 1; j < close; ++j) {
            const WordChar& ch = w[j];
            if (ch.kind == CharKind::syntax && ch.c == '{')
                ++depth;
            else if (ch.kind == CharKind::syntax && ch.c == '}')
                --depth;
            // Commas inside inner braces belong to the inner group: {a,{b,c}} parts into a and
            // {b,c}, and the deeper call expands the second.
            if (depth == 0 && ch.kind == CharKind::syntax && ch.c == ',') {
                alternatives.push_back(std::move(current));
                current.clear();
                comma = true;
                continue;
            }
            current.push_back(ch);
        }
        alternatives.push_back(std::move(current));
        // Without a comma the braces can still be a sequence, but a quoted character in the body
        // rules that out: {1.."3"} stays text.
        if (!comma) {
            std::string body;
            bool plain = true;
            for (std::size_t j = i + 1; j < close; ++j) {
                body += w[j].c;
                plain = plain && w[j].kind == CharKind::syntax;
            }
            const auto seq = plain ? sequenceWords(body, limit) : std::nullopt;
            if (!seq)
                continue; // "{x}" stays as written; look for a later brace
            alternatives.clear();
            for (const std::string& s : *seq) {
                WordText t;
                // The results are literal, so a range that runs over a brace, a comma or a star
                // does not start another expansion or become a glob.
                appendChars(t, s, CharKind::literal);
                alternatives.push_back(std::move(t));
            }
        }
        const WordText prefix(w.begin(), w.begin() + long(i));
        const WordText suffix(w.begin() + long(close) + 1, w.end());
        for (const WordText& alt : alternatives) {
            // The list is shared by the whole recursion, so once it is full the remaining
            // alternatives are dropped before their words are built. This is what keeps a row of
            // groups from growing as the product of their sizes.
            if (out.size() >= limit)
                return;
            WordText next = prefix;
            next.insert(next.end(), alt.begin(), alt.end());
            next.insert(next.end(), suffix.begin(), suffix.end());
            braceExpandInto(next, out, limit);
        }
        return;
    }
    if (out.size() < limit)
        out.push_back(w);
}

std::vector<WordText> braceExpand(const WordText& w, std::size_t limit)
{
    std::vector<WordText> out;
    braceExpandInto(w, out, limit);
    // With a limit of 0 nothing is appended, and the unexpanded word stands in, so callers get at
    // least one word.
    if (out.empty())
        out.push_back(w);
    return out;
}

// Field splitting of the unquoted values of variables; a glob flag for unquoted *, ? and [.
void splitFields(const WordText& w, bool keepEmpty, std::vector<NamedWord>& out)
{
    NamedWord current;
    // For a wholly quoted word an empty text is still an argument, so '' yields one empty word. An
    // unquoted variable with an empty value yields none, and the words after it move up.
    bool any = keepEmpty;
    bool bracket = false; // an unquoted "[" that a later "]" may close
    for (const WordChar& ch : w) {
        // A field ends at a blank that came out of an unquoted variable, not at one that was
        // quoted. With x='a b', $x gives two words and "$x" one. After a cut nothing is pending,
        // so a run of blanks adds no empty words.
        if (ch.kind == CharKind::split && (ch.c == ' ' || ch.c == '\t' || ch.c == '\n')) {
            if (any)
                out.push_back(std::move(current));
            current = NamedWord{};
            any = false;
            bracket = false;
            continue;
        }
        // "@(", "+(" and "!(" are patterns too where extglob is on.
        const bool extended = ch.c == '(' && !current.text.empty() && std::string_view("@+!").find(current.text.back()) != std::string_view::npos;
        current.text += ch.c;
        // Quoted characters are plain text, so '*' is no glob. An opening bracket alone is none
        // either: a[bc] counts when its ] arrives, a[bc does not.
        if (ch.kind != CharKind::literal) {
            current.glob = current.glob || ch.c == '*' || ch.c == '?' || (bracket && ch.c == ']') || extended;
            bracket = bracket || ch.c == '[';
        }
        any = true;
    }
    if (any)
        out.push_back(std::move(current));
}

// Reduces a command word to the form the tables hold: the part after the last slash or backslash,
// in lower case and without .exe, so /usr/bin/Bash.EXE gives bash. The size test keeps a file that
// is called just .exe from becoming empty.
std::string programName(const std::string& word)
{
    const std::size_t slash = word.find_last_of("/\\");
    std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
        base.resize(base.size() - 4);
    return base;
}

bool isAssignment(const std::string& w)
{
    const std::size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    if (!((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z') || w[0] == '_'))
        return false;
    return std::all_of(w.begin(), w.begin() + long(eq), isIdentChar);
}

// Adds no quotes, which fits eval, watch and the like: they join their words with blanks and have
// the result parsed again. A word that has to survive as one goes through shellEscapeArg first.
std::string joinArgs(const std::vector<std::string>& words, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from)
            out += ' ';
        out += words[i];
    }
    return out;
}

// Options of a program that runs the command after them: which short letters and long names take
// a value, how many operands stand before the command, and which options mean no command runs.
struct WrapperOptions {
    std::string_view name;
    std::string_view shortValue;
    std::initializer_list<std::string_view> longValue;
    std::size_t operands = 0;
    std::string_view stopShort = {};
    std::initializer_list<std::string_view> stopLong = {};
    // Set where NAME=value words may stand between the wrapper's options and the command, as with
    // sudo; they are then recorded as environment instead of being taken for the command.
    bool assignments = false;
    // It only changes when or how the command runs (priority, time limit, buffering, session),
    // not as whom, where or under what watch.
    bool passThrough = false;
};

std::span<const WrapperOptions> wrapperTable();

// Compares whole names, so the caller passes what programName gave. The pointer leads into the
// static table and stays valid; null means the program is no wrapper of the table.
const WrapperOptions* wrapperOptions(const std::string& program)
{
    for (const WrapperOptions& s : wrapperTable())
        if (s.name == program)
            return &s;
    return nullptr;
}

std::span<const WrapperOptions> wrapperTable()
{
    // A plain array: the option lists live as long as the table.
    static const WrapperOptions specs[] = {
        {"sudo", "ughprtTCDUR", {"--user", "--group", "--host", "--prompt", "--role", "--type", "--command-timeout",
                                 "--close-from", "--chdir", "--other-user", "--chroot"},
         0, "elvV", {"--edit", "--list", "--validate", "--version"}, true},
        {"doas", "uC", {}, 0, "L"},
        {"pkexec", "", {"--user"}},
        {"command", "", {}, 0, "vV", {}, false, true},
        {"builtin", "", {}, 0, {}, {}, false, true},
        {"exec", "a", {}, 0, {}, {}, false, true},
        {"time", "fo", {"--format", "--output"}, 0, {}, {}, false, true},
        {"nice", "n", {"--adjustment"}, 0, {}, {}, false, true},
        {"nohup", "", {}, 0, {}, {}, false, true},
        {"timeout", "sk", {"--signal", "--kill-after"}, 1, {}, {}, false, true},
        {"stdbuf", "ioe", {"--input", "--output", "--error"}, 0, {}, {}, false, true},
        {"setsid", "", {}, 0, {}, {}, false, true},
        {"flock", "wE", {"--timeout", "--conflict-exit-code"}, 1, {}, {}, false, true},
        {"taskset", "", {}, 1, "p", {"--pid"}, false, true},
        {"ionice", "cn", {"--class", "--classdata"}, 0, "pPu", {"--pid", "--pgid", "--uid"}, false, true},
        {"chronic", "", {}, 0, {}, {}, false, true},
        {"chroot", "", {"--userspec", "--groups"}, 1},
        {"nsenter", "tSG", {"--target", "--setuid", "--setgid", "--wd"}},
        {"unbuffer", "", {}, 0, {}, {}, false, true},
        {"strace", "oepsuEabIOPSX", {"--output", "--trace", "--attach", "--user", "--env"}},
        {"ltrace", "oepsuEabnA", {"--output"}},
        {"busybox", "", {}},
        {"nocorrect", "", {}, 0, {}, {}, false, true},
        {"noglob", "", {}, 0, {}, {}, false, true},
        {"caffeinate", "tw", {}, 0, {}, {}, false, true},
        {"xargs", "aEdILnPs", {"--arg-file", "--delimiter", "--eof", "--max-lines", "--max-args", "--max-procs",
                               "--max-chars", "--process-slot-var"}},
        {"xvfb-run", "nsfepw", {"--server-num", "--server-args", "--auth-file", "--error-file", "--xauth-protocol", "--wait"}},
        {"dbus-launch", "", {"--config-file"}},
        {"runuser", "ugGsw", {"--user", "--group", "--supp-group", "--shell", "--whitelist-environment"}},
        {"catchsegv", "", {}},
        {"entr", "", {}},
        {"faketime", "", {}, 1},
        {"proxychains", "f", {}},
        {"proxychains4", "f", {}},
        {"firejail", "", {}},
        {"unshare", "SGRw", {"--setuid", "--setgid", "--root", "--wd", "--map-user", "--map-group", "--propagation"}},
    };
    return specs;
}

// Programs that run commands from text they read: `stdin` says when their input is such text
// (always, only without operands, only without `noInput` options, or with fewer operands than
// `operandsBefore` plus one), `scriptFiles` are options whose value names a file of it, and
// `operandScripts` makes every operand such a file. `pipedOutput` options run a command when
// their value starts with "|" or "!", alone or last in a cluster of letters where `clusterValues`
// are the letters that take a value. `valueOptions` take the next word, so it is no operand. A
// word that starts with one of `sourceCommands` has the program read a file of commands.
enum class InputRuns { always, withoutOperands, beyondOperands, never };
struct RunInputProgram {
    std::string_view name;
    InputRuns stdinRuns = InputRuns::always;
    std::initializer_list<std::string_view> scriptFiles = {};
    std::initializer_list<std::string_view> noInput = {};
    std::initializer_list<std::string_view> valueOptions = {};
    bool operandScripts = false;
    std::size_t operandsBefore = 0;
    std::initializer_list<std::string_view> pipedOutput = {};
    std::string_view clusterValues = {};
    std::initializer_list<std::string_view> sourceCommands = {};
    // Its input is code of a language whose names the walk cannot read (Tcl builds "r[]m"), and
    // `codeOptions` give such code on the line: text the line shows but does not spell out.
    bool inputIsCode = false;
    std::initializer_list<std::string_view> codeOptions = {};
};

std::span<const RunInputProgram> runInputTable()
{
    // The backing arrays of static lists live as long as the table.
    static const std::initializer_list<std::string_view> kVimScripts{"-S", "-u", "-s", "-W"};
    // Words are matched by their start, so the blank after so keeps a name like sort.txt from
    // counting as the short form of source.
    static const std::initializer_list<std::string_view> kVimSources{"so ",     "source",  "runtime", "pyfile",
                                                                         "py3file", "luafile", "rubyfile"};
    // Values are given by position, with {} holding the place of an unused field. A new field
    // therefore goes at the end of the struct, or the rows that reach past its place shift.
    static const RunInputProgram programs[] = {
        {"ed", InputRuns::always, {}, {}, {"-p", "--prompt"}},
        {"red", InputRuns::always, {}, {}, {"-p", "--prompt"}},
        {"ex", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"vi", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"vim", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"nvim", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"view", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"vimdiff", InputRuns::always, kVimScripts, {}, {}, false, 0, {}, {}, kVimSources},
        {"sqlite3", InputRuns::beyondOperands, {"-init"}, {},
         {"-cmd", "-separator", "-newline", "-nullvalue", "-mmap", "-vfs", "-escape", "-lookaside", "-pagecache",
          "-maxsize", "-heap"},
         false, 1, {}, {}, {".read"}},
        {"duckdb", InputRuns::beyondOperands, {"-init"}, {}, {"-cmd", "-separator", "-newline", "-nullvalue"}, false, 1,
         {}, {}, {".read"}},
        {"lldb", InputRuns::always, {"-s", "--source", "-S", "--source-before-file", "-K", "--source-on-crash"},
         {"-b", "--batch"}},
        {"gdb", InputRuns::always, {"-x", "--command", "-ix", "--init-command"}, {"-batch", "--batch"}, {}, false, 0, {},
         {}, {"source"}},
        {"gdb-multiarch", InputRuns::always, {"-x", "--command", "-ix", "--init-command"}, {"-batch", "--batch"}, {},
         false, 0, {}, {}, {"source"}},
        {"dc", InputRuns::withoutOperands, {"-f", "--file"}, {"-e", "--expression"}, {"-e", "--expression"}, true},
        {"m4", InputRuns::withoutOperands, {}, {},
         {"-D", "-U", "-I", "-d", "-l", "-o", "-F", "-R", "--define", "--undefine", "--include", "--debugfile",
          "--freeze-state", "--reload-state"},
         true},
        {"gnuplot", InputRuns::withoutOperands, {}, {"-e"}, {"-e"}, true},
        {"psql", InputRuns::always, {"-f", "--file"}, {"-c", "--command", "-l", "--list", "-V", "--version"},
         {"-c", "--command"}},
        {"mysql", InputRuns::always, {}, {"-e", "--execute", "-V", "--version"}, {"-e", "--execute"}},
        {"mariadb", InputRuns::always, {}, {"-e", "--execute", "-V", "--version"}, {"-e", "--execute"}},
        {"sftp", InputRuns::always, {"-b"}},
        {"ftp", InputRuns::always},
        {"lftp", InputRuns::always, {"-f"}, {"-c", "-e"}, {"-c", "-e", "-u", "-p"}},
        // Other languages' interpreters read their program from the input without a script operand.
        {"julia", InputRuns::withoutOperands, {}, {"-e", "--eval", "-E", "--print"}, {"-e", "--eval", "-E", "--print"}},
        {"ghci", InputRuns::withoutOperands},
        {"ocaml", InputRuns::withoutOperands},
        {"guile", InputRuns::withoutOperands, {}, {"-c"}, {"-c"}},
        {"sbcl", InputRuns::withoutOperands, {"--load", "--script"}, {"--eval", "--non-interactive"}, {"--eval"}},
        {"racket", InputRuns::withoutOperands, {}, {"-e", "--eval"}, {"-e", "--eval"}},
        {"erl", InputRuns::withoutOperands, {}, {"-eval", "-noshell"}, {"-eval"}},
        {"expect", InputRuns::withoutOperands, {"-f"}, {"-c"}, {"-c"}, true, 0, {}, {}, {}, true, {"-c"}},
        {"tclsh", InputRuns::withoutOperands, {}, {}, {"-encoding"}, false, 0, {}, {}, {}, true},
        {"wish", InputRuns::withoutOperands, {}, {}, {"-encoding", "-display", "-geometry", "-name", "-use", "-visual"},
         false, 0, {}, {}, {}, true},
        // lua's -e code is judged with the other interpreters' inline code.
        {"lua", InputRuns::withoutOperands, {}, {"-e", "-v", "-i"}, {"-e", "-l"}, false, 0, {}, {}, {}, true},
        {"emacs", InputRuns::never, {"-l", "--load", "--script", "-scriptload"}},
        {"strace", InputRuns::never, {}, {}, {}, false, 0, {"-o", "--output"}, "oepsuEabIOPSX"},
        // Programs whose code may come from a file of their own: the file is text the line does
        // not show.
        {"sed", InputRuns::never, {"-f", "--file"}, {}, {"-e", "--expression", "-l", "--line-length"}, false, 0, {}, "efl"},
        {"awk", InputRuns::never, {"-f", "--file"}, {}, {"-v", "--assign", "-F", "--field-separator"}, false, 0, {}, "fvF"},
        {"gawk", InputRuns::never, {"-f", "--file", "-i", "--include"}, {}, {"-v", "--assign", "-F", "--field-separator"},
         false, 0, {}, "fivF"},
        {"mawk", InputRuns::never, {"-f"}, {}, {"-v", "-F"}, false, 0, {}, "fvF"},
        {"nawk", InputRuns::never, {"-f"}, {}, {"-v", "-F"}, false, 0, {}, "fvF"},
        {"make", InputRuns::never, {"-f", "--file", "--makefile"}, {}, {"-C", "--directory", "-I", "--include-dir"}, false, 0,
         {}, "CEfIloW", {}, false, {"-E", "--eval"}},
        {"gmake", InputRuns::never, {"-f", "--file", "--makefile"}, {}, {"-C", "--directory", "-I", "--include-dir"}, false, 0,
         {}, "CEfIloW", {}, false, {"-E", "--eval"}},
    };
    return programs;
}

constexpr std::array<std::string_view, 10> kShells{"bash", "sh", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "rbash"};

bool isShell(const std::string& program) { return std::find(kShells.begin(), kShells.end(), program) != kShells.end(); }

// The nodes that make a word of a command.
bool isWordNode(std::string_view type)
{
    return isOneOf(type, {"word", "number", "raw_string", "string", "concatenation", "ansi_c_string", "translated_string",
                          "simple_expansion", "expansion", "command_substitution", "process_substitution",
                          "arithmetic_expansion", "brace_expression"});
}

// Callers strip such words from the front in a loop, so that what is left of "then ! make" is
// make.
bool isKeywordWord(const std::string& w)
{
    static const std::array<std::string_view, 18> keywords{"{", "}", "(", ")", "if", "then", "else", "elif", "fi", "do",
                                                         "done", "while", "until", "case", "esac", "function", "!", "in"};
    return std::find(keywords.begin(), keywords.end(), w) != keywords.end();
}

} // namespace bash_naming

// Tests by the start of the word where a number or an address follows, so /dev/fd/63 counts as
// well as /dev/stdin. A lone dash is the usual name for the input.
bool namesInputDescriptor(std::string_view operand)
{
    return operand == "-" || operand.starts_with("/dev/stdin") || operand.starts_with("/dev/fd/") ||
           operand.starts_with("/proc/self/fd/") || operand.starts_with("/dev/tcp/");
}

namespace {
// Folds the first text alone, so the second has to be given in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// `whole` keeps each word as given, subscript and value included.
std::vector<std::string> variablesSetBy(const std::vector<std::string>& argv, bool whole)
{
    std::vector<std::string> out;
    if (argv.empty())
        return out;
    const std::string& program = argv.front();
    // The name ends at = or [, whichever comes first: a[1]=x and a=x[1] both give a. With neither,
    // npos keeps the whole word. An appending a+=x leaves a+, and the callers that handle
    // declarations take off the plus.
    const auto nameOf = [whole](const std::string& w) { return whole ? w : w.substr(0, std::min(w.find('='), w.find('['))); };
    if (program == "printf") {
        // printf takes -v before its format only, alone or with the name attached.
        for (std::size_t i = 1; i < argv.size() && argv[i].starts_with("-") && argv[i] != "--"; ++i)
            if (argv[i].starts_with("-v"))
                out.push_back(nameOf(argv[i].size() > 2 ? argv[i].substr(2) : i + 1 < argv.size() ? argv[++i] : ""));
        return out;
    }
    const bool reads = program == "read" || program == "mapfile" || program == "readarray";
    if (!reads && program != "declare" && program != "typeset" && program != "local" && program != "export" &&
        program != "readonly")
        return out;
    // The options of read and mapfile that take a value; read's -a value is the array it fills.
    const std::string_view valued = program == "read" ? "adinNptu" : "dnOsuCc";
    bool options = true;
    bool named = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (options && w == "--") {
            options = false;
            continue;
        }
        if (options && (w.starts_with("-") || w.starts_with("+")) && w.size() > 1) {
            // For the declaring builtins options are flags without a value, so the word is passed
            // over and the next one is looked at on its own.
            if (!reads)
                continue;
            for (std::size_t k = 1; k < w.size(); ++k)
                if (valued.find(w[k]) != std::string_view::npos) {
                    // The rest of the cluster is the value, or else the next word, and no letter
                    // after it is read as an option. For read -ra arr the r is a flag, the a has
                    // nothing behind it, and arr becomes the array's name.
                    const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < argv.size() ? argv[++i] : "";
                    if (program == "read" && w[k] == 'a') {
                        out.push_back(nameOf(value));
                        named = true;
                    }
                    break;
                }
            continue;
        }
        // The first name ends the options, so later words count as names even when they start with
        // a dash.
        options = false;
        out.push_back(nameOf(w));
        named = true;
    }
    // Without a name read fills REPLY and the array readers fill MAPFILE. The declaring builtins
    // set nothing then, so they add no name.
    if (!named && program == "read")
        out.push_back("REPLY");
    if (!named && program != "read" && reads)
        out.push_back("MAPFILE");
    return out;
}
} // namespace

std::vector<std::string> variablesABuiltinSets(const std::vector<std::string>& argv) { return variablesSetBy(argv, false); }

std::vector<std::string> variableWordsABuiltinSets(const std::vector<std::string>& argv) { return variablesSetBy(argv, true); }

std::optional<std::string> gitExtTransportCommand(const std::string& word)
{
    // A word shorter than five characters comes back whole from substr and fails the size test.
    if (!equalsIgnoringCase(word.substr(0, 5), "ext::"))
        return std::nullopt;
    // Arguments part at a space; "% " is a space inside one and "%%" a percent sign.
    std::vector<std::string> args(1);
    const std::string address = word.substr(5);
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (address[i] == '%' && i + 1 < address.size() && (address[i + 1] == ' ' || address[i + 1] == '%'))
            args.back() += address[++i];
        else if (address[i] == ' ') {
            if (!args.back().empty())
                args.emplace_back();
        } else
            args.back() += address[i];
    }
    // The arguments are escaped again so that a shell parser reads back the same words: ext::sh -c
    // a% b has three arguments, sh, -c and "a b", and the last must not fall apart. Empty ones, as
    // after a blank at the end, are left out.
    std::string text;
    for (const std::string& a : args)
        if (!a.empty())
            text += (text.empty() ? "" : " ") + shellEscapeArg(a);
    return text;
}

namespace bash_naming {

// A script operand that is another command's output or the input itself.
bool readsDescriptor(const std::string& operand) { return containsAnyPlaceholder(operand) || namesInputDescriptor(operand); }

// Interpreters that read their program from the input when no operand or inline code names it.
bool isInterpreter(const std::string& program)
{
    static const std::array<std::string_view, 23> names{"python", "python2", "python3", "node",  "nodejs", "perl",
                                                        "ruby",   "php",     "lua",     "tclsh", "wish",   "osascript",
                                                        "rscript", "r",      "irb",     "pypy3", "ts-node", "tsx",
                                                        "bun",    "deno",    "pwsh",    "powershell", "luajit"};
    // Matching by the start takes in names with a version, such as python3.11, that the list
    // cannot hold one by one.
    if (program.starts_with("python") || program.starts_with("pypy"))
        return true;
    return std::find(names.begin(), names.end(), program) != names.end();
}

bool isNodeLike(const std::string& program)
{
    return program == "node" || program == "nodejs" || program == "ts-node" || program == "tsx" || program == "bun" ||
           program == "deno";
}

using OptionList = std::vector<std::string_view>;

// Options after which an interpreter runs code of the line or a module, not its input; the code
// or the module's name is the option's value.
bool namesInterpreterCode(const std::string& program, const std::string& w)
{
    static const OptionList python{"-c", "-m"}, perl{"-e", "-E"}, ruby{"-e", "-r"}, php{"-r", "-B", "-R", "-E", "-F", "-f"},
        lua{"-e", "-l"}, node{"-e", "-p", "-r", "--eval", "--print", "--require", "--import", "--loader",
                              "--experimental-loader"},
        other{"-c", "-e", "-m", "-r", "--eval", "--print", "--require", "--import"};
    const OptionList& code = program.starts_with("python") || program.starts_with("pypy") ? python
                             : program == "perl"                                          ? perl
                             : program == "ruby" || program == "irb"                      ? ruby
                             : program == "php"                                           ? php
                             : program == "lua" || program == "luajit"                    ? lua
                             : isNodeLike(program)                                        ? node
                                                                                          : other;
    // A short option counts alone or with its value attached, -c or -cprint(1); a long one alone
    // or before an equals sign, --eval or --eval=x. The test for -- keeps a long option from
    // matching as a short one with a value.
    for (std::string_view c : code)
        if (w == c || (c.size() == 2 && w.size() > 2 && w.starts_with(c) && !w.starts_with("--")) ||
            (c.size() > 2 && w.starts_with(std::string(c) + "=")))
            return true;
    return false;
}

// Options of an interpreter whose value is the next word, so that word is not the script.
bool interpreterOptionTakesValue(const std::string& program, const std::string& w)
{
    static const OptionList python{"-W", "-X", "--check-hash-based-pycs"}, perl{"-I", "-M", "-m"},
        ruby{"-I", "-C", "-E", "-F"}, php{"-c", "-d", "-z", "-t", "-S"},
        node{"-C", "--conditions", "--title", "--inspect-port", "--env-file", "--input-type", "--stack-size"};
    const OptionList* valued = program.starts_with("python") || program.starts_with("pypy") ? &python
                               : program == "perl"                                          ? &perl
                               : program == "ruby" || program == "irb"                      ? &ruby
                               : program == "php"                                           ? &php
                               : isNodeLike(program)                                        ? &node
                                                                                            : nullptr;
    // Compares the whole word: -W says the next word is its value, while -Wignore carries the
    // value itself and gives false. Interpreters without a list here give false too.
    return valued && std::find(valued->begin(), valued->end(), w) != valued->end();
}

// One walk over one script. Variables, hashed names and case folding belong to this level, so a
// nested script starts with none of the outer values and takes them as unknown. The result and the
// count of parsed scripts are references shared by the levels, and both have to outlive the walk.
class Namer {
public:
    Namer(BashNamedCommands& out, int depth, std::size_t& nested) : out_(out), depth_(depth), nested_(nested) {}

    void visit(const TsNode& node);
    void nameScript(const std::string& text);

private:
    using Vars = std::map<std::string, std::optional<std::string>, std::less<>>;

    void visitChildren(const TsNode& node);
    void visitCommandParts(const TsNode& node);
    void nameCommandNode(const TsNode& node, std::vector<std::string> stdinScripts);
    void nameText(std::string_view text);
    void collectTestWords(const TsNode& node, std::vector<std::string>& argv);
    void addCommand(std::vector<std::string> argv, const std::vector<std::string>& stdinScripts = {});
    void unwrap(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts);
    void unwrapPowerShell(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts);
    void unwrapShell(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts);
    void nameRunInput(const RunInputProgram& p, const std::vector<std::string>& argv,
                      const std::vector<std::string>& stdinScripts);
    void unwrapSu(const std::vector<std::string>& argv);
    void unwrapEnv(const std::vector<std::string>& argv);
    void unwrapGeneric(const WrapperOptions& wrapper, const std::vector<std::string>& argv);
    void assign(const TsNode& node);
    std::pair<std::string, std::optional<std::string>> assignment(const TsNode& node);
    void recordAssignment(const std::string& name, const std::optional<std::string>& value, bool environment = false);
    // The words of command `self` from `from` on are named as commands of their own.
    void cover(std::size_t self, std::size_t from);
    void unwrapGitRuns(std::size_t self, const std::vector<std::string>& argv);
    void appendNode(const TsNode& node, WordText& t, bool quoted);
    void appendLeaf(std::string_view s, WordText& t, bool quoted);
    void appendVariable(std::string_view name, WordText& t, bool quoted);
    std::vector<NamedWord> expandWord(const TsNode& node);
    std::string wordValue(const TsNode& node);
    // NAME[SUBSCRIPT]=VALUE as the builtin gets it.
    std::string assignmentText(const TsNode& node);

    BashNamedCommands& out_;
    int depth_;
    std::size_t& nested_;
    // A name without a value was set to something the walk cannot tell; a missing name was not set
    // in this script. Both expand to the placeholder, but for IFS the mere presence already
    // matters.
    Vars vars_;
    // Names that "hash -p PROGRAM NAME" made run another program.
    std::map<std::string, std::string, std::less<>> hashed_;
    // Variables whose value bash folds to another case on assignment.
    std::set<std::string, std::less<>> caseFolded_;
    // The command being unwrapped; each unwrap step reads it before naming anything.
    std::size_t self_ = 0;
};

void Namer::visitChildren(const TsNode& node)
{
    for (const TsNode* child : node.children)
        visit(*child);
}

// The substitutions in a command's words; its own assignments last only for that command.
void Namer::visitCommandParts(const TsNode& node)
{
    for (const TsNode* child : node.children) {
        if (child->type == "variable_assignment") {
            const auto [name, value] = assignment(*child);
            // Recorded as environment but kept out of vars_, so in A=x cmd; echo $A the second
            // command does not see x.
            recordAssignment(name, value, true);
            visitChildren(*child);
        } else {
            visit(*child);
        }
    }
}

void Namer::visit(const TsNode& node)
{
    const std::string_view t = node.type;
    if (t == "command") {
        // The command is stored before its parts are walked, so echo $(date) gives echo and then
        // date. commandsALauncherRuns needs this order: it takes entry 0 for the launcher itself.
        nameCommandNode(node, {});
        visitCommandParts(node);
    } else if (t == "redirected_statement") {
        // The bodies hang on the statement and not on the command, so they are gathered first and
        // then handed to the command as its input. Otherwise bash <<EOF would look like a shell
        // whose script is not shown.
        std::vector<std::string> bodies;
        for (const TsNode* child : node.children)
            if (child->type == "heredoc_redirect")
                for (const TsNode* part : child->children)
                    if (part->type == "heredoc_body")
                        bodies.emplace_back(part->text);
        for (const TsNode* child : node.children) {
            if (child->type == "command") {
                nameCommandNode(*child, bodies);
                visitCommandParts(*child);
            } else {
                visit(*child);
            }
        }
    } else if (t == "variable_assignment") {
        assign(node);
        // The number stored with a name is the count of commands so far, which is the index of the
        // next one: in x=$(date); ls the pair is x and 1, as date is command 0 and ls command 1.
        // Walking the value first is what makes date come before.
        visitChildren(node);
        // The value's substitutions ran before the name was set.
        if (const std::string name = assignment(node).first; !name.empty())
            out_.setVariables.emplace_back(name, out_.commands.size());
    } else if (t == "for_statement") {
        // The variable changes from round to round, so it is marked unknown before the body is
        // walked. Without this an earlier x=ls would still stand for $x inside the loop.
        for (const TsNode* child : node.children)
            if (child->type == "variable_name")
                vars_[std::string(child->text)] = std::nullopt;
        visitChildren(node);
    } else if (t == "test_command") {
        // A test's words are evaluated as well: "-v" takes an array subscript, which is arithmetic.
        std::vector<std::string> argv{"["};
        // Whatever brackets the test is written with, it is stored under the name [, so a reader
        // has one name to look for.
        collectTestWords(node, argv);
        // Inside [[ ]] the operands of a numeric comparison are arithmetic, which runs the $( )
        // in a value as code: a value only run time knows is a script no one has seen.
        static const std::set<std::string, std::less<>> numeric{"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
        const auto isNumeric = [](const std::string& w) { return numeric.contains(w); };
        const auto isRuntime = [](const std::string& w) { return containsAnyPlaceholder(w); };
        // With an n the walk does not know, [[ $n -eq 1 ]] holds both a numeric operator and a
        // placeholder and is flagged. After n=5 the word is 5 and it is not.
        if (node.text.starts_with("[[") && std::any_of(argv.begin(), argv.end(), isNumeric) &&
            std::any_of(argv.begin(), argv.end(), isRuntime))
            out_.hiddenScript = true;
        addCommand(std::move(argv));
        visitChildren(node);
    } else if (t == "declaration_command" || t == "unset_command") {
        // The builtin's words are named too: bash evaluates an array subscript among them.
        std::vector<std::string> argv;
        // The first child is the builtin's own word and becomes argv[0]. An ordinary word may
        // expand to several arguments or none, while an assignment stays one word, as bash does
        // not split it.
        for (const TsNode* child : node.children) {
            const std::string_view ct = child->type;
            if (argv.empty())
                argv.emplace_back(child->text);
            else if (ct == "variable_name")
                argv.emplace_back(child->text);
            else if (ct == "variable_assignment")
                argv.push_back(assignmentText(*child));
            else if (isWordNode(ct))
                for (NamedWord& w : expandWord(*child))
                    argv.push_back(std::move(w.text));
        }
        // Lowercase, uppercase and capitalize attributes make bash store another text than the
        // one assigned, now and at every later assignment: the walk no longer knows the value.
        if (!argv.empty() && (argv.front() == "declare" || argv.front() == "typeset" || argv.front() == "local") &&
            std::any_of(argv.begin() + 1, argv.end(), [](const std::string& w) {
                return w.size() > 1 && w[0] == '-' && w.find_first_of("luc", 1) != std::string::npos;
            }))
            for (std::string name : variablesABuiltinSets(argv)) {
                // declare a+=x comes back as a+, since the name is cut at the equals sign.
                if (name.ends_with('+'))
                    name.pop_back();
                caseFolded_.insert(name);
                vars_[name] = std::nullopt;
            }
        addCommand(std::move(argv));
        // This also sends the builtin's assignments through assign, so it has to come after
        // caseFolded_ is filled: with declare -u a=ls the walk would otherwise keep ls as a known
        // value of a.
        visitChildren(node);
    } else if (t == "ERROR") {
        // The tree cannot be trusted here; the text's own words are named as well.
        nameText(node.text);
        visitChildren(node);
    } else {
        visitChildren(node);
    }
}

void Namer::assign(const TsNode& node)
{
    const auto [name, value] = assignment(node);
    if (name.empty())
        return;
    recordAssignment(name, value);
    // The result keeps the text as assigned, but the walk's own table drops it for a folded name:
    // after declare -u a, a=ls is recorded with ls while $a expands to the placeholder.
    vars_[name] = caseFolded_.contains(name) ? std::nullopt : value;
}

void Namer::recordAssignment(const std::string& name, const std::optional<std::string>& value, bool environment)
{
    if (name.empty())
        return;
    // An unknown value is stored as the placeholder, so readers find it with the same test they
    // use on command words.
    out_.assignments.emplace_back(name, value ? *value : std::string(kCmdSubOutput));
    if (environment)
        out_.environment.push_back(name);
    // bash imports BASH_FUNC_NAME%%='() { ...; }' from its environment as a function: the value
    // is code a later shell runs.
    if (name.starts_with("BASH_FUNC_")) {
        if (!value) {
            out_.runtimeCommandWord = true;
            return;
        }
        const std::size_t body = value->find_first_not_of(" \t\n");
        // The () in front is cut off, because the body { ...; } parses as a script of its own. A
        // value that does not start with it is read whole.
        nameScript(body != std::string::npos && value->compare(body, 2, "()") == 0 ? value->substr(body + 2) : *value);
    }
}

// Marks the words of a stored command that get named as commands of their own. The entry starts at
// the word count, meaning none, and the smallest index wins when several steps mark the same
// command: for timeout 5 make it drops from 3 to 1. An index past the end changes nothing.
void Namer::cover(std::size_t self, std::size_t from)
{
    if (self < out_.namedFrom.size())
        out_.namedFrom[self] = std::min(out_.namedFrom[self], from);
}

// Gives the name and, where it can be told, the value. Parts are read as quoted, since bash splits
// no fields in an assignment. An array, a subscript or a placeholder in the text leaves the value
// open. A node without a variable name gives an empty name, which the callers pass over.
std::pair<std::string, std::optional<std::string>> Namer::assignment(const TsNode& node)
{
    std::string name;
    bool append = false;
    WordText value;
    bool known = true;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        if (t == "variable_name" && name.empty())
            name = std::string(child->text);
        else if (t == "+=")
            append = true;
        else if (t == "=")
            continue;
        else if (t == "array" || t == "subscript")
            known = false;
        else
            appendNode(*child, value, true);
    }
    if (name.empty())
        return {};
    std::string text;
    for (const WordChar& c : value)
        text += c.c;
    known = known && !containsAnyPlaceholder(text);
    // Appending needs the earlier value: after x=a, x+=b gives ab. If x was not set in this script
    // it may still come from the environment, so the result is unknown and not just b.
    if (append) {
        const auto it = vars_.find(name);
        known = known && it != vars_.end() && it->second;
        if (known)
            text = *it->second + text;
    }
    return {name, known ? std::optional<std::string>(text) : std::nullopt};
}

void Namer::appendVariable(std::string_view name, WordText& t, bool quoted)
{
    const auto it = vars_.find(name);
    // Once IFS is set the split of an unquoted value is the shell's to know.
    if (it == vars_.end() || !it->second || (!quoted && vars_.contains("IFS")))
        return appendUnknown(t);
    // A quoted value is literal and stays one word. An unquoted one is tagged split: splitFields
    // may cut it at blanks and see globs in it, but its braces do not expand, because bash expands
    // braces before variables.
    appendChars(t, *it->second, quoted ? CharKind::literal : CharKind::split);
}

void Namer::appendLeaf(std::string_view s, WordText& t, bool quoted)
{
    const CharKind kind = quoted ? CharKind::literal : CharKind::syntax;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The escaped character becomes literal, so \* is no glob, and a backslash before a line
        // break vanishes together with it. A backslash at the end has no partner and stays.
        if (c == '\\' && i + 1 < s.size()) {
            if (s[i + 1] != '\n')
                t.push_back({s[i + 1], CharKind::literal});
            ++i;
        } else if (c == '`' || (c == '$' && i + 1 < s.size() &&
                                (s[i + 1] == '(' || s[i + 1] == '{' || s[i + 1] == '[' || isIdentChar(s[i + 1]) ||
                                 std::string_view("@*#?$!-").find(s[i + 1]) != std::string_view::npos))) {
            // Stands in for the start of the expansion alone; the characters after it follow as
            // text. One placeholder is enough to mark the whole word as unknown.
            appendUnknown(t);
        } else {
            t.push_back({c, kind});
        }
    }
}

// Adds the characters of one word node, with their quoting, to t. The outer context comes in as
// quoted and is passed down to the parts of a concatenation, while quoted strings are literal in
// either case. Node kinds without a branch, such as command substitutions and arithmetic, end in
// the placeholder, so a new kind from the parser counts as unknown until it is handled.
void Namer::appendNode(const TsNode& node, WordText& t, bool quoted)
{
    const std::string_view type = node.type;
    const std::string_view text = node.text;
    if (type == "word" || type == "number") {
        appendLeaf(text, t, quoted);
    } else if (type == "brace_expression") {
        appendChars(t, text, quoted ? CharKind::literal : CharKind::syntax);
    } else if (type == "raw_string") {
        // Without a closing quote just the opening one is taken off, so the last character of an
        // unfinished string is kept.
        if (text.size() >= 2 && text.back() == '\'')
            appendChars(t, text.substr(1, text.size() - 2), CharKind::literal);
        else
            appendChars(t, text.substr(std::min<std::size_t>(1, text.size())), CharKind::literal);
    } else if (type == "ansi_c_string") {
        std::string_view inner = text.substr(std::min<std::size_t>(2, text.size()));
        if (!inner.empty() && inner.back() == '\'')
            inner.remove_suffix(1);
        appendChars(t, decodeAnsiC(inner), CharKind::literal);
    } else if (type == "string" || type == "translated_string") {
        if (node.children.empty()) {
            std::string_view inner = text;
            while (!inner.empty() && (inner.front() == '$' || inner.front() == '"'))
                inner.remove_prefix(1);
            if (!inner.empty() && inner.back() == '"')
                inner.remove_suffix(1);
            appendLeaf(inner, t, true);
            return;
        }
        const TsNode* prev = nullptr;
        for (const TsNode* child : node.children) {
            // Blanks between the parts are no nodes of their own.
            if (prev && child->startByte > prev->endByte && child->type != "\"")
                appendChars(t, text.substr(prev->endByte - node.startByte, child->startByte - prev->endByte),
                            CharKind::literal);
            prev = child;
            const std::string_view ct = child->type;
            if (ct == "\"")
                continue;
            if (ct == "string_content") {
                const std::string_view s = child->text;
                for (std::size_t i = 0; i < s.size(); ++i) {
                    // Between double quotes a backslash escapes only these five characters; before
                    // others it stays, so "a\nb" keeps the backslash and the n. An escaped line
                    // break adds nothing.
                    if (s[i] == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
                        if (s[i + 1] != '\n')
                            t.push_back({s[i + 1], CharKind::literal});
                        ++i;
                    } else {
                        t.push_back({s[i], CharKind::literal});
                    }
                }
            } else if (ct == "$") {
                t.push_back({'$', CharKind::literal});
            } else {
                // What is nested in the string is read as quoted, so the blanks in the value of
                // "$x" do not split the word.
                appendNode(*child, t, true);
            }
        }
    } else if (type == "concatenation") {
        for (const TsNode* child : node.children)
            appendNode(*child, t, quoted);
    } else if (type == "simple_expansion") {
        const TsNode* name = nullptr;
        for (const TsNode* child : node.children)
            if (child->type == "variable_name")
                name = child;
        if (name)
            appendVariable(name->text, t, quoted);
        else
            appendUnknown(t);
    } else if (type == "expansion") {
        // ${NAME@P} expands the value as a prompt, and a prompt runs the $( ) in it.
        if (node.text.ends_with("@P}"))
            out_.hiddenScript = true;
        // Only ${NAME} itself is a value the walk knows.
        const TsNode* name = nullptr;
        // Counts operators and their operands, as in ${x:-y}. The walk does not compute such
        // results, so one of them is enough to make the word unknown even when x itself is known.
        std::size_t others = 0;
        for (const TsNode* child : node.children) {
            if (child->type == "variable_name" && !name)
                name = child;
            else if (child->type != "${" && child->type != "}")
                ++others;
        }
        if (name && others == 0)
            appendVariable(name->text, t, quoted);
        else
            appendUnknown(t);
    } else {
        appendUnknown(t);
    }
}

std::vector<NamedWord> Namer::expandWord(const TsNode& node)
{
    WordText t;
    appendNode(node, t, false);
    const bool quotedWord = node.type == "string" || node.type == "raw_string" || node.type == "ansi_c_string" ||
                            node.type == "translated_string";
    std::vector<NamedWord> out;
    // Keeps bash's order, braces before field splitting. One node can give several words, or none
    // when it is an unquoted variable with an empty value. At most 256 words come out of the
    // braces of one node.
    for (const WordText& w : braceExpand(t, 256))
        splitFields(w, quotedWord, out);
    return out;
}

// Rebuilds the assignment as a single argument with the known values filled in: with i=1, a[$i]="x
// y" gives a[1]=x y. The subscript is a node of its own, with name, brackets and index, and goes
// through the same function.
std::string Namer::assignmentText(const TsNode& node)
{
    std::string out;
    for (const TsNode* child : node.children) {
        const std::string_view ct = child->type;
        if (ct == "subscript") {
            out += assignmentText(*child);
        } else if (ct == "variable_name" || ct == "[" || ct == "]" || ct == "=" || ct == "+=") {
            out += child->text;
        } else {
            WordText t;
            appendNode(*child, t, true);
            for (const WordChar& c : t)
                out += c.c;
        }
    }
    return out;
}

// Reads the word as if quoted, without brace expansion or splitting, which is how bash treats the
// text of a here-string.
std::string Namer::wordValue(const TsNode& node)
{
    WordText t;
    appendNode(node, t, true);
    std::string out;
    for (const WordChar& c : t)
        out += c.c;
    return out;
}

// Builds the argument list of one command node. Here-strings join the heredoc bodies passed in,
// and what the command does to variables or hashed names is noted for the commands after it,
// before the list goes to addCommand.
void Namer::nameCommandNode(const TsNode& node, std::vector<std::string> stdinScripts)
{
    std::vector<NamedWord> words;
    // The parser reads an extended pattern ("r@(m)", "+(r)m") as a word, a subshell and more word
    // with nothing between them: bash, with extglob on, reads one pattern word.
    std::size_t wordEnd = std::string::npos;
    bool pattern = false;
    for (const TsNode* child : node.children) {
        const std::string_view t = child->type;
        // A piece that starts at the byte where the last word ended had no blank before it, so it
        // belongs to that word.
        const bool glued = !words.empty() && child->startByte == wordEnd;
        const bool piece = t == "subshell" || t == "ERROR" || isWordNode(t);
        // A subshell or an ERROR among the words opens a pattern, and word nodes join it as long
        // as they are glued on. r@(m) arrives as r@ and (m) and becomes one word, marked as a
        // glob.
        if (piece && (t == "subshell" || t == "ERROR" || (glued && pattern))) {
            if (glued) {
                words.back().text += child->text;
            } else {
                words.push_back(NamedWord{std::string(child->text)});
            }
            words.back().glob = true;
            pattern = true;
            wordEnd = child->endByte;
            continue;
        }
        pattern = false;
        // After a node that is no piece of a word the end becomes npos. No start byte equals that,
        // so nothing is glued on across a redirect.
        wordEnd = piece || t == "command_name" ? child->endByte : std::string::npos;
        // Assignments are recorded by visitCommandParts, and the target of a redirect is no
        // argument.
        if (t == "variable_assignment" || t == "file_redirect") {
            continue;
        } else if (t == "herestring_redirect") {
            for (const TsNode* part : child->children)
                if (part->type != "<<<")
                    stdinScripts.push_back(wordValue(*part));
        } else if (t == "command_name") {
            const TsNode& word = child->children.empty() ? *child : *child->children[0];
            for (NamedWord& w : expandWord(word))
                words.push_back(std::move(w));
        } else if (isWordNode(t)) {
            for (NamedWord& w : expandWord(*child))
                words.push_back(std::move(w));
        }
    }
    if (words.empty())
        return;
    // A pattern in command position is matched against file names at run time: /bin/l? may run any
    // program that fits.
    if (words.front().glob)
        out_.runtimeCommandWord = true;
    std::vector<std::string> argv;
    argv.reserve(words.size());
    for (NamedWord& w : words)
        argv.push_back(std::move(w.text));
    // What read and printf -v store is only known at run time.
    if (argv.front() == "read" || argv.front() == "mapfile" || argv.front() == "readarray" || argv.front() == "printf")
        for (const std::string& name : variablesABuiltinSets(argv))
            vars_[name] = std::nullopt;
    // In hash -p PROGRAM NAME the two words after -p are needed, hence the bound i + 2. From then
    // on addCommand names PROGRAM as well wherever NAME is run.
    if (argv.front() == "hash")
        for (std::size_t i = 1; i + 2 < argv.size(); ++i)
            if (argv[i] == "-p")
                hashed_[argv[i + 2]] = argv[i + 1];
    if (argv.front() == "unset")
        for (std::size_t i = 1; i < argv.size(); ++i)
            vars_[argv[i]] = std::nullopt;
    addCommand(std::move(argv), stdinScripts);
}

// Goes down through the nodes of the expression and keeps words and operators in their written
// order. Nodes of other kinds merely group their parts here and are passed through, so nested
// conditions end up in one flat list.
void Namer::collectTestWords(const TsNode& node, std::vector<std::string>& argv)
{
    for (const TsNode* child : node.children) {
        if (isWordNode(child->type))
            for (NamedWord& w : expandWord(*child))
                argv.push_back(std::move(w.text));
        else if (child->type == "test_operator")
            argv.emplace_back(child->text);
        else
            collectTestWords(*child, argv);
    }
}

// Reads text by tokens where there is no tree to rely on: it is cut at the compound operators,
// redirect targets are dropped and braces expanded. Variables are not resolved at this level, so a
// $, a backquote or a glob character in the command word sets runtimeCommandWord.
void Namer::nameText(std::string_view text)
{
    std::vector<ShellToken> tokens;
    // Text the tokenizer rejects gives no commands at all, so the flag has to stand for them.
    try {
        tokens = tokenizeShell(text);
    } catch (const ShellParseException&) {
        out_.runtimeCommandWord = true;
        return;
    }
    for (const auto& segment : splitCompoundCommand(tokens)) {
        std::vector<std::string> argv;
        bool skipTarget = false;
        for (const ShellToken& tok : segment) {
            if (tok.isOp()) {
                // The token after a redirect is its target: in > out make the command is make and
                // not out.
                skipTarget = tok.text.find_first_of("<>") != std::string::npos;
                continue;
            }
            if (tok.isComment())
                continue;
            if (skipTarget) {
                skipTarget = false;
                continue;
            }
            for (std::string& w : expandBraces(tok.text))
                argv.push_back(std::move(w));
        }
        while (!argv.empty() && isKeywordWord(argv.front()))
            argv.erase(argv.begin());
        if (argv.empty())
            continue;
        if (argv.front().find_first_of("$`*?[") != std::string::npos)
            out_.runtimeCommandWord = true;
        addCommand(std::move(argv));
    }
}

void Namer::nameScript(const std::string& text)
{
    // A script with run-time parts may hold any command.
    if (containsAnyPlaceholder(text))
        out_.runtimeCommandWord = true;
    if (depth_ >= kMaxScriptDepth || nested_ >= kMaxNestedScripts || text.size() > kMaxNamedSource) {
        out_.runtimeCommandWord = true;
        return;
    }
    // Counted before the inner walk, so the scripts inside see it, and not lowered afterwards. The
    // bound is on the scripts of the whole walk, while depth_ limits how far they nest.
    ++nested_;
    const std::unique_ptr<BashTree> tree = parseBashSource(text);
    // Without a tree nothing can be named, so the script counts as one that may run any command.
    if (!tree) {
        out_.runtimeCommandWord = true;
        return;
    }
    Namer inner(out_, depth_ + 1, nested_);
    inner.visit(tree->root());
}

void Namer::addCommand(std::vector<std::string> argv, const std::vector<std::string>& stdinScripts)
{
    // Reserved words are no programs: what the tree left of a group or a coproc starts after them.
    while (!argv.empty() && isKeywordWord(argv.front()))
        argv.erase(argv.begin());
    if (argv.empty())
        return;
    if (out_.commands.size() >= kMaxNamedCommands) {
        out_.runtimeCommandWord = true;
        return;
    }
    // A placeholder here means that a run-time value picks the program. The command is stored all
    // the same, but it is not unwrapped below, since the tables go by the program's name.
    if (containsAnyPlaceholder(argv.front()))
        out_.runtimeCommandWord = true;
    // The index is taken before nested commands are added. They are appended to the same vector,
    // which may move its elements, so later steps refer to this command by number.
    const std::size_t self = out_.commands.size();
    for (std::string name : variablesABuiltinSets(argv)) {
        if (name.ends_with('+'))
            name.pop_back();
        // The builtin's own words were expanded before it ran, so the new value counts from the
        // next command on, self + 1. A plain assignment stores its position in the same way.
        out_.setVariables.emplace_back(std::move(name), self + 1);
    }
    // A name reference sets the variable it names whenever it is assigned.
    if (argv.front() == "declare" || argv.front() == "typeset" || argv.front() == "local") {
        bool reference = false;
        // After declare -n r=PATH, an assignment to r sets PATH, so the text after the equals sign
        // is recorded as a name. The -n has to stand before the word, hence the flag that is
        // carried along the loop.
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            if (w.starts_with("-") && w.size() > 1)
                reference = reference || w.find('n') != std::string::npos;
            else if (reference && w.find('=') != std::string::npos)
                out_.setVariables.emplace_back(w.substr(w.find('=') + 1), self + 1);
        }
    }
    out_.commands.push_back(argv);
    // Grows in step with commands, one entry each. Starting at the word count means that no word
    // is named elsewhere yet; cover lowers it.
    out_.namedFrom.push_back(argv.size());
    for (const std::string& text : stdinScripts)
        out_.inputs.emplace_back(self, text);
    // The hashed program is named in addition to the typed name. A name hashed to itself is left
    // out, as it would call this function again without end; a longer circle of names ends at
    // kMaxNamedCommands.
    if (const auto it = hashed_.find(argv.front()); it != hashed_.end() && it->second != argv.front()) {
        std::vector<std::string> hashed = argv;
        hashed.front() = it->second;
        addCommand(std::move(hashed));
    }
    if (!containsAnyPlaceholder(argv.front())) {
        // Set right before unwrap, since the hashed command above went through this function too
        // and left its own index here.
        self_ = self;
        unwrap(argv, stdinScripts);
    }
}

// PowerShell's own line: code after -Command is named where the commands of a pwsh line are; code
// given base64-encoded is named as the text it decodes to; a script read from the input is seen
// only where a here-document or here-string shows it.
void Namer::unwrapPowerShell(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts)
{
    // Stores the code as a -Command line of the same program, so readers meet PowerShell code in
    // one form. addCommand unwraps that line again, and the second pass ends at -Command without
    // adding another.
    const auto asCode = [&](const std::string& code) { addCommand({argv.front(), "-Command", code}); };
    // A parameter by any start of its name, as pwsh takes it, "-", "--" or "/" before it.
    const auto names = [](const std::string& w, std::string_view full, std::size_t shortest) {
        // A word fits when it is a start of the full name with at least the given number of
        // letters: -e and -enc both name encodedcommand, -ex does not. A word made of dashes
        // becomes empty and fits nothing.
        std::string n = w.substr(std::min(w.find_first_not_of("-/"), w.size()));
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return n.size() >= shortest && n.size() <= full.size() && full.compare(0, n.size(), n) == 0;
    };
    static constexpr std::string_view valued[] = {"executionpolicy", "workingdirectory", "configurationname", "settingsfile",
                                                  "inputformat",     "outputformat",     "windowstyle",       "custompipename",
                                                  "configurationfile", "psconsolefile",  "version",           "encodedarguments"};
    bool fromInput = true;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        const std::string* next = i + 1 < argv.size() ? &argv[i + 1] : nullptr;
        // The first word that is no option names a script file, so the input is not the program.
        if (w.empty() || (w[0] != '-' && w[0] != '/')) {
            fromInput = false;
            break;
        }
        // Tested before the options with a value, because -en is also a start of encodedarguments
        // and has to mean the command here.
        if (names(w, "encodedcommand", 1) || names(w, "ec", 2)) {
            fromInput = false;
            const QByteArray bytes = QByteArray::fromBase64(next ? QByteArray::fromStdString(*next) : QByteArray(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
            // The bytes are read as 16-bit units, so an odd count cannot be code. A character
            // outside base64 makes the decoding give nothing. In these cases, and when the value
            // is missing, the code counts as hidden.
            if (!next || bytes.isEmpty() || bytes.size() % 2 != 0) {
                out_.hiddenScript = true;
                break;
            }
            asCode(QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2).toStdString());
            break;
        }
        if (names(w, "command", 1) || names(w, "commandwithargs", 8) || names(w, "cwa", 3) || names(w, "file", 1)) {
            // With a dash as the value the script comes from the input; another value is the code
            // itself or a file name. Either way the options end here.
            fromInput = next && *next == "-";
            break;
        }
        static constexpr std::string_view aliases[] = {"ep", "wd", "w", "o", "of", "if", "inp", "v"};
        // Steps over the value, so that 7 in -Version 7 is not taken for a script file, which
        // would end the search for a later -Command.
        if (std::any_of(std::begin(aliases), std::end(aliases), [&](std::string_view o) { return names(w, o, o.size()); }) ||
            std::any_of(std::begin(valued), std::end(valued), [&](std::string_view o) { return names(w, o, 2); }))
            ++i;
    }
    if (!fromInput)
        return;
    if (stdinScripts.empty())
        out_.hiddenScript = true;
    for (const std::string& s : stdinScripts)
        asCode(s);
}

void Namer::unwrapShell(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts)
{
    const std::size_t self = self_;
    std::size_t i = 1;
    bool command = false;
    bool fromInput = false;
    while (i < argv.size()) {
        const std::string& w = argv[i];
        if (w == "--" || w == "-") {
            fromInput = fromInput || w == "-";
            ++i;
            break;
        }
        if (w.starts_with("--")) {
            // The file name after these two must not be taken for the script. Other long options
            // are read as standing alone.
            i += (w == "--rcfile" || w == "--init-file") ? 2 : 1;
            continue;
        }
        // Letters may come in one cluster, so -xec sets command through its c. An o or O takes the
        // next word: in bash -o pipefail -c ls the step of two goes past pipefail and reaches -c.
        if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
            command = command || w.find('c', 1) != std::string::npos;
            fromInput = fromInput || (w[0] == '-' && w.find('s', 1) != std::string::npos);
            i += w.find_first_of("oO", 1) != std::string::npos ? 2 : 1;
            continue;
        }
        break;
    }
    // The script of -c is the first word after the options, not the word right behind -c: for bash
    // -c -x ls the loop passes -x and stops at ls. The words after it are the script's $0, $1 and
    // so on, not commands.
    if (command) {
        if (i < argv.size()) {
            cover(self, i);
            nameScript(argv[i]);
        }
        return;
    }
    // The script is the shell's input unless an operand names a file; a here-document or
    // here-string shows it, a pipe, a redirection or a descriptor does not.
    if (i >= argv.size() || fromInput) {
        if (stdinScripts.empty())
            out_.hiddenScript = true;
        for (const std::string& s : stdinScripts)
            nameScript(s);
        return;
    }
    if (readsDescriptor(argv[i]))
        out_.hiddenScript = true;
}

void Namer::nameRunInput(const RunInputProgram& p, const std::vector<std::string>& argv,
                         const std::vector<std::string>& stdinScripts)
{
    // An option word names `o`: as given, "--name=value", or a short letter with its value attached;
    // a long option also by any start of it, as getopt takes it, where `prefixes` says.
    const auto valueOf = [&p](const std::string& w, std::string_view o, const std::string* next,
                              bool prefixes) -> std::optional<std::string> {
        // No match gives nullopt. A match whose value is missing gives an empty string instead, so
        // the caller still sees that the option is there.
        if (w == o)
            return next ? std::optional<std::string>(*next) : std::optional<std::string>(std::string());
        if (o.starts_with("--") && w.starts_with(std::string(o) + "="))
            return w.substr(o.size() + 1);
        if (prefixes && o.starts_with("--") && w.starts_with("--") && w.size() > 3) {
            // A shortened long option, with at least two letters after the dashes: --fi=x and --fi
            // x both give x for --file.
            const std::size_t eq = w.find('=');
            const std::string typed = w.substr(0, eq);
            if (o.starts_with(typed))
                return eq != std::string::npos ? w.substr(eq + 1) : next ? *next : std::string();
        }
        if (o.size() == 2 && w.size() > 2 && w.starts_with(o) && w[1] != '-')
            return w.substr(2);
        // "-fo VALUE", "-fo|cmd": the letter after flags, until a letter that takes a value.
        if (o.size() == 2 && !p.clusterValues.empty() && w.size() > 2 && w[0] == '-' && w[1] != '-')
            for (std::size_t k = 1; k < w.size(); ++k) {
                // With the value letters fvF of awk, -nf passes the flag n, finds f with nothing
                // behind it and takes the next word. In -vf the v takes the rest of the word, so
                // that f is a value and no option.
                if (w[k] == o[1])
                    return k + 1 < w.size() ? w.substr(k + 1) : next ? *next : std::string();
                if (p.clusterValues.find(w[k]) != std::string_view::npos)
                    break;
            }
        return std::nullopt;
    };
    const auto among = [&](const std::string& w, std::initializer_list<std::string_view> list, const std::string* next,
                           bool prefixes = false) {
        for (std::string_view o : list)
            if (auto v = valueOf(w, o, next, prefixes))
                return v;
        return std::optional<std::string>();
    };
    bool input = p.stdinRuns != InputRuns::never;
    std::size_t operands = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // ":so f", "+source f" and " source f" alike.
        const std::string_view w =
            std::string_view(argv[i]).substr(std::min(argv[i].find_first_not_of(" \t:+"), argv[i].size()));
        // Looks at the words before options and operands are told apart, so such a command counts
        // wherever it stands, also as the value of an option.
        for (std::string_view c : p.sourceCommands)
            if (w.starts_with(c))
                out_.hiddenScript = true;
    }
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        const std::string* next = i + 1 < argv.size() ? &argv[i + 1] : nullptr;
        if (w.size() > 1 && (w[0] == '-' || (w[0] == '+' && p.name != "m4"))) {
            if (const auto code = among(w, p.codeOptions, next, true)) {
                // The code is walked as if it were Bash, which names the commands it spells out.
                // The flag stays set for what that reading cannot show.
                nameScript(*code);
                out_.hiddenScript = true;
                // When the value equals the next word and w has no equals sign, the value was that
                // word, so it is stepped over and does not count as an operand.
                if (next && *code == *next && w.find('=') == std::string::npos)
                    ++i;
                continue;
            }
            if (const auto file = among(w, p.scriptFiles, next, true)) {
                out_.hiddenScript = true;
                if (next && *file == *next && w.find('=') == std::string::npos)
                    ++i;
                continue;
            }
            if (const auto run = among(w, p.pipedOutput, next, true)) {
                // For strace, -o '|gzip' starts a shell line, and the mark in front is cut off
                // before it is parsed. A plain value such as log is a file and runs nothing.
                if (!run->empty() && (run->front() == '|' || run->front() == '!'))
                    nameScript(run->substr(1));
                if (std::find(p.pipedOutput.begin(), p.pipedOutput.end(), w) != p.pipedOutput.end() ||
                    (next && *run == *next))
                    ++i;
                continue;
            }
            // psql -c 'select 1' takes its statement from the line and leaves the input alone. The
            // same option is in valueOptions, so its value is stepped over and not counted as an
            // operand.
            if (among(w, p.noInput, next))
                input = false;
            if (std::find(p.valueOptions.begin(), p.valueOptions.end(), w) != p.valueOptions.end())
                ++i;
            continue;
        }
        ++operands;
        if (p.operandScripts)
            out_.hiddenScript = true;
    }
    if (p.stdinRuns == InputRuns::withoutOperands && operands > 0)
        input = false;
    // sqlite3 has operandsBefore 1: sqlite3 db reads commands from its input, while in sqlite3 db
    // 'select 1' the second operand takes their place.
    if (p.stdinRuns == InputRuns::beyondOperands && operands > p.operandsBefore)
        input = false;
    // What a here-document shows is named with the program's input; a pipe or a file is not seen.
    if (input && (stdinScripts.empty() || p.inputIsCode))
        out_.hiddenScript = true;
    // A shell or an interpreter the program pipes text to ("w !sh", ".output |sh") runs a script
    // the program builds from what the line does not show.
    const auto namesRunner = [](const std::string& text) {
        // Cuts the text into runs of name characters and looks at the program name of each. The
        // loop goes one step past the end with a blank, so the last run is looked at too: "w !sh"
        // gives w and then sh. Single letters are passed over, because the interpreter r would
        // match a stray letter.
        std::string name;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
            if (std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-') {
                name += char(c);
                continue;
            }
            const std::string program = programName(name);
            if (program.size() > 1 && (isShell(program) || isInterpreter(program)))
                return true;
            name.clear();
        }
        return false;
    };
    // The program's own name is left out, since lua or tclsh would find itself there. Heredoc text
    // is searched just when the program takes its input as commands.
    if (std::any_of(argv.begin() + 1, argv.end(), namesRunner) ||
        (input && std::any_of(stdinScripts.begin(), stdinScripts.end(), namesRunner)))
        out_.hiddenScript = true;
}

void Namer::unwrapSu(const std::vector<std::string>& argv)
{
    // Goes through the words to the end, since the command may come after the user's name, as in
    // su bob -c ls.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w == "-c" || w == "--command" || w == "--session-command") {
            if (i + 1 < argv.size())
                nameScript(argv[i + 1]);
            ++i;
        } else if (w.starts_with("--command=") || w.starts_with("--session-command=")) {
            nameScript(w.substr(w.find('=') + 1));
        } else if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) {
            // In a cluster the value is what follows the c, or the next word if nothing does: -cls
            // gives ls, and -lc make gives make.
            const std::size_t c = w.find('c');
            if (c + 1 < w.size())
                nameScript(w.substr(c + 1));
            else if (i + 1 < argv.size())
                nameScript(argv[++i]);
        } else if (w == "-s" || w == "--shell" || w == "-g" || w == "--group" || w == "-G" || w == "--supp-group") {
            // The value of these options is stepped over, so that it is not read as an option of
            // its own.
            ++i;
        }
    }
}

void Namer::unwrapEnv(const std::vector<std::string>& argv)
{
    const std::size_t self = self_;
    std::size_t i = 1;
    // Strings of several -S options add up here, joined by blanks. An empty optional means that
    // none was given, which differs from an empty string.
    std::optional<std::string> split;
    while (i < argv.size()) {
        const std::string& w = argv[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w == "-S" || w == "--split-string") {
            if (i + 1 < argv.size())
                split = (split ? *split + " " : std::string()) + argv[i + 1];
            i += 2;
        } else if (w.starts_with("--split-string=")) {
            split = (split ? *split + " " : std::string()) + w.substr(15);
            ++i;
        } else if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w.find('S') != std::string::npos) {
            const std::size_t s = w.find('S');
            if (s + 1 < w.size())
                split = (split ? *split + " " : std::string()) + w.substr(s + 1);
            else if (i + 1 < argv.size())
                split = (split ? *split + " " : std::string()) + argv[++i];
            ++i;
        } else if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir" || w == "-a" || w == "--argv0") {
            i += 2;
        } else if (w.size() > 1 && w[0] == '-') {
            ++i;
        } else if (const std::size_t eq = w.find('='); eq != std::string::npos && eq > 0) {
            // env takes every word with "=" before the program as a variable, whatever its name.
            recordAssignment(w.substr(0, eq), w.substr(eq + 1), true);
            ++i;
        } else {
            break;
        }
    }
    // env -S 'A=1 make' all becomes the script env A=1 make all. That line comes back to this
    // function without -S and is read word by word, assignments included.
    if (split) {
        // env splits the string into words it reads as its own: assignments, then the program.
        nameScript("env " + *split + (i < argv.size() ? " " + joinArgs(argv, i) : std::string()));
        return;
    }
    // The words from the program on become a command of their own. When env is given no program
    // the index is at or past the end, and cover leaves the entry alone.
    cover(self, i);
    if (i < argv.size())
        addCommand(std::vector<std::string>(argv.begin() + long(i), argv.end()));
}

void Namer::unwrapGeneric(const WrapperOptions& wrapper, const std::vector<std::string>& argv)
{
    // The table knows the wrapper's options: their values are users, signals, files and times,
    // and the command after them is named on its own.
    cover(self_, 1);
    std::size_t i = 1;
    while (i < argv.size()) {
        const std::string& w = argv[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() > 1 && w[0] == '-' && !(wrapper.name == "nice" && w.find_first_not_of("0123456789", 1) == std::string::npos)) {
            if (w.starts_with("--")) {
                const std::string name = w.substr(0, w.find('='));
                // With such an option, as in sudo --list, no command is run, so the words after it
                // are not named.
                if (std::find(wrapper.stopLong.begin(), wrapper.stopLong.end(), name) != wrapper.stopLong.end())
                    return;
                const bool takesValue = std::find(wrapper.longValue.begin(), wrapper.longValue.end(), name) != wrapper.longValue.end();
                i += takesValue && w.find('=') == std::string::npos ? 2 : 1;
                continue;
            }
            bool valueNext = false;
            // Reads a cluster up to the first letter with a value. In sudo -nu bob ls the n is a
            // flag and u ends the word, so bob is stepped over; in -ubob the value is attached and
            // the next word is already the command.
            for (std::size_t k = 1; k < w.size(); ++k) {
                if (wrapper.stopShort.find(w[k]) != std::string_view::npos)
                    return;
                if (wrapper.shortValue.find(w[k]) != std::string_view::npos) {
                    valueNext = k + 1 == w.size();
                    break;
                }
            }
            i += valueNext ? 2 : 1;
            continue;
        }
        // sudo A=1 make sets A for make, so the pair is recorded as environment and the search
        // goes on behind it.
        if (const std::size_t eq = w.find('='); wrapper.assignments && eq != std::string::npos && eq > 0) {
            recordAssignment(w.substr(0, eq), w.substr(eq + 1), true);
            ++i;
            continue;
        }
        break;
    }
    // Passes what the wrapper expects before the command: timeout 5 make has one operand, the
    // time, so the index moves from 5 to make. If nothing is left, no command is named.
    i += wrapper.operands;
    if (i < argv.size())
        addCommand(std::vector<std::string>(argv.begin() + long(i), argv.end()));
}

// Looks for further commands in the words of a stored one, by the name of its program. The table
// of programs that run their input does not end the search: strace has a row there, for its piped
// output, and one among the wrappers, for the command it starts, so it needs both steps. Most
// branches below return, so their order decides which reading a program gets.
void Namer::unwrap(const std::vector<std::string>& argv, const std::vector<std::string>& stdinScripts)
{
    const std::size_t self = self_;
    const std::string program = programName(argv.front());
    // What the tables say the program hands to a shell is a line of its own, named as bash -c's.
    for (const std::string& line : shellLinesACommandRuns(argv))
        nameScript(line);
    self_ = self;
    // The running program itself is the shell that runs the line.
    if (argv.front().starts_with("/proc/") && argv.front().ends_with("/exe"))
        return unwrapShell(argv, stdinScripts);
    for (const RunInputProgram& p : runInputTable())
        if (p.name == program)
            nameRunInput(p, argv, stdinScripts);
    if (isShell(program))
        return unwrapShell(argv, stdinScripts);
    if (program == "eval") {
        cover(self, 1);
        if (argv.size() > 1)
            nameScript(joinArgs(argv, 1));
        return;
    }
    // A file that is sourced by name shows at least its name; output of another command or an open
    // descriptor shows nothing of the code.
    if ((program == "source" || program == ".") && argv.size() > 1 && readsDescriptor(argv[1]))
        out_.hiddenScript = true;
    if (isInterpreter(program)) {
        // A script, a module or code named by a value only the shell knows is a script no one
        // has seen, and so is an option value that may be the script to a program whose
        // options the walk does not know.
        if (program == "pwsh" || program == "powershell") {
            // A placeholder anywhere counts, option values included, because it could stand for
            // the code or the script.
            if (std::any_of(argv.begin() + 1, argv.end(), [](const std::string& w) { return containsAnyPlaceholder(w); }))
                out_.hiddenScript = true;
            unwrapPowerShell(argv, stdinScripts);
            return;
        }
        std::size_t i = 1;
        // "deno run SCRIPT", "bun run SCRIPT".
        if ((program == "deno" || program == "bun") && i < argv.size() && argv[i] == "run")
            ++i;
        // Goes through the options up to the script's name. An option with code or a module
        // settles the matter and returns, as the input is then not the program. In python3 -X dev
        // app.py the value dev is stepped over and the loop stops at app.py.
        for (; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            if (containsAnyPlaceholder(w)) {
                out_.hiddenScript = true;
                return;
            }
            if (w == "--") {
                ++i;
                break;
            }
            if (!w.starts_with("-") || w == "-")
                break;
            const bool code = namesInterpreterCode(program, w);
            if (code || interpreterOptionTakesValue(program, w)) {
                // Tells whether the value is the next word or part of this one, as in --eval=x.
                // The increment sits in the condition, so the next word is passed over whether it
                // holds a placeholder or not.
                const bool apart = w.size() == 2 || (w.starts_with("--") && w.find('=') == std::string::npos);
                if (apart && i + 1 < argv.size() && containsAnyPlaceholder(argv[++i])) {
                    out_.hiddenScript = true;
                    return;
                }
                if (code)
                    return;
            }
        }
        // Without a script file the program comes from the input. A heredoc or here-string shows
        // it, and addCommand has already stored that text in inputs; otherwise the code is hidden.
        const bool operand = i < argv.size() && !readsDescriptor(argv[i]) && argv[i] != "-";
        if (!operand && stdinScripts.empty())
            out_.hiddenScript = true;
        return;
    }
    // They build command lines from their input, or keep a script for later.
    if (program == "xargs" || program == "at" || program == "batch" ||
        (program == "crontab" && std::find(argv.begin(), argv.end(), "-l") == argv.end()))
        out_.hiddenScript = true;
    if (program == "trap") {
        // The first word that is no option is the code to run later, and the words after it name
        // signals. The loop stops there so that no signal is parsed as a script.
        for (std::size_t i = 1; i < argv.size(); ++i)
            if (argv[i] != "--" && !argv[i].starts_with("-")) {
                cover(self, i);
                nameScript(argv[i]);
                break;
            }
        return;
    }
    if (program == "su")
        return unwrapSu(argv);
    if (program == "sg") {
        // sg GROUP [-c] COMMAND
        std::size_t i = 1;
        while (i < argv.size() && argv[i].starts_with("-") && argv[i] != "-c")
            ++i;
        // Passes the group's name. Both sg GROUP -c 'make all' and sg GROUP make all then end with
        // the index at the start of the command line.
        if (i < argv.size() && argv[i] != "-c")
            ++i;
        if (i < argv.size() && argv[i] == "-c")
            ++i;
        cover(self, i);
        if (i < argv.size())
            nameScript(joinArgs(argv, i));
        return;
    }
    if (program == "parallel") {
        std::size_t i = 1;
        while (i < argv.size() && argv[i].starts_with("-"))
            ++i;
        // Without ::: the arguments, commands included, come from the input or a file (::::).
        if (std::none_of(argv.begin(), argv.end(), [](const std::string& w) { return w == ":::" || w == ":::+"; }) ||
            std::any_of(argv.begin(), argv.end(), [](const std::string& w) { return w == "::::" || w == "::::+"; }))
            out_.hiddenScript = true;
        cover(self, i);
        std::vector<std::string> run;
        // The words up to the first ::: are the command. For parallel rm ::: a b the scripts are
        // rm, rm a and rm b. The arguments are escaped when they are joined to a command, so each
        // stays one word; in parallel ::: 'ls -l' pwd they are command lines themselves and go in
        // as they are.
        for (; i < argv.size() && !argv[i].starts_with(":::"); ++i)
            run.push_back(argv[i]);
        if (!run.empty())
            nameScript(joinArgs(run, 0));
        // Each argument joins the command line the shell runs; with no command it is the line.
        for (; i < argv.size(); ++i)
            if (!argv[i].starts_with(":::"))
                nameScript(run.empty() ? argv[i] : joinArgs(run, 0) + " " + shellEscapeArg(argv[i]));
        return;
    }
    if (program == "git") {
        // Configuration given on the line that git runs as a shell command.
        for (std::size_t i = 1; i + 1 < argv.size() && argv[i].starts_with("-"); ++i) {
            // An option that takes the next word has to move past it, or its value would end the
            // loop and hide a -c further on.
            if (argv[i] != "-c") {
                if (readProgramOption("git", argv[i]) == OptionReading::nextValue)
                    ++i;
                continue;
            }
            const std::string& setting = argv[++i];
            const std::size_t eq = setting.find('=');
            // A setting without an equals sign is just switched on and carries no command.
            if (eq == std::string::npos)
                continue;
            std::string key = setting.substr(0, eq);
            // git compares section and variable names without regard to case, so Core.Pager has to
            // meet core.pager.
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            std::string value = setting.substr(eq + 1);
            // Configuration read from a file, or hooks run from a folder, no one has seen.
            if ((key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path")) ||
                 key == "core.hookspath") &&
                value != "/dev/null")
                out_.hiddenScript = true;
            // An alias is a shell line only with ! in front; without it, it names another git
            // subcommand. The mark is cut off below, before the line is parsed.
            const bool shellAlias = key.starts_with("alias.") && value.starts_with("!");
            const bool runs = shellAlias || key == "core.pager" || key == "core.editor" || key == "core.sshcommand" ||
                              key == "core.fsmonitor" || key == "sequence.editor" || key == "diff.external" ||
                              key == "gpg.program" || key.starts_with("pager.") || key.starts_with("filter.") ||
                              key.starts_with("credential.") || key.ends_with(".textconv") || key.ends_with(".command") ||
                              key.ends_with(".driver") || key.ends_with(".packobjectshook");
            if (!runs)
                continue;
            if (value.starts_with("!"))
                value.erase(0, 1);
            nameScript(value);
        }
        // A URL of the ext:: transport is the command git runs to reach the remote.
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            // The address may be a word of its own or the value of an option, and then the part
            // after the equals sign is tried. A word that starts with ext:: is taken whole, since
            // its command may hold an equals sign.
            const std::size_t eq = w.find('=');
            if (const auto run = gitExtTransportCommand(eq == std::string::npos || w.starts_with("ext::") ? w : w.substr(eq + 1)))
                nameScript(*run);
        }
        unwrapGitRuns(self, argv);
        return;
    }
    if (program == "runuser") {
        unwrapSu(argv);
        // runuser has two forms, one like su with -c and one with -u USER COMMAND. The second is
        // read when -u or --user stands as a word of its own, and then with the wrapper table's
        // options.
        if (std::find(argv.begin(), argv.end(), "-u") != argv.end() || std::find(argv.begin(), argv.end(), "--user") != argv.end()) {
            self_ = self;
            unwrapGeneric(*wrapperOptions("runuser"), argv);
        }
        return;
    }
    if (program == "script") {
        // As getopt reads it: a start of --command, "-c" alone, attached or at the end of a
        // cluster of flags; the other letters that take a value end the cluster.
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            if (w == "--")
                break;
            if (w.starts_with("--")) {
                const std::size_t eq = w.find('=');
                const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                if (!name.empty() && std::string_view("command").starts_with(name)) {
                    if (eq != std::string::npos)
                        nameScript(w.substr(eq + 1));
                    else if (i + 1 < argv.size())
                        nameScript(argv[++i]);
                }
                continue;
            }
            if (w.size() < 2 || w[0] != '-')
                continue;
            for (std::size_t k = 1; k < w.size(); ++k) {
                // The value of t can only be attached to it, so the rest of the word is that value
                // and the next word is left alone.
                if (w[k] == 't')
                    break;
                if (w[k] != 'c' && std::string_view("BEIOT").find(w[k]) == std::string_view::npos)
                    continue;
                // In script -qc make log the q is passed as a flag, and c with nothing behind it
                // takes make. For the other value letters the value is stepped over without being
                // named.
                const std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < argv.size() ? argv[++i] : std::string();
                if (w[k] == 'c')
                    nameScript(value);
                break;
            }
        }
        return;
    }
    if (program == "env")
        return unwrapEnv(argv);
    if (program == "watch") {
        std::size_t i = 1;
        while (i < argv.size() && argv[i].starts_with("-")) {
            const std::string& w = argv[i];
            i += (w == "-n" || w == "--interval" || w == "-q" || w == "--equexit") ? 2 : 1;
            if (w == "--")
                break;
        }
        // watch hands its joined words to a shell, so they are parsed as a script and not stored
        // as one command: watch 'ls | wc' names both ls and wc.
        cover(self, i);
        if (i < argv.size())
            nameScript(joinArgs(argv, i));
        return;
    }
    if (program == "find") {
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir")
                continue;
            // Marks the words from this action on. With several actions the first one counts, as
            // cover keeps the smallest index.
            cover(self, i);
            // The found file's name as the program, or inside a shell string, is any command.
            if (i + 1 < argv.size() && (argv[i + 1].find("{}") != std::string::npos ||
                                        (isShell(programName(argv[i + 1])) &&
                                         std::any_of(argv.begin() + long(i) + 2, argv.end(),
                                                     [](const std::string& a) { return a.find("{}") != std::string::npos; }))))
                out_.runtimeCommandWord = true;
            std::vector<std::string> run;
            // The command ends at ; or + and the outer loop goes on behind it, so each further
            // -exec in the same find is named as well.
            for (++i; i < argv.size() && argv[i] != ";" && argv[i] != "+"; ++i)
                run.push_back(argv[i]);
            addCommand(std::move(run));
        }
        return;
    }
    if (program == "flock") {
        // flock FILE -c LINE runs a shell line. The other form, flock FILE PROGRAM, finds no -c
        // here and goes on to the wrapper table, which passes the file as an operand.
        for (std::size_t i = 1; i + 1 < argv.size(); ++i)
            if (argv[i] == "-c" || argv[i] == "--command") {
                cover(self, i + 1);
                nameScript(argv[i + 1]);
                return;
            }
    }
    if (program == "coproc")
        cover(self, 1);
    // coproc NAME COMMAND and coproc COMMAND look alike as plain words, so both readings are
    // named: coproc A make gives make and also A make.
    if (program == "coproc" && argv.size() > 2)
        addCommand(std::vector<std::string>(argv.begin() + 2, argv.end()));
    if (program == "coproc") {
        addCommand(std::vector<std::string>(argv.begin() + 1, argv.end()));
        return;
    }
    if (const WrapperOptions* options = wrapperOptions(program))
        unwrapGeneric(*options, argv);
}

// The commands git's subcommands run: "submodule foreach" a shell line in each submodule and
// "bisect run" a program at each step. (rebase's --exec is the data table's running option.)
void Namer::unwrapGitRuns(std::size_t self, const std::vector<std::string>& argv)
{
    struct GitRun {
        std::string_view subcommand;
        std::string_view verb;
        bool shellLine; // the words after it are one shell line, not a program and its arguments
    };
    static const GitRun runs[] = {{"submodule", "foreach", true}, {"bisect", "run", false}};
    // Finds the subcommand behind git's own options, then the verb behind the subcommand's. git
    // submodule --quiet foreach --recursive make passes both options and names make; a different
    // verb, such as submodule update, runs nothing here.
    std::size_t i = 1;
    for (; i < argv.size() && argv[i].starts_with("-"); ++i)
        if (readProgramOption("git", argv[i]) == OptionReading::nextValue)
            ++i;
    if (i >= argv.size())
        return;
    const auto run = std::find_if(std::begin(runs), std::end(runs), [&](const GitRun& r) { return r.subcommand == argv[i]; });
    if (run == std::end(runs))
        return;
    std::size_t k = i + 1;
    while (k < argv.size() && argv[k].starts_with("-"))
        ++k;
    if (k >= argv.size() || argv[k] != run->verb)
        return;
    // Options after the verb are passed just for the shell-line form. After bisect run the next
    // word is already the program, so nothing but a -- is skipped.
    for (++k; run->shellLine && k < argv.size() && argv[k].starts_with("-") && argv[k] != "--"; ++k) {
    }
    if (k < argv.size() && argv[k] == "--")
        ++k;
    if (k >= argv.size())
        return;
    cover(self, k);
    if (run->shellLine)
        nameScript(joinArgs(argv, k));
    else
        addCommand(std::vector<std::string>(argv.begin() + long(k), argv.end()));
}

} // namespace bash_naming

std::vector<BashRunInputProgram> bashRunInputTable()
{
    std::vector<BashRunInputProgram> out;
    for (const bash_naming::RunInputProgram& p : bash_naming::runInputTable()) {
        BashRunInputProgram entry;
        entry.name = std::string(p.name);
        entry.readsInput = p.stdinRuns != bash_naming::InputRuns::never;
        // The number has a meaning for beyondOperands alone, so the other kinds report 0.
        entry.operandsBefore = p.stdinRuns == bash_naming::InputRuns::beyondOperands ? p.operandsBefore : 0;
        entry.operandScripts = p.operandScripts;
        entry.scriptFiles.assign(p.scriptFiles.begin(), p.scriptFiles.end());
        entry.pipedOutput.assign(p.pipedOutput.begin(), p.pipedOutput.end());
        entry.clusterValues = std::string(p.clusterValues);
        entry.noInput.assign(p.noInput.begin(), p.noInput.end());
        entry.sourceCommands.assign(p.sourceCommands.begin(), p.sourceCommands.end());
        entry.inputIsCode = p.inputIsCode;
        entry.codeOptions.assign(p.codeOptions.begin(), p.codeOptions.end());
        out.push_back(std::move(entry));
    }
    return out;
}

bool isInterpreterProgram(const std::string& program) { return bash_naming::isInterpreter(program); }

bool interpreterOptionNamesCode(const std::string& program, const std::string& word)
{
    return bash_naming::namesInterpreterCode(program, word);
}

bool interpreterOptionHasValue(const std::string& program, const std::string& word)
{
    return bash_naming::interpreterOptionTakesValue(program, word);
}

std::vector<BashLauncherSpec> bashLauncherTable()
{
    std::vector<BashLauncherSpec> out;
    for (const bash_naming::WrapperOptions& w : bash_naming::wrapperTable())
        out.push_back({std::string(w.name), std::string(w.shortValue),
                       std::vector<std::string>(w.longValue.begin(), w.longValue.end()), w.operands});
    return out;
}

// Accepts a path or an .exe name, since the word is reduced first. env is tested apart because it
// has no row in the wrapper table; unwrapEnv reads its options.
bool isBashLauncher(const std::string& program)
{
    const std::string name = bash_naming::programName(program);
    return name == "env" || bash_naming::wrapperOptions(name) != nullptr;
}

LaunchedCommands commandsALauncherRuns(const std::vector<std::string>& argv)
{
    LaunchedCommands out;
    if (argv.empty())
        return out;
    std::string line;
    // Escaping each word makes the joined line parse back into the same arguments, so the full
    // walk can be used on a list that is already split.
    for (const std::string& w : argv)
        line += (line.empty() ? "" : " ") + shellEscapeArg(w);
    const BashNamedCommands named = nameBashCommands(line);
    // Entry 0 is the given command itself. Launchers further in are left out as well: for sudo
    // nice make the walk stores three commands and make alone is returned.
    for (std::size_t i = 1; i < named.commands.size(); ++i)
        if (!named.commands[i].empty() && !isBashLauncher(named.commands[i].front()))
            out.commands.push_back(named.commands[i]);
    // What the walk cannot name runs too: a run-time command word stands for any command.
    if (named.runtimeCommandWord)
        out.commands.push_back({std::string(kCmdSubOutput)});
    out.environment = named.environment;
    out.hiddenScript = named.hiddenScript;
    out.runsOthers = isBashLauncher(argv.front()) || !out.commands.empty() || named.hiddenScript;
    // Pass-through when every launcher on the way is one (env's variables are judged apart).
    out.passThrough = isBashLauncher(argv.front());
    // timeout 5 nice make stays true, because both rows have passThrough set; timeout 5 sudo make
    // turns false at sudo, whose row does not.
    for (const std::vector<std::string>& c : named.commands)
        if (!c.empty() && isBashLauncher(c.front())) {
            const std::string name = bash_naming::programName(c.front());
            const bash_naming::WrapperOptions* w = bash_naming::wrapperOptions(name);
            out.passThrough = out.passThrough && (name == "env" || (w && w->passThrough));
        }
    return out;
}

std::vector<std::string> bashShellNames() { return {bash_naming::kShells.begin(), bash_naming::kShells.end()}; }

// The text carries no quoting, so each character counts as syntax and a group expands wherever it
// stands. Results stop at the limit, and a limit of 0 gives back the word itself.
std::vector<std::string> expandBraces(std::string_view word, std::size_t limit)
{
    bash_naming::WordText t;
    bash_naming::appendChars(t, word, bash_naming::CharKind::syntax);
    std::vector<std::string> out;
    for (const bash_naming::WordText& w : bash_naming::braceExpand(t, limit)) {
        std::string s;
        for (const bash_naming::WordChar& c : w)
            s += c.c;
        out.push_back(std::move(s));
    }
    return out;
}

BashNamedCommands nameBashCommands(std::string_view command)
{
    BashNamedCommands out;
    // The command goes through nameScript as the first script of the walk, so the checks for size,
    // placeholders and a failed parse apply to it as to the scripts inside, and it uses up one of
    // kMaxNestedScripts.
    std::size_t nested = 0;
    bash_naming::Namer(out, 0, nested).nameScript(std::string(command));
    return out;
}

std::shared_ptr<const BashNamedCommands> nameBashCommandsCached(std::string_view command)
{
    struct Entry {
        std::string command;
        std::shared_ptr<const BashNamedCommands> named;
    };
    // Holds the last four results of this thread, so no lock is needed, and slots are reused in
    // turn. Callers share the result through the pointer, so it stays valid for them after its
    // slot is overwritten.
    thread_local std::array<Entry, 4> recent;
    thread_local std::size_t next = 0;
    for (const Entry& e : recent)
        if (e.named && e.command == command)
            return e.named;
    auto named = std::make_shared<BashNamedCommands>();
    // The tree comes from the parse cache and is visited directly, without nameScript, so a text
    // that is too long or does not parse has to be flagged here.
    if (command.size() > bash_naming::kMaxNamedSource) {
        named->runtimeCommandWord = true;
    } else if (const std::shared_ptr<const BashTree> tree = parseBashSourceCached(command)) {
        std::size_t nested = 0;
        bash_naming::Namer(*named, 0, nested).visit(tree->root());
    } else {
        named->runtimeCommandWord = true;
    }
    Entry& slot = recent[next];
    next = (next + 1) % recent.size();
    slot = Entry{std::string(command), named};
    return named;
}

} // namespace tallisk
