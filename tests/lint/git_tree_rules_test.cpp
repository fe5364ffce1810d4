#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// How a git subcommand rewrites the working tree is read once, from the table of bash_writers.cpp
// (gitTreeRewriteOf): the check that asks the repository what a line rewrites takes the answer
// from there. A second place that names a tree-rewriting subcommand and decides for it on its
// own is a path around the table, which a new subcommand or spelling passes unread. The Bash
// option check of permission_engine_bash.cpp names rebase for the program its --exec runs, which
// is no tree write.
TEST(GitTreeRules, OnlyTheTableSaysHowAGitSubcommandRewritesTheTree)
{
    const QRegularExpression named(QStringLiteral(
        R"re([!=]=\s*"(?:checkout|switch|reset|restore|stash|merge|rebase|cherry-pick|revert|read-tree|checkout-index|pull|am|apply|bisect)"|"(?:checkout|switch|reset|restore|stash|merge|rebase|cherry-pick|revert|read-tree|checkout-index|pull|am|apply|bisect)"\s*[!=]=)re"));
    ASSERT_TRUE(named.match(QStringLiteral(R"(if (words[sub] == "checkout"))")).hasMatch());
    ASSERT_TRUE(named.match(QStringLiteral(R"(if ("stash" != w))")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(named, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("tools/")) || rel.startsWith(QLatin1String("utils/permissions/")) ||
                rel.startsWith(QLatin1String("utils/bash/"))) &&
               rel != QLatin1String("utils/permissions/bash_writers.cpp") &&
               rel != QLatin1String("utils/permissions/permission_engine_bash.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "a git subcommand that rewrites the working tree is decided outside the writer table";
}
