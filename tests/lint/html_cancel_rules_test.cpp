#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// The number of arguments of the call whose opening bracket is at open, counted at its own level.
int argumentCount(const QString& line, qsizetype open)
{
    int depth = 0;
    int commas = 0;
    for (qsizetype i = open; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == u'(' || c == u'{' || c == u'[')
            ++depth;
        else if (c == u')' || c == u'}' || c == u']') {
            if (--depth == 0)
                return commas + 1;
        } else if (c == u',' && depth == 1)
            ++commas;
    }
    return -1; // the call goes on past the line
}

} // namespace

// A Stop reaches the HTML parse itself, not only the bounding before it: a page within the caps
// still takes the parser long on a slow machine. Every parse names its cancel flag (nullptr
// where none exists), so one left at its default is seen here.
TEST(HtmlCancelRules, EveryParseNamesItsCancelFlag)
{
    const QRegularExpression parse(QStringLiteral(R"(\bParsedHtml\s+\w+\s*([({]))"));
    QStringList withoutFlag;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const auto m = parse.match(lines[i]);
            if (m.hasMatch() && argumentCount(lines[i], m.capturedStart(1)) == 1)
                withoutFlag << rel + u':' + QString::number(i + 1);
        }
    });
    EXPECT_EQ(withoutFlag, QStringList());
}
