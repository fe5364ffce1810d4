#include "source_lines.h"

#include <gtest/gtest.h>

// Which variables a command may be given without changing what it loads or runs is answered by
// one list (isKnownDataVariable in utils/permissions/bash_data_words.cpp): the deny walk, the
// allow rules, bypass mode and the rule suggestions all ask it. A second list of harmless names
// is a second answer that drifts from the first; a name that only the second one knows turns an
// unknown variable into data. These rules find one by names only such a list holds.

namespace {

TEST(EnvironmentRules, HarmlessVariablesAreListedOnce)
{
    const QRegularExpression harmless(
        QStringLiteral(R"re("(LANGUAGE|NO_COLOR|FORCE_COLOR|COLORTERM|GREP_COLORS|LS_COLORS|TIME_STYLE|BLOCKSIZE)")re"));
    const QStringList found = tallisk::test::sourceLinesMatching(harmless, [](const QString& rel) {
        return rel != QLatin1String("utils/permissions/bash_data_words.cpp");
    });
    EXPECT_TRUE(found.isEmpty()) << found.join(QStringLiteral("\n")).toStdString();
}

} // namespace
