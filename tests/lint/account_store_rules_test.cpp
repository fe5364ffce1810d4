#include "source_lines.h"
#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <gtest/gtest.h>

// The shared secure store holds the secrets of every account that signs in on this machine.
// Only the places that keep the device's own secrets (the sign-in session, the installation id)
// reach it directly; everything an account owns goes through accountSecrets(), which keys it by
// the account.
TEST(AccountStoreRules, OnlyTheDevicesOwnSecretsReachTheSharedSecureStore)
{
    const QSet<QString> allowed{
        QStringLiteral("src/platform/secure_store.h"),
        QStringLiteral("src/platform/secure_store.cpp"),
        QStringLiteral("src/platform/account_stores.cpp"),
        // The sign-in session and the installation id.
        QStringLiteral("src/app/state/auth/session_store_providers.h"),
        QStringLiteral("src/app/state/auth/session_store_providers.cpp"),
        // Marketplace headers, set up beside the plugin secrets; each account's are under its keys.
        QStringLiteral("src/plugin_system/plugin_list_provider.cpp"),
        // Nobody's view of it when no token store is given; the application always gives the account's.
        QStringLiteral("src/services/mcp/mcp_connection_manager.cpp"),
    };
    const QString base = tallisk::test::sourceDir() + QStringLiteral("/");
    QStringList offenders;
    QDirIterator it(base + QStringLiteral("src"), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(base.size());
        if (relative.endsWith(QLatin1String("_test.cpp")) || allowed.contains(relative))
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).contains(QLatin1String("applicationSecureStore(")))
            offenders << relative;
    }
    EXPECT_TRUE(offenders.isEmpty()) << "reaches the shared secure store instead of accountSecrets():\n"
                                     << offenders.join(u'\n').toStdString();
}

// The plugin option snapshots hold one account's values at a time. What the loaders read is set
// for a named account (setSecretsOf/setConfigsOf), which drops a value read for an account that
// has left; an unnamed set would let an old account's late read in.
TEST(AccountStoreRules, PluginOptionSnapshotsAreSetForANamedAccount)
{
    const QStringList unnamed = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(PluginOptionSnapshots::set(Secrets|Configs)\s*\()")), [](const QString&) { return true; });
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(u'\n').toStdString();
}
