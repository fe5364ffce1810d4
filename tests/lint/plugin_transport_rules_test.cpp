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
