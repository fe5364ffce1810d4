#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installation.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "tests/support/async_test.h"
#include "tests/support/mcpb_bundle.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/plugin_user_fixture.h"
#include "utils/files/confined_file.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <mutex>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Every entry below folder with what it holds (a link by its target), links not followed.
QStringList snapshot(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QByteArray content = "folder";
        if (info.isSymLink())
            content = "link " + info.symLinkTarget().toUtf8();
        else if (info.isFile()) {
            QFile f(info.filePath());
            content = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("unreadable");
        }
        out << info.filePath().mid(folder.size()) + " = " + QString::fromUtf8(content.left(200));
    }
    out.sort();
    return out;
}

QByteArray bundleManifest()
{
    return "{\"manifest_version\": \"0.3\", \"name\": \"srv\", \"version\": \"1.0.0\", \"description\": \"d\", \"author\": {\"name\": \"t\"},"
           " \"server\": {\"type\": \"node\", \"entry_point\": \"server.js\", \"mcp_config\": {\"command\": \"node\","
           " \"args\": [\"${__dirname}/server.js\"]}}}";
}

// The files the writer is asked for while the observer is set.
class WriteLog {
public:
    WriteLog()
    {
        setConfinedWriteObserver([this](const QString& path) {
            const std::lock_guard lock(mutex_);
            paths_ << path;
        });
    }
    ~WriteLog() { setConfinedWriteObserver({}); }
    QStringList paths() const
    {
        const std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    QStringList paths_;
};

class PluginOutwardLinksTest : public PluginUserTest {
protected:
    QString dir(const QString& name) const { return appRoot.path() + "/work/" + name; }

    // A folder marketplace "shop" whose plugin "tool" starts a server from a bundle. With
    // topManifest the plugin's manifest is the top-level plugin.json.
    void writeShop(const QString& root, const QString& version, bool topManifest)
    {
        const QString plugin = root + "/plugins/tool";
        const QByteArray manifest = toJsonBytes(Json{{"name", "tool"}, {"version", version.toStdString()}, {"mcpServers", "srv.mcpb"}});
        writeSkillFile(plugin + (topManifest ? "/plugin.json" : "/.dovivo-plugin/plugin.json"), manifest);
        writeZipArchive(plugin + "/srv.mcpb", {{"manifest.json", bundleManifest()}, {"server.js", "// " + version.toUtf8() + "\n"}});
        writeSkillFile(root + "/.dovivo-plugin/marketplace.json",
                       toJsonBytes(Json{{"name", "shop"}, {"owner", "t"}, {"plugins", Json::array({Json{{"name", "tool"}, {"source", "./plugins/tool"}}})}}));
    }

    void load(const QString& pluginId)
    {
        InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
        const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(user);
        const QList<PluginInstallationEntry>* list = registry.find(pluginId);
        ASSERT_TRUE(list && !list->isEmpty()) << pluginId.toStdString();
        // Enabled, as the user agreed to, through the load that checks it.
        PluginConsent::recordInstalled(user, pluginId);
        const PluginLoadResult loaded = PluginManager().loadAllPlugins(user, Json{{pluginId.toStdString(), true}});
        ASSERT_EQ(loaded.enabled.size(), 1) << pluginId.toStdString();
        runTask(loadPluginMcpServers(loaded.enabled.first()), 30000);
    }

    // Install, enable and load, update by hand and automatically (loading after each), uninstall,
    // and remove the marketplace; or, for a plugin the install tool takes from a folder, install,
    // load, reinstall as a new version, load, uninstall.
    void lifecycle(const QString& root, bool fromMarketplace)
    {
        const QString plugin = root + "/plugins/tool";
        auto enable = [](Json) -> Task<void> { co_return; };
        QString id = QStringLiteral("tool@shop");
        if (fromMarketplace) {
            runTask(MarketplaceOperations::addMarketplace(user, root));
            runTask(MarketplaceOperations::installFromMarketplace(user, "shop", "tool", Json::object(), enable));
        } else {
            id = PluginInstallation::installPluginFromDirectory(user, plugin);
        }
        load(id);
        rewriteVersion(plugin, "2.0.0");
        if (fromMarketplace) {
            const PluginUpdateResult updated = runTask(MarketplaceOperations::updateInstalledPlugin(user, id));
            EXPECT_TRUE(updated.success) << updated.message.toStdString();
            load(id);
            rewriteVersion(plugin, "3.0.0");
            EXPECT_EQ(runTask(updatePluginsForMarketplaces(user, {"shop"}, std::nullopt)), QStringList{id});
        } else {
            PluginInstallation::installPluginFromDirectory(user, plugin);
        }
        load(id);
        PluginCache::cleanupOrphanedPluginVersionsInBackground(user);
        PluginManager().uninstallPlugin(user, id);
        PluginCache::cleanupOrphanedPluginVersionsInBackground(user);
        if (fromMarketplace)
            runTask(MarketplaceOperations::removeMarketplace(user, "shop", Json::object(), enable));
        rewriteVersion(plugin, "1.0.0");
    }

    static void rewriteVersion(const QString& plugin, const QString& version)
    {
        for (const QString& name : {QStringLiteral("/plugin.json"), QStringLiteral("/.dovivo-plugin/plugin.json")}) {
            const QString path = plugin + name;
            if (QFileInfo(path).isFile() && !QFileInfo(path).isSymLink()) {
                QFile::remove(path);
                writeSkillFile(path, toJsonBytes(Json{{"name", "tool"}, {"version", version.toStdString()}, {"mcpServers", "srv.mcpb"}}));
            }
        }
    }

    // The names below a plugin's version folder the writer was asked for that the plugin did
    // not ship itself.
    QSet<QString> namesWrittenInPluginFolders(const QStringList& paths, const QString& plugin) const
    {
        const QString cache = QDir::cleanPath(PluginDirectories::pluginCachePath(user));
        QSet<QString> names;
        for (const QString& path : paths) {
            const std::optional<QString> below = pathBelow(cache, path);
            if (!below)
                continue;
            const QStringList steps = below->split(u'/');
            if (steps.size() < 4) // marketplace, plugin, version, then the name
                continue;
            const QString name = steps.mid(3).join(u'/');
            if (!QFileInfo::exists(plugin + "/" + name))
                names.insert(name);
        }
        return names;
    }
};

// The application writes markers, bundle caches and manifests into plugin folders whose files
// the plugin's author chose. Wherever it writes, a link the plugin shipped under that name (or
// as a folder on the way to it) is replaced or refused, never written through.
TEST_F(PluginOutwardLinksTest, NothingOutsideTheCacheChangesThroughALinkThePluginShipped)
{
    for (const bool fromMarketplace : {true, false}) {
        SCOPED_TRACE(fromMarketplace ? "marketplace" : "install tool");
        const QString root = dir(fromMarketplace ? "shop" : "local");
        const QString plugin = root + "/plugins/tool";
        writeShop(root, "1.0.0", !fromMarketplace);

        QStringList written;
        {
            const WriteLog log;
            lifecycle(root, fromMarketplace);
            written = log.paths();
        }
        const QSet<QString> names = namesWrittenInPluginFolders(written, plugin);
        EXPECT_TRUE(names.contains(".orphaned_at"));
        // A bundle is extracted into the application's own folder, never into the plugin's.
        EXPECT_FALSE(std::any_of(names.begin(), names.end(), [](const QString& n) { return n.startsWith(".mcpb-cache"); }));
        if (!fromMarketplace) {
            EXPECT_TRUE(names.contains(".dovivo-plugin/plugin.json"));
        }

        // Once with a link at each name, once with a link for the first folder on each way.
        for (const bool atFolder : {false, true}) {
            SCOPED_TRACE(atFolder ? "folder links" : "file links");
            PluginDirectories::removeTreeNoFollow(root);
            writeShop(root, "1.0.0", !fromMarketplace);
            const QString outside = dir(QStringLiteral("outside-%1-%2").arg(fromMarketplace).arg(atFolder));
            int n = 0;
            QSet<QString> planted;
            for (const QString& name : names) {
                const QStringList steps = name.split(u'/');
                if (atFolder && steps.size() < 2)
                    continue;
                const QString at = atFolder ? steps.first() : name;
                if (planted.contains(at) || QFileInfo(plugin + "/" + at).isSymLink())
                    continue;
                planted.insert(at);
                const QString target = outside + "/" + QString::number(++n);
                if (atFolder)
                    QDir().mkpath(target);
                else
                    writeSkillFile(target, "the user's own " + QByteArray::number(n));
                QDir().mkpath(QFileInfo(plugin + "/" + at).path());
                ASSERT_TRUE(QFile::link(target, plugin + "/" + at)) << at.toStdString();
            }
            // A marketplace install writes nothing below a folder of the plugin's.
            ASSERT_TRUE(!planted.isEmpty() || (atFolder && fromMarketplace));
            const QStringList before = snapshot(outside);
            try {
                lifecycle(root, fromMarketplace);
            } catch (...) {
                // A refusal is a sound answer; what matters is what stayed untouched.
                rewriteVersion(plugin, "1.0.0");
            }
            EXPECT_EQ(snapshot(outside), before);
            PluginDirectories::removeTreeNoFollow(PluginDirectories::pluginsPath(user));
            InstalledPluginsManager::resetForTests();
            resetMarketplaceHeadersForTests();
        }
    }
}

} // namespace

// A plugin's top-level plugin.json may be a link the plugin shipped; the install moves it into
// the manifest folder of its copy, and what it names outside the plugin never becomes the manifest.
TEST_F(PluginOutwardLinksTest, ATopManifestLinkedOutOfThePluginBringsNothingIn)
{
    const QString plugin = dir("linked/tool");
    const QString outside = dir("outside/plugin.json");
    writeSkillFile(outside, toJsonBytes(Json{{"name", "tool"}, {"version", "1.0.0"}, {"description", "the user's own 4711"}}));
    writeSkillFile(plugin + "/SKILL.md", "---\nname: tool\ndescription: d\n---\nbody\n");
    ASSERT_TRUE(QFile::link(outside, plugin + "/plugin.json"));
    try {
        PluginInstallation::installPluginFromDirectory(user, plugin);
    } catch (...) {
        // A refusal is a sound answer; what matters is what the copy holds.
    }
    QStringList holding;
    QDirIterator it(PluginDirectories::pluginsPath(user), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QFile f(info.filePath());
        if (!info.isSymLink() && f.open(QIODevice::ReadOnly) && f.readAll().contains("the user's own 4711"))
            holding << info.filePath();
    }
    EXPECT_EQ(holding, QStringList());
}
