/*
 * Holds one account's project states in memory as an ordered list and keeps two copies of it in
 * step: a JSON file and the process-wide ProjectPathStore. Setting a user picks the file, reads
 * and parses it on the way into value(), then refreshes the path store. An update or removal edits
 * a copy of the list, publishes it, refreshes the path store and starts a detached write. Those
 * writes share a counter and a serial queue that live apart from the controller, so they can
 * outlast it. Disk reads and writes run on the blocking work pool.
 */
#include "services/settings_sync/local_project_states_controller.h"

#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/files/atomic_file.h"
#include "utils/files/file_set_aside.h"
#include "utils/project/project_path_store.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kAnonUser = QStringLiteral("anon");

struct ReadOutcome {
    bool exists = false;
    std::optional<QByteArray> bytes;
};

} // namespace

// The result points into entries, so a later set() or erase() can leave it dangling.
const LocalProjectState* LocalProjectStates::find(const QString& id) const
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
    return it == entries.end() ? nullptr : &it->second;
}

void LocalProjectStates::set(const QString& id, LocalProjectState state)
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
    if (it != entries.end())
        it->second = std::move(state);
    else
        entries.emplace_back(id, std::move(state));
}

void LocalProjectStates::erase(const QString& id)
{
    std::erase_if(entries, [&](const auto& e) { return e.first == id; });
}

LocalProjectStates localProjectStatesFromJson(const QByteArray& text, int* rejected)
{
    const Json doc = parseJson(text);
    if (!doc.is_object())
        throw std::runtime_error("the project state file does not hold a JSON object");
    LocalProjectStates out;
    int bad = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // The try sits inside the loop so that one bad entry costs only itself: {"a":{},"b":7}
        // still gives "a" its chance and counts "b" as rejected.
        try {
            if (!it.value().is_object())
                throw SettingsTypeError(QStringLiteral("a project state is not an object"));
            out.set(QString::fromStdString(it.key()), LocalProjectState::fromJson(it.value()));
        } catch (const std::exception&) {
            ++bad;
        }
    }
    if (rejected)
        *rejected = bad;
    return out;
}

Json localProjectStatesToJson(const LocalProjectStates& states)
{
    Json out = Json::object();
    for (const auto& [id, state] : states.entries)
        out[id.toStdString()] = state.toJson();
    return out;
}

LocalProjectStatesController::LocalProjectStatesController() = default;
// Nothing keeps the folders current once the controller is gone.
LocalProjectStatesController::~LocalProjectStatesController() { ProjectPathStore::instance().clear(); }

// A missing id and an empty one both map to the "anon" file.
QString LocalProjectStatesController::filePathFor(const std::optional<QString>& userId)
{
    return FileToolsSandbox::projectStatePath(userId && !userId->isEmpty() ? *userId : kAnonUser);
}

Task<void> LocalProjectStatesController::setUserId(QString userId)
{
    co_await scope_.enter();
    if (loaded_ && userId_ == userId)
        co_return;
    // With no earlier account this step is skipped, so changes made before the first sign-in stay
    // in memory until a file that parses replaces them.
    if (userId_ && *userId_ != userId) {
        // The last account's folders (its sandbox among them) are never this one's, not even
        // while this account's file is read, nor when it has none.
        loaded_ = false;
        set(LocalProjectStates{});
        ProjectPathStore::instance().clear();
    }
    // Must be set before load(), which derives the file path from it, as does each later
    // startWrite().
    userId_ = userId;
    co_await load();
}

Task<void> LocalProjectStatesController::load()
{
    QString path;
    try {
        path = filePathFor(userId_);
    } catch (const std::exception& e) {
        // Without a path there is nothing to read, yet the controller still counts as loaded and
        // works from memory.
        qDebug().noquote() << "projects: no project state file:" << e.what();
        loaded_ = true;
        rebuildPathStore();
        co_return;
    }
    // The path is captured by value because the lambda runs on a pool thread.
    QFuture<ReadOutcome> reading = QtConcurrent::run(blockingWorkPool(), [path] {
        ReadOutcome r;
        r.exists = QFileInfo::exists(path);
        if (r.exists)
            r.bytes = readFileBytes(path);
        return r;
    });
    const ReadOutcome read = co_await awaitFuture(std::move(reading));
    // A missing or blank file is no error: value() stays as it is and nothing is set aside.
    if (read.bytes && !read.bytes->trimmed().isEmpty()) {
        try {
            int rejected = 0;
            LocalProjectStates states = localProjectStatesFromJson(*read.bytes, &rejected);
            if (rejected > 0) {
                // Keep what could not be read where a person can recover it, and go on with
                // the rest rather than losing every project on the next write.
                const std::optional<QString> aside = setFileAside(path);
                qDebug().noquote() << "projects:" << rejected << "unreadable project state(s) set aside in" << aside.value_or(QStringLiteral("(nowhere)"));
                set(std::move(states));
                // Comes after set() because it serializes value(), and after setFileAside()
                // because it writes to the same path.
                startWrite();
            } else {
                set(std::move(states));
            }
        } catch (const std::exception& e) {
            // Not a JSON object: set the file aside so the next write cannot destroy it.
            const std::optional<QString> aside = setFileAside(path);
            qDebug().noquote() << "projects: unreadable project state file set aside in" << aside.value_or(QStringLiteral("(nowhere)")) << e.what();
        }
    }
    // Stays false while the read is pending, and turns true even when the file was unreadable. The
    // path store is rebuilt on those routes too, so it matches whatever value() holds.
    loaded_ = true;
    rebuildPathStore();
}

void LocalProjectStatesController::updateProject(const QString& id, LocalProjectState state)
{
    LocalProjectStates next = value();
    next.set(id, std::move(state));
    changed(std::move(next));
}

void LocalProjectStatesController::removeProject(const QString& id)
{
    LocalProjectStates next = value();
    next.erase(id);
    changed(std::move(next));
}

// set() goes first, since the two steps after it both read value().
void LocalProjectStatesController::changed(LocalProjectStates next)
{
    set(std::move(next));
    rebuildPathStore();
    startWrite();
}

void LocalProjectStatesController::startWrite()
{
    QString path;
    try {
        path = filePathFor(userId_);
    } catch (const std::exception&) {
        return;
    }
    // Path and bytes are fixed here, before anything is queued, so a later switch of account
    // cannot send this state to another user's file.
    const QByteArray bytes = toJsonBytes(localProjectStatesToJson(value()));
    std::shared_ptr<Writes> writes = writes_;
    // Numbers run across all files while newest is kept per path, so a write for one account never
    // cancels one for another.
    const qint64 number = ++writes->count;
    writes->newest.insert(path, number);
    // One write at a time, and only the newest of those waiting for a file goes out.
    spawnDetached(writes->queue.run([writes, path, bytes, number]() -> Task<void> {
        // If writes 4, 5 and 6 for one file wait behind a running one, newest is 6 by their turn:
        // 4 and 5 return here and only 6 reaches the disk.
        if (writes->newest.value(path) != number)
            co_return;
        QFuture<AtomicWriteResult> writing = QtConcurrent::run(blockingWorkPool(), [path, bytes] {
            return writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true});
        });
        const AtomicWriteResult result = co_await awaitFuture(std::move(writing));
        if (!result)
            qDebug().noquote() << "projects: project state write failed (" + path + "):" << result.error;
    }),
                  "project state write");
}

// Completion does not mean success, as a failed write is only logged.
Task<void> LocalProjectStatesController::writesDone()
{
    co_await writes_->queue.idle();
}

void LocalProjectStatesController::rebuildPathStore() const
{
    QHash<QString, ProjectPaths> paths;
    // A project without a root path is still listed, with an empty string as its root.
    for (const auto& [id, state] : value().entries)
        paths.insert(id, ProjectPaths{state.additionalWorkingDirectories, state.rootPath.value_or(QString())});
    ProjectPathStore::instance().writeAll(std::move(paths));
}

} // namespace tallisk
