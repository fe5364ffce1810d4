// The table of commands (testdata/command_table.json, written by `bash_commands --table`) maps
// each command to its simple commands or refusal, semantic finding, tokens, splits, redirect
// targets, rule suggestions and prefix seed. Every row must still hold.
#include "utils/bash/bash_report.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <filesystem>

namespace tallisk {
namespace {

TEST(BashCommandTable, EveryRowHolds)
{
    const std::filesystem::path path = std::filesystem::path(tallisk::test::sourceDir().toStdString()) / "src/utils/bash/testdata/command_table.json";
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const Json rows = parseJson(file.readAll());
    ASSERT_TRUE(rows.is_array());
    ASSERT_FALSE(rows.empty());
    for (const Json& row : rows) {
        const std::string command = row.at("command").get<std::string>();
        const Json actual = bashAnalysisJson(command);
        for (const auto& [key, expected] : row.items())
            EXPECT_EQ(actual.at(key), expected) << key << " of: " << command;
    }
}

} // namespace
} // namespace tallisk
