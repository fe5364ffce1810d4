#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Which variables a builtin sets (printf -v in every spelling, read, mapfile, declare and the
// rest) is read by variablesABuiltinSets alone: the allow side, the PS4 check and the walk's
// unknown values all go through it. A check of its own for "printf -v" misses "-vNAME".
TEST(IndirectCommandRules, VariablesABuiltinSetsAreReadInOnePlace)
{
    const QRegularExpression ownCheck(QStringLiteral(R"(==\s*"printf".*"-v"|"-v".*==\s*"printf")"));
    EXPECT_TRUE(ownCheck.match(QStringLiteral(R"(if (argv.front() == "printf" && argv[1] == "-v"))")).hasMatch());
    EXPECT_FALSE(ownCheck.match(QStringLiteral(R"({"printf", {"-v"}},)")).hasMatch());
    EXPECT_EQ(tallisk::test::sourceLinesMatching(ownCheck, [](const QString&) { return true; }), QStringList());
}

// A git URL that runs a command (ext::) or talks over descriptors (fd::) is recognised by
// gitExtTransportCommand and isGitCommandTransport, so the deny side and the allow side agree.
TEST(IndirectCommandRules, GitCommandTransportsAreRecognisedInOnePlace)
{
    EXPECT_EQ(tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"("(ext|fd)::)")),
                                                 [](const QString& rel) {
                                                     return rel != QLatin1String("utils/bash/bash_named_commands.cpp") &&
                                                            rel != QLatin1String("utils/permissions/bash_data_words.cpp");
                                                 }),
              QStringList());
}
