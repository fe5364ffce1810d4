#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A "!" command becomes a transcript message in one place, which takes out the secrets it names
// before the message is stored, synced or sent to a model; a second place that makes one would
// carry the command as typed.
TEST(ShellTurnRules, TheCommandMessageIsMadeWhereItIsRedacted)
{
    const QString maker = QStringLiteral("app/chat_session/process_bash_command.cpp");
    QStringList offenders;
    tallisk::test::forEachSourceFile([&](const QString& relative, const QString& text) {
        if (relative != maker && text.contains(QLatin1String("QStringLiteral(\"<bash-input>\") +")))
            offenders << relative;
        if (relative == maker && !text.contains(QLatin1String("escapeXml(redactSecretsForSharing(command))")))
            offenders << relative + QStringLiteral(": the command is no longer redacted");
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
