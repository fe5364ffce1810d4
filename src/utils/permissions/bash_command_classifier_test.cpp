/*
 * Pins down the text-level classifier with two tables of commands, one for the allow or ask
 * verdict and one for the kind flags, then checks the splitter directly. Many refusals sit close
 * to an allowed form, such as "lsblk" beside "ls", so a loosened match shows up here.
 */
#include "utils/permissions/bash_command_classifier.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BashCommandClassifier, SafeListAndRefusals)
{
    const struct {
        const char* command;
        BashClassifierVerdict verdict;
    } cases[] = {
        {"ls -la", BashClassifierVerdict::allow},
        {"cat secrets.env", BashClassifierVerdict::allow},
        {"git status --short", BashClassifierVerdict::allow},
        {"gh pr view 12", BashClassifierVerdict::allow},
        {"gh pr view --repo=owner/repo 12", BashClassifierVerdict::allow},
        {"lsblk", BashClassifierVerdict::ask},
        {"ls | head", BashClassifierVerdict::ask},
        {"ls ; rm x", BashClassifierVerdict::ask},
        {"echo $(id)", BashClassifierVerdict::ask},
        {"env", BashClassifierVerdict::ask},
        {"npx anything", BashClassifierVerdict::ask},
        {"git status && npm run build", BashClassifierVerdict::ask},
        {"gh pr view https://host.example/o/r/pull/1", BashClassifierVerdict::ask},
        {"gh pr view --repo=host.example/o/r 1", BashClassifierVerdict::ask},
        {"gh issue list --author=a@b", BashClassifierVerdict::ask},
        {"gh pr create", BashClassifierVerdict::ask},
        {"gh\tpr view 1", BashClassifierVerdict::ask},
        {"   ", BashClassifierVerdict::ask},
    };
    // The command is streamed into the failure message, since all rows share this one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(classifyBashCommand(c.command), c.verdict) << c.command;
}

TEST(BashCommandClassifier, Categories)
{
    // The flags stand in the order search, read, list; empty braces mean that no kind was
    // recognised.
    const struct {
        const char* command;
        BashCommandKind kind;
    } cases[] = {
        {"grep -r foo .", {true, false, false}},
        {"echo start; ls", {false, false, true}},
        {"rm x", {}},
        {"FOO=1 command cat x", {false, true, false}},
        {"\\ls", {false, false, true}},
        {"gh pr list", {false, true, false}},
        {"find . -name x | wc -l", {true, true, false}},
        {"cat a > out && ls", {false, true, true}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(categorizeBashCommand(c.command), c.kind) << c.command;
    EXPECT_EQ(splitBashCommandParts("cat a > out && ls"), (std::vector<std::string>{"cat a", "ls"}));
    // The "2" stays because the splitter treats a descriptor number as ordinary text before ">&",
    // while the "1" after it is dropped as the target.
    EXPECT_EQ(splitBashCommandParts("ls 2>&1"), (std::vector<std::string>{"ls 2"}));
    // The quoted semicolon must not split, and the quotes themselves stay in the part.
    EXPECT_EQ(splitBashCommandParts("echo 'a;b' ; ls"), (std::vector<std::string>{"echo 'a;b'", "ls"}));
}

} // namespace
