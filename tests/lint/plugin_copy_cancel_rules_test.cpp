#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceLinesMatching;

// An install copies a plugin folder on a worker while the user may press Cancel: each of its
// copies is given what to ask between files, so none runs to the end regardless.
TEST(PluginCopyCancelRules, AnInstallsCopiesStopOnCancel)
{
    const QRegularExpression call(QStringLiteral(R"(\bcopyPluginDirectorySync\s*\((?![^;]*\bstopped\b))"));
    EXPECT_EQ(sourceLinesMatching(call, [](const QString& rel) { return rel == QLatin1String("plugin_system/plugin_installation.cpp"); }),
              QStringList());
}
