/*
 * Checks the splitting, repair and value readers of the frontmatter code, mostly with tables of
 * input and expected result. One test runs the same blocks through js-yaml in Node and compares
 * the maps, after both sides are brought to the number and key order rules of JavaScript. Another
 * feeds blocks built to expand or nest without bound and expects an empty map or plain text with
 * the body kept.
 */
#include "skills/frontmatter.h"

#include "tests/support/node_json.h"
#include "tests/support/required_peer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tallisk;

namespace {

// As JavaScript sees a value: whole numbers are integers, and keys come in sorted order
// (an object's integer-like keys would come first there).
nlohmann::json asJavaScript(const Json& value)
{
    // JavaScript has one number type, so 1e3, a double here, must equal the peer's 1000. The bound
    // lies just under 2^53, up to which a double holds each whole number exactly.
    if (value.is_number_float() && std::isfinite(value.get<double>()) && value.get<double>() == std::floor(value.get<double>())
        && std::abs(value.get<double>()) < 9e15)
        return qint64(value.get<double>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const Json& v : value)
            out.push_back(asJavaScript(v));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : value.items())
            out[k] = asJavaScript(v);
        return out;
    }
    // Dumping and parsing carries a scalar from Json to nlohmann::json; a NaN or infinity becomes
    // null on the way, as JSON.stringify writes it.
    return nlohmann::json::parse(value.dump());
}

// Drops the body and the issue, so a test using it cannot tell a repaired block from one that read
// at once.
Json map(const QString& text) { return splitFrontmatter(text).frontmatter; }

} // namespace

TEST(SplitFrontmatter, DelimitersAndLineEnds)
{
    struct Case {
        const char* text;
        const char* body;
        Json map;
    };
    // The cases pin the edges of the fence search: two fences with no line between them are no
    // block, while an empty line between them makes an empty one. A block that is a list gives an
    // empty map, yet is still cut from the body.
    const Case cases[] = {
        {"---\nname: a\n---\nbody", "body", {{"name", "a"}}},
        {"---\r\nname: a\r\n---\r\nbody\r\n", "body\n", {{"name", "a"}}},
        {"---\n---\nbody", "---\n---\nbody", Json::object()},
        {"---\n\n---\nbody", "body", Json::object()},
        {"---\nname: a\nno end", "---\nname: a\nno end", Json::object()},
        {"---\nname: a\n---x\nrest", "x\nrest", {{"name", "a"}}},
        {"no block", "no block", Json::object()},
        {"---\n- a\n- b\n---\nb", "b", Json::object()},
        {"---\n1: one\n---\n", "", {{"1", "one"}}},
    };
    for (const Case& c : cases) {
        const auto r = splitFrontmatter(QString::fromUtf8(c.text));
        EXPECT_EQ(r.body, QString::fromUtf8(c.body)) << c.text;
        EXPECT_EQ(r.frontmatter, c.map) << c.text;
    }
}

TEST(SplitFrontmatter, RepairQuotesOnlyWhatBreaksYaml)
{
    // The second ": " makes the plain value invalid YAML, so this map can only come from the
    // repaired read.
    EXPECT_EQ(map("---\ndescription: Use when: the user asks\n---\n"),
              Json({{"description", "Use when: the user asks"}}));
    // Backslashes and quotes survive the repair exactly.
    EXPECT_EQ(map("---\ndescription: say \"hi\": C:\\x #1\n---\n"),
              Json({{"description", "say \"hi\": C:\\x #1"}}));
    // Values already in matching quotes must not be quoted a second time, even with a ": " inside.
    EXPECT_EQ(quoteProblematicValues("a: 'x: y'"), "a: 'x: y'");
    EXPECT_EQ(quoteProblematicValues("a: \"x: y\""), "a: \"x: y\"");
    EXPECT_EQ(quoteProblematicValues("  nested: x: y"), "  nested: x: y");
    EXPECT_EQ(quoteProblematicValues("k1: x: y"), "k1: x: y"); // digits are not in a repairable key
    EXPECT_EQ(quoteProblematicValues("plain: words only"), "plain: words only");
    // Each line is judged alone, so one call repairs both values.
    EXPECT_EQ(quoteProblematicValues("a: b: c\nc: [x"), "a: \"b: c\"\nc: \"[x\"");
    // Beyond repair: an empty map and the body intact.
    const auto r = splitFrontmatter("---\nlist:\n  - [a\n---\nbody ü");
    // The open bracket sits on an indented list item, which the repair does not touch, so the
    // second read fails like the first.
    EXPECT_EQ(r.frontmatter, Json::object());
    EXPECT_EQ(r.body, QString::fromUtf8("body ü"));
}

TEST(SplitFrontmatter, HostileBlocksStayBounded)
{
    // Nine levels of ten aliases would expand to a billion values.
    QString yaml = "---\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level names the one before it ten times. The levels a0 to a3 cost 11, 111, 1111 and
    // 11111 nodes; a4 would need 111111 and passes the limit of 100000.
    for (int i = 1; i < 10; ++i) {
        yaml += QStringLiteral("a%1: &a%1 [").arg(i);
        for (int j = 0; j < 10; ++j)
            yaml += QStringLiteral("*a%1%2").arg(i - 1).arg(j < 9 ? ", " : "");
        yaml += "]\n";
    }
    yaml += "---\nbody";
    const auto r = splitFrontmatter(yaml);
    // The keys hold digits, so the repair changes nothing and the block is dropped.
    EXPECT_EQ(r.frontmatter, Json::object());
    EXPECT_EQ(r.body, "body");
    // A small alias use still reads.
    EXPECT_EQ(map("---\nx: &v hi\ny: *v\n---\n"), Json({{"x", "hi"}, {"y", "hi"}}));
    // Deep nesting is refused by the reader, not by the stack; the repair then keeps it as text.
    const QString nested = QString(5000, u'[') + QString(5000, u']');
    EXPECT_EQ(map("---\nk: " + nested + "\n---\n"), Json({{"k", nested}}));
    // Each line nests one map deeper. A "k:" without a value gives the repair nothing to quote, so
    // here the result is empty, unlike the bracket case above.
    QString indented = "---\n";
    for (int i = 0; i < 3000; ++i)
        indented += QString(i, u' ') + "k:\n";
    EXPECT_EQ(map(indented + "---\n"), Json::object());
}

TEST(SplitFrontmatter, AgreesWithJsYaml)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({"js-yaml"}));
    const QStringList blocks = {
        "name: review\ndescription: Review the diff",
        "n: 12\nr: 1.5\nz: -0\nneg: -7\nexp: 1e3\nhex: 0x1F\noct: 0o17\nt: true\nf: False\nnil: ~\nnul: null\nempty:",
        "q: '12'\ndq: \"true\"\nlist: [a, 2, 'c', null]\nblock:\n  - x\n  - y: 1\n",
        "hooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n          command: echo hi\n",
        "description: Use when: the user asks",
        "description: fix #12 and [docs]",
        "argument-hint: <file> | --all",
        "description: it's \"quoted\" here: yes",
        "multi: |\n  line one\n  line two\nfolded: >\n  a\n  b\n",
        "unicode: 日本語 ✓\nemoji: \"😀\"",
        "a: &x val\nb: *x",
        "paths: src/**, docs/*.md\nplatforms: [desktop, mobile]",
        "dup: 1\ndup: 2",
        "bad: [unclosed\nother: x",
        "- just\n- a list",
        "plain scalar",
        "key with spaces: v\n'quoted key': w\n2: two",
    };
    // The peer gets the block and our own repaired text, so this test compares how YAML is read;
    // the repair itself is not checked against a second implementation.
    Json input = Json::array();
    for (const QString& b : blocks)
        input.push_back({{"yaml", b}, {"repaired", quoteProblematicValues(b)}});
    // The script follows the steps of splitFrontmatter: the block as written, then the repaired
    // text if that throws, then an empty map. A list or scalar gives an empty map without a second
    // try.
    const Json peer = test::runNodeJson(R"(
        const yaml = require('js-yaml');
        const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        const read = t => { const v = yaml.load(t); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; };
        console.log(JSON.stringify(cases.map(c => {
            try { return read(c.yaml); } catch (e) {}
            try { return read(c.repaired); } catch (e) { return {}; }
        })));)",
                                        input);
    // Must stop the test on a mismatch, because the loop indexes the peer's answers by block.
    ASSERT_EQ(peer.size(), size_t(blocks.size()));
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        // Both sides are normalised, so key order and 1000.0 against 1000 do not count as
        // differences.
        EXPECT_EQ(asJavaScript(map("---\n" + blocks[i] + "\n---\n")), asJavaScript(peer[size_t(i)]))
            << blocks[i].toStdString();
    }
}

TEST(GlobPaths, SplitsExpandsAndDropsCatchAll)
{
    struct Case {
        Json value;
        std::optional<QStringList> expected;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"**", std::nullopt},
        {Json::array({"**", "**/**"}), std::nullopt},
        {"src/**", QStringList{"src"}},
        {"a/{x,y}/*.md, docs", QStringList{"a/x/*.md", "a/y/*.md", "docs"}},
        {"src/{a,b}/*.{ts,js}", QStringList{"src/a/*.ts", "src/a/*.js", "src/b/*.ts", "src/b/*.js"}},
        {Json::array({"a", 3, "b, c"}), QStringList{"a", "b", "c"}},
        {" , ,", std::nullopt},
        {12, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseGlobPaths(c.value), c.expected) << c.value.dump();
}

TEST(FrontmatterReaders, ReadWrongKindsAsAbsent)
{
    EXPECT_EQ(frontmatterOptStr(" x "), "x");
    EXPECT_EQ(frontmatterOptStr("  "), std::nullopt);
    EXPECT_EQ(frontmatterOptStr(3), std::nullopt);
    // These are Json values, not YAML: "True" is text here and reads as false, whereas an unquoted
    // True in a block would arrive as a boolean.
    for (const Json& v : {Json("True"), Json("yes"), Json(1), Json(nullptr), Json(false)})
        EXPECT_FALSE(parseBooleanFrontmatter(v)) << v.dump();
    EXPECT_TRUE(parseBooleanFrontmatter(true));
    EXPECT_TRUE(parseBooleanFrontmatter("true"));
    EXPECT_EQ(frontmatterStrList(Json::array({" a ", "", 2, "b"})), QStringList({"a", "b"}));
    // A lone text is not taken as a list of one, unlike in parseAllowedTools, which splits it.
    EXPECT_EQ(frontmatterStrList("desktop"), QStringList());
    EXPECT_EQ(parseAllowedTools("Read, Bash(git *) ,,"), QStringList({"Read", "Bash(git *)"}));
    EXPECT_EQ(coerceDescriptionToString(true), "true");
    // The number keeps its JSON spelling, so a double shows its ".0" while an integer does not.
    EXPECT_EQ(coerceDescriptionToString(1.0), "1.0");
    EXPECT_EQ(coerceDescriptionToString(42), "42");
    EXPECT_EQ(coerceDescriptionToString("   "), std::nullopt);
    EXPECT_EQ(coerceDescriptionToString(Json::array()), std::nullopt);
    EXPECT_EQ(parseShellFrontmatter(" PowerShell "), FrontmatterShell::powershell);
    EXPECT_EQ(parseShellFrontmatter("sh"), std::nullopt);
    EXPECT_EQ(parseShellFrontmatter(nullptr), std::nullopt);
}

TEST(FrontmatterReaders, DescriptionFromBody)
{
    EXPECT_EQ(extractDescriptionFromMarkdown("\n\n# Title\nmore", "Skill"), "Title");
    EXPECT_EQ(extractDescriptionFromMarkdown(" \n\t\n", "Skill"), "Skill");
    // One over the limit, in a letter that takes two bytes in UTF-8 but one QChar: the cut must
    // count characters of the QString, not bytes.
    const QString longLine(101, u'é');
    EXPECT_EQ(extractDescriptionFromMarkdown(longLine, "Skill"), QString(97, u'é') + "...");
    // Exactly at the limit, so nothing is cut.
    EXPECT_EQ(extractDescriptionFromMarkdown(QString(100, u'x'), "Skill"), QString(100, u'x'));
}

TEST(FrontmatterReaders, Hooks)
{
    // An event with an empty list adds no entry, and a config without entries is reported as
    // absent.
    EXPECT_FALSE(parseFrontmatterHooks(Json::parse(R"({"PreToolUse": []})")).has_value());
    EXPECT_FALSE(parseFrontmatterHooks("x").has_value());
    // "Stop" holds text instead of a list and the 3 is no object; both are skipped, and the one
    // good group survives.
    const auto hooks = parseFrontmatterHooks(Json::parse(
        R"({"Stop": "text", "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo"}]}, 3]})"));
    ASSERT_TRUE(hooks);
    ASSERT_EQ(hooks->size(), 1);
    EXPECT_EQ(hooks->at(0).eventName, "PreToolUse");
    ASSERT_EQ(hooks->at(0).groups.size(), 1);
    EXPECT_EQ(hooks->at(0).groups[0].matcher, "Bash");
    // An unknown hook type makes the group unreadable, which discards the whole config rather than
    // that group.
    EXPECT_FALSE(parseFrontmatterHooks(Json::parse(R"({"Stop": [{"hooks": [{"type": "nope"}]}]})")).has_value());
}
