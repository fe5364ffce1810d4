/*
 * Runs the conversation binding against a temporary app root, with a real local store and
 * instructions loader and a canned note selector. Each coroutine is run to its end inside the test
 * body, so the checks after it see its effects. The current device and the guidelines source are
 * process-wide, which is why the fixture clears them after each test. The two later tests follow
 * the device identity through its set-once rule, the index rebuild per project and changes of
 * account.
 */
#include "memdir/memory_turn_binding.h"

#include "instructions/qv_instructions_loader.h"
#include "memdir/current_device.h"
#include "memdir/memory_paths.h"
#include "query_engine/ai_service.h"
#include "query_engine/system_prompt.h"
#include "tools/file_tools_sandbox.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Takes the place of the model's reply: the selector expects the chosen file names under
// `selected_filenames`.
Task<Json> pick(Json names) { co_return Json{{"selected_filenames", names}}; }
Task<QSet<QString>> noneDisabled() { co_return QSet<QString>(); }
Task<std::optional<QString>> deviceId(std::optional<QString> id) { co_return id; }

class MemoryBindingTest : public ::testing::Test {
protected:
    // `appRoot` is constructed before this body runs, so the temporary root is in place when the
    // sandbox settles its data root.
    MemoryBindingTest() { root = FileToolsSandbox::warmAppDataRoot(); }
    ~MemoryBindingTest() override
    {
        // The destructor body runs before the members are destroyed, so the process-wide state is
        // cleared while the temporary root still exists.
        resetCurrentMemoryDeviceForTests();
        setMemoryGuidelinesSource({});
        FileToolsSandbox::resetForTests();
    }

    test::TempAppRoot appRoot;
    QString root;
};

TEST_F(MemoryBindingTest, ATurnGetsInstructionsMemoryAndPathRules)
{
    auto store = std::make_shared<MemoryLocalDataSource>(currentMemoryDevice, "42", "p1");
    test::runTask(store->write(MemoryEntry{"testing", MemoryScope::user, MemoryType::feedback, "how to test", "Real database.",
                                           QDateTime::currentDateTimeUtc(), AppliesTo::all()}));
    // The canned answer is the file name of the note stored above, slug plus `.md`, so the note is
    // picked without a model.
    auto selector = std::make_shared<MemorySelector>(
        [](QString, QString, std::optional<AbortSignal>) { return pick(Json::array({"testing.md"})); });
    auto service = MemoryService("p1", store, nullptr, "42").withSelector(selector);

    QDir().mkpath(root + "/user_42/rules");
    QFile rule(root + "/user_42/rules/ts.md");
    ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
    rule.write("---\npaths: src/**\n---\nTypeScript rule");
    rule.close();
    auto loader = std::make_shared<QvInstructionsLoader>([] { return std::optional<QString>("42"); }, [] { return QString("p1"); },
                                                         [] { return noneDisabled(); });

    QStringList touched = {"/w/src/a/b.ts"};
    QStringList asked;
    ConversationMemory memory{service, loader,
                              [&](const QString& path) {
                                  // Records each path the filter asks about and reports it as
                                  // unread, so the note stays eligible and the path can be
                                  // compared below.
                                  asked.append(path);
                                  return false;
                              },
                              [&] { return std::exchange(touched, {}); }};
    AiServiceOptions options;
    std::function<Task<QStringList>(QString)> conditionalRules;
    bindConversationMemory(memory, options, conditionalRules);

    EXPECT_EQ(test::runTask(options.instructionsBuilder()), "");
    MemoryAttachmentRecord record = test::runTask(options.memoryAttachmentBuilder({}, AbortSignal(), "how do I test?"));
    EXPECT_TRUE(record.text.contains("## Memory: testing [feedback] (today)\n\nReal database.\n"));
    EXPECT_EQ(asked, QStringList{MemoryPaths::notePath(MemoryScope::user, "testing", "p1", "42")});
    // Building the text books nothing yet; the count moves only with `commit`.
    EXPECT_EQ(service->surfacedChars(), 0);
    record.commit();
    EXPECT_GT(service->surfacedChars(), 0);

    // The first call empties `touched` through `std::exchange`, so the second one finds no path to
    // match.
    const QStringList rules = test::runTask(conditionalRules("/w"));
    ASSERT_EQ(rules.size(), 1);
    EXPECT_TRUE(rules[0].endsWith("TypeScript rule"));
    EXPECT_TRUE(test::runTask(conditionalRules("/w")).isEmpty()) << "nothing touched since";

    ASSERT_TRUE(memoryGuidelinesSource());
    EXPECT_TRUE(memoryGuidelinesSource()().startsWith("# Memory System"));
    // Three owners must let go before the weak pointer in the guidelines source expires: this
    // pointer, the one in `memory`, and the attachment builder inside `options`.
    service.reset();
    memory.service.reset();
    options = AiServiceOptions{};
    EXPECT_EQ(memoryGuidelinesSource()(), "") << "the guidelines do not keep a finished conversation alive";

    // Two different tokens, each `npm_` plus 3 × 12 = 36 characters, break the same rule and give
    // its id once.
    EXPECT_EQ(secretRuleIds("npm_" + QString("aB3").repeated(12) + " and npm_" + QString("Zz9").repeated(12)),
              QStringList{"npm-access-token"});
}

TEST_F(MemoryBindingTest, DeviceIdentityIsSetOnceAndEachProjectIndexedOnce)
{
    auto store = std::make_shared<MemoryLocalDataSource>(currentMemoryDevice, "42", "p1");
    const QString index = MemoryPaths::indexPath(MemoryScope::user, "p1", "42");
    // A missing id leaves the identity unset and builds no index. It does not use up the one
    // chance either, as the next call shows.
    test::runTask(ensureDeviceIdentity([] { return deviceId(std::nullopt); }, "p1", store));
    EXPECT_EQ(currentMemoryDevice(), std::nullopt);
    EXPECT_FALSE(QFile::exists(index));
    test::runTask(ensureDeviceIdentity([] { return deviceId("0A1B2C3D-4E5F-6789-ABCD-0123456789AB"); }, "p1", store));
    ASSERT_TRUE(currentMemoryDevice());
    // The short id is the first eight characters in lower case: `0A1B2C3D-…` becomes `0a1b2c3d`.
    EXPECT_EQ(currentMemoryDevice()->shortId, "0a1b2c3d");
    EXPECT_EQ(currentMemoryDevice()->platform, hostOsName());
    // Removing the file proves that it was written, and lets the check after the next call show
    // that it is not written again.
    EXPECT_TRUE(QFile::remove(index)) << "the project's index was rebuilt";
    test::runTask(ensureDeviceIdentity([] { return deviceId("ffffffff"); }, "p1", store));
    EXPECT_EQ(currentMemoryDevice()->shortId, "0a1b2c3d");
    EXPECT_FALSE(QFile::exists(index)) << "once per project and process";
    // The process kept `0a1b2c3d`, so a note scoped to `ffffffff` names another machine and is
    // refused.
    EXPECT_EQ(makeMemoryWriteGuard().checkWrite("memory/a.md", std::nullopt,
                                                serializeMemoryFile("a", "d", "user", QString("x (id ffffffff)"), "b"))
                  .has_value(),
              true);
}

TEST_F(MemoryBindingTest, DeviceIdentityFollowsTheSignedInAccount)
{
    auto store = std::make_shared<MemoryLocalDataSource>(currentMemoryDevice, "42", "p1");
    const QString index = MemoryPaths::indexPath(MemoryScope::user, "p1", "42");
    setMemoryDeviceAccount("42");
    test::runTask(ensureDeviceIdentity([] { return deviceId("aaaaaaaa-0000"); }, "p1", store));
    ASSERT_TRUE(currentMemoryDevice());
    EXPECT_EQ(currentMemoryDevice()->shortId, "aaaaaaaa");
    setMemoryDeviceAccount("42");
    EXPECT_EQ(currentMemoryDevice()->shortId, "aaaaaaaa") << "the same account keeps it";

    // The device id is derived from the account: another account must not act as the first.
    setMemoryDeviceAccount("77");
    EXPECT_EQ(currentMemoryDevice(), std::nullopt);
    ASSERT_TRUE(QFile::remove(index));
    test::runTask(ensureDeviceIdentity([] { return deviceId("BBBBBBBB-1111"); }, "p1", store));
    ASSERT_TRUE(currentMemoryDevice());
    EXPECT_EQ(currentMemoryDevice()->shortId, "bbbbbbbb");
    EXPECT_TRUE(QFile::exists(index)) << "each project is indexed again for the new identity";

    // An id that arrives after the account changed belongs to the old account.
    setMemoryDeviceAccount("88");
    // The account changes while the id is still loading: it was asked for under `88` and arrives
    // under `99`, so it must be dropped.
    auto lateLoader = []() -> Task<std::optional<QString>> {
        setMemoryDeviceAccount("99");
        co_return QStringLiteral("cccccccc");
    };
    test::runTask(ensureDeviceIdentity(lateLoader, "p1", store));
    EXPECT_EQ(currentMemoryDevice(), std::nullopt);
}

} // namespace
