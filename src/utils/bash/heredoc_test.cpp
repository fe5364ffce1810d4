#include "utils/bash/heredoc.h"

#include <gtest/gtest.h>

#include <regex>

namespace tallisk {
namespace {

// The placeholders made stable: " __HEREDOC_<i>_<stamp>" becomes " <H<i>>".
std::string extracted(const std::string& command)
{
    static const std::regex placeholder(" __HEREDOC_(\\d+)_\\d+_\\d+");
    return std::regex_replace(extractHeredocs(command).processedCommand, placeholder, " <H$1>");
}

TEST(Heredoc, Extraction)
{
    const std::pair<const char*, const char*> cases[] = {
        {"cat <<EOF\nhello\nEOF", "cat <<EOF <H0>"},
        {"cat <<'EOF' > out.txt\n$x\nEOF\necho done", "cat <<'EOF' <H0> > out.txt\necho done"},
        {"cat <<-EOF\n\tbody\n\tEOF\nls", "cat <<-EOF <H0>\nls"},
        {"cat <<EOF\nbody\n\tEOF", "cat <<EOF\nbody\n\tEOF"},
        {"cat <<EOF\nno end", "cat <<EOF\nno end"},
        {"echo \"<<EOF\"\nEOF", "echo \"<<EOF\"\nEOF"},
        {"echo \\<<EOF\nx\nEOF", "echo \\<<EOF\nx\nEOF"},
        {"# <<EOF\nx\nEOF", "# <<EOF\nx\nEOF"},
        {"cat <<EOF.txt\nx\nEOF", "cat <<EOF.txt\nx\nEOF"},
        {"cat <<EOF $'x'\nEOF", "cat <<EOF $'x'\nEOF"},
        {"echo $((1<<2))", "echo $((1<<2))"},
        {"a <<A\n1\nA\nb <<B\n2\nB", "a <<A <H0>\nb <<B <H1>"},
        // As bash reads them: the delimiter after quote removal ...
        {"cat <<\\EOF\nrm x\nEOF\nls", "cat <<\\EOF <H0>\nls"},
        {"cat <<E\"OF\"\nrm x\nEOF\nls", "cat <<E\"OF\" <H0>\nls"},
        {"cat <<'E'OF\nrm x\nEOF\nls", "cat <<'E'OF <H0>\nls"},
        // ... a here-string is not a heredoc, so the next lines stay commands ...
        {"cat <<< EOF\nrm -rf x\nEOF", "cat <<< EOF\nrm -rf x\nEOF"},
        // ... "<<" inside arithmetic or quotes opens nothing ...
        {"echo ok; (( x = 1 << 2 ))\nrm y\n2", "echo ok; (( x = 1 << 2 ))\nrm y\n2"},
        {"echo '<<X'\nrm y\nX", "echo '<<X'\nrm y\nX"},
        {"cat <<A\n1\nA\necho $((1<<2))\nrm y\n2", "cat <<A <H0>\necho $((1<<2))\nrm y\n2"},
        // ... and two heredocs on one line read their bodies one after the other.
        {"cat <<A <<B && ls\n1\nA\n2\nB\necho after", "cat <<A <H0> <<B <H1> && ls\necho after"},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(extracted(command), expected) << command;
}

TEST(Heredoc, StampsDifferBetweenCallsAndAgreeWithinOne)
{
    static const std::regex stamp("__HEREDOC_\\d+_(\\d+_\\d+)");
    const std::string a = extractHeredocs("a <<A\n1\nA\nb <<B\n2\nB").processedCommand;
    const std::string b = extractHeredocs("a <<A\n1\nA").processedCommand;
    std::vector<std::string> stamps;
    for (const std::string* s : {&a, &b})
        for (std::sregex_iterator it(s->begin(), s->end(), stamp), end; it != end; ++it)
            stamps.push_back((*it)[1]);
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_EQ(stamps[0], stamps[1]);
    EXPECT_NE(stamps[0], stamps[2]);
}

TEST(Heredoc, LineContinuations)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a \\\nb", "a b"},
        {"a \\\\\nb", "a \\\\\nb"},
        {"a \\\\\\\nb", "a \\\\b"},
        {"echo \"x\\\ny\"", "echo \"xy\""},
        // bash ends a comment at the line feed: the next line is a command of its own.
        {"ls # note \\\nrm -rf x", "ls # note \\\nrm -rf x"},
        {"echo 'a\\\nb'", "echo 'a\\\nb'"},
        {"echo a#b \\\nc", "echo a#b c"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(joinLineContinuations(text), expected) << text;
    EXPECT_EQ(std::regex_replace(preprocessShellCommand("cat <<EOF \\\n&& ls\nx\nEOF"), std::regex("(__HEREDOC_\\d+)_\\d+_\\d+"), "$1"),
        "cat <<EOF __HEREDOC_0 && ls");
}

} // namespace
} // namespace tallisk
