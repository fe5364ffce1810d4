#include "tests/lint/source_lines.h"
#include "utils/permissions/bash_readers.h"

#include <QtCore/QRegularExpression>

#include <map>

#include <gtest/gtest.h>

// Which words of a bash program name files it reads beyond the plain file commands (an upload,
// a posted body, a sourced file, a folder packed whole) is answered by the reader registry alone
// (utils/permissions/bash_readers.cpp), and the path check holds each answer to the Read deny
// rules in one place. A second list of those reading options is a second answer that drifts:
// these rules find one by the registry's own names.

namespace {

// Each program of the registry with its long reading options and "key=" words, as code spells
// them; single letters are every program's and say nothing alone.
std::map<QString, QStringList> readingOptions()
{
    std::map<QString, QStringList> out;
    for (const tallisk::ReaderSpelling& r : tallisk::readerSpellings())
        if (r.option.size() > 2)
            out[QString::fromStdString(r.program)] << QString::fromStdString(r.option);
    return out;
}

// A line of code that names a program of the registry and one of its reading options, each as a
// string literal: a table of what the program reads.
QRegularExpression tableLineOf(const std::map<QString, QStringList>& options)
{
    QStringList alternatives;
    for (const auto& [program, names] : options) {
        QStringList escaped;
        for (const QString& o : names)
            escaped << QRegularExpression::escape(o);
        alternatives << QStringLiteral("\"%1\".*\"(?:%2)\"").arg(QRegularExpression::escape(program), escaped.join(u'|'));
    }
    return QRegularExpression(alternatives.join(u'|'));
}

} // namespace

TEST(BashReaderRules, TheRuleSeesATableOfReads)
{
    const std::map<QString, QStringList> options = readingOptions();
    ASSERT_TRUE(options.count(QStringLiteral("curl")) && options.at(QStringLiteral("curl")).contains(QStringLiteral("--upload-file")));
    const QRegularExpression re = tableLineOf(options);
    EXPECT_TRUE(re.match(QStringLiteral(R"({"curl", {"--upload-file", "--form"}},)")).hasMatch());
    EXPECT_TRUE(re.match(QStringLiteral(R"({"wget", "--post-file"})")).hasMatch());
    EXPECT_FALSE(re.match(QStringLiteral(R"({"cargo", {"--config", "--manifest-path"}},)")).hasMatch());
    EXPECT_FALSE(re.match(QStringLiteral(R"({"curl", {"--output", "--upload-file-x"}})")).hasMatch());
}

// The permission engine and the shell walk name no reading option but in the registry. The
// allow rules' table of options a program's prefix rule never covers lists some of them for
// that question of its own (what a rule grants), not for what they read.
TEST(BashReaderRules, OnlyTheRegistryListsReadingOptions)
{
    const QRegularExpression re = tableLineOf(readingOptions());
    const QStringList found = tallisk::test::sourceLinesMatching(re, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("utils/permissions/")) || rel.startsWith(QLatin1String("utils/bash/")) ||
                rel == QLatin1String("tools/bash_tool.cpp")) &&
               rel != QLatin1String("utils/permissions/bash_readers.cpp") &&
               rel != QLatin1String("utils/permissions/permission_engine_bash.cpp");
    });
    EXPECT_TRUE(found.isEmpty()) << "reading options outside the reader registry:\n" << found.join(u'\n').toStdString();
}
