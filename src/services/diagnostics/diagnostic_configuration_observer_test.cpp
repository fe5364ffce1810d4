#include "services/diagnostics/diagnostic_configuration_observer.h"

#include "utils/state/provider_family.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

struct ObserverFixture : ::testing::Test {
    std::shared_ptr<DiagnosticConfigurationObserver> observer = std::make_shared<DiagnosticConfigurationObserver>();
    QString userId = QStringLiteral("u1");
    Provider<QString> user{QStringLiteral("currentUserIdProvider"), [this](StateContainer&) { return userId; }};
    Provider<bool> mcpEnabled{QStringLiteral("mcpEnabledProvider"), [](StateContainer&) { return true; }};
    Provider<int> plugins{QStringLiteral("loadedPluginsProvider"), [](StateContainer&) { return 3; }};
    Provider<int> unwatched{QStringLiteral("somethingElseProvider"), [](StateContainer&) { return 1; }};
    ProviderFamily<QString, QString> chat{QStringLiteral("chatStateProvider"),
                                          [](StateContainer&, const QString& k) -> QString { return k + QStringLiteral("!"); }};

    void SetUp() override
    {
        observer->setReducer(user.name(), [](const void* v) { return QJsonValue(*static_cast<const QString*>(v)); });
        observer->setReducer(QStringLiteral("loadedPluginsProvider"),
                             [](const void* v) { return QJsonValue(*static_cast<const int*>(v)); });
        observer->setReducer(QStringLiteral("chatStateProvider"),
                             [](const void* v) { return QJsonValue(*static_cast<const QString*>(v)); });
    }
};

TEST_F(ObserverFixture, RecordsWatchedValuesAndIgnoresOthersWithoutChangingReads)
{
    StateContainer c(observer);
    EXPECT_EQ(c.read(plugins), 3);
    EXPECT_EQ(c.read(unwatched), 1);
    EXPECT_EQ(c.read(chat(QStringLiteral("会话 1"))), QStringLiteral("会话 1!"));
    EXPECT_EQ(observer->lookup(c, plugins)->value, QJsonValue(3));
    EXPECT_FALSE(observer->lookup(c, unwatched));
    EXPECT_EQ(observer->lookup(c, chat(QStringLiteral("会话 1")))->value, QJsonValue(QStringLiteral("会话 1!")));

    c.invalidate(plugins);
    ASSERT_TRUE(observer->lookup(c, plugins));
    EXPECT_TRUE(observer->lookup(c, plugins)->invalidated);
    EXPECT_TRUE(observer->lookup(c, plugins)->value.isNull());
    c.read(plugins);
    EXPECT_FALSE(observer->lookup(c, plugins)->invalidated);

    c.dispose();
    EXPECT_FALSE(observer->lookup(c, plugins));
}

TEST_F(ObserverFixture, FailureIsKeptScrubbedAndTheReaderStillSeesIt)
{
    StateContainer c(observer);
    Provider<int> failing{QStringLiteral("pluginListProvider"), [](StateContainer&) -> int {
                              throw std::runtime_error("load failed: Authorization: Bearer sk-abcdefghijklmnopqrstuvwx");
                          }};
    EXPECT_THROW(c.read(failing), std::runtime_error);
    auto entry = observer->lookup(c, failing);
    ASSERT_TRUE(entry && entry->error);
    EXPECT_FALSE(entry->hasValue);
    EXPECT_TRUE(entry->error->startsWith(QStringLiteral("load failed")));
    EXPECT_FALSE(entry->error->contains(QStringLiteral("sk-abcdefghijklmnopqrstuvwx")));
}

TEST_F(ObserverFixture, UserChangeKeepsOnlyIdentityIndependentEntries)
{
    StateContainer c(observer);
    c.read(user);
    c.read(mcpEnabled);
    c.read(plugins);
    EXPECT_EQ(observer->lastUserId(c), QStringLiteral("u1"));
    userId = QStringLiteral("u2");
    c.invalidate(user);
    c.read(user);
    EXPECT_EQ(observer->lastUserId(c), QStringLiteral("u2"));
    EXPECT_TRUE(observer->lookup(c, mcpEnabled));
    EXPECT_FALSE(observer->lookup(c, plugins));
    userId.clear();
    c.invalidate(user);
    c.read(user);
    EXPECT_FALSE(observer->lastUserId(c));
    EXPECT_TRUE(observer->lookup(c, user)->value.isNull());
}

TEST_F(ObserverFixture, StoreIsBoundedAndEvictsIdentityBoundEntriesFirst)
{
    StateContainer c(observer);
    c.read(mcpEnabled);
    std::vector<Provider<QString>> held;
    for (int i = 0; i < 300; ++i) {
        held.push_back(chat(QString::number(i)));
        c.read(held.back());
    }
    EXPECT_TRUE(observer->lookup(c, mcpEnabled));
    EXPECT_FALSE(observer->lookup(c, held.front()));
    EXPECT_TRUE(observer->lookup(c, held.back()));
    int kept = 0;
    for (const auto& p : held)
        kept += observer->lookup(c, p).has_value();
    EXPECT_EQ(kept + 1, int(DiagnosticConfigurationObserver::kMaxEntries));
}

} // namespace
} // namespace tallisk
