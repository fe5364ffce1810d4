#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Windows' own programs named bare where a program is started or chosen. CreateProcess looks a
// bare name up in the current folder before the system's, so each goes through
// windowsSystemProgram / windowsFolderProgram, which give the full path.
QStringList bareSystemProgramsStarted(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    // A start names its program in any letter case; a value given to a name is one only in the
    // case Windows spells its files, which keeps tool names ("PowerShell") out.
    static const QString names =
        QStringLiteral(R"(("(?:taskkill|tasklist|powershell|pwsh|cmd|where|explorer|reg|icacls|wmic|schtasks|rundll32|netsh|sc|whoami|conhost)(?:\.exe)?"))");
    static const QString wrapper = QStringLiteral(R"(\s*\(?\s*(?:QStringLiteral|QLatin1String|QString|u)?\s*\(?\s*)");
    static const QRegularExpression bare(
        QStringLiteral(R"((?i:(?:\bsetProgram|\bstart|\bstartDetached|\bexecute|ProcessUpdateLauncher\s*>|\bvalue_or)))")
        + wrapper + QStringLiteral("(?i:") + names + QStringLiteral(R"()|[^=!<>]=)") + wrapper + names);
    // A designated initializer's field (`{.program = "whoami"}`) is an entry of a table of names.
    static const QRegularExpression field(QStringLiteral(R"(([{,]\s*)\.\w+\s*=)"));
    QString code = text;
    code.replace(comment, QString());
    code.replace(field, QStringLiteral("\\1"));
    QStringList out;
    QRegularExpressionMatchIterator it = bare.globalMatch(code);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out << (m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2));
    }
    return out;
}

} // namespace

TEST(SystemProgramRules, WindowsProgramsAreStartedByTheirFullPath)
{
    // The rule sees a start, a default and a launcher across lines, and not a table of command
    // names, a comparison or a comment.
    EXPECT_EQ(bareSystemProgramsStarted(QStringLiteral(
                  "p.start(QStringLiteral(\"tasklist\"), {});\nQProcess::startDetached(QStringLiteral(\"TaskKill\"), a);\n"
                  "p.setProgram(QStringLiteral(\"cmd.exe\"));\nenv.value(k).value_or(QStringLiteral(\"cmd.exe\"));\n"
                  "std::make_shared<ProcessUpdateLauncher>(\n    QStringLiteral(\"powershell.exe\"), args);\n"
                  "const QString opener = QStringLiteral(\"explorer.exe\");\n"
                  "p.setProgram(windowsSystemProgram(QStringLiteral(\"where.exe\")));\n"
                  "static const QSet<QString> shells = {\"cmd\", \"powershell\"};\nif (name == QLatin1String(\"pwsh\")) {}\n"
                  "const QString kTool = QStringLiteral(\"PowerShell\"); const QString where = QStringLiteral(\"where\");\n"
                  "// p.start(\"taskkill\")\n{.program = \"whoami\"}, {.program = \"cmd\"};\n")),
              (QStringList{"\"tasklist\"", "\"TaskKill\"", "\"cmd.exe\"", "\"cmd.exe\"", "\"powershell.exe\"", "\"explorer.exe\"", "\"where\""}));

    QStringList offenders;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        for (const QString& found : bareSystemProgramsStarted(text))
            offenders << rel + QStringLiteral(": ") + found;
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(QLatin1Char('\n')).toStdString();
}
