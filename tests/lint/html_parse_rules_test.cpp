#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// HTML from outside reaches the parser only through boundHtml, which caps depth, size and
// attributes before the parser's own costs (a level of recursion per element, a comparison per
// pair of attributes) can grow. A parse called anywhere else, or a ParsedHtml given text that did
// not come out of boundHtml, skips the caps.
TEST(HtmlParseRules, TheParserOnlyReadsBoundedText)
{
    const QRegularExpression parser(QStringLiteral(R"(\bgumbo_parse\w*\s*\()"));
    EXPECT_EQ(tallisk::test::sourceFilesMatching(parser.pattern(), {QStringLiteral("utils/bounded_html.cpp")}), QStringList());

    const QRegularExpression parsed(QStringLiteral(R"(\bParsedHtml\s+\w+\s*[({])"));
    const QRegularExpression bounded(QStringLiteral(R"(\bParsedHtml\s+\w+\s*[({]\s*(boundHtml\s*\(.*\)|\w*[bB]ounded\w*)\.html\s*(,\s*[\w.>-]+\s*)?[)}])"));
    QStringList unbounded;
    for (const QString& where : tallisk::test::sourceLinesMatching(parsed, [](const QString&) { return true; })) {
        QFile f(tallisk::test::sourceDir() + QStringLiteral("/") + where.section(u':', 0, 0));
        const QString line = f.open(QIODevice::ReadOnly)
                                 ? QString::fromUtf8(f.readAll()).split(u'\n').value(where.section(u':', 1, 1).toInt() - 1)
                                 : QString();
        if (!bounded.match(line).hasMatch())
            unbounded << where;
    }
    EXPECT_EQ(unbounded, QStringList());
}
