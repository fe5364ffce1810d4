/*
 * Exercises the source catalogue, the ranking, the speed probe and the pinned-file download, for
 * the most part against a loopback HTTP server whose routes script good and bad answers. Ranking
 * and catalogue are pure and get hand-made values; probes and downloads are tasks that runTask
 * drives to their end, with a failure turned into text for comparison. Two tests go through
 * WorkEnvironmentManager, which has to be initialized and have a deployment begun before
 * downloadPinned is called. Many expected messages are Chinese interface text, so the tests that
 * compare them hold that language for their whole body.
 */
#include "services/work_environment/work_environment_sources.h"
#include "utils/shown_failure.h"
#include "tests/support/interface_language.h"

#include "services/work_environment/work_environment_manager.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::BodyPiece;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {
// The id is repeated in both addresses, so src("a") has url "u/a" and probeUrl "p/a". Neither is a
// real address: these sources are only ranked and summarised, not fetched.
WorkEnvironmentSource src(const char* id, bool official = false)
{
    return {QString::fromLatin1(id), QStringLiteral("u/") + id, QStringLiteral("p/") + id, official};
}

QString sourcesSha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QStringList ids(const QList<WorkEnvironmentSource>& sources)
{
    QStringList out;
    for (const auto& s : sources)
        out << s.id;
    return out;
}

// Turns the outcome of a task into a comparable value: the failure's text, or nullopt on success,
// where the result itself is dropped. ShownError is caught first so that its text is translated
// here, in the language the test has set, instead of being read from what().
template <typename T>
std::optional<QString> sourcesFailure(Task<T> task)
{
    try {
        runTask(std::move(task), 20000);
    } catch (const ShownError& e) {
        return e.text().translated();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}
} // namespace

TEST(WorkEnvironmentSources, RankingPrefersTheOfficialSourceWithinTwoHundredMilliseconds)
{
    // Kept in a named local so that it lives past the last comparison; the summary at the end
    // contains translated words.
    const auto chinese = test::chineseUntilDone();
    struct Case {
        const char* name;
        QList<SourceProbeResult> results;
        QStringList order;
    };
    // Times are in microseconds. 300000 against 150000 is 150 ms behind, inside the 200 ms grace,
    // so the official source leads; 400000 is 250 ms behind, so it comes second. Where nothing is
    // reachable, the times 5, 1 and 9 must not count and the input order stays.
    const std::vector<Case> cases = {
        {"official close behind", {{src("official", true), 300000, true}, {src("mirror"), 150000, true}, {src("other"), 0, false}},
         {"official", "mirror", "other"}},
        {"official too slow", {{src("official", true), 400000, true}, {src("mirror"), 150000, true}, {src("a"), 0, false}, {src("b"), 0, false}},
         {"mirror", "official", "a", "b"}},
        {"all unreachable", {{src("a", true), 5, false}, {src("b"), 1, false}, {src("c"), 9, false}}, {"a", "b", "c"}},
        {"fastest first", {{src("a"), 900000, true}, {src("b"), 100000, true}, {src("c"), 500000, true}}, {"b", "c", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(rankWorkEnvironmentSources(c.results)), c.order);
    }
    // 843999 µs is shown as 843ms: the rest is cut off, not rounded up. An unreachable source
    // shows no time, even though its result carries one.
    EXPECT_EQ(workEnvironmentProbeSummary({{src("conda-official", true), 843999, true}, {src("conda-ustc"), 1, false}}),
              QStringLiteral("conda-official 843ms，conda-ustc 不可用"));
}

TEST(WorkEnvironmentSources, CatalogueFollowsTheConfiguredHosts)
{
    // Only four hosts are set. Mirror A, both npm hosts, the separate package index mirror and the
    // office host stay empty, and the counts below follow from that: two conda sources, two
    // package index sources and one office source.
    WorkEnvironmentSourceSettings settings;
    settings.condaHost = QStringLiteral("conda.test");
    settings.mirrorHostB = QStringLiteral("b.test");
    settings.pypiHost = QStringLiteral("pypi.test");
    settings.mirrorHostC = QStringLiteral("c.test");
    settings.micromambaDigests[QStringLiteral("win-64")] = QStringLiteral("ab");
    const WorkEnvironmentCatalogue c = WorkEnvironmentCatalogue::fromSettings(settings, QStringLiteral("win-64"));
    const QList<WorkEnvironmentSource> conda = c.sources.at(WorkEnvironmentSourceKind::conda);
    ASSERT_EQ(conda.size(), 2); // mirror A has no host
    EXPECT_EQ(conda[0], (WorkEnvironmentSource{"conda-official", "https://conda.test/conda-forge",
                                               "https://conda.test/conda-forge/noarch/repodata.json.zst", true}));
    // The id belongs to the mirror's slot, not to its host name: whatever is configured as mirror
    // B appears as "conda-ustc". Its channel also lies under a longer path than the official one.
    EXPECT_EQ(conda[1].id, QStringLiteral("conda-ustc"));
    EXPECT_EQ(conda[1].url, QStringLiteral("https://b.test/anaconda/cloud/conda-forge"));
    const QList<WorkEnvironmentSource> pypi = c.sources.at(WorkEnvironmentSourceKind::pypi);
    ASSERT_EQ(pypi.size(), 2);
    EXPECT_EQ(pypi[1], (WorkEnvironmentSource{"pypi-aliyun", "https://c.test/pypi/simple", "https://c.test/pypi/simple/pip/", false}));
    // A kind without any host has no entry at all, not an empty list, so at() would throw for it.
    EXPECT_FALSE(c.sources.count(WorkEnvironmentSourceKind::npm));
    EXPECT_EQ(c.micromamba.fileName, QStringLiteral("micromamba-2.3.3-win-64.tar.bz2"));
    EXPECT_EQ(c.micromamba.sha256, QStringLiteral("ab"));
    ASSERT_EQ(c.micromamba.sources.size(), 2);
    EXPECT_EQ(c.micromamba.sources[1].id, QStringLiteral("micromamba-ustc"));
    EXPECT_EQ(c.micromamba.sources[0].url, QStringLiteral("https://conda.test/conda-forge/win-64/micromamba-2.3.3-0.tar.bz2"));
    // A pinned file is probed at its own address, so the measured speed is that of the file to be
    // fetched.
    EXPECT_EQ(c.micromamba.sources[0].probeUrl, c.micromamba.sources[0].url);
    // Mirrors A and B can both serve the office suite, but with A and the official host empty only
    // B is left.
    ASSERT_EQ(c.libreOffice.sources.size(), 1);
    EXPECT_EQ(c.libreOffice.sources[0].url,
              QStringLiteral("https://b.test/tdf/libreoffice/stable/26.2.6/win/x86_64/LibreOffice_26.2.6_Win_x86-64.msi"));
    // No digest for the platform: nothing to install from.
    EXPECT_TRUE(WorkEnvironmentCatalogue::fromSettings(settings, QStringLiteral("osx-64")).micromamba.sha256.isEmpty());
}

TEST(WorkEnvironmentSources, ProbesMeasureEverySourceAndCancelOneThatHangs)
{
    LoopbackHttpServer server;
    // 200000 bytes are more than the default enoughBytes of 131072, so this probe has what it
    // needs before the body ends.
    server.route(QStringLiteral("GET"), QStringLiteral("/full"), HttpReply::text(206, QByteArray(200000, 'x')));
    // A success status is not enough for a source to count as reachable; some bytes have to arrive
    // too.
    server.route(QStringLiteral("GET"), QStringLiteral("/empty"), HttpReply::text(200, QByteArray()));
    server.route(QStringLiteral("GET"), QStringLiteral("/missing"), HttpReply::text(404, "no"));
    HttpReply hang = HttpReply::text(200, "late");
    // Nothing in this test opens the gate "never", so no header arrives and the probe runs into
    // headMs.
    hang.headerGate = QStringLiteral("never");
    server.route(QStringLiteral("GET"), QStringLiteral("/hang"), hang);
    const auto at = [&](const char* id, const char* path) {
        const QString url = server.url(QString::fromLatin1(path)).toString();
        return WorkEnvironmentSource{QString::fromLatin1(id), url, url, false};
    };
    WorkEnvironmentHttpClient client;
    // The fifth source has an address that cannot be fetched. It must still yield a result in its
    // place instead of making the whole probe throw.
    const QList<SourceProbeResult> results = runTask(probeWorkEnvironmentSources(
        client, {at("full", "/full"), at("empty", "/empty"), at("missing", "/missing"), at("hang", "/hang"), {"bad", "x", "::nonsense", false}},
        {.headMs = 400, .chunkMs = 400}));
    ASSERT_EQ(results.size(), 5);
    EXPECT_EQ(ids({results[0].source, results[1].source, results[2].source, results[3].source, results[4].source}),
              (QStringList{"full", "empty", "missing", "hang", "bad"}));
    EXPECT_TRUE(results[0].ok);
    EXPECT_GT(results[0].elapsedUs, 0);
    EXPECT_FALSE(results[1].ok) << "an empty body";
    EXPECT_FALSE(results[2].ok);
    EXPECT_FALSE(results[3].ok);
    // The limit is 400 ms; asking for only 300000 µs leaves 100 ms of slack for coarse timers.
    EXPECT_GE(results[3].elapsedUs, 300000) << "it waited for its limit";
    EXPECT_FALSE(results[4].ok);
    // The end of a Range is inclusive, so the 131072 bytes of enoughBytes are asked for as 0 to
    // 131071.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Range"), QByteArray("bytes=0-131071"));
    // The probe that ran out of time gave up its connection instead of leaving it waiting.
    int hangConnection = -1;
    // -1 stays if the request never reached the server, which the assertion after the loop tells
    // apart from a connection that was closed.
    for (const auto& request : server.requests())
        if (request.path == QLatin1String("/hang"))
            hangConnection = request.connection;
    ASSERT_GE(hangConnection, 0);
    // The server may notice the abort only after the probe has returned, so this waits instead of
    // looking once. The client is still alive here, so its destruction cannot be what closed the
    // connection.
    EXPECT_TRUE(waitUntil([&] { return !server.connectionOpen(hangConnection); }));
}

TEST(WorkEnvironmentSources, PinnedDownloadsAreVerifiedBeforeTheyAreKept)
{
    const auto chinese = test::chineseUntilDone();
    const QByteArray good = QByteArray("micromamba archive ") + QByteArray(5000, 'm');
    LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/good"), HttpReply::text(200, good, "application/octet-stream"));
    // One byte more than the good body and otherwise the same, with a normal status: only the
    // digest gives it away.
    server.route(QStringLiteral("GET"), QStringLiteral("/tampered"), HttpReply::text(200, good + "!", "application/octet-stream"));
    server.route(QStringLiteral("GET"), QStringLiteral("/gone"), HttpReply::text(500, "down"));
    HttpReply cut = HttpReply::text(200, good, "application/octet-stream");
    // The body is 5019 bytes (19 of text and 5000 of filling). It is split at 1000 and the
    // connection drops after the first piece, so the transfer starts well and ends short.
    cut.pieces = test::splitAt(good, {1000});
    cut.drop = HttpReply::Drop::MidBody;
    cut.dropAfterPieces = 1;
    server.route(QStringLiteral("GET"), QStringLiteral("/cut"), cut);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("downloads"));
    const auto url = [&](const char* p) { return server.url(QString::fromLatin1(p)).toString(); };
    // Cancelling is signalled by throwing, so an empty function means the download is never
    // cancelled.
    const auto noCancel = [] {};
    WorkEnvironmentHttpClient client;

    struct Case {
        const char* name;
        const char* path;
        QString digest;
        qint64 maxBytes;
        QString failure; // empty: success
        bool partLeft;
    };
    // The order matters: the cases share one folder and file name, and a verified f.bin would
    // answer later calls without a request. The one success therefore comes last. It passes the
    // digest in upper case, so the comparison must not depend on letter case.
    const std::vector<Case> cases = {
        {"wrong digest", "/tampered", sourcesSha(good), 1 << 30, QStringLiteral("下载校验失败：f.bin"), false},
        {"too large", "/good", sourcesSha(good), 100, QStringLiteral("下载文件超过 1 GB：f.bin"), false},
        {"cut midway", "/cut", sourcesSha(good), 1 << 30, QString(), false},
        {"server error", "/gone", sourcesSha(good), 1 << 30, QStringLiteral("HTTP 500: ") + url("/gone"), false},
        {"verified", "/good", sourcesSha(good).toUpper(), 1 << 30, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have left, so the check at the end of the loop speaks
        // for this case alone.
        QFile::remove(QDir(folder).filePath(QStringLiteral("f.bin.part")));
        auto task = downloadWorkEnvironmentFile(client, url(c.path), folder, QStringLiteral("f.bin"), c.digest, noCancel,
                                                {.maxBytes = c.maxBytes});
        // This case must fail although its failure text is empty. The wording of a broken
        // connection is not pinned down, only that there is a failure, and the name is tested
        // first because the empty text would lead into the success branch.
        if (QString(c.name) == QLatin1String("cut midway")) {
            EXPECT_TRUE(sourcesFailure(std::move(task)).has_value());
            EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin"))));
        } else if (c.failure.isEmpty()) {
            EXPECT_EQ(runTask(std::move(task)), QDir(folder).filePath(QStringLiteral("f.bin")));
        } else {
            EXPECT_EQ(sourcesFailure(std::move(task)).value_or(QString()), c.failure);
            EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin"))));
        }
        EXPECT_EQ(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin.part"))), c.partLeft);
    }
    // A verified copy is used again without a request.
    const qsizetype before = server.requests().size();
    // The address is the route that answers 500, so a request would make this call fail; the
    // unchanged request count shows that none was sent.
    EXPECT_EQ(runTask(downloadWorkEnvironmentFile(client, url("/gone"), folder, QStringLiteral("f.bin"), sourcesSha(good), noCancel)),
              QDir(folder).filePath(QStringLiteral("f.bin")));
    EXPECT_EQ(server.requests().size(), before);
}

TEST(WorkEnvironmentSources, APinnedArtifactFallsBackToTheNextSourceAfterAMismatch)
{
    const auto chinese = test::chineseUntilDone();
    // Both bodies are 18 bytes long, so their size cannot tell them apart; the digest has to.
    const QByteArray good("the real installer");
    LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/a/f"), HttpReply::text(200, "a forged installer"));
    server.route(QStringLiteral("GET"), QStringLiteral("/b/f"), HttpReply::text(200, good));
    QTemporaryDir dir;
    WorkEnvironmentManager manager(dir.filePath(QStringLiteral("we")));
    runTask(awaitShared(manager.initialize()));
    manager.beginDeploymentForTests();
    const QString a = server.url(QStringLiteral("/a/f")).toString();
    const QString b = server.url(QStringLiteral("/b/f")).toString();
    // Each address serves as probe target and as download. The forged source passes the probe,
    // which asks only whether bytes come, and is found out when the downloaded file is hashed. No
    // size is given, so it counts as not known.
    PinnedArtifact artifact{QStringLiteral("installer.bin"), sourcesSha(good), {{"first", a, a, true}, {"second", b, b, false}}};
    const QString file = runTask(manager.downloadPinned(artifact));
    EXPECT_EQ(QFile(file).open(QIODevice::ReadOnly) ? QFile(file).size() : -1, good.size());
    EXPECT_TRUE(manager.logLines().join('\n').contains(QStringLiteral("installer.bin 源测速：first ")));
    // The official source is tried first (loopback answers well within its grace), and its
    // forged file is refused.
    EXPECT_TRUE(manager.logLines().contains(QStringLiteral("first 下载失败，尝试下一个：下载校验失败：installer.bin")))
        << manager.logLines().join('\n').toStdString();

    // Every source forged: the whole download fails and names the last failure.
    PinnedArtifact forged{QStringLiteral("other.bin"), sourcesSha(good), {{"first", a, a, true}}};
    // The message is a general prefix followed by the text of the last source's own failure. The
    // new file name keeps the installer.bin verified above from being reused.
    EXPECT_EQ(sourcesFailure(manager.downloadPinned(forged)).value_or(QString()), QStringLiteral("所有下载源均失败：下载校验失败：other.bin"));
    manager.endDeploymentForTests();
}

// A pinned file whose size the build knows is held to it, and its download shows how far it got.
TEST(WorkEnvironmentSources, APinnedArtifactIsHeldToItsSizeAndShowsItsProgress)
{
    const auto chinese = test::chineseUntilDone();
    const QByteArray good(200000, 'i');
    LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/f"), HttpReply::text(200, good));
    QTemporaryDir dir;
    WorkEnvironmentManager manager(dir.filePath(QStringLiteral("we")));
    runTask(awaitShared(manager.initialize()));
    manager.beginDeploymentForTests();
    const QString f = server.url(QStringLiteral("/f")).toString();
    PinnedArtifact fits{QStringLiteral("fits.bin"), sourcesSha(good), {{"only", f, f, true}}, good.size()};
    runTask(manager.downloadPinned(fits));
    // The last progress report stays in the status after the download: 200000 of 200000 bytes is
    // 100%.
    EXPECT_EQ(manager.status(), QStringLiteral("正在下载 fits.bin：100%"));
    // The expected size is 199999 against a body of 200000, so one byte too many is enough to
    // fail. The digest would match, which shows that the size is enforced separately, with a
    // message of its own.
    PinnedArtifact smaller{QStringLiteral("smaller.bin"), sourcesSha(good), {{"only", f, f, true}}, good.size() - 1};
    EXPECT_EQ(sourcesFailure(manager.downloadPinned(smaller)).value_or(QString()), QStringLiteral("所有下载源均失败：下载文件超出预期大小：smaller.bin"));
    // The manager downloads into "downloads" below its own folder; an oversized body must not
    // leave its part file there.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("we/downloads/smaller.bin.part"))));
    manager.endDeploymentForTests();
}

// A source that sends a byte a second, each well inside the gap limit, is still bounded: the
// probe counts it unreachable and the download fails at the total limit, leaving no part file.
// A part file that a killed download left is gone once a download starts in its folder; one
// written a moment ago (another download's) stays.
TEST(WorkEnvironmentSources, ATricklingSourceIsHeldToTheTotalLimit)
{
    const auto chinese = test::chineseUntilDone();
    LoopbackHttpServer server;
    HttpReply trickle;
    // The announced 100000 bytes never come: the 60 pieces hold one byte each, so left alone the
    // transfer would drag on for about a minute.
    trickle.headers = {{"Content-Length", "100000"}};
    for (int i = 0; i < 60; ++i)
        trickle.pieces.append(BodyPiece(QByteArray(1, 'x'), 1000));
    server.route(QStringLiteral("GET"), QStringLiteral("/slow"), trickle);
    const QString url = server.url(QStringLiteral("/slow")).toString();
    WorkEnvironmentHttpClient client;

    QElapsedTimer clock;
    clock.start();
    // The gaps of 1000 ms stay below chunkMs of 1500, and 60 bytes never reach enoughBytes, so
    // only totalMs of 2500 can end this probe.
    const QList<SourceProbeResult> probed =
        runTask(probeWorkEnvironmentSources(client, {{"slow", url, url, false}}, {.headMs = 1500, .chunkMs = 1500, .totalMs = 2500}), 20000);
    ASSERT_EQ(probed.size(), 1);
    EXPECT_FALSE(probed[0].ok);
    // Ten seconds is far above the 2.5 s limit and far below the minute of trickling, so a slow
    // machine passes and a missing limit does not.
    EXPECT_LT(clock.elapsed(), 10000);

    QTemporaryDir dir;
    const QString stale = dir.filePath(QStringLiteral("killed.bin.part"));
    const QString fresh = dir.filePath(QStringLiteral("running.bin.part"));
    // Both files are made alike; the modification time set below is the only difference the
    // cleanup can go by.
    for (const QString& path : {stale, fresh}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("part");
    }
    {
        QFile f(stale);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // setFileTime needs an open file, and the enclosing scope closes it before the download
        // starts. An hour back is far beyond the chunkMs of 1500 ms that the cleanup measures
        // against.
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    clock.restart();
    const std::optional<QString> failed = sourcesFailure(downloadWorkEnvironmentFile(client, url, dir.path(), QStringLiteral("slow.bin"), sourcesSha("x"), [] {},
                                                                                      {.headMs = 1500, .chunkMs = 1500, .totalMs = 2500}));
    // Running out of total time has its own message, which names the address and not the file.
    EXPECT_EQ(failed.value_or(QString()), QStringLiteral("下载用时过长：") + url);
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("slow.bin.part"))));
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(fresh));
}
