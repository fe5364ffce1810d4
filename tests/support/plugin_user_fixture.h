#pragma once

// A signed-in user's empty plugins folder below a fresh application root, for tests that install
// plugins and marketplaces. Header-only.
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <gtest/gtest.h>

namespace tallisk::test {

class PluginUserTest : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    const QString user = QStringLiteral("u1");

    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        InstalledPluginsManager::resetForTests();
        resetMarketplaceHeadersForTests();
    }
    void TearDown() override
    {
        InstalledPluginsManager::resetForTests();
        resetMarketplaceHeadersForTests();
    }
};

} // namespace tallisk::test
