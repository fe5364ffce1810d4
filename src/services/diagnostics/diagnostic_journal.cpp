#include "services/diagnostics/diagnostic_journal.h"

#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_journal_export.h"
#include "services/diagnostics/diagnostic_journal_pruning.h"
#include "services/diagnostics/diagnostic_journal_recorder.h"
#include "services/diagnostics/diagnostic_journal_storage.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <mutex>
#include <vector>

namespace tallisk {

namespace {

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

// What a worker hands back from one batch of event lines.
struct WrittenBatch {
    JournalAppendResult append;
    int oversized = 0;
    std::vector<JournalEntry> unwritten;
};

} // namespace

// How operations reach their journal: they may outlive it, and may finish on any thread.
struct JournalOperationLink {
    std::mutex mutex;
    DiagnosticJournal::Impl* journal = nullptr;
};

struct DiagnosticOperation::State {
    std::weak_ptr<JournalOperationLink> link;
    QString id;
    QString name;
    Json base = Json::object();
    const Clock* clock = nullptr;
    qint64 startedMono = 0;
    bool finished = false;
    // Made while the journal closes (or when making it failed): records nothing.
    bool inert = false;
};

class DiagnosticJournal::Impl {
public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          clock_(options_.clock ? options_.clock : &Clock::system()),
          runId_(newUuidV4()),
          redaction_(newUuidV4()),
          recorder_(runId_, redaction_, *clock_),
          storage_(runId_),
          link_(std::make_shared<JournalOperationLink>())
    {
        storage_.setFolder(options_.folder);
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
        link_->journal = this;
    }

    ~Impl()
    {
        {
            std::lock_guard lock(link_->mutex);
            link_->journal = nullptr;
        }
        closing_ = true;
        // Timers belong to the owner thread; a journal is destroyed there.
        flushTimer_.reset();
        heartbeat_.reset();
    }

    bool onOwnerThread() const { return QThread::currentThread() == owner_; }

    // Work for the journal's state always runs on its owner thread; a call from a worker is
    // carried over with the caller's context. A call still queued when the journal goes is
    // dropped with its anchor.
    template <typename F>
    void onOwner(F&& fn)
    {
        if (onOwnerThread()) {
            fn();
            return;
        }
        QMetaObject::invokeMethod(anchor_.get(), bindAsyncContext(std::forward<F>(fn)), Qt::QueuedConnection);
    }

    // Runs fn(journal) on the journal's thread if the journal still exists.
    template <typename F>
    static void withJournal(const std::weak_ptr<JournalOperationLink>& weak, F fn)
    {
        const auto link = weak.lock();
        if (!link)
            return;
        std::unique_lock lock(link->mutex);
        Impl* journal = link->journal;
        if (!journal)
            return;
        if (journal->onOwnerThread()) {
            // The journal is destroyed on this thread only, so it stays for the call.
            lock.unlock();
            fn(*journal);
            return;
        }
        QMetaObject::invokeMethod(journal->anchor_.get(), bindAsyncContext([weak, fn = std::move(fn)]() mutable {
                                      const auto l = weak.lock();
                                      if (l && l->journal)
                                          fn(*l->journal);
                                  }),
                                  Qt::QueuedConnection);
    }

    // --- recording ---

    void record(const QString& event, const Json& fields, const std::exception_ptr& error, const QString& stack,
                const QString& operationId, bool updatesOperation = true) noexcept
    {
        if (closing_)
            return;
        try {
            Json clean = recorder_.cleanFields(Diagnostics::currentContext(), fields);
            queued(recorder_.record(event, std::move(clean), error, stack, operationId, updatesOperation));
        } catch (...) {
            recorder_.addDropped(1);
        }
    }

    void recordClean(const QString& event, Json clean, const QString& operationId) noexcept
    {
        if (closing_)
            return;
        try {
            queued(recorder_.record(event, std::move(clean), nullptr, {}, operationId, true));
        } catch (...) {
            recorder_.addDropped(1);
        }
    }

    void queued(DiagnosticJournalRecorder::Flush when)
    {
        if (!storageReady_)
            return;
        if (when == DiagnosticJournalRecorder::Flush::now)
            startFlush();
        else
            armFlushTimer();
    }

    std::shared_ptr<DiagnosticOperation::State> startOperation(const QString& name, const Json& fields) noexcept
    {
        auto state = std::make_shared<DiagnosticOperation::State>();
        try {
            state->link = link_;
            state->clock = clock_;
            state->id = newUuidV4();
            state->name = redaction_.scrub(name);
            state->base = recorder_.cleanFields(Diagnostics::currentContext(), fields);
            state->startedMono = clock_->monotonicMs();
            if (closing_) {
                state->inert = true;
                return state;
            }
            JournalActiveOperation op;
            op.id = state->id;
            op.name = state->name;
            op.startedUtcMs = clock_->nowUtc().toMSecsSinceEpoch();
            op.startStack = DiagnosticJournalRecorder::captureStack();
            onOwner([this, state, op = std::move(op)]() mutable { registerOperation(*state, std::move(op)); });
        } catch (...) {
            state->inert = true;
        }
        return state;
    }

    void registerOperation(DiagnosticOperation::State& state, JournalActiveOperation op) noexcept
    {
        if (closing_) {
            state.inert = true;
            return;
        }
        try {
            recorder_.registerOperation(std::move(op));
        } catch (...) {
        }
        // The start event's fields are the operation's base, cleaned once in the same context.
        try {
            recordClean(state.name + QStringLiteral(".start"), state.base, state.id);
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

    SharedFuture<void> startFlush()
    {
        if (!storageReady_)
            return completedFuture();
        if (flushInFlight_)
            return *flushInFlight_;
        const qint64 failuresBefore = writeFailures_;
        SharedFuture<void> done = shareTask(scope_.run([this, failuresBefore] { return flushOnce(failuresBefore); }));
        flushInFlight_ = done;
        return done;
    }

    Task<void> flushOnce(qint64 failuresBefore)
    {
        co_await scope_.enter();
        Task<void> written = inChain([this] { return writeBatch(); });
        co_await written;
        // Ends from the event loop even when the workers were quick: flushes asked for in the
        // same turn share this one instead of starting another.
        Task<void> turn = sleepFor(0);
        co_await turn;
        flushInFlight_.reset();
        // After a failure the queue waits for the next trigger instead of spinning.
        if (recorder_.pending() > 0 && !closing_ && writeFailures_ == failuresBefore)
            startFlush();
    }

    // A caller that flushes wants what it recorded on disk: when the shared flush had already
    // taken its batch, the events recorded since then get one more flush.
    Task<void> flushAll()
    {
        co_await scope_.enter();
        const qint64 failuresBefore = writeFailures_;
        SharedFuture<void> first = startFlush();
        co_await first;
        if (writeFailures_ == failuresBefore && (recorder_.pending() > 0 || flushInFlight_)) {
            SharedFuture<void> second = startFlush();
            co_await second;
        }
    }

    // Queues a storage step; its failure is counted in the health record, not thrown.
    template <typename F>
    Task<void> inChain(F makeStep)
    {
        return storage_.serial([this, makeStep = std::move(makeStep)]() mutable { return counted(makeStep()); });
    }

    Task<void> counted(Task<void> step)
    {
        co_await scope_.enter();
        try {
            co_await step;
        } catch (...) {
            // The journal is gone: touch nothing of it.
            if (isCancellation(std::current_exception()))
                throw;
            noteStorageFailure(std::current_exception());
        }
    }

    void noteStorageFailure(const std::exception_ptr& error)
    {
        ++writeFailures_;
        try {
            std::rethrow_exception(error);
        } catch (const JournalStorageFailure& f) {
            lastStorageError_ = f.typeName();
        } catch (...) {
            lastStorageError_ = DiagnosticRedaction::typeName(error);
        }
    }

    Task<void> writeBatch()
    {
        co_await scope_.enter();
        auto work = [batch = recorder_.takeBatch(), format = recorder_.lineFormat(), folder = storage_.folder(),
                     runId = runId_, segment = storage_.segment()]() mutable {
            WrittenBatch out;
            const JournalLines lines = DiagnosticJournalRecorder::formatLines(batch, format);
            out.oversized = lines.oversized;
            out.append = DiagnosticJournalStorage::appendLines(folder, runId, segment, lines.lines);
            if (out.append.failed)
                out.unwritten.assign(std::make_move_iterator(batch.begin() + qsizetype(out.append.written)),
                                     std::make_move_iterator(batch.end()));
            return out;
        };
        QFuture<WrittenBatch> running = QtConcurrent::run(blockingWorkPool(), std::move(work));
        Task<WrittenBatch> appending = awaitFuture(std::move(running));
        WrittenBatch out = co_await appending;
        storage_.setSegment(out.append.segment);
        recorder_.addDropped(out.oversized);
        if (out.append.failed) {
            recorder_.restore(std::move(out.unwritten));
            throw JournalStorageFailure();
        }
        Task<void> writing = writeRunState();
        co_await writing;
        Task<void> pruning = pruneFolder();
        co_await pruning;
    }

    Task<void> writeRunState()
    {
        co_await scope_.enter();
        auto work = [path = storage_.runStatePath(), state = runStateHead(), ops = recorder_.activeOperations(),
                     health = health(), redaction = redaction_]() mutable {
            state["active_operations"] = DiagnosticJournalRecorder::activeOperationsJson(ops, redaction);
            state["health"] = std::move(health);
            return DiagnosticJournalStorage::replaceFile(path, toJsonBytes(state));
        };
        QFuture<bool> running = QtConcurrent::run(blockingWorkPool(), std::move(work));
        Task<bool> writing = awaitFuture(std::move(running));
        if (!co_await writing)
            throw JournalStorageFailure();
    }

    Task<void> pruneFolder()
    {
        co_await scope_.enter();
        auto work = [in = JournalPruneRequest{storage_.folder(), nativeFolderForListing(), runId_,
                                              storage_.currentSegmentName(), storage_.runStateName(), clock_->nowUtc()}] {
            return pruneJournalFolders(in);
        };
        QFuture<JournalPruneResult> running = QtConcurrent::run(blockingWorkPool(), std::move(work));
        Task<JournalPruneResult> pruning = awaitFuture(std::move(running));
        const JournalPruneResult out = co_await pruning;
        prunedFiles_ += out.pruned;
        capacityPrunedFiles_ += out.capacityPruned;
        if (out.failed)
            throw JournalStorageFailure();
    }

    QString nativeFolderForListing() const
    {
        if (nativeFolder_.isEmpty())
            return {};
        const QString a = QDir::cleanPath(QDir(nativeFolder_).absolutePath());
        const QString b = QDir::cleanPath(QDir(storage_.folder()).absolutePath());
        return a.compare(b, Qt::CaseInsensitive) == 0 ? QString() : nativeFolder_;
    }

    // --- export ---

    void setAccount(const QString& account) { recorder_.setAccount(account); }

    Task<DiagnosticArchiveMap> snapshot(bool includeNativeDumps, std::optional<QString> account, std::optional<QString> legacyAccount)
    {
        co_await scope_.enter();
        SharedFuture<void> initialized = initialize();
        co_await initialized;
        Task<void> flushed = flushAll();
        co_await flushed;
        const QDateTime end = clock_->nowUtc();
        const QDateTime start = end.addSecs(-DiagnosticJournalExport::windowSeconds);
        JournalExportRequest request{storage_.folder(), nativeFolder_, includeNativeDumps, start, end, redaction_, account, legacyAccount};
        auto pass = std::make_shared<JournalExportPass>();
        // In the chain: nothing is appended, pruned or rewritten while the files are read.
        Task<void> passing = inChain([this, request, pass]() { return runFilePass(request, pass); });
        co_await passing;

        DiagnosticArchiveMap archive = std::move(pass->entries);
        QStringList omissions = pass->omissions;
        qint64 outside = pass->eventsOutsideWindow;
        std::vector<JournalEntry> memory = recorder_.pendingEntries();
        if (!memory.empty()) {
            const JournalLines lines = DiagnosticJournalRecorder::formatLines(memory, recorder_.lineFormat());
            const QByteArray joined = lines.lines.empty() ? QByteArray() : QByteArrayList(lines.lines.begin(), lines.lines.end()).join('\n') + '\n';
            try {
                archive.set(QStringLiteral("logs/memory_") + runId_ + QStringLiteral(".jsonl"),
                            DiagnosticJournalExport::validateFile(
                                QStringLiteral("memory.jsonl"), joined, start, [&](qint64 n) { outside += n; }, end,
                                redaction_, {}, account, legacyAccount));
            } catch (...) {
            }
            omissions << QStringLiteral("memory_only_events:%1").arg(memory.size());
        }
        archive.set(QStringLiteral("environment.json"), toJsonBytes(environment()));

        const Json h = health();
        bool complete = omissions.isEmpty() && !pass->runStateHealthProblem && storageReady_;
        for (const char* key : {"dropped_events", "write_failures", "capacity_pruned_files", "omitted_operations"})
            if (h.value(key, qint64(0)) > 0)
                complete = false;
        Json manifest = Json::object();
        manifest["schema"] = 1;
        manifest["exported_utc"] = isoUtc(end);
        manifest["run_id"] = runId_;
        manifest["retention_days"] = DiagnosticJournal::retentionDays;
        manifest["window_start_utc"] = isoUtc(start);
        manifest["window_end_utc"] = isoUtc(end);
        manifest["events_filtered_outside_window"] = outside;
        manifest["max_bytes"] = DiagnosticJournal::maxTotalBytes;
        manifest["health"] = h;
        manifest["native_crash_capture_configured"] = pass->captureStatusSeen ? Json(pass->captureConfigured) : Json();
        manifest["native_crash_capture_method"] = pass->captureMethod ? Json(*pass->captureMethod) : Json();
        manifest["native_crash_capture_pruned_files"] = pass->capturePrunedFiles;
        manifest["native_crash_dumps_available"] = pass->dumpsAvailable;
        manifest["native_crash_dumps_included"] = pass->dumpsIncluded;
        manifest["native_crash_pending_dumps"] = pass->pendingDumps ? Json(*pass->pendingDumps) : Json();
        manifest["native_crash_dump_max_bytes_per_file"] = 33554432;
        manifest["native_crash_dump_max_total_bytes"] = 67108864;
        Json files = Json::array();
        for (const auto& e : archive.entries())
            files.push_back(e.first);
        files.push_back("manifest.json");
        manifest["files"] = std::move(files);
        manifest["omissions"] = omissions;
        manifest["complete"] = complete;
        manifest["excluded"] = DiagnosticJournalExport::excluded(includeNativeDumps);
        manifest["limitations"] = DiagnosticJournalExport::limitations();
        archive.set(QStringLiteral("manifest.json"), toJsonBytes(manifest));
        co_return archive;
    }

    Task<void> runFilePass(JournalExportRequest request, std::shared_ptr<JournalExportPass> pass)
    {
        co_await scope_.enter();
        QFuture<JournalExportPass> running = QtConcurrent::run(blockingWorkPool(), [request] { return DiagnosticJournalExport::filePass(request); });
        Task<JournalExportPass> waiting = awaitFuture(std::move(running));
        *pass = co_await waiting;
    }

    // --- records ---

    Json health() const
    {
        Json h = Json::object();
        h["dropped_events"] = recorder_.dropped();
        h["write_failures"] = writeFailures_;
        h["pruned_files"] = prunedFiles_;
        h["capacity_pruned_files"] = capacityPrunedFiles_;
        h["omitted_operations"] = recorder_.omittedOperations();
        h["pending_events"] = qint64(recorder_.pending());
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

    // The run state up to its active operations and health, which follow it.
    Json runStateHead()
    {
        Json s = Json::object();
        s["schema"] = 1;
        s["run_id"] = runId_.toStdString();
        s["last_utc"] = DiagnosticJournalRecorder::timeText(clock_->nowUtc().toMSecsSinceEpoch()).toStdString();
        s["status"] = cleanExit_ ? "clean_exit" : (closeStarted_ ? "closing_incomplete" : "running_or_unexpected_exit");
        s["sequence"] = recorder_.sequence();
        s["environment"] = environment();
        return s;
    }

    // --- lifecycle ---

    SharedFuture<void> initialize()
    {
        if (initFuture_ && (initRunning_ || initSucceeded_))
            return *initFuture_;
        initRunning_ = true;
        SharedFuture<void> done = shareTask(scope_.run([this] { return initializeAttempt(); }));
        initFuture_ = done;
        return done;
    }

    static Task<void> makeFolder(QString path)
    {
        QFuture<bool> running = QtConcurrent::run(blockingWorkPool(), [path] { return DiagnosticJournalStorage::makeFolder(path); });
        Task<bool> making = awaitFuture(std::move(running));
        if (!co_await making)
            throw JournalStorageFailure();
    }

    Task<void> initializeAttempt()
    {
        co_await scope_.enter();
        try {
            if (storage_.folder().isEmpty())
                storage_.setFolder(QDir(StandardFolders::appDataRoot()).filePath(QStringLiteral("diagnostics")));
            auto making = [folder = storage_.folder()] { return makeFolder(folder); };
            Task<bool> bounded = withTimeout(making, 3000);
            if (!co_await bounded)
                throw TimeoutError();
            storageReady_ = true;
            spawnDetached(inChain([this] { return pruneFolder(); }), "diagnostics.storage");
            record(QStringLiteral("run.start"), Json{{"count", qint64(recorder_.pending())}}, nullptr, {}, QString());
            SharedFuture<void> flushed = startFlush();
            co_await flushed;
            startHeartbeat();
            initSucceeded_ = true;
        } catch (...) {
            if (isCancellation(std::current_exception()))
                throw;
            noteStorageFailure(std::current_exception());
            storageReady_ = false;
        }
        initRunning_ = false;
    }

    void startHeartbeat()
    {
        if (closing_)
            return;
        heartbeat_ = std::make_unique<QTimer>();
        QObject::connect(heartbeat_.get(), &QTimer::timeout, [this] {
            record(QStringLiteral("run.heartbeat"), Json{{"count", qint64(recorder_.activeCount())}}, nullptr, {},
                   QString());
            startFlush();
        });
        heartbeat_->start(options_.heartbeatMs);
    }

    SharedFuture<void> close()
    {
        if (closeFuture_)
            return *closeFuture_;
        SharedFuture<void> done = shareTask(scope_.run([this] { return closeRun(); }));
        closeFuture_ = done;
        return done;
    }

    Task<void> closeRun()
    {
        co_await scope_.enter();
        heartbeat_.reset();
        if (flushTimer_)
            flushTimer_->stop();
        record(QStringLiteral("run.end"), Json{{"count", qint64(recorder_.activeCount())}}, nullptr, {}, QString());
        closing_ = true;
        closeStarted_ = true;
        SharedFuture<void> flushed = startFlush();
        co_await flushed;
        if (recorder_.pending() > 0) {
            SharedFuture<void> again = startFlush();
            co_await again;
        }
        if (storageReady_ && recorder_.pending() == 0) {
            cleanExit_ = true;
            Task<void> written = inChain([this] { return writeRunState(); });
            co_await written;
        }
    }

    Options options_;
    const Clock* clock_;
    QString runId_;
    DiagnosticRedaction redaction_;
    QString nativeFolder_;
    QThread* owner_ = nullptr;
    std::unique_ptr<QObject> anchor_;

    DiagnosticJournalRecorder recorder_;
    DiagnosticJournalStorage storage_;
    Json environment_;

    bool storageReady_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool cleanExit_ = false;
    qint64 writeFailures_ = 0;
    qint64 prunedFiles_ = 0;
    qint64 capacityPrunedFiles_ = 0;
    std::optional<QString> lastStorageError_;

    std::optional<SharedFuture<void>> flushInFlight_;
    std::unique_ptr<QTimer> flushTimer_;
    std::unique_ptr<QTimer> heartbeat_;
    std::optional<SharedFuture<void>> initFuture_;
    bool initRunning_ = false;
    bool initSucceeded_ = false;
    std::optional<SharedFuture<void>> closeFuture_;
    std::shared_ptr<JournalOperationLink> link_;

    // Last: destroyed first, so that work in flight stops before anything it could touch goes.
    TaskScope scope_;
};

DiagnosticJournal::DiagnosticJournal() : DiagnosticJournal(Options{}) {}

DiagnosticJournal::DiagnosticJournal(Options options) : d_(std::make_unique<Impl>(std::move(options))) {}

DiagnosticJournal::~DiagnosticJournal() = default;

void DiagnosticJournal::record(const QString& event, const Json& fields, std::exception_ptr error,
                               const QString& stackTrace, const QString& operationId) noexcept
{
    try {
        if (d_->onOwnerThread()) {
            d_->record(event, fields, error, stackTrace, operationId);
            return;
        }
        d_->onOwner([d = d_.get(), event, fields, error, stackTrace, operationId] {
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

Task<void> DiagnosticJournal::flush()
{
    return d_->flushAll();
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
    return d_->storage_.folder();
}

QString DiagnosticJournal::nativeCrashFolder() const
{
    return d_->nativeFolder_;
}

Task<DiagnosticArchiveMap> DiagnosticJournal::snapshot(bool includeNativeDumps, std::optional<QString> account,
                                                      std::optional<QString> legacyAccount)
{
    return d_->snapshot(includeNativeDumps, std::move(account), std::move(legacyAccount));
}

void DiagnosticJournal::setAccount(const std::optional<QString>& account) noexcept
{
    d_->setAccount(account.value_or(QString()));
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

const Json& DiagnosticOperation::fields() const noexcept
{
    return s_->base;
}

void DiagnosticOperation::checkpoint(const QString& stage, const Json& fields) const noexcept
{
    // The journal's clock may have gone with it.
    if (s_->finished || s_->inert || s_->link.expired())
        return;
    try {
        Json event = merged(s_->base, fields);
        event["stage"] = stage.toStdString();
        event["duration_ms"] = s_->clock->monotonicMs() - s_->startedMono;
        DiagnosticJournal::Impl::withJournal(
            s_->link, [name = s_->name + QStringLiteral(".progress"), event = std::move(event), id = s_->id](auto& j) {
                j.record(name, event, nullptr, {}, id);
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
    if (s_->inert || s_->link.expired())
        return;
    try {
        Json event = merged(s_->base, fields);
        event["outcome"] = outcome.toStdString();
        event["duration_ms"] = s_->clock->monotonicMs() - s_->startedMono;
        DiagnosticJournal::Impl::withJournal(s_->link, [name = s_->name + QStringLiteral(".end"), event = std::move(event),
                                                        id = s_->id, error, stackTrace](auto& j) {
            // The operation leaves the table right after, so its entry is not updated first.
            j.record(name, event, error, stackTrace, id, false);
            j.recorder_.endOperation(id);
        });
    } catch (...) {
    }
}

} // namespace tallisk
