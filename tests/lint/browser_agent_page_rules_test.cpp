#include "source_lines.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Text a page controls reaches the model inside one fence that the page cannot close: only
// browserPageContentBlock writes it, and the summary and the result texts hand the page's
// title, dialogs, events, console lines, script values and reasons to it, as the network view
// and the page map hand it their requests and regions.
TEST(BrowserAgentPageRules, PageTextReachesTheModelOnlyThroughTheOneFence)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral("<<page content"), {QStringLiteral("services/browser_agent/browser_page_content.cpp")}),
              QStringList())
        << "writes a page content fence of its own";
    // Each statement that adds a line of a tool text and names a page value hands it to the fence.
    const struct {
        const char* file;
        const char* pageValues;
    } writers[] = {
        {"src/plugins/browser_agent/browser_agent_tool_texts.cpp", "r\\[\"(result|message|messages|text|selected|before)\"\\]|\\bmessage\\)"},
        {"src/services/browser_agent/browser_agent_reading.cpp",
         "page->title|page->url|\"message\"|\\*text\\b|lastEvent|pageError|actionError|\\b(sources|line|drawn|regions)\\b"},
        // The addresses and failures of the requests the page made.
        {"src/services/browser_agent/browser_network_log.cpp", "\\b(line|requests)\\b|\\be\\["},
        // A tab's title and address as values joined into a line (the words "its title" are ours).
        {"src/services/browser_agent/browser_page_capture.cpp", "\\+\\s*\\b(title|url)\\b|\\b(title|url)\\s*\\+"},
    };
    for (const auto& writer : writers) {
        const QString source = tallisk::test::sourceText(QString::fromLatin1(writer.file));
        ASSERT_FALSE(source.isEmpty()) << writer.file;
        const QRegularExpression pageValue(QString::fromLatin1(writer.pageValues));
        QStringList unfenced;
        static const QRegularExpression added(QStringLiteral("\\blines <<.*?;\\s*\n"), QRegularExpression::DotMatchesEverythingOption);
        for (auto it = added.globalMatch(source); it.hasNext();) {
            const QString statement = it.next().captured(0);
            // What stands before the fence is read as the application's: a page value there is
            // an address in its encoded, cut form or nothing.
            static const QRegularExpression shownAddress(QStringLiteral("(browserModelAddress|pageUrlForModel)\\((?:[^()]|\\([^()]*\\))*\\)"));
            const QString outside = statement.section(QStringLiteral("browserPageContentBlock("), 0, 0).remove(shownAddress);
            if (pageValue.match(outside).hasMatch())
                unfenced << statement.simplified();
        }
        EXPECT_TRUE(unfenced.isEmpty()) << writer.file << " shows page values outside the fence:\n" << unfenced.join(u'\n').toStdString();
    }
    // The resources' sources are gathered for the fence only.
    QStringList sourced;
    for (const QString& statement : tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_agent_reading.cpp")).split(u';'))
        if (statement.contains(QLatin1String("shownSource(")) && !statement.contains(QLatin1String("sources <<")) &&
            !statement.contains(QLatin1String("QString shownSource")))
            sourced << statement.simplified();
    EXPECT_TRUE(sourced.isEmpty()) << "an image source shown outside the fenced list:\n" << sourced.join(u'\n').toStdString();
    // A failure of the page runtime that names what the page put there hands it over apart.
    const QString runtime = tallisk::test::sourceText(QStringLiteral("assets/browser_agent/browser_agent_runtime.js"));
    QStringList named;
    for (const QString& statement : runtime.split(QRegularExpression(QStringLiteral(";\\s*\\n"))))
        if ((statement.contains(QLatin1String("shortDescription(")) || (statement.contains(QLatin1String("fail(")) && statement.contains(QRegularExpression(QStringLiteral("identity\\.(name|role)"))))) &&
            !statement.contains(QLatin1String("withPageText(")) && !statement.contains(QLatin1String("const shortDescription")))
            named << statement.simplified();
    EXPECT_TRUE(named.isEmpty()) << "an element's description put into a runtime message:\n" << named.join(u'\n').toStdString();
}

// Hidden text is taken out of the node it belongs to while the snapshot is built, never by
// editing the snapshot's text afterwards (a hidden word would rename every line that has it).
// A page rewrites its path, query and fragment at will: questions, the classifier and the fence
// name it by the origin that the one origin function takes from the parsed address, and the
// headers a server wrote pass only as their grammar allows.
TEST(BrowserAgentPageRules, OriginsAndServerHeadersHaveOneWayToTheText)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral("RemovePath"), {QStringLiteral("services/browser_agent/browser_sensitive_actions.cpp"),
                                                                               // The engine's own certificate bookkeeping, not a question.
                                                                               QStringLiteral("webview/qt_webview_host_view.cpp")}),
              QStringList())
        << "takes an origin from an address itself";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(
                  QStringLiteral("(browserApprovalOrigin|browserApprovalHost|browserApprovalOriginArg|browserPageContentBlock)\\(.*url\\(\\)\\.toString"), {}),
              QStringList())
        << "names a page's origin from its address as text";
    QStringList raw;
    const QString downloads = tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_resource_downloads.cpp"));
    ASSERT_FALSE(downloads.isEmpty());
    for (const QString& statement : downloads.split(u';'))
        if ((statement.contains(QLatin1String("answer[\"type\"]")) && !statement.contains(QLatin1String("mediaTypeOf("))) ||
            (statement.contains(QLatin1String("answer[\"retryAfter\"]")) && !statement.contains(QLatin1String("retryAfterOf("))) ||
            statement.contains(QLatin1String("q(statusCode)")))
            raw << statement.simplified();
    EXPECT_TRUE(raw.isEmpty()) << "a server's header taken as it came:\n" << raw.join(u'\n').toStdString();
}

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
