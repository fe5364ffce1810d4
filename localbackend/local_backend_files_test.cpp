// What the backend keeps on disk (password hashes, refresh tokens, mailed codes, private
// objects) is its account's alone: no other user of the machine reads any of it.
#include "localbackend/test_backend_client.h"
#include "tests/support/other_local_user.h"

#include <QtCore/QDirIterator>
#include <QtCore/QProcess>

#include <sys/stat.h>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// Every folder and file under root, root included.
QStringList entries(const QString& root)
{
    QStringList all{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << it.next();
    return all;
}

// Those that others may reach, with their mode, a line each.
std::string openToOthers(const QString& root)
{
    QStringList out;
    for (const QString& path : entries(root)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 077) != 0)
            out << QStringLiteral("%1 %2").arg(st.st_mode & 0777, 4, 8, QLatin1Char('0')).arg(path);
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

class BackendFiles : public ::testing::Test {
protected:
    // The backend makes its data folder itself, in a folder everyone may pass through.
    TestBackend server{[](LocalBackendOptions& o) { o.dataDir += QStringLiteral("/backend-data"); }};
    BackendCaller c{server};
    const QString data = server.dir.path() + QStringLiteral("/backend-data");

    void SetUp() override { ASSERT_EQ(::chmod(QFile::encodeName(server.dir.path()).constData(), 0755), 0); }

    // Sign-up, table writes, a private upload and a mailed code: every kind of file it writes.
    void session()
    {
        const Json user = c.signUp(QStringLiteral("files@example.test"));
        const HeaderPairs auth{{"Authorization", BackendCaller::bearer(user)}};
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", "secret row"}, {"rank", i}}), auth).status, 201);
        ASSERT_EQ(c.call("POST", QStringLiteral("/storage/v1/object/tree-photos/") + BackendCaller::userId(user) + QStringLiteral("/private.jpg"), "private bytes",
                         auth + HeaderPairs{{"Content-Type", "image/jpeg"}, {"x-upsert", "true"}})
                      .status,
                  200);
        ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/otp"), R"({"email":"files@example.test"})").status, 200);
    }
};

TEST_F(BackendFiles, EverythingItWritesIsOwnerOnlyAndStaysSoAcrossRestarts)
{
    session();
    for (const char* name : {"/backend.db", "/backend.db-wal", "/settings.json", "/mail.jsonl"})
        EXPECT_TRUE(QFileInfo::exists(data + QLatin1String(name))) << name;
    EXPECT_EQ(openToOthers(data), "");

    // A data folder from before, left open to everyone, is closed again at start.
    server.stop();
    for (const QString& path : entries(data))
        ::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0755 : 0644);
    server.start(0);
    session();
    EXPECT_EQ(openToOthers(data), "");
}

TEST_F(BackendFiles, AnotherUserOfTheMachineReadsNoneOfIt)
{
    TALLISK_REQUIRE_OTHER_USER();
    session();
    for (const QString& path : entries(data)) {
        const bool folder = QFileInfo(path).isDir();
        const auto [program, args] = test::asOtherUser(folder ? QStringList{QStringLiteral("ls"), path} : QStringList{QStringLiteral("cat"), path});
        QProcess p;
        p.start(program, args);
        ASSERT_TRUE(p.waitForFinished(30000)) << path.toStdString();
        EXPECT_NE(p.exitCode(), 0) << path.toStdString() << " was read: " << p.readAllStandardOutput().left(200).constData();
    }
}

} // namespace
