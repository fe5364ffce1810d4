/*
 * Finds catalog plugins that bring a language server for a file's extension and whose server
 * command exists on this machine. getMatchingLspPlugins derives the extension, reads the cached
 * catalog of each known marketplace in turn, reduces each plugin's "lspServers" with
 * extractLspInfo, and drops plugins that are refused or installed. The binary lookup comes last,
 * so the search for a program runs only for plugins that passed the other filters. Its answers
 * stay in a process-wide cache keyed by the trimmed command.
 */
#include "plugin_system/lsp_recommendation.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/plugin_installers.h"
#include "utils/shell/system_programs.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QStandardPaths>

namespace tallisk {

namespace {

// Built at first use and shared by all calls; there is no lock around it, so its users have to
// stay on one thread.
QHash<QString, bool>& binaryCache()
{
    static QHash<QString, bool> cache;
    return cache;
}

// On Windows the exit code alone answers: where.exe returns 0 on a match, and the paths it prints
// are ignored.
Task<bool> which(QString command)
{
#ifdef Q_OS_WIN
    const QStringList args{command};
    const QString where = windowsSystemProgram(QStringLiteral("where.exe"));
    const ExecResult r = co_await execFileNoThrow(where, args, std::nullopt, 10);
    co_return r.exitCode == 0;
#else
    // Elsewhere the PATH lookup stands in for the Windows program.
    co_return !QStandardPaths::findExecutable(command).isEmpty();
#endif
}

} // namespace

std::optional<LspServerSummary> extractLspInfo(const Json& lspServers)
{
    if (lspServers.is_null() || lspServers.is_string())
        return std::nullopt;
    // A single object is treated as a list of one, so both shapes share the loop below. The
    // pointers refer into lspServers and must not outlive it. A number or boolean leaves the list
    // empty and ends as nullopt at the last check.
    QList<const Json*> records;
    if (lspServers.is_object())
        records << &lspServers;
    else if (lspServers.is_array())
        for (const Json& e : lspServers)
            if (e.is_object())
                records << &e;
    LspServerSummary summary;
    for (const Json* record : records) {
        for (auto server = record->begin(); server != record->end(); ++server) {
            if (!server->is_object())
                continue;
            // The first non-empty command wins, while extensions are gathered from every server:
            // {"a": {"command": "x", ".C" mapped}, "b": {"command": "y", ".h" mapped}} gives the
            // command x with .c and .h.
            if (const auto c = server->find("command"); summary.command.isEmpty() && c != server->end() && c->is_string()
                                                       && !c->get<std::string>().empty())
                summary.command = QString::fromStdString(c->get<std::string>());
            const auto map = server->find("extensionToLanguage");
            if (map == server->end() || !map->is_object())
                continue;
            for (auto ext = map->begin(); ext != map->end(); ++ext) {
                // Lower case matches the extension getMatchingLspPlugins looks for, and makes ".C"
                // and ".c" one entry.
                const QString e = QString::fromStdString(ext.key()).toLower();
                if (!summary.extensions.contains(e))
                    summary.extensions << e;
            }
        }
    }
    if (summary.command.isEmpty() || summary.extensions.isEmpty())
        return std::nullopt;
    return summary;
}

Task<bool> isBinaryInstalled(QString command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        co_return false;
    // No iterator is held across the co_await below, where another call may insert. Two
    // overlapping first calls both search and store their answer.
    if (const auto it = binaryCache().constFind(trimmed); it != binaryCache().constEnd())
        co_return *it;
    const bool found = co_await which(trimmed);
    // A negative answer is kept too: a program installed later is not noticed until the process
    // restarts.
    binaryCache().insert(trimmed, found);
    co_return found;
}

Task<bool> LspRecommendationStore::isDisabled() const { co_return false; }

Task<QStringList> LspRecommendationStore::neverPlugins() const { co_return QStringList(); }

Task<void> LspRecommendationStore::disable() { co_return; }

Task<void> LspRecommendationStore::addToNeverSuggest(QString pluginId)
{
    QStringList never = co_await neverPlugins();
    never << pluginId; // a fresh copy, dropped: nothing is kept
}

Task<void> LspRecommendationStore::incrementIgnoredCount() { co_return; }

LspRecommendationStore& lspRecommendationStore()
{
    static LspRecommendationStore store;
    return store;
}

Task<QList<LspPluginRecommendation>> getMatchingLspPlugins(QString userId, QString filePath)
{
    QList<LspPluginRecommendation> out;
    if (co_await lspRecommendationStore().isDisabled())
        co_return out;
    const QString name = QFileInfo(filePath).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // Covers both no dot (-1) and only a leading one (0): "Makefile" and ".bashrc" match nothing,
    // while "a.tar.GZ" goes on as ".gz".
    if (dot <= 0)
        co_return out;
    const QString extension = name.mid(dot).toLower();
    QList<LspPluginRecommendation> kept;
    const QStringList never = co_await lspRecommendationStore().neverPlugins();
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    for (const auto& [marketplace, entry] : known) {
        Task<std::optional<PluginMarketplace>> reading = readCachedMarketplaceOnWorker(userId, entry.installLocation);
        const std::optional<PluginMarketplace> catalog = co_await std::move(reading);
        if (!catalog)
            continue;
        for (const PluginMarketplaceEntry& plugin : catalog->plugins) {
            const std::optional<LspServerSummary> info = extractLspInfo(plugin.lspServers);
            if (!info || !info->extensions.contains(extension))
                continue;
            // Built with the name from the known marketplaces, not the one inside the catalog; the
            // installed registry is searched by the same id.
            const QString id = plugin.name + u'@' + marketplace;
            if (never.contains(id))
                continue;
            // An id whose list of installs is empty counts as not installed.
            const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
            if (const auto* list = registry.find(id); list && !list->isEmpty())
                continue;
            kept << LspPluginRecommendation{id, plugin.name, marketplace, plugin.description, info->extensions, info->command};
        }
    }
    for (const LspPluginRecommendation& r : kept)
        if (co_await isBinaryInstalled(r.command))
            out << r;
    co_return out;
}

} // namespace tallisk
