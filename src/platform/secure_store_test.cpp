/*
 * Tests the secure stores against real back ends: GNOME Keyring on a private session bus, files in
 * temporary folders, and memory. One parameterised contract runs against each kind; separate tests
 * then cover the fallback from keyring to file to memory, the move from file to keyring, the
 * shared application store, and the files that the file store refuses. The session bus address is
 * process-wide state: starting the private service sets it and NoSessionBus hides it for a scope,
 * so the order of these two and of creating a store matters.
 */
#include "platform/file_secure_store.h"
#include "platform/in_memory_secure_store.h"
#include "platform/secure_store.h"

#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"
#include "tests/support/temp_app_root.h"
#include "utils/known_secret_values.h"
#include "utils/files/atomic_file.h"
#include "utils/uuid.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        // Initialised once per process, so a failed start is remembered as null and not tried
        // again.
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
    // The modifier runs in the child between fork and exec, so it has to be in place before start
    // launches either process.
    PrivateSecretService()
    {
        // The daemons end with this test program, however it ends.
        for (QProcess* p : {&keyring_, &bus_})
            p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }

    // The keyring goes first because it is a client of the bus. A process that ignores the polite
    // request for five seconds is killed.
    void stop()
    {
        for (QProcess* p : {&keyring_, &bus_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                // Collects a process that was just killed; after a clean exit there is nothing
                // left to wait for.
                p->waitForFinished(5000);
            }
        }
    }

    // Brings up the bus, then the keyring on it, then waits until the keyring owns its bus name.
    // It gives up at the first step that fails and leaves whatever is already running to stop.
    bool start()
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()
            || QStandardPaths::findExecutable("dbus-send").isEmpty() || !home_.isValid())
            return false;
        // Without forking, the daemon stays a child that stop can end. It prints its address on
        // standard output, which is the first line read below.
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
        // The daemon's home, data and runtime folders all lie in the temporary folder, so it does
        // not open the user's own keyring files.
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
        // The pauses alone add up to 200 times 50 ms, ten seconds, before the keyring is given up;
        // the probes' own run time comes on top.
        for (int i = 0; i < 200; ++i) {
            QProcess probe;
            // The probe inherits the address set with qputenv and so asks the private bus.
            // NameHasOwner only queries the bus; a call to the service itself could make the bus
            // try to launch one.
            probe.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            probe.waitForFinished(5000);
            if (probe.readAllStandardOutput().contains("boolean true"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Declared first and so destroyed last, after both processes that use the folder.
    QTemporaryDir home_;
    QProcess bus_;
    QProcess keyring_;
};

// One back end for the contract tests. It carries a factory, not a store, so nothing starts before
// a test runs and every test gets its own instance.
struct SecureStoreKind {
    const char* name;
    std::function<std::unique_ptr<SecureStore>()> make; // null when not available here
};

// The keyring-backed store, or null when createSecureStore fell back to a file or to memory. A
// keyring layered over an older file still counts, because that combination reports no file path.
std::unique_ptr<SecureStore> platformStore()
{
    // Called for its effect on the bus address, which createSecureStore looks at; the result is
    // not needed.
    PrivateSecretService::get();
    auto store = createSecureStore();
    if (!store->isPersistent() || !store->filePath().isEmpty())
        return nullptr;
    return store;
}

// The folder is static, so all stores made here share one file, and tests stay apart only through
// their unique keys. The inner store folder does not exist at first.
std::unique_ptr<SecureStore> fileStore()
{
    static QTemporaryDir dir;
    return std::make_unique<FileSecureStore>(dir.filePath(QStringLiteral("store/secrets.json")));
}

// Each test asks key() for its names, which records them, and TearDown removes them from the store
// again.
class SecureStoreContract : public ::testing::TestWithParam<SecureStoreKind> {
protected:
    void SetUp() override
    {
        store_ = GetParam().make();
        // An empty text says that nothing is missing; otherwise it names what this test needs.
        TALLISK_REQUIRE_PEERS(store_ ? QString() : QString::fromLatin1(kSecretService));
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp ended early, and then there may be no store.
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
    // Characters outside ASCII and a slash, since a back end must neither alter a key nor take it
    // for a path.
    const QString other = key("browser.cookies.v1.ümlaut/路径");
    const QString empty = key("empty");
    const QString blob = key("blob");

    EXPECT_EQ(runTask(s.read(token)), std::nullopt);
    runTask(s.write(token, "first"));
    runTask(s.write(other, "other"));
    EXPECT_EQ(runTask(s.read(token)), QByteArray("first"));
    runTask(s.write(token, "second"));
    EXPECT_EQ(runTask(s.read(token)), QByteArray("second"));
    // Replacing one key must leave its neighbour alone.
    EXPECT_EQ(runTask(s.read(other)), QByteArray("other"));

    runTask(s.write(empty, QByteArray()));
    // A missing key would give nullopt, which does not equal an empty QByteArray, so this tells
    // stored-as-empty from not stored.
    EXPECT_EQ(runTask(s.read(empty)), QByteArray());

    // One mebibyte of binary data that begins with a zero byte, so a back end that treats values
    // as C strings or limits them to short texts fails here.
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

// All seven operations are created before the first is awaited, so only the store itself can keep
// them in order. Traced through: one, then two, so r1 sees two; the removal leaves r2 nothing; r3
// sees three.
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
    // The last read is awaited first. A store that did its work only when awaited would find
    // nothing here yet.
    EXPECT_EQ(runTask(std::move(r3)), QByteArray("three"));
    EXPECT_EQ(runTask(std::move(r2)), std::nullopt);
    EXPECT_EQ(runTask(std::move(r1)), QByteArray("two"));
    // The writes and the removal give no value, but awaiting them lets an error in one of them
    // surface.
    runTask(std::move(w1));
    runTask(std::move(w2));
    runTask(std::move(del));
    runTask(std::move(w3));
}

// The last argument turns each kind's name into the test suffix, for which gtest accepts only
// letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Stores, SecureStoreContract,
                         ::testing::Values(SecureStoreKind{"InMemory", [] { return std::make_unique<InMemorySecureStore>(); }},
                                           SecureStoreKind{"OwnerOnlyFile", fileStore},
                                           SecureStoreKind{"Platform", platformStore}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecureStore, PlatformStoreKeepsSecretsAcrossInstances)
{
    TALLISK_REQUIRE_PEERS(platformStore() ? QString() : QString::fromLatin1(kSecretService));
    const QString k = QStringLiteral("test.persist.%1").arg(newUuidV4());
    // This store is a temporary that is gone after the statement, so the read below goes through
    // another instance and the value must have come from the service.
    runTask(platformStore()->write(k, "kept"));
    auto later = platformStore();
    EXPECT_EQ(runTask(later->read(k)), QByteArray("kept"));
    // No fixture cleans up here, so the test removes its own key.
    runTask(later->remove(k));
}

namespace {

// The desktop as one without a keyring for the guard's lifetime.
class NoSessionBus {
public:
    // Both variables have to go: the platform store looks for a bus address first and then for a
    // bus socket in the runtime folder. The old values are saved before the body clears them.
    NoSessionBus() : bus_(qgetenv("DBUS_SESSION_BUS_ADDRESS")), runtime_(qgetenv("XDG_RUNTIME_DIR"))
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    ~NoSessionBus()
    {
        // A variable that was unset or empty before stays unset.
        if (!bus_.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus_);
        if (!runtime_.isEmpty())
            qputenv("XDG_RUNTIME_DIR", runtime_);
    }

private:
    QByteArray bus_;
    QByteArray runtime_;
};

// Permission bits of the path itself; lstat does not follow a link. The mask drops the file type,
// so a regular file's 0100600 becomes 0600. EXPECT is used because gtest's ASSERT works only in
// functions returning void.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Puts bytes on disk without going through a store. A failed open marks the test as failed but
// leaves only this helper; the caller carries on.
void writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(SecureStore, WithoutAKeyringSecretsGoToAFileOnlyTheUserCanReadAndSurviveARestart)
{
    test::TempAppRoot root;
    // Must precede createSecureStore, which looks for the bus at the moment it is called.
    const NoSessionBus noBus;
    auto store = createSecureStore();
    ASSERT_TRUE(store->isPersistent());
    ASSERT_EQ(store->filePath(), FileSecureStore::defaultPath());
    // Stops the test before its first write if the default path lies outside the temporary root,
    // where it could be the user's real file.
    ASSERT_TRUE(store->filePath().startsWith(root.path()));
    runTask(store->write("provider.key", "sk-canary-file"));

    const QString folder = QFileInfo(store->filePath()).absolutePath();
    EXPECT_EQ(modeOf(folder), mode_t(0700));
    EXPECT_EQ(modeOf(store->filePath()), mode_t(0600));
    EXPECT_FALSE(QFile::exists(store->filePath() + QStringLiteral(".tmp")));

    // The first instance is gone before the second is made, so the value can only come from disk.
    store.reset();
    auto later = createSecureStore();
    EXPECT_EQ(runTask(later->read("provider.key")), QByteArray("sk-canary-file"));
}

TEST(SecureStore, KeysKeptInTheFileAreStillThereOnceAKeyringAppears)
{
    test::TempAppRoot root;
    {
        // Limited to this block, so the bus address is back before platformStore runs.
        const NoSessionBus noBus;
        runTask(createSecureStore()->write("provider.key", "kept-in-file"));
    }
    // The secrets file now exists, so createSecureStore puts the keyring over it, and the read
    // below falls through to the file for a key the keyring lacks.
    auto store = platformStore();
    TALLISK_REQUIRE_PEERS(store ? QString() : QString::fromLatin1(kSecretService));
    EXPECT_EQ(runTask(store->read("provider.key")), QByteArray("kept-in-file"));
    runTask(store->write("provider.key", "now-in-keyring"));
    // Opens the default file directly, past the keyring, to see that the write also removed the
    // old entry.
    EXPECT_EQ(runTask(FileSecureStore().read("provider.key")), std::nullopt) << "moved, not copied";
    EXPECT_EQ(runTask(platformStore()->read("provider.key")), QByteArray("now-in-keyring"));
    // The key has a fixed name, so it must not stay in the keyring that other tests share.
    runTask(store->remove("provider.key"));
    EXPECT_EQ(runTask(platformStore()->read("provider.key")), std::nullopt);
}

// A refresh token or header kept by any part is hidden from logs and exports once it was read or
// written, though that part told no redactor.
TEST(SecureStore, WhatTheApplicationsStoreKeepsIsKnownAsSecret)
{
    // Relies on the default application store, which wraps the in-memory one so that written
    // values are remembered.
    runTask(applicationSecureStore()->write("mcp.oauth.x", R"({"refresh_token":"R3fr3shOnlyInStore","expires_in":3600})"));
    // A whole JSON text was stored, yet the token inside it has to be recognised on its own.
    EXPECT_EQ(hideKnownSecretValues(QStringLiteral("sent R3fr3shOnlyInStore")), QStringLiteral("sent [REDACTED]"));
}

TEST(SecureStore, TheApplicationHasOneStoreThatEveryPartShares)
{
    auto first = applicationSecureStore();
    EXPECT_EQ(applicationSecureStore(), first);
    auto mine = std::make_shared<InMemorySecureStore>();
    setApplicationSecureStore(mine);
    EXPECT_EQ(applicationSecureStore(), mine);
    runTask(applicationSecureStore()->write("k", "v"));
    // Read through the test's own pointer, which shows that the call above reached this very
    // object and not a copy.
    EXPECT_EQ(runTask(mine->read("k")), QByteArray("v"));
    runTask(first->write("still", "alive")); // taken before the change, still usable
    // Puts the default store back, because later users in this process would otherwise get one
    // that does not remember secrets for redaction.
    setApplicationSecureStore(first);
}

// What the store finds on disk where its file should be; it is never read or written through.
TEST(FileSecureStore, RefusesFilesItCannotTrustAndTightensItsOwn)
{
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.json"));
    const struct Case {
        const char* name;
        // Prepares the disk before the store is constructed; neither folder nor file exists when
        // it is called.
        std::function<void(const QString& folder, const QString& file)> arrange;
        // True when check, read and write must each throw; false when the store must accept the
        // file and tighten its permissions.
        bool refused;
    } cases[] = {
        {"the file is a link", [&](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             writeRaw(elsewhere, R"({"version":1,"values":{"k":"c3RvbGVu"}})");
             QFile::link(elsewhere, file);
         }, true},
        {"the folder is a link", [&](const QString& folder, const QString&) {
             QDir().mkpath(dir.filePath(QStringLiteral("real")));
             QFile::link(dir.filePath(QStringLiteral("real")), folder);
         }, true},
        {"the file is a folder", [](const QString&, const QString& file) { QDir().mkpath(file); }, true},
        {"the file is a pipe", [](const QString& folder, const QString& file) {
             // Opening a pipe for reading normally blocks until a writer comes, so a store that
             // simply opened it could hang here.
             QDir().mkpath(folder);
             ::mkfifo(QFile::encodeName(file).constData(), 0600);
         }, true},
        {"the folder is a file", [](const QString& folder, const QString&) { writeRaw(folder, "x"); }, true},
        {"others may read both", [](const QString& folder, const QString& file) {
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder).constData(), 0755);
             writeRaw(file, R"({"version":1,"values":{"k":"b2xk"}})");
             ::chmod(QFile::encodeName(file).constData(), 0644);
         }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left over from the link case; with it gone, the content check below applies only where a
        // case created the file itself.
        QFile::remove(elsewhere);
        // Every case gets a folder of its own, from case1 to case6, so no arrangement meets the
        // remains of another.
        const QString folder = dir.filePath(QStringLiteral("case%1").arg(++n));
        const QString file = folder + QStringLiteral("/secrets.json");
        c.arrange(folder, file);
        // Construction lies outside the EXPECT_THROW checks: it must succeed even for a path that
        // is refused later.
        FileSecureStore store(file);
        if (c.refused) {
            EXPECT_THROW(store.check(), SecureStoreError);
            EXPECT_THROW(runTask(store.read("k")), SecureStoreError);
            EXPECT_THROW(runTask(store.write("k", "new")), SecureStoreError);
            // The refused write must not have gone through the link and changed its target.
            if (QFile::exists(elsewhere))
                EXPECT_EQ(readFileBytes(elsewhere), QByteArray(R"({"version":1,"values":{"k":"c3RvbGVu"}})"));
            EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("real/secrets.json"))));
        } else {
            EXPECT_EQ(runTask(store.read("k")), QByteArray("old"));
            // Checked before any write, so reading alone must already have tightened 0755 to 0700
            // and 0644 to 0600.
            EXPECT_EQ(modeOf(folder), mode_t(0700));
            EXPECT_EQ(modeOf(file), mode_t(0600));
            runTask(store.write("k", "new"));
            EXPECT_EQ(modeOf(file), mode_t(0600));
        }
    }
}

TEST(FileSecureStore, AFileItCannotParseIsSetAsideNotOverwritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s/secrets.json"));
    QDir().mkpath(dir.filePath(QStringLiteral("s")));
    // JSON cut off in the middle of a value, plus a zero byte. The byte is appended separately
    // because a char pointer's text would end at it.
    const QByteArray damaged = QByteArray(R"({"version":1,"values":{"k":"dm)") + QByteArray(1, '\0');
    writeRaw(file, damaged);
    FileSecureStore store(file);
    EXPECT_EQ(runTask(store.read("k")), std::nullopt);
    runTask(store.write("k", "fresh"));
    // The set-aside copy must match byte for byte, including the trailing zero.
    EXPECT_EQ(readFileBytes(file + QStringLiteral(".corrupt")), damaged);
    EXPECT_EQ(runTask(FileSecureStore(file).read("k")), QByteArray("fresh"));
}

TEST(SecureStore, WhereNoFileCanBeUsedEitherSecretsLastThisRunOnly)
{
    test::TempAppRoot root;
    // Someone put a link where the store's folder goes.
    const QString folder = QFileInfo(FileSecureStore::defaultPath()).absolutePath();
    // Only the parent is created, since the link itself has to take the folder's name.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QDir().mkpath(root.path() + QStringLiteral("/trap"));
    ASSERT_TRUE(QFile::link(root.path() + QStringLiteral("/trap"), folder));
    const NoSessionBus noBus;
    auto store = createSecureStore();
    // With no bus and a folder that the file store refuses, createSecureStore is left with the
    // in-memory store.
    EXPECT_FALSE(store->isPersistent());
    EXPECT_TRUE(store->filePath().isEmpty());
    runTask(store->write("k", "v"));
    EXPECT_EQ(runTask(store->read("k")), QByteArray("v"));
    // Nothing may have been written through the link, neither by the usability check nor by the
    // write.
    EXPECT_EQ(QDir(root.path() + QStringLiteral("/trap")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}
