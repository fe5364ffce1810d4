/*
 * Checks the condition language mostly from its text form: parsed shape, value types, error
 * messages, nesting limits, evaluation, implication and the builders. Tables of cases go through
 * parsedWhen, or straight to the parser where an error is expected. Tree shapes are compared as
 * toString output, so a change to that text shows up here even if evaluation is unaffected.
 */
#include "keybindings/when_expression.h"

#include "tests/support/interface_language.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// An unexpected parse error is reported with its message, and never() stands in for the absent
// tree so that the remaining cases still run.
AppContextExpr parsedWhen(const QString& text)
{
    auto r = parseAppWhenExpression(text);
    EXPECT_FALSE(r.error) << text.toStdString() << ": " << r.error.value_or(QString()).toStdString();
    return r.expr.value_or(AppContextExpr::never());
}

TEST(WhenExpression, ParsesToTheExpectedTree)
{
    // The second column is toString output. It pins the grouping, with && binding tighter than ||,
    // and the folding of \"a && true\" to a.
    const struct { const char* text; const char* tree; } cases[] = {
        {"", "true"},
        {"  \t\n ", "true"},
        {"true", "true"},
        {"false", "false"},
        {"trueValue", "trueValue"},
        {"a && b && c", "((a) && (b)) && (c)"},
        {"a || b && c", "(a) || ((b) && (c))"},
        {"!a && b", "(!(a)) && (b)"},
        {"!(a || b)", "!((a) || (b))"},
        {"a != 'x y'", "!(a == x y)"},
        {"mode == dark-theme.v2", "mode == dark-theme.v2"},
        {"a && true", "a"},
        {"editor.lang == \"中文\"", "editor.lang == 中文"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsedWhen(QString::fromUtf8(c.text)).toString(), QString::fromUtf8(c.tree)) << c.text;
}

TEST(WhenExpression, ValueKindsFollowTheirSpelling)
{
    EXPECT_EQ(parsedWhen("k == 1.0"), AppContextExpr::equals("k", 1.0));
    EXPECT_EQ(parsedWhen("k == '1.0'"), AppContextExpr::equals("k", QStringLiteral("1.0")));
    EXPECT_EQ(parsedWhen("k == true"), AppContextExpr::equals("k", true));
    // nan reads as a number but not a finite one, so it has to remain text.
    EXPECT_EQ(parsedWhen("k == nan"), AppContextExpr::equals("k", QStringLiteral("nan")));
}

TEST(WhenExpression, ReportsEveryErrorWithItsText)
{
    // The expected messages are the Chinese ones, so this object is held until the test ends.
    const auto chinese = test::chineseUntilDone();
    // Positions start at 1 in the trimmed text: \"a && \" is cut to four characters, so the absent
    // key is reported at 5. \"not in\" has no check of its own and surfaces as leftover text after
    // k.
    const struct { const char* text; const char* error; } cases[] = {
        {"a && (b || c", "缺少右括号"},
        {"a b", "位置 3 有多余内容 \"b\""},
        {"&& a", "位置 1 需要一个上下文键"},
        {"a && ", "位置 5 需要一个上下文键"},
        {"!", "位置 2 需要一个上下文键"},
        {"k == 'abc", "字符串未闭合"},
        {"k ==", "比较符后缺少值"},
        {"k != ", "比较符后缺少值"},
        {"k =~ /x/", "不支持正则匹配（=~）"},
        {"k > 2", "不支持大小比较（> / <）"},
        {"k < 2", "不支持大小比较（> / <）"},
        {"k in list", "不支持 in 和 not in"},
        {"k not in list", "位置 3 有多余内容 \"not in list\""},
        {"k = 1", "位置 3 有多余内容 \"= 1\""},
    };
    for (const auto& c : cases) {
        auto r = parseAppWhenExpression(QString::fromUtf8(c.text));
        EXPECT_FALSE(r.expr) << c.text;
        EXPECT_EQ(r.error.value_or(QString()), QString::fromUtf8(c.error)) << c.text;
    }
}

TEST(WhenExpression, DeepInputIsRefusedInsteadOfExhaustingTheStack)
{
    const auto chinese = test::chineseUntilDone();
    const QString nested = QString(100000, QLatin1Char('(')) + QStringLiteral("a") + QString(100000, QLatin1Char(')'));
    const QString negations = QString(100000, QLatin1Char('!')) + QStringLiteral("a");
    QStringList chain(100000, QStringLiteral("a"));
    // Parentheses and negations are stopped by the nesting count, the && chain by the operator
    // count.
    for (const QString& text : {nested, negations, chain.join(QStringLiteral(" && "))}) {
        auto r = parseAppWhenExpression(text);
        EXPECT_FALSE(r.expr);
        EXPECT_EQ(r.error.value_or(QString()), QStringLiteral("表达式嵌套过深"));
    }
    // Fifty levels lie well inside the limit, so ordinary nesting is still accepted.
    EXPECT_TRUE(parseAppWhenExpression(QString(50, QLatin1Char('(')) + "a" + QString(50, QLatin1Char(')'))).expr);
}

TEST(WhenExpression, EvaluatesTruthinessAndTypedEquality)
{
    AppContextKeys keys;
    keys.isSignedIn = true;
    // The number 1 and the text \"1\" show that equality respects types; the empty map and list
    // show that containers count as true whatever they hold.
    keys.scoped = {{"empty", Json("")},   {"zero", Json(0)},        {"one", Json(1)},
                   {"text1", Json("1")},  {"map", Json::object()},  {"list", Json::array()},
                   {"flag", Json(false)}, {"name", Json("中文 x")}};
    const struct { const char* text; bool expected; } cases[] = {
        {"isSignedIn", true},       {"!isSignedIn", false},      {"missing", false},
        {"empty", false},           {"zero", false},             {"map", true},
        {"list", true},             {"one == 1", true},          {"one == 1.0", true},
        {"text1 == 1", false},      {"text1 == '1'", true},      {"one == '1'", false},
        {"missing == ''", false},   {"missing != x", true},      {"flag == false", true},
        {"flag", false},            {"name == '中文 x'", true},  {"isSignedIn == true", true},
        {"zero || one && !flag", true},
        {"hasActiveSession || zero", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsedWhen(QString::fromUtf8(c.text)).evaluate(keys), c.expected) << c.text;
}

TEST(WhenExpression, ImplicationFollowsTheLiteralStructure)
{
    // \"!(a || b)\" implies \"!a\" because its normal form is the single entry !a, !b. \"a && !a\"
    // has no entry left and implies anything. \"!a\" does not give \"a == false\", since a may
    // also be missing or 0.
    const struct { const char* a; const char* b; bool expected; } cases[] = {
        {"a && b", "a", true},
        {"a", "a && b", false},
        {"!a", "!a || b", true},
        {"x", "true", true},
        {"false", "x", true},
        {"a", "a == true", true},
        {"!a", "a == false", false},
        {"a || b", "a", false},
        {"(a || b) && c", "c", true},
        {"!(a || b)", "!a", true},
        {"a && !a", "z", true},
        {"isSignedIn", "isSignedIn", true},
        {"true", "isSignedIn", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsedWhen(c.a).implies(parsedWhen(c.b)), c.expected) << c.a << " => " << c.b;
}

TEST(WhenExpression, ImplicationAnswersNoBeyondTheSizeLimit)
{
    // Nine disjunctions of two keys multiply out to 512 conjunctions.
    QStringList parts;
    for (int i = 0; i < 9; ++i)
        parts << QStringLiteral("(a%1 || b%1)").arg(i);
    const AppContextExpr big = parsedWhen(parts.join(QStringLiteral(" && ")));
    EXPECT_FALSE(big.implies(parsedWhen("a0 || b0")));
    // Eight factors give 2^8 = 256 conjunctions, exactly the limit, so the implication is found
    // again.
    parts.removeLast();
    EXPECT_TRUE(parsedWhen(parts.join(QStringLiteral(" && "))).implies(parsedWhen("a0 || b0")));
}

TEST(WhenExpression, BuildersDropNeutralOperands)
{
    const auto a = AppContextExpr::key("a");
    EXPECT_EQ(AppContextExpr::allOf({}), AppContextExpr::always());
    EXPECT_EQ(AppContextExpr::allOf({AppContextExpr::always(), a}), a);
    EXPECT_EQ(AppContextExpr::anyOf({AppContextExpr::never()}), AppContextExpr::never());
    // Only the neutral operand goes; the duplicate a stays, so two operands remain.
    EXPECT_EQ(AppContextExpr::anyOf({a, AppContextExpr::never(), a}).operands().size(), 2);
    EXPECT_EQ(qHash(parsedWhen("a && b == 2")), qHash(parsedWhen("a&&b==2")));
}

} // namespace
