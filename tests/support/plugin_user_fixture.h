#pragma once

// A signed-in user's empty plugins folder below a fresh application root, for tests that install
// plugins and marketplaces. Header-only.
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/plugin_directories.h"
#include "utils/json.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace tallisk::test {

// The registry as a build that kept no consents left it: what it had enabled is taken as agreed
// at the first load that keeps consents.
inline void registryFromAnEarlierBuild(const QString& user)
{
    const QString path = PluginDirectories::installedPluginsFilePath(user);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json json = parseJson(file.readAll());
    file.close();
    json.erase("consentsKept");
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(toJsonBytes(json));
    file.close();
    InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
}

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
    void registryFromAnEarlierBuild() { tallisk::test::registryFromAnEarlierBuild(user); }
    void TearDown() override
    {
        InstalledPluginsManager::resetForTests();
        resetMarketplaceHeadersForTests();
    }
};

} // namespace tallisk::test
