#include "app/menu/app_diagnostic_configuration.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/in_memory_secure_store.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/api/model_catalog.h"
#include "services/auth/current_user_id_cache.h"
#include "services/browser_agent/browser_cookie_store.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "tests/support/async_test.h"
#include "utils/settings/settings_layers.h"
#include "utils/state/state_container.h"

#include <QtCore/QUuid>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;

namespace {

void writeDropIn(const QString& path, const QByteArray& bytes = "{}")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class DiagnosticCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container.read(currentUserIdProvider).set(QStringLiteral("alice"));
        container.overrideWith(signedInAccountProvider, [](StateContainer& c) {
            CurrentUserIdCache* id = &c.read(currentUserIdProvider);
            return SignedInAccount(*id, [id] { return id->value(); }, {});
        });
        setManagedSettingsDirOverride([path = managed.path()] { return path; });
    }
    void TearDown() override
    {
        setManagedSettingsDirOverride({});
        container.dispose();
    }

    QStringList dropInIds(const DiagnosticExportContext& ctx) const
    {
        QStringList ids;
        for (const DiagnosticConfigurationSource& s : ctx.configurationSources)
            if (s.id.startsWith(QLatin1String("managed_dropin:")))
                ids << s.id;
        return ids;
    }

    StateContainer container{DiagnosticConfigurationObserver::instance()};
    QTemporaryDir managed;
};

} // namespace

TEST_F(DiagnosticCaptureTest, ManagedDropInsAreBoundedSortedAndFiltered)
{
    struct Case {
        const char* name;
        int jsonFiles;           // d00.json, d01.json, ... written in reverse order
        bool folderIsFile;       // "managed-settings.d" is a plain file
        qsizetype registered;
        const char* omission;    // expected among the host omissions, or null for none of ours
    };
    const Case cases[] = {
        {"none", 0, false, 0, nullptr},
        {"few", 3, false, 3, nullptr},
        {"exactly the limit", 64, false, 64, nullptr},
        {"over the limit", 70, false, 64, "managed_dropins:file_count_limit"},
        {"not a folder", 0, true, 0, "managed_dropins:unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        setManagedSettingsDirOverride([path = dir.path()] { return path; });
        const QString dropins = QDir(dir.path()).filePath(QStringLiteral("managed-settings.d"));
        if (c.folderIsFile) {
            writeDropIn(dropins);
        } else {
            QDir().mkpath(dropins);
            for (int i = c.jsonFiles - 1; i >= 0; --i)
                writeDropIn(QDir(dropins).filePath(QStringLiteral("d%1.json").arg(i, 2, 10, QLatin1Char('0'))));
            // Never registered: hidden, not JSON, a folder named like a drop-in.
            writeDropIn(QDir(dropins).filePath(QStringLiteral(".hidden.json")));
            writeDropIn(QDir(dropins).filePath(QStringLiteral("notes.txt")));
            QDir().mkpath(QDir(dropins).filePath(QStringLiteral("folder.json")));
        }
        const DiagnosticExportContext ctx = captureDiagnosticConfigurationFromContainer(container);
        const QStringList ids = dropInIds(ctx);
        ASSERT_EQ(ids.size(), c.registered);
        if (!ids.isEmpty()) {
            // Over the limit, which ones are kept depends on the listing order.
            if (c.registered == c.jsonFiles)
                EXPECT_EQ(ids.first(), QStringLiteral("managed_dropin:d00.json"));
            QStringList sorted = ids;
            sorted.sort();
            EXPECT_EQ(ids, sorted);
            // The snapshot may read each of them.
            EXPECT_TRUE(ctx.registeredRoots.contains(QDir(dropins).filePath(ids.first().mid(15))));
        }
        const QStringList ours = ctx.hostOmissions.filter(QStringLiteral("managed_dropins:"));
        if (c.omission)
            EXPECT_EQ(ours, QStringList{QString::fromLatin1(c.omission)});
        else
            EXPECT_TRUE(ours.isEmpty()) << ours.join(u',').toStdString();
    }
}

TEST_F(DiagnosticCaptureTest, AFailedUserSettingsReadIsReportedNotHidden)
{
    container.overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    container.read(userSettingsControllerProvider);
    DiagnosticConfigurationObserver::instance()->recordError(
        container, userSettingsControllerProvider, std::make_exception_ptr(std::runtime_error("settings database is locked")));

    const DiagnosticExportContext ctx = captureDiagnosticConfigurationFromContainer(container);
    EXPECT_EQ(ctx.runtime["user_settings_error"], "settings database is locked");
    EXPECT_EQ(ctx.runtime["provider_availability"]["user_settings"], "failed");
    EXPECT_EQ(ctx.runtime["settings"]["status"], "not_initialized");
    EXPECT_EQ(ctx.runtime["settings"]["hydrated"], false);
    EXPECT_TRUE(ctx.hostOmissions.contains(QStringLiteral("user_settings:failed")));
    ASSERT_FALSE(ctx.configurationSources.empty());
    const DiagnosticConfigurationSource& user = ctx.configurationSources.front();
    EXPECT_EQ(user.id, QStringLiteral("settings_user"));
    EXPECT_EQ(user.status, QStringLiteral("not_initialized"));
    EXPECT_FALSE(user.content);
}

// A plugin option kept in the secure store reaches server arguments, environments and the
// errors that quote them under names no redaction rule knows: its value itself is redacted.
TEST_F(DiagnosticCaptureTest, PluginSecretValuesAreRedactedWhereverTheyAppear)
{
    PluginOptionSnapshots::setSecrets({{"tools@mkt/srv", {{"pw", "n3w-p4ss-value"}}}, {"tools@mkt", {{"token", "tok-0123456789"}}}});
    container.overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    container.read(userSettingsControllerProvider);
    DiagnosticConfigurationObserver::instance()->recordError(
        container, userSettingsControllerProvider,
        std::make_exception_ptr(std::runtime_error("server srv exited: node srv.js --password n3w-p4ss-value TOKEN=tok-0123456789")));

    const DiagnosticExportContext ctx = captureDiagnosticConfigurationFromContainer(container);
    PluginOptionSnapshots::clear();
    const std::string error = ctx.runtime["user_settings_error"].get<std::string>();
    EXPECT_EQ(error.find("n3w-p4ss-value"), std::string::npos) << error;
    EXPECT_EQ(error.find("tok-0123456789"), std::string::npos) << error;
    EXPECT_NE(error.find("[REDACTED]"), std::string::npos) << error;
}

// A plugin's sensitive option travels to its servers under names of the plugin's choosing
// ("--key-file <value>"): its value is known to every redaction, not guessed from a name.
TEST_F(DiagnosticCaptureTest, PluginSecretsAreKnownToTheRedaction)
{
    PluginOptionSnapshots::setSecrets({{QStringLiteral("tool@market"), {{QStringLiteral("license"), QStringLiteral("plugin-canary-77")}}}});
    const DiagnosticExportContext ctx = captureDiagnosticConfigurationFromContainer(container);
    EXPECT_TRUE(ctx.knownSecrets.contains(QStringLiteral("plugin-canary-77")));
    const QString shared = redactSecretsForSharing(QStringLiteral("run --license-file plugin-canary-77 now"));
    EXPECT_EQ(shared, QStringLiteral("run --license-file [REDACTED] now"));
    PluginOptionSnapshots::clear();
}

// Secrets the application keeps in its secure store never pass through a file the capture
// reads, yet a key may still appear in a log line, an error or a command the user copies: each
// place that holds one makes it known to the redaction of the export and of what is shared.
TEST_F(DiagnosticCaptureTest, SecretsOfTheSecureStoreAreKnownToTheRedaction)
{
    using tallisk::test::runTask;
    InMemorySecureStore secure;
    localbackend::TestBackend backend;
    BackendClient client(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
    runTask(client.auth().signUp(QStringLiteral("canary@example.test"), QStringLiteral("password-1")), 15000);

    // A provider key saved in the model editor, another read back at a later start.
    AiSubModel saved;
    saved.baseUrl = QStringLiteral("https://llm.test/v1");
    saved.model = QStringLiteral("m");
    saved.apiKey = QStringLiteral("provider-canary-saved-41");
    CustomModelRepository custom(&client, &secure);
    const AiModel created = runTask(custom.create({{"chat", saved}}, QStringLiteral("Mine"), CompositeMode::single, QUuid::createUuid().toString(QUuid::WithoutBraces)), 15000);
    // The vision child's key was kept on this device by an earlier run.
    AiSubModel vision = saved;
    vision.apiKey.clear();
    runTask(custom.update({{"chat", saved}, {"vision", vision}}, QStringLiteral("Mine"), CompositeMode::multi, created.rowId(), created.version), 15000);
    const QString earlier = QStringLiteral("provider-canary-stored-42");
    runTask(secure.write(customModelKeyName(client.auth().session()->userId(), created.rowId(), QStringLiteral("vision")),
                         earlier.toUtf8()));
    (void)runTask(ModelCatalogRepository(&client, &secure).fetchAvailable(), 15000);

    // A web site's sign-in cookie, saved and restored.
    BrowserCookieStore cookies(secure);
    const QString cookie = QStringLiteral("csrf-cookie-canary-43");
    runTask(cookies.write(QStringLiteral("alice"),
                          Json::array({Json{{"name", "csrftoken"}, {"value", cookie.toStdString()}, {"domain", "site.test"}, {"path", "/"}},
                                       Json{{"name", "lang"}, {"value", "en"}, {"domain", "site.test"}, {"path", "/"}}})));
    const QString restored = QStringLiteral("session-cookie-canary-44");
    runTask(secure.write(BrowserCookieStore::key(QStringLiteral("bob")),
                         toJsonBytes(Json{{"version", 1}, {"owner", "bob"},
                                          {"cookies", Json::array({Json{{"name", "sid"}, {"value", restored.toStdString()}, {"domain", "d.test"}, {"path", "/"}}})}})));
    (void)runTask(cookies.read(QStringLiteral("bob")));

    const QStringList canaries = {saved.apiKey, earlier, cookie, restored};
    const DiagnosticExportContext ctx = captureDiagnosticConfigurationFromContainer(container);
    // Where no shape gives them away: only knowing the values hides them.
    const QString line = QStringLiteral("retry %1 then %2 | seen %3 and %4 | lang en").arg(canaries[0], canaries[1], canaries[2], canaries[3]);
    const QString shared = redactSecretsForSharing(line);
    for (const QString& canary : canaries) {
        SCOPED_TRACE(canary.toStdString());
        EXPECT_TRUE(ctx.knownSecrets.contains(canary));
        EXPECT_FALSE(shared.contains(canary)) << shared.toStdString();
    }
    EXPECT_TRUE(shared.endsWith(QStringLiteral("| lang en"))) << "short ordinary values stay readable";
}
