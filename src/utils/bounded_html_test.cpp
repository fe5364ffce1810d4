#include "utils/bounded_html.h"

#include "utils/error.h"

#include "tests/support/hostile_content.h"

#include <gumbo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <time.h>

namespace tallisk {
namespace {

// The parser's own tree: how deep it is and the text at its deepest point.
std::pair<int, QString> deepestOf(const GumboNode* root)
{
    std::vector<std::pair<const GumboNode*, int>> stack{{root, 0}};
    int deepest = 0;
    QString text;
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_TEXT && depth >= deepest) {
            deepest = depth;
            text = QString::fromUtf8(node->v.text.text);
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        deepest = std::max(deepest, depth);
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i)
            stack.push_back({static_cast<const GumboNode*>(kids.data[i]), depth + 1});
    }
    return {deepest, text};
}

// Far past the budget in every tokenizer state, the parser's tree stays within a small multiple
// of it (tables add their implied rows) and keeps the innermost text: left out past the depth
// or closed by the end tags HTML implies.
TEST(BoundedHtml, NestingInEveryTokenizerStateStaysWithinTheBudget)
{
    const HtmlBudget budget{64, 1 << 24};
    for (const auto& c : test::htmlNestingInEveryTokenizerState(100000)) {
        const BoundedHtml bounded = boundHtml(c.html.toUtf8(), budget);
        const ParsedHtml parse(bounded.html);
        ASSERT_TRUE(parse.output()) << c.name;
        const auto [depth, text] = deepestOf(parse.output()->root);
        EXPECT_LE(depth, 3 * budget.maxDepth + 8) << c.name;
        EXPECT_TRUE(text.contains(QStringLiteral("bottom")) || bounded.html.endsWith("bottom")) << c.name;
    }
}

// What the parser is given reads the same as the text for ordinary markup; each element opened
// is closed where HTML closes it.
TEST(BoundedHtml, WritesOrdinaryMarkupBackAsTheParserReadsIt)
{
    struct Case {
        const char* html;
        const char* written;
    } cases[] = {
        {"<p>a<p>b", "<p>a</p><p>b</p>"},
        {"<ul><li>one<li>two</ul>", "<ul><li>one</li><li>two</li></ul>"},
        {"<dl><dt>t<dd>d<dt>u</dl>", "<dl><dt>t</dt><dd>d</dd><dt>u</dt></dl>"},
        {"<table><tr><td>1<td>2<tr><td>3</table>", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>"},
        {"<p>x<div>y</div>", "<p>x</p><div>y</div>"},
        {"<div><b>x</div>", "<div><b>x</b></div>"},
        {"<a href=/x title='say \"hi\"' data-v=a\"b>l</a>", "<a href=\"/x\" title=\"say &quot;hi&quot;\" data-v=\"a&quot;b\">l</a>"},
        {"<br/><img src=a.png/><hr>", "<br><img src=\"a.png/\"><hr>"},
        {"<svg><circle r=\"1\"/><title>t</title></svg>", "<svg><circle r=\"1\"></circle><title>t</title></svg>"},
        {"<svg><circle r=1/>", "<svg><circle r=\"1/\"></circle></svg>"},
        {"a < b &amp; c<!-- note -->d<!-->e<?pi>f", "a &lt; b &amp; c" "d" "e" "f"},
        {"<textarea><b>x</b></textarea>", "<textarea>&lt;b>x&lt;/b></textarea>"},
        {"<script>if (a<b) x('</scr' + 'ipt>');</script>k", "<script>if (a&lt;b) x('&lt;/scr' + 'ipt>');</script>k"},
        {"<script><!--<script></script>--></script>k", "<script>&lt;!--&lt;script>&lt;/script>--></script>k"},
        {"<!DOCTYPE html><html><body><p>x</p></body></html>", "<!DOCTYPE html><html><body><p>x</p></body></html>"},
        {"<div></span>x</div>", "<div>x</div>"},
        {"<div><p>x</div", "<div><p>x</p></div>"},
        {"<plaintext><b>", "<plaintext>&lt;b></plaintext>"},
    };
    for (const Case& c : cases) {
        const BoundedHtml bounded = boundHtml(QByteArray(c.html));
        EXPECT_EQ(bounded.html, QByteArray(c.written)) << c.html;
        EXPECT_FALSE(bounded.flattened) << c.html;
    }
}

QByteArray elementWithAttributes(int count)
{
    QByteArray html("<div");
    for (int i = 0; i < count; ++i)
        html += " a" + QByteArray::number(i) + "=v";
    return html + ">x</div>";
}

// Attributes the parser keeps, over the whole tree.
qsizetype attributesIn(const GumboNode* root)
{
    qsizetype count = 0;
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        count += node->v.element.attributes.length;
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
    return count;
}

// The parser compares each attribute with every one before it on its element: a page of one
// element with a hundred thousand attributes took it seconds. Past the caps they are left out
// and the element and its text stay.
TEST(BoundedHtml, AttributesPastTheCapsAreLeftOut)
{
    const HtmlBudget budget;
    struct Case {
        QByteArray html;
        qsizetype kept;
    } cases[] = {
        {elementWithAttributes(3), 3},
        {elementWithAttributes(budget.maxAttributesPerElement), budget.maxAttributesPerElement},
        {elementWithAttributes(budget.maxAttributesPerElement + 1), budget.maxAttributesPerElement},
        {elementWithAttributes(300000), budget.maxAttributesPerElement},
        {elementWithAttributes(budget.maxAttributesPerElement).repeated(int(budget.maxAttributes / budget.maxAttributesPerElement) + 50),
         budget.maxAttributes},
    };
    for (const Case& c : cases) {
        const BoundedHtml bounded = boundHtml(c.html, budget);
        const ParsedHtml parse(bounded.html);
        ASSERT_TRUE(parse.output());
        EXPECT_EQ(attributesIn(parse.output()->root), c.kept) << c.html.size();
        EXPECT_EQ(bounded.attributesDropped, c.kept < c.html.count('=')) << c.html.size();
        EXPECT_TRUE(bounded.html.contains(">x</div>")) << c.html.size();
    }
}

TEST(BoundedHtml, StopsWhenCancelledAndCutsAtTheSize)
{
    const QByteArray big = QByteArray("<p>text</p>").repeated(100000);
    std::atomic<bool> cancelled{true};
    EXPECT_THROW(boundHtml(big, {}, &cancelled), CancelledError);
    // The parse itself stops too, and a parse after it reads the whole text.
    const BoundedHtml bounded = boundHtml(big);
    EXPECT_THROW(ParsedHtml(bounded.html, &cancelled), CancelledError);
    cancelled = false;
    const ParsedHtml whole(bounded.html, &cancelled);
    ASSERT_TRUE(whole.output());
    const GumboNode* body = static_cast<const GumboNode*>(whole.output()->root->v.element.children.data[1]);
    EXPECT_EQ(body->v.element.children.length, 100000u);
    const BoundedHtml cut = boundHtml(big, {256, 1000});
    EXPECT_TRUE(cut.tooLarge);
    EXPECT_LT(cut.html.size(), 2000);
}

std::chrono::nanoseconds cpuTime(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A page made of one construct repeated side by side costs about what a plain page of the same
// size does: no construct reads on to the end of the page for each of its copies. Costs are
// this thread's CPU time, so a busy machine slows both alike; a run past its allowance is
// cancelled rather than waited out.
TEST(BoundedHtml, EveryConstructRepeatedCostsAboutWhatAPlainPageDoes)
{
    constexpr qsizetype size = 4 << 20;
    const auto page = [](const char* unit) { return QByteArray(unit).repeated(int(size / qstrlen(unit) + 1)); };
    const char* const constructs[] = {
        "<!---->", "<!-->", "<!--->", "<!-- a -->", "<!-- a --!>", "<!-- - -- --->", "<![CDATA[x]]>", "<svg><![CDATA[x]]></svg>",
        "<!doctype html>", "<!x>", "<?x?>", "</ x>", "</p>", "<style>a</style>", "<textarea>a</textarea>", "<title>a</title>",
        "<script>a</script>", "<script><!--<script></script>--></script>", "<a href=\"x\" title='y' z=w>a</a>", "<span>a",
    };
    clockid_t self{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &self), 0);
    const QByteArray plain = page("<p>some plain words</p>\n");
    boundHtml(plain);
    std::chrono::nanoseconds start = cpuTime(self);
    boundHtml(plain);
    const std::chrono::nanoseconds allowance = 20 * (cpuTime(self) - start);

    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{true};
    std::atomic<std::chrono::nanoseconds::rep> runStart{start.count()};
    std::jthread watch([&] {
        while (running) {
            if (cpuTime(self) - std::chrono::nanoseconds(runStart.load()) > allowance)
                cancelled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (const char* unit : constructs) {
        const QByteArray html = page(unit);
        runStart = cpuTime(self).count();
        cancelled = false;
        EXPECT_NO_THROW(boundHtml(html, {}, &cancelled)) << unit << ": over 20 times the plain page";
        runStart = std::chrono::nanoseconds::max().count() - allowance.count();
    }
    running = false;
}

} // namespace
} // namespace tallisk
