#include "utils/permissions/sed_validation.h"

#include "utils/bash/shell_tokens.h"
#include "utils/permissions/command_text.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tallisk {

namespace {

const std::vector<std::string>& printingFlags()
{
    static const std::vector<std::string> flags{"-n", "--quiet", "--silent", "-E", "--regexp-extended",
                                                "-r", "-z", "--zero-terminated", "--posix"};
    return flags;
}

std::vector<std::string> substitutionFlags(bool allowFileWrites)
{
    std::vector<std::string> flags{"-E", "--regexp-extended", "-r", "--posix"};
    if (allowFileWrites) {
        flags.push_back("-i");
        flags.push_back("--in-place");
    }
    return flags;
}

std::vector<std::string> flagsOf(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    for (const std::string& a : args)
        if (startsWith(a, "-") && a != "--")
            out.push_back(a);
    return out;
}

bool validateFlagsAgainstAllowlist(const std::vector<std::string>& flags, const std::vector<std::string>& allowlist)
{
    const auto allowed = [&](const std::string& f) {
        return std::find(allowlist.begin(), allowlist.end(), f) != allowlist.end();
    };
    for (const std::string& flag : flags) {
        if (startsWith(flag, "-") && !startsWith(flag, "--") && flag.size() > 2) {
            for (size_t i = 1; i < flag.size(); ++i)
                if (!allowed(std::string("-") + flag[i]))
                    return false;
        } else if (!allowed(flag)) {
            return false;
        }
    }
    return true;
}

bool found(const char* pattern, const std::string& text)
{
    // Each call site passes a literal; compiled patterns are kept per source text.
    thread_local std::vector<std::pair<const char*, JsRegExp>> cache;
    for (const auto& [p, re] : cache)
        if (p == pattern)
            return patternFound(re, text, true);
    cache.emplace_back(pattern, JsRegExp::compile(QString::fromUtf8(pattern)));
    return patternFound(cache.back().second, text, true);
}

} // namespace

SedValidationException::SedValidationException(const std::string& message)
    : Error(ErrorKind::parse, message, QStringLiteral("sed_validation"))
{
}

std::string SedValidationException::toString() const { return std::string("SedValidationException: ") + what(); }

std::vector<std::string> extractSedExpressions(const std::vector<std::string>& args)
{
    const std::string all = joinWords(args);
    if (found(R"(-e[wWe])", all) || found(R"(-w[eE])", all))
        throw SedValidationException("dangerous flag combination");
    std::vector<std::string> expressions;
    bool expressionSeen = false;
    bool scriptTaken = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-e" || a == "--expression") && i + 1 < args.size()) {
            expressions.push_back(args[++i]);
            expressionSeen = true;
        } else if (startsWith(a, "--expression=")) {
            expressions.push_back(a.substr(13));
            expressionSeen = true;
        } else if (startsWith(a, "-e=")) {
            expressions.push_back(a.substr(3));
            expressionSeen = true;
        } else if (startsWith(a, "-")) {
            continue;
        } else {
            if (expressionSeen || scriptTaken)
                break;
            expressions.push_back(a);
            scriptTaken = true;
        }
    }
    return expressions;
}

bool sedHasFileArgs(const std::vector<std::string>& args)
{
    bool expressionSeen = false;
    int plain = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-e" || a == "--expression") && i + 1 < args.size()) {
            ++i;
            expressionSeen = true;
        } else if (startsWith(a, "--expression=") || startsWith(a, "-e=")) {
            expressionSeen = true;
        } else if (startsWith(a, "-")) {
            continue;
        } else {
            if (expressionSeen || ++plain >= 2)
                return true;
        }
    }
    return false;
}

bool isLinePrintingCommand(const std::vector<std::string>& args, const std::vector<std::string>& expressions)
{
    const std::vector<std::string> flags = flagsOf(args);
    if (!validateFlagsAgainstAllowlist(flags, printingFlags()))
        return false;
    const bool quiet = std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
        return f == "-n" || f == "--quiet" || f == "--silent"
            || (startsWith(f, "-") && !startsWith(f, "--") && f.find('n') != std::string::npos);
    });
    if (!quiet || expressions.empty())
        return false;
    for (const std::string& expression : expressions) {
        size_t start = 0;
        while (true) {
            const size_t semi = expression.find(';', start);
            const std::string piece = trimmedText(expression.substr(start, semi == std::string::npos ? semi : semi - start));
            if (piece.empty() || !found(R"(^(?:\d+|\d+,\d+)?p$)", piece))
                return false;
            if (semi == std::string::npos)
                break;
            start = semi + 1;
        }
    }
    return true;
}

bool isSubstitutionCommand(const std::vector<std::string>& args, const std::vector<std::string>& expressions,
                           bool hasFileArgs, bool allowFileWrites)
{
    if (!allowFileWrites && hasFileArgs)
        return false;
    if (!validateFlagsAgainstAllowlist(flagsOf(args), substitutionFlags(allowFileWrites)))
        return false;
    if (expressions.size() != 1)
        return false;
    const std::string expression = trimmedText(expressions.front());
    if (!found(R"(^s\/(.*?)$)", expression))
        return false;
    const std::string rest = expression.substr(2);
    int slashes = 0;
    size_t last = std::string::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
            ++i;
        } else if (rest[i] == '/') {
            ++slashes;
            last = i;
        }
    }
    if (slashes != 2)
        return false;
    return found(R"(^[gpimIM]*[1-9]?[gpimIM]*$)", rest.substr(last + 1));
}

bool containsDangerousOperations(const std::string& rawExpression)
{
    const std::string e = trimmedText(rawExpression);
    if (e.empty())
        return false;
    if (found(R"([^\x01-\x7F])", e))
        return true;
    if (e.find_first_of("{}\n") != std::string::npos)
        return true;
    if (const auto hash = e.find('#'); hash != std::string::npos && (hash == 0 || e[hash - 1] != 's'))
        return true;
    if (found(R"(^!)", e) || found(R"([/\d$]!)", e))
        return true;
    if (found(R"(\d\s*~\s*\d|,\s*~\s*\d|\$\s*~\s*\d)", e))
        return true;
    if (found(R"(^,)", e) || found(R"(,\s*[+-])", e))
        return true;
    if (found(R"(s\\)", e) || found(R"(\\[|#%@])", e))
        return true;
    if (found(R"(\\/.*[wW])", e) || found(R"(/[^/]*\s+[wWeE])", e))
        return true;
    if (found(R"(^s\/)", e) && !found(R"(^s\/[^/]*\/[^/]*\/[^/]*$)", e))
        return true;
    if (found(R"(^s.)", e) && found(R"([wWeE]$)", e) && !found(R"(^s([^\\\n]).*?\1.*?\1[^wWeE]*$)", e))
        return true;
    static const char* const writes[] = {
        R"(^[wW]\s*\S+)", R"(^\d+\s*[wW]\s*\S+)", R"(^\$\s*[wW]\s*\S+)", R"(^\/[^/]*\/[IMim]*\s*[wW]\s*\S+)",
        R"(^\d+,\d+\s*[wW]\s*\S+)", R"(^\d+,\$\s*[wW]\s*\S+)", R"(^\/[^/]*\/[IMim]*,\/[^/]*\/[IMim]*\s*[wW]\s*\S+)"};
    for (const char* p : writes)
        if (found(p, e))
            return true;
    static const char* const executes[] = {
        R"(^e)", R"(^\d+\s*e)", R"(^\$\s*e)", R"(^\/[^/]*\/[IMim]*\s*e)", R"(^\d+,\d+\s*e)", R"(^\d+,\$\s*e)",
        R"(^\/[^/]*\/[IMim]*,\/[^/]*\/[IMim]*\s*e)"};
    for (const char* p : executes)
        if (found(p, e))
            return true;
    {
        static const JsRegExp sFlags = JsRegExp::compile(QStringLiteral(R"(s([^\\\n]).*?\1.*?\1(.*?)$)"));
        try {
            if (const auto m = sFlags.matchFrom(QString::fromStdString(e), 0)) {
                const QString flags = m->captures.value(2);
                if (flags.contains(u'w') || flags.contains(u'W') || flags.contains(u'e') || flags.contains(u'E'))
                    return true;
            }
        } catch (const JsRegExpMatchError&) {
            return true;
        }
    }
    if (found(R"(y([^\\\n]))", e) && found(R"([wWeE])", e))
        return true;
    return false;
}

bool sedCommandIsAllowedByAllowlist(const std::vector<std::string>& argv, bool allowFileWrites)
{
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    std::vector<std::string> expressions;
    try {
        expressions = extractSedExpressions(args);
    } catch (const SedValidationException&) {
        return false;
    }
    const bool hasFiles = sedHasFileArgs(args);
    const bool printing = !allowFileWrites && isLinePrintingCommand(args, expressions);
    const bool substitution = isSubstitutionCommand(args, expressions, hasFiles, allowFileWrites);
    if (!printing && !substitution)
        return false;
    if (substitution && std::any_of(expressions.begin(), expressions.end(),
                                    [](const std::string& e) { return e.find(';') != std::string::npos; }))
        return false;
    return std::none_of(expressions.begin(), expressions.end(), containsDangerousOperations);
}

std::optional<SedEditInfo> parseSedEditCommand(const std::string& command)
{
    const std::string text = trimmedText(command);
    static const JsRegExp head = JsRegExp::compile(QStringLiteral(R"(^\s*sed\s+)"));
    const QString qtext = QString::fromStdString(text);
    std::optional<JsMatch> m;
    try {
        m = head.matchFrom(qtext, 0);
    } catch (const JsRegExpMatchError&) {
    }
    if (!m)
        return std::nullopt;
    std::vector<ShellToken> tokens;
    try {
        tokens = tokenizeShell(qtext.mid(m->end()).toStdString());
    } catch (const ShellParseException&) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    for (const ShellToken& t : tokens) {
        if (t.isGlob())
            return std::nullopt;
        if (t.isWord())
            words.push_back(t.text);
    }
    bool inPlace = false;
    std::optional<std::string> expression;
    std::optional<std::string> file;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool hasNext = i + 1 < words.size();
        if (w == "-i" || w == "--in-place") {
            inPlace = true;
            if (hasNext && !startsWith(words[i + 1], "-") && (words[i + 1].empty() || startsWith(words[i + 1], ".")))
                ++i;
        } else if (startsWith(w, "-i")) {
            inPlace = true;
        } else if (w == "-E" || w == "-r" || w == "--regexp-extended") {
        } else if (w == "-e" || w == "--expression") {
            if (hasNext && !expression)
                expression = words[++i];
        } else if (startsWith(w, "--expression=")) {
            if (!expression)
                expression = w.substr(w.find('=') + 1);
        } else if (startsWith(w, "-")) {
        } else if (!expression) {
            expression = w;
        } else if (!file) {
            file = w;
        } else {
            // A second file: the command edits more than the one file it would be shown as.
            return std::nullopt;
        }
    }
    if (!inPlace || !expression || !file || !startsWith(*expression, "s/"))
        return std::nullopt;
    int part = 0;
    std::string flags;
    const std::string& e = *expression;
    for (size_t i = 2; i < e.size(); ++i) {
        if (e[i] == '\\' && i + 1 < e.size()) {
            if (part == 2)
                flags += e.substr(i, 2);
            ++i;
        } else if (e[i] == '/') {
            if (++part > 2)
                return std::nullopt;
        } else if (part == 2) {
            flags += e[i];
        }
    }
    if (part < 2 || !found(R"(^[gpimIM1-9]*$)", flags))
        return std::nullopt;
    return SedEditInfo{*file};
}

std::vector<SedScriptCommand> parseSedScript(const std::string& expression)
{
    std::vector<SedScriptCommand> out;
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t'))
            ++i;
    };
    const auto restOfLine = [&] {
        skipBlanks();
        const std::size_t end = std::min(expression.find('\n', i), expression.size());
        std::string text = expression.substr(i, end - i);
        i = end;
        return text;
    };
    // Past `parts` delimited parts ("s/a/b/" is two after the s).
    const auto skipDelimited = [&](int parts) {
        if (i >= expression.size())
            return;
        const char delimiter = expression[i];
        for (int part = 0; part < parts && i < expression.size(); ++part)
            for (++i; i < expression.size() && expression[i] != delimiter; ++i)
                if (expression[i] == '\\')
                    ++i;
        ++i;
    };
    while (i < expression.size()) {
        skipBlanks();
        // The address: numbers, $, /regex/, \cregexc, ranges, steps and negation.
        while (i < expression.size()) {
            const char c = expression[i];
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '$' || c == ',' || c == '~' || c == '!' || c == '+' ||
                c == ' ') {
                ++i;
            } else if (c == '/' || c == '\\') {
                if (c == '\\')
                    ++i;
                skipDelimited(1);
                while (i < expression.size() && (expression[i] == 'I' || expression[i] == 'M'))
                    ++i;
            } else {
                break;
            }
        }
        if (i >= expression.size())
            break;
        SedScriptCommand command{expression[i++], {}, {}};
        if (command.command == 's' || command.command == 'y') {
            skipDelimited(2);
            if (command.command == 's') {
                while (i < expression.size() &&
                       std::string_view("gpiImMe0123456789").find(expression[i]) != std::string_view::npos)
                    command.flags += expression[i++];
                if (i < expression.size() && expression[i] == 'w') {
                    command.flags += expression[i++];
                    command.argument = restOfLine();
                }
            }
        } else if (std::string_view("wWaicrReblTt:").find(command.command) != std::string_view::npos) {
            command.argument = restOfLine();
        }
        out.push_back(std::move(command));
        while (i < expression.size() && (expression[i] == ';' || expression[i] == '\n' || expression[i] == ' ' ||
                                          expression[i] == '{' || expression[i] == '}'))
            ++i;
    }
    return out;
}

} // namespace tallisk
