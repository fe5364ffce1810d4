/*
 * Decides whether a command's flags are all known and well formed, and whether its text names a
 * network share. validateFlags walks the words against a table of flags and their value types and
 * stops at the first one it can't account for; validateFlagArgument checks the single values.
 * containsVulnerableUncPath searches the whole line, with a cheap text test ahead of the regular
 * expressions. A pattern that gives up counts towards the stricter answer in both.
 */
#include "utils/permissions/flag_validation.h"

#include "utils/permissions/command_text.h"

#include <cctype>

namespace tallisk {

namespace {

// Stands in for the case-insensitive DavWWWRoot pattern in the early test, so it must find
// whatever that pattern would.
bool containsDavWwwRoot(const std::string& text)
{
    static constexpr std::string_view needle = "davwwwroot";
    if (text.size() < needle.size())
        return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        // The needle is ASCII: folding ASCII letters is all the comparison needs.
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        while (k < needle.size() && fold(text[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool looksLikeFlag(const std::string& word)
{
    static const JsRegExp flagPattern = JsRegExp::compile(QStringLiteral("^-[a-zA-Z0-9_-]"));
    // Giving up counts as a flag, so the word is looked up in the table instead of passing as a
    // plain argument. A lone "-" is not a flag.
    return word.size() >= 2 && word[0] == '-' && patternFound(flagPattern, word, true);
}

bool isGitNumberFlag(const std::string& flag) { return flag.size() > 1 && flag[0] == '-' && allDigits(flag.substr(1)); }

} // namespace

bool validateFlagArgument(const std::string& value, FlagArgType type)
{
    switch (type) {
    case FlagArgType::none: return false;
    // Digits only: an empty value, "-1" and "1.5" all fail.
    case FlagArgType::number: return allDigits(value);
    case FlagArgType::string: return true;
    // Counted in UTF-16 units, so an accented letter stored as one code point passes while an
    // emoji, which takes two, fails.
    case FlagArgType::charValue: return QString::fromStdString(value).size() == 1;
    case FlagArgType::braces: return value == "{}";
    case FlagArgType::eof: return value == "EOF";
    }
    return false;
}

bool validateFlags(const std::vector<std::string>& words, size_t argStart, const ExternalCommandConfig& config,
                   const std::optional<std::string>& commandName)
{
    size_t i = argStart;
    while (i < words.size()) {
        const std::string& word = words[i];
        // Plain arguments are skipped, not judged; a true result speaks for the flags alone.
        if (word.empty() || (word != "--" && !looksLikeFlag(word))) {
            ++i;
            continue;
        }
        if (word == "--") {
            // Where the command doesn't stop at "--", the words after it are still checked as
            // flags.
            if (config.stopAtDoubleDash)
                return true;
            ++i;
            continue;
        }
        // Splits at the first "=" only: "--format=a=b" gives the flag "--format" and the value
        // "a=b".
        const auto eq = word.find('=');
        const std::string flag = eq == std::string::npos ? word : word.substr(0, eq);
        const std::optional<std::string> inlineValue =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
        const auto entry = config.flags.find(flag);
        if (entry == config.flags.end()) {
            // git's count shorthand, such as -5, can't be listed in the table number by number.
            if (commandName == "git" && isGitNumberFlag(flag)) {
                ++i;
                continue;
            }
            // A number attached to a short flag: -A5 is looked up as -A with the value 5.
            if ((commandName == "grep" || commandName == "rg") && !startsWith(flag, "--") && flag.size() > 2
                && allDigits(flag.substr(2))) {
                const auto shortFlag = config.flags.find(flag.substr(0, 2));
                if (shortFlag != config.flags.end()) {
                    if (shortFlag->second != FlagArgType::number && shortFlag->second != FlagArgType::string)
                        return false;
                    if (!validateFlagArgument(flag.substr(2), shortFlag->second))
                        return false;
                    ++i;
                    continue;
                }
            }
            // An unknown long flag or single letter ends the check; only longer short forms can
            // still be bundles.
            if (startsWith(flag, "--") || flag.size() <= 2)
                return false;
            // -rn passes if -r and -n are both known and take no value. A letter that needs a
            // value is refused inside a bundle, since the rest could be its argument.
            for (size_t c = 1; c < flag.size(); ++c) {
                const auto bundled = config.flags.find(std::string("-") + flag[c]);
                if (bundled == config.flags.end() || bundled->second != FlagArgType::none)
                    return false;
            }
            ++i;
            continue;
        }
        if (entry->second == FlagArgType::none) {
            if (inlineValue)
                return false;
            ++i;
            continue;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
            ++i;
        } else {
            // A missing value and a next word that looks like a flag are both refused, so "-n -1"
            // fails even for a number.
            if (i + 1 >= words.size() || looksLikeFlag(words[i + 1]))
                return false;
            value = words[i + 1];
            i += 2;
        }
        if (entry->second == FlagArgType::string && startsWith(value, "-")) {
            static const JsRegExp descending = JsRegExp::compile(QStringLiteral("^-[a-zA-Z]"));
            // The one string allowed to begin with a dash is git's descending sort key, as in
            // --sort=-committerdate.
            if (!(flag == "--sort" && commandName == "git" && patternFound(descending, value, false)))
                return false;
        }
        if (!validateFlagArgument(value, entry->second))
            return false;
    }
    return true;
}

bool containsVulnerableUncPath(const std::string& command)
{
    // Every pattern below needs two backslashes, two slashes, an "@" or "DavWWWRoot"; most
    // lines have none and skip the regular expressions.
    if (command.find("\\\\") == std::string::npos && command.find("//") == std::string::npos &&
        command.find('@') == std::string::npos && !containsDavWwwRoot(command))
        return false;
    const QString text = QString::fromStdString(command);
    static const JsRegExp backslashHost =
        JsRegExp::compile(QStringLiteral(R"(\\\\[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"), QStringLiteral("i"));
    // Giving up counts as found, because a line that couldn't be searched can't be shown to be
    // free of a share path.
    if (patternFound(backslashHost, text, true))
        return true;
    // A "//host" counts unless it follows the ":" of a URL scheme. Every occurrence is looked at,
    // so a URL earlier in the line cannot hide a share path after it.
    static const JsRegExp slashHost =
        JsRegExp::compile(QStringLiteral(R"(//[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"), QStringLiteral("gi"));
    try {
        // The test for index 0 comes first because a match at the start has no character before it
        // to read.
        for (const JsMatch& m : slashHost.matchAll(text))
            if (m.index == 0 || text.at(m.index - 1) != u':')
                return true;
    } catch (const JsRegExpMatchError&) {
        return true;
    }
    // These catch what the host patterns can miss: mixed separators such as /\\srv, and port marks
    // such as @SSL@8443.
    static const JsRegExp patterns[] = {
        JsRegExp::compile(QStringLiteral(R"(/\\{2,}[^\s\\/])")),
        JsRegExp::compile(QStringLiteral(R"(\\{2,}/[^\s\\/])")),
        JsRegExp::compile(QStringLiteral(R"(@SSL@\d+)"), QStringLiteral("i")),
        JsRegExp::compile(QStringLiteral(R"(@\d+@SSL)"), QStringLiteral("i")),
        JsRegExp::compile(QStringLiteral("DavWWWRoot"), QStringLiteral("i")),
        JsRegExp::compile(QStringLiteral(R"(^\\\\(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})[\\/])")),
        JsRegExp::compile(QStringLiteral(R"(^//(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})[\\/])")),
        JsRegExp::compile(QStringLiteral(R"(^\\\\(\[[\da-fA-F:]+\])[\\/])")),
        JsRegExp::compile(QStringLiteral(R"(^//(\[[\da-fA-F:]+\])[\\/])")),
    };
    for (const JsRegExp& re : patterns)
        if (patternFound(re, text, true))
            return true;
    return false;
}

} // namespace tallisk
