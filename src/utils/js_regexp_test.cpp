/*
 * Runs tables of regular expression cases through JsRegExp and through a node process, then
 * compares the two answers as JSON. runNode sends the rows to the script in one batch, runOurs
 * handles them in-process, and both build objects of the same shape, so an operation added to one
 * side needs its twin on the other. The first table demands equality; the second pins the exact
 * answer of JsRegExp where JavaScript differs, and fails once the two agree. The later tests use
 * fixed expectations for callbacks, error texts, the backtracking limit and threads.
 */
#include "utils/js_regexp.h"

#include "utils/json.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <span>
#include <thread>

using namespace tallisk;

namespace {

// The enumerators reach the script as the strings from opName, so a new one needs a case there, in
// runOurs and in the script's switch.
enum class Op { exec, matchAll, replace, split };

// A row holds only pointers and numbers, so copying it is cheap, but the texts must outlive it.
// String literals do; a text built at run time needs an owner with static lifetime, as
// kDeepNesting has.
struct Case {
    const char16_t* pattern;
    const char* flags;
    const char16_t* input = u"";
    Op op = Op::exec;
    const char16_t* replacement = u"";
    // Negative means no limit on both sides: the script turns it into undefined, while 0 is a real
    // limit that gives an empty list.
    int limit = -1;    // split
    int lastIndex = 0; // exec
};

// Each row runs through JavaScript's own RegExp and through JsRegExp; the results must agree.
// An invalid pattern must be rejected by both.
const Case kCases[] = {
    // $ and ^ around line breaks
    {u"a$", "", u"a\n"},
    {u"a$", "m", u"a\n"},
    {u"a$", "m", u"a\r\nb"},
    {u"^b", "m", u"a\r\nb"},
    {u"^$", "m", u"x\r\n"},
    {u"^", "gm", u"a\rb\u2028c\u2029d\ne\u0085f\u000bg", Op::matchAll},
    {u"$", "gm", u"a\r\nb\n", Op::matchAll},
    {u"^a", "g", u"aa", Op::exec, u"", -1, 1},
    // \s is the JavaScript white space set, nothing more
    {u"\\s+", "g", u"a\u00a0b\ufeffc\u2028d\u3000e\u1680f\u202fg\t\u000b\u000ch", Op::matchAll},
    {u"\\S+", "g", u"a\u0085b\u180ec\u200bd e", Op::matchAll},
    {u"[\\s]+", "u", u"x \u2029\u205fy"},
    {u"[^\\S\\n]+", "", u"a \u00a0\nb"},
    {u"[\\S]", "u", u"\U0001F600"},
    // \w, \d and \b are ASCII, also with u
    {u"\\w+", "u", u"\u00e9t\u00e9"},
    {u"\\b\\w+\\b", "g", u"na\u00efve caf\u00e9 ok", Op::matchAll},
    {u"\\B.", "g", u"\u00e9 ab", Op::matchAll},
    {u"\\d", "u", u"\u0663 7"},
    {u"[\\w-]+", "", u"\u00e0a-b_c\u00e8"},
    {u"[\\W\\d]+", "", u"ab\u00e9 1!c"},
    {u"\\w", "i", u"\u017f\u212ak"},
    {u"\\w", "iu", u"\u017f"},
    {u"\\W", "i", u"\u017f"},
    {u"\\bk", "i", u"\u212ak"},
    // lookbehind
    {u"(?<=\\$)\\d+", "", u"cost $42"},
    {u"(?<!\\$)\\b\\d+", "", u"$4 5"},
    {u"(?<=a|bc)x", "", u"bcx"},
    {u"(?<=^|,)\\w", "g", u"a,b,,c", Op::matchAll},
    {u"(?<!a)b", "", u"abb"},
    // unset back-references match the empty string
    {u"(a)?b\\1", "", u"b"},
    {u"\\1(a)", "", u"aa"},
    {u"(a)|\\1b", "", u"b"},
    {u"(?:(a)|b)\\1c", "", u"bc"},
    {u"(a)\\1", "i", u"aA"},
    // named groups
    {u"(?<year>\\d{4})-(?<month>\\d{2})", "", u"on 2024-05-01"},
    {u"(?<a>x)|(?<b>y)", "", u"y"},
    {u"(?<q>['\"]).*?\\k<q>", "g", u"say 'it\"s' \"x\"", Op::matchAll},
    {u"\\k<a>(?<a>b)", "", u"b"},
    {u"\\k", "", u"k"},
    {u"(?<$na\u00efve_1>z)", "", u"z"},
    // . and line terminators
    {u"a.b", "", u"a\rb a\u2028b a\nb a\u0085b", Op::matchAll},
    {u"a.b", "gs", u"a\nb a\u2029b", Op::matchAll},
    {u"^.$", "", u"\U0001F600"},
    {u"^.$", "u", u"\U0001F600"},
    {u"^[^]$", "u", u"\U0001F600"},
    {u"[^]", "g", u"\n\r", Op::matchAll},
    {u"a[]", "", u"a"},
    // case-insensitive
    {u"\u00e9", "i", u"\u00c9"},
    {u"[a-z]+", "i", u"\u00c0BC"},
    {u"\u03c3+", "i", u"\u03a3\u03c2\u03c3"},
    {u"stra\u00dfe", "i", u"STRASSE"},
    {u"\u212a", "iu", u"k"},
    {u"[^a]", "i", u"A"},
    // escapes
    {u"\\0\\01\\cJ[\\b]\\u0041\\x42\\101", "", u"\u0000\u0001\n\bABA"},
    {u"\\u{1F600}", "u", u"\U0001F600"},
    {u"\\u{2}", "", u"uu"},
    {u"\\ud83d\\ude00", "u", u"\U0001F600"},
    {u"\\c1", "", u"\\c1"},
    {u"[\\c1]", "", u"\u0011"},
    {u"\\8\\a\\-", "", u"8a-"},
    {u"\\x{41}", "", u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {u"[[:alpha:]]+", "", u"a:[x]"},
    {u"\\Q\\h\\A\\z\\G", "", u"QhAzG"},
    {u"a{,3}", "", u"a{,3}"},
    {u"a{1", "", u"a{1"},
    {u"x{2,3}?", "", u"xxxx"},
    {u"]{}", "", u"]{}"},
    {u"\\p{L}+", "", u"p{L}"},
    {u"\\p{Lu}+", "u", u"a\u00c9B\u03a3c"},
    {u"\\P{L}+", "u", u"ab12!c"},
    {u"\\p{Script=Greek}+", "u", u"x\u03b1\u03b2y"},
    {u"\\p{Uppercase_Letter}\\p{gc=Decimal_Number}\\P{Assigned}", "u", u"aB1\u0378"},
    {u"[\\p{Nd}a]+", "u", u"a\u0663\u0661b"},
    {u"(?=a)*a", "", u"a"},
    {u"[\\d-z]+", "", u"x1-z"},
    {u"[\\-/]+", "u", u"a-/b"},
    {u"[\U0001F600-\U0001F602]", "u", u"x\U0001F601"},
    {u"[^\\d\\s]+", "", u"12 ab3"},
    {u"\\/\\Z", "", u"/Z"},
    {u"", "", u"abc"},
    {u"a|b|", "g", u"xab", Op::matchAll},
    {u"(?:a|ab)(?:c|bcd)(d*)", "", u"abcd"},
    // sticky and global lastIndex
    {u"a", "y", u"baa"},
    {u"^a", "y", u"aa", Op::exec, u"", -1, 1},
    {u"a$", "", u"a\r"},
    {u"a", "y", u"baa", Op::exec, u"", -1, 1},
    {u"a", "g", u"baa"},
    {u"o", "g", u"foo", Op::exec, u"", -1, 99},
    {u"a|", "gy", u"aab", Op::matchAll},
    {u"(?:)", "g", u"ab"},
    {u"(?:)", "gu", u"\U0001F600", Op::exec, u"", -1, 1},
    {u"\\S", "gu", u"\U0001F600\U0001F600", Op::exec, u"", -1, 1},
    {u"(?:)", "gu", u"\U0001F600a", Op::matchAll},
    // replacement patterns
    {u"(\\w+)\\s(\\w+)", "", u"John Smith", Op::replace, u"$2, $1"},
    {u"(b)(c)", "", u"abcd", Op::replace, u"[$$|$&|$`|$'|$0|$10|$01|$3|$]"},
    {u"(?<w>o)", "g", u"foo", Op::replace, u"[$<w>|$<nope>|$<w]"},
    {u"(o)", "g", u"foo", Op::replace, u"[$<w>]"},
    {u"(a)|(b)", "g", u"ab", Op::replace, u"[$1$2]"},
    {u"x*", "g", u"abc", Op::replace, u"-"},
    {u"(?:)", "gu", u"\U0001F600a", Op::replace, u"-"},
    {u"a", "gy", u"aaba", Op::replace, u"x"},
    {u"a", "y", u"ba", Op::replace, u"x"},
    {u"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "", u"abcdefghijk", Op::replace, u"$11$10$1"},
    // split
    {u"(\\d)", "", u"a1b2c", Op::split},
    {u"(?:)", "", u"abc", Op::split},
    {u"x", "", u"", Op::split},
    {u"(?:)", "", u"", Op::split},
    {u",", "", u"a,b,,c", Op::split, u"", 2},
    {u"(,)", "", u"a,b,c", Op::split, u"", 4},
    {u",", "", u"a,b", Op::split, u"", 0},
    {u"<(\\/)?([^<>]+)>", "", u"A<B>bold</B>and<CODE>coded</CODE>", Op::split},
    {u"(t)?", "", u"test", Op::split},
    {u"(?:)", "u", u"\U0001F600\U0001F600", Op::split},
    {u"\\s*", "", u" a  b ", Op::split},
    {u"$", "m", u"a\nb", Op::split},
    // rejected by both
    {u"(", ""},
    {u"a)", ""},
    {u"[a", ""},
    {u"a**", ""},
    {u"a*+", ""},
    {u"*a", ""},
    {u"a{2}{3}", ""},
    {u"{1}", ""},
    {u"^*", ""},
    {u"(?<n>a)(?<n>b)", ""},
    {u"\\k<x>(?<y>.)", ""},
    {u"(?<1a>x)", ""},
    {u"[z-a]", ""},
    {u"a{2,1}", ""},
    {u"(?<=a)+", ""},
    {u"(?i)a", ""},
    {u"(*ACCEPT)", ""},
    {u"\\", ""},
    {u"\\u{110000}", "u"},
    {u"\\c", "u"},
    {u"\\q", "u"},
    {u"\\-", "u"},
    {u"{", "u"},
    {u"]", "u"},
    {u"\\01", "u"},
    {u"\\1", "u"},
    {u"[\\w-z]", "u"},
    {u"(?=a)*", "u"},
    {u"\\p{L", "u"},
    {u"\\p{Foo=Bar}", "u"},
    {u"a", "gg"},
    {u"a", "x"},
};

// These strings are what the script switches on, besides serving the failure messages.
const char* opName(Op op)
{
    switch (op) {
    case Op::exec: return "exec";
    case Op::matchAll: return "matchAll";
    case Op::replace: return "replace";
    case Op::split: return "split";
    }
    return "";
}

// Null and empty must stay apart: a group that took no part is null, one that matched nothing is
// "". Testing isEmpty() here would merge the two and hide a disagreement.
Json stringOrNull(const QString& s) { return s.isNull() ? Json(nullptr) : Json(s); }

// Mirrors the script's function of the same name. For /(?<a>x)|(?<b>y)/ on "y" it gives index 0,
// captures ["y", null, "y"] and groups {"a": null, "b": "y"}.
Json matchJson(const std::optional<JsMatch>& m)
{
    if (!m)
        return nullptr;
    Json captures = Json::array();
    for (const QString& c : m->captures)
        captures.push_back(stringOrNull(c));
    // Stays null when the pattern names no group, because JavaScript then leaves m.groups
    // undefined and the script prints null for that.
    Json groups = nullptr;
    if (!m->names.isEmpty()) {
        groups = Json::object();
        for (const auto& [name, index] : m->names)
            groups[name.toStdString()] = stringOrNull(m->captures.at(index));
    }
    // The order index, captures, groups is the script's order and has to stay so: this ordered
    // object type compares its members in sequence, so the same members in another order would
    // count as a difference.
    return Json{{"index", m->index}, {"captures", captures}, {"groups", groups}};
}

// What JsRegExp gives for a row, in the shape the JavaScript side prints.
Json runOurs(const Case& c)
{
    JsRegExp re = JsRegExp::compile(QString::fromUtf16(c.pattern), QString::fromLatin1(c.flags));
    // The counterpart of the script's catch around new RegExp. Only the fact of rejection is
    // compared, not the wording of the error.
    if (!re.isValid())
        return Json{{"invalid", true}};
    const QString input = QString::fromUtf16(c.input);
    switch (c.op) {
    case Op::exec: {
        re.setLastIndex(c.lastIndex);
        Json steps = Json::array();
        // Repeated calls show how lastIndex moves. /a/g on "baa" hits at 1 and 2, leaving
        // lastIndex at 2 and 3, then misses and resets it to 0. The cap is needed for rows such as
        // /(?:)/g, where an empty match leaves lastIndex in place and the loop would not end by
        // itself. The script uses the same cap.
        for (int i = 0; i < 4; ++i) {
            const auto m = re.exec(input);
            steps.push_back(Json{{"match", matchJson(m)}, {"lastIndex", re.lastIndex()}});
            // Without g or y, exec ignores lastIndex, so further calls would only repeat the first
            // answer.
            if (!m || !(re.global() || re.sticky()))
                break;
        }
        return Json{{"steps", steps}};
    }
    // Rows without g are allowed here. JavaScript's matchAll throws for them, so the script first
    // rebuilds the expression with g added, which matches what JsRegExp::matchAll does by itself.
    case Op::matchAll: {
        // Starts as an array so that a row without matches gives [] like the script; a default
        // Json would be null and compare unequal.
        Json all = Json::array();
        for (const JsMatch& m : re.matchAll(input))
            all.push_back(matchJson(m));
        return Json{{"matches", all}};
    }
    case Op::replace:
        return Json{{"result", re.replace(input, QString::fromUtf16(c.replacement))}};
    case Op::split: {
        // Must be an array from the start: a limit of 0 yields no parts, and the script prints []
        // for that.
        Json parts = Json::array();
        for (const QString& p : re.split(input, c.limit))
            parts.push_back(stringOrNull(p));
        return Json{{"parts", parts}};
    }
    }
    return nullptr;
}

// Reads the whole table from standard input and prints one array of results. map keeps the order,
// so result i belongs to row i. undefined becomes null through orNull, since JSON has no undefined
// and stringify would drop such members from the groups object. The input is rebuilt from its code
// units only after the pattern has compiled.
const char* const kNodeScript = R"JS(
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const orNull = (v) => (v === undefined ? null : v);
const matchJson = (m) => m === null ? null : {
  index: m.index,
  captures: [...m].map(orNull),
  groups: m.groups ? Object.fromEntries(Object.entries(m.groups).map(([k, v]) => [k, orNull(v)])) : null,
};
const results = cases.map((c) => {
  let re;
  try { re = new RegExp(c.pattern, c.flags); } catch (e) { return { invalid: true }; }
  c.input = String.fromCharCode(...c.input);
  switch (c.op) {
    case 'exec': {
      re.lastIndex = c.lastIndex;
      const steps = [];
      for (let i = 0; i < 4; i++) {
        const m = re.exec(c.input);
        steps.push({ match: matchJson(m), lastIndex: re.lastIndex });
        if (!m || !(re.global || re.sticky)) break;
      }
      return { steps };
    }
    case 'matchAll': {
      const all = re.global ? re : new RegExp(re.source, re.flags + 'g');
      return { matches: [...c.input.matchAll(all)].map(matchJson) };
    }
    case 'replace': return { result: c.input.replace(re, c.replacement) };
    case 'split': return { parts: c.input.split(re, c.limit < 0 ? undefined : c.limit).map(orNull) };
  }
});
process.stdout.write(JSON.stringify(results));
)JS";

// Inputs travel as code units so that lone surrogates reach JavaScript intact.
Json units(const QString& s)
{
    // U+1F600 goes out as [55357, 56832], its two surrogates. An empty text gives [], from which
    // the script rebuilds "".
    Json out = Json::array();
    for (const QChar c : s)
        out.push_back(c.unicode());
    return out;
}

// Starts node once for all rows. Each failure is recorded with ADD_FAILURE, which does not end the
// test, and null is returned, so a caller must check for an array before it indexes the result.
Json runNode(std::span<const Case> cases)
{
    Json table = Json::array();
    for (const Case& c : cases) {
        // The member names are the ones the script reads from each case; renaming one here alone
        // would leave it undefined there.
        table.push_back(Json{{"pattern", QString::fromUtf16(c.pattern)},
                             {"flags", c.flags},
                             {"input", units(QString::fromUtf16(c.input))},
                             {"op", opName(c.op)},
                             {"replacement", QString::fromUtf16(c.replacement)},
                             {"limit", c.limit},
                             {"lastIndex", c.lastIndex}});
    }
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        ADD_FAILURE() << "node is needed to produce the expected results";
        return nullptr;
    }
    QProcess p;
    // The script travels as the argument of -e, which keeps standard input free for the table.
    p.start(node, {QStringLiteral("-e"), QString::fromUtf8(kNodeScript)});
    if (!p.waitForStarted()) {
        ADD_FAILURE() << "node did not start";
        return nullptr;
    }
    p.write(toJsonBytes(table));
    // The script's read of standard input returns only at end of file. Without closing the
    // channel, node would keep waiting for more rows until the timeout below.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    const QByteArray out = p.readAllStandardOutput();
    // The script writes once, after its last case, so a run that did not get that far shows as a
    // nonzero exit code or as empty output.
    if (p.exitCode() != 0 || out.isEmpty()) {
        ADD_FAILURE() << "node failed: " << p.readAllStandardError().toStdString();
        return nullptr;
    }
    return parseJson(out);
}

QString describe(const Case& c)
{
    // The arg overload with several strings replaces all markers in one pass. Chained calls would
    // also expand a "%1" or "%2" that happens to stand in a pattern or input.
    return u"/%1/%2 %3 on \"%4\""_qs.arg(QString::fromUtf16(c.pattern), QString::fromLatin1(c.flags),
                                         QString::fromLatin1(opName(c.op)), QString::fromUtf16(c.input));
}

TEST(JsRegExp, AgreesWithJavaScript)
{
    const Json expected = runNode(kCases);
    // Ends the test when runNode returned null; the failure has been recorded by then, and
    // indexing null would be invalid.
    ASSERT_TRUE(expected.is_array());
    // Indexing a const Json array does no range check, so the loop relies on one result for each
    // row.
    ASSERT_EQ(expected.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Json ours = runOurs(kCases[i]);
        // Integers compare by value, so it does not matter that ours are built from signed numbers
        // while the parsed ones are held as unsigned.
        EXPECT_EQ(ours, expected[i]) << describe(kCases[i]).toStdString() << "\n  ours:       " << ours.dump()
                                     << "\n  JavaScript: " << expected[i].dump();
    }
}

// Has to be defined above kDifferences, which stores its c_str(): variables in one source file are
// initialized in order, and the pointer stays valid only while this string lives unchanged.
const std::u16string kDeepNesting = std::u16string(300, u'(') + u"a" + std::u16string(300, u')');

// Where the engine cannot follow JavaScript: the row, what JsRegExp gives, and (checked) that
// JavaScript gives something else.
struct Difference {
    // What goes to runOurs and, copied into a plain list, to runNode.
    Case row;
    // JSON text in the shape runOurs returns. It is parsed before the comparison, so spacing is
    // free, but the order of members counts.
    const char* ours;
};

// In the first row the second iteration of the repeat takes the b branch. JavaScript clears group
// 1 there and reports ["ab", null]; here it still holds "a" from the first iteration.
const Difference kDifferences[] = {
    // A group inside a repeat keeps its last value instead of being reset on each iteration.
    {{u"(?:(a)|b)+", "", u"ab"}, R"({"steps":[{"match":{"index":0,"captures":["ab","a"],"groups":null},"lastIndex":0}]})"},
    // Lookbehind needs a bounded, fixed length per alternative.
    {{u"(?<=a+)b", "", u"aab"}, R"({"invalid":true})"},
    {{u"(a)(?<=\\1)", "", u"a"}, R"({"invalid":true})"},
    {{u"(?<=(a|bc))x", "", u"bcx"}, R"({"invalid":true})"},
    // With u, a lastIndex inside a surrogate pair means the whole pair, for literals too.
    {{u"\U0001F600", "gu", u"\U0001F600\U0001F600", Op::exec, u"", -1, 1},
     R"({"steps":[{"match":{"index":0,"captures":["😀"],"groups":null},"lastIndex":2},{"match":{"index":2,"captures":["😀"],"groups":null},"lastIndex":4},{"match":null,"lastIndex":0}]})"},
    // Repeat counts above 65535.
    {{u"a{70000}", "", u"a"}, R"({"invalid":true})"},
    // Case folding without u uses Unicode folding, which JavaScript keeps for u.
    {{u"\u212a", "i", u"k"}, R"({"steps":[{"match":{"index":0,"captures":["k"],"groups":null},"lastIndex":0}]})"},
    {{u"[\\W]", "i", u"s"}, R"({"steps":[{"match":{"index":0,"captures":["s"],"groups":null},"lastIndex":0}]})"},
    // Property escapes ignore case folding.
    {{u"\\p{Lu}", "iu", u"a"}, R"({"steps":[{"match":null,"lastIndex":0}]})"},
    // Property names are matched loosely and scripts may stand alone.
    {{u"\\p{greek}", "u", u"\u03b1"}, R"({"steps":[{"match":{"index":0,"captures":["α"],"groups":null},"lastIndex":0}]})"},
    // With u, a lone surrogate in the input is matched by nothing.
    {{u"(?=.)", "u", u"\xd800"}, R"({"steps":[{"match":null,"lastIndex":0}]})"},
    // Groups nest at most 250 deep.
    {{kDeepNesting.c_str(), "", u"a"}, R"({"invalid":true})"},
};

TEST(JsRegExp, KnownDifferencesStayAsDocumented)
{
    // runNode needs rows that lie next to each other, and here each one is followed by its
    // expected text. The copies share the texts, which live as long as the program.
    std::vector<Case> rows;
    for (const Difference& d : kDifferences)
        rows.push_back(d.row);
    const Json javascript = runNode(rows);
    ASSERT_TRUE(javascript.is_array());
    for (size_t i = 0; i < std::size(kDifferences); ++i) {
        const Json ours = runOurs(kDifferences[i].row);
        // Pins the exact answer, so a change from one deviation to another is noticed as well.
        EXPECT_EQ(ours, parseJson(QByteArray(kDifferences[i].ours))) << describe(kDifferences[i].row).toStdString()
                                                                      << "\n  ours: " << ours.dump();
        // Keeps the list honest: a row on which both sides agree fails here until it moves to
        // kCases.
        EXPECT_NE(ours, javascript[i]) << describe(kDifferences[i].row).toStdString()
                                       << " now agrees with JavaScript; move it to the shared table";
    }
}

}  // namespace

namespace {

TEST(JsRegExp, ReplaceCallbackSeesEachMatch)
{
    const JsRegExp re = JsRegExp::compile(u"(?<d>\\d)(x)?"_qs, u"g"_qs);
    // The digits stand at 1, 3 and 4 of "a1b22x", and m.index counts in the input, not in the
    // growing output. Only the last one is followed by x, so group 2 is null for the first two and
    // the callback prints "-".
    const QString out = re.replace(u"a1b22x"_qs, [](const JsMatch& m) {
        return u"<%1:%2:%3>"_qs.arg(m.index).arg(m.named(u"d")).arg(m.captures.at(2).isNull() ? u"-"_qs : m.captures.at(2));
    });
    EXPECT_EQ(out, u"a<1:1:->b<3:2:-><4:2:x>"_qs);
}

TEST(JsRegExp, MatchFromLeavesLastIndexAlone)
{
    JsRegExp re = JsRegExp::compile(u"b"_qs, u"y"_qs);
    // Lies past the four units of the input, so a matchFrom that started from lastIndex could not
    // succeed below.
    re.setLastIndex(5);
    // With y the match must begin exactly at the given position. Position 0 holds "a", so the b at
    // 1 does not count, while position 3 holds a b.
    EXPECT_FALSE(re.matchFrom(u"abab"_qs, 0).has_value());
    ASSERT_TRUE(re.matchFrom(u"abab"_qs, 3).has_value());
    EXPECT_EQ(re.matchFrom(u"abab"_qs, 3)->index, 3);
    EXPECT_EQ(re.lastIndex(), 5);
}

TEST(JsRegExp, RejectionsCarryAReason)
{
    struct Row {
        QString pattern;
        QString flags;
        // A part that error() must contain, not the whole message.
        QString reason;
    };
    // The flag rows cover a repeated flag and one outside g i m s u y. The lookbehind row checks
    // just the prefix with the pattern. The last row nests 100,000 groups and expects an ordinary
    // error for it.
    const Row rows[] = {
        {u"a"_qs, u"gig"_qs, u"flags 'gig'"_qs},
        {u"a"_qs, u"d"_qs, u"flags 'd'"_qs},
        {u"(a"_qs, {}, u"/(a/: Unterminated group"_qs},
        {u"[b-a]"_qs, u"u"_qs, u"/[b-a]/u: Range out of order"_qs},
        {u"(?<=a*)b"_qs, {}, u"/(?<=a*)b/: "_qs},
        {QString(100000, u'(') + QString(100000, u')'), {}, u": Too much nesting"_qs},
    };
    for (const Row& row : rows) {
        const JsRegExp re = JsRegExp::compile(row.pattern, row.flags);
        // The longest pattern here has 200,000 characters, so only its start goes into the
        // message.
        EXPECT_FALSE(re.isValid()) << row.pattern.left(20).toStdString();
        EXPECT_TRUE(re.error().contains(row.reason)) << re.error().toStdString();
        // An invalid object can still be called: matching finds nothing and replace hands back the
        // input unchanged.
        EXPECT_FALSE(re.matchFrom(u"ab"_qs, 0).has_value());
        EXPECT_EQ(re.replace(u"ab"_qs, u"x"_qs), u"ab"_qs);
    }
    EXPECT_FALSE(JsRegExp().isValid());
}

TEST(JsRegExp, RunawayBacktrackingIsAnErrorNotAMiss)
{
    // Both branches match the same letter, so 40 letters can be split up in 2^40 ways, about
    // 10^12. The b at the end makes each of them fail, which is far more work than the engine's
    // limit allows.
    JsRegExp re = JsRegExp::compile(u"^(a|a)+$"_qs);
    ASSERT_TRUE(re.isValid()) << re.error().toStdString();
    EXPECT_THROW(re.exec(QString(40, u'a') + u'b'), JsRegExpMatchError);
    // Without the final b the first way through succeeds, so the same pattern answers at once. It
    // also shows that the object still works after the throw.
    EXPECT_TRUE(re.test(QString(40, u'a')));
}

TEST(JsRegExp, CopiesMatchConcurrently)
{
    const JsRegExp shared = JsRegExp::compile(u"(?<word>\\w+)(\\s|$)"_qs, u"g"_qs);
    ASSERT_TRUE(shared.isValid());
    std::vector<std::thread> threads;
    // One slot for each thread, sized before any thread starts, so no two threads write the same
    // element and the vector does not move.
    std::vector<QString> failures(8);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // exec writes lastIndex, so each thread needs a copy of its own; matchAll is const and
            // runs on the shared object.
            JsRegExp own = shared;
            // For t = 3 this is "w3 x3 y3", which has three matches. The first is "w3 " with its
            // blank, so exec must leave lastIndex at 3; the last word matches through the $
            // branch.
            const QString input = u"w%1 x%1 y%1"_qs.arg(t);
            for (int i = 0; i < 300; ++i) {
                const auto all = shared.matchAll(input);
                const auto first = own.exec(input);
                if (all.size() != 3 || all.at(2).named(u"word") != u"y%1"_qs.arg(t) || !first
                    || own.lastIndex() != first->end() || first->named(u"word") != u"w%1"_qs.arg(t)) {
                    failures[t] = input;
                    return;
                }
                // Back to the start for the next round; otherwise exec would go on with the x word
                // and the check for w would fail.
                own.setLastIndex(0);
            }
        });
    }
    // The joins come before the slots are read, so the reads cannot race with the writes.
    for (auto& th : threads)
        th.join();
    // A slot still null means its thread saw no mismatch; otherwise it holds the input that went
    // wrong.
    for (const QString& f : failures)
        EXPECT_TRUE(f.isNull()) << f.toStdString();
}

} // namespace
