#include "services/settings_sync/user_settings_controller.h"

#include "services/settings_sync/user_settings_repository.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/delay_timer.h"
#include "utils/files/atomic_file.h"
#include "utils/error.h"
#include "utils/exception_text.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace tallisk {

namespace {

const QString kEpisodesFeatureId = QStringLiteral("general_episodes");

void console(const QString& line)
{
    qDebug().noquote() << "[user-settings] " + line;
}

DelayTimer* singleShot(QObject* parent)
{
    auto* timer = new DelayTimer(parent);
    timer->setSingleShot(true);
    return timer;
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The episodes feature follows its switch; features on by default are added unless the user
// turned them off. Whether anything changed is returned.
bool alignFeatures(UserSettings& s, const QStringList& defaultOn)
{
    bool changed = false;
    if (s.episodesEnabled && !s.enabledFeatureIds.contains(kEpisodesFeatureId)) {
        s.enabledFeatureIds << kEpisodesFeatureId;
        changed = true;
    } else if (!s.episodesEnabled && s.enabledFeatureIds.contains(kEpisodesFeatureId)) {
        s.enabledFeatureIds.removeAll(kEpisodesFeatureId);
        changed = true;
    }
    for (const QString& id : defaultOn) {
        if (!s.enabledFeatureIds.contains(id) && !s.disabledFeatureIds.contains(id)) {
            s.enabledFeatureIds << id;
            changed = true;
        }
    }
    return changed;
}

// The file of changes not yet stored is written before the change returns (complete after a
// kill), and flushed to the disk on one worker: an fsync of a busy disk takes hundreds of
// milliseconds, which the loop must not wait for. The pool waits for what is queued when the
// process ends.
QThreadPool& pendingJournal()
{
    struct OneThread : QThreadPool {
        OneThread()
        {
            setMaxThreadCount(1);
            setExpiryTimeout(-1);
        }
    };
    static OneThread pool;
    return pool;
}

// False when the change could not be written (full disk, read-only folder): a kill would lose it.
bool keepOnDisk(const QString& path, std::optional<QByteArray> bytes)
{
    if (!bytes) {
        QFile::remove(path);
        return true;
    }
    const AtomicWriteResult written = writeFileAtomically(path, *bytes, {.createParents = true, .secret = true, .durable = false});
    if (!written.ok) {
        console(QStringLiteral("pending change not kept on disk: ") + written.error);
        return false;
    }
    QFuture<void> queued = QtConcurrent::run(&pendingJournal(), [path] { syncFileToDisk(path); });
    return true;
}

SettingsChanges changesInFile(const QString& path)
{
    const std::optional<QByteArray> bytes = path.isEmpty() ? std::nullopt : readFileBytes(path);
    if (!bytes)
        return {};
    return settingsChangesFromJson(tryParseJson(*bytes).value_or(Json()));
}

Task<void> saveLast(std::shared_ptr<UserSettingsRepository> repository, SettingsChanges changes, QString pendingPath)
{
    co_await repository->saveChanges(std::move(changes));
    if (!pendingPath.isEmpty())
        keepOnDisk(pendingPath, std::nullopt);
}

} // namespace

UserSettingsController::UserSettingsController(std::shared_ptr<UserSettingsRepository> repository, Options options)
    : AsyncNotifier<UserSettings>(AsyncValue<UserSettings>::loading()),
      repository_(std::move(repository)),
      options_(std::move(options)),
      saveTimer_(singleShot(this)),
      realtimeReleaseTimer_(singleShot(this)),
      retryTimer_(singleShot(this)),
      saveRetryTimer_(singleShot(this)),
      saves_(std::make_shared<SerialQueue>())
{
    saveTimer_->setInterval(kSaveDebounceMs);
    realtimeReleaseTimer_->setInterval(kEchoWindowMs);
    connect(saveTimer_, &DelayTimer::timeout, this, [this] { scope_.spawn([this] { return timedSave(); }, "user settings save"); });
    connect(saveRetryTimer_, &DelayTimer::timeout, this, [this] { scope_.spawn([this] { return timedSave(); }, "user settings save"); });
    connect(realtimeReleaseTimer_, &DelayTimer::timeout, this, [this] { suppressRealtime_ = false; });
    connect(retryTimer_, &DelayTimer::timeout, this, [this] { spawnDetached(loadFromServer(QStringLiteral("retry")), "user settings load"); });
    // Changes an earlier run made before its first load wait with the others.
    if (SettingsChanges early = changesInFile(earlyPath()); !early.empty()) {
        SettingsChanges pending = changesInFile(options_.pendingPath);
        pending.insert(pending.end(), early.begin(), early.end());
        if (keepOnDisk(options_.pendingPath, toJsonBytes(settingsChangesToJson(pending))))
            keepOnDisk(earlyPath(), std::nullopt);
    }
    spawnDetached(loadFromServer(QStringLiteral("init")), "user settings load");
}

UserSettingsController::~UserSettingsController()
{
    dispose();
}

Task<void> UserSettingsController::loadFromServer(QString source)
{
    if (disposed_)
        return awaitShared(completedFuture());
    if (inFlightLoad_)
        return awaitShared(*inFlightLoad_);
    retryTimer_->stop();
    // The marker is set before the load starts: a load without a session ends at once.
    Completer<void> done;
    inFlightLoad_ = done.future();
    SharedFuture<void> finished = *inFlightLoad_;
    scope_.spawn([this, source, done] { return runLoad(source, done); }, "user settings load");
    return awaitShared(finished);
}

Task<void> UserSettingsController::runLoad(QString source, Completer<void> done)
{
    struct Finish {
        QPointer<UserSettingsController> self;
        Completer<void> done;
        ~Finish()
        {
            if (self) {
                self->inFlightLoad_.reset();
                if (self->remoteChangePending_) {
                    self->remoteChangePending_ = false;
                    if (!self->disposed_ && !self->suppressRealtime_)
                        QTimer::singleShot(0, self, [s = self] { spawnDetached(s->loadFromServer(QStringLiteral("remote-pending")), "user settings load"); });
                }
            }
            done.complete();
        }
    };
    Finish finish{this, done};
    co_await scope_.enter();
    if (!repository_->isAuthenticated()) {
        console(QStringLiteral("loadFromServer skip source=") + source + QStringLiteral(" (no session)"));
        co_return;
    }
    const std::optional<UserSettings> previous = value().kind == AsyncValue<UserSettings>::Kind::data ? value().value : std::nullopt;
    console(QStringLiteral("loadFromServer source=") + source + QStringLiteral(" prev=") + (previous ? QStringLiteral("data") : QStringLiteral("null(loading)")));
    if (!previous)
        set(AsyncValue<UserSettings>::loading());
    try {
        UserSettings loaded = co_await repository_->load();
        if (disposed_)
            co_return;
        // This device's changes not yet stored (made meanwhile, or kept on disk from an earlier
        // run) go over what the backend has: another device's change of other keys stays.
        SettingsChanges mine;
        if (base_) {
            mine = unsavedChanges();
        } else {
            // Those of an earlier run, then those made here before this first load, each with
            // the version it was made on and its own time.
            mine = changesInFile(options_.pendingPath);
            mine.insert(mine.end(), early_.begin(), early_.end());
            early_.clear();
            for (const SettingsKeyChange& change : mine)
                if (change.madeAtMs > 0) {
                    qint64& at = changedAt_[change.path.join(QLatin1Char('/'))];
                    at = std::max(at, change.madeAtMs);
                }
        }
        base_ = loaded.toJson();
        if (!mine.empty()) {
            Json merged = *base_;
            const SettingsChanges setAside = applySettingsChanges(merged, mine);
            for (const SettingsKeyChange& change : setAside)
                if (!change.elements)
                    changedAt_.erase(change.path.join(QLatin1Char('/')));
            tellSetAside(setAside);
            try {
                loaded = UserSettings::fromJson(merged);
            } catch (const std::exception& e) {
                console(QStringLiteral("pending change does not read: ") + QString::fromUtf8(e.what()));
                mine.clear();
            }
        }
        if (!mine.empty())
            ++updateGeneration_;
        const bool aligned = alignFeatures(loaded, options_.defaultOnFeatureIds) || !mine.empty();
        retryAttempt_ = 0;
        const bool changed = !previous || !(*previous == loaded);
        if (changed) {
            set(AsyncValue<UserSettings>::data(loaded));
            if (aligned)
                scheduleSave();
            if (!disposed_ && options_.onLoaded) {
                try {
                    options_.onLoaded();
                } catch (const std::exception& e) {
                    console(QStringLiteral("onLoaded FAILED: ") + QString::fromUtf8(e.what()));
                }
            }
        } else if (aligned) {
            scheduleSave();
        }
        console(QStringLiteral("loadFromServer done source=") + source + QStringLiteral(" episodesEnabled=") + flag(loaded.episodesEnabled)
                + QStringLiteral(" enabledFeatureIds=[") + loaded.enabledFeatureIds.join(QStringLiteral(", ")) + QStringLiteral("] changed=")
                + flag(changed));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        if (disposed_)
            co_return;
        console(QStringLiteral("loadFromServer FAILED source=") + source + QStringLiteral(" prev=") + (previous ? QStringLiteral("data") : QStringLiteral("null"))
                + QStringLiteral(" err=") + exceptionText(std::current_exception()));
        if (!previous) {
            set(AsyncValue<UserSettings>::failure(std::current_exception()));
            scheduleRetry();
        }
    }
}

void UserSettingsController::scheduleRetry()
{
    retryTimer_->stop();
    const int seconds = 1 << std::clamp<qint64>(retryAttempt_, 0, 5);
    ++retryAttempt_;
    console(QStringLiteral("scheduleRetry attempt=%1 delay=%2s").arg(retryAttempt_).arg(seconds));
    retryTimer_->start(seconds * 1000);
}

std::optional<UserSettings> UserSettingsController::update(Change change)
{
    if (disposed_)
        return std::nullopt;
    const UserSettings* current = document();
    if (!current) {
        // Kept until a document loads: a change made during start-up is not dropped.
        keepEarly(change);
        return std::nullopt;
    }
    std::optional<UserSettings> next = change(*current);
    if (!next)
        return *current;
    setDocument(*next);
    return next;
}

SettingsChanges UserSettingsController::unsavedChanges() const
{
    const UserSettings* current = document();
    if (!current)
        return {};
    if (!base_)
        return {SettingsKeyChange{{}, std::optional<Json>(std::in_place, current->toJson())}};
    SettingsChanges changes = settingsChanges(*base_, current->toJson());
    // A key's change is as old as the last change here of it or of a key inside or around it.
    for (SettingsKeyChange& change : changes) {
        const QString path = change.path.join(QLatin1Char('/'));
        for (const auto& [key, at] : changedAt_)
            if (key == path || key.startsWith(path + QLatin1Char('/')) || path.startsWith(key + QLatin1Char('/')))
                change.madeAtMs = std::max(change.madeAtMs, at);
        if (change.madeAtMs == 0)
            change.madeAtMs = nowMs();
    }
    return changes;
}

qint64 UserSettingsController::nowMs() const
{
    return options_.nowMs ? options_.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

void UserSettingsController::noteChangedKeys(const Json& before, const Json& after)
{
    const qint64 now = nowMs();
    for (const SettingsKeyChange& change : settingsChanges(before, after))
        changedAt_[change.path.join(QLatin1Char('/'))] = now;
}

QString UserSettingsController::earlyPath() const
{
    return options_.pendingPath.isEmpty() ? QString() : options_.pendingPath + QStringLiteral(".early");
}

void UserSettingsController::keepEarly(const Change& change)
{
    // The change as keys over the defaults (what this device shows before a load), after those of
    // earlier changes of this start.
    Json early = UserSettings{}.toJson();
    SettingsChanges& kept = early_;
    applySettingsChanges(early, kept);
    std::optional<UserSettings> before;
    try {
        before.emplace(UserSettings::fromJson(early));
    } catch (const std::exception&) {
        kept.clear();
        before.emplace();
        early = before->toJson();
    }
    const std::optional<UserSettings> next = change(*before);
    if (!next)
        return;
    // Made on the defaults and dated now: at the load it is weighed like any pending change, so a
    // later change of the key made elsewhere keeps its value.
    const qint64 now = nowMs();
    for (SettingsKeyChange& key : settingsChanges(early, next->toJson())) {
        key.madeAtMs = now;
        kept.push_back(std::move(key));
    }
    if (!options_.pendingPath.isEmpty())
        tellIfNotKept(keepOnDisk(earlyPath(), toJsonBytes(settingsChangesToJson(kept))));
}

void UserSettingsController::tellIfNotKept(bool kept)
{
    // Told once per run of failures, not at every keystroke on a full disk.
    if (kept) {
        notKeptTold_ = false;
        return;
    }
    if (notKeptTold_)
        return;
    notKeptTold_ = true;
    if (options_.onNotKept)
        options_.onNotKept();
}

void UserSettingsController::tellSetAside(const SettingsChanges& setAside)
{
    const QStringList keys = settingsChangeKeys(setAside);
    if (keys.isEmpty())
        return;
    console(QStringLiteral("changes set aside, changed later elsewhere: ") + keys.join(QStringLiteral(", ")));
    if (options_.onSetAside)
        options_.onSetAside(keys);
}

void UserSettingsController::keepPending()
{
    const SettingsChanges changes = unsavedChanges();
    if (changes.empty())
        changedAt_.clear();
    if (options_.pendingPath.isEmpty())
        return;
    const bool kept = keepOnDisk(options_.pendingPath, changes.empty() ? std::nullopt : std::optional<QByteArray>(toJsonBytes(settingsChangesToJson(changes))));
    tellIfNotKept(kept);
    // The early changes are among the document's own now.
    if (base_ && kept)
        keepOnDisk(earlyPath(), std::nullopt);
}

void UserSettingsController::setDocument(UserSettings settings)
{
    ++updateGeneration_;
    unsaved_ = true;
    if (const UserSettings* current = document())
        noteChangedKeys(current->toJson(), settings.toJson());
    set(AsyncValue<UserSettings>::data(std::move(settings)));
    keepPending();
    scheduleSave();
    if (options_.onChanged)
        options_.onChanged();
}

void UserSettingsController::scheduleSave()
{
    saveTimer_->stop();
    realtimeReleaseTimer_->stop();
    saveRetryTimer_->stop();
    suppressRealtime_ = true;
    unsaved_ = true;
    saveTimer_->start();
}

Task<void> UserSettingsController::saveNow()
{
    const UserSettings* current = document();
    if (!current)
        co_return;
    const Json sent = current->toJson();
    const SettingsChanges changes = unsavedChanges();
    const qint64 generation = updateGeneration_;
    if (changes.empty()) {
        unsaved_ = false;
        keepPending();
        co_return;
    }
    std::shared_ptr<UserSettingsRepository> repository = repository_;
    // Queued so that two saves never overlap and the newest change is written last.
    auto write = [repository, changes] { return repository->saveChanges(changes); };
    const SavedSettings saved = co_await saves_->run(write);
    if (disposed_)
        co_return;
    base_ = saved.settings.toJson();
    tellSetAside(saved.setAside);
    // What the backend held besides this device's keys shows now, under any change made since.
    if (const UserSettings* after = document()) {
        Json shown = *base_;
        applySettingsChanges(shown, settingsChanges(sent, after->toJson()));
        std::optional<UserSettings> next;
        try {
            next.emplace(UserSettings::fromJson(shown));
        } catch (const std::exception&) {
        }
        if (next && !(*next == *after))
            set(AsyncValue<UserSettings>::data(std::move(*next)));
    }
    if (updateGeneration_ == generation)
        unsaved_ = false;
    keepPending();
}

Task<void> UserSettingsController::timedSave()
{
    co_await scope_.enter();
    try {
        co_await saveNow();
        saveRetryAttempt_ = 0;
        scheduleRealtimeRelease();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        console(QStringLiteral("save FAILED err=") + exceptionText(std::current_exception()));
        if (!disposed_ && !saveTimer_->isActive())
            scheduleSaveRetry();
    }
}

void UserSettingsController::scheduleSaveRetry()
{
    // Remote notices stay ignored until the change is stored: a reload would replace it.
    const int seconds = 1 << std::clamp<qint64>(saveRetryAttempt_, 0, 5);
    ++saveRetryAttempt_;
    saveRetryTimer_->start(seconds * 1000);
}

void UserSettingsController::scheduleRealtimeRelease()
{
    if (disposed_ || saveTimer_->isActive() || saveRetryTimer_->isActive() || unsaved_)
        return;
    realtimeReleaseTimer_->start();
}

Task<void> UserSettingsController::flush()
{
    co_await scope_.enter();
    if (!document() && inFlightLoad_) {
        const SharedFuture<void> loading = *inFlightLoad_;
        co_await awaitShared(loading);
    }
    if (!document() && !early_.empty())
        throw Error(ErrorKind::generic, QStringLiteral("The settings are not loaded yet; the change waits on this device until they are"),
                    QStringLiteral("settings_not_loaded"));
    // A save that is already running ends first.
    co_await awaitShared(saves_->idle());
    if (!saveTimer_->isActive() && !saveRetryTimer_->isActive())
        co_return;
    saveTimer_->stop();
    saveRetryTimer_->stop();
    try {
        co_await saveNow();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        if (!disposed_ && unsaved_)
            scheduleSaveRetry();
        throw;
    }
    saveRetryAttempt_ = 0;
    scheduleRealtimeRelease();
}

Task<void> UserSettingsController::updateAndStore(Change change)
{
    co_await scope_.enter();
    if (!document() && inFlightLoad_) {
        const SharedFuture<void> loading = *inFlightLoad_;
        co_await awaitShared(loading);
    }
    if (disposed_ || !document())
        throw Error(ErrorKind::generic, QStringLiteral("The settings are not loaded, so the change was not stored"),
                    QStringLiteral("settings_not_loaded"));
    update(std::move(change));
    co_await flush();
}

void UserSettingsController::onRemoteChange()
{
    console(QStringLiteral("onRemoteChange disposed=") + flag(disposed_) + QStringLiteral(" suppress=") + flag(suppressRealtime_));
    if (disposed_ || suppressRealtime_)
        return;
    if (inFlightLoad_)
        remoteChangePending_ = true;
    else
        spawnDetached(loadFromServer(QStringLiteral("remote")), "user settings load");
}

void UserSettingsController::onAuthRestored()
{
    if (!disposed_ && !document() && repository_->isAuthenticated())
        spawnDetached(loadFromServer(QStringLiteral("auth-restored")), "user settings load");
}

void UserSettingsController::dispose()
{
    if (disposed_)
        return;
    const bool pending = saveTimer_->isActive() || saveRetryTimer_->isActive();
    disposed_ = true;
    saveTimer_->stop();
    retryTimer_->stop();
    realtimeReleaseTimer_->stop();
    saveRetryTimer_->stop();
    if (pending && document()) {
        // The last change is written even though this account's state goes away; the write
        // holds only what it needs, not the controller. Until it arrives it waits on disk.
        std::shared_ptr<UserSettingsRepository> repository = repository_;
        std::shared_ptr<SerialQueue> saves = saves_;
        const SettingsChanges changes = unsavedChanges();
        const QString pendingPath = options_.pendingPath;
        auto write = [repository, changes, pendingPath] { return saveLast(repository, changes, pendingPath); };
        spawnDetached(saves->run(write), "user settings final save");
    }
}

} // namespace tallisk
