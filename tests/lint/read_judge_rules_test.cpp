#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// What a shell line reads is judged in one place, the path check's read judge
// (utils/permissions/bash_path_validation.cpp): it asks the reader registry which words a
// program reads and makes every other word of a program no table knows a possible read, so a
// program missing from the tables fails closed. A second caller of the registry would judge
// reads without that fallback. Likewise, the exception that lets a conversation read back its
// own kept files is made in one place (pathRuleMatchOf), so each reading path asks for another
// conversation's files the same way.

namespace {

QStringList filesOutside(const QString& pattern, const QStringList& allowed)
{
    return tallisk::test::sourceFilesMatching(pattern, allowed);
}

} // namespace

TEST(ReadJudgeRules, OnlyTheReadJudgeAsksTheReaderRegistry)
{
    const QStringList found = filesOutside(QStringLiteral(R"(\b(?:programReads|readsNamesFromInput|readerKnowsEveryOperand|readsNoFileContent)\s*\()"),
                                           {QStringLiteral("utils/permissions/bash_path_validation.cpp"),
                                            QStringLiteral("utils/permissions/bash_readers.cpp"),
                                            QStringLiteral("utils/permissions/bash_readers.h")});
    EXPECT_TRUE(found.isEmpty()) << "reads judged past the read judge:\n" << found.join(u'\n').toStdString();
}

TEST(ReadJudgeRules, OnlyOnePlaceExemptsAConversationsOwnKeptFiles)
{
    const QStringList found = filesOutside(QStringLiteral(R"(\.ownKeptPlaces\b(?!\s*=))"),
                                           {QStringLiteral("utils/permissions/path_validation.cpp")});
    EXPECT_TRUE(found.isEmpty()) << "kept places read past pathRuleMatchOf:\n" << found.join(u'\n').toStdString();
}
