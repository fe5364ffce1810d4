#pragma once

#include "agents/subagent_definitions.h"
#include "app/components/test_shown_texts.h"
#include "utils/hooks/hook_event.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace tallisk::test {

// Names of things, shown as they are in every language: the product, programs and languages, fonts,
// search engines, keys, the holders and files of the notices, the words of commands, files and
// fields that a text quotes; hook events and built-in subagents from their own registries, so a
// new one is a name unasked.
inline const QStringList& namesInEveryLanguage()
{
    static const QStringList names = [] {
        QStringList out{
            QStringLiteral("Tallisk"), QStringLiteral("Dovivo Code"), QStringLiteral("Dovivo"), QStringLiteral("Rarudarud"), QStringLiteral("Shift+Tab"),
            QStringLiteral("general-purpose"), QStringLiteral("Shell"), QStringLiteral("shell"), QStringLiteral("https"),
            QStringLiteral("Dart"), QStringLiteral("Bing"), QStringLiteral("Cascadia Code"), QStringLiteral("DuckDuckGo"),
            QStringLiteral("Yahoo!"), QStringLiteral("University of Cambridge"), QStringLiteral("Andrew Gallant"),
            QStringLiteral("Microsoft Corporation"), QStringLiteral("yaml-cpp"), QStringLiteral("ZXing-cpp"),
            QStringLiteral("playwright-core"), QStringLiteral("BSD-3-Clause"), QStringLiteral("ripgrep"), QStringLiteral("Qt"),
            QStringLiteral("nlohmann"), QStringLiteral("Unicode"), QStringLiteral("Monaco"), QStringLiteral("tallisk-process-keeper"),
            // The notices' own words, quoted as their holders wrote them.
            QStringLiteral("Copyright"), QStringLiteral("Unlicense"),
            // Systems, programs, formats and the things of their world.
            QStringLiteral("Windows Installer"), QStringLiteral("Windows"), QStringLiteral("Wi-Fi"), QStringLiteral("Python"),
            QStringLiteral("Node"), QStringLiteral("GitHub"), QStringLiteral("Markdown"), QStringLiteral("Word"), QStringLiteral("Git"),
            QStringLiteral("Pull Request"), QStringLiteral("Cookie"), QStringLiteral("Schema"), QStringLiteral("token"),
            QStringLiteral("root"), QStringLiteral("stderr"), QStringLiteral("stdout"), QStringLiteral("import"),
            QStringLiteral("bash"), QStringLiteral("git"), QStringLiteral("sed"), QStringLiteral("uvx"), QStringLiteral("npx"),
            QStringLiteral("pip list"), QStringLiteral("npm list"), QStringLiteral("micromamba list"), QStringLiteral("ls"),
            QStringLiteral("cd"), QStringLiteral("rm -rf"), QStringLiteral("rm -r"), QStringLiteral("commit"),
            QStringLiteral("status"), QStringLiteral("~user"), QStringLiteral("lib"),
            // Keys.
            QStringLiteral("Enter"), QStringLiteral("Esc"), QStringLiteral("Tab"), QStringLiteral("Cmd"), QStringLiteral("Win"),
            // The agent's tools, as rules name them.
            QStringLiteral("Bash"), QStringLiteral("Read"), QStringLiteral("Edit"), QStringLiteral("ExitPlanMode"),
            // Words of settings files and hook answers, quoted as they are written there.
            QStringLiteral("finish_reason=length"), QStringLiteral("retry: true"), QString::fromUtf8("allow 或 deny"),
            QString::fromUtf8("startup、resume、compact"), QString::fromUtf8("init、maintenance"), QString::fromUtf8("manual、auto"),
            QString::fromUtf8("logout、clear"), QStringLiteral("target=local"), QStringLiteral("target=project"),
            QStringLiteral("\"error\""), QStringLiteral("null"), QStringLiteral("matcher"), QStringLiteral("hooks"),
            QStringLiteral("Hooks"), QStringLiteral("-command"), QStringLiteral("command"), QStringLiteral("key"),
            QStringLiteral("when"), QStringLiteral("chord"), QStringLiteral("win+"), QString::fromUtf8("in 和 not in"),
            // Values a subagent is asked for by name.
            QStringLiteral("very thorough"), QStringLiteral("quick"), QStringLiteral("medium"),
            // Date patterns and units.
            QStringLiteral("yyyy"), QStringLiteral("hh:mm:ss"), QStringLiteral("cm"), QStringLiteral("O'Neal"),
        };
        for (HookEvent e : HookEventX::values())
            out << HookEventX::wireName(e);
        // The built-in agents and the tools their pages list.
        for (const SubagentDefinition& d : builtInSubagentDefinitions(true)) {
            out << d.agentType;
            if (d.tools)
                out << *d.tools;
        }
        return out;
    }();
    return names;
}

// The texts with an English word on a Chinese screen, one word being enough ("tab", "Folder",
// "Default"): what is left once the names that read the same in every language (`names`: products,
// programs, keys), addresses and codes (all capitals, or with a digit, such as "URL" or
// "H264") are taken out. An entry of the catalog that gives its English back leaves its words here
// too, so it counts as untranslated. The interface language must be Chinese.
inline QStringList englishWordsOnChineseScreen(const QStringList& texts, const QStringList& names)
{
    static const QRegularExpression word(QStringLiteral(R"((?<![A-Za-z0-9_])[A-Za-z][a-z]+(?:['’][a-z]+)?(?![A-Za-z0-9_]))"));
    static const QRegularExpression address(QStringLiteral(
        R"([^\s@]+@[^\s@]+|[a-z]+://\S+|\b(?:about|data|blob|mailto):\S+|[^\s：]*/[^\s]*|\S+\.\w{1,5}\b|\b[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\b)"));
    // Longer names first, so "Windows Installer" goes before a name inside it could.
    QStringList ordered = names;
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QStringList found;
    for (const QString& text : texts) {
        const QString bare = QString(text).remove(QRegularExpression(QStringLiteral(R"(\(&\w\)|&(?=\w))")));
        const QString shown = flaggedRuns(text, QString(bare).replace(address, QStringLiteral(" ")), ordered, word);
        if (!shown.isEmpty())
            found << shown;
    }
    return found;
}

} // namespace tallisk::test
