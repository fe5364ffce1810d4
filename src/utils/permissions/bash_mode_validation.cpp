/*
 * Answers questions about a bash command from its text: whether accept-edits mode covers it,
 * whether it runs git or changes directory, and what label its opening comment carries. The
 * accept-edits answer passes two gates, the tokenized segments and then the parsed simple
 * commands, and either can withdraw it. The git and cd checks strip wrappers and look at the
 * leading word, with an anchored pattern for text that does not tokenize; their results are
 * remembered per thread.
 */
#include "utils/permissions/bash_mode_validation.h"

#include "utils/bash/bash_security.h"
#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/command_text.h"
#include "utils/recent_results.h"

#include <set>

namespace tallisk {

namespace {

} // namespace

std::optional<bool> checkPermissionModeForBash(const std::string& command, PermissionMode mode)
{
    if (mode != PermissionMode::acceptEdits)
        return std::nullopt;
    std::vector<ShellToken> tokens;
    try {
        tokens = tokenizeShell(command);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    bool sawCommand = false;
    for (const auto& segment : splitCompoundCommand(tokens)) {
        const ShellToken* first = nullptr;
        for (const ShellToken& t : segment)
            if (t.isWord()) {
                first = &t;
                break;
            }
        if (!first)
            continue;
        if (!acceptEditsCoversProgram(first->text))
            return std::nullopt;
        sawCommand = true;
    }
    // An empty text or a lone comment gets here with no program checked; without this return, a
    // parse holding no commands would pass the loop below and answer true.
    if (!sawCommand)
        return std::nullopt;
    // A command inside a substitution runs as surely as the file command that holds it.
    const auto parse = parseBashForSecurityCached(command);
    const auto* simple = std::get_if<BashParseSimple>(parse.get());
    if (!simple)
        return std::nullopt;
    for (const BashSimpleCommand& c : simple->commands) {
        // The empty test comes first because front() needs an element. An assignment attached to a
        // command withdraws the answer even when its program is covered.
        if (c.argv.empty() || !c.envVars.empty() || !acceptEditsCoversProgram(c.argv.front()))
            return std::nullopt;
        for (const std::string& w : c.argv)
            if (containsAnyPlaceholder(w))
                return std::nullopt;
    }
    return true;
}

namespace {

bool judgeGitCommand(const std::string& command)
{
    const std::string s = stripSafeWrappers(command);
    static const JsRegExp git = JsRegExp::compile(QStringLiteral(R"(^git(?:\s|$))"));
    std::vector<ShellToken> tokens;
    try {
        tokens = tokenizeShell(s);
    } catch (const ShellParseException&) {
        // An unclosed quote still leaves a recognisable start: "timeout 5 git 'x" is stripped to
        // "git 'x", which the pattern accepts.
        return patternFound(git, s, false);
    }
    if (tokens.empty())
        return patternFound(git, s, false);
    if (!tokens.front().isWord())
        return false;
    if (tokens.front().text == "git")
        return true;
    // xargs takes its own options before the program, so the later words are searched too: "xargs
    // -n 1 git add" matches at the fourth.
    if (tokens.front().text == "xargs")
        for (const ShellToken& t : tokens)
            if (t.isWord() && t.text == "git")
                return true;
    return false;
}

bool judgeCdCommand(const std::string& command)
{
    const std::string s = stripSafeWrappers(command);
    try {
        const std::vector<ShellToken> tokens = tokenizeShell(s);
        if (!tokens.empty() && tokens.front().isWord()) {
            const std::string& w = tokens.front().text;
            return w == "cd" || w == "pushd" || w == "popd";
        }
    } catch (const ShellParseException&) {
    }
    // Reached when tokenizing throws, yields nothing or does not start with a word; the anchor
    // keeps "(cd x)" from matching.
    static const JsRegExp cd = JsRegExp::compile(QStringLiteral(R"(^(?:cd|pushd|popd)(?:\s|$))"));
    return patternFound(cd, s, false);
}

} // namespace

// Both are functions of the text alone, asked of each segment and walked command by the
// operator and read-only checks of one decision.
bool isNormalizedGitCommand(const std::string& command)
{
    if (startsWith(command, "git ") || command == "git")
        return true;
    thread_local RecentResults<bool, 16> recent;
    return recent.get(command, [&] { return judgeGitCommand(command); });
}

bool isNormalizedCdCommand(const std::string& command)
{
    // Separate from the git store, since one text can have a different answer to each question.
    thread_local RecentResults<bool, 16> recent;
    return recent.get(command, [&] { return judgeCdCommand(command); });
}

bool commandHasAnyCdFromString(const std::string& command, const std::optional<std::string>& cwd)
{
    // A text that does not tokenize has no segments.
    return commandHasAnyCd(shellSegmentsCached(command)->segments, cwd);
}

std::optional<std::string> extractBashCommentLabel(const std::string& command)
{
    const std::string line = trimmedText(command.substr(0, command.find('\n')));
    if (!startsWith(line, "#") || startsWith(line, "#!"))
        return std::nullopt;
    size_t i = line.find_first_not_of('#');
    if (i == std::string::npos)
        return std::nullopt;
    // QString lets isSpace judge characters instead of UTF-8 bytes. For "##   标签 ok", skipping the
    // marks leaves three spaces before the text, so j stops at 3 and the label is "标签 ok".
    const QString rest = QString::fromStdString(line.substr(i));
    qsizetype j = 0;
    while (j < rest.size() && rest.at(j).isSpace())
        ++j;
    const QString label = rest.mid(j);
    if (label.isEmpty())
        return std::nullopt;
    return label.toStdString();
}

} // namespace tallisk
