/*
 * Checks the converter with small inputs and their exact Markdown, then with very deep, very long
 * and heavily nested pages. The large pages end in a known word or paragraph, so a conversion that
 * stopped early is noticed. The nested ones also have a bound on the output size and must stop
 * when cancelled.
 */
#include "utils/html_to_markdown.h"

#include "utils/error.h"

#include "tests/support/hostile_content.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

QString md(const QString& html)
{
    return HtmlToMarkdown().convert(html);
}

TEST(HtmlToMarkdown, ConvertsTheElementTable)
{
    struct Case {
        const char* html;
        const char* markdown;
    };
    // Some results follow from the clean-up. Five br tags give five line breaks, cut to two. The
    // inner list begins with two line breaks, which become the two spaces in "- x  - y". The empty
    // third item is "3. " until the final trim. In the unclosed case the parser closes i before b,
    // so "*" and "**" meet as "***".
    const std::vector<Case> cases{
        {"", ""},
        {"<main><p>one</p></main><article>two</article>", "one"},
        {"<article>art</article><p>body</p>", "art"},
        {"<p>just body</p>", "just body"},
        {"a<br>b", "a\nb"},
        {"a<br><br><br><br><br>b", "a\n\nb"},
        {"<h3>Install</h3>text", "### Install\n\ntext"},
        {"<b>bold</b> <em>it</em> <code>x()</code>", "**bold** *it* `x()`"},
        {"<a>plain</a> <a href=\"../rel.html\">rel</a>", "plain [rel](../rel.html)"},
        {"<img alt=\"x\"> <img src=\"p.png\">", "![](p.png)"},
        {"<ol><li>a</li><li><p>b</p><p>c</p></li><li></li></ol>", "1. a\n2. b    c\n3."},
        {"<ul><li>x<ul><li>y</li></ul></li></ul>", "- x  - y"},
        {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>a|b <a href=\"u\">l</a></td></tr></table>",
         "| A | B |\n| 1 | a\\|b l |"},
        {"<p>keep</p><script>alert(1)</script><style>p{}</style><noscript>no</noscript>", "keep"},
        {"<pre><code>  int x;\n    y();</code></pre>", "```\n  int x;\n    y();\n```"},
        {"<blockquote>q1<br>q2</blockquote>", "> q1\n> q2"},
        {"<p>a \t\n\u00a0\u3000\ufeff b</p>", "a b"},
        {"<hr>", "---"},
        {"<p>unclosed <b>bold <i>deep", "unclosed **bold *deep***"},
        {"<p>\u4e2d\u6587 \U0001F600</p>", "\u4e2d\u6587 \U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(md(QString::fromUtf8(c.html)), QString::fromUtf8(c.markdown)) << c.html;
}

TEST(HtmlToMarkdown, SurvivesDeepAndLargeInput)
{
    QString deep;
    // Makes 40,000 open elements, none of them closed. They add at most line breaks, which the
    // final trim removes.
    for (int i = 0; i < 20000; ++i)
        deep += QStringLiteral("<div><span>");
    deep += QStringLiteral("bottom");
    EXPECT_EQ(md(deep), "bottom");

    // Each spelling a page may use to hide its nesting from a scan that is not the parser's.
    // (SVG and MathML are left out of the Markdown, with their text.)
    for (const auto& c : test::htmlNestingInEveryTokenizerState(100000)) {
        // The svg inputs are converted too; only their text is not looked for.
        const QString out = md(c.html);
        if (!c.html.startsWith(QLatin1String("<svg")))
            EXPECT_TRUE(out.contains(QStringLiteral("bottom"))) << c.name;
    }

    QString big;
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("<p>paragraph %1</p>").arg(i);
    const QString out = md(big);
    EXPECT_TRUE(out.startsWith("paragraph 0\n\nparagraph 1"));
    // Each paragraph is shorter in Markdown than in HTML, so the size limit is not reached and the
    // last one must be present.
    EXPECT_TRUE(out.endsWith("paragraph 19999"));
}

// Shapes whose naive conversion re-reads or re-writes a subtree once per level: the Markdown stays
// a small multiple of the page, and a stop ends the conversion.
TEST(HtmlToMarkdown, NestingNeverMultipliesTheWorkOrTheOutput)
{
    const auto nested = [](const char* open, const char* close, int levels, const QString& body) -> QString {
        return QStringLiteral("<html><body>") + QString::fromLatin1(open).repeated(levels) + body + QString::fromLatin1(close).repeated(levels) +
               QStringLiteral("</body></html>");
    };
    // 200,000 characters. Written again at each of 100 table levels they would make 20 million,
    // while the bound for that page is about 0.8 million.
    const QString words = QStringLiteral("x ").repeated(100000);
    const struct {
        const char* name;
        QString html;
        const char* kept;
    } cases[] = {
        {"nested tables", nested("<table><tr><td>", "</td></tr></table>", 100, words + QStringLiteral("end")), "end"},
        {"nested tables with rows at each level",
         nested("<table><tr><td>a</td></tr><tr><td>", "</td></tr></table>", 100, words + QStringLiteral("end")), "end"},
        {"quoted line breaks", nested("<blockquote>", "</blockquote>", 250, QStringLiteral("<br>").repeated(50000) + QStringLiteral("end")), "end"},
        {"deep lists", nested("<ul><li>", "</li></ul>", 250, words + QStringLiteral("end")), "end"},
        {"deep ordered lists of quotes", nested("<ol><li><blockquote>", "</blockquote></li></ol>", 60, words + QStringLiteral("end")), "end"},
    };
    // For the quotes, 250 levels of "> " on 50,000 lines would take 25 million characters. With
    // four levels a line costs 1 + 4 * 2 = 9, about 450,000 in all, under a bound of about
    // 829,000.
    for (const auto& c : cases) {
        const QString out = md(c.html);
        // The same formula as the limit in convert.
        EXPECT_LE(out.size(), c.html.size() * 4 + 4096) << c.name;
        EXPECT_TRUE(out.contains(QLatin1String(c.kept))) << c.name;

        // Set before the call, so convert must throw rather than return part of the text.
        std::atomic<bool> stop{true};
        EXPECT_THROW(HtmlToMarkdown().convert(c.html, &stop), CancelledError) << c.name;
    }
}

} // namespace
} // namespace tallisk
