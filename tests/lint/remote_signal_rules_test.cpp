#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

QStringList linesOf(const QString& relative, const QRegularExpression& re)
{
    QStringList found;
    const QStringList lines = tallisk::test::sourceText(relative).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (re.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
            found << QStringLiteral("%1:%2").arg(relative).arg(i + 1);
    return found;
}

} // namespace

// The host reaches a signal's handler only through its table of kinds, after the checks the
// table names (switch, address, held here, attached viewer) and in arrival order; a handler
// called from anywhere else, or a kind told apart by its text outside the table, skips them.
TEST(RemoteSignalRules, TheHostHandlesEachKindOnlyThroughItsTable)
{
    const QString host = QStringLiteral("src/app/chat_session/remote_control_host.cpp");
    ASSERT_FALSE(tallisk::test::sourceText(host).isEmpty());
    const QRegularExpression handlerCall(
        QStringLiteral(R"((?<![:&])\bon(Input|Attach|Detach|CancelTurn|PermissionResolution|ListSessions)\s*\()"));
    EXPECT_EQ(linesOf(host, handlerCall), QStringList()) << "a handler called around the table";
    const QRegularExpression kindByText(QStringLiteral(R"(\.type\s*==\s*QLatin1String\s*\(\s*")"));
    EXPECT_EQ(linesOf(host, kindByText), QStringList()) << "a kind told apart outside the table";
    const QRegularExpression ownDispatch(QStringLiteral(R"(\bdispatch\s*\()"));
    EXPECT_EQ(linesOf(host, ownDispatch).size(), 2) << "dispatch is defined once and reached only from the arrival queue";
}

// Everything the viewer sends leaves through its one send, which addresses it to the desktop
// that holds the conversation.
TEST(RemoteSignalRules, TheViewerSendsOnlyThroughItsAddressedSend)
{
    const QString viewer = QStringLiteral("src/app/dodedov_chat/remote_session_viewer.cpp");
    ASSERT_FALSE(tallisk::test::sourceText(viewer).isEmpty());
    EXPECT_EQ(linesOf(viewer, QRegularExpression(QStringLiteral(R"(\bsendSignal\s*\()"))).size(), 1);
    EXPECT_EQ(linesOf(QStringLiteral("src/app/dodedov_chat/remote_session_sheet.cpp"), QRegularExpression(QStringLiteral(R"(\bsendSignal\s*\()"))),
              QStringList());
}
