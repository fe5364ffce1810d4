// Two devices of one user against the local backend, driven by seeded random sequences of
// writes (conversation turns, trees and recipe choices through their repositories, settings
// keys, memory notes, project files, messages to another user), syncs, outages, failed replies,
// refusals, oversized bodies, restarts, one device's clock an hour fast and (on demand) clocks set
// while running. Either device is also run now and then as a process of its own on its folders,
// which makes one write, syncs and is killed with SIGKILL at a random point of it; a third device process is killed right after a
// write it acknowledged. After all come back every write that a device acknowledged must be on
// every device and on the server, nothing replaced by an older edit, and all must show the same.
// A failure prints the seed; TALLISK_TORTURE_SEED replays one.
#include "test_paths.h"

#include "platform/in_memory_secure_store.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/session_body_codec.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/sync_table_sink.h"
#include "tests/support/device_roots.h"
#include "tests/support/skewed_clock.h"
#include "tests/support/sync_devices.h"
#include "tests/support/torture_device.h"
#include "utils/async/completer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

using namespace tallisk;
using tallisk::test::FileKind;
using tallisk::test::kTortureFiles;
using tallisk::test::kTortureProject;
using tallisk::test::Link;
using tallisk::test::linkName;
using tallisk::test::runTask;
using tallisk::test::tortureFilePath;
using tallisk::test::tortureTreeId;

namespace {

constexpr int kTortureWaitMs = 30000;
// The sequences the suite runs: twelve in a row, then each that once lost a write.
constexpr quint32 kTortureSeeds[] = {20261217, 20261218, 20261219, 20261220, 20261221, 20261222, 20261223, 20261224,
                                     20261225, 20261226, 20261227, 20261228,
                                     // A's turns of a 503 window, sent while B's race ran in the folders they share.
                                     346319012, 1064618495,
                                     // A pulled memory note saved with fsync on the loop, 597 ms under load.
                                     513468622,
                                     // B's clock known from replies' Dates only, its offset moving inside their second.
                                     2198007662, 3796834186, 529473022,
                                     // A's tree push from an earlier edit ran B's steps while A read its files.
                                     1686291127, 2652230174};
constexpr int kTortureRuns = int(std::size(kTortureSeeds));
constexpr int kTortureSteps = 40;
// No explored run starts after this much CPU time of the test and its device processes: a
// loaded machine explores as many sequences as a quiet one, only later, and always runs every
// regression seed.
constexpr qint64 kTortureBudgetCpuMs = 120000;

qint64 cpuMsSpent()
{
    qint64 ms = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        ms += qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    }
    return ms;
}

template <typename T>
T tortureRun(Task<T> t)
{
    return runTask(std::move(t), kTortureWaitMs);
}

// The write number a tree's description names; -1 for anything else.
int treeWriteOf(const std::optional<QString>& description)
{
    if (!description || !description->startsWith(QStringLiteral("write ")))
        return -1;
    bool ok = false;
    const int n = description->mid(6).toInt(&ok);
    return ok ? n : -1;
}

bool isUpload(const BackendHttpRequest& r)
{
    return r.method != "GET" && r.url.path().endsWith(QLatin1String("/cc_chat_sessions"));
}

bool isTreeWrite(const BackendHttpRequest& r)
{
    return r.method != "GET" && r.url.path().endsWith(QLatin1String("/orchard_trees"));
}

bool isSettingsWrite(const BackendHttpRequest& r)
{
    return r.method != "GET" && r.url.path().endsWith(QLatin1String("/profiles"));
}

// The settings keys the sequences write, each to the number of the write.
const char* const kTortureSettingsKeys[] = {"editor_font_size", "image_cache_max_entries"};

QString tortureRule(int n)
{
    return QStringLiteral("Bash(echo torture-%1)").arg(n);
}

int settingsKeyValue(const UserSettings& s, int key)
{
    return int(key == 0 ? s.ui.editorFontSize : s.ui.imageCacheMaxEntries);
}

// The tree a write request is about: the row it sends, else its filter on the id.
QString treeOfRequest(const BackendHttpRequest& r)
{
    const std::optional<Json> body = tryParseJson(r.body);
    if (body && body->is_object() && body->contains("id") && (*body)["id"].is_string())
        return jsonString(*body, "id");
    if (body && body->is_array() && !body->empty() && (*body)[0].is_object())
        return jsonString((*body)[0], "id");
    const QString filter = QUrlQuery(r.url).queryItemValue(QStringLiteral("id"));
    return filter.startsWith(QStringLiteral("eq.")) ? filter.mid(3) : filter;
}

// The write number a file's text names; -1 for anything else, a missing file included.
int fileWriteOf(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return -1;
    return treeWriteOf(QString::fromUtf8(in.readAll()));
}

// The operations every table of the row sync takes, drawn in turn: an upsert (the row's create
// the first time, an edit after, a revival after a delete) and a delete.
struct RowOp {
    QString table;
    bool deletes = false;
};

std::vector<RowOp> everyRowOp()
{
    std::vector<RowOp> out;
    for (const QString& table : GenericSyncService::allTables())
        for (const bool deletes : {false, true})
            out.push_back({table, deletes});
    return out;
}

QString rowOpName(const RowOp& op) { return op.table + (op.deletes ? QStringLiteral(" delete") : QStringLiteral(" upsert")); }

// The column a write's number goes into: the first text column outside every unique key (of the
// backend's and the device's), an optional one where the table has one; a table whose rows hold
// no such text (a group's member: its group and tree) counts its writes in a time of its own.
struct Marker {
    QString column;
    bool time = false;
};
const QDateTime kMarkerEpoch(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);

Marker markerOf(const localbackend::TableDef& def)
{
    const QStringList deviceKey = genericUniqueKeyOf(def.name);
    const auto inKey = [&](const localbackend::ColumnDef& c) {
        return deviceKey.contains(c.name) || std::any_of(def.uniques.begin(), def.uniques.end(), [&](const QStringList& u) { return u.contains(c.name); });
    };
    for (const bool required : {false, true})
        for (const localbackend::ColumnDef& c : def.columns) {
            if (c.type != localbackend::ColumnType::Text || c.notNull != required || !c.generated.isEmpty() || c.name == QLatin1String("id") ||
                c.name == QLatin1String("user_id") || inKey(c))
                continue;
            return {c.name, false};
        }
    for (const localbackend::ColumnDef& c : def.columns)
        if (c.type == localbackend::ColumnType::Timestamp && !inKey(c) && !def.clampedColumns.contains(c.name) &&
            !QStringList{QStringLiteral("created_at"), QStringLiteral("updated_at"), QStringLiteral("deleted_at")}.contains(c.name))
            return {c.name, true};
    return {};
}

Json markerValue(const Marker& marker, int n)
{
    return marker.time ? Json(isoUtc(kMarkerEpoch.addSecs(n)).toStdString()) : Json(QStringLiteral("write %1").arg(n).toStdString());
}

// Write n of the table's row as the backend takes it: each required column filled for its type
// (texts unique to the row, so no two rows share a key), the write's number in the marker.
Json tortureRow(const localbackend::TableDef& def, const QString& id, const QString& user, int n, const QDateTime& now)
{
    Json row{{"id", id.toStdString()}, {"user_id", user.toStdString()}, {"updated_at", isoUtc(now).toStdString()}};
    for (const localbackend::ColumnDef& c : def.columns) {
        if (!c.notNull || !c.generated.isEmpty() || row.contains(c.name.toStdString()))
            continue;
        Json& v = row[c.name.toStdString()];
        switch (c.type) {
        case localbackend::ColumnType::Text:
            v = c.name == QLatin1String("owner_id") ? user.toStdString() : QString(QStringLiteral("torture-") + id).toStdString();
            break;
        case localbackend::ColumnType::Integer:
            v = 1;
            break;
        case localbackend::ColumnType::Real:
            v = 1.0;
            break;
        case localbackend::ColumnType::Boolean:
            v = false;
            break;
        case localbackend::ColumnType::Json:
            v = Json::object();
            break;
        case localbackend::ColumnType::Timestamp:
            v = isoUtc(now).toStdString();
            break;
        }
    }
    const Marker marker = markerOf(def);
    row[marker.column.toStdString()] = markerValue(marker, n);
    return row;
}

// The write number the marker of a row of the row sync names; -1 for anything else.
int rowWriteOf(const Json& row, const Marker& marker)
{
    const auto it = row.is_object() ? row.find(marker.column.toStdString()) : row.end();
    if (it == row.end() || !it->is_string())
        return -1;
    const QString text = QString::fromStdString(it->get<std::string>());
    if (!marker.time)
        return treeWriteOf(text);
    const std::optional<QDateTime> at = parseIsoUtc(text);
    return at ? int(kMarkerEpoch.secsTo(*at)) : -1;
}

// A device of the test process: the services of its current start over its local.db and root.
struct TortureDevice : test::TortureServices {
    int root = 0;
    test::SyncDevice* device = nullptr;
    InMemorySecureStore secure;
    std::unique_ptr<FixedDeviceInfo> info;
    QString machine;
    Link link = Link::up;
    // Runs once, just before this device's next upload reaches the backend.
    std::function<Task<void>()> beforeUpload;
    // Runs once, just before this device's next tree write reaches the backend.
    std::function<Task<void>(QString tree)> beforeTreeWrite;
    // Runs once, just before this device's next settings write reaches the backend.
    std::function<Task<void>()> beforeSettingsWrite;
    qint64 clockSkewMs = 0;
    test::SkewedClock clock;

    void setSkew(qint64 ms)
    {
        clockSkewMs = clock.skewMs = ms;
        restart();
    }

    QString user() const { return device->sync->userId(); }

    // A fresh process on the same disk: nothing held in memory survives.
    void restart()
    {
        start(user(), device->db, device->client.get(), clock, secure, *info);
        QObject::connect(generic.get(), &GenericSyncService::pushRejected, generic.get(),
                         [this](const PushRefusal& r) { refused.insert(r.table, r.message); });
    }

    // The tables of the changes the backend refused for good, each one reported, and why.
    QHash<QString, QString> refused;
};

class TwoDeviceTortureTest : public ::testing::Test {
public:
    TortureDevice& on(TortureDevice& d)
    {
        roots.use(d.root);
        return d;
    }

    TortureDevice& add(const QString& email, const QString& machine)
    {
        auto d = std::make_unique<TortureDevice>();
        d->root = roots.add();
        d->device = &devices.device(email);
        d->info = std::make_unique<FixedDeviceInfo>(machine);
        d->machine = machine;
        TortureDevice* raw = d.get();
        d->device->client->http().addInterceptor([raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            if (r.isAuthCall)
                co_return co_await next(std::move(r));
            if (isUpload(r) && raw->beforeUpload)
                co_await std::exchange(raw->beforeUpload, {})();
            if (isTreeWrite(r) && raw->beforeTreeWrite)
                co_await std::exchange(raw->beforeTreeWrite, {})(treeOfRequest(r));
            if (isSettingsWrite(r) && raw->beforeSettingsWrite)
                co_await std::exchange(raw->beforeSettingsWrite, {})();
            co_return co_await test::overLink(raw->link, std::move(r), std::move(next));
        });
        d->restart();
        all.push_back(std::move(d));
        return *all.back();
    }

    QString transcriptOnServer(const QString& user, const QString& id)
    {
        BackendQuery q = devices.service().from(QStringLiteral("cc_chat_sessions"));
        q.select().eq(QStringLiteral("user_id"), user.toStdString()).eq(QStringLiteral("session_id"), id.toStdString());
        const Json rows = tortureRun(q.execute());
        if (!rows.is_array() || rows.empty())
            return {};
        return decodeSessionBody(rows[0]["body_gz"]).value_or(QString());
    }

    test::SyncDevices devices;
    test::DeviceRoots roots;
    std::vector<std::unique_ptr<TortureDevice>> all;
    QTemporaryDir peerDir;
};

// A device process ("sync_crash_peer") of the user on its own local.db: the lines it printed, once
// it ended however it ended; the log says how.
struct DeviceProcess {
    QList<QByteArray> lines;
    bool killed = false;

    DeviceProcess(test::SyncDevices& devices, const QString& email, const QString& dbPath, int first, int count, QStringList mode,
                  QStringList& log, const QString& name)
    {
        QProcess p;
        p.start(test::binaryDir() + QStringLiteral("/bin/sync_crash_peer"),
                QStringList{devices.server.backend->url(), devices.server.backend->anonKey(), email, QStringLiteral("password-1"), dbPath,
                            QString::number(first), QString::number(count)} +
                    mode);
        if (!p.waitForStarted(10000)) {
            ADD_FAILURE() << "the device process did not start";
            return;
        }
        if (!test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, kTortureWaitMs, 0)) {
            ADD_FAILURE() << "the device process did not end";
            ::kill(pid_t(p.processId()), SIGKILL);
            p.waitForFinished(5000);
        }
        lines = p.readAllStandardOutput().split('\n');
        killed = p.exitStatus() == QProcess::CrashExit;
        // Where the kill fell: the device's last request or local write.
        for (auto l = lines.crbegin(); killed && l != lines.crend(); ++l)
            if (l->startsWith("request ") || l->startsWith("wrote ")) {
                log << QStringLiteral("  %1 last %2").arg(name, QString::fromUtf8(*l));
                break;
            }
        const int acked = int(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("ack "); }));
        log << QStringLiteral("  %1 %2 after %3 acknowledged").arg(name, killed ? QStringLiteral("killed") : QStringLiteral("exited %1").arg(p.exitCode())).arg(acked);
        if (!killed && p.exitCode() != 0)
            log << QStringLiteral("  %1 failed: %2").arg(name, QString::fromUtf8(p.readAllStandardError()));
    }
};

// A third device of the user as a process of its own ("sync_crash_peer" in its tree mode) on its
// own local.db: it writes trees through the repository and dies by SIGKILL right after the last
// one is acknowledged, or, with no writes, drains its outbox and pulls the trees.
struct TorturePeer {
    test::SyncDevices& devices;
    QString email;
    QString dbPath;

    // The writes it acknowledged, as (tree, write number).
    QList<std::pair<QString, int>> run(int first, int count, QStringList& log) const
    {
        const DeviceProcess p(devices, email, dbPath, first, count, {QStringLiteral("tree")}, log, QStringLiteral("C"));
        QList<std::pair<QString, int>> acked;
        for (const QByteArray& line : p.lines) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words[0] == "ack")
                acked.append({QString::fromUtf8(words[1]), words[2].toInt()});
        }
        return acked;
    }
};

QStringList chainIds(const QList<MessagePtr>& chain)
{
    QStringList out;
    for (const MessagePtr& m : chain)
        out << m->uuid;
    return out;
}

// One sequence: the steps it took, the writes each device acknowledged.
struct TortureRun {
    quint32 seed = 0;
    QStringList log;
    QStringList acknowledged;
    // Per tree, the newest write a device acknowledged; and every write that reached a store.
    QHash<QString, int> lastTreeAck;
    QSet<int> treeWrites;
    // Per settings key, the newest write a device acknowledged; and every write sent of each.
    QHash<int, int> lastSettingsAck;
    QHash<int, QSet<int>> settingsWrites;
    // The writes whose deny rule (added with the key, by element) a device acknowledged.
    QList<int> settingsRules;
    // Per recipe kind of the one tree, the newest choice a device acknowledged; every choice made.
    QHash<int, int> lastChoiceAck;
    QSet<int> choiceWrites;
    // Per file of kTortureFiles, the newest write a device acknowledged; and every write made.
    QHash<int, int> lastFileAck;
    QHash<int, QSet<int>> fileWrites;
    // The texts of the messages to the friend that a device acknowledged.
    QStringList messages;
    // Per table of the row sync, its one row's operations: the edits (by write number) and the
    // deletes made, and the newest one a device acknowledged (a delete as its negative number).
    QHash<QString, QSet<int>> rowEdits;
    QHash<QString, QSet<int>> rowDeletes;
    QHash<QString, int> lastRowAck;
    // Rows a device saw uploaded, which a delete may then name.
    QSet<QString> rowsOnServer;
    // The operations of everyRowOp() this run made, as "table delete" or "table upsert".
    QSet<QString> rowOpsMade;
    int steps = 0;
    // The device processes of A and B that were started, and those that died by SIGKILL.
    int starts = 0;
    int kills = 0;
};

class Sequence {
public:
    Sequence(TwoDeviceTortureTest* test, TortureDevice& a, TortureDevice& b, const TorturePeer& c, QString conversation, QString friendId,
             TortureRun& run)
        : test_(test), a_(a), b_(b), c_(c), id_(std::move(conversation)), friend_(std::move(friendId)), run_(run), rng_(run.seed),
          fileRng_(run.seed ^ 0x9e3779b9u), messageRng_(run.seed ^ 0x85ebca6bu),
          killRng_(run.seed ^ 0xc2b2ae35u), rowRng_(run.seed ^ 0x27d4eb2fu), clockRng_(run.seed ^ 0x165667b1u)
    {
        nextRowOp_ = rowRng_.bounded(quint32(everyRowOp().size()));
    }

    // The run's row of a table of the row sync, the same id on every device.
    QString rowOf(const QString& table) const
    {
        return QUuid::createUuidV5(QUuid(), QStringLiteral("%1/%2").arg(run_.seed).arg(table)).toString(QUuid::WithoutBraces);
    }

    // The next operation of the registry's tables on d, through the row sync's write-ahead
    // path: acknowledged once it is sent or queued.
    Task<void> rowOp(TortureDevice& d)
    {
        static const std::vector<RowOp> ops = everyRowOp();
        RowOp op = ops[nextRowOp_++ % ops.size()];
        // A delete names a row the backend has; before that, the table's row is created.
        if (op.deletes && !run_.rowsOnServer.contains(op.table))
            op.deletes = false;
        pick(d);
        const int n = ++writes_;
        const QString id = rowOf(op.table);
        for (TortureDevice* e : {&a_, &b_})
            if (!e->rowTables.contains(op.table))
                e->rowTables << op.table;
        run_.log << QStringLiteral("  row %1 %2 of %3").arg(op.deletes ? QStringLiteral("delete") : QStringLiteral("write")).arg(n).arg(op.table);
        std::optional<GenericPushResult> result;
        if (op.deletes) {
            run_.rowDeletes[op.table].insert(n);
            auto deleting = returnedValue(d.generic->pushDelete(id, op.table), "row delete");
            result = co_await std::move(deleting);
        } else {
            run_.rowEdits[op.table].insert(n);
            const localbackend::TableDef* def = test_->devices.server.backend->table(op.table);
            auto writing = returnedValue(d.generic->pushUpsert(tortureRow(*def, id, d.user(), n, d.clock.nowUtc()), op.table), "row write");
            result = co_await std::move(writing);
        }
        if (result && *result != GenericPushResult::error)
            run_.lastRowAck[op.table] = op.deletes ? -n : n;
        run_.rowOpsMade.insert(rowOpName(op));
        if (result == GenericPushResult::uploaded)
            run_.rowsOnServer.insert(op.table);
        if (result)
            run_.log << QStringLiteral("  row %1: %2").arg(n).arg(toString(*result));
    }

    template <typename T>
    Task<std::optional<T>> returnedValue(Task<T> call, const char* what)
    {
        std::optional<T> value;
        std::optional<QString> failure;
        try {
            value.emplace(co_await std::move(call));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  %1 failed: %2").arg(QLatin1String(what), *failure);
        co_return value;
    }

    // An edit of one of the user's trees on d through its repository (a new tree the first time).
    Task<void> writeTree(TortureDevice& d, std::optional<QString> which = std::nullopt)
    {
        pick(d);
        const int n = ++writes_;
        const QString id = which.value_or(tortureTreeId(c_.email, n));
        run_.log << QStringLiteral("  write %1 on %2").arg(n).arg(id.left(8));
        run_.treeWrites.insert(n);
        treeOfWrite_[n] = id;
        auto writing = returned(d.writeTree(id, n, d.user(), d.clock), "tree write");
        if (co_await std::move(writing))
            run_.lastTreeAck[id] = n;
    }

    // The other device edits the tree d is sending and sends its edit first.
    Task<void> raceTree(TortureDevice& d, TortureDevice& other, QString tree)
    {
        co_await writeTree(other, tree);
        co_await sync(other);
        pick(d);
    }

    QString treeOfWrite(int n) const { return treeOfWrite_.value(n, tortureTreeId(c_.email, n)); }

    // The third device writes a tree and is killed right after its acknowledgement.
    void writeTreeAndDie()
    {
        const int n = ++writes_;
        run_.treeWrites.insert(n);
        for (const auto& [id, write] : c_.run(n, 1, run_.log))
            run_.lastTreeAck[id] = write;
    }

    void syncPeer() { c_.run(0, 0, run_.log); }

    // One settings key set to the write's number on d, acknowledged once the save returns.
    Task<void> writeSettings(TortureDevice& d)
    {
        pick(d);
        const int n = ++writes_;
        const int key = int(rng_.bounded(int(std::size(kTortureSettingsKeys))));
        run_.log << QStringLiteral("  settings write %1 of %2").arg(n).arg(QLatin1String(kTortureSettingsKeys[key]));
        run_.settingsWrites[key].insert(n);
        SettingsChanges changes{SettingsKeyChange{{QStringLiteral("ui"), QString::fromLatin1(kTortureSettingsKeys[key])}, std::optional<Json>(std::in_place, n)}};
        // Each write also adds its own element to a list that the other device adds to as well.
        const Json rule = tortureRule(n).toStdString();
        SettingsKeyChange addition{{QStringLiteral("permissions"), QStringLiteral("deny")}, std::optional<Json>(std::in_place, Json::array({rule}))};
        addition.elements = SettingsListEdit{{rule}, {}};
        changes.push_back(std::move(addition));
        auto saving = returned(d.settings->saveChanges(std::move(changes)), "settings write");
        if (co_await std::move(saving)) {
            run_.lastSettingsAck[key] = n;
            run_.settingsRules << n;
        }
    }

    // Runs the call of a write: true once it returned, false (and logged) when it threw.
    template <typename T>
    Task<bool> returned(Task<T> call, const char* what)
    {
        std::optional<QString> failure;
        try {
            co_await std::move(call);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  %1 failed: %2").arg(QLatin1String(what), *failure);
        co_return !failure;
    }

    // A tree's recipe of one of two kinds chosen on d, named by the write's number; acknowledged
    // once the choice is written on the device.
    Task<void> choose(TortureDevice& d)
    {
        pick(d);
        const int n = ++writes_;
        const int kind = int(rng_.bounded(2));
        run_.log << QStringLiteral("  choice %1 of kind %2").arg(n).arg(kind);
        run_.choiceWrites.insert(n);
        auto choosing = returned(d.choose(kind, n, tortureChoiceTree()), "choice");
        if (co_await std::move(choosing))
            run_.lastChoiceAck[kind] = n;
    }

    // A memory note or project file saved on d as the file tools save one: the file is written,
    // then its sync hears of it; acknowledged once both returned (a failed send stays queued).
    Task<void> writeFile(TortureDevice& d)
    {
        pick(d);
        const int n = ++writes_;
        const int which = int(fileRng_.bounded(int(std::size(kTortureFiles))));
        run_.log << QStringLiteral("  file write %1 of %2").arg(n).arg(QLatin1String(kTortureFiles[which].name));
        run_.fileWrites[which].insert(n);
        auto writing = returned(d.writeFile(which, n, d.user(), d.clockSkewMs), "file write");
        if (co_await std::move(writing))
            run_.lastFileAck[which] = n;
    }

    // A message to the friend sent from d: acknowledged once the send returns, whether it
    // arrived or waits in the outbox.
    Task<void> sendMessage(TortureDevice& d)
    {
        pick(d);
        const QString text = QStringLiteral("message %1").arg(++writes_);
        run_.log << QStringLiteral("  %1").arg(text);
        auto sending = returned(d.sendMessage(text, friend_), "message");
        if (co_await std::move(sending))
            run_.messages << text;
    }

    QString tortureChoiceTree() const { return QStringLiteral("choice-tree-%1").arg(run_.seed); }

    // d's process makes one write of a random kind, syncs, and is killed with SIGKILL at a random
    // point: right after the write returned, or before one of its requests reached the backend or
    // after its answer came back; then d starts again on the same folders.
    void killDuring(TortureDevice& d, const char* name)
    {
        static const char* const kinds[] = {"turn", "tree", "choice", "file", "message"};
        const QString kind = QString::fromLatin1(kinds[killRng_.bounded(int(std::size(kinds)))]);
        const int killAt = int(killRng_.bounded(40));
        const int n = ++writes_;
        const QString tree = tortureTreeId(c_.email, n);
        const int which = int(killRng_.bounded(kind == QLatin1String("file") ? int(std::size(kTortureFiles)) : 2));
        run_.log << QStringLiteral("  %1 %2 of %3, killed at %4").arg(kind).arg(n).arg(which).arg(killAt);
        if (kind == QLatin1String("tree")) {
            run_.treeWrites.insert(n);
            treeOfWrite_[n] = tree;
        } else if (kind == QLatin1String("choice")) {
            run_.choiceWrites.insert(n);
        } else if (kind == QLatin1String("file")) {
            run_.fileWrites[which].insert(n);
        }
        pick(d);
        d.stop();
        const QString dbPath = d.device->db->path();
        tortureRun(d.device->db->close());
        const DeviceProcess p(test_->devices, c_.email, dbPath, n, 1,
                              {QStringLiteral("device"), test_->roots.path(d.root), d.machine, QString::number(d.clockSkewMs),
                               QString::fromLatin1(linkName(d.link)), kind, QString::number(killAt), id_, friend_,
                               kind == QLatin1String("choice") ? tortureChoiceTree() : tree, QString::number(which)},
                              run_.log, QLatin1String(name));
        ++run_.starts;
        run_.kills += p.killed ? 1 : 0;
        for (const QByteArray& line : p.lines) {
            const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' '));
            if (words.size() < 3 || words[0] != QLatin1String("ack"))
                continue;
            if (words[1] == QLatin1String("turn"))
                run_.acknowledged << words.mid(2);
            else if (words[1] == QLatin1String("tree"))
                run_.lastTreeAck[tree] = n;
            else if (words[1] == QLatin1String("choice"))
                run_.lastChoiceAck[which] = n;
            else if (words[1] == QLatin1String("file"))
                run_.lastFileAck[which] = n;
            else if (words[1] == QLatin1String("message"))
                run_.messages << QStringLiteral("message %1").arg(n);
        }
        d.device->db = std::make_shared<LocalDatabase>(dbPath);
        d.restart();
    }

    // The other device saves settings between d's read of them and its write.
    Task<void> raceSettings(TortureDevice& d, TortureDevice& other)
    {
        co_await writeSettings(other);
        pick(d);
    }

    // A turn written on d through its repository: acknowledged once the call returns.
    Task<void> write(TortureDevice& d)
    {
        pick(d);
        const QString tag = QStringLiteral("w%1").arg(++writes_);
        std::optional<QStringList> uuids;
        std::optional<QString> failure;
        try {
            uuids = co_await d.writeTurn(id_, tag, d.clockSkewMs, d.user());
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  write failed: %1").arg(*failure);
        else
            run_.acknowledged << *uuids;
    }

    // treeRace, when given, runs before d's first tree write of the run's row part.
    Task<void> sync(TortureDevice& d, std::function<Task<void>(QString tree)> treeRace = {})
    {
        pick(d);
        std::optional<QString> failure;
        try {
            co_await d.sync->forceSyncNow();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  sync failed: %1").arg(*failure);
        // Armed only now: the devices share this process's folders, so the other device's steps
        // must not run while this one's transcripts are being read or written. A tree push of d
        // still on its way from an earlier edit would otherwise start them in the middle of them.
        // Such a push may also start them beside this run: its files wait until they are done.
        auto raceStarted = std::make_shared<bool>(false);
        Completer<void> raceDone;
        if (treeRace)
            d.beforeTreeWrite = [race = std::move(treeRace), raceStarted, raceDone](QString tree) {
                return signalledRace(race, std::move(tree), raceStarted, raceDone);
            };
        // The generic tables, then the file syncs and the messages.
        failure.reset();
        try {
            auto syncing = d.syncTables();
            co_await std::move(syncing);
            d.beforeTreeWrite = {};
            if (*raceStarted)
                co_await raceDone.future();
            auto syncingFiles = d.syncFilesAndMessages();
            co_await std::move(syncingFiles);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  tree sync failed: %1").arg(*failure);
        d.beforeTreeWrite = {};
        if (*raceStarted)
            co_await raceDone.future();
    }

    static Task<void> signalledRace(std::function<Task<void>(QString tree)> race, QString tree, std::shared_ptr<bool> started,
                                    Completer<void> done)
    {
        *started = true;
        co_await race(std::move(tree));
        done.complete();
    }

    // The other device writes and sends while d's upload is on its way; d's files are current after.
    Task<void> race(TortureDevice& d, TortureDevice& other)
    {
        co_await write(other);
        co_await sync(other);
        pick(d);
    }

    void step()
    {
        TortureDevice& d = rng_.bounded(2) == 0 ? a_ : b_;
        TortureDevice& other = &d == &a_ ? b_ : a_;
        const char* name = &d == &a_ ? "A" : "B";
        const quint32 roll = rng_.bounded(100);
        ++run_.steps;
        if (roll < 25) {
            run_.log << QStringLiteral("%1 writes").arg(QLatin1String(name));
            tortureRun(write(d));
        } else if (roll < 37) {
            run_.log << QStringLiteral("%1 edits a tree").arg(QLatin1String(name));
            tortureRun(writeTree(d));
        } else if (roll < 60) {
            run_.log << QStringLiteral("%1 syncs (%2)").arg(QLatin1String(name), QLatin1String(linkName(d.link)));
            tortureRun(sync(d));
        } else if (roll < 67) {
            run_.log << QStringLiteral("%1 restarts").arg(QLatin1String(name));
            pick(d);
            d.restart();
        } else if (roll < 75) {
            // The other device writes and sends between this device's read and its upload.
            run_.log << QStringLiteral("%1 syncs while the other one writes and syncs").arg(QLatin1String(name));
            d.beforeUpload = [this, &d, &other] { return race(d, other); };
            tortureRun(sync(d));
            d.beforeUpload = {};
        } else if (roll < 80) {
            run_.log << QStringLiteral("%1 syncs while the other one edits the same tree and syncs").arg(QLatin1String(name));
            tortureRun(sync(d, [this, &d, &other](QString tree) { return raceTree(d, other, std::move(tree)); }));
        } else if (roll < 85) {
            run_.log << QStringLiteral("C edits a tree and is killed");
            writeTreeAndDie();
        } else if (roll < 88) {
            run_.log << QStringLiteral("C starts and syncs");
            syncPeer();
        } else if (roll < 91) {
            run_.log << QStringLiteral("%1 saves a setting").arg(QLatin1String(name));
            tortureRun(writeSettings(d));
        } else if (roll < 93) {
            run_.log << QStringLiteral("%1 saves a setting while the other one saves one").arg(QLatin1String(name));
            d.beforeSettingsWrite = [this, &d, &other] { return raceSettings(d, other); };
            tortureRun(writeSettings(d));
            d.beforeSettingsWrite = {};
        } else if (roll < 96) {
            run_.log << QStringLiteral("%1 chooses a recipe").arg(QLatin1String(name));
            tortureRun(choose(d));
        } else {
            // Up twice as often as any one fault.
            const int pick = rng_.bounded(int(std::size(test::kAllLinks)) + 1);
            d.link = pick < int(std::size(test::kAllLinks)) ? test::kAllLinks[pick] : Link::up;
            run_.log << QStringLiteral("%1 link: %2").arg(QLatin1String(name), QLatin1String(linkName(d.link)));
        }
        if (fileRng_.bounded(100) < 20) {
            TortureDevice& e = fileRng_.bounded(2) == 0 ? a_ : b_;
            run_.log << QStringLiteral("%1 saves a file").arg(QLatin1String(&e == &a_ ? "A" : "B"));
            tortureRun(writeFile(e));
        }
        if (killRng_.bounded(100) < 8) {
            TortureDevice& e = killRng_.bounded(2) == 0 ? a_ : b_;
            const char* who = &e == &a_ ? "A" : "B";
            run_.log << QStringLiteral("%1 writes and is killed").arg(QLatin1String(who));
            killDuring(e, who);
        }
        if (rowRng_.bounded(100) < 30) {
            TortureDevice& e = rowRng_.bounded(2) == 0 ? a_ : b_;
            run_.log << QStringLiteral("%1 changes a row").arg(QLatin1String(&e == &a_ ? "A" : "B"));
            tortureRun(rowOp(e));
        }
        // Clocks set while the devices run are explored on demand (TALLISK_TORTURE_CLOCK_STEPS=1):
        // a device that never had a write stamped knows the offset only to the second of a
        // reply's Date, and two devices' writes inside that second can still come out in the
        // wrong order.
        if (clockSteps_ && clockRng_.bounded(100) < 6) {
            // Set while the device runs (by hand, or a time service): nothing restarts.
            static constexpr qint64 skews[] = {0, test::kHourMs, -test::kHourMs, 1500, -1500};
            TortureDevice& e = clockRng_.bounded(2) == 0 ? a_ : b_;
            e.clockSkewMs = e.clock.skewMs = skews[clockRng_.bounded(int(std::size(skews)))];
            run_.log << QStringLiteral("%1's clock is set to %2 ms off").arg(QLatin1String(&e == &a_ ? "A" : "B")).arg(e.clockSkewMs);
        }
        if (messageRng_.bounded(100) < 12) {
            TortureDevice& e = messageRng_.bounded(2) == 0 ? a_ : b_;
            run_.log << QStringLiteral("%1 sends a message").arg(QLatin1String(&e == &a_ ? "A" : "B"));
            tortureRun(sendMessage(e));
        }
    }

private:
    void pick(TortureDevice& d) { test_->on(d); }

    TwoDeviceTortureTest* test_;
    TortureDevice& a_;
    TortureDevice& b_;
    const TorturePeer& c_;
    QString id_;
    QString friend_;
    TortureRun& run_;
    QRandomGenerator rng_;
    // The file writes draw from a generator of their own, so each seed's other steps stay as
    // they were before files joined the sequences.
    QRandomGenerator fileRng_;
    QRandomGenerator messageRng_;
    QRandomGenerator killRng_;
    QRandomGenerator rowRng_;
    QRandomGenerator clockRng_;
    bool clockSteps_ = qEnvironmentVariableIntValue("TALLISK_TORTURE_CLOCK_STEPS") != 0;
    // The next of everyRowOp() to draw: every table and operation comes in turn.
    std::size_t nextRowOp_ = 0;
    int writes_ = 0;
    // The tree of each write that named one other than its number's.
    QHash<int, QString> treeOfWrite_;
};

} // namespace

TEST_F(TwoDeviceTortureTest, EveryAcknowledgedTurnReachesBothDevicesAndTheServer)
{
    // The suite runs the same sequences every time, so a red run is a change's doing;
    // TALLISK_TORTURE_RANDOM=1 explores new ones and TALLISK_TORTURE_SEED replays one.
    const QByteArray fixed = qgetenv("TALLISK_TORTURE_SEED");
    const bool explore = qEnvironmentVariableIntValue("TALLISK_TORTURE_RANDOM") != 0;
    const quint32 firstSeed = !fixed.isEmpty() ? fixed.toUInt() : explore ? QRandomGenerator::global()->generate() : kTortureSeeds[0];
    // The regression seeds first, each of them; explored sequences after them.
    std::vector<quint32> seeds;
    if (!fixed.isEmpty())
        seeds.push_back(firstSeed);
    else
        seeds.assign(std::begin(kTortureSeeds), std::end(kTortureSeeds));
    const int runs = explore ? int(seeds.size()) + kTortureRuns : int(seeds.size());
    const qint64 cpuAtStart = cpuMsSpent();
    int totalSteps = 0;
    int totalStarts = 0;
    int totalKills = 0;
    int ran = 0;
    QSet<QString> rowOpsMade;
    for (int r = 0; r < runs; ++r) {
        if (r >= int(seeds.size())) {
            if (cpuMsSpent() - cpuAtStart >= kTortureBudgetCpuMs)
                break;
            seeds.push_back(firstSeed + quint32(r));
        }
        TortureRun run;
        run.seed = seeds[r];
        SCOPED_TRACE(QStringLiteral("TALLISK_TORTURE_SEED=%1").arg(run.seed).toStdString());
        const QString email = QStringLiteral("torture%1@example.test").arg(run.seed);
        TortureDevice& a = add(email, QStringLiteral("machine-a%1").arg(r));
        TortureDevice& b = add(email, QStringLiteral("machine-b%1").arg(r));
        on(b);
        b.setSkew(run.seed % 2 == 0 ? test::kHourMs : 0);

        on(a);
        const QString id = tortureRun(a.repository->create(kTortureProject, a.user())).id;
        const TorturePeer c{devices, email, peerDir.filePath(QStringLiteral("c%1.db").arg(r))};
        // Another user the devices send messages to.
        test::SyncDevice& friendDevice = devices.device(QStringLiteral("friend%1@example.test").arg(run.seed));
        const QString friendId = friendDevice.sync->userId();
        devices.befriend(a.user(), friendId);
        Sequence seq(this, a, b, c, id, friendId, run);
        tortureRun(seq.write(a));
        tortureRun(seq.sync(a));
        tortureRun(seq.sync(b));
        // Each device has had a write answered, so it knows how its clock stands to the backend's.
        tortureRun(seq.writeTree(a));
        tortureRun(seq.writeTree(b));
        tortureRun(a.trees->settlePushes());
        tortureRun(b.trees->settlePushes());
        for (int s = 0; s < kTortureSteps; ++s)
            seq.step();

        a.link = b.link = Link::up;
        seq.syncPeer();
        for (int round = 0; round < 3; ++round) {
            tortureRun(seq.sync(a));
            tortureRun(seq.sync(b));
        }
        seq.syncPeer();
        const QString history = run.log.join(QLatin1Char('\n'));
        on(a);
        const QStringList shownA = chainIds(tortureRun(a.store->loadSession(id)));
        on(b);
        const QStringList shownB = chainIds(tortureRun(b.store->loadSession(id)));
        EXPECT_EQ(shownA, shownB) << history.toStdString();
        const QString server = transcriptOnServer(a.user(), id);
        for (const QString& uuid : std::as_const(run.acknowledged)) {
            EXPECT_TRUE(shownA.contains(uuid)) << "A does not show " << uuid.toStdString() << "\n" << history.toStdString();
            EXPECT_TRUE(shownB.contains(uuid)) << "B does not show " << uuid.toStdString() << "\n" << history.toStdString();
            EXPECT_TRUE(server.contains(uuid)) << "the server lacks " << uuid.toStdString() << "\n" << history.toStdString();
        }
        for (TortureDevice* d : {&a, &b}) {
            on(*d);
            const auto left = tortureRun(d->device->db->pendingOps().readPendingForKinds(
                d->user(), {QString::fromLatin1(SessionSyncService::kOutboxKind), QStringLiteral("memory_push"), QStringLiteral("project_files_push"),
                            FriendChatSyncService::kMessageOp}));
            EXPECT_TRUE(left.empty()) << "an upload is still waiting\n" << history.toStdString();
            QStringList waiting;
            for (const PendingOp& op : tortureRun(d->device->db->pendingOps().readPendingKindPrefix(d->user())))
                waiting << QStringLiteral("%1 after %2 attempts").arg(op.kind).arg(op.attempts);
            EXPECT_TRUE(waiting.isEmpty()) << "a row change is still waiting: " << waiting.join(QStringLiteral(", ")).toStdString() << "\n"
                                           << history.toStdString();
        }
        // Every tree holds its newest acknowledged edit or a later one, the same on the server and
        // on every device.
        QHash<QString, int> onServer;
        for (const Json& row : devices.serviceRows(kTreesTable, a.user()))
            onServer[jsonString(row, "id")] = treeWriteOf(row.contains("description") && row["description"].is_string()
                                                               ? std::optional<QString>(jsonString(row, "description"))
                                                               : std::nullopt);
        LocalDatabase cDb(c.dbPath);
        for (auto it = run.lastTreeAck.begin(); it != run.lastTreeAck.end(); ++it) {
            const int have = onServer.value(it.key(), -1);
            EXPECT_TRUE(have >= it.value() && run.treeWrites.contains(have) && seq.treeOfWrite(have) == it.key())
                << "tree " << it.key().left(8).toStdString() << " holds write " << have << ", last acknowledged " << it.value() << "\n"
                << history.toStdString();
            for (TortureDevice* d : {&a, &b}) {
                on(*d);
                const std::optional<TreeEntity> local = tortureRun(d->trees->getTreeById(it.key()));
                EXPECT_EQ(local ? treeWriteOf(local->description) : -1, have)
                    << (d == &a ? "A" : "B") << " shows another edit of tree " << it.key().left(8).toStdString() << "\n" << history.toStdString();
            }
            const std::optional<LocalTree> inC = tortureRun(cDb.trees().getTree(it.key()));
            const int cHas = inC ? treeWriteOf(TreeEntity::fromJson(parseJson(inC->entityJson)).description) : -1;
            EXPECT_EQ(cHas, have) << "C shows another edit of tree " << it.key().left(8).toStdString() << "\n" << history.toStdString();
        }
        EXPECT_TRUE(tortureRun(cDb.pendingOps().readPendingKindPrefix(a.user())).empty()) << "C still has a change waiting\n" << history.toStdString();
        // The tree's recipe of each kind is its newest acknowledged choice or a later one, one
        // row of it on the server, the same on both devices.
        QHash<QString, int> chosenOnServer;
        for (const Json& row : devices.serviceRows(kRecipeSelectionsTable, a.user())) {
            if (!row["deleted_at"].is_null() || jsonString(row, "tree_id") != seq.tortureChoiceTree())
                continue;
            EXPECT_FALSE(chosenOnServer.contains(jsonString(row, "recipe_kind"))) << "two live rows of one kind\n" << history.toStdString();
            chosenOnServer[jsonString(row, "recipe_kind")] = jsonString(row, "recipe_id").mid(1).toInt();
        }
        for (auto it = run.lastChoiceAck.begin(); it != run.lastChoiceAck.end(); ++it) {
            const RecipeKind kind = test::TortureServices::choiceKind(it.key());
            const int have = chosenOnServer.value(recipeKindDbValue(kind), -1);
            EXPECT_TRUE(have >= it.value() && run.choiceWrites.contains(have))
                << "recipe kind " << it.key() << " holds choice " << have << ", last acknowledged " << it.value() << "\n" << history.toStdString();
            for (TortureDevice* d : {&a, &b}) {
                on(*d);
                const std::optional<TreeRecipeSelection> shown = tortureRun(d->choices->getActive(kind, seq.tortureChoiceTree()));
                EXPECT_EQ(shown ? shown->recipeId.mid(1).toInt() : -1, have)
                    << (d == &a ? "A" : "B") << " shows another choice of kind " << it.key() << "\n" << history.toStdString();
            }
        }
        // Every memory note and project file holds its newest acknowledged write or a later one,
        // the same on the server and on both devices.
        QHash<int, int> fileOnServer;
        for (const auto& [table, column] : {std::pair{"cc_user_memories", "slug"}, std::pair{"project_files", "path"}})
            for (const Json& row : devices.serviceRows(QString::fromLatin1(table), a.user()))
                for (int i = 0; i < int(std::size(kTortureFiles)); ++i)
                    if ((kTortureFiles[i].kind == FileKind::note) == (QLatin1String(table) == QLatin1String("cc_user_memories")) &&
                        jsonString(row, column) == QLatin1String(kTortureFiles[i].name))
                        fileOnServer[i] = treeWriteOf(jsonString(row, "content"));
        for (auto it = run.lastFileAck.begin(); it != run.lastFileAck.end(); ++it) {
            const char* name = kTortureFiles[it.key()].name;
            const int have = fileOnServer.value(it.key(), -1);
            EXPECT_TRUE(have >= it.value() && run.fileWrites.value(it.key()).contains(have))
                << "file " << name << " holds write " << have << " on the server, last acknowledged " << it.value() << "\n" << history.toStdString();
            for (TortureDevice* d : {&a, &b}) {
                on(*d);
                EXPECT_EQ(fileWriteOf(tortureFilePath(d->user(), kTortureFiles[it.key()])), have)
                    << (d == &a ? "A" : "B") << " shows another write of file " << name << "\n" << history.toStdString();
            }
        }
        // Every message a device acknowledged is on the server, on both devices and with the
        // friend, once each.
        QStringList sentOnServer;
        BackendQuery sentQuery = devices.service().from(QStringLiteral("fc_chat_messages"));
        sentQuery.select().eq(QStringLiteral("sender_id"), a.user().toStdString());
        for (const Json& row : tortureRun(sentQuery.execute()))
            sentOnServer << jsonString(row, "content");
        FriendChatSyncService friendSync(friendId, friendDevice.db, std::make_shared<FriendChatRemoteDataSourceSupabase>(friendDevice.client.get()));
        tortureRun(friendSync.pull());
        const auto sentFrom = [&](test::SyncDevice& holder) {
            auto reading = holder.db->database().run([user = a.user()](SqlConnection& c) {
                QStringList out;
                for (const SqlRow& row : c.query(QStringLiteral("SELECT * FROM local_friend_messages WHERE sender_id = ?"), {user}))
                    out << LocalFriendMessage::fromRow(row).content;
                return out;
            });
            return tortureRun(std::move(reading));
        };
        const QStringList withA = sentFrom(*a.device);
        const QStringList withB = sentFrom(*b.device);
        const QStringList withFriend = sentFrom(friendDevice);
        for (const QString& text : std::as_const(run.messages)) {
            EXPECT_EQ(sentOnServer.count(text), 1) << text.toStdString() << " on the server\n" << history.toStdString();
            EXPECT_EQ(withA.count(text), 1) << text.toStdString() << " on A\n" << history.toStdString();
            EXPECT_EQ(withB.count(text), 1) << text.toStdString() << " on B\n" << history.toStdString();
            EXPECT_EQ(withFriend.count(text), 1) << text.toStdString() << " with the friend\n" << history.toStdString();
        }
        // Every table of the row sync holds its row's newest acknowledged operation or a later
        // one, the same on the server and on both devices; a refusal the user was told of aside.
        for (auto it = run.lastRowAck.begin(); it != run.lastRowAck.end(); ++it) {
            const QString& table = it.key();
            const QString id = seq.rowOf(table);
            const Marker marker = markerOf(*devices.server.backend->table(table));
            std::optional<Json> onServerRow;
            for (const Json& row : devices.serviceRows(table, a.user()))
                if (jsonString(row, "id") == id)
                    onServerRow = row;
            QStringList wrong;
            const int have = onServerRow ? rowWriteOf(*onServerRow, marker) : -1;
            const bool deleted = onServerRow && !(*onServerRow)["deleted_at"].is_null();
            const QSet<int> edits = run.rowEdits.value(table);
            const QSet<int> deletes = run.rowDeletes.value(table);
            const bool deletedAfter = std::any_of(deletes.begin(), deletes.end(), [&](int d) { return d > have; });
            const int ack = it.value();
            if (!edits.contains(have) || (deleted && !deletedAfter) || (ack >= 0 ? have < ack : !deleted && have < -ack))
                wrong << QStringLiteral("the server holds write %1%2, last acknowledged %3").arg(have).arg(deleted ? QStringLiteral(" deleted") : QString()).arg(ack);
            const auto sink = sinkFor(table);
            for (TortureDevice* d : {&a, &b}) {
                on(*d);
                const std::optional<QString> entity = tortureRun(sink->readEntityJson(*d->device->db, id));
                const int local = entity ? rowWriteOf(parseJson(*entity), marker) : -1;
                const bool localDeleted = tortureRun(sink->isSoftDeleted(*d->device->db, id));
                if (local != have || localDeleted != deleted)
                    wrong << QStringLiteral("%1 holds write %2%3").arg(QLatin1String(d == &a ? "A" : "B")).arg(local).arg(localDeleted ? QStringLiteral(" deleted") : QString());
            }
            // A change the backend refused for good was reported to the user: its row may differ.
            const QString refusal = a.refused.value(table, b.refused.value(table));
            if (!wrong.isEmpty() && !refusal.isEmpty())
                run.log << QStringLiteral("%1 set aside after the refusal \"%2\": %3").arg(table, refusal, wrong.join(QStringLiteral("; ")));
            else if (!wrong.isEmpty())
                ADD_FAILURE() << table.toStdString() << ": " << wrong.join(QStringLiteral("; ")).toStdString() << "\n" << history.toStdString();
        }
        // Every settings key holds its newest acknowledged write or a later one that was sent.
        on(a);
        const UserSettings settings = tortureRun(a.settings->load());
        for (auto it = run.lastSettingsAck.begin(); it != run.lastSettingsAck.end(); ++it) {
            const int have = settingsKeyValue(settings, it.key());
            EXPECT_TRUE(have >= it.value() && run.settingsWrites.value(it.key()).contains(have))
                << "settings key " << kTortureSettingsKeys[it.key()] << " holds write " << have << ", last acknowledged " << it.value() << "\n"
                << history.toStdString();
        }
        QStringList deny;
        for (const PermissionRule& rule : settings.permissions.deny)
            deny << QString::fromStdString(permissionRuleValueToString(rule));
        for (const int n : std::as_const(run.settingsRules))
            EXPECT_TRUE(deny.contains(tortureRule(n))) << "the deny rule of settings write " << n << " is gone\n" << history.toStdString();
        tortureRun(cDb.close());
        totalSteps += run.steps;
        totalStarts += run.starts;
        totalKills += run.kills;
        rowOpsMade += run.rowOpsMade;
        ++ran;
        if (HasFailure())
            break;
    }
    // The regression sequences together make every operation of every table the row sync knows,
    // a table registered later included.
    if (fixed.isEmpty() && !HasFailure())
        for (const RowOp& op : everyRowOp())
            EXPECT_TRUE(rowOpsMade.contains(rowOpName(op))) << "no sequence made a " << rowOpName(op).toStdString();
    RecordProperty("runs", ran);
    RecordProperty("steps", totalSteps);
    RecordProperty("kills", totalKills);
    std::printf("[torture] %d runs, %d steps, %d device processes (%d killed), %lld CPU ms, first seed %u\n", ran, totalSteps, totalStarts,
                totalKills, cpuMsSpent() - cpuAtStart, firstSeed);
}

namespace {

// The text columns of the table a user edits freely: outside every key, none the backend fills.
QStringList plainTextColumns(const localbackend::TableDef& def)
{
    const QStringList deviceKey = genericUniqueKeyOf(def.name);
    QStringList out;
    for (const localbackend::ColumnDef& c : def.columns) {
        if (c.type != localbackend::ColumnType::Text || !c.generated.isEmpty() || c.name == QLatin1String("id") || c.name == QLatin1String("user_id")
            || c.name == def.ownerColumn || c.name == def.readerColumn || c.name == QLatin1String("owner_id") || deviceKey.contains(c.name)
            || def.primaryKey.contains(c.name))
            continue;
        if (std::any_of(def.uniques.begin(), def.uniques.end(), [&](const QStringList& u) { return u.contains(c.name); }))
            continue;
        out << c.name;
    }
    return out;
}

// The tables of the row sync whose rows have two such columns, with the first two.
struct TwoFieldTable {
    QString table;
    const localbackend::TableDef* def = nullptr;
    std::string first, second;
};
std::vector<TwoFieldTable> twoFieldTables(test::SyncDevices& devices)
{
    std::vector<TwoFieldTable> out;
    for (const QString& table : GenericSyncService::allTables()) {
        const localbackend::TableDef* def = devices.server.backend->table(table);
        EXPECT_NE(def, nullptr) << table.toStdString();
        const QStringList columns = def ? plainTextColumns(*def) : QStringList();
        if (columns.size() >= 2)
            out.push_back({table, def, columns[0].toStdString(), columns[1].toStdString()});
    }
    return out;
}

// The backend's row of the user's with that id; null when there is none.
Json serverRowOf(test::SyncDevices& devices, const QString& table, const QString& user, const QString& id)
{
    for (const Json& r : devices.serviceRows(table, user))
        if (r["id"] == id.toStdString())
            return r;
    return Json();
}

} // namespace

// Every table of the row sync with two such columns: two devices apart each change one of them
// in one row, and both changes are on the server and on both devices once they are back.
TEST(TwoDeviceRowFieldsTest, EditsOfTwoFieldsOfOneRowBothStayInEveryTable)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("two-fields@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("two-fields@example.test"));
    const QString user = test::userOf(a);
    const auto offlineA = test::offlineSwitch(*a.client);
    const auto offlineB = test::offlineSwitch(*b.client);
    int n = 0;
    for (const auto& [table, def, first, second] : twoFieldTables(devices)) {
        SCOPED_TRACE(table.toStdString() + ": " + first + ", " + second);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QDateTime t0 = QDateTime::currentDateTimeUtc();
        Json row = tortureRow(*def, id, user, ++n, t0.addSecs(-20));
        row[first] = "before";
        row[second] = "before";
        ASSERT_EQ(tortureRun(a.sync->pushUpsert(row, table)), GenericPushResult::uploaded);
        tortureRun(b.sync->pullTable(table));

        *offlineA = *offlineB = true;
        Json onA = row, onB = row;
        onA[first] = "A's";
        onA["updated_at"] = isoUtc(t0.addSecs(-10)).toStdString();
        onB[second] = "B's";
        onB["updated_at"] = isoUtc(t0).toStdString();
        tortureRun(a.sync->pushUpsert(onA, table));
        tortureRun(b.sync->pushUpsert(onB, table));
        *offlineA = *offlineB = false;
        tortureRun(a.sync->drainPending());
        tortureRun(b.sync->drainPending());
        for (test::SyncDevice* d : {&a, &b})
            tortureRun(d->sync->pullTable(table));

        const Json onServer = serverRowOf(devices, table, user, id);
        ASSERT_TRUE(onServer.is_object());
        EXPECT_EQ(onServer[first], "A's");
        EXPECT_EQ(onServer[second], "B's");
        for (test::SyncDevice* d : {&a, &b}) {
            const std::optional<QString> local = tortureRun(sinkFor(table)->readEntityJson(*d->db, id));
            ASSERT_TRUE(local);
            const Json j = parseJson(*local);
            EXPECT_EQ(j[first], "A's");
            EXPECT_EQ(j[second], "B's");
        }
    }
}

namespace {

// An edit the way the screens make one: from the row the device shows, written locally and then sent.
void editShownRow(test::SyncDevice& d, const QString& table, const QString& id, const Json& changes)
{
    const auto sink = sinkFor(table);
    const std::optional<QString> shown = tortureRun(sink->readEntityJson(*d.db, id));
    ASSERT_TRUE(shown);
    Json row = parseJson(*shown);
    row.update(changes);
    row["updated_at"] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    Json local = row;
    local["user_seq"] = tortureRun(sink->readUserSeq(*d.db, id)).value_or(0);
    row.erase("user_seq");
    tortureRun(d.sync->writeLocalUpsert(row, table, sink->companion(local)));
    tortureRun(d.sync->pushUpsert(row, table));
}

} // namespace

// A change still waiting to be sent when a pull brings another device's version of its row (the
// drain's own pull while the backend refuses writes, or a pull on the other device's notice)
// stays on the row shown: the next edit, made from that row, keeps it, and a waiting delete keeps
// the row out of the lists until it is sent. Every table of the row sync.
TEST(TwoDeviceRowFieldsTest, AWaitingChangeStaysOverAPulledRowInEveryTable)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("waiting-change@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("waiting-change@example.test"));
    const QString user = test::userOf(a);
    const auto refusing = test::writesRefusedSwitch(*a.client);
    int n = 0;
    for (const auto& [table, def, first, second] : twoFieldTables(devices)) {
        for (const bool deletes : {false, true})
            for (const bool drained : {true, false}) {
                SCOPED_TRACE(table.toStdString() + (deletes ? " delete" : " edit") + (drained ? ", drain's pull" : ", table pull"));
                const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                Json row = tortureRow(*def, id, user, ++n, QDateTime::currentDateTimeUtc().addSecs(-30));
                row[first] = row[second] = "before";
                ASSERT_EQ(tortureRun(a.sync->pushUpsert(row, table)), GenericPushResult::uploaded);
                tortureRun(b.sync->pullTable(table));

                *refusing = true;
                // B's edit comes in after A's change; a delete is the later of the two.
                if (deletes) {
                    editShownRow(b, table, id, Json{{second, "B's"}});
                    const QDateTime at = QDateTime::currentDateTimeUtc();
                    tortureRun(a.sync->writeLocalDelete(id, table, at));
                    tortureRun(a.sync->pushDelete(id, table, at));
                } else {
                    editShownRow(a, table, id, Json{{first, "A's first"}});
                    editShownRow(b, table, id, Json{{second, "B's"}});
                }
                if (drained)
                    tortureRun(a.sync->drainPending());
                else
                    tortureRun(a.sync->pullTable(table));
                if (deletes) {
                    EXPECT_TRUE(tortureRun(sinkFor(table)->isSoftDeleted(*a.db, id))) << "the row A deleted is listed again";
                } else {
                    const Json shown = parseJson(tortureRun(sinkFor(table)->readEntityJson(*a.db, id)).value_or(QStringLiteral("{}")));
                    EXPECT_EQ(shown[first], "A's first");
                    EXPECT_EQ(shown[second], "B's");
                    editShownRow(a, table, id, Json{{second, "A's second"}});
                }
                *refusing = false;
                tortureRun(a.sync->drainPending());

                const Json onServer = serverRowOf(devices, table, user, id);
                ASSERT_TRUE(onServer.is_object());
                if (deletes) {
                    EXPECT_TRUE(onServer["deleted_at"].is_string());
                } else {
                    EXPECT_EQ(onServer[first], "A's first");
                    EXPECT_EQ(onServer[second], "A's second");
                }
            }
    }
}
