#include "source_lines.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Text a page controls reaches the model inside one fence that the page cannot close: only
// browserPageContentBlock writes it, and the summary and the result texts hand the page's
// title, dialogs, events, console lines, script values and reasons to it.
TEST(BrowserAgentPageRules, PageTextReachesTheModelOnlyThroughTheOneFence)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral("<<page content"), {QStringLiteral("services/browser_agent/browser_page_content.cpp")}),
              QStringList())
        << "writes a page content fence of its own";
    const QString texts = tallisk::test::sourceText(QStringLiteral("src/plugins/browser_agent/browser_agent_tool_texts.cpp"));
    ASSERT_FALSE(texts.isEmpty());
    QStringList unfenced;
    for (const QString& line : texts.split(u'\n'))
        if (line.contains(QLatin1String("lines <<")) && QRegularExpression(QStringLiteral("r\\[\"(result|message|messages)\"\\]|\\bmessage\\)")).match(line).hasMatch() &&
            !line.contains(QLatin1String("browserPageContentBlock")))
            unfenced << line.trimmed();
    EXPECT_TRUE(unfenced.isEmpty()) << "page values shown unfenced:\n" << unfenced.join(u'\n').toStdString();
    const QString reading = tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_agent_reading.cpp"));
    ASSERT_FALSE(reading.isEmpty());
    QStringList loose;
    for (const QString& line : reading.split(u'\n'))
        if (line.contains(QLatin1String("lines <<")) &&
            QRegularExpression(QStringLiteral("page->title|\"message\"|\\*text\\b|lastEvent")).match(line).hasMatch())
            loose << line.trimmed();
    EXPECT_TRUE(loose.isEmpty()) << "the summary puts page text outside its fenced block:\n" << loose.join(u'\n').toStdString();
}

// Hidden text is taken out of the node it belongs to while the snapshot is built, never by
// editing the snapshot's text afterwards (a hidden word would rename every line that has it).
TEST(BrowserAgentPageRules, SnapshotsAreBuiltWithHiddenNodesRemovedNotByEditingTheirText)
{
    const QString runtime = tallisk::test::sourceText(QStringLiteral("assets/browser_agent/browser_agent_runtime.js"));
    ASSERT_FALSE(runtime.isEmpty());
    QStringList bare;
    for (const QString& line : runtime.split(u'\n'))
        if (line.contains(QLatin1String("lib.snapshot(")) && !line.contains(QLatin1String("withConcealedRemoved(")))
            bare << line.trimmed();
    EXPECT_TRUE(bare.isEmpty()) << "a snapshot built without the hidden nodes removed:\n" << bare.join(u'\n').toStdString();
    EXPECT_FALSE(QRegularExpression(QStringLiteral("yaml\\s*\\.\\s*(split|replace|replaceAll)\\s*\\((?!'\\\\n')")).match(runtime).hasMatch())
        << "the snapshot's text is edited after it was built";
}

// Wordings are judged as rendered: ICU's bidi order and confusable skeleton in the one fold,
// not a table of look-alikes of our own that a letter outside it walks past.
TEST(BrowserAgentPageRules, WordingsFoldThroughIcuOnly)
{
    const QString rules = tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_sensitive_actions.cpp"));
    ASSERT_FALSE(rules.isEmpty());
    EXPECT_TRUE(rules.contains(QLatin1String("uspoof_getSkeleton")) && rules.contains(QLatin1String("ubidi_writeReordered")));
    EXPECT_FALSE(rules.contains(QLatin1String("QHash<char16_t"))) << "a look-alike table of its own";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral("uspoof_"), {QStringLiteral("services/browser_agent/browser_sensitive_actions.cpp")}),
              QStringList())
        << "folds look-alikes outside browserFoldConfusables";
}

// The controls a script can reach are listed whole: a count a page can fill would leave the
// control past it unjudged.
TEST(BrowserAgentPageRules, TheScriptControlListHasNoCountAPageCanFill)
{
    const QString runtime = tallisk::test::sourceText(QStringLiteral("assets/browser_agent/browser_agent_runtime.js"));
    const qsizetype start = runtime.indexOf(QLatin1String("const actionables = () => {"));
    ASSERT_GE(start, 0);
    const qsizetype end = runtime.indexOf(QLatin1String("\n  };"), start);
    const QString body = runtime.mid(start, end - start);
    EXPECT_FALSE(QRegularExpression(QStringLiteral("\\bbreak\\b|length\\s*>=?\\s*\\d|\\.slice\\(")).match(body).hasMatch()) << body.toStdString();
    EXPECT_TRUE(body.contains(QLatin1String("partial: rootsPartial"))) << "a walk cut short must say so";
}
