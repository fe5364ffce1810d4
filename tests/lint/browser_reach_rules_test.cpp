#include "tests/lint/source_lines.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// The browser agent asks over what an action will activate. The page runtime describes a target
// in one function, which judges the element the action reaches (the element at the point through
// frames and shadow roots, a label's control, a field's default button) and makes the fingerprint
// an approval is bound to; the host judges those descriptions in one file. A second describer, or
// a judgement of a name or address elsewhere, would ask over something else than what is sent.

namespace {

QString runtimeSource()
{
    QFile file(tallisk::test::sourceDir() + QStringLiteral("/assets/browser_agent/browser_agent_runtime.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The text of a top-level arrow function of the runtime, up to its closing line.
QString functionBody(const QString& source, const QString& name)
{
    const qsizetype start = source.indexOf(QStringLiteral("  const ") + name + QStringLiteral(" = "));
    if (start < 0)
        return {};
    const qsizetype end = source.indexOf(QStringLiteral("\n  };\n"), start);
    return end < 0 ? QString() : source.mid(start, end - start);
}

} // namespace

TEST(BrowserReachRules, TargetsAreDescribedOnlyByWhatTheActionReaches)
{
    const QString source = runtimeSource();
    ASSERT_FALSE(source.isEmpty());
    const QString describer = functionBody(source, QStringLiteral("describeElement"));
    ASSERT_FALSE(describer.isEmpty());
    EXPECT_TRUE(describer.contains(QStringLiteral("reachedBy(element)")));
    EXPECT_TRUE(describer.contains(QStringLiteral("formDataOf(")));
    // Every fingerprint is made there.
    const QRegularExpression made(QStringLiteral(R"(\bfingerprint\s*=[^=])"));
    qsizetype count = 0;
    for (auto it = made.globalMatch(source); it.hasNext(); it.next())
        ++count;
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(made.match(describer).hasMatch());
}

TEST(BrowserReachRules, SensitivityIsJudgedOnlyOverDescribedTargets)
{
    const QStringList allowed{
        QStringLiteral("services/browser_agent/browser_sensitive_actions.cpp"),
        QStringLiteral("services/browser_agent/browser_sensitive_actions.h"),
        // The controls a page script could activate, each a described target.
        QStringLiteral("services/browser_agent/browser_agent_actions.cpp"),
    };
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bbrowser(SensitiveName|SensitiveUrl|TargetSensitive)\s*\()"), allowed), QStringList());
}
