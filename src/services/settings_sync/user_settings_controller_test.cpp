#include "services/settings_sync/user_settings_controller.h"

#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "utils/async/timeout.h"
#include "utils/delay_timer.h"
#include "utils/error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;
using test::waitUntilAdvancing;
using test::StoredSettings;

UserSettingsController::Change setTheme(const QString& theme)
{
    return [theme](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.ui.theme = theme;
        return next;
    };
}

// The debounce, the echo window and the retries run on the test's own time.
class UserSettingsControllerTest : public ::testing::Test {
protected:
    ManualTimers timers;
    std::shared_ptr<StoredSettings> repo = std::make_shared<StoredSettings>();
    int changes = 0;
    int loadedCalls = 0;
    QString pendingPath;

    std::unique_ptr<UserSettingsController> make(QStringList defaultOn = {})
    {
        UserSettingsController::Options options;
        options.onChanged = [this] { ++changes; };
        options.onLoaded = [this] { ++loadedCalls; };
        options.defaultOnFeatureIds = defaultOn;
        options.pendingPath = pendingPath;
        return std::make_unique<UserSettingsController>(repo, options);
    }
    bool loaded(UserSettingsController& c) { return waitUntil([&] { return c.document() != nullptr; }); }
    // The debounce ends; true once the write of that many saves ended and its echo window runs.
    bool savedAfterTheDebounce(int saves)
    {
        timers.advanceMs(UserSettingsController::kSaveDebounceMs);
        return waitUntil([&] { return repo->saves == saves && timers.pending() == 1; });
    }
};

TEST_F(UserSettingsControllerTest, TenQuickUpdatesGiveOneWriteOfTheLast)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    EXPECT_EQ(loadedCalls, 1);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(c->update(setTheme(QStringLiteral("t%1").arg(i))));
    EXPECT_EQ(c->document()->ui.theme, "t9");
    EXPECT_EQ(changes, 10);
    // The debounce counts from the last change.
    timers.advanceMs(UserSettingsController::kSaveDebounceMs - 1);
    EXPECT_EQ(repo->saves, 0);
    ASSERT_EQ(timers.pending(), 1);
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return repo->saves == 1 && timers.pending() == 1; }));
    // Past the echo window nothing else waits to be written.
    timers.advanceMs(UserSettingsController::kEchoWindowMs);
    EXPECT_EQ(timers.pending(), 0);
    EXPECT_EQ(repo->saves, 1);
    EXPECT_EQ(repo->stored["ui"]["theme"], "t9");
    // A change that keeps the document neither saves nor tells.
    c->update([](const UserSettings&) { return std::optional<UserSettings>(); });
    EXPECT_EQ(timers.pending(), 0);
    EXPECT_EQ(repo->saves, 1);
    EXPECT_EQ(changes, 10);
}

TEST_F(UserSettingsControllerTest, EchoWindowAndRemoteChangeDuringLoad)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    c->update(setTheme("dark"));
    ASSERT_TRUE(savedAfterTheDebounce(1));
    c->onRemoteChange(); // our own echo
    timers.advanceMs(UserSettingsController::kEchoWindowMs - 1);
    c->onRemoteChange(); // still ours
    EXPECT_EQ(repo->loads, 1);
    timers.advanceMs(1);
    ASSERT_EQ(timers.pending(), 0);
    repo->loadDelayMs = 100;
    c->onRemoteChange();
    c->onRemoteChange(); // during the load: remembered once
    c->onRemoteChange();
    ASSERT_TRUE(waitUntil([&] { return repo->loads == 3; }));
    // The remembered load ran; nothing more comes after it.
    runTask(sleepFor(3 * repo->loadDelayMs));
    EXPECT_EQ(repo->loads, 3);
}

TEST_F(UserSettingsControllerTest, LocalChangeDuringALoadWins)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    runTask(sleepFor(50));
    repo->loadDelayMs = 300;
    repo->stored["ui"] = Json::parse(R"({"theme":"remote"})");
    c->onRemoteChange();
    c->update(setTheme("local"));
    // The load ends before the debounce does, as on a real clock.
    ASSERT_TRUE(waitUntil([&] { return repo->loads == 2 && c->document()->ui.theme == "local"; }));
    runTask(sleepFor(repo->loadDelayMs));
    ASSERT_TRUE(savedAfterTheDebounce(1));
    EXPECT_EQ(c->document()->ui.theme, "local");
    EXPECT_EQ(repo->stored["ui"]["theme"], "local");
}

TEST_F(UserSettingsControllerTest, UpdateBeforeTheDocumentLoadsIsAppliedAfter)
{
    repo->loadDelayMs = 200;
    repo->stored = Json::parse(R"({"episodes_enabled":false,"lsp_enabled":true})");
    auto c = make();
    EXPECT_FALSE(c->update(setTheme("early")));
    ASSERT_TRUE(loaded(*c));
    EXPECT_EQ(c->document()->ui.theme, "early");
    EXPECT_TRUE(c->document()->lspEnabled);
    ASSERT_TRUE(savedAfterTheDebounce(1));
    EXPECT_EQ(repo->stored["ui"]["theme"], "early");
}

TEST_F(UserSettingsControllerTest, FailedSaveIsRetriedAndNotLost)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    repo->failingSaves = 1;
    c->update(setTheme("kept"));
    timers.advanceMs(UserSettingsController::kSaveDebounceMs);
    // The refused write leaves its retry waiting.
    ASSERT_TRUE(waitUntil([&] { return repo->failingSaves == 0 && timers.pending() == 1; }));
    EXPECT_EQ(repo->saves, 0);
    EXPECT_TRUE(c->hasUnsavedChange());
    // A remote reload would replace the unsaved change: it waits for the write.
    c->onRemoteChange();
    timers.advanceMs(999);
    EXPECT_EQ(repo->saves, 0);
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return repo->saves == 1; }));
    EXPECT_EQ(repo->stored["ui"]["theme"], "kept");
    EXPECT_EQ(repo->loads, 1);
    EXPECT_FALSE(c->hasUnsavedChange());
}

TEST_F(UserSettingsControllerTest, SavesNeverOverlapAndFlushWaitsForTheRunningOne)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    repo->saveDelayMs = 400;
    c->update(setTheme("one"));
    timers.advanceMs(UserSettingsController::kSaveDebounceMs);
    ASSERT_TRUE(waitUntil([&] { return repo->savesRunning == 1; }));
    c->update(setTheme("two"));
    runTask(c->flush());
    EXPECT_EQ(repo->mostSavesAtOnce, 1);
    EXPECT_EQ(repo->saves, 2);
    EXPECT_EQ(repo->stored["ui"]["theme"], "two");
}

// The store refuses writes without the account's session, as the backend's does: the last
// change reaches it only while the session holds, which is why sign-out writes it first.
TEST_F(UserSettingsControllerTest, DisposeWritesThePendingChangeOnlyWhileTheSessionHolds)
{
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    c->update(setTheme("last"));
    c.reset();
    ASSERT_TRUE(waitUntil([&] { return repo->saves == 1; }));
    EXPECT_EQ(repo->stored["ui"]["theme"], "last");

    auto d = make();
    ASSERT_TRUE(loaded(*d));
    d->update(setTheme("after the session"));
    repo->authenticated = false;
    EXPECT_THROW(runTask(d->flush()), std::exception) << "a write without the session is a failure, not a silent no-op";
    d.reset();
    runTask(sleepFor(100));
    EXPECT_EQ(repo->saves, 1);
    EXPECT_EQ(repo->stored["ui"]["theme"], "last");
}

UserSettingsController::Change setLsp(bool on)
{
    return [on](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.lspEnabled = on;
        return next;
    };
}

// Two devices that change different keys from the same document both keep their change, in
// either order of their writes, and each shows the other's after its own write.
TEST_F(UserSettingsControllerTest, TwoDevicesChangingDifferentKeysBothKeepTheirChange)
{
    for (const bool themeFirst : {true, false}) {
        SCOPED_TRACE(themeFirst ? "theme first" : "language servers first");
        repo->stored = Json::parse(R"({"episodes_enabled":false,"lsp_enabled":false,"ui":{"theme":"light"}})");
        auto c = make();
        auto d = make();
        ASSERT_TRUE(loaded(*c));
        ASSERT_TRUE(loaded(*d));
        c->update(setTheme("dark"));
        d->update(setLsp(true));
        runTask((themeFirst ? c : d)->flush());
        runTask((themeFirst ? d : c)->flush());
        EXPECT_EQ(repo->stored["ui"]["theme"], "dark");
        EXPECT_EQ(repo->stored["lsp_enabled"], true);
        UserSettingsController& last = themeFirst ? *d : *c;
        EXPECT_EQ(last.document()->ui.theme, "dark");
        EXPECT_TRUE(last.document()->lspEnabled);
        runTask((themeFirst ? c : d)->loadFromServer());
        for (UserSettingsController* device : {c.get(), d.get()}) {
            EXPECT_EQ(device->document()->ui.theme, "dark");
            EXPECT_TRUE(device->document()->lspEnabled);
        }
    }
}

// A change made offline, or just before the app is killed, waits on disk: the next start writes
// it over what other devices stored meanwhile, and the file goes once the backend has it.
TEST_F(UserSettingsControllerTest, AChangeWaitsOnDiskUntilTheBackendHasIt)
{
    QTemporaryDir dir;
    pendingPath = dir.filePath(QStringLiteral("user/settings-pending.json"));
    repo->stored = Json::parse(R"({"episodes_enabled":false,"lsp_enabled":false})");
    auto c = make();
    ASSERT_TRUE(loaded(*c));
    repo->failingSaves = 1000;
    c->update(setTheme("offline"));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(pendingPath); })) << "kept before the debounce ends";
    c.reset();
    runTask(sleepFor(50));
    repo->stored["lsp_enabled"] = true;
    EXPECT_FALSE(repo->stored.contains("ui") && repo->stored["ui"].value("theme", "") == "offline");

    repo->failingSaves = 0;
    auto d = make();
    ASSERT_TRUE(loaded(*d));
    EXPECT_EQ(d->document()->ui.theme, "offline");
    ASSERT_TRUE(waitUntilAdvancing(timers, UserSettingsController::kSaveDebounceMs, [&] { return repo->saves == 1; }));
    EXPECT_EQ(repo->stored["ui"]["theme"], "offline");
    EXPECT_EQ(repo->stored["lsp_enabled"], true);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(pendingPath); }));
}

// A change made before any document loaded (started offline, or before the session came back)
// is no stored change: its flush fails, and it waits on disk through a kill for the next start.
TEST_F(UserSettingsControllerTest, AChangeBeforeTheFirstLoadWaitsOnDisk)
{
    QTemporaryDir dir;
    pendingPath = dir.filePath(QStringLiteral("user/settings-pending.json"));
    repo->stored = Json::parse(R"({"episodes_enabled":false,"lsp_enabled":true})");
    repo->authenticated = false;
    auto c = make();
    EXPECT_FALSE(c->update(setTheme("before the load")));
    EXPECT_THROW(runTask(c->flush()), Error);
    c.reset();

    repo->authenticated = true;
    auto d = make();
    ASSERT_TRUE(loaded(*d));
    EXPECT_EQ(d->document()->ui.theme, "before the load");
    EXPECT_TRUE(d->document()->lspEnabled);
    ASSERT_TRUE(waitUntilAdvancing(timers, UserSettingsController::kSaveDebounceMs, [&] { return repo->saves == 1; }));
    EXPECT_EQ(repo->stored["ui"]["theme"], "before the load");
    EXPECT_EQ(repo->stored["lsp_enabled"], true);
}

// A change that cannot wait on disk (full disk, read-only folder) would be lost by a kill: the
// user is told, once for a run of such changes, before the load as after it.
TEST_F(UserSettingsControllerTest, AChangeThatCannotWaitOnDiskIsToldOnce)
{
    QTemporaryDir dir;
    // A file where the folder should be: every write under it fails, even for root.
    const QString blocker = dir.filePath(QStringLiteral("user"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    pendingPath = blocker + QStringLiteral("/settings-pending.json");
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    for (const bool beforeTheLoad : {true, false}) {
        SCOPED_TRACE(beforeTheLoad ? "before the first load" : "after it");
        repo->authenticated = !beforeTheLoad;
        int told = 0;
        UserSettingsController::Options options;
        options.pendingPath = pendingPath;
        options.onNotKept = [&] { ++told; };
        UserSettingsController c(repo, options);
        if (!beforeTheLoad)
            ASSERT_TRUE(loaded(c));
        c.update(setTheme("one"));
        c.update(setTheme("two"));
        EXPECT_EQ(told, 1);
    }
}

TEST_F(UserSettingsControllerTest, FeaturesAreAlignedAndWrittenBack)
{
    repo->stored = Json::parse(R"({"enabled_feature_ids":["x"],"disabled_feature_ids":["off"]})");
    auto c = make({"on", "off"});
    ASSERT_TRUE(loaded(*c));
    EXPECT_EQ(c->document()->enabledFeatureIds, (QStringList{"x", "general_episodes", "on"}));
    ASSERT_TRUE(savedAfterTheDebounce(1));
    EXPECT_EQ(repo->stored["enabled_feature_ids"], Json::parse(R"(["x","general_episodes","on"])"));

    repo->stored = Json::parse(R"({"episodes_enabled":false,"enabled_feature_ids":["general_episodes","a","general_episodes"]})");
    auto d = make();
    ASSERT_TRUE(loaded(*d));
    EXPECT_EQ(d->document()->enabledFeatureIds, QStringList{"a"});
}

TEST_F(UserSettingsControllerTest, FirstLoadFailureIsRetriedAndReloadFailureKeepsTheDocument)
{
    repo->failingLoads = 1;
    repo->stored = Json::parse(R"({"episodes_enabled":false})");
    auto c = make();
    ASSERT_TRUE(waitUntil([&] { return c->value().kind == AsyncValue<UserSettings>::Kind::error && timers.pending() == 1; }));
    // The first retry comes after a second.
    timers.advanceMs(999);
    EXPECT_EQ(repo->loads, 1);
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return c->document() != nullptr; }));
    EXPECT_EQ(repo->loads, 2);
    repo->failingLoads = 1;
    runTask(c->loadFromServer("remote"));
    EXPECT_TRUE(c->document());
    // A failed reload keeps the document and is not retried.
    EXPECT_EQ(timers.pending(), 0);
    timers.advanceMs(60000);
    EXPECT_EQ(repo->loads, 3);
}

TEST_F(UserSettingsControllerTest, WithoutASessionNothingLoads)
{
    repo->authenticated = false;
    auto c = make();
    runTask(sleepFor(50));
    EXPECT_EQ(repo->loads, 0);
    EXPECT_EQ(c->value().kind, AsyncValue<UserSettings>::Kind::loading);
    repo->authenticated = true;
    c->onAuthRestored();
    EXPECT_TRUE(loaded(*c));
}

} // namespace
} // namespace tallisk
