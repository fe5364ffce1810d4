#include "utils/argument_substitution.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(SubstituteArguments, PlaceholdersTable)
{
    struct Case {
        const char* text;
        const char* args;
        QStringList names;
        const char* expected;
    };
    const Case cases[] = {
        {"Fix $file in $mode", "a.cpp fast", {"file", "mode"}, "Fix a.cpp in fast"},
        {"$file[0] $files", "x", {"file"}, "$file[0] $files\n\nARGUMENTS: x"},
        {"$ARGUMENTS[1] then $0", "one two", {}, "two then one"},
        {"$2 and $1x", "a b", {}, " and $1x"},
        {"all: $ARGUMENTS", "'quoted words' b", {}, "all: 'quoted words' b"},
        {"first: $0", "'quoted words' b", {}, "first: quoted words"},
        {"first: $0", "'open quote b", {}, "first: 'open"},
        {"keep $1", "$ARGUMENTS $0", {}, "keep $0"},
        {"nothing here", "extra", {}, "nothing here\n\nARGUMENTS: extra"},
        {"nothing here", "", {}, "nothing here"},
        {"ünï $0", "日本 x", {}, "ünï 日本"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(substituteArguments(QString::fromUtf8(c.text), QString::fromUtf8(c.args), c.names),
                  QString::fromUtf8(c.expected))
            << c.text << " / " << c.args;
}

TEST(SubstituteArguments, NamesAndHints)
{
    EXPECT_EQ(parseArgumentNames(Json::parse(R"(["a", 2, "", "b"])")), QStringList({"a", "b"}));
    EXPECT_EQ(parseArgumentNames("x  12 y"), QStringList({"x", "y"}));
    EXPECT_EQ(parseArgumentNames(nullptr), QStringList());
    // A purely numeric name is dropped, so "$1" keeps its positional meaning.
    EXPECT_EQ(substituteArguments("$1 $file", "a b", parseArgumentNames("1 file")), QStringLiteral("b a"));
    EXPECT_EQ(substituteArguments("[$file] [$mode] [$filename]", "x.txt", {"file", "mode"}), QStringLiteral("[x.txt] [] [$filename]"));

    EXPECT_EQ(generateProgressiveArgumentHint({"file", "mode"}, {"x"}), std::optional<QString>("[mode]"));
    EXPECT_EQ(generateProgressiveArgumentHint({"file", "mode"}, {}), std::optional<QString>("[file] [mode]"));
    EXPECT_EQ(generateProgressiveArgumentHint({"file"}, {"x", "y"}), std::nullopt);
}

namespace {
// The words bash itself makes of a text: the text is read from a file, never typed into a shell
// line, and globbing is off so that "*.md" stays as written.
QStringList bashWords(const QString& dir, int index, const QString& text)
{
    const QString path = dir + QStringLiteral("/case%1.txt").arg(index);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {QStringLiteral("<cannot write case>")};
    f.write(text.toUtf8());
    f.close();
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral(R"sh(set -f; eval "set -- $(<"$1")"; printf '%s\0' "$@")sh"),
                                        QStringLiteral("bash"), path});
    if (!bash.waitForFinished(10000) || bash.exitCode() != 0)
        return {QStringLiteral("<bash failed>")};
    QStringList words = QString::fromUtf8(bash.readAllStandardOutput()).split(QChar(0));
    words.removeLast(); // after the last NUL
    return words;
}
} // namespace

TEST(SubstituteArguments, WordsAgreeWithBash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const char* cases[] = {
        R"(a "b c")",
        R"(  lead   and trail  )",
        R"('single quoted' "double \"esc\" \\ back" plain\ space)",
        R"("a"'b'c mixed"quo"tes)",
        R"('' "" empty-words)",
        R"(it\'s "keep \n as is" 'no \escape')",
        R"(*.md src/*.cpp)",
        R"(日本語 "ünïcödé words" emoji🙂)",
        R"(tab	separated	words)",
        R"(x # a comment to the end)",
        R"(a\
b)",
    };
    int i = 0;
    for (const char* c : cases) {
        const QString text = QString::fromUtf8(c);
        EXPECT_EQ(parseArguments(text), bashWords(dir.path(), i++, text)) << c;
    }
}

TEST(SubstituteArguments, WordsOutsideBashsReach)
{
    EXPECT_EQ(parseArguments("  \t "), QStringList());
    // An open quote falls back to whitespace splitting instead of failing the command.
    EXPECT_EQ(parseArguments(R"(say "hello there)"), QStringList({"say", "\"hello", "there"}));
    EXPECT_EQ(parseArguments("it's open"), QStringList({"it's", "open"}));
    // Operators separate words and are not arguments themselves.
    EXPECT_EQ(parseArguments("a|b && c; d"), QStringList({"a", "b", "c", "d"}));
    const QString big = QString(70000, QLatin1Char('x'));
    EXPECT_EQ(parseArguments(big + QStringLiteral(" \"") + big + QStringLiteral("\"")), QStringList({big, big}));
}
