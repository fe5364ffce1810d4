#include "platform/in_memory_secure_store.h"
#include "platform/secure_store.h"

#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"
#include "utils/uuid.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/prctl.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// scripts/setup installs GNOME Keyring, which brings D-Bus along.
const char* const kSecretService = "a secret service (dbus-daemon and gnome-keyring-daemon)";

// A D-Bus session bus with GNOME Keyring on it, private to this test program, so the real
// store is tested without touching the user's keyring. Null when the programs are missing.
class PrivateSecretService {
public:
    static PrivateSecretService* get()
    {
        static PrivateSecretService* instance = [] {
            auto* s = new PrivateSecretService;
            if (!s->start()) {
                s->stop();
                delete s;
                return static_cast<PrivateSecretService*>(nullptr);
            }
            return s;
        }();
        return instance;
    }

private:
    PrivateSecretService()
    {
        // The daemons end with this test program, however it ends.
        for (QProcess* p : {&keyring_, &bus_})
            p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }

    void stop()
    {
        for (QProcess* p : {&keyring_, &bus_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    bool start()
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()
            || QStandardPaths::findExecutable("dbus-send").isEmpty() || !home_.isValid())
            return false;
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus_.waitForReadyRead(10000))
            return false;
        const QByteArray address = bus_.readLine().trimmed();
        if (address.isEmpty())
            return false;
        // Before the first D-Bus connection of this process, which caches the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(address));
        env.insert("HOME", home_.path());
        env.insert("XDG_DATA_HOME", home_.filePath("data"));
        env.insert("XDG_RUNTIME_DIR", home_.filePath("run"));
        QDir().mkpath(home_.filePath("run"));
        keyring_.setProcessEnvironment(env);
        keyring_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring_.waitForStarted(10000))
            return false;
        // The daemon waits for the password's end of input before it takes the bus name.
        keyring_.write("test-password");
        keyring_.waitForBytesWritten(5000);
        keyring_.closeWriteChannel();
        for (int i = 0; i < 200; ++i) {
            QProcess probe;
            probe.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            probe.waitForFinished(5000);
            if (probe.readAllStandardOutput().contains("boolean true"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir home_;
    QProcess bus_;
    QProcess keyring_;
};

struct SecureStoreKind {
    const char* name;
    std::function<std::unique_ptr<SecureStore>()> make; // null when not available here
};

std::unique_ptr<SecureStore> platformStore()
{
    PrivateSecretService::get();
    auto store = createSecureStore();
    if (!store->isPersistent())
        return nullptr;
    return store;
}

class SecureStoreContract : public ::testing::TestWithParam<SecureStoreKind> {
protected:
    void SetUp() override
    {
        store_ = GetParam().make();
        TALLISK_REQUIRE_PEERS(store_ ? QString() : QString::fromLatin1(kSecretService));
    }
    void TearDown() override
    {
        if (store_)
            for (const QString& k : used_)
                runTask(store_->remove(k));
    }
    // Unique per run, so a shared keyring never sees a leftover from an earlier run.
    QString key(const QString& name)
    {
        used_.push_back(QStringLiteral("test.%1.%2").arg(name, newUuidV4()));
        return used_.back();
    }

    std::unique_ptr<SecureStore> store_;
    QStringList used_;
};

} // namespace

TEST_P(SecureStoreContract, ReadsBackExactlyWhatWasWritten)
{
    SecureStore& s = *store_;
    const QString token = key("qv_installation_id");
    const QString other = key("browser.cookies.v1.ümlaut/路径");
    const QString empty = key("empty");
    const QString blob = key("blob");

    EXPECT_EQ(runTask(s.read(token)), std::nullopt);
    runTask(s.write(token, "first"));
    runTask(s.write(other, "other"));
    EXPECT_EQ(runTask(s.read(token)), QByteArray("first"));
    runTask(s.write(token, "second"));
    EXPECT_EQ(runTask(s.read(token)), QByteArray("second"));
    EXPECT_EQ(runTask(s.read(other)), QByteArray("other"));

    runTask(s.write(empty, QByteArray()));
    EXPECT_EQ(runTask(s.read(empty)), QByteArray());

    QByteArray bytes(1024 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) & 0xff);
    runTask(s.write(blob, bytes), 30000);
    EXPECT_EQ(runTask(s.read(blob), 30000), bytes);

    runTask(s.remove(token));
    runTask(s.remove(token)); // already gone
    EXPECT_EQ(runTask(s.read(token)), std::nullopt);
    EXPECT_EQ(runTask(s.read(other)), QByteArray("other"));
}

TEST_P(SecureStoreContract, OperationsRunInTheOrderTheyStarted)
{
    SecureStore& s = *store_;
    const QString k = key("ordered");
    auto w1 = s.write(k, "one");
    auto w2 = s.write(k, "two");
    auto r1 = s.read(k);
    auto del = s.remove(k);
    auto r2 = s.read(k);
    auto w3 = s.write(k, "three");
    auto r3 = s.read(k);
    EXPECT_EQ(runTask(std::move(r3)), QByteArray("three"));
    EXPECT_EQ(runTask(std::move(r2)), std::nullopt);
    EXPECT_EQ(runTask(std::move(r1)), QByteArray("two"));
    runTask(std::move(w1));
    runTask(std::move(w2));
    runTask(std::move(del));
    runTask(std::move(w3));
}

INSTANTIATE_TEST_SUITE_P(Stores, SecureStoreContract,
                         ::testing::Values(SecureStoreKind{"InMemory", [] { return std::make_unique<InMemorySecureStore>(); }},
                                           SecureStoreKind{"Platform", platformStore}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecureStore, PlatformStoreKeepsSecretsAcrossInstances)
{
    TALLISK_REQUIRE_PEERS(platformStore() ? QString() : QString::fromLatin1(kSecretService));
    const QString k = QStringLiteral("test.persist.%1").arg(newUuidV4());
    runTask(platformStore()->write(k, "kept"));
    auto later = platformStore();
    EXPECT_EQ(runTask(later->read(k)), QByteArray("kept"));
    runTask(later->remove(k));
}

TEST(SecureStore, WithoutASessionBusFallsBackToMemoryOnly)
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    auto store = createSecureStore();
    if (!bus.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", runtime);

    EXPECT_FALSE(store->isPersistent());
    runTask(store->write("k", "v"));
    EXPECT_EQ(runTask(store->read("k")), QByteArray("v"));
    EXPECT_EQ(runTask(createSecureStore()->read("k")), std::nullopt);
}
