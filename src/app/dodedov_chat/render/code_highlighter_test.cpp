/*
 * Checks the tokenizer from its parse result up to the colours in a rendered chat document. The
 * first tests run short samples, broken input and one very large text through parse, asking that
 * the leaves join back to the exact source and that chosen tokens carry the expected class. A
 * further test maps the info strings of fences to language names. The last one loads Markdown into
 * a view and reads the text colour at given words, so it covers the fence lookup, the tokenizer
 * and the colour table together.
 */
#include "app/dodedov_chat/render/code_highlighter.h"

#include "app/components/app_markdown.h"
#include "app/dodedov_chat/render/chat_markdown_view.h"

#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Goes through renderHighlightNodes, so nested children are visited in order and empty leaves drop
// out. Comparing the result with the source shows a lost, doubled or moved character, whatever
// class it had.
QString joined(const QList<HighlightNode>& nodes)
{
    QString out;
    for (const HighlightSpan& s : renderHighlightNodes(nodes))
        out += s.text;
    return out;
}

// The class of the first leaf whose text is exactly token; "-" for a plain one, "?" for none.
QString classOf(const QList<HighlightNode>& nodes, const QString& token)
{
    // Looks at the top level only and compares whole values. A token that was merged with its
    // neighbours therefore gives "?", not the class of the run it sits in.
    for (const HighlightNode& n : nodes)
        if (n.value == token)
            return n.className.value_or(QStringLiteral("-"));
    return QStringLiteral("?");
}

} // namespace

// Each language marks its comments, strings, numbers, words and titles, and gives back every
// character of the code in order.
TEST(CodeHighlighter, TokensOfEachLanguage)
{
    // Several samples hold look-alikes. In JSON "key" and "value" are both quoted, yet one is an
    // attr and the other a string; in YAML the hash inside "a#b" belongs to the string, while the
    // one after a blank starts a comment. The minus of -1.5e3 is part of the number.
    const struct {
        const char* language;
        const char* code;
        QList<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"cpp",
         "#include <vector>\nint main() { // hi\n  return 0x1F + 1.5e-3; }",
         {{"#include <vector>", "meta"}, {"int", "keyword"}, {"main", "title.function"}, {"// hi", "comment"}, {"0x1F", "number"},
          {"1.5e-3", "number"}}},
        {"python",
         "@cache\ndef f(x):\n    \"\"\"doc\n    more\"\"\"\n    return None  # done",
         {{"@cache", "meta"}, {"def", "keyword"}, {"f", "title.function"}, {"\"\"\"doc\n    more\"\"\"", "string"}, {"None", "literal"},
          {"# done", "comment"}}},
        {"javascript",
         "const s = `a\nb`; console.log(s) /* c */",
         {{"const", "keyword"}, {"`a\nb`", "string"}, {"console", "built_in"}, {"log", "title.function"}, {"/* c */", "comment"}}},
        {"rust",
         "#[derive(Debug)]\nfn f<'a>(x: &'a str) -> char { 'x' }",
         {{"#[derive(Debug)]", "meta"}, {"fn", "keyword"}, {"f", "title.function"}, {"str", "built_in"}, {"'x'", "string"}}},
        {"go", "type Point struct { X int }", {{"type", "keyword"}, {"Point", "title.class"}, {"int", "built_in"}}},
        {"bash", "echo \"hi\" ${PATH} $1 # note", {{"echo", "built_in"}, {"\"hi\"", "string"}, {"${PATH}", "variable"}, {"$1", "variable"},
                                                   {"# note", "comment"}}},
        {"sql", "SELECT name FROM t WHERE id = 'x' -- c", {{"SELECT", "keyword"}, {"FROM", "keyword"}, {"'x'", "string"}, {"-- c", "comment"}}},
        {"json", "{\"key\": \"value\", \"n\": -1.5e3, \"ok\": true}",
         {{"\"key\"", "attr"}, {"\"value\"", "string"}, {"-1.5e3", "number"}, {"true", "literal"}}},
        {"yaml", "name: app # c\nport: 8080\n---\nurl: \"a#b\"", {{"name", "attr"}, {"# c", "comment"}, {"8080", "number"}, {"---", "meta"},
                                                                 {"\"a#b\"", "string"}}},
        {"ini", "[core]\nkey = \"v\" ; c\n# all", {{"[core]", "section"}, {"key", "attr"}, {"\"v\"", "string"}, {"; c", "comment"},
                                                   {"# all", "comment"}}},
        {"css", "a.btn:hover { color: #fff; margin: 0 4px !important }",
         {{"a", "selector-tag"}, {".btn", "selector-class"}, {":hover", "selector-pseudo"}, {"color", "attribute"}, {"#fff", "number"},
          {"4px", "number"}, {"!important", "meta"}}},
        {"xml", "<?xml version=\"1.0\"?><a href=\"x\"><!-- c --></a>",
         {{"<?xml version=\"1.0\"?>", "meta"}, {"a", "name"}, {"href", "attr"}, {"\"x\"", "string"}, {"<!-- c -->", "comment"}}},
        {"markdown", "# Title\n- item `code`", {{"# Title", "section"}, {"-", "bullet"}, {"`code`", "code"}}},
    };
    const TokenHighlighter h;
    for (const auto& c : cases) {
        const QString code = QString::fromUtf8(c.code);
        const auto nodes = h.parse(code, QString::fromLatin1(c.language));
        // Stops the whole test when a language is unknown, since the lines below dereference the
        // result.
        ASSERT_TRUE(nodes) << c.language;
        EXPECT_EQ(joined(*nodes), code) << c.language;
        // Where a text occurs more than once the first one counts: in the XML sample "a" is
        // checked at the opening tag, not at the closing one.
        for (const auto& [token, cls] : c.expected)
            EXPECT_EQ(classOf(*nodes, QString::fromUtf8(token)), QString::fromLatin1(cls)) << c.language << ": " << token;
    }
    // An unknown language must give no result at all, not a list with one plain node.
    // CcHighlightedCode, for one, then keeps its uncoloured text.
    EXPECT_FALSE(h.parse(QStringLiteral("x"), QStringLiteral("cobol")));
}

// Unclosed comments and strings run to their end, a backslash may end the text, non-ASCII
// names stay whole, and a text far larger than any buffer comes back unchanged.
TEST(CodeHighlighter, OddAndLargeInput)
{
    const TokenHighlighter h;
    // Each of the ten languages gets each of the nine samples, 90 parses in all, so a language
    // also meets syntax that is not its own. The sample that ends in a backslash inside an open
    // string matters where a scanner skips the escaped character: it must not step past the end.
    for (const char* language : {"cpp", "python", "javascript", "json", "css", "xml", "yaml", "ini", "bash", "markdown"})
        for (const char* code : {"/* never closed", "\"open string\\", "'", "<!-- <a", "\\", "", "   \n\n", "{\"a\": [1, {\"b\":",
                                 "[x\n= 1"}) {
            const QString text = QString::fromUtf8(code);
            const auto nodes = h.parse(text, QString::fromLatin1(language));
            ASSERT_TRUE(nodes) << language;
            // For the empty sample the optional must be set, but its list may be empty, because
            // joining no leaves also gives an empty text.
            EXPECT_EQ(joined(*nodes), text) << language << ": " << code;
        }
    const auto unicode = h.parse(QString::fromUtf8("größe = naïve(1) # ü"), QStringLiteral("python"));
    EXPECT_EQ(classOf(*unicode, QString::fromUtf8("naïve")), "title.function");
    // The name, the blanks and the equals sign are expected as one plain leaf. Asking for the name
    // alone would find nothing.
    EXPECT_EQ(classOf(*unicode, QString::fromUtf8("größe = ")), "-");

    QString big;
    for (int i = 0; i < 40000; ++i)
        big += QStringLiteral("int v%1 = %1; /* note */ s = \"x\\\"y\";\n").arg(i);
    const auto nodes = h.parse(big, QStringLiteral("cpp"));
    ASSERT_TRUE(nodes);
    EXPECT_EQ(joined(*nodes), big);
}

// Aliases and letter case are folded, and what follows the first word, such as a title, is
// ignored. An unknown name and a blank info string both give no language.
TEST(CodeHighlighter, FenceInfoNamesTheLanguage)
{
    const struct {
        const char* info;
        const char* language;
    } cases[] = {{"cpp", "cpp"}, {"C++", "cpp"}, {"py", "python"}, {"TypeScript {title=\"a.ts\"}", "typescript"}, {"sh", "bash"},
                 {"yml", "yaml"}, {"html", "xml"}, {"brainfuck", ""}, {"", ""}, {"   ", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(highlightLanguageForFence(QString::fromUtf8(c.info)), QString::fromLatin1(c.language)) << c.info;
}

// A fenced block that names its language is coloured in the chat's Markdown; a block without
// one and inline code keep the code colour.
TEST(CodeHighlighter, FencedCodeInMarkdownIsColoured)
{
    // The word def occurs three times, in this order: inline code, the python fence, the fence
    // without a language. The checks below pick one of them by that index.
    ChatMarkdownView view;
    view.setMarkdown(QStringLiteral("Try `def` here:\n\n```python\ndef f():\n    return 1  # one\n```\n\n```\ndef plain():\n```\n"),
                     AppMarkdown::compact());
    QTextDocument* doc = view.document();
    // Counts matches from 0. Each search starts at the end of the last match, so nth = 1 gives the
    // second one.
    auto colourAt = [&](const QString& needle, int nth) {
        int from = 0;
        QTextCursor c;
        for (int i = 0; i <= nth; ++i) {
            c = doc->find(needle, from);
            from = c.selectionEnd();
        }
        EXPECT_FALSE(c.isNull()) << needle.toStdString();
        QTextCursor at(doc);
        // A cursor's charFormat describes the character before its position, so the cursor is put
        // one past the start of the match. For "f()" that reads the colour of the f, not of the
        // bracket.
        at.setPosition(c.selectionStart() + 1);
        return at.charFormat().foreground().color().rgba();
    };
    EXPECT_EQ(colourAt("def", 1), 0xFF0000FFu) << "keyword";
    EXPECT_EQ(colourAt("f()", 0), 0xFF267F99u) << "function title";
    EXPECT_EQ(colourAt("1", 0), 0xFF098658u) << "number";
    EXPECT_EQ(colourAt("# one", 0), 0xFF008000u) << "comment on the second line";
    // The code colour is read from the inline def and not written out, so a change of the Markdown
    // style does not break the test. What counts is that the block without a language has the same
    // one.
    const QRgb code = colourAt("def", 0);
    EXPECT_NE(code, 0xFF0000FFu) << "inline code is not highlighted";
    EXPECT_EQ(colourAt("def", 2), code) << "a fence without a language is not either";
    // Highlighting may change formats only; a word inserted twice or lost would change this count.
    EXPECT_EQ(view.document()->toPlainText().count("def"), 3);
}
