#include "app/state/app_language.h"

#include "app/state/settings_providers.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "tests/support/recording_preferences.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QHash>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class AppLanguageTest : public ::testing::Test {
protected:
    test::RecordingPreferences prefs;
    QString systemTag = QStringLiteral("zh-Hans-CN");
    void SetUp() override
    {
        setAppPreferences(&prefs);
        AppLanguageStore::setSystemLocaleTagSource([this] { return systemTag; });
        runTask(AppLanguageStore::ensureInitialized());
    }
    void TearDown() override
    {
        AppLanguageStore::setSystemLocaleTagSource({});
        setAppPreferences(nullptr);
        // A test that ends on Chinese would leave it to the tests after it in the same program.
        I18n::setLocale(QString::fromLatin1(I18n::english));
    }
};

TEST(AppLanguageNames, NormaliseAndResolve)
{
    struct Case {
        std::optional<QString> in;
        const char* out;
    } cases[] = {
        {QStringLiteral("zh-Hans-CN"), "zh_CN"}, {QStringLiteral("ZH-TW"), "en_US"}, {QString(), "zh_CN"},
        {std::nullopt, "zh_CN"},  {QStringLiteral("System"), "system"},   {QStringLiteral("zh_SG"), "zh_CN"},
        {QStringLiteral("zh-Hant-TW"), "en_US"}, {QStringLiteral("fr"), "en_US"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeAppLanguage(c.in), QString::fromLatin1(c.out)) << qPrintable(c.in.value_or("(none)"));
    EXPECT_EQ(resolveAppLanguage(QStringLiteral("system"), QStringLiteral("zh-CN")), QStringLiteral("zh_CN"));
    EXPECT_EQ(resolveAppLanguage(QStringLiteral("system"), QStringLiteral("en-US")), QStringLiteral("en_US"));
    EXPECT_EQ(resolveAppLanguage(QStringLiteral("en_US"), QStringLiteral("zh-CN")), QStringLiteral("en_US"));
}

TEST_F(AppLanguageTest, QuickUpdatesShareAWriteAndWritesRunInOrder)
{
    auto first = AppLanguageStore::update(QStringLiteral("en_US"));
    auto second = AppLanguageStore::update(QStringLiteral("en-us"));
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(prefs.writes, QStringList{QStringLiteral("en_US")});
    EXPECT_EQ(I18n::locale(), QStringLiteral("en_US"));

    auto a = AppLanguageStore::update(QStringLiteral("zh_CN"));
    auto b = AppLanguageStore::update(QStringLiteral("system"));
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(prefs.writes, (QStringList{QStringLiteral("en_US"), QStringLiteral("zh_CN"), QStringLiteral("system")}));
    runTask(AppLanguageStore::update(QStringLiteral("system")));
    EXPECT_EQ(prefs.writes.size(), 3) << "the stored value is not written again";

    prefs.refuse = true;
    const auto error = test::failureOf<StateError>(AppLanguageStore::update(QStringLiteral("en_US")));
    ASSERT_TRUE(error);
    EXPECT_NE(QString::fromUtf8(error->what()).indexOf(QStringLiteral("Unable to persist app language")), -1);
    EXPECT_EQ(I18n::locale(), QStringLiteral("en_US")) << "the language stays applied";
    prefs.refuse = false;
    runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
    EXPECT_EQ(prefs.writes.last(), QStringLiteral("zh_CN")) << "a failed write does not block later ones";
}

// An account's bridge or a page that asked for the language may go before the write lands (a
// sign-out, a page closed): the preference is still stored, and a later request for the same value
// neither fails nor waits on the write that belonged to the one gone.
TEST_F(AppLanguageTest, AWriteOutlivesWhoeverAskedForIt)
{
    runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
    {
        TaskScope asker;
        asker.spawn([] { return AppLanguageStore::update(QStringLiteral("en_US")); }, "asker");
    }
    runTask(AppLanguageStore::update(QStringLiteral("en_US")));
    EXPECT_EQ(prefs.writes.last(), QStringLiteral("en_US"));
    EXPECT_EQ(prefs.getString(QString::fromLatin1(AppLanguageStore::kKey)), QStringLiteral("en_US"));
}

// The toolkit's own dialogs speak the interface language: a file dialog opened in Chinese and
// then switched to English shows each language's words, never the other's.
TEST_F(AppLanguageTest, TheToolkitsFileDialogSpeaksTheInterfaceLanguage)
{
    runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
    QFileDialog dialog(nullptr, QString(), QDir::tempPath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const auto shown = [&dialog] {
        QStringList texts;
        for (const QLabel* l : dialog.findChildren<QLabel*>())
            texts << l->text();
        for (const QAbstractButton* b : dialog.findChildren<QAbstractButton*>())
            texts << b->text();
        texts.removeAll(QString());
        return texts.join(u'|');
    };
    const QString chinese = shown();
    for (const char* english : {"Look in:", "File name:", "Files of type:", "Cancel", "Save"})
        EXPECT_FALSE(chinese.contains(QString::fromLatin1(english).remove(u'&'))) << english << " in " << chinese.toStdString();
    EXPECT_TRUE(chinese.contains(QString::fromUtf8("取消"))) << chinese.toStdString();

    runTask(AppLanguageStore::update(QStringLiteral("en_US")));
    const QString english = shown().remove(u'&');
    EXPECT_TRUE(english.contains(QStringLiteral("Cancel"))) << english.toStdString();
    EXPECT_FALSE(english.contains(QString::fromUtf8("取消"))) << english.toStdString();
}

TEST_F(AppLanguageTest, TheSystemPreferenceFollowsTheSystemLocale)
{
    runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
    StateContainer c;
    AppLanguagePreferenceNotifier& preference = c.read(appLanguagePreferenceProvider);
    AppLanguageNotifier& language = c.read(appLanguageProvider);
    runTask(AppLanguageStore::update(QStringLiteral("system")));
    EXPECT_EQ(preference.value(), QStringLiteral("system")) << "seen although the resolved language stayed zh_CN";
    EXPECT_EQ(language.value(), QStringLiteral("zh_CN"));

    const int writes = prefs.writes.size();
    systemTag = QStringLiteral("en-US");
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    EXPECT_EQ(language.value(), QStringLiteral("en_US"));
    EXPECT_EQ(prefs.writes.size(), writes);
    c.dispose();
}

TEST_F(AppLanguageTest, TheCloudLanguageIsAppliedOnceLoadedUnlessTheUserChoseSince)
{
    runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
    Notifier<std::optional<UserSettings>> cloud;
    StateContainer c;
    c.overrideWith(userSettingsProvider, [&cloud](StateContainer&) {
        return Selection<std::optional<UserSettings>>(&cloud, [&cloud] { return cloud.value(); });
    });
    AppLanguageBridge bridge(c);
    UserSettings english;
    english.ui.language = QStringLiteral("en_US");
    cloud.set(english);
    ASSERT_TRUE(test::waitUntil([] { return AppLanguageStore::preference() == QLatin1String("en_US"); }));

    // The user picks a language while a cloud value waits: the cloud value is dropped.
    UserSettings system;
    system.ui.language = QStringLiteral("system");
    cloud.set(system);
    runTask(c.read(appLanguageProvider).update(QStringLiteral("en_US")));
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(AppLanguageStore::preference(), QStringLiteral("en_US"));

    // Settings that load without a language give the default.
    cloud.set(std::nullopt);
    cloud.set(UserSettings());
    ASSERT_TRUE(test::waitUntil([] { return AppLanguageStore::preference() == QLatin1String("zh_CN"); }));
    c.dispose();
}

// The account's document, held back until the test lets it load.
struct HeldBackSettings : test::StoredSettings {
    Completer<void> released;
    Task<UserSettings> load() override
    {
        co_await released.future();
        co_return co_await StoredSettings::load();
    }
};

// A language picked while the account's settings still load is the user's latest word: the
// document that then arrives (with another device's older choice) neither undoes it on screen nor
// keeps the old value for the next start, with or without a folder for changes made meanwhile.
TEST_F(AppLanguageTest, AChoiceMadeWhileTheSettingsLoadOutlivesTheirArrival)
{
    for (const bool keptOnDisk : {false, true}) {
        runTask(AppLanguageStore::update(QStringLiteral("zh_CN")));
        QTemporaryDir folder;
        auto repo = std::make_shared<HeldBackSettings>();
        repo->stored = Json::parse(R"({"ui":{"language":"zh_CN"}})");
        UserSettingsController::Options options;
        if (keptOnDisk)
            options.pendingPath = folder.filePath(QStringLiteral("pending.json"));
        auto controller = std::make_shared<UserSettingsController>(repo, options);
        StateContainer c;
        c.overrideWith(userSettingsControllerProvider, [controller](StateContainer&) { return controller; });
        AppLanguageBridge bridge(c);

        runTask(chooseInterfaceLanguage(c, QStringLiteral("en_US")));
        EXPECT_EQ(I18n::locale(), QStringLiteral("en_US"));
        repo->released.complete();
        ASSERT_TRUE(test::waitUntil([&] { return controller->document() != nullptr; }));
        // A cloud value the bridge took up applies on a later turn of the loop.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(I18n::locale(), QStringLiteral("en_US")) << "kept on disk: " << keptOnDisk;
        EXPECT_EQ(controller->document()->ui.language, QStringLiteral("en_US")) << "kept on disk: " << keptOnDisk;
        runTask(controller->flush());
        EXPECT_EQ(repo->stored["ui"]["language"], "en_US") << "kept on disk: " << keptOnDisk;
        controller->dispose();
        c.dispose();
    }
}

} // namespace
} // namespace tallisk
