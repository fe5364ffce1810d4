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

namespace {

// The keys deviceStoreKeys() lists, read from its definition.
QStringList deviceKeysInSource()
{
    const QString text = tallisk::test::sourceText(QStringLiteral("src/platform/account_stores.cpp"));
    QStringList keys;
    const QString list = tallisk::test::definitionStartingWith(text, QStringLiteral("const QStringList& deviceStoreKeys()"));
    static const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\("([^"]+)"\))re"));
    for (auto it = literal.globalMatch(list); it.hasNext();)
        keys << it.next().captured(1);
    // The two markers are named by constants.
    static const QRegularExpression named(QStringLiteral(R"re(const QString (kLastUserId|kLegacyOwner) = QStringLiteral\("([^"]+)"\))re"));
    for (auto it = named.globalMatch(text); it.hasNext();)
        keys << it.next().captured(2);
    return keys;
}

bool isDeviceKey(const QStringList& device, const QString& key)
{
    for (const QString& name : device)
        if (name.endsWith(u'*') ? key.startsWith(name.chopped(1)) : key == name)
            return true;
    return false;
}

} // namespace

// Whatever the shared preferences hold is an account's, under a key accountStoreKey makes (through
// accountPreferences or takeOverAccountPreference), or the device's, on deviceStoreKeys(). Only the
// files named here reach the shared store itself; in those that keep device keys, every key a
// preference call names must be on the list.
TEST(AccountStoreRules, TheSharedPreferencesHoldOnlyAccountKeysAndTheDevicesOwn)
{
    // Files whose own keys are the device's.
    const QStringList deviceFiles{
        QStringLiteral("app/state/preference_providers.cpp"), QStringLiteral("app/menu/app_menu_bar_mode.cpp"),
        QStringLiteral("plugins/orchard/plant_library/presentation/map_web_service.cpp"), QStringLiteral("app/state/app_language.cpp"),
        QStringLiteral("app/app_quit.cpp"), QStringLiteral("utils/release_notes.cpp"), QStringLiteral("utils/image/image_cache_manager.cpp"),
        QStringLiteral("services/auth/last_login_account_store.cpp"), QStringLiteral("feature_flags.cpp"), QStringLiteral("app/app_update.cpp"),
    };
    // Files that reach the shared store only to make or move account keys, or to hand it on.
    const QStringList accountFiles{
        QStringLiteral("app/auth_scope.cpp"),
        QStringLiteral("app/menu/app_diagnostic_export.cpp"),
        QStringLiteral("app/friend_chat/friend_request_page.cpp"),
        QStringLiteral("query_engine/personas.cpp"),
        QStringLiteral("utils/model/chat_endpoint.cpp"),
        QStringLiteral("plugins/orchard/plant_library/presentation/tree_basic_info_editor_sheet.cpp"),
        QStringLiteral("services/crash_recovery.cpp"),
        QStringLiteral("app/state/sync/remote_control_providers.cpp"),
    };
    // Files that hand the shared store on to code that makes its keys.
    const QStringList handsOn{
        // The keyring notice, whose key is the device's.
        QStringLiteral("main.cpp"),
        // The friend notifiers, which key what they keep by the account.
        QStringLiteral("app/friend_chat/friend_chat_providers.cpp"),
    };
    const QStringList device = deviceKeysInSource();
    ASSERT_FALSE(device.isEmpty());
    QStringList offenders;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("platform/")) || !text.contains(QLatin1String("appPreferences()")))
            return;
        if (handsOn.contains(rel))
            return;
        if (accountFiles.contains(rel)) {
            if (!QRegularExpression(QStringLiteral(R"(accountStoreKey|accountPreferences|takeOverAccountPreference|legacyStoreOwner|migrateLegacyPreferences)"))
                        .match(text)
                        .hasMatch())
                offenders << rel + QStringLiteral(": makes no account key");
            return;
        }
        if (!deviceFiles.contains(rel)) {
            offenders << rel + QStringLiteral(": reaches the shared preferences");
            return;
        }
        // The key of each preference call, resolved through the file's and its header's constants.
        const QString header = QFile::exists(tallisk::test::sourceDir() + QStringLiteral("/src/") + rel.chopped(4) + QStringLiteral(".h"))
                                   ? tallisk::test::sourceText(QStringLiteral("src/") + rel.chopped(4) + QStringLiteral(".h"))
                                   : QString();
        static const QRegularExpression call(
            QStringLiteral(R"re(\b(?:get|set|save)(?:String|Bool|Int|Double|StringList)\s*\(\s*(?:QString::fromLatin1\(\s*)?([A-Za-z_:]+|QStringLiteral\("[^"]*"\)))re"));
        for (auto it = call.globalMatch(text); it.hasNext();) {
            QString arg = it.next().captured(1);
            QString key;
            if (arg.startsWith(QLatin1String("QStringLiteral"))) {
                key = arg.section(u'"', 1, 1);
            } else {
                arg = arg.section(QLatin1String("::"), -1);
                const QRegularExpression constant(QStringLiteral(R"re(\b%1\s*=\s*(?:QStringLiteral\()?"([^"]+)")re").arg(arg));
                QRegularExpressionMatch m = constant.match(text);
                if (!m.hasMatch())
                    m = constant.match(header);
                if (!m.hasMatch()) {
                    offenders << rel + QStringLiteral(": a key it does not name: ") + arg;
                    continue;
                }
                key = m.captured(1);
            }
            if (!isDeviceKey(device, key))
                offenders << rel + QStringLiteral(": ") + key;
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
