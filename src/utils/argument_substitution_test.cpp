#include "utils/argument_substitution.h"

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

TEST(SubstituteArguments, ShellWordsAndNames)
{
    EXPECT_EQ(splitShellWords(R"(a "b c" d\ e 'f g')"), QStringList({"a", "b c", "d e", "f g"}));
    EXPECT_EQ(splitShellWords(R"("a\"b")"), QStringList({"a\"b"}));
    EXPECT_EQ(splitShellWords("\"open"), std::nullopt);
    EXPECT_EQ(parseArgumentNames(Json::parse(R"(["a", 2, "", "b"])")), QStringList({"a", "b"}));
    EXPECT_EQ(parseArgumentNames("x  12 y"), QStringList({"x", "y"}));
    EXPECT_EQ(parseArgumentNames(nullptr), QStringList());
}
