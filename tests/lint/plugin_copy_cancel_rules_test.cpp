#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceLinesMatching;

// An install copies a plugin folder on a worker while the user may press Cancel: each of its
// copies is given what to ask between files, so none runs to the end regardless.
TEST(PluginCopyCancelRules, AnInstallsCopiesStopOnCancel)
{
    const QRegularExpression call(QStringLiteral(R"(\bcopyPluginDirectorySync\s*\((?![^;]*\bstopped\b))"));
    const QRegularExpression cacheCopy(QStringLiteral(R"(\bcopyPluginToVersionedCache\s*\((?![^;]*\bstopped\b))"));
    const QStringList installs{QStringLiteral("plugin_system/plugin_installation.cpp"), QStringLiteral("plugin_system/plugin_cache.cpp")};
    EXPECT_EQ(sourceLinesMatching(call, [&](const QString& rel) { return installs.contains(rel); }), QStringList());
    EXPECT_EQ(sourceLinesMatching(cacheCopy, [&](const QString& rel) { return rel == installs.first(); }), QStringList());
}
