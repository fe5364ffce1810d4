// What the account's conversation store tells the user, as the user reads it: a damaged line set
// aside, and the store's own failures, in the screen's language.
#include "app/state/auth/session_store_providers.h"

#include "app/chat_session/chat_state.h"
#include "app/components/app_toast.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_service_providers.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/signed_in_container.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "types/message.h"
#include "utils/shown_failure.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Runs the task to its end and hands back what it threw; null means that it succeeded.
template <typename T>
std::exception_ptr failureOf(Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class SessionStoreNoticesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        signInContainerAs(c, kUser);
        // With no database the metadata cache is null as well, so these tests exercise the store
        // on its transcript files alone.
        c.overrideWith(localDatabaseProvider, [](StateContainer&) { return std::shared_ptr<LocalDatabase>(); });
        store = c.read(dodedovChatSessionStoreProvider);
        ASSERT_TRUE(store);
        window.resize(900, 600);
        window.show();
        // The current toast is shared by the whole process, so one left by an earlier test would
        // be mistaken for this test's.
        AppToast::dismiss();
    }
    void TearDown() override { AppToast::dismiss(); }

    // Leaves exactly one readable message in the file, which is the count that the loads below
    // expect.
    QString newConversation()
    {
        const QString id = runTask(store->createSession());
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("梨树开花了"))}));
        return id;
    }
    // The folder name must match the one createSession() uses when given no project; otherwise the
    // tests would damage a file the store never reads.
    QString fileOf(const QString& id) const { return SessionPaths::sessionFile(kUser, QStringLiteral("default-sandbox"), id); }

    static QString shown(const std::exception_ptr& e) { return chatErrorText(ChatError(e)); }

    static constexpr const char* kUser = "u-notices";
    // Members are destroyed in reverse order, so the window, store and container go before the
    // language is restored and the temporary folder is released. Keep root first.
    TempAppRoot root;
    std::shared_ptr<void> chinese = chineseUntilDone();
    StateContainer c;
    std::shared_ptr<SessionStore> store;
    QWidget window;
};

TEST_F(SessionStoreNoticesTest, ADamagedLineIsToldOnceOnTheWindow)
{
    const QString id = newConversation();
    {
        QFile f(fileOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        // The line breaks off inside a string, after two bytes of a three-byte UTF-8 character,
        // and the object is never closed. The newline makes it a complete line that cannot be
        // parsed.
        f.write("{\"type\":\"user\",\"uuid\":\"torn\",\"content\":\"\xE6\xA2\n");
    }
    // Only the message from newConversation() is counted; the damaged line is skipped without
    // failing the load.
    EXPECT_EQ(runTask(store->loadSession(id)).size(), 1);
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("会话中有一行已损坏，无法读取，已被搁置；会话的其余内容均已保留"));
    AppToast::dismiss();

    // Both loading again and appending go back to the same conversation, and neither may repeat
    // the notice.
    runTask(store->loadSession(id));
    runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("还有梨"))}));
    EXPECT_FALSE(AppToast::current()) << "the same damaged file is told of once";
}

// A damaged line found while no window is up (before the first shows, or with it in the tray)
// is told once the window shows.
TEST_F(SessionStoreNoticesTest, ADamagedLineFoundWithNoWindowIsToldWhenOneShows)
{
    const QString id = newConversation();
    {
        QFile f(fileOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("{\"type\":\"user\",\"uuid\":\"torn\",\"content\":\"\xE6\xA2\n");
    }
    // Hidden before the load, so that the store's notice finds no window to appear on.
    window.hide();
    ASSERT_FALSE(backgroundNoticeWindow());
    EXPECT_EQ(runTask(store->loadSession(id)).size(), 1);
    // A second load while the notice is waiting must not queue another one.
    runTask(store->loadSession(id));
    EXPECT_FALSE(AppToast::current());

    window.show();
    // The waiting notice need not appear within show() itself, so the event loop is given time.
    ASSERT_TRUE(waitUntil([] { return AppToast::current() != nullptr; }));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("会话中有一行已损坏，无法读取，已被搁置；会话的其余内容均已保留"));
    AppToast::dismiss();
    // Showing the window again would bring out a notice still queued; handling the pending events
    // first gives it the chance to appear before the check.
    window.hide();
    window.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(AppToast::current()) << "told once";
}

// Every failure the store reports reaches the chat's error in Chinese, never in the store's English.
TEST_F(SessionStoreNoticesTest, TheStoresFailuresReadInTheInterfaceLanguage)
{
    const QString id = newConversation();
    const QString path = fileOf(id);
    // The file has to go first, since a folder cannot be made under a name that is taken.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path)) << "a folder where the transcript was: neither read nor written";

    std::exception_ptr appending;
    try {
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("再来"))}));
    } catch (...) {
        appending = std::current_exception();
    }
    ASSERT_TRUE(appending);
    const QString text = shown(appending);
    // Either wording is accepted, as the append may fail on reading the old transcript or on
    // writing the new one; what matters is that the text is translated.
    EXPECT_TRUE(text.startsWith(QStringLiteral("无法读取此会话：")) || text.startsWith(QStringLiteral("无法保存此会话："))) << text.toStdString();
    // The general failure text and the chat's error must agree on the same exception.
    EXPECT_EQ(shownFailureText(appending), text);

    // A conversation without entries has nothing to copy, so forking it is refused.
    const QString empty = runTask(store->createSession());
    EXPECT_EQ(shown(failureOf(store->forkSession(empty))), QStringLiteral("此会话为空或已不存在，无法复制"));
    // An id that steps to a parent folder is refused, with separate wording for a project and a
    // conversation.
    EXPECT_EQ(shown(failureOf(store->createSession(QStringLiteral("../outside")))), QStringLiteral("此项目的 ID 无效"));
    EXPECT_EQ(shown(failureOf(store->loadSession(QStringLiteral("../x")))), QStringLiteral("该对话的 ID 无效"));
}

} // namespace
