#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::forEachSourceFile;
using tallisk::test::sourceLinesMatching;

// An install copies a plugin folder on a worker while the user may press Cancel: each of its
// copies is given what to ask between files, so none runs to the end regardless.
TEST(PluginCopyCancelRules, AnInstallsCopiesStopOnCancel)
{
    // The one copy (and its worker and move forms) takes what to ask; passing nothing is a copy
    // that cannot be stopped.
    const QRegularExpression unstoppable(
        QStringLiteral(R"(\b(copyPluginDirectorySync|copyPluginDirectory|movePluginDirectory|copyPluginToVersionedCache)\s*\([^;]*,\s*(\{\s*\}|nullptr|std::function<bool\(\)>\(\))\s*\)\s*;)"));
    EXPECT_EQ(sourceLinesMatching(unstoppable, [](const QString&) { return true; }), QStringList());
    const QRegularExpression cacheCopy(QStringLiteral(R"(\bcopyPluginToVersionedCache\s*\((?![^;]*\bstopped\b))"));
    EXPECT_EQ(sourceLinesMatching(cacheCopy, [](const QString& rel) { return rel == u"plugin_system/plugin_installation.cpp"; }), QStringList());
}

// Every folder install is told whose Cancel ends it: options built without a watch would copy a
// large folder to its end after the user stopped it.
TEST(PluginCopyCancelRules, EveryFolderInstallCarriesTheWatch)
{
    const QRegularExpression declared(QStringLiteral(R"(\bDirectoryInstallOptions\s+(\w+)\s*;)"));
    QStringList missing;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        for (auto it = declared.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QRegularExpression set(QStringLiteral(R"(\b%1\.watch\s*=)").arg(m.captured(1)));
            if (!set.match(text, m.capturedEnd()).hasMatch())
                missing << rel + u':' + m.captured(1);
        }
    });
    EXPECT_EQ(missing, QStringList());
}

// The plugin system copies folders through that one copy only: another recursive copy would
// neither stop on Cancel nor clean up after itself, and could follow a link out of the plugin.
TEST(PluginCopyCancelRules, NoOtherCopyOfAFolder)
{
    const QRegularExpression otherCopy(
        QStringLiteral(R"(\bQFile::copy\s*\(|\bstd::filesystem::copy(_file)?\s*\(|\bfs::copy(_file)?\s*\(|"cp"|QStringLiteral\("cp"\)|\bcopyTree\s*\()"));
    EXPECT_EQ(sourceLinesMatching(otherCopy,
                                  [](const QString& rel) {
                                      return rel.startsWith(QLatin1String("plugin_system/")) && rel != u"plugin_system/plugin_directories.cpp";
                                  }),
              QStringList());
}

// The registry's lock is held for a swap and a record, never for a copy: an install fills its
// version folder beside it unlocked (PluginCache::fillVersionFolder), so other plugin operations
// and loads do not wait on a long copy. Beside that swap, only the registry's own changes, the
// orphan clean-up and an uninstall take it.
TEST(PluginCopyCancelRules, OnlyTheSwapHoldsTheRegistryLockOverAnInstall)
{
    const QRegularExpression taken(QStringLiteral(R"(\blockCacheAndRegistry\s*\()"));
    const QStringList allowed{QStringLiteral("plugin_system/installed_plugins_manager.h"), QStringLiteral("plugin_system/installed_plugins_manager.cpp"),
                              QStringLiteral("plugin_system/plugin_cache.cpp"), QStringLiteral("plugin_system/plugin_manager.cpp")};
    EXPECT_EQ(sourceLinesMatching(taken, [&](const QString& rel) { return !allowed.contains(rel); }), QStringList());
    // Where it is taken in the cache, no copy runs under it.
    const QString cache = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_cache.cpp"));
    for (qsizetype at = cache.indexOf(QLatin1String("lockCacheAndRegistry")); at >= 0; at = cache.indexOf(QLatin1String("lockCacheAndRegistry"), at + 1)) {
        const qsizetype end = cache.indexOf(QLatin1String("\n}\n"), at);
        const QString held = cache.mid(at, end < 0 ? -1 : end - at);
        EXPECT_FALSE(held.contains(QLatin1String("copyPluginDirectory"))) << held.left(200).toStdString();
        EXPECT_FALSE(held.contains(QLatin1String("fill("))) << held.left(200).toStdString();
    }
}
