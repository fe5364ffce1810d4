/*
 * Runs hasBinaryExtension over a table of names and expected answers, covering letter case, both
 * separators, hidden names and names without an extension.
 */
#include "utils/files/binary_file_names.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BinaryFileNames, ExtensionOfTheLastSegmentInAnyCase)
{
    // Only the last extension counts: "archive.tar.gz" is judged by ".gz" and "name.png.txt" by
    // ".txt".
    const std::pair<QString, bool> cases[] = {
        {"photo.png", true},           {"PHOTO.JPG", true},          {"a/b/archive.tar.gz", true},
        {"C:\\tools\\setup.exe", true}, {QString::fromUtf8("照片 1.WebP"), true}, {"bun.lockb", true},
        {"main.cpp", false},           {"README", false},            {".png", false},
        {"images.png/notes.txt", false}, {"dir\\.gz", false},        {"name.png.txt", false},
        {"", false},                   {"trailing.", false},
    };
    for (const auto& [name, binary] : cases)
        EXPECT_EQ(hasBinaryExtension(name), binary) << name.toStdString();
}

} // namespace
