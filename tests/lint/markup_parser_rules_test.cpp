#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Markup is parsed only where an entry of markupParsers() says, so that every parser of the
// application is fed the hostile nesting of its harness. A parse anywhere else is one no test
// sees: a new HTML, XML or SVG reader joins the registry with the file it is in.
TEST(MarkupParserRules, EveryParseIsInAFileTheRegistryNames)
{
    const QRegularExpression parse(QStringLiteral(
        R"(\bParsedHtml\s+\w+\s*[({]|\bgumbo_parse\w*\s*\(|\bsetHtml\s*\(|\bfromHtml\s*\(|\bset(Bounded)?Markdown\s*\([^;]*\bQTextDocument::Markdown)"
        R"(|\bQSvgRenderer\s+\w+|\bQXmlStreamReader\s+\w+|\bQDomDocument\b|\bQXmlSimpleReader\b|\bmd_parse\s*\()"));
    // Where the parser itself is written, and text no outside party can nest: the engine parses a
    // page in its own process, and the chat's Markdown reads no HTML.
    const QStringList exceptions{QStringLiteral("utils/bounded_html.cpp"), QStringLiteral("webview/qt_webview_host.cpp")};
    const QString registry = tallisk::test::sourceText(QStringLiteral("src/app/coding/cc_markup_parsers.cpp"));
    ASSERT_FALSE(registry.isEmpty());
    QStringList unregistered;
    for (const QString& where : tallisk::test::sourceLinesMatching(parse, [&](const QString& rel) { return !exceptions.contains(rel); })) {
        const QString rel = where.section(u':', 0, 0).mid(4);
        const QString line = tallisk::test::sourceText(where.section(u':', 0, 0)).split(u'\n').value(where.section(u':', 1, 1).toInt() - 1);
        if (line.contains(QLatin1String("MarkdownNoHTML")))
            continue;
        if (rel.startsWith(QLatin1String("app/components/test_")) || rel == QLatin1String("app/coding/cc_markup_parsers.cpp"))
            continue;
        if (!registry.contains(u'"' + rel + u'"'))
            unregistered << where;
    }
    EXPECT_EQ(unregistered, QStringList());
}
