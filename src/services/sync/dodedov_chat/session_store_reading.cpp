// The reading side of SessionStore: chains, metadata, listing, forks and the cache rebuild.
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "services/sync/dodedov_chat/transcript_scan.h"
#include "utils/i18n/i18n.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace tallisk {

using namespace transcript;

namespace {

// Turns transcript files into message chains, metadata rows, listings and forks. File work runs in
// plain functions on a worker, which get copies of paths and a shared log, while the coroutines
// around them touch the store's members. A chain is built in a fixed order: parse the lines,
// settle the parents, relink the run kept by the last compaction, walk back from the head, then
// put back tool results the walk missed. joinBranches runs its own output through the same path to
// check it. Once a worker has noted left-out lines, the coroutine calls tellSetAside.
std::optional<LogOption> scanFile(const QString& path, const QString& sessionId, const QString& deviceId, SetAsideLog& setAside)
{
    const FileStamp stamp = stampOf(path);
    if (!stamp.exists)
        return std::nullopt;
    const bool deleted = QFileInfo::exists(SessionPaths::tombstoneFile(path));
    MetadataScan scan;
    if (stamp.size > kMaxTranscriptBytes) {
        // Too large to open whole, yet the user's: it stays listed, and opening it says why not.
        constexpr qint64 kMaxListedLineBytes = qint64(64) * 1024 * 1024;
        // Streaming feeds one line at a time to the scan, so memory is bounded by the line limit
        // and not by the file size. An empty optional means the file could not be read through,
        // and then it gets no row.
        const std::optional<qint64> setAsideLines =
            forEachLineStreamed(path, kMaxListedLineBytes, [&](QByteArrayView line) { scan.add(parseObject(line)); });
        if (!setAsideLines)
            return std::nullopt;
        TranscriptBytes told;
        told.setAside = *setAsideLines;
        setAside.note(sessionId, told);
    } else if (stamp.size > 0) {
        // An empty file skips this branch and still gets a row, from a scan that saw no lines;
        // listSessions drops rows with no lines later.
        const std::optional<TranscriptBytes> read = readTranscript(path);
        if (!read)
            return std::nullopt;
        setAside.note(sessionId, *read);
        forEachLine(read->bytes, [&](QByteArrayView line) { scan.add(parseObject(line)); });
    }
    return scan.toLogOption(sessionId, stamp, deleted, deviceId);
}

// Looks exactly one level deep, in the sessions folder of each project directory, and returns the
// rows newest first. A missing projects directory gives an empty list, not an error.
QList<LogOption> listOnWorker(const QString& projectsDir, const QString& deviceId, SetAsideLog& setAside)
{
    QList<LogOption> out;
    const QDir projects(projectsDir);
    if (!projects.exists())
        return out;
    const auto flags = QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QFileInfo& project : projects.entryInfoList(QDir::Dirs | flags, QDir::Unsorted)) {
        for (const ListedTranscript& file : listTranscripts(project.filePath() + QStringLiteral("/sessions"), true)) {
            // One file that cannot be read leaves the others listed; it is read again next time.
            try {
                if (auto meta = scanFile(file.path, file.sessionId, deviceId, setAside))
                    out.push_back(std::move(*meta));
            } catch (const std::exception&) {
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const LogOption& a, const LogOption& b) { return a.modified > b.modified; });
    return out;
}

// Carries the worker's result back to loadSession. A default stamp means the file could not be
// read, and such a result is not cached.
struct Loaded {
    FileStamp stamp;
    QList<MessagePtr> chain;
};

} // namespace

// Works in two passes: the first parses the lines, the second gives each message a parent. A uuid
// written twice stays twice in fileOrder, but byUuid, hasKey and the parent map end up with the
// later line's version.
QList<MessagePtr> SessionStore::chainFromBytes(const QByteArray& bytes)
{
    QHash<QString, MessagePtr> byUuid;
    QList<MessagePtr> fileOrder;
    QSet<QString> hasKey;
    forEachLine(bytes, [&](QByteArrayView line) {
        const std::optional<Json> obj = parseObject(line);
        if (!obj)
            return;
        MessagePtr m = toMessage(*obj);
        if (!m)
            return;
        // Whether the key is present matters apart from its value: a null parent_uuid marks a
        // root, while a line without the key gets its parent from its place in the file.
        if (obj->contains("parent_uuid"))
            hasKey.insert(m->uuid);
        else
            hasKey.remove(m->uuid);
        byUuid.insert(m->uuid, m);
        fileOrder.push_back(std::move(m));
    });
    if (fileOrder.isEmpty())
        return {};
    ParentMap parents;
    parents.reserve(fileOrder.size());
    std::optional<QString> previous;
    std::optional<QString> head;
    bool anyKey = false;
    for (const MessagePtr& m : fileOrder) {
        // Metadata lines get no parent and do not move previous, so a message without the key
        // after one hangs under the message before it.
        if (isMetadataLine(*m)) {
            parents.insert(m->uuid, std::nullopt);
            continue;
        }
        const bool keyed = hasKey.contains(m->uuid);
        const bool result = isToolResult(*m);
        anyKey = anyKey || keyed;
        // With three lines a, b, c that all lack the key, the parents become none, a, b. Once a
        // keyed line has been seen, a tool result without the key gets no parent instead of a
        // guessed one.
        if (keyed)
            parents.insert(m->uuid, m->parentUuid);
        else if (!result || !anyKey)
            parents.insert(m->uuid, previous);
        else
            parents.insert(m->uuid, std::nullopt);
        previous = m->uuid;
        // A tool result never becomes the head. If the file ends with call A and its result R, the
        // walk starts at A and recoverOrphanedParallelToolResults adds R, provided R names A as
        // its parent.
        if (!result)
            head = m->uuid;
    }
    // Must come before the walk, which only follows the parent map and knows nothing of
    // compactions.
    applyPreservedSegmentRelinks(byUuid, fileOrder, parents);
    return buildConversationChain(byUuid, fileOrder, head, parents);
}

// Builds the wanted chain first, then writes the lines so that reading them back yields that
// chain. Whenever a step fails, merged is returned unchanged, so no line is lost.
QByteArray SessionStore::joinBranches(const QByteArray& local, const QByteArray& remote, const QByteArray& merged)
{
    const QList<MessagePtr> mine = chainFromBytes(local);
    const QList<MessagePtr> theirs = chainFromBytes(remote);
    qsizetype shared = 0;
    // Counts the common start: for a, b, c against a, b, d it stops at 2, and both copies have
    // turns beyond it, which makes them forked below.
    while (shared < mine.size() && shared < theirs.size() && mine[shared]->uuid == theirs[shared]->uuid)
        ++shared;
    if (shared == mine.size() && shared == theirs.size())
        return merged;

    struct RawLine {
        QByteArray bytes;
        QString uuid;
    };
    QList<RawLine> lines;
    // Points at the first line of each uuid. Later lines of the same uuid count as unchained and
    // are written ahead of the chain, so the line chosen here is the last of its uuid in the
    // output and wins on reading.
    QHash<QString, qsizetype> firstAt;
    // When each line was written in the backend's clock, as its device knew it then; a line
    // from before that was kept falls back to its own time.
    QHash<QString, MessageTime> backendTime;
    forEachLine(merged, [&](QByteArrayView line) {
        RawLine l{line.toByteArray(), {}};
        if (const std::optional<Json> obj = parseObject(line))
            if (const auto id = jsonOptString(*obj, "uuid")) {
                l.uuid = *id;
                if (const auto at = jsonOptString(*obj, kBackendTimeKey))
                    if (const auto t = MessageTime::parse(*at); t && !backendTime.contains(*id))
                        backendTime.insert(*id, *t);
            }
        if (!l.uuid.isEmpty() && !firstAt.contains(l.uuid))
            firstAt.insert(l.uuid, lines.size());
        lines.push_back(std::move(l));
    });

    const bool forked = shared < mine.size() && shared < theirs.size();
    QList<MessagePtr> chain = mine.mid(0, shared);
    // One chain contains the other, so the longer one is taken as it stands and no parent is
    // rewritten: a, b against a, b, c gives a, b, c.
    if (!forked) {
        chain += (mine.size() > shared ? mine : theirs).mid(shared);
    } else {
        // Turns, each a prompt with what answered it, so that a tool call keeps its results; a
        // compaction is a turn of its own with its summary and the run it kept.
        struct Turn {
            MessageTime start;
            QString first;
            QList<MessagePtr> messages;
        };
        QList<Turn> turns;
        auto tailHasCompaction = [&](const QList<MessagePtr>& from) {
            return std::any_of(from.begin() + shared, from.end(), [](const MessagePtr& m) { return isCompactBoundary(*m); });
        };
        // Cuts one copy's part after the shared start into turns and adds them to the common list,
        // which is sorted only after both copies are in.
        auto split = [&](const QList<MessagePtr>& from, const QList<MessagePtr>& other) {
            // A run that the other copy's compaction kept is placed where that compaction put it.
            QSet<QString> placedByOther;
            // Applies only when the other copy compacted after the shared start and this one did
            // not. Messages found in both tails then come from the other copy alone, in the place
            // its compaction gave them.
            if (tailHasCompaction(other) && !tailHasCompaction(from))
                for (qsizetype i = shared; i < other.size(); ++i)
                    placedByOther.insert(other[i]->uuid);
            // While this is set, the messages belong to the run a compaction kept, and user
            // prompts among them open no new turn. It is cleared after the run's tail, so the next
            // prompt starts a turn again.
            std::optional<QString> keptUntil;
            for (qsizetype i = shared; i < from.size(); ++i) {
                const MessagePtr& m = from[i];
                if (placedByOther.contains(m->uuid))
                    continue;
                const bool boundary = isCompactBoundary(*m);
                const bool summary = m->kind() == MessageKind::user && static_cast<const UserMessage&>(*m).isCompactSummary;
                const bool prompt = m->kind() == MessageKind::user && !isToolResult(*m) && !summary && !keptUntil;
                // The isEmpty test guarantees that turns.last() below has a turn to add to, even
                // when the first messages were skipped.
                if (turns.isEmpty() || i == shared || boundary || prompt)
                    turns.push_back({backendTime.value(m->uuid, m->timestamp), m->uuid, {}});
                turns.last().messages.push_back(m);
                if (boundary)
                    if (const auto& kept = static_cast<const SystemMessage&>(*m).preservedSegment)
                        keptUntil = kept->tailUuid;
                if (keptUntil && m->uuid == *keptUntil)
                    keptUntil.reset();
            }
        };
        split(mine, theirs);
        split(theirs, mine);
        // Equal start times are settled by the uuid of the turn's first message, not by which copy
        // happened to be the local one.
        std::stable_sort(turns.begin(), turns.end(),
                         [](const Turn& a, const Turn& b) { return a.start != b.start ? a.start < b.start : a.first < b.first; });
        // A message can occur in the turns of both copies; the earliest turn that holds it keeps
        // it, and the chain never names a uuid twice.
        QSet<QString> placed;
        for (const MessagePtr& m : chain)
            placed.insert(m->uuid);
        for (const Turn& t : turns)
            for (const MessagePtr& m : t.messages)
                if (!placed.contains(m->uuid)) {
                    placed.insert(m->uuid);
                    chain.push_back(m);
                }
    }
    QSet<qsizetype> chained;
    for (const MessagePtr& m : chain) {
        const auto at = firstAt.constFind(m->uuid);
        // A chain message without a line in merged cannot be written out, so the join is given up.
        if (at == firstAt.constEnd())
            return merged;
        chained.insert(*at);
    }
    if (forked) {
        // Each message of the joined part hangs under the one before it; a tool result stays
        // under the call it answers.
        for (qsizetype k = shared; k < chain.size(); ++k) {
            if (isToolResult(*chain[k]))
                continue;
            RawLine& line = lines[firstAt.value(chain[k]->uuid)];
            std::optional<Json> obj = parseObject(line.bytes);
            if (!obj)
                return merged;
            const Json parent = k > 0 ? Json(chain[k - 1]->uuid.toStdString()) : Json(nullptr);
            const auto it = obj->find("parent_uuid");
            if (it != obj->end() && *it == parent)
                continue;
            (*obj)["parent_uuid"] = parent;
            line.bytes = toJsonBytes(*obj);
        }
    }
    QByteArray out;
    out.reserve(merged.size() + 64);
    // Lines outside the chain go first and the chain goes last. chainFromBytes takes the last
    // message that is not a tool result as the head, so the joined chain must end the file.
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (!chained.contains(i))
            out += lines[i].bytes + '\n';
    for (const MessagePtr& m : chain)
        out += lines[firstAt.value(m->uuid)].bytes + '\n';
    // Only a join that shows what it means to show replaces the plain union of the lines.
    const QList<MessagePtr> shown = chainFromBytes(out);
    if (shown.size() != chain.size())
        return merged;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (shown[i]->uuid != chain[i]->uuid)
            return merged;
    return out;
}

// Follows parents from the head back to a root, then reverses the list. Without a head, or when
// the head's own line is missing, the result is empty.
QList<MessagePtr> SessionStore::buildConversationChain(const QHash<QString, MessagePtr>& byUuid, const QList<MessagePtr>& fileOrder,
                                                       const std::optional<QString>& head, const ParentMap& parents)
{
    if (!head)
        return {};
    QList<MessagePtr> reversed;
    QSet<QString> seen;
    std::optional<QString> at = head;
    // The seen set ends the walk if damaged or relinked parents form a loop.
    while (at && !seen.contains(*at)) {
        MessagePtr m = byUuid.value(*at);
        // A parent whose line was lost (a damaged block, a line cut and written over) is bridged
        // by the line before it in the file: one bad line must not hide every turn before it.
        if (!m && !reversed.isEmpty()) {
            // With lines a, b, d, where d names a lost c as its parent, the search starts just
            // before d and settles on b. Metadata lines and messages already in the chain are
            // passed over.
            for (qsizetype k = fileOrder.indexOf(reversed.back()) - 1; k >= 0 && !m; --k)
                if (!isMetadataLine(*fileOrder[k]) && !seen.contains(fileOrder[k]->uuid))
                    m = fileOrder[k];
            // From here the walk goes on under the substitute's uuid; the lost one would find no
            // parent in the map.
            if (m)
                at = m->uuid;
        }
        if (!m || seen.contains(*at))
            break;
        seen.insert(*at);
        reversed.push_back(m);
        at = parents.value(*at);
    }
    std::reverse(reversed.begin(), reversed.end());
    return recoverOrphanedParallelToolResults(fileOrder, std::move(reversed), std::move(seen));
}

// A walk along single parents meets only one of several results under the same call. If A has
// results R1 and R2 and the next prompt hangs under R1, the walk gives A, R1, prompt; R2 is then
// inserted right after A, giving A, R2, R1, prompt.
QList<MessagePtr> SessionStore::recoverOrphanedParallelToolResults(const QList<MessagePtr>& fileOrder, QList<MessagePtr> chain,
                                                                   QSet<QString> chainUuids)
{
    QHash<QString, QList<MessagePtr>> byParent;
    // Groups by the parent stored in the message itself, not by the map that chainFromBytes
    // derived.
    for (const MessagePtr& m : fileOrder)
        if (isToolResult(*m) && m->parentUuid)
            byParent[*m->parentUuid].push_back(m);
    if (byParent.isEmpty())
        return chain;
    QHash<QString, QList<MessagePtr>> restored;
    for (const MessagePtr& m : chain) {
        if (m->kind() != MessageKind::assistant)
            continue;
        const auto group = byParent.constFind(m->uuid);
        if (group == byParent.constEnd())
            continue;
        QList<MessagePtr> missing;
        for (const MessagePtr& r : *group)
            if (!chainUuids.contains(r->uuid)) {
                // Recording the uuid at once keeps a result that was written twice from being
                // added twice.
                chainUuids.insert(r->uuid);
                missing.push_back(r);
            }
        if (missing.isEmpty())
            continue;
        std::stable_sort(missing.begin(), missing.end(),
                         [](const MessagePtr& a, const MessagePtr& b) { return a->timestamp < b->timestamp; });
        restored.insert(m->uuid, std::move(missing));
    }
    if (restored.isEmpty())
        return chain;
    QList<MessagePtr> out;
    out.reserve(chain.size() + restored.size());
    for (const MessagePtr& m : chain) {
        out.push_back(m);
        if (const auto it = restored.constFind(m->uuid); it != restored.constEnd() && m->kind() == MessageKind::assistant)
            out.append(*it);
    }
    return out;
}

// Moves the run of messages that the last compaction kept to just behind its anchor. Take p, h, t,
// boundary B under t, summary S under B and prompt n under S, with h to t kept and S as anchor:
// the chain becomes p, B, S, h, t, n. Earlier compactions are not relinked.
void SessionStore::applyPreservedSegmentRelinks(const QHash<QString, MessagePtr>& byUuid, const QList<MessagePtr>& fileOrder,
                                                ParentMap& parents)
{
    qsizetype boundaryAt = -1;
    for (qsizetype i = fileOrder.size() - 1; i >= 0; --i) {
        const Message& m = *fileOrder[i];
        if (m.kind() == MessageKind::system && static_cast<const SystemMessage&>(m).subtype == SystemSubtype::compactBoundary) {
            boundaryAt = i;
            break;
        }
    }
    if (boundaryAt < 0)
        return;
    const auto& segment = static_cast<const SystemMessage&>(*fileOrder[boundaryAt]).preservedSegment;
    // If one of the three uuids is unknown, the parents stay untouched and the chain is read as
    // the file has it.
    if (!segment || !byUuid.contains(segment->anchorUuid) || !byUuid.contains(segment->headUuid)
        || !byUuid.contains(segment->tailUuid))
        return;
    QSet<QString> run;
    bool reachedHead = false;
    // Checks that the tail really leads back to the head before anything is changed, and collects
    // the run on the way.
    std::optional<QString> at = segment->tailUuid;
    while (at && !run.contains(*at)) {
        run.insert(*at);
        if (*at == segment->headUuid) {
            reachedHead = true;
            break;
        }
        at = parents.value(*at);
    }
    if (!reachedHead)
        return;
    const std::optional<QString> headParent = parents.value(segment->headUuid);
    parents.insert(segment->headUuid, segment->anchorUuid);
    // What hung under the anchor now follows the run's tail. The head is left out because it has
    // just been put under the anchor; moving it too would close a loop from head to tail.
    for (auto it = parents.begin(); it != parents.end(); ++it)
        if (it.key() != segment->headUuid && it.value() == segment->anchorUuid)
            it.value() = segment->tailUuid;
    // Lines up to the boundary that hung under the run are moved to the head's former parent; in
    // the example B goes from t to p, without which B, S, h and t would form a loop. Later lines
    // are left alone, since n must stay under t.
    for (qsizetype i = 0; i <= boundaryAt; ++i) {
        const QString& id = fileOrder[i]->uuid;
        if (run.contains(id))
            continue;
        const std::optional<QString> parent = parents.value(id);
        if (parent && run.contains(*parent))
            parents.insert(id, headParent);
    }
}

// Joins the removed uuids of all snip boundaries in the list. An id may name a message that is not
// in the list.
QSet<QString> SessionStore::collectSnippedUuids(const QList<MessagePtr>& messages)
{
    QSet<QString> out;
    for (const MessagePtr& m : messages)
        if (const auto* s = messageAs<SystemMessage>(m); s && s->subtype == SystemSubtype::snipBoundary && s->snipMetadata)
            for (const QString& id : s->snipMetadata->removedUuids)
                out.insert(id);
    return out;
}

Task<QList<MessagePtr>> SessionStore::loadSession(QString sessionId)
{
    co_await scope_.enter();
    const QString path = co_await transcriptPath(sessionId);
    auto stat = [path] { return stampOf(path); };
    const FileStamp now = co_await onWorker(std::move(stat));
    if (!now.exists || now.size == 0)
        co_return QList<MessagePtr>{};
    // Size and modification time together decide whether the cached chain still fits the file; a
    // change in either leads to a new read.
    for (const LoadCacheEntry& e : loadCache_)
        if (e.sessionId == sessionId && e.size == now.size && e.mtimeUs == now.mtimeUs)
            co_return e.chain; // a copy: the caller's changes never reach the cache
    // Captures copies and the shared log instead of the store, so no member is touched from the
    // worker.
    auto work = [path, sessionId, log = setAside_]() -> Loaded {
        Loaded out;
        out.stamp = stampOf(path);
        if (const std::optional<TranscriptBytes> read = readTranscript(path)) {
            log->note(sessionId, *read);
            out.chain = chainFromBytes(read->bytes);
        } else {
            out.stamp = FileStamp{};
        }
        return out;
    };
    Loaded loaded = co_await onWorker(std::move(work));
    tellSetAside();
    if (!loaded.stamp.exists)
        co_return QList<MessagePtr>{};
    // The chain belongs to the file as it was before the read; a file that grew meanwhile
    // has another stamp and is read again next time.
    loadCache_.removeIf([&](const LoadCacheEntry& e) { return e.sessionId == sessionId; });
    loadCache_.push_back({sessionId, loaded.stamp.size, loaded.stamp.mtimeUs, loaded.chain});
    while (loadCache_.size() > loadCacheLimit)
        loadCache_.removeFirst();
    co_return loaded.chain;
}

// Scans the file on every call and does not consult the metadata cache. The result is empty when
// there is no transcript or it cannot be read.
Task<std::optional<LogOption>> SessionStore::getMetadata(QString sessionId)
{
    co_await scope_.enter();
    const QString path = co_await transcriptPath(sessionId);
    const QString device = co_await deviceId();
    auto work = [path, sessionId, device, log = setAside_] { return scanFile(path, sessionId, device, *log); };
    std::optional<LogOption> meta = co_await onWorker(std::move(work));
    tellSetAside();
    co_return meta;
}

Task<QString> SessionStore::readRawJsonl(QString sessionId)
{
    co_await scope_.enter();
    const QString path = co_await transcriptPath(sessionId);
    auto work = [path, sessionId, log = setAside_] {
        const std::optional<TranscriptBytes> read = readTranscript(path);
        if (!read)
            return QString();
        log->note(sessionId, *read);
        return QString::fromUtf8(read->bytes);
    };
    QString text = co_await onWorker(std::move(work));
    tellSetAside();
    co_return text;
}

Task<QList<LogOption>> SessionStore::listFromDisk()
{
    co_await scope_.enter();
    const QString device = co_await deviceId();
    auto work = [dir = SessionPaths::projectsDir(userId_), device, log = setAside_] { return listOnWorker(dir, device, *log); };
    QList<LogOption> all = co_await onWorker(std::move(work));
    tellSetAside();
    co_return all;
}

// Prefers the cache and scans the disk only when there is no cache or it returns no rows. The rows
// found on disk are not stored in the cache here.
Task<QList<LogOption>> SessionStore::listSessions()
{
    co_await scope_.enter();
    QList<LogOption> all;
    if (cache_)
        all = co_await cache_->list();
    if (all.isEmpty())
        all = co_await listFromDisk();
    // Filters after the choice of source, so a cache holding only rows without lines gives an
    // empty list and does not lead to a disk scan.
    all.removeIf([](const LogOption& o) { return o.lineCount <= 0; });
    co_return all;
}

Task<QString> SessionStore::forkSession(QString sourceSessionId)
{
    co_await scope_.enter();
    const QList<MessagePtr> chain = co_await loadSession(sourceSessionId);
    // Thrown before createSession, so a failed copy leaves no empty conversation behind.
    if (chain.isEmpty())
        throw std::logic_error(I18N_NOOP("This conversation is empty or gone and cannot be copied"));
    const std::optional<LogOption> source = co_await getMetadata(sourceSessionId);
    std::optional<QString> project;
    if (source)
        project = source->projectId;
    const QString id = co_await createSession(std::move(project));
    const QString device = co_await deviceId();
    // Marks where the copy was taken: it records the source conversation and the uuid of the last
    // copied message. It is appended after the chain in the same call, so it follows the copied
    // lines.
    auto forked = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
    forked->text = QStringLiteral("已从其他会话分支");
    forked->isVisibleInTranscriptOnly = true;
    forked->payload = Json{{"parent_session_id", sourceSessionId.toStdString()},
                           {"forked_at_entry_uuid", chain.last()->uuid.toStdString()},
                           {"source_device_id", device.toStdString()},
                           {"forked_at", isoUtc(QDateTime::currentDateTimeUtc()).toStdString()}};
    QList<MessagePtr> lines = chain;
    lines.push_back(forked);
    co_await appendEntries(id, lines);
    co_return id;
}

// Writes a row for each listed transcript, then lets the cache keep only those ids. A failure on
// the way gives 0, though rows written before it are not taken back.
Task<int> SessionStore::reconcileMetadataCache()
{
    co_await scope_.enter();
    if (!cache_)
        co_return 0;
    std::optional<int> found;
    try {
        const QList<LogOption> all = co_await listFromDisk();
        QSet<QString> ids;
        for (const LogOption& o : all) {
            co_await cache_->upsert(o);
            ids.insert(o.sessionId);
        }
        co_await cache_->retainOnly(ids);
        // Set only after every cache step has succeeded, so a partial rebuild is not reported as a
        // count.
        found = int(all.size());
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return found.value_or(0);
}

} // namespace tallisk
