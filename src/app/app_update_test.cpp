/*
 * Drives the update service, its coordinator and its dialog against a loopback HTTP server reached
 * through a TLS front, with in-memory preferences, a hand-moved clock and a shell script as
 * launcher. The fixture's SetUp points the process-wide service at these, offer() publishes a
 * version together with its package, and a test then runs a check, download or install and looks
 * at requests, files and stored preferences. Service settings are shared by the whole process, so
 * a test that needs other limits calls configure() again, and TearDown clears them. Startup checks
 * depend on the clock, so it must be moved on before another one will ask the site.
 */
#include "app/app_update.h"
#include "app/app_update_dialog.h"
#include "app/update_site.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_english_words.h"
#include "app/components/test_window.h"
#include "app/state/app_update_notice.h"
#include "platform/preference_store.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "platform/update_launcher.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_front.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/timeout.h"
#include "utils/i18n/i18n.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace tallisk {
namespace {

using test::BodyPiece;
using test::HttpReply;
using test::LoopbackHttpServer;

// Gives the digest as lower-case hex, the form the service's parsed metadata is compared in;
// offer() upper-cases it for the wire.
QString sha(const QByteArray& b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// Replaces what the path held, but makes no folder: the parent must exist. A failed ASSERT leaves
// only this helper, so the calling test runs on, marked as failed.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that is missing or cannot be opened reads as empty, just like an empty one. Waits on the
// pid file rely on this: they poll until the result is no longer empty.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The container and compression a test package is written with. Both tar kinds share one container
// and differ only in the gzip filter laid over it.
enum class PackageFormat { zip, tar, tarGzip };

// Writes the entries as given, names that leave the folder included.
void writeArchive(const QString& path, PackageFormat format, const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    // The deleter frees the writer on the early returns that the ASSERT lines below make, as well
    // as at the normal end.
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    const int formatSet = format == PackageFormat::zip ? archive_write_set_format_zip(a.get())
                                                       : archive_write_set_format_pax_restricted(a.get());
    ASSERT_EQ(formatSet, ARCHIVE_OK);
    // A filter has to be added before the file is opened. Zip and plain tar need none, so they
    // count as set without a call.
    const int filterSet = format == PackageFormat::tarGzip ? archive_write_add_filter_gzip(a.get()) : ARCHIVE_OK;
    ASSERT_EQ(filterSet, ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a.get(), QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const auto& [name, data] : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.constData());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The size goes into the entry's header, so it must be set before the header is written;
        // libarchive accepts no more data for the entry than it names.
        archive_entry_set_size(e.get(), data.size());
        ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << name.toStdString();
        ASSERT_EQ(archive_write_data(a.get(), data.constData(), size_t(data.size())), data.size());
    }
    // Closing writes the archive's trailing records, and a failure there would go unseen if it
    // were left to the deleter, whose result nobody reads.
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Lists files, hidden ones included, as paths relative to the folder; folders themselves do not
// appear, so an empty subfolder leaves no trace in the result.
QStringList filesBelow(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, so the names are sorted to let callers compare against a
    // fixed list.
    names.sort();
    return names;
}

// Gone, or ended and waiting for its parent to collect it.
bool processEnded(qint64 pid)
{
    // Linux keeps the state of each process here. A file that cannot be opened means that the
    // process is gone and already collected.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QByteArray stat = f.readAll();
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // state letter is found from the last one. In "812 (sleep) Z 1" that is at index 10, and two
    // further, at 12, stands Z, an ended process not yet collected.
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

// Runs a manual check as a detached task and hands the result out through pointers, which must
// stay valid until it ends. The flag is set last, so whoever sees it true can read the result; if
// the check throws, it stays false.
Task<void> checkInto(AppUpdateCoordinator* coordinator, std::optional<AppUpdateInfo>* found, bool* done)
{
    Task<std::optional<AppUpdateInfo>> checking = coordinator->check();
    *found = co_await std::move(checking);
    *done = true;
}

// Opens the dialog wired to the coordinator and sets the flag once the dialog's task has ended,
// which is how a test learns that it closed. The coordinator, the window and the flag must outlive
// this task.
Task<void> showThenMark(QWidget* window, AppUpdateInfo info, AppUpdateCoordinator* coordinator, bool* closed)
{
    // The two callbacks are the dialog's only link to the coordinator here: one drops the notice,
    // the other marks an update as running, which makes isBusy() true for as long as it lasts.
    std::function<void()> onClear = [coordinator] { coordinator->clearNotice(); };
    std::function<void(bool)> onUpdating = [coordinator](bool u) { coordinator->setUpdating(u); };
    Task<void> shown = showAppUpdateDialog(window, info, onClear, onUpdating, {.allowIgnore = true});
    co_await std::move(shown);
    *closed = true;
}

// In milliseconds, the unit of the clock and of the stored check time. Tests step by six of these,
// 21'600'000 ms, to make the next startup check due.
constexpr qint64 kHour = 3'600'000;

// A stand-in for the launcher: records its arguments one per NUL, starts a "helper" that
// claims the state file, and prints the helper's id.
const QByteArray kLauncherStandIn = R"SH(out="$RECORD"
: > "$out"
for a in "$@"; do printf '%s\0' "$a" >> "$out"; done
state=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-StateFile" ]; then state="$a"; fi
  prev="$a"
done
sleep 30 </dev/null >/dev/null 2>&1 &
pid=$!
printf '%s' "$pid" > "$state"
printf '%s' "$pid"
)SH";

// Holds everything the service is pointed at. configure() hands over the addresses of the
// preferences and the clock, so the service's settings must be cleared before these members are
// destroyed.
class AppUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(tls.isListening()) << tls.error().toStdString();
        tls.trustForProcess();
        // Every character a command line could split on lies in the folder names.
        work = root.path() + QStringLiteral("/work a\"b&c%d\ne");
        logs = root.path() + QStringLiteral("/logs");
        record = root.path() + QStringLiteral("/args.bin");
        standIn = root.path() + QStringLiteral("/launcher.sh");
        writeFile(standIn, kLauncherStandIn);
        // The script finds its record file through the environment, so the arguments it records
        // are exactly the ones the service passed and nothing of the test's own.
        qputenv("RECORD", record.toLocal8Bit());
        configure();
    }
    void TearDown() override
    {
        for (qint64 pid : helpers)
            ::kill(pid_t(pid), SIGKILL);
        // Drops the service's pointers to the preferences and clock of this fixture, which are
        // about to be destroyed, and leaves the next test without settings from this one.
        AppUpdateService::configure({});
    }
    // Points the service at the fixture's site, folders and launcher; the limits are in
    // milliseconds. A test may call it again midway: the same preferences and clock are used, so a
    // stored check time or pending version carries over. Mind the order, in which the total limit
    // comes last: configure(300, 20000, 3000, 1500) is idle 300, launcher 20000, claim 3000 and
    // total 1500.
    void configure(int idleMs = 30000, int launcherMs = 20000, int claimMs = 3000, int totalMs = 60000)
    {
        // The launcher is the shell with the script's path as its first argument, so what the
        // service adds arrives in the script as "$@". The running version 1.1.5 is what each
        // offered version is measured against, and the process id 4242 only has to turn up again
        // among the recorded arguments.
        AppUpdateService::configure({.preferences = &prefs, .clock = &clock,
                                     .downloadBase = tls.url(QStringLiteral("/downloads")).toString(),
                                     .runningVersion = QStringLiteral("1.1.5"), .workDir = work, .logDir = logs,
                                     .launcher = std::make_shared<ProcessUpdateLauncher>(QStringLiteral("/bin/sh"), QStringList{standIn}),
                                     .appExecutable = QStringLiteral("/opt/tallisk/tallisk"), .appPid = 4242,
                                     .downloadIdleTimeoutMs = idleMs, .downloadTotalTimeoutMs = totalMs, .launcherTimeoutMs = launcherMs,
                                     .helperClaimTimeoutMs = claimMs});
    }
    // Publishes metadata and package together, with a digest and size that match the bytes, and
    // leaves in info what a check is expected to return. Tests that want a bad package replace the
    // package route afterwards and leave the metadata as it is.
    void offer(const QString& version, const QByteArray& package, const QString& name = QStringLiteral("setup.exe"))
    {
        // The digest goes out in upper case on purpose, so that each check that finds this offer
        // also passes through the service's lower-casing.
        info = {version, tls.url(QStringLiteral("/pkg/") + name).toString(), sha(package).toUpper(), package.size()};
        site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"),
                   HttpReply::json(200, QStringLiteral(R"({"version":"%1","url":"%2","sha256":"%3","size":%4})")
                                            .arg(version, info.url, info.sha256)
                                            .arg(package.size())
                                            .toUtf8()));
        site.route(QStringLiteral("GET"), QStringLiteral("/pkg/") + name, HttpReply::text(200, package, "application/octet-stream"));
        // Only after the metadata is built does the expected value turn lower-case, since that is
        // how the service reports it; done earlier, the upper-case form would not reach the wire.
        info.sha256 = info.sha256.toLower();
    }
    // Serves the file's bytes as the package the metadata names.
    void offerFile(const QString& version, const QString& path)
    {
        // The package keeps its file name in the address, so the service sees the real ending,
        // such as ".zip" or ".tar.gz".
        offer(version, readFile(path), QFileInfo(path).fileName());
    }
    // The arguments the stand-in recorded.
    QList<QByteArray> launcherArguments()
    {
        // The script ends each argument with a NUL, so a split leaves one empty piece at the end:
        // "a", NUL, "b", NUL gives "a", "b" and "". With no record file the single empty piece is
        // removed too, and the list is empty, which callers catch by its size.
        QList<QByteArray> args = readFile(record).split('\0');
        args.removeLast();
        return args;
    }
    // Ends the stand-in's helper and its claim, so that the next install may start.
    void releaseHelper()
    {
        // The state file is both the claim that makes the service refuse another install and the
        // only place the pid is read from here, so it is read before it is removed. The process
        // itself goes on sleeping until TearDown kills it.
        const QList<QByteArray> args = launcherArguments();
        // The helper script's launcher path and sixteen arguments after it. The indexes used
        // below, 13 for "-StateFile" and 14 for its value, hold only with this layout.
        ASSERT_EQ(args.size(), 17);
        const QString state = QString::fromUtf8(args[14]);
        helpers << readFile(state).toLongLong();
        QFile::remove(state);
    }
    // Counts requests for exactly this path since the server started. The list is not cleared
    // between steps, so tests take the count before a step and compare the difference.
    int requestsFor(const QString& path)
    {
        int n = 0;
        for (const auto& r : site.requests())
            n += r.path == path;
        return n;
    }

    // Declared first and so destroyed last: the folder, with all that lies in it, outlasts the
    // server and the other members.
    QTemporaryDir root;
    QString work, logs, record, standIn;
    // Must stay above the TLS front, whose initialiser reads this server's port. Requests that
    // come through the front are counted here as well.
    LoopbackHttpServer site;
    // The update site is reached over HTTPS only; the front serves site's routes.
    test::LoopbackTlsFront tls{site.port()};
    // Stands for the settings kept between runs: the last check time, the skipped version, and the
    // pending version with its attempts. A test can set these to start in the middle of a story.
    InMemoryPreferenceStore prefs;
    // Moves only when a test advances it, so hours of waiting between checks cost no time and a
    // bound can be met to the millisecond.
    ManualClock clock{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC)};
    AppUpdateInfo info;
    QList<qint64> helpers;
};

// Seeds the last check time with now, then walks the clock over the six-hour bound. The advances
// add up: at 5 h 59 min nothing is asked, at exactly 6 h the site is asked, and at 7 h, only one
// hour after that check, it is not.
TEST_F(AppUpdateTest, StartupChecksWaitSixHoursAndHonourTheSkippedVersion)
{
    offer(QStringLiteral("1.2.0"), "pkg");
    const qint64 start = clock.nowUtc().toMSecsSinceEpoch();
    prefs.setInt(QStringLiteral("app_update_last_check_ms"), start);
    struct Case {
        qint64 advanceMs;
        bool asks;
    };
    for (const Case c : {Case{6 * kHour - 60'000, false}, Case{60'000, true}, Case{kHour, false}}) {
        clock.advanceMs(c.advanceMs);
        const int before = requestsFor(QStringLiteral("/downloads/latest-windows.json"));
        const std::optional<AppUpdateInfo> found = runTask(AppUpdateService::checkOnStartup());
        // The request count tells a check that was skipped from one that asked and found nothing;
        // the returned value alone would look the same.
        EXPECT_EQ(requestsFor(QStringLiteral("/downloads/latest-windows.json")) - before, c.asks ? 1 : 0);
        EXPECT_EQ(found.has_value(), c.asks);
    }
    // The stored time is that of the check at six hours. The call skipped an hour later has not
    // moved it, or calls that ask nothing could put off the next check again and again.
    EXPECT_EQ(prefs.getInt(QStringLiteral("app_update_last_check_ms")), start + 6 * kHour);
    const auto query = site.requests().last();
    // Tells caches on the way not to answer from a stored copy without asking the site, so a new
    // release is seen.
    EXPECT_EQ(query.header("Cache-Control"), "no-cache");

    // Skipping a version silences only the startup check. With the interval over again, startup
    // finds nothing, while the manual check after it still returns the same 1.2.0.
    AppUpdateService::ignoreVersion(QStringLiteral("1.2.0"));
    clock.advanceMs(6 * kHour);
    EXPECT_FALSE(runTask(AppUpdateService::checkOnStartup()));
    const std::optional<AppUpdateInfo> manual = runTask(AppUpdateService::checkForUpdate());
    ASSERT_TRUE(manual);
    EXPECT_EQ(*manual, info); // the upper-case digest reads lower-case
}

TEST_F(AppUpdateTest, OldOrHostileMetadataOffersNothing)
{
    // Valid brackets nested 50'000 deep: a parser that recursed without a limit could run out of
    // stack on them.
    const QByteArray deep = QByteArray(50'000, '[') + QByteArray(50'000, ']');
    // A well-formed offer of a newer version, made more than 3 MiB long by its padding, so it is
    // the length that sets it apart from an ordinary answer.
    QByteArray huge = R"({"version":"9.0.0","url":"https://x/p.exe","sha256":"ab","size":1,"pad":")";
    huge += QByteArray(3 << 20, 'x') + "\"}";
    // In order: the running version itself, an older one, a newer one without a size, one with a
    // byte that is not UTF-8 and a plain address, and then the deep, the oversized and the
    // unparsable body.
    const QList<QByteArray> bodies{R"({"version":"1.1.5","url":"https://x/p.exe","sha256":"ab","size":1})",
                                   R"({"version":"1.1.4","url":"https://x/p.exe","sha256":"ab","size":1})",
                                   R"({"version":"9.0.0","url":"https://x/p.exe","sha256":"ab"})",
                                   "{\"version\":\"9.0.0\xff\",\"url\":\"http://x/p.exe\",\"sha256\":\"ab\",\"size\":1}",
                                   deep, huge, "not json"};
    for (const QByteArray& body : bodies) {
        site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), HttpReply::json(200, body));
        // A startup check must neither offer nor throw on these. The body is cut to 60 characters
        // because two of them are far too long to print.
        EXPECT_FALSE(runTask(AppUpdateService::checkOnStartup())) << body.left(60).toStdString();
        // Without this step the next startup check would fall inside the six hours, ask nothing,
        // and pass without having read its body.
        clock.advanceMs(6 * kHour);
    }
    // Without a length on the wire the size limit holds as the bytes come.
    HttpReply endless = HttpReply::json(200, huge);
    // Chunked transfer carries no total length, so the limit has to be applied to the bytes
    // counted so far. The cuts at 64 KiB, 1 MiB and 2 MiB make the body arrive in four parts.
    endless.chunked = true;
    endless.pieces = test::splitAt(huge, {64 * 1024, 1 << 20, 2 << 20});
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), endless);
    EXPECT_THROW(runTask(AppUpdateService::checkForUpdate()), AppUpdateFormatError);
    // A manual check of a failed answer reaches the caller with the status.
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), HttpReply::text(503, "down"));
    EXPECT_THROW(runTask(AppUpdateService::checkForUpdate()), NetworkError);
}

// The size is what the download must reach and never pass, and the package comes over HTTPS
// from a site reached over HTTPS: metadata that cannot promise both offers nothing.
TEST_F(AppUpdateTest, AnUpdateWithoutAWholeSizeOrHttpsIsNotOffered)
{
    // Both addresses lead to the same server, one through the TLS front and one directly, so the
    // scheme is what matters between them.
    const QString https = tls.url(QStringLiteral("/pkg/p.exe")).toString();
    const QString plain = site.url(QStringLiteral("/pkg/p.exe")).toString();
    // The size is pasted in as raw JSON text, without quotes of its own, so a case can supply any
    // token: a fraction, an exponent, or a quoted string.
    const auto metadata = [](const QString& url, const char* size) {
        return QStringLiteral(R"({"version":"9.0.0","url":"%1","sha256":"ab","size":%2})").arg(url, QString::fromLatin1(size)).toUtf8();
    };
    struct Case {
        const char* name;
        QByteArray body;
    };
    // Each body differs from the accepted one further down in its size or its address alone.
    // 1099511627776 is 2^40 and is already refused, and 9e15, though whole, lies above it too.
    // 18446744073709551615 is 2^64 - 1, more than a signed 64-bit number holds.
    const std::vector<Case> cases = {
        {"zero", metadata(https, "0")},
        {"negative", metadata(https, "-5")},
        {"fraction", metadata(https, "1.5")},
        {"float past every integer", metadata(https, "1e300")},
        {"whole float", metadata(https, "9e15")},
        {"past the ceiling", metadata(https, "1099511627776")},
        {"past 64 bits", metadata(https, "18446744073709551615")},
        {"text", metadata(https, "\"10\"")},
        {"plain package address", metadata(plain, "10")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), HttpReply::json(200, c.body));
        // The same refusal shows in two ways: a manual check throws, so the user can be told, and
        // a startup check turns it into no offer.
        EXPECT_THROW(runTask(AppUpdateService::checkForUpdate()), AppUpdateFormatError);
        EXPECT_FALSE(runTask(AppUpdateService::checkOnStartup()));
        clock.advanceMs(6 * kHour);
    }
    // The counterpart to the cases: the same metadata with a size of 10 is offered, so the
    // refusals above come from the changed value and not from the rest of the body.
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), HttpReply::json(200, metadata(https, "10")));
    EXPECT_TRUE(runTask(AppUpdateService::checkForUpdate()));

    // A site of plain HTTP, or one that sends the check there, is never asked.
    site.route(QStringLiteral("GET"), QStringLiteral("/plain/latest-windows.json"), HttpReply::json(200, metadata(https, "10")));
    // An HTTPS site that answers with a redirect to the plain address. The check has to stop at
    // the redirect, not after following it.
    HttpReply away = HttpReply::text(302, "");
    away.headers = {{"Location", site.url(QStringLiteral("/plain/latest-windows.json")).toEncoded()}};
    site.route(QStringLiteral("GET"), QStringLiteral("/away/latest-windows.json"), away);
    for (const QUrl& base : {site.url(QStringLiteral("/plain")), tls.url(QStringLiteral("/away"))}) {
        SCOPED_TRACE(base.toString().toStdString());
        // Replaces all settings, not just the base, so the preferences, clock, folders and
        // launcher have to be named again.
        AppUpdateService::configure({.preferences = &prefs, .clock = &clock, .downloadBase = base.toString(),
                                     .runningVersion = QStringLiteral("1.1.5"), .workDir = work, .logDir = logs,
                                     .launcher = std::make_shared<ProcessUpdateLauncher>(QStringLiteral("/bin/sh"), QStringList{standIn})});
        EXPECT_THROW(runTask(AppUpdateService::checkForUpdate()), AppUpdateFormatError);
    }
    // The plain path is served and would give a valid offer, so zero requests shows that neither
    // the plain base nor the redirect was followed.
    EXPECT_EQ(requestsFor(QStringLiteral("/plain/latest-windows.json")), 0);

    // The offer is a Windows installer: a system that cannot run it is not offered it.
    AppUpdateService::configure({.preferences = &prefs, .clock = &clock, .downloadBase = tls.url(QStringLiteral("/downloads")).toString(),
                                 .runningVersion = QStringLiteral("1.1.5"), .workDir = work, .logDir = logs});
    // The settings just made name no launcher. The count taken here shows that the service gives
    // up before asking the site, and the clock step below rules out the six-hour wait as the
    // reason for a silent startup.
    const int asked = requestsFor(QStringLiteral("/downloads/latest-windows.json"));
    EXPECT_THROW(runTask(AppUpdateService::checkForUpdate()), AppUpdateStateError);
    clock.advanceMs(6 * kHour);
    EXPECT_FALSE(runTask(AppUpdateService::checkOnStartup()));
    EXPECT_EQ(requestsFor(QStringLiteral("/downloads/latest-windows.json")), asked);
}

// A body that differs from the size, or never ends, stops the download with nothing left;
// progress runs against the size the metadata named.
// The setting names a host only: whatever it holds, the site stays HTTPS under "/downloads".
TEST(UpdateSite, TheSettingNamesAHostAndTheSiteIsAlwaysHttps)
{
    // An accepted setting is trimmed and keeps its port, as the entry with 8443 shows. One that
    // brings a scheme, path, user part, query, fragment, inner space, backslash or a port that is
    // no number gives an empty base, which means no site; it is not cut down to a usable host.
    const struct {
        const char* host;
        const char* base;
    } cases[] = {
        {"", ""},
        {"  ", ""},
        {"updates.example.org", "https://updates.example.org/downloads"},
        {" updates.example.org:8443 ", "https://updates.example.org:8443/downloads"},
        {"http://updates.example.org", ""},
        {"updates.example.org/other", ""},
        {"evil.example@updates.example.org", ""},
        {"updates.example.org?x=1", ""},
        {"updates.example.org#x", ""},
        {"updates example.org", ""},
        {"updates.example.org\\x", ""},
        {"updates.example.org:notaport", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updateDownloadBaseFor(QString::fromUtf8(c.host)), QString::fromUtf8(c.base)) << c.host;
    // A default build names no site, so nothing is offered.
    EXPECT_TRUE(updateDownloadBase().isEmpty());
}

// Keeps the metadata fixed at 8192 bytes and changes only what the package route sends, so the
// size from the metadata is the measure in each case.
TEST_F(AppUpdateTest, ADownloadStopsAtItsSizeAndLeavesNoFile)
{
    const QByteArray package(8192, 'p');
    offer(QStringLiteral("1.2.0"), package);
    const QByteArray endlessBody(4 << 20, 'p');
    HttpReply endless = HttpReply::text(200, endlessBody, "application/octet-stream");
    endless.chunked = true;
    endless.pieces = test::splitAt(endlessBody, {4096, 65536, 1 << 20, 2 << 20, 3 << 20});
    // Complete as an HTTP answer, but with 4096 bytes where the metadata names 8192, so only the
    // comparison with the metadata can tell that it is short.
    HttpReply shortBody = HttpReply::text(200, package.left(4096), "application/octet-stream");
    HttpReply longBody = HttpReply::text(200, package + package, "application/octet-stream");
    longBody.chunked = true;
    // The doubled package is 16384 bytes, cut into four pieces of 4096. The second piece reaches
    // the named size exactly and the third passes it.
    longBody.pieces = test::splitAt(package + package, {4096, 8192, 12288});
    struct Case {
        const char* name;
        HttpReply reply;
    };
    for (const Case& c : {Case{"endless", endless}, Case{"smaller than the size", shortBody}, Case{"larger, no length", longBody}}) {
        SCOPED_TRACE(c.name);
        site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), c.reply);
        QList<double> progress;
        EXPECT_THROW(runTask(AppUpdateService::download(info, [&](double p) { progress << p; })), AppUpdateFormatError);
        EXPECT_FALSE(QFile::exists(work + QStringLiteral("/setup.exe")));
        // Looks at the whole work folder and not just the final name, so a partial file left under
        // another name is caught as well.
        EXPECT_TRUE(QDir(work).entryList(QDir::Files).isEmpty()) << QDir(work).entryList(QDir::Files).join(' ').toStdString();
        for (double p : progress)
            EXPECT_LE(p, 1.0);
    }
    // Whatever size a caller hands in, a download has its ceiling.
    for (const qint64 size : {qint64(0), qint64(-1), qint64(1) << 40}) {
        // Hands the size straight to the download, past the metadata check that would have refused
        // it. 1 << 40 is the ceiling value that the metadata test refuses too.
        AppUpdateInfo odd = info;
        odd.size = size;
        site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), endless);
        EXPECT_THROW(runTask(AppUpdateService::download(odd, [](double) {})), AppUpdateFormatError) << size;
        EXPECT_FALSE(QFile::exists(work + QStringLiteral("/setup.exe")));
    }
    // Progress is the share of the named size.
    HttpReply halves = HttpReply::text(200, package, "application/octet-stream");
    halves.chunked = true;
    // The second half waits at a named gate until the test releases it, so the download rests at
    // 4096 of 8192 bytes, a progress of 0.5, for as long as the test needs to look.
    halves.pieces = {BodyPiece(package.left(4096)), BodyPiece(package.mid(4096), 0, QStringLiteral("second half"))};
    site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), halves);
    QList<double> progress;
    bool done = false;
    // The captures live in this closure and not in the running coroutine, so the closure must stay
    // in scope until the download is done; the wait for the flag below sees to that.
    auto downloading = [&]() -> Task<void> {
        const auto onProgress = [&](double p) { progress << p; };
        co_await AppUpdateService::download(info, onProgress);
        done = true;
    };
    spawnDetached(downloading(), "download");
    ASSERT_TRUE(waitUntil([&] { return !progress.isEmpty() && progress.last() >= 0.5; }));
    EXPECT_DOUBLE_EQ(progress.last(), 0.5);
    // Only now can the remaining 4096 bytes come and progress reach 1.0. Left out, the wait that
    // follows would not end in success.
    site.release(QStringLiteral("second half"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
}

TEST_F(AppUpdateTest, PackageNamesThatLeaveTheWorkFolderAreRefused)
{
    // The last part of each address, once decoded, is no usable file name: "%2E%2E" is "..", one
    // is empty, and "%5C" is a backslash, which Windows reads as a folder separator, so the last
    // would climb two folders.
    for (const QString& url : {QStringLiteral("http://127.0.0.1:1/pkg/.."), QStringLiteral("http://127.0.0.1:1/pkg/%2E%2E"),
                               QStringLiteral("http://127.0.0.1:1/"), QStringLiteral("http://127.0.0.1:1/a/..%5C..%5Cevil.exe")}) {
        EXPECT_THROW(runTask(AppUpdateService::download({QStringLiteral("2.0.0"), url, QStringLiteral("ab"), 1}, [](double) {})),
                     AppUpdateFormatError)
            << url.toStdString();
    }
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/evil.exe")));
}

// Follows one package through its life in the work folder: downloaded over the leftovers of
// earlier runs, reused without a request, then replaced by bad bytes and removed.
TEST_F(AppUpdateTest, DownloadReportsProgressVerifiesAndReusesAVerifiedPackage)
{
    const QByteArray package(4096, 'p');
    offer(QStringLiteral("1.2.0"), package);
    // No length on the wire: the metadata's size is the total.
    HttpReply chunked = HttpReply::text(200, package, "application/octet-stream");
    chunked.chunked = true;
    chunked.pieces = test::splitAt(package, {1024, 2048});
    site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), chunked);
    // What a download killed midway left, of this package or another, goes when the next starts;
    // the package's own name appears only once it is whole and verified.
    AppUpdateService::workDir();
    // The call above makes the work folder, which writeFile() would not. One leftover carries this
    // package's name and one another version's, and both must be gone after the download.
    writeFile(work + QStringLiteral("/setup.exe.part"), "killed midway");
    writeFile(work + QStringLiteral("/setup-1.1.9.exe.part"), "killed midway");
    QList<double> progress;
    bool namedEarly = false;
    // Looks for the final name at each progress report, the last one at 1.0 included, so the file
    // may take its name only after all the bytes have been reported.
    const QString file = runTask(AppUpdateService::download(info, [&](double p) {
        progress << p;
        namedEarly = namedEarly || QFile::exists(work + QStringLiteral("/setup.exe"));
    }));
    EXPECT_EQ(readFile(file), package);
    EXPECT_FALSE(namedEarly);
    EXPECT_EQ(QDir(work).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    progress.clear();
    const int before = requestsFor(QStringLiteral("/pkg/setup.exe"));
    // The file on disk has the right digest, so the same path comes back with a single report of
    // 1.0 and the request count stays as it was.
    EXPECT_EQ(runTask(AppUpdateService::download(info, [&](double p) { progress << p; })), file);
    EXPECT_EQ(progress, QList<double>{1.0});
    EXPECT_EQ(requestsFor(QStringLiteral("/pkg/setup.exe")), before);

    // A wrong digest, or more bytes than the metadata names, leaves no file behind.
    writeFile(file, "stale");
    // The first body has the right size of 4096 but other bytes, so only the digest can refuse it;
    // the second starts with the right 4096 bytes and runs on to 4100. The stale file from before
    // must not survive the failed download either.
    for (const QByteArray& served : QList<QByteArray>{QByteArray(4096, 'q'), package + "tail"}) {
        site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), HttpReply::text(200, served, "application/octet-stream"));
        EXPECT_THROW(runTask(AppUpdateService::download(info, [](double) {})), AppUpdateFormatError);
        EXPECT_FALSE(QFile::exists(file));
    }
}

TEST_F(AppUpdateTest, AStalledOrDroppedDownloadFailsAndRemovesThePartialFile)
{
    // An idle limit of 300 ms and a total limit of 1500 ms, short enough to wait out for real, as
    // the download limits do not follow the manual clock.
    configure(300, 20000, 3000, 1500);
    const QByteArray package(8192, 'p');
    offer(QStringLiteral("1.2.0"), package);
    HttpReply stalled = HttpReply::text(200, package, "application/octet-stream");
    // After 100 bytes the rest waits at a gate that this test does not open, so no more data comes
    // and the idle limit ends the download.
    stalled.pieces = {BodyPiece(package.left(100)), BodyPiece(package.mid(100), 0, QStringLiteral("never"))};
    // A byte now and then, each before the idle limit: the total limit ends it.
    HttpReply trickling = HttpReply::text(200, package, "application/octet-stream");
    trickling.pieces.clear();
    // 8192 bytes in steps of 256 make 32 pieces, 150 ms apart, about 4800 ms in all. Each gap is
    // half the idle limit, so that one does not strike, and the total limit of 1500 ms does.
    for (qsizetype at = 0; at < package.size(); at += 256)
        trickling.pieces.append(BodyPiece(package.mid(at, 256), 150));
    for (const HttpReply& reply : {stalled, trickling}) {
        site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), reply);
        EXPECT_THROW(runTask(AppUpdateService::download(info, [](double) {}), 30000), TimeoutError);
        // The pattern also matches names that go on after "setup.exe", such as the ".part" file of
        // a running download.
        EXPECT_EQ(QDir(work).entryList({QStringLiteral("setup.exe*")}, QDir::Files), QStringList());
    }

    HttpReply dropped = HttpReply::text(200, package, "application/octet-stream");
    dropped.pieces = test::splitAt(package, {100});
    // The connection ends after the first 100 bytes although the answer promised 8192. Which error
    // this gives is left open; what counts is that it fails and leaves no package.
    dropped.drop = HttpReply::Drop::MidBody;
    dropped.dropAfterPieces = 1;
    site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), dropped);
    EXPECT_ANY_THROW(runTask(AppUpdateService::download(info, [](double) {})));
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("/setup.exe")));
}

// Runs a whole install with the script as launcher and then reads back what it recorded, argument
// by argument.
TEST_F(AppUpdateTest, InstallHandsTheVerifiedInstallerToTheLauncherAsOneArgumentEach)
{
    const QByteArray package("MZ installer bytes");
    offer(QStringLiteral("1.2.0"), package);
    bool installing = false;
    const AppUpdateInstallOutcome outcome =
        runTask(AppUpdateService::install(info, [&] { installing = true; }, [](double) {}));
    EXPECT_EQ(outcome, AppUpdateInstallOutcome::quitting);
    EXPECT_TRUE(installing);
    // The version and a first attempt are stored before the app quits, so that the next start can
    // tell that an install was under way and, through pendingRetry(), offer it again.
    EXPECT_EQ(prefs.getString(QStringLiteral("app_update_pending_version")), QStringLiteral("1.2.0"));
    EXPECT_EQ(prefs.getInt(QStringLiteral("app_update_pending_attempts")), 1);

    QList<QByteArray> args = readFile(record).split('\0');
    args.removeLast();
    ASSERT_EQ(args.size(), 17);
    EXPECT_TRUE(args[0].endsWith(".ps1"));
    EXPECT_EQ(args[1], "-HelperScript");
    EXPECT_EQ(args[3], "-AppPid");
    EXPECT_EQ(args[4], "4242");
    EXPECT_EQ(args[5], "-Installer");
    // The work folder's name holds a quote, an ampersand, a percent sign and a line break. That
    // the path comes back whole at its index shows that nothing on the way split or rewrote it.
    EXPECT_EQ(QString::fromUtf8(args[6]), work + QStringLiteral("/setup.exe"));
    EXPECT_EQ(args[8], "/opt/tallisk/tallisk");
    EXPECT_EQ(args[13], "-StateFile");
    EXPECT_TRUE(QFile::exists(QString::fromUtf8(args[0])));
    // The value after "-HelperScript" is a real file by now, and it opens with a PowerShell
    // parameter block.
    EXPECT_TRUE(readFile(QString::fromUtf8(args[2])).startsWith("param("));
    helpers << readFile(QString::fromUtf8(args[14])).toLongLong();

    // A helper at work refuses the next attempt, and keeps start-up quiet.
    EXPECT_THROW(runTask(AppUpdateService::install(info, [] {}, [](double) {})), AppUpdateStateError);
    // Makes a startup check due again, so that its silence comes from the helper's live claim and
    // not from the six-hour wait.
    clock.advanceMs(6 * kHour);
    EXPECT_FALSE(runTask(AppUpdateService::checkOnStartup()));
}

TEST_F(AppUpdateTest, APackageChangedAfterVerificationIsNotHandedOff)
{
    const QByteArray package("MZ installer bytes");
    offer(QStringLiteral("1.2.0"), package);
    const QString file = work + QStringLiteral("/setup.exe");
    // The callback runs after the package is verified and before the launcher starts, which is the
    // gap this test uses. Both texts are 18 bytes long, so a look at the size would not notice the
    // swap; the contents have to be checked again.
    EXPECT_THROW(runTask(AppUpdateService::install(info, [&] { writeFile(file, "MZ swapped bytes!!"); }, [](double) {})),
                 AppUpdateFormatError);
    // The script creates its record file as soon as it runs, so a missing one proves that the
    // launcher was not started.
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_FALSE(QFile::exists(file));
}

// Sets the stored attempts by hand instead of installing repeatedly. At 1 and 2 the pending update
// is offered again; at 3 nothing is offered and the pending version is forgotten.
TEST_F(AppUpdateTest, PendingAttemptsResumeTwiceThenGiveUp)
{
    offer(QStringLiteral("1.2.0"), "x");
    prefs.setString(QStringLiteral("app_update_pending_version"), QStringLiteral("1.2.0"));
    for (qint64 attempts : {1, 2}) {
        prefs.setInt(QStringLiteral("app_update_pending_attempts"), attempts);
        EXPECT_TRUE(runTask(AppUpdateService::pendingRetry()));
    }
    prefs.setInt(QStringLiteral("app_update_pending_attempts"), 3);
    EXPECT_FALSE(runTask(AppUpdateService::pendingRetry()));
    EXPECT_FALSE(prefs.contains(QStringLiteral("app_update_pending_version")));
    // A version that does not parse gives no retry either, but unlike a used-up one it stays
    // stored.
    prefs.setString(QStringLiteral("app_update_pending_version"), QStringLiteral("1.x.0"));
    EXPECT_FALSE(runTask(AppUpdateService::pendingRetry()));
    EXPECT_TRUE(prefs.contains(QStringLiteral("app_update_pending_version")));
}

TEST_F(AppUpdateTest, ZipAndTarPackagesUnpackInsideTheirFolderAndHandOverTheirInstaller)
{
    const QByteArray installer("MZ packed installer");
    const QString absolute = root.path() + QStringLiteral("/absolute.exe");
    struct Case {
        const char* name;
        PackageFormat format;
    };
    for (const Case c : {Case{"setup.zip", PackageFormat::zip}, Case{"setup.tar", PackageFormat::tar},
                         Case{"setup.tar.gz", PackageFormat::tarGzip}}) {
        SCOPED_TRACE(c.name);
        const QString package = root.path() + QLatin1Char('/') + QString::fromLatin1(c.name);
        // Two of the entries point outside, one upwards and one by an absolute path. They are to
        // be left out while the rest unpacks, so the install still goes through.
        writeArchive(package, c.format,
                     {{"../escaped.exe", "outside"}, {QFile::encodeName(absolute), "outside"}, {"docs/readme.txt", "read me"},
                      {"Setup-1.2.0.exe", installer}});
        offerFile(QStringLiteral("1.2.0"), package);
        EXPECT_EQ(runTask(AppUpdateService::install(info, [] {}, [](double) {})), AppUpdateInstallOutcome::quitting);
        const QList<QByteArray> args = launcherArguments();
        ASSERT_EQ(args.size(), 17);
        const QFileInfo handed(QString::fromUtf8(args[6]));
        EXPECT_EQ(handed.fileName(), QStringLiteral("Setup-1.2.0.exe"));
        EXPECT_EQ(readFile(handed.filePath()), installer);
        // The list must match exactly: the two inner entries, subfolder kept, and nothing else.
        // The upper-case S sorts before the lower-case d.
        EXPECT_EQ(filesBelow(handed.absolutePath()), (QStringList{QStringLiteral("Setup-1.2.0.exe"), QStringLiteral("docs/readme.txt")}));
        EXPECT_TRUE(handed.absolutePath().startsWith(work + QLatin1Char('/')));
        EXPECT_FALSE(QFile::exists(work + QStringLiteral("/escaped.exe")));
        EXPECT_FALSE(QFile::exists(absolute));
        // The claim left by this round would make the next round's install fail as busy.
        releaseHelper();
        clock.advanceMs(1000);
    }
}

TEST_F(AppUpdateTest, APackageWithoutAnInstallerOrUnreadableIsNotHandedOff)
{
    const QString noInstaller = root.path() + QStringLiteral("/empty.zip");
    // The archive does hold an .exe, but in a subfolder, where it does not count as the installer.
    writeArchive(noInstaller, PackageFormat::zip, {{"readme.txt", "nothing to run"}, {"bin/tool.exe", "nested"}});
    const QString damaged = root.path() + QStringLiteral("/damaged.zip");
    // Not an archive at all despite its name. offerFile() publishes the matching digest, so
    // verification passes and the failure comes from unpacking; its message names the file.
    writeFile(damaged, QByteArray(512, 'z'));
    struct Case {
        QString package;
        QString message;
    };
    for (const Case& c : {Case{noInstaller, QStringLiteral("No installer was found in the update package.")}, Case{damaged, QStringLiteral("damaged.zip")}}) {
        SCOPED_TRACE(c.package.toStdString());
        offerFile(QStringLiteral("1.2.0"), c.package);
        const std::optional<Error> failure = test::failureOf<Error>(AppUpdateService::install(info, [] {}, [](double) {}));
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->message().contains(c.message)) << failure->message().toStdString();
        EXPECT_FALSE(QFile::exists(record));
    }
}

// Fills the log folder with 25 logs a minute apart, runs one install, and expects the five oldest
// to be gone.
TEST_F(AppUpdateTest, AnInstallKeepsOnlyTheNewestTwentyLogs)
{
    QDir().mkpath(logs);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'600'000'000'000, Qt::UTC);
    const QStringList prefixes{QStringLiteral("helper-"), QStringLiteral("inno-"), QStringLiteral("launcher-")};
    QStringList newest;
    for (int i = 0; i < 25; ++i) {
        // Names run against age, so that only the times can tell which are newest.
        const QString name = prefixes[i % 3] + QString::number(100 - i) + QStringLiteral(".log");
        QFile f(logs + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("log");
        // The bytes must be on disk before the time is set, since a later write would stamp the
        // file with the present time.
        ASSERT_TRUE(f.flush());
        ASSERT_TRUE(f.setFileTime(start.addSecs(60 * i), QFileDevice::FileModificationTime));
        // The files are made oldest first, so 0 to 4 are to go and 5 to 24, twenty in all, are to
        // stay. By name, "helper-100.log" is the oldest and "helper-76.log" the newest.
        if (i >= 5)
            newest << name;
    }
    // One has a log's prefix but another ending, the other the ending but no prefix. Both get the
    // oldest time, so they would be among the first to go if they were counted as logs.
    const QStringList others{QStringLiteral("helper-notes.txt"), QStringLiteral("notes.log")};
    for (const QString& other : others) {
        QFile f(logs + QLatin1Char('/') + other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.setFileTime(start, QFileDevice::FileModificationTime));
    }
    offer(QStringLiteral("1.2.0"), "MZ installer bytes");
    EXPECT_EQ(runTask(AppUpdateService::install(info, [] {}, [](double) {})), AppUpdateInstallOutcome::quitting);
    releaseHelper();
    QStringList expected = newest + others;
    expected.sort();
    // Compared as joined text so that a mismatch prints both lists in full. The script writes no
    // log, so no new name is expected.
    EXPECT_EQ(filesBelow(logs).join(u' ').toStdString(), expected.join(u' ').toStdString());
}

TEST_F(AppUpdateTest, AStartupCheckClearsOldDownloadsUnlessAnUpdateIsPending)
{
    offer(QStringLiteral("1.2.0"), "pkg");
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        const QString old = work + QStringLiteral("/setup-old.exe");
        QDir().mkpath(work);
        writeFile(old, "old package");
        if (pending)
            prefs.setString(QStringLiteral("app_update_pending_version"), QStringLiteral("1.2.0"));
        EXPECT_TRUE(runTask(AppUpdateService::checkOnStartup()));
        // Gives a clean-up queued by the check its chance to run. Without it, the old file could
        // still be there in the pending case merely because nothing had tried to remove it yet.
        QCoreApplication::processEvents();
        // A pending update may still need its package, so the files stay. Otherwise removal may
        // end after the check has returned, and the test has to wait for it.
        if (pending)
            EXPECT_TRUE(QFile::exists(old));
        else
            EXPECT_TRUE(waitUntil([&] { return !QFile::exists(old); }));
        clock.advanceMs(6 * kHour);
    }
}

TEST_F(AppUpdateTest, ALauncherThatHangsFailsOrLeavesNoClaimedHelperEndsTheInstall)
{
    // Each stand-in notes in "$RECORD.pid" the process the test must end.
    struct Case {
        const char* what;
        QByteArray script;
        int launcherMs;
        int claimMs;
        QString message;
        // True where the service itself must end a helper that was started but did not write its
        // state file.
        bool endsHelper;
    };
    // The first script uses exec, so the pid it notes is that of the sleeping process itself. The
    // third prints a pid and still counts as failed because of its exit code. The last reports a
    // live helper, but no state file appears within 300 ms.
    const QList<Case> cases{
        {"hangs", "printf '%s' $$ > \"$RECORD.pid\"\nexec sleep 30\n", 300, 3000, QStringLiteral("The update helper timed out while starting"), false},
        {"exits without a pid", "exit 0\n", 20000, 3000, QStringLiteral("The update helper could not start"), false},
        {"fails after a pid", "printf '%s' 123\nexit 1\n", 20000, 3000, QStringLiteral("The update helper could not start"), false},
        {"helper never claims", "sleep 30 </dev/null >/dev/null 2>&1 &\nprintf '%s' $! > \"$RECORD.pid\"\nprintf '%s' $!\n", 20000,
         300, QStringLiteral("The update helper did not take over"), true},
    };
    offer(QStringLiteral("1.2.0"), "MZ installer bytes");
    const QString pidFile = record + QStringLiteral(".pid");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pid of an earlier case, which the wait below would otherwise take for this
        // one's.
        QFile::remove(pidFile);
        writeFile(standIn, c.script);
        configure(30000, c.launcherMs, c.claimMs);
        const std::optional<AppUpdateFormatError> failure =
            test::failureOf<AppUpdateFormatError>(AppUpdateService::install(info, [] {}, [](double) {}));
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->message().startsWith(c.message)) << failure->message().toStdString();
        // The message also names the launcher log, so that a reader of the failure knows where to
        // look for the cause.
        EXPECT_TRUE(failure->message().contains(logs + QStringLiteral("/launcher-"))) << failure->message().toStdString();
        // Picks the two cases whose scripts write a pid file: the one with the 300 ms launcher
        // limit and the one whose helper must be ended. The others write none, and waiting for it
        // would fail.
        if (c.launcherMs < 20000 || c.endsHelper) {
            ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).isEmpty(); }));
            const qint64 pid = readFile(pidFile).toLongLong();
            helpers << pid;
            if (c.endsHelper) {
                EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }));
            }
        }
        // Nothing claimed: a later attempt is not refused as busy.
        EXPECT_FALSE(runTask(AppUpdateService::updateHelperActive()));
    }
}

TEST_F(AppUpdateTest, TheCoordinatorRunsOneCheckAtATimeAndAManualCheckReplacesTheNotice)
{
    offer(QStringLiteral("1.2.0"), "pkg");
    HttpReply held = HttpReply::json(200, QStringLiteral(R"({"version":"1.2.0","url":"%1","sha256":"%2","size":3})")
                                              .arg(info.url, info.sha256)
                                              .toUtf8());
    // Holds the answer back before its headers, which keeps the first check in flight while the
    // test tries to start others.
    held.headerGate = QStringLiteral("metadata");
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), held);
    AppUpdateCoordinator coordinator;
    std::optional<AppUpdateInfo> found;
    bool done = false;
    spawnDetached(checkInto(&coordinator, &found, &done), "first check");
    // Waits until the request has reached the server, so that the check is truly under way before
    // its state is looked at.
    ASSERT_TRUE(waitUntil([&] { return site.waitingAt(QStringLiteral("metadata")) == 1; }));
    EXPECT_EQ(coordinator.activity(), AppUpdateActivity::checking);
    // While one check runs, or an update does, another gives nothing and asks nothing.
    for (const bool updating : {false, true}) {
        // Four further calls, startup and manual, with and without an update running, are all
        // turned away; the count of one request below shows that none of them reached the site.
        coordinator.setUpdating(updating);
        for (const bool startup : {false, true})
            EXPECT_FALSE(runTask(coordinator.check(startup)));
    }
    // Taken back before the answer is released, or the coordinator would not come to rest as idle
    // at the end of the check.
    coordinator.setUpdating(false);
    EXPECT_EQ(requestsFor(QStringLiteral("/downloads/latest-windows.json")), 1);
    site.release(QStringLiteral("metadata"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(found, info);
    EXPECT_EQ(coordinator.notice(), info);
    EXPECT_EQ(coordinator.activity(), AppUpdateActivity::idle);

    // A manual check that finds nothing newer takes the notice away; a failed one reaches the caller.
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"),
               HttpReply::json(200, R"({"version":"1.1.5","url":"https://x/p.exe","sha256":"ab","size":1})"));
    int changes = 0;
    // Connected only now, so the count covers what the next manual check changes and nothing from
    // the first one.
    QObject::connect(&coordinator, &AppUpdateCoordinator::changed, [&] { ++changes; });
    EXPECT_FALSE(runTask(coordinator.check()));
    EXPECT_FALSE(coordinator.notice());
    EXPECT_GT(changes, 0);
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"), HttpReply::text(503, "down"));
    EXPECT_THROW(runTask(coordinator.check()), NetworkError);
    // A check that throws must still give up its busy state; left set, it would turn away each
    // later check.
    EXPECT_FALSE(coordinator.isBusy());
}

// The installer is run from the download folder: a folder of that name that anyone could make
// in the shared temporary folder is never it.
TEST(AppUpdateWorkFolder, IsTheUsersOwnWhateverWaitsInTheTemporaryFolder)
{
    test::TempAppRoot root;
    // With no work folder in the settings, the service has to choose its own, which is what is
    // tested here.
    AppUpdateService::configure({});
    const QString shared = QDir(StandardFolders::temporary()).filePath(QStringLiteral("qv_update"));
    ASSERT_TRUE(QDir().mkpath(shared));
    // Qt writes permissions as hex digits, one each for owner, user, group and others, with 7 for
    // read, write and execute; so this opens the folder to everybody.
    QFile::setPermissions(shared, QFileDevice::Permissions(0x7777));
    const QString dir = AppUpdateService::workDir();
    // Compares the resolved paths, so a link that leads to the shared folder would count as the
    // shared folder.
    EXPECT_NE(QFileInfo(dir).canonicalFilePath(), QFileInfo(shared).canonicalFilePath());
    EXPECT_TRUE(dir.startsWith(privateTemporaryFolder() + QLatin1Char('/'))) << dir.toStdString();
    struct stat st {};
    // Looks at the entry itself and does not follow links, so a link to a suitable folder would
    // not pass as a folder.
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Nobody but the user may list, enter or write to the folder, and the check after it makes
    // sure that the folder belongs to that user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(WindowsHelperPid, ReadsOnlyThePowerShellRowOfThatId)
{
    struct Case {
        const char* text;
        bool active;
    };
    // Rows in the form of the Windows task list. The program name matches in either case; another
    // program with the same id does not, nor does 8120, which merely begins with 812, nor the
    // notice that no task was found.
    for (const Case c : {Case{"\"powershell.exe\",\"812\",\"Console\",\"1\",\"80,000 K\"\r\n", true},
                         Case{"\"POWERSHELL.EXE\",\"812\",\"Console\"", true}, Case{"\"pwsh.exe\",\"812\",\"Console\"", false},
                         Case{"\"powershell.exe\",\"8120\",\"Console\"", false},
                         Case{"INFO: No tasks are running which match the specified criteria.", false}})
        EXPECT_EQ(windowsHelperPidIsActive(QString::fromLatin1(c.text), 812), c.active) << c.text;
}

// Adds nothing to the fixture; it gives the dialog tests a suite name of their own, under which
// they can be run apart from the service tests.
class AppUpdateDialogTest : public AppUpdateTest {};

TEST_F(AppUpdateDialogTest, ShowsProgressAndCancelStopsTheDownloadAndRemovesThePartialFile)
{
    const QByteArray package(8192, 'p');
    offer(QStringLiteral("1.2.0"), package);
    HttpReply slow = HttpReply::text(200, package, "application/octet-stream");
    // 2048 of 8192 bytes come at once and the rest waits at a gate, so the dialog stands still at
    // "Downloading 25%" until it is cancelled.
    slow.pieces = {BodyPiece(package.left(2048)), BodyPiece(package.mid(2048), 0, QStringLiteral("rest"))};
    site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), slow);
    auto window = test::makeWindow();
    AppUpdateCoordinator coordinator;
    coordinator.setNotice(info);
    bool closed = false;
    spawnDetached(showThenMark(window.get(), info, &coordinator, &closed), "dialog");
    ASSERT_TRUE(waitUntil([&] { return window->findChild<AppUpdateDialog*>() != nullptr; }));
    auto* dialog = window->findChild<AppUpdateDialog*>();
    // The frame around the dialog's body, found by its object name. Text and key presses are
    // tested on it because the title and buttons are to be seen as the user sees them.
    QWidget* route = window->findChild<QWidget*>(QStringLiteral("appUpdateDialog"));
    const QString offered = test::drawnText(route);
    EXPECT_TRUE(offered.contains(QStringLiteral("New version available"))) << offered.toStdString();
    EXPECT_TRUE(offered.contains(QStringLiteral("Current 1.1.5 → latest 1.2.0")));
    EXPECT_TRUE(offered.contains(QStringLiteral("Skip this version")));
    EXPECT_TRUE(offered.contains(QStringLiteral("Update now")));

    auto* now = dialog->findChild<AppActionButton*>(QStringLiteral("appUpdateNow"));
    now->click();
    now->click(); // a second press starts nothing more
    ASSERT_TRUE(waitUntil([&] { return test::drawnText(route).contains(QStringLiteral("Downloading 25%")); }));
    EXPECT_TRUE(coordinator.isBusy());
    // While the download runs, cancelling is the way out; the choice to put the update off is not
    // shown.
    EXPECT_FALSE(test::drawnText(route).contains(QStringLiteral("Later")));
    // One folder for each Qt platform plugin, so runs on different ones do not overwrite each
    // other's pictures.
    const QString dir = test::binaryDir() + QStringLiteral("/screenshots/app_update/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    route->grab().save(dir + QStringLiteral("/downloading.png"));
    QTest::keyClick(route, Qt::Key_Escape); // ignored while downloading
    EXPECT_FALSE(closed);

    dialog->findChild<AppActionButton*>(QStringLiteral("appUpdateCancel"))->click();
    // Waits for both, since the dialog's phase and the coordinator's busy state are separate, and
    // the second is changed only through the callback.
    ASSERT_TRUE(waitUntil([&] { return dialog->phase() == AppUpdateDialog::Phase::idle && !coordinator.isBusy(); }));
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("/setup.exe")));
    // One request after two presses and a cancel: the second press did not start another download.
    EXPECT_EQ(requestsFor(QStringLiteral("/pkg/setup.exe")), 1);
    EXPECT_TRUE(test::drawnText(route).contains(QStringLiteral("Update now")));

    // A failure shows its message and offers a retry, without the skip.
    site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), HttpReply::text(404, "gone"));
    // The same dialog and button are used again after the cancel, so a cancelled run must leave
    // them able to start a new one.
    now->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->phase() == AppUpdateDialog::Phase::error; }));
    const QString failed = test::drawnText(route);
    EXPECT_TRUE(failed.contains(QStringLiteral("HTTP 404"))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(QStringLiteral("Retry")));
    EXPECT_FALSE(failed.contains(QStringLiteral("Skip this version")));
    route->grab().save(dir + QStringLiteral("/failed.png"));
    dialog->findChild<AppActionButton*>(QStringLiteral("appUpdateLater"))->click();
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(coordinator.notice()); // "Later" keeps the notice
}


// A failed update says what went wrong in a sentence of the interface language, worded again when
// the language changes; the raw reason (kind, message, address) is only the detail under it.
TEST_F(AppUpdateDialogTest, AFailureReadsAsASentenceOfTheInterfaceLanguageWithItsReasonAsDetail)
{
    // Has to stay a named variable: it holds the interface language for this test and gives the
    // former one back when it goes out of scope.
    const std::shared_ptr<void> restore = test::chineseUntilDone();
    const QString package = work + QStringLiteral("/setup.exe");
    struct Case {
        const char* what;
        // Brings server and disk into the state that makes the update fail. It runs before the
        // window opens, while the failure itself happens only when the button is pressed.
        std::function<void()> arrange;
        QString chinese;
        QString english;
        QString reason; // empty: the sentence is the whole text
    };
    // The order matters, because cases build on earlier ones: "503" reuses the offer made for
    // "404", and "installer busy" first removes the folder that "unwritable target" put in the
    // package's place, then installs the same offer.
    const QList<Case> cases{
        {"404", [&] { offer(QStringLiteral("1.2.0"), "MZ"); site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), HttpReply::text(404, "gone")); },
         QString::fromUtf8("更新站点已不再提供此安装包"), QStringLiteral("does not offer this package"), QStringLiteral("HTTP 404")},
        {"503", [&] { site.route(QStringLiteral("GET"), QStringLiteral("/pkg/setup.exe"), HttpReply::text(503, "busy")); },
         QString::fromUtf8("更新站点暂时无法访问"), QStringLiteral("not available right now"), QStringLiteral("HTTP 503")},
        {"not an archive", [&] { offer(QStringLiteral("1.2.0"), QByteArray(512, 'z'), QStringLiteral("setup.zip")); },
         QString::fromUtf8("下载的更新包已损坏"), QStringLiteral("package is damaged"), QStringLiteral("setup.zip")},
        // A folder where the package goes cannot be written, whoever runs the test.
        {"unwritable target", [&] { offer(QStringLiteral("1.2.0"), "MZ installer bytes"); ASSERT_TRUE(QDir().mkpath(package + QStringLiteral("/x"))); },
         QString::fromUtf8("无法保存更新"), QStringLiteral("could not be saved"), QStringLiteral("cannot write")},
        {"installer busy",
         [&] {
             ASSERT_TRUE(QDir(package).removeRecursively());
             // A real install whose claim is left standing, so that the one started from the
             // dialog finds another installer at work.
             ASSERT_EQ(runTask(AppUpdateService::install(info, [] {}, [](double) {})), AppUpdateInstallOutcome::quitting);
             const QList<QByteArray> args = launcherArguments();
             ASSERT_EQ(args.size(), 17);
             // Unlike releaseHelper(), this notes the pid for TearDown but keeps the state file,
             // since the claim is what this case needs.
             helpers << readFile(QString::fromUtf8(args[14])).toLongLong();
         },
         QString::fromUtf8("另一个更新安装进程仍在运行"), QStringLiteral("Another update installer is still running"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        I18n::setLocale(QString::fromLatin1(I18n::chinese));
        c.arrange();
        auto window = test::makeWindow();
        AppUpdateCoordinator coordinator;
        bool closed = false;
        spawnDetached(showThenMark(window.get(), info, &coordinator, &closed), "dialog");
        ASSERT_TRUE(waitUntil([&] { return window->findChild<AppUpdateDialog*>() != nullptr; }));
        auto* dialog = window->findChild<AppUpdateDialog*>();
        dialog->findChild<AppActionButton*>(QStringLiteral("appUpdateNow"))->click();
        ASSERT_TRUE(waitUntil([&] { return dialog->phase() == AppUpdateDialog::Phase::error; }));
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("appUpdateStatus"));
        auto* detail = dialog->findChild<QLabel*>(QStringLiteral("appUpdateDetail"));
        // The failure happens once and the language then changes under the open dialog, there and
        // back, so the text must be made anew from the kept error and not stored as a finished
        // sentence.
        for (const char* locale : {I18n::chinese, I18n::english, I18n::chinese}) {
            I18n::setLocale(QString::fromLatin1(locale));
            const bool chinese = QLatin1String(locale) == QLatin1String(I18n::chinese);
            EXPECT_TRUE(status->text().contains(chinese ? c.chinese : c.english)) << locale << " " << status->text().toStdString();
            // Only the sentence is searched for stray English; the detail carries the raw reason,
            // which may well hold some.
            if (chinese)
                EXPECT_EQ(test::englishWordsOnChineseScreen({status->text()}, test::namesInEveryLanguage()), QStringList());
            EXPECT_FALSE(status->text().contains(QStringLiteral("Error:")));
            // Asks whether the label would show if its dialog did, so the answer does not depend
            // on the window being on screen.
            EXPECT_EQ(detail->isVisibleTo(dialog), !c.reason.isEmpty());
            if (!c.reason.isEmpty()) {
                EXPECT_TRUE(detail->text().contains(c.reason)) << detail->text().toStdString();
                EXPECT_TRUE(detail->text().startsWith(chinese ? QString::fromUtf8("原始错误：") : QStringLiteral("Original error: ")))
                    << detail->text().toStdString();
            }
        }
        dialog->findChild<AppActionButton*>(QStringLiteral("appUpdateLater"))->click();
        EXPECT_TRUE(waitUntil([&] { return closed; }));
    }
}
} // namespace
} // namespace tallisk

// The check of About and of Help's "Check for Updates…": a build without an update site says so
// and asks nobody; with one, an update opens its dialog, and "Update…" opens the noticed one.
TEST_F(AppUpdateDialogTest, AManualCheckSaysWhenThereIsNoUpdateSiteAndOpensTheDialogWhenThereIsAnUpdate)
{
    // The texts compared below are the English ones, so the language is set here and not taken
    // from an earlier test.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    auto window = test::makeWindow();
    auto coordinator = std::make_shared<AppUpdateCoordinator>();
    const auto dialogShown = [&]() -> QWidget* {
        // A closed one stays, hidden, until its deferred deletion.
        for (QWidget* route : window->findChildren<QWidget*>(QStringLiteral("appUpdateDialog")))
            if (route->isVisible())
                return route;
        return nullptr;
    };
    // Closing goes through the frame, as a user would do it, and then waits until the dialog no
    // longer counts as open; a new one asked for earlier would only wait for the old.
    const auto closeDialog = [&] {
        if (auto* route = qobject_cast<AppDialogRoute*>(dialogShown()))
            route->close();
        EXPECT_TRUE(waitUntil([&] { return !appUpdateDialogOpen(); }));
    };

    // Names no download base, which is how a build without an update site looks to the service.
    AppUpdateService::configure({.preferences = &prefs, .clock = &clock, .runningVersion = QStringLiteral("1.1.5")});
    // Clears a toast left from before, so that the one looked at below can only come from this
    // check.
    AppToast::dismiss();
    runTask(checkForAppUpdate(window.get(), coordinator));
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("This build has no update source, so it cannot check for updates."));
    EXPECT_EQ(dialogShown(), nullptr);
    AppToast::dismiss();

    configure();
    offer(QStringLiteral("1.2.0"), "pkg");
    // Started detached because the task lasts as long as the dialog is open; waiting for it here
    // would leave nobody to close the dialog.
    spawnDetached(checkForAppUpdate(window.get(), coordinator), "manual check");
    ASSERT_TRUE(waitUntil([&] { return dialogShown() != nullptr; }));
    EXPECT_TRUE(test::drawnText(dialogShown()).contains(QStringLiteral("Current 1.1.5 → latest 1.2.0")));
    // The manual check also leaves its find as the notice, and closing the dialog does not take it
    // away, which the second half of this test builds on.
    EXPECT_EQ(coordinator->notice(), info);
    closeDialog();

    // "Update…" shows the noticed update again, and nothing without a notice.
    ASSERT_TRUE(coordinator->notice());
    EXPECT_FALSE(coordinator->isBusy());
    EXPECT_FALSE(appUpdateDialogOpen());
    spawnDetached(showNoticedAppUpdate(window.get(), coordinator), "noticed update");
    ASSERT_TRUE(waitUntil([&] { return appUpdateDialogOpen(); }));
    closeDialog();
    coordinator->clearNotice();
    // Can be run to its end right here: without a notice no dialog opens, so there is nothing to
    // wait for.
    runTask(showNoticedAppUpdate(window.get(), coordinator));
    EXPECT_FALSE(appUpdateDialogOpen());
}
