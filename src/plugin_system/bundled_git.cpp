/*
 * Chooses the git executable for plugins. The PATH is searched anew on each request, and only when
 * it holds no git is the provider asked. The provider sits in one process-wide slot that is empty
 * until setBundledGitProvider() fills it.
 */
#include "plugin_system/bundled_git.h"

#include "utils/shell/mingit_binary_manager.h"

#include <QtCore/QStandardPaths>

namespace tallisk {

namespace {
BundledGitProvider& providerSlot()
{
    static BundledGitProvider provider;
    return provider;
}

std::optional<QString> gitOnPath()
{
    // findExecutable() reports a miss as an empty string, turned into nullopt here so that callers
    // test for one form of none.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("git"));
    return found.isEmpty() ? std::nullopt : std::optional<QString>(found);
}
} // namespace

void setBundledGitProvider(BundledGitProvider provider)
{
    providerSlot() = std::move(provider);
}

Task<std::optional<QString>> resolvePluginGitExecutable()
{
    if (std::optional<QString> onPath = gitOnPath())
        co_return onPath;
    // Copied so that a provider replaced while this waits stays alive.
    const BundledGitProvider provider = providerSlot();
    if (!provider)
        co_return std::nullopt;
    co_return co_await provider();
}

namespace {
Task<std::optional<QString>> platformGit()
{
#ifdef Q_OS_WIN
    MinGitBinaryManager& mingit = MinGitBinaryManager::instance();
    // The path is read only after the manager has finished getting ready.
    co_await mingit.ensureReady();
    co_return mingit.gitPath();
#else
    co_return gitOnPath();
#endif
}
} // namespace

BundledGitProvider platformGitProvider()
{
    return [] { return platformGit(); };
}

} // namespace tallisk
