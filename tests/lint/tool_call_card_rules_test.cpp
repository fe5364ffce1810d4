#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

using tallisk::test::sourceFilesMatching;
using tallisk::test::sourceLinesMatching;

// A card for a tool call names what the call does as the permission engine sees it (a write
// through a link names the file it lands in): its title is made there and nowhere else.
TEST(ToolCallCardRules, ACallsCardIsTitledOnlyByThePermissionEngine)
{
    const QStringList titled = sourceFilesMatching(QStringLiteral(R"(\bbuildPermissionTitle\s*\()"),
                                                   {QStringLiteral("tool.h"), QStringLiteral("tool.cpp"),
                                                    QStringLiteral("utils/permissions/permission_engine.cpp")});
    EXPECT_TRUE(titled.isEmpty()) << "a call's card titled outside the permission engine:\n" << titled.join(u'\n').toStdString();
}

// The turn loop and a subagent's runner ask with the cards the engine makes (hookAskCard for a
// hook's ask), never with one put together on the spot.
TEST(ToolCallCardRules, TheTurnLoopsTakeTheirCardsFromTheEngine)
{
    static const QRegularExpression madeHere(QStringLiteral(R"(\bPermissionAskConfirm\s+\w+\s*(;|\{|=\s*PermissionAskConfirm\b)|\bPermissionAskConfirm\s*\{)"));
    const QStringList found = sourceLinesMatching(madeHere, [](const QString& rel) {
        return rel.startsWith(QLatin1String("query_loop")) || rel.startsWith(QLatin1String("services/subagent/"));
    });
    EXPECT_TRUE(found.isEmpty()) << "a card made by hand in a turn loop:\n" << found.join(u'\n').toStdString();
}

} // namespace
