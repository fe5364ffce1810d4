#include "services/diagnostics/diagnostic_journal.h"
#include "utils/async/shared_task.h"

#include "utils/atomic_file.h"
#include "utils/uuid.h"

#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/time.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <QtCore/QFutureWatcher>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#include <cstdlib>
#endif

namespace tallisk {

namespace {

const QString fileSystemError = QStringLiteral("FileSystemError");

// A storage action that failed; the name is what the health record shows.
class StorageFailure : public std::runtime_error {
public:
    explicit StorageFailure(QString typeName)
        : std::runtime_error(typeName.toStdString()), typeName_(std::move(typeName))
    {
    }
    const QString& typeName() const { return typeName_; }

private:
    QString typeName_;
};

// Awaits work handed to a worker thread; the coroutine resumes on its own thread.
template <typename T>
struct WorkerResult {
    QFuture<T> future;
    // Always resume from the event loop, even when the worker was quick: flushes started
    // meanwhile then share the one in flight instead of starting another.
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        auto* watcher = new QFutureWatcher<T>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, h] {
            watcher->deleteLater();
            h.resume();
        });
        watcher->setFuture(future);
    }
    T await_resume() { return future.result(); }
};

// The journal's time text; formatted by hand because it runs for every event.
QString timeText(const QDateTime& t)
{
    const QDateTime u = t.toUTC();
    const QDate d = u.date();
    const QTime c = u.time();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", d.year(), d.month(), d.day(), c.hour(),
                  c.minute(), c.second(), c.msec());
    return QString::fromLatin1(buffer);
}

QString newUuid()
{
    return newUuidV4();
}

QString segmentName(const QString& runId, int index)
{
    return QStringLiteral("events_%1_%2.jsonl").arg(runId).arg(index, 6, 10, QLatin1Char('0'));
}

QString runStateName(const QString& runId)
{
    return QStringLiteral("run_%1.json").arg(runId);
}

bool syncToDisk(QFile& file)
{
    if (!file.flush())
        return false;
#if defined(Q_OS_WIN)
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const bool ok = file.write(bytes) == bytes.size() && syncToDisk(file);
    file.close();
    return ok;
}

// Writes beside the target and renames over it, so a reader never sees a torn file.
bool replaceFile(const QString& path, const QByteArray& bytes)
{
    return writeFileAtomically(path, bytes).ok;
}

struct AppendInput {
    QString folder;
    QString runId;
    int segmentIndex = 0;
    qint64 segmentBytes = 0;
    std::vector<QByteArray> lines;
};

struct AppendOutput {
    int segmentIndex = 0;
    qint64 segmentBytes = 0;
    size_t written = 0;
    bool failed = false;
};

// One append per segment: lines gather in a buffer until the next one would take the
// segment past its limit. A line never splits across segments.
AppendOutput appendLines(const AppendInput& in)
{
    AppendOutput out{in.segmentIndex, in.segmentBytes, 0, false};
    QByteArray buffer;
    size_t bufferStart = 0;
    const QDir dir(in.folder);
    auto flushBuffer = [&]() {
        if (!appendBytes(dir.filePath(segmentName(in.runId, out.segmentIndex)), buffer)) {
            out.failed = true;
            out.written = bufferStart;
            ++out.segmentIndex;
            out.segmentBytes = 0;
            return false;
        }
        out.segmentBytes += buffer.size();
        return true;
    };
    for (size_t i = 0; i < in.lines.size(); ++i) {
        const qint64 lineBytes = in.lines[i].size() + 1;
        if (!buffer.isEmpty() && buffer.size() + out.segmentBytes + lineBytes > DiagnosticJournal::segmentLimitBytes) {
            if (!flushBuffer())
                return out;
            ++out.segmentIndex;
            out.segmentBytes = 0;
            buffer.clear();
            bufferStart = i;
        }
        if (out.segmentBytes > 0 && out.segmentBytes + lineBytes > DiagnosticJournal::segmentLimitBytes) {
            ++out.segmentIndex;
            out.segmentBytes = 0;
        }
        buffer += in.lines[i];
        buffer += '\n';
    }
    if (!buffer.isEmpty() && !flushBuffer())
        return out;
    out.written = in.lines.size();
    return out;
}

// --- Pruning -------------------------------------------------------------------------

enum class FileKind { Segment, RunState, RunStateTemp, CrashSide, CrashDump, CaptureStatus };

std::optional<FileKind> journalFileKind(const QString& name, bool forPruning)
{
    static const QRegularExpression segment(QStringLiteral("\\Aevents_[0-9a-f-]{36}_[0-9]{6}\\.jsonl\\z"));
    static const QRegularExpression runState(QStringLiteral("\\Arun_[0-9a-f-]{36}\\.json(\\.tmp)?\\z"));
    static const QRegularExpression crash(QStringLiteral("\\Anative_crash_[0-9]{8}T[0-9]{6}Z_[0-9]+\\.(json|dmp)\\z"));
    if (name == QLatin1String("native_crash_capture.json"))
        return FileKind::CaptureStatus;
    if (segment.match(name).hasMatch())
        return FileKind::Segment;
    if (const auto m = runState.match(name); m.hasMatch()) {
        if (m.capturedLength(1) == 0)
            return FileKind::RunState;
        if (forPruning)
            return FileKind::RunStateTemp;
        return std::nullopt;
    }
    if (const auto m = crash.match(name); m.hasMatch())
        return m.captured(1) == QLatin1String("dmp") ? FileKind::CrashDump : FileKind::CrashSide;
    return std::nullopt;
}

struct ListedFile {
    QString path;
    QString folder;
    QString name;
    FileKind kind;
    qint64 size = 0;
    QDateTime modified;
    bool inJournalFolder = false;
    bool isCrash() const { return kind == FileKind::CrashDump || kind == FileKind::CrashSide; }
};

void listFolder(const QString& folder, bool journalFolder, std::vector<ListedFile>& out)
{
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return;
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& info : entries) {
        const auto kind = journalFileKind(info.fileName(), true);
        if (!kind)
            continue;
        out.push_back({info.absoluteFilePath(), folder, info.fileName(), *kind, info.size(),
                       info.lastModified().toUTC(), journalFolder});
    }
}

struct PruneInput {
    QString folder;
    QString nativeFolder;
    QString runId;
    QString currentSegment;
    QString currentRunState;
    QDateTime now;
};

struct PruneOutput {
    int pruned = 0;
    int capacityPruned = 0;
    bool failed = false;
};

QString partnerName(const ListedFile& f)
{
    QString name = f.name;
    name.chop(f.kind == FileKind::CrashDump ? 4 : 5);
    return name + (f.kind == FileKind::CrashDump ? QStringLiteral(".json") : QStringLiteral(".dmp"));
}

PruneOutput prune(const PruneInput& in)
{
    PruneOutput out;
    std::vector<ListedFile> files;
    listFolder(in.folder, true, files);
    if (!in.nativeFolder.isEmpty())
        listFolder(in.nativeFolder, false, files);

    const QDateTime cutoff = in.now.addSecs(-qint64(DiagnosticJournal::retentionDays) * 86400);
    auto isOld = [&](const ListedFile& f) { return f.modified < cutoff; };
    auto find = [&](const QString& folder, const QString& name) -> ListedFile* {
        for (auto& f : files) {
            if (f.folder == folder && f.name == name)
                return &f;
        }
        return nullptr;
    };
    auto remove = [&](const ListedFile& f) {
        if (!QFile::remove(f.path))
            throw StorageFailure(fileSystemError);
        ++out.pruned;
    };

    try {
        // A crash dump and its side file go together: either one old takes both.
        std::vector<bool> marked(files.size(), false);
        for (size_t i = 0; i < files.size(); ++i) {
            if (!files[i].isCrash())
                continue;
            ListedFile* partner = find(files[i].folder, partnerName(files[i]));
            if (isOld(files[i]) || (partner && isOld(*partner))) {
                marked[i] = true;
                if (partner)
                    marked[size_t(partner - files.data())] = true;
            }
        }
        std::vector<ListedFile> remaining;
        for (size_t i = 0; i < files.size(); ++i) {
            const ListedFile& f = files[i];
            if (marked[i] || (!f.isCrash() && isOld(f) && !f.name.contains(in.runId)))
                remove(f);
            else
                remaining.push_back(f);
        }
        std::stable_sort(remaining.begin(), remaining.end(),
                         [](const ListedFile& a, const ListedFile& b) { return a.modified < b.modified; });

        constexpr int keptDumps = 5;
        int dumps = int(std::count_if(remaining.begin(), remaining.end(),
                                      [](const ListedFile& f) { return f.kind == FileKind::CrashDump; }));
        for (size_t i = 0; dumps > keptDumps && i < remaining.size();) {
            if (remaining[i].kind != FileKind::CrashDump) {
                ++i;
                continue;
            }
            const ListedFile dump = remaining[i];
            remove(dump);
            ++out.capacityPruned;
            remaining.erase(remaining.begin() + qsizetype(i));
            --dumps;
            QString side = dump.name;
            side.chop(4);
            side += QStringLiteral(".json");
            const auto sideIt = std::find_if(remaining.begin(), remaining.end(), [&](const ListedFile& f) {
                return f.folder == dump.folder && f.name == side;
            });
            if (sideIt != remaining.end()) {
                const size_t sideIndex = size_t(sideIt - remaining.begin());
                remove(*sideIt);
                ++out.capacityPruned;
                remaining.erase(sideIt);
                if (sideIndex < i)
                    --i;
            }
        }

        qint64 total = 0;
        for (const auto& f : remaining) {
            if (!f.isCrash())
                total += f.size;
        }
        for (const auto& f : remaining) {
            if (total <= DiagnosticJournal::maxTotalBytes)
                break;
            if (f.isCrash())
                continue;
            if (f.inJournalFolder && (f.name == in.currentSegment || f.name == in.currentRunState))
                continue;
            remove(f);
            ++out.capacityPruned;
            total -= f.size;
        }
    } catch (const StorageFailure&) {
        out.failed = true;
    }
    return out;
}

// --- Environment ---------------------------------------------------------------------

QString hostPlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QSysInfo::kernelType();
#endif
}

Json buildEnvironment()
{
    Json env = Json::object();
    env["schema"] = 1;
    env["app_version"] = TALLISK_VERSION;
    env["source_revision"] = "unavailable";
    env["platform"] = hostPlatform();
    env["os_version"] = QSysInfo::prettyProductName();
    env["runtime_version"] = QString(QStringLiteral("Qt ") + QString::fromLatin1(qVersion()));
    env["process_id"] = qint64(QCoreApplication::applicationPid());
    env["executable"] = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    env["working_directory"] = QDir::currentPath();
    env["native_process"] = Json::object();
    env["processors"] = QThread::idealThreadCount();
#if defined(NDEBUG)
    env["build_mode"] = "release";
#else
    env["build_mode"] = "debug";
#endif
    return env;
}

QString currentStack()
{
#if defined(__GLIBC__)
    void* frames[24];
    const int n = backtrace(frames, 24);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols)
        return {};
    QStringList lines;
    // The first frames are this function and startOperation itself.
    for (int i = 2; i < n; ++i)
        lines << QString::fromLocal8Bit(symbols[i]);
    std::free(symbols);
    return lines.join(u'\n');
#else
    return {};
#endif
}

bool isUuidText(const QString& s)
{
    if (s.size() != 36)
        return false;
    for (QChar c : s) {
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F') && c != u'-')
            return false;
    }
    return true;
}

bool isFingerprint(const QString& s)
{
    if (s.size() != 29 || !s.startsWith(QLatin1String("hash:")))
        return false;
    for (qsizetype i = 5; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

Json merged(const Json& first, const Json& second)
{
    Json out = first.is_object() ? first : Json::object();
    if (second.is_object()) {
        for (auto it = second.begin(); it != second.end(); ++it)
            out[it.key()] = it.value();
    } else if (!second.is_null()) {
        out["value"] = second;
    }
    return out;
}

} // namespace

// --- Operation state -----------------------------------------------------------------

struct DiagnosticOperation::State {
    std::weak_ptr<DiagnosticJournal::Impl> journal;
    QString id;
    QString name;
    Json base = Json::object();
    const Clock* clock = nullptr;
    qint64 startedMono = 0;
    bool finished = false;
    // Made while the journal closes (or when making it failed): records nothing.
    bool inert = false;
};

// --- Journal -------------------------------------------------------------------------

class DiagnosticJournal::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          clock_(options_.clock ? options_.clock : &Clock::system()),
          folder_(options_.folder),
          runId_(newUuid()),
          startedMono_(clock_->monotonicMs()),
          redaction_(newUuid())
    {
        if (options_.nativeCrashFolder) {
            nativeFolder_ = *options_.nativeCrashFolder;
        } else {
            const QString local = qEnvironmentVariable("LOCALAPPDATA");
            if (!local.isEmpty())
                nativeFolder_ = QDir(local).filePath(QStringLiteral("Tallisk/diagnostics"));
        }
        owner_ = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : QThread::currentThread();
        anchor_ = std::make_unique<QObject>();
        if (anchor_->thread() != owner_)
            anchor_->moveToThread(owner_);
    }

    ~Impl()
    {
        // Timers belong to the owner thread; a journal is destroyed there.
        flushTimer_.reset();
        heartbeat_.reset();
    }

    bool onOwnerThread() const { return QThread::currentThread() == owner_; }

    // Work for the journal's state always runs on its owner thread; a call from a worker
    // is carried over with the caller's context.
    template <typename F>
    void onOwner(F&& fn)
    {
        if (onOwnerThread()) {
            fn();
            return;
        }
        QMetaObject::invokeMethod(anchor_.get(), bindAsyncContext(std::forward<F>(fn)), Qt::QueuedConnection);
    }

    // --- recording ---

    void record(const QString& event, const Json& fields, const std::exception_ptr& error, const QString& stack,
                const QString& operationId) noexcept
    {
        if (closing_)
            return;
        try {
            const Json clean = redaction_.fields(merged(Diagnostics::context(), fields));
            ++sequence_;
            const QString utc = timeText(clock_->nowUtc());
            const QString name = redaction_.scrub(event);
            Json line = Json::object();
            line["schema"] = 1;
            line["run_id"] = runId_.toStdString();
            line["sequence"] = sequence_;
            line["utc"] = utc.toStdString();
            line["elapsed_ms"] = clock_->monotonicMs() - startedMono_;
            line["event"] = name.toStdString();
            if (!operationId.isNull())
                line["operation_id"] = normalisedOperationId(operationId).toStdString();
            line["fields"] = clean;
            if (error)
                line["error"] = redaction_.error(error, stack);
            QByteArray bytes = toJsonBytes(line);
            if (bytes.size() > maxEventBytes) {
                line["fields"] = Json{{"truncated", true}, {"preview", redaction_.scrub(toJsonText(clean)).toStdString()}};
                bytes = toJsonBytes(line);
                ++dropped_;
            }
            if (!operationId.isNull())
                noteOperationEvent(operationId, name, utc, clean);
            if (queue_.size() >= size_t(queueLimit)) {
                queue_.pop_front();
                ++dropped_;
            }
            queue_.push_back(std::move(bytes));
            if (storageReady_) {
                if (error || event.endsWith(QLatin1String(".end")) || event.endsWith(QLatin1String(".start")))
                    startFlush();
                else
                    armFlushTimer();
            }
        } catch (...) {
            ++dropped_;
        }
    }

    QString normalisedOperationId(const QString& id) const
    {
        if (isUuidText(id) || isFingerprint(id))
            return id;
        return redaction_.fingerprint(id);
    }

    void noteOperationEvent(const QString& id, const QString& name, const QString& utc, const Json& fields)
    {
        const auto it = active_.find(id.toStdString());
        if (it == active_.end())
            return;
        Json& entry = it.value();
        entry["last_event"] = name.toStdString();
        entry["last_utc"] = utc.toStdString();
        const auto previous = entry.find("fields");
        entry["fields"] = merged(previous != entry.end() && previous->is_object() ? *previous : Json::object(), fields);
    }

    std::shared_ptr<DiagnosticOperation::State> startOperation(const QString& name, const Json& fields) noexcept
    {
        auto state = std::make_shared<DiagnosticOperation::State>();
        try {
            state->journal = weak_from_this();
            state->clock = clock_;
            state->id = newUuid();
            state->name = redaction_.scrub(name);
            state->base = redaction_.fields(merged(Diagnostics::context(), fields));
            state->startedMono = clock_->monotonicMs();
            if (closing_) {
                state->inert = true;
                return state;
            }
            Json entry = Json::object();
            entry["operation_id"] = state->id.toStdString();
            entry["name"] = state->name.toStdString();
            entry["started_utc"] = timeText(clock_->nowUtc()).toStdString();
            entry["start_stack"] = redaction_.safeStack(currentStack(), 8).toStdString();
            onOwner([self = shared_from_this(), state, entry = std::move(entry), fields]() mutable {
                self->registerOperation(*state, std::move(entry), fields);
            });
        } catch (...) {
            state->inert = true;
        }
        return state;
    }

    void registerOperation(DiagnosticOperation::State& state, Json entry, const Json& fields) noexcept
    {
        if (closing_) {
            state.inert = true;
            return;
        }
        try {
            if (active_.size() >= size_t(maxActiveOperations)) {
                active_.erase(active_.begin());
                ++omittedOperations_;
            }
            active_[state.id.toStdString()] = std::move(entry);
        } catch (...) {
        }
        record(state.name + QStringLiteral(".start"), fields, nullptr, {}, state.id);
    }

    void endOperation(const QString& id) noexcept
    {
        try {
            active_.erase(id.toStdString());
        } catch (...) {
        }
    }

    // --- flushing and the storage chain ---

    void armFlushTimer()
    {
        if (!flushTimer_) {
            flushTimer_ = std::make_unique<QTimer>();
            flushTimer_->setSingleShot(true);
            QObject::connect(flushTimer_.get(), &QTimer::timeout, [this] { startFlush(); });
        }
        if (!flushTimer_->isActive())
            flushTimer_->start(options_.flushDelayMs);
    }

    SharedFuture<void> completed() const
    {
        Completer<void> done;
        done.complete();
        return done.future();
    }

    SharedFuture<void> startFlush()
    {
        if (!storageReady_)
            return completed();
        if (flushInFlight_)
            return *flushInFlight_;
        const qint64 failuresBefore = writeFailures_;
        auto self = shared_from_this();
        SharedFuture<void> done = appendToChain([self] { return self->writeAction(); });
        flushInFlight_ = done;
        spawnDetached(afterFlush(self, done, failuresBefore), "diagnostics.flush");
        return done;
    }

    static Task<void> afterFlush(std::shared_ptr<Impl> self, SharedFuture<void> done, qint64 failuresBefore)
    {
        co_await done;
        self->flushInFlight_.reset();
        // After a failure the queue waits for the next trigger instead of spinning.
        if (!self->queue_.empty() && !self->closing_ && self->writeFailures_ == failuresBefore)
            self->startFlush();
    }

    SharedFuture<void> appendToChain(std::function<Task<void>()> action)
    {
        Completer<void> done;
        SharedFuture<void> previous = chainTail_ ? *chainTail_ : completed();
        chainTail_ = done.future();
        spawnDetached(runChained(shared_from_this(), previous, std::move(action), done), "diagnostics.storage");
        return done.future();
    }

    static Task<void> runChained(std::shared_ptr<Impl> self, SharedFuture<void> previous,
                                 std::function<Task<void>()> action, Completer<void> done)
    {
        co_await previous;
        if (self->disposed_) {
            done.complete();
            co_return;
        }
        try {
            Task<void> running = action();
            co_await running;
        } catch (...) {
            self->noteStorageFailure(std::current_exception());
        }
        done.complete();
    }

    void noteStorageFailure(const std::exception_ptr& error)
    {
        ++writeFailures_;
        try {
            std::rethrow_exception(error);
        } catch (const StorageFailure& f) {
            lastStorageError_ = f.typeName();
        } catch (...) {
            lastStorageError_ = DiagnosticRedaction::typeName(error);
        }
    }

    Task<void> writeAction()
    {
        AppendInput in{folder_, runId_, segmentIndex_, segmentBytes_, {}};
        in.lines.assign(queue_.begin(), queue_.end());
        queue_.clear();
        // The lines are shared with the worker's copy, so keeping them here costs nothing.
        const std::vector<QByteArray> batch = in.lines;
        WorkerResult<AppendOutput> appending{QtConcurrent::run([in = std::move(in)] { return appendLines(in); })};
        const AppendOutput out = co_await appending;
        if (disposed_)
            co_return;
        segmentIndex_ = out.segmentIndex;
        segmentBytes_ = out.segmentBytes;
        if (out.failed) {
            // The unwritten events go back in front of anything recorded meanwhile.
            queue_.insert(queue_.begin(), batch.begin() + qsizetype(out.written), batch.end());
            while (queue_.size() > size_t(queueLimit)) {
                queue_.pop_front();
                ++dropped_;
            }
            throw StorageFailure(fileSystemError);
        }
        Task<void> writing = writeRunState();
        co_await writing;
        if (disposed_)
            co_return;
        Task<void> pruning = pruneFolder();
        co_await pruning;
    }

    Task<void> writeRunState()
    {
        if (disposed_)
            co_return;
        const QString path = QDir(folder_).filePath(runStateName(runId_));
        const QByteArray bytes = toJsonBytes(runState());
        WorkerResult<bool> writing{QtConcurrent::run([path, bytes] { return replaceFile(path, bytes); })};
        const bool ok = co_await writing;
        if (disposed_)
            co_return;
        if (!ok)
            throw StorageFailure(fileSystemError);
    }

    Task<void> pruneFolder()
    {
        if (disposed_)
            co_return;
        PruneInput in{folder_, nativeFolderForListing(), runId_, segmentName(runId_, segmentIndex_),
                      runStateName(runId_), clock_->nowUtc()};
        WorkerResult<PruneOutput> pruning{QtConcurrent::run([in = std::move(in)] { return prune(in); })};
        const PruneOutput out = co_await pruning;
        if (disposed_)
            co_return;
        prunedFiles_ += out.pruned;
        capacityPrunedFiles_ += out.capacityPruned;
        if (out.failed)
            throw StorageFailure(fileSystemError);
    }

    QString nativeFolderForListing() const
    {
        if (nativeFolder_.isEmpty())
            return {};
        const QString a = QDir::cleanPath(QDir(nativeFolder_).absolutePath());
        const QString b = QDir::cleanPath(QDir(folder_).absolutePath());
        return a.compare(b, Qt::CaseInsensitive) == 0 ? QString() : nativeFolder_;
    }

    // --- records ---

    Json health() const
    {
        Json h = Json::object();
        h["dropped_events"] = dropped_;
        h["write_failures"] = writeFailures_;
        h["pruned_files"] = prunedFiles_;
        h["capacity_pruned_files"] = capacityPrunedFiles_;
        h["omitted_operations"] = omittedOperations_;
        h["pending_events"] = qint64(queue_.size());
        h["storage_ready"] = storageReady_;
        if (lastStorageError_)
            h["last_storage_error"] = redaction_.scrub(*lastStorageError_).toStdString();
        return h;
    }

    const Json& environment()
    {
        if (environment_.is_null())
            environment_ = buildEnvironment();
        return environment_;
    }

    Json runState()
    {
        Json s = Json::object();
        s["schema"] = 1;
        s["run_id"] = runId_.toStdString();
        s["last_utc"] = timeText(clock_->nowUtc()).toStdString();
        s["status"] = cleanExit_ ? "clean_exit" : (closeStarted_ ? "closing_incomplete" : "running_or_unexpected_exit");
        s["sequence"] = sequence_;
        s["environment"] = environment();
        Json ops = Json::array();
        for (const auto& entry : active_)
            ops.push_back(entry);
        s["active_operations"] = std::move(ops);
        s["health"] = health();
        return s;
    }

    // --- lifecycle ---

    SharedFuture<void> initialize()
    {
        if (initFuture_ && (initRunning_ || initSucceeded_))
            return *initFuture_;
        Completer<void> done;
        initFuture_ = done.future();
        initRunning_ = true;
        spawnDetached(initializeAttempt(shared_from_this(), done), "diagnostics.initialize");
        return done.future();
    }

    static Task<void> makeFolder(QString path)
    {
        WorkerResult<bool> making{QtConcurrent::run([path] { return QDir().mkpath(path); })};
        const bool ok = co_await making;
        if (!ok)
            throw StorageFailure(fileSystemError);
    }

    static Task<void> initializeAttempt(std::shared_ptr<Impl> self, Completer<void> done)
    {
        try {
            if (self->folder_.isEmpty())
                self->folder_ = QDir(StandardFolders::appDataRoot()).filePath(QStringLiteral("diagnostics"));
            auto making = [&] { return makeFolder(self->folder_); };
            Task<bool> bounded = withTimeout(making, 3000);
            if (!co_await bounded)
                throw TimeoutError();
            self->storageReady_ = true;
            self->appendToChain([self] { return self->pruneFolder(); });
            self->record(QStringLiteral("run.start"), Json{{"count", qint64(self->queue_.size())}}, nullptr, {}, QString());
            SharedFuture<void> flushed = self->startFlush();
            co_await flushed;
            self->startHeartbeat();
            self->initSucceeded_ = true;
        } catch (...) {
            self->noteStorageFailure(std::current_exception());
            self->storageReady_ = false;
        }
        self->initRunning_ = false;
        done.complete();
    }

    void startHeartbeat()
    {
        if (closing_)
            return;
        heartbeat_ = std::make_unique<QTimer>();
        QObject::connect(heartbeat_.get(), &QTimer::timeout, [this] {
            record(QStringLiteral("run.heartbeat"), Json{{"count", qint64(active_.size())}}, nullptr, {}, QString());
            startFlush();
        });
        heartbeat_->start(options_.heartbeatMs);
    }

    SharedFuture<void> close()
    {
        if (closeFuture_)
            return *closeFuture_;
        Completer<void> done;
        closeFuture_ = done.future();
        spawnDetached(closeRun(shared_from_this(), done), "diagnostics.close");
        return done.future();
    }

    static Task<void> closeRun(std::shared_ptr<Impl> self, Completer<void> done)
    {
        self->heartbeat_.reset();
        if (self->flushTimer_)
            self->flushTimer_->stop();
        self->record(QStringLiteral("run.end"), Json{{"count", qint64(self->active_.size())}}, nullptr, {}, QString());
        self->closing_ = true;
        self->closeStarted_ = true;
        SharedFuture<void> flushed = self->startFlush();
        co_await flushed;
        if (!self->queue_.empty()) {
            SharedFuture<void> again = self->startFlush();
            co_await again;
        }
        if (self->storageReady_ && self->queue_.empty()) {
            self->cleanExit_ = true;
            SharedFuture<void> written = self->appendToChain([self] { return self->writeRunState(); });
            co_await written;
        }
        done.complete();
    }

    Options options_;
    const Clock* clock_;
    QString folder_;
    QString nativeFolder_;
    QString runId_;
    qint64 startedMono_;
    DiagnosticRedaction redaction_;
    QThread* owner_ = nullptr;
    std::unique_ptr<QObject> anchor_;

    std::deque<QByteArray> queue_;
    Json active_ = Json::object();
    Json environment_;

    bool storageReady_ = false;
    bool closing_ = false;
    // Set when the journal object is gone: work still in flight ends without touching
    // anything the owner may have destroyed with it (its clock).
    bool disposed_ = false;
    bool closeStarted_ = false;
    bool cleanExit_ = false;
    qint64 sequence_ = 0;
    int segmentIndex_ = 0;
    qint64 segmentBytes_ = 0;
    qint64 dropped_ = 0;
    qint64 writeFailures_ = 0;
    qint64 prunedFiles_ = 0;
    qint64 capacityPrunedFiles_ = 0;
    qint64 omittedOperations_ = 0;
    std::optional<QString> lastStorageError_;

    std::optional<SharedFuture<void>> chainTail_;
    std::optional<SharedFuture<void>> flushInFlight_;
    std::unique_ptr<QTimer> flushTimer_;
    std::unique_ptr<QTimer> heartbeat_;
    std::optional<SharedFuture<void>> initFuture_;
    bool initRunning_ = false;
    bool initSucceeded_ = false;
    std::optional<SharedFuture<void>> closeFuture_;
};

DiagnosticJournal::DiagnosticJournal() : DiagnosticJournal(Options{}) {}

DiagnosticJournal::DiagnosticJournal(Options options) : d_(std::make_shared<Impl>(std::move(options))) {}

DiagnosticJournal::~DiagnosticJournal()
{
    // Work still in flight keeps the state alive; it just stops making new work.
    d_->closing_ = true;
    d_->disposed_ = true;
    d_->heartbeat_.reset();
    if (d_->flushTimer_)
        d_->flushTimer_->stop();
}

void DiagnosticJournal::record(const QString& event, const Json& fields, std::exception_ptr error,
                               const QString& stackTrace, const QString& operationId) noexcept
{
    try {
        if (d_->onOwnerThread()) {
            d_->record(event, fields, error, stackTrace, operationId);
            return;
        }
        d_->onOwner([d = d_, event, fields, error, stackTrace, operationId] {
            d->record(event, fields, error, stackTrace, operationId);
        });
    } catch (...) {
    }
}

DiagnosticOperation DiagnosticJournal::startOperation(const QString& name, const Json& fields) noexcept
{
    return DiagnosticOperation(d_->startOperation(name, fields));
}

Task<void> DiagnosticJournal::initialize()
{
    return awaitShared(d_->initialize());
}

// A caller that flushes wants what it recorded on disk: when the shared flush had already
// taken its batch, the events recorded since then get one more flush.
Task<void> DiagnosticJournal::flush()
{
    const std::shared_ptr<Impl> d = d_;
    const qint64 failuresBefore = d->writeFailures_;
    SharedFuture<void> first = d->startFlush();
    co_await first;
    if (d->writeFailures_ == failuresBefore && (!d->queue_.empty() || d->flushInFlight_)) {
        SharedFuture<void> second = d->startFlush();
        co_await second;
    }
}

Task<void> DiagnosticJournal::close()
{
    return awaitShared(d_->close());
}

const DiagnosticRedaction& DiagnosticJournal::redaction() const noexcept
{
    return d_->redaction_;
}

QString DiagnosticJournal::runId() const
{
    return d_->runId_;
}

QString DiagnosticJournal::folder() const
{
    return d_->folder_;
}

Json DiagnosticJournal::health() const
{
    return d_->health();
}

Json DiagnosticJournal::environment() const
{
    return d_->environment();
}

// --- DiagnosticOperation -------------------------------------------------------------

const QString& DiagnosticOperation::id() const noexcept
{
    return s_->id;
}

const QString& DiagnosticOperation::name() const noexcept
{
    return s_->name;
}

bool DiagnosticOperation::isFinished() const noexcept
{
    return s_->finished;
}

void DiagnosticOperation::checkpoint(const QString& stage, const Json& fields) const noexcept
{
    if (s_->finished || s_->inert)
        return;
    auto journal = s_->journal.lock();
    if (!journal)
        return;
    try {
        Json event = merged(s_->base, fields);
        event["stage"] = stage.toStdString();
        event["duration_ms"] = s_->clock->monotonicMs() - s_->startedMono;
        journal->onOwner([journal, name = s_->name + QStringLiteral(".progress"), event = std::move(event), id = s_->id] {
            journal->record(name, event, nullptr, {}, id);
        });
    } catch (...) {
    }
}

void DiagnosticOperation::finish(const QString& outcome, const Json& fields, std::exception_ptr error,
                                 const QString& stackTrace) const noexcept
{
    if (s_->finished)
        return;
    s_->finished = true;
    if (s_->inert)
        return;
    auto journal = s_->journal.lock();
    if (!journal)
        return;
    try {
        Json event = merged(s_->base, fields);
        event["outcome"] = outcome.toStdString();
        event["duration_ms"] = s_->clock->monotonicMs() - s_->startedMono;
        journal->onOwner([journal, name = s_->name + QStringLiteral(".end"), event = std::move(event), id = s_->id,
                          error, stackTrace] {
            journal->record(name, event, error, stackTrace, id);
            journal->endOperation(id);
        });
    } catch (...) {
    }
}

} // namespace tallisk
