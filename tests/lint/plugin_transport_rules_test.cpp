#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Plugin code and catalogs are fetched only over the plugin transport rule
// (requirePluginTransport: HTTPS, every redirect hop included): a plugin file that makes a
// request of its own goes through it.
TEST(PluginTransportRules, PluginDownloadsGoThroughTheTransportRule)
{
    const QRegularExpression request(QStringLiteral(R"(\bQNetworkRequest\s+\w+\s*[{(;])"));
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(u"plugin_system/") && text.contains(request) && !text.contains(QLatin1String("requirePluginTransport(")))
            found << rel;
    });
    EXPECT_EQ(found, QStringList());
}

// A child process that fetches plugin code runs where its transport was checked: git only through
// runPluginGit (the remote checked, git held to the same transports), npm only from
// installFromNpm (its registry and version checked). The other callers only probe for a program.
TEST(PluginTransportRules, ChildProcessesThatFetchRunWhereTheirTransportIsChecked)
{
    const QStringList allowed{"runPluginGit", "installFromNpm", "pluginGitExecutable", "checkGitAvailable", "which"};
    const QRegularExpression header(QStringLiteral(R"(^[A-Za-z].*?\b(\w+)\s*\()"));
    const QRegularExpression call(QStringLiteral(R"(\bexecFileNoThrow\s*\()"));
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        QString function;
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString& line = lines.at(i);
            if (const QRegularExpressionMatch m = header.match(line); m.hasMatch() && !line.endsWith(u';'))
                function = m.captured(1);
            if (line.contains(call) && function != u"execFileNoThrow" && !allowed.contains(function))
                found << QStringLiteral("%1:%2 (%3)").arg(rel).arg(i + 1).arg(function);
        }
    });
    EXPECT_EQ(found, QStringList());
}
