#include "services/diagnostics/diagnostic_export.h"

#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "utils/error.h"
#include "utils/time.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr const char* kExportSession = "0f9e1d2c-3b4a-4c5d-8e7f-a1b2c3d4e5f6";
constexpr const char* kExportOp = "5a6f2c1e-0b7d-4c3a-9e8f-112233445566";
const QByteArray kMcpSecret = "mcp-secret-Zx81-value";

void writeExportFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Runs a program to its end; gives its exit code and fills out.
int runProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    if (out)
        *out = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class DiagnosticExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        appRoot = QDir(tmp.path()).filePath(QStringLiteral("appdata"));
        DiagnosticJournal::Options options;
        options.folder = QDir(tmp.path()).filePath(QStringLiteral("diagnostics"));
        options.nativeCrashFolder = QString();
        options.flushDelayMs = 3600000;
        journal = std::make_unique<DiagnosticJournal>(options);
        runTask(journal->initialize());
        store = std::make_unique<DiagnosticEvidenceStore>(
            [this]() -> std::optional<QString> { return journal->folder(); }, journal->runId(), nullptr, journal.get());
    }

    DiagnosticExportContext context()
    {
        DiagnosticExportContext ctx;
        ctx.appDataRoot = appRoot;
        ctx.userId = QStringLiteral("alice");
        ctx.sessionProjectId = QStringLiteral("p1");
        ctx.sessionIds = {QString::fromLatin1(kExportSession)};
        const QString mcp = QDir(appRoot).filePath(QStringLiteral("user_alice/mcp.json"));
        ctx.registeredRoots = {mcp};
        DiagnosticConfigurationSource source;
        source.id = QStringLiteral("mcp_user");
        source.category = QStringLiteral("mcp");
        source.scope = QStringLiteral("user");
        source.path = mcp;
        ctx.configurationSources = {source};
        // The runtime saw the same server: its secret stands under a secret name there too, and
        // once more in a free text that names no secret.
        ctx.runtime = Json{{"mcp", {{"servers", {{"files", {{"env", {{"API_TOKEN", kMcpSecret.toStdString()}}}}}}}}},
                           {"last_command", "npx server " + kMcpSecret.toStdString()}};
        return ctx;
    }

    void seedAccounts()
    {
        writeExportFile(QDir(appRoot).filePath(QStringLiteral("user_alice/mcp.json")),
                  R"({"mcpServers":{"files":{"command":"npx","args":["-y","server"],"env":{"API_TOKEN":")" + kMcpSecret
                      + R"("}}}})");
        const QByteArray line = R"({"type":"user","uuid":"m1","content":"hello"})"
                                "\n"
                                R"({"type":"assistant","uuid":"m2","content":"see )"
            + kMcpSecret + R"( ok"})" "\n";
        writeExportFile(QDir(appRoot).filePath(QStringLiteral("user_alice/projects/p1/sessions/%1.jsonl").arg(kExportSession)), line);
        // Another person's account on the same machine, with a conversation of the same id.
        writeExportFile(QDir(appRoot).filePath(QStringLiteral("user_bob/projects/p1/sessions/%1.jsonl").arg(kExportSession)),
                  R"({"type":"user","uuid":"b1","content":"bob's private words"})" "\n");
    }

    QTemporaryDir tmp;
    QString appRoot;
    std::unique_ptr<DiagnosticJournal> journal;
    std::unique_ptr<DiagnosticEvidenceStore> store;
};

} // namespace

TEST_F(DiagnosticExportTest, WritesAZipWhoseManifestMatchesItsEntries)
{
    seedAccounts();
    journal->record(QStringLiteral("tool.result_failure"),
                    Json{{"session_id", kExportSession}, {"user_id", "alice"}, {"outcome", "failure"}, {"tool", "Bash"}});
    store->record(QStringLiteral("request"), Json{{"user_id", "alice"}}, QString::fromLatin1(kExportOp),
                  Json{{"model", "m"}, {"note", "alice's request"}}, QString::fromLatin1(kExportSession));
    store->record(QStringLiteral("request"), Json{{"user_id", "bob"}}, QString::fromLatin1(kExportOp),
                  Json{{"model", "m"}, {"note", "bob's request"}}, QString::fromLatin1(kExportSession));

    const QString target = QDir(tmp.path()).filePath(QStringLiteral("out/diagnostics_test.zip"));
    QDir().mkpath(QFileInfo(target).path());
    EXPECT_EQ(runTask(DiagnosticExport::saveZip(target, context(), false, journal.get(), store.get()), 30000), target);

    // Python's zipfile reads every entry; sha256sum of each extracted entry agrees with the
    // manifest, which lists every entry but itself.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    ASSERT_FALSE(python.isEmpty());
    ASSERT_FALSE(unzip.isEmpty());
    const QString extracted = QDir(tmp.path()).filePath(QStringLiteral("extracted"));
    const QString script = QDir(tmp.path()).filePath(QStringLiteral("check.py"));
    writeExportFile(script, R"PY(
import hashlib, json, os, subprocess, sys, zipfile
path, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(path) as z:
    assert z.testzip() is None
    names = z.namelist()
    manifest = json.loads(z.read("manifest.json"))
    z.extractall(out)
files = manifest["files"]
assert "manifest.json" not in files, "manifest lists itself"
assert sorted(files) == sorted(n for n in names if n != "manifest.json"), (sorted(files), names)
for name, record in files.items():
    local = os.path.join(out, name)
    assert os.path.getsize(local) == record["bytes"], name
    digest = subprocess.check_output(["sha256sum", local]).split()[0].decode()
    assert digest == record["sha256"], name
    assert hashlib.sha256(open(local, "rb").read()).hexdigest() == digest
print(json.dumps({"names": names, "manifest": manifest}))
)PY");
    QByteArray report;
    ASSERT_EQ(runProgram(python, {script, target, extracted}, &report), 0) << report.toStdString();
    QByteArray unzipOut;
    EXPECT_EQ(runProgram(unzip, {QStringLiteral("-t"), target}, &unzipOut), 0) << unzipOut.toStdString();

    const Json checked = parseJson(report.trimmed().split('\n').last());
    const Json& manifest = checked["manifest"];
    const Json& names = checked["names"];
    EXPECT_EQ(names[0].get<std::string>().rfind("logs/", 0), 0u);
    EXPECT_EQ(manifest["max_zip_bytes"], 100663296);
    EXPECT_EQ(manifest["privacy"]["automatic_upload"], false);
    const Json& excluded = manifest["excluded"];
    for (const char* gone : {"settings", "chat_content", "prompts"})
        EXPECT_EQ(std::count(excluded.begin(), excluded.end(), Json(gone)), 0) << gone;
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), Json("native_crash_dumps_without_explicit_consent")), 1);

    // The secret of mcp.json is gone from every entry, and stands redacted where it was.
    QByteArray everything;
    for (const Json& name : names) {
        QFile f(QDir(extracted).filePath(QString::fromStdString(name.get<std::string>())));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_FALSE(bytes.contains(kMcpSecret)) << name;
        everything += bytes;
    }
    QFile config(QDir(extracted).filePath(QStringLiteral("configuration/snapshot.json")));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const Json snapshot = parseJson(config.readAll());
    EXPECT_EQ(snapshot["sources"][0]["content"]["mcpServers"]["files"]["env"]["API_TOKEN"], "[REDACTED]");
    EXPECT_EQ(snapshot["runtime"]["last_command"], "npx server [REDACTED]");

    // Only the chosen account's conversation and evidence leave the machine.
    EXPECT_FALSE(everything.contains("bob's private words"));
    EXPECT_FALSE(everything.contains("bob's request"));
    EXPECT_TRUE(everything.contains("alice's request"));
    const QString transcript = QStringLiteral("conversations/p1/%1.jsonl").arg(kExportSession);
    EXPECT_NE(std::find(names.begin(), names.end(), Json(transcript.toStdString())), names.end());
    const Json& sections = manifest["context_evidence"]["sections"];
    EXPECT_EQ(sections["conversations"]["per_account"].size(), 1u);
    EXPECT_EQ(sections["conversations"]["per_account"][0]["user_id"], "alice");
    const Json& omissions = sections["model_requests"]["per_account"][0]["model_requests"]["omissions"];
    bool otherUser = false;
    for (const Json& o : omissions)
        otherUser = otherUser || o["reason"] == "other_user_evidence_excluded";
    EXPECT_TRUE(otherUser) << omissions.dump();
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));
    for (const QString& name : QDir(QFileInfo(target).path()).entryList(QDir::Files))
        EXPECT_FALSE(name.endsWith(QLatin1String(".tmp"))) << name.toStdString();
}

// A distinct canary wherever a user keeps a secret, repeated where the app writes free text: the
// journal's messages (before the configuration's secrets are known), the summary built from
// them and a transcript of every credential shape. None may reach any entry.
TEST_F(DiagnosticExportTest, NoCanaryReachesAnyEntry)
{
    const QByteArray header = "canary-mcp-header-Q1w2";
    const QByteArray custom = "canary-mcp-xauth-E3r4";
    const QByteArray env = "canary-mcp-env-T5y6";
    const QByteArray plugin = "canary-plugin-option-U7i8";
    writeExportFile(QDir(appRoot).filePath(QStringLiteral("user_alice/mcp.json")),
                    R"({"mcpServers":{"remote":{"type":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer )" + header
                        + R"(","X-Auth":")" + custom + R"("}},"local":{"command":"npx","env":{"DB_PASSWORD":")" + env + R"("}}}})");
    // One canary per credential shape of a transcript line.
    QList<QByteArray> shapes = {
        "aws_secret_access_key = CANARY-S01",
        "output: DB_PASS=CANARY-S02",
        "PGPASSWORD=CANARY-S03 psql",
        "SSH_PASSPHRASE=CANARY-S04",
        R"("passphrase": "CANARY-S05")",
        "//registry.npmjs.org/:_authToken=CANARY-S06",
        "curl -u admin:CANARY-S07 https://h.example",
        "sshpass -p CANARY-S08 ssh host",
        "mysql -u root -pCANARY-S09 db",
        "docker login -u me -p CANARY-S10 registry.example",
        "redis-cli -h r -a CANARY-S11 ping",
        R"(curl -s -H "Authorization: Token CANARY-S12" https://h.example)",
        "Cookie: a=1; csrftoken=CANARY-S13",
        R"("X-Custom-Auth": "CANARY-S14")",
        "token xoxb-1234-CANARY-S15",
        "key sk_live_CANARYS16abcdef",
        "key glpat-CANARY-S17-abcdefgh",
        "https://hooks.slack.com/services/T000/B000/CANARYS18",
    };
    QByteArray transcript;
    int n = 0;
    for (const QByteArray& shape : shapes)
        transcript += toJsonBytes(Json{{"type", "assistant"}, {"uuid", "s" + std::to_string(++n)}, {"content", shape.toStdString()}}) + "\n";
    for (const QByteArray& secret : {header, custom, env, plugin})
        transcript += toJsonBytes(Json{{"type", "user"}, {"uuid", "c" + secret.toStdString()}, {"content", "it said " + secret.toStdString()}}) + "\n";
    writeExportFile(QDir(appRoot).filePath(QStringLiteral("user_alice/projects/p1/sessions/%1.jsonl").arg(kExportSession)), transcript);

    for (const QByteArray& secret : {header, custom, env, plugin})
        journal->record(QStringLiteral("tool.result_failure"),
                        Json{{"session_id", kExportSession}, {"user_id", "alice"}, {"outcome", "failure"}, {"detail", "server said " + secret.toStdString()}},
                        std::make_exception_ptr(Error(ErrorKind::generic, QStringLiteral("call failed with ") + QString::fromLatin1(secret))));
    runTask(journal->flush());

    DiagnosticExportContext ctx = context();
    ctx.knownSecrets = {QString::fromLatin1(plugin)};
    const QString target = QDir(tmp.path()).filePath(QStringLiteral("canary.zip"));
    runTask(DiagnosticExport::saveZip(target, ctx, false, journal.get(), store.get()), 30000);

    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    ASSERT_FALSE(unzip.isEmpty());
    QByteArray listing;
    ASSERT_EQ(runProgram(unzip, {QStringLiteral("-Z1"), target}, &listing), 0);
    bool sawJournal = false;
    bool sawSummary = false;
    bool redactedInJournal = false;
    for (const QByteArray& name : listing.trimmed().split('\n')) {
        QByteArray bytes;
        ASSERT_EQ(runProgram(unzip, {QStringLiteral("-p"), target, QString::fromUtf8(name)}, &bytes), 0);
        sawJournal = sawJournal || name.startsWith("logs/");
        sawSummary = sawSummary || name == "summary.json";
        for (const QByteArray& secret : {header, custom, env, plugin, QByteArray("CANARY")})
            EXPECT_FALSE(bytes.contains(secret)) << name.constData() << " holds " << secret.constData();
        if (name.startsWith("logs/"))
            redactedInJournal = redactedInJournal || bytes.contains("server said [REDACTED]");
    }
    EXPECT_TRUE(sawJournal);
    EXPECT_TRUE(redactedInJournal);
    EXPECT_TRUE(sawSummary);
}

TEST_F(DiagnosticExportTest, RefusesBadTargetsBeforeCollecting)
{
    const struct {
        QString path;
        const char* message;
    } cases[] = {
        {QDir(tmp.path()).filePath(QStringLiteral("a.zip.txt")), "Diagnostic export must use a .zip filename"},
        {QDir(journal->folder()).filePath(QStringLiteral("inside.zip")), "Choose a location outside the diagnostic directory"},
        {journal->folder() + QStringLiteral("/../diagnostics/x/../in.ZIP"), "Choose a location outside the diagnostic directory"},
    };
    for (const auto& c : cases) {
        const auto failure = test::failureOf<Error>(DiagnosticExport::saveZip(c.path, context(), false, journal.get(), store.get()));
        ASSERT_TRUE(failure) << c.path.toStdString();
        EXPECT_EQ(failure->message(), QString::fromLatin1(c.message));
        EXPECT_FALSE(QFileInfo::exists(c.path));
    }
    // Capitals are still a zip.
    const QString upper = QDir(tmp.path()).filePath(QStringLiteral("UPPER.ZIP"));
    EXPECT_EQ(runTask(DiagnosticExport::saveZip(upper, context(), false, journal.get(), store.get()), 30000), upper);
}

TEST_F(DiagnosticExportTest, WithoutAnAccountBothSectionsSayWhy)
{
    DiagnosticExportContext ctx = context();
    ctx.appDataRoot.reset();
    const QString target = QDir(tmp.path()).filePath(QStringLiteral("noroot.zip"));
    runTask(DiagnosticExport::saveZip(target, ctx, false, journal.get(), store.get()), 30000);
    QByteArray listing;
    ASSERT_EQ(runProgram(QStringLiteral("unzip"), {QStringLiteral("-p"), target, QStringLiteral("manifest.json")}, &listing), 0);
    const Json manifest = parseJson(listing);
    for (const char* section : {"conversations", "model_requests"}) {
        EXPECT_EQ(manifest["context_evidence"]["sections"][section]["status"], "user_context_unavailable");
        EXPECT_EQ(manifest["context_evidence"]["sections"][section]["reason"], "app_data_root_unavailable");
    }
    EXPECT_EQ(manifest["complete"], false);
    const Json& omissions = manifest["omissions"];
    EXPECT_NE(std::find(omissions.begin(), omissions.end(), Json("conversations:user_context_unavailable")), omissions.end());
}

TEST(DiagnosticExportParts, MergeMovesCollisionsAndReportsWhatItDrops)
{
    DiagnosticArchiveMap shared;
    shared.set(QStringLiteral("conversations/p/s.jsonl"), "first");
    DiagnosticArchiveMap second;
    second.set(QStringLiteral("conversations/p/s.jsonl"), "second");
    EXPECT_TRUE(DiagnosticExport::mergeFiles(shared, second, QStringLiteral("account-id-long")).isEmpty());
    EXPECT_EQ(shared.value(QStringLiteral("account-/conversations/p/s.jsonl")), "second");
    DiagnosticArchiveMap third;
    third.set(QStringLiteral("conversations/p/s.jsonl"), "third");
    EXPECT_EQ(DiagnosticExport::mergeFiles(shared, third, QStringLiteral("account-id-other")),
              QStringList{QStringLiteral("account-/conversations/p/s.jsonl")});
    EXPECT_EQ(shared.value(QStringLiteral("account-/conversations/p/s.jsonl")), "second");
}

TEST(DiagnosticExportParts, EncodeRefusesAnArchiveOverTheLimit)
{
    DiagnosticArchiveMap archive;
    archive.set(QStringLiteral("manifest.json"), "{}");
    archive.set(QStringLiteral("big.bin"), QByteArray(DiagnosticExport::maxZipBytes - 1, 'a'));
    try {
        DiagnosticExport::encodeZip(archive);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Diagnostic archive exceeds the size limit"));
    }
}

TEST(DiagnosticExportParts, ContextEventsAndSessionsOfAnAccount)
{
    DiagnosticArchiveMap archive;
    const QByteArray lines = R"({"event":"tool.result_failure","fields":{"session_id":"s1","user_id":"alice"}})" "\n"
                             R"({"event":"turn.end","fields":{"session_id":"s2","outcome":"success"}})" "\n"
                             R"({"event":"turn.end","fields":{"session_id":"s3","outcome":"failure"}})" "\n"
                             R"({"event":"x","error":{"type":"E"},"fields":{"session_id":"s4","user_id":"bob"}})" "\n";
    archive.set(QStringLiteral("logs/events_a_000000.jsonl"), lines);
    archive.set(QStringLiteral("summary.json"), lines);
    const std::vector<Json> events = DiagnosticExport::contextEvents(archive);
    ASSERT_EQ(events.size(), 3u);
    const QSet<QString> alice = DiagnosticExport::sessionIdsForUser(events, QStringLiteral("alice"), true);
    EXPECT_EQ(alice, (QSet<QString>{QStringLiteral("s1"), QStringLiteral("s3")}));
    EXPECT_EQ(DiagnosticExport::sessionIdsForUser(events, QStringLiteral("carol"), false), QSet<QString>());
}
