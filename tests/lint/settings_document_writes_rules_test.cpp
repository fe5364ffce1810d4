#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The user's settings document is written only by its repository, key by key over the version it
// read: any other write of the column replaces what another device stored in between.
TEST(SettingsDocumentWritesRules, TheUserSettingsColumnIsWrittenOnlyByItsRepository)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(R"re(\[\s*"user_settings"\s*\]\s*=)re", {"services/settings_sync/user_settings_repository.cpp"}),
              QStringList());
}
