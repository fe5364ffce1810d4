#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The consent lists a plugin's agents from the loader's own enumeration: a second walk of the
// agent entries would list them its own way, and an agent it misses loads without being agreed.
TEST(PluginAgentListingRules, AgentEntriesAreEnumeratedOnlyByTheAgentLoader)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(R"(\bagentsPaths?\b)", {"plugin_system/plugin_types.h", "plugin_system/plugin_loader_core.cpp",
                                                                           "plugin_system/plugin_agents.cpp"}),
              QStringList());
}
