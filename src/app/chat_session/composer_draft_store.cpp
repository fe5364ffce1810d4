#include "app/chat_session/composer_draft_store.h"

#include "app/command_bar/pasted_text.h"
#include "query/command_queue.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/latest_job_per_key.h"
#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"
#include "utils/json.h"
#include "utils/state/state_container.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <algorithm>

#include <cstdio>

namespace tallisk {

namespace {

const QString kSuffix = QStringLiteral(".draft.json");
// A send's user message is among the last lines written when the process ended; a transcript
// is read no further back than this for it.
constexpr qint64 kSendSearchBytes = qint64(8) << 20;
// Room for many long pastes; a larger file is no draft this store wrote.
constexpr qint64 kMaxDraftFileBytes = qint64(64) << 20;

Json imagesJson(const QList<ChatImageRef>& list)
{
    Json images = Json::array();
    for (const ChatImageRef& i : list) {
        Json j{{"index", i.index}, {"sourceUrl", i.sourceUrl}};
        if (i.thumbnailB64)
            j["thumbnailB64"] = *i.thumbnailB64;
        images.push_back(std::move(j));
    }
    return images;
}

Json filesJson(const QList<ChatFileRef>& list)
{
    Json files = Json::array();
    for (const ChatFileRef& f : list) {
        Json j{{"path", f.path}};
        if (f.startLine)
            j["startLine"] = *f.startLine;
        if (f.endLine)
            j["endLine"] = *f.endLine;
        files.push_back(std::move(j));
    }
    return files;
}

Json partsJson(const ComposerDraftRecord& r);

Json toJson(const QString& key, const ComposerDraftRecord& r)
{
    Json out = partsJson(r);
    out["key"] = key;
    return out;
}

Json partsJson(const ComposerDraftRecord& r)
{
    Json pastes = Json::array();
    for (auto it = r.pastes.cbegin(); it != r.pastes.cend(); ++it)
        pastes.push_back(Json{{"number", it.key()}, {"text", it.value()}});
    Json queued = Json::array();
    for (const QueuedDraft& q : r.queued) {
        Json j{{"shell", q.shell}, {"text", q.text}, {"images", imagesJson(q.images)}, {"files", filesJson(q.files)}};
        if (q.personaId)
            j["personaId"] = *q.personaId;
        if (q.permissionMode)
            j["permissionMode"] = permissionModeValueName(*q.permissionMode);
        if (q.asPrompt)
            j["asPrompt"] = true;
        if (q.sendId)
            j["send_id"] = *q.sendId;
        queued.push_back(std::move(j));
    }
    Json out{{"text", r.text},
             {"images", imagesJson(r.images)},
             {"files", filesJson(r.files)},
             {"pastes", std::move(pastes)},
             {"slashCommands", r.slashCommands},
             {"queued", std::move(queued)}};
    if (!r.keptForRedo.empty())
        out["keptForRedo"] = partsJson(r.keptForRedo.front());
    if (!r.sending.empty()) {
        Json sending = Json::array();
        for (const auto& [id, parts] : r.sending) {
            Json j = partsJson(parts);
            j["id"] = id;
            sending.push_back(std::move(j));
        }
        out["sending"] = std::move(sending);
    }
    return out;
}

std::optional<int> optInt(const Json& j, const char* name)
{
    if (!j.contains(name) || !j[name].is_number_integer())
        return std::nullopt;
    return j[name].get<int>();
}

QList<ChatImageRef> imagesFromJson(const Json& j)
{
    QList<ChatImageRef> images;
    if (j.contains("images") && j["images"].is_array()) {
        for (const Json& i : j["images"]) {
            if (i.is_object())
                images << ChatImageRef{int(jsonInt(i, "index")), jsonString(i, "sourceUrl"), jsonOptString(i, "thumbnailB64")};
        }
    }
    return images;
}

QList<ChatFileRef> filesFromJson(const Json& j)
{
    QList<ChatFileRef> files;
    if (j.contains("files") && j["files"].is_array()) {
        for (const Json& f : j["files"]) {
            if (f.is_object())
                files << ChatFileRef{jsonString(f, "path"), optInt(f, "startLine"), optInt(f, "endLine")};
        }
    }
    return files;
}

ComposerDraftRecord fromJson(const Json& j)
{
    ComposerDraftRecord r;
    r.text = jsonString(j, "text");
    r.images = imagesFromJson(j);
    r.files = filesFromJson(j);
    if (j.contains("pastes") && j["pastes"].is_array()) {
        for (const Json& p : j["pastes"]) {
            if (p.is_object())
                r.pastes.insert(int(jsonInt(p, "number")), jsonString(p, "text"));
        }
    }
    if (j.contains("slashCommands") && j["slashCommands"].is_array()) {
        for (const Json& name : j["slashCommands"])
            r.slashCommands << (name.is_string() ? QString::fromStdString(name.get<std::string>()) : QString());
    }
    if (j.contains("queued") && j["queued"].is_array()) {
        for (const Json& q : j["queued"]) {
            if (!q.is_object())
                continue;
            QueuedDraft d{q.contains("shell") && q["shell"].is_boolean() && q["shell"].get<bool>(), jsonString(q, "text"), imagesFromJson(q),
                          filesFromJson(q)};
            d.personaId = jsonOptString(q, "personaId");
            if (const std::optional<QString> mode = jsonOptString(q, "permissionMode"))
                d.permissionMode = permissionModeFromValueName(*mode);
            // Older records have no mark: their prompts read as before.
            d.asPrompt = q.contains("asPrompt") && q["asPrompt"].is_boolean() && q["asPrompt"].get<bool>();
            d.sendId = jsonOptString(q, "send_id");
            r.queued << std::move(d);
        }
    }
    // Older records have none.
    if (j.contains("keptForRedo") && j["keptForRedo"].is_object()) {
        ComposerDraftRecord kept = fromJson(j["keptForRedo"]);
        kept.queued.clear();
        kept.keptForRedo.clear();
        if (!kept.isEmpty())
            r.keptForRedo = {std::move(kept)};
    }
    if (j.contains("sending") && j["sending"].is_array()) {
        for (const Json& s : j["sending"]) {
            if (!s.is_object())
                continue;
            ComposerDraftRecord parts = fromJson(s);
            parts.queued.clear();
            parts.keptForRedo.clear();
            parts.sending.clear();
            if (!parts.isEmpty())
                r.sending.emplace_back(jsonString(s, "id"), std::move(parts));
        }
    }
    return r;
}

// front's text, chips and pastes, then back's: back's pastes move past front's numbers,
// placeholders with them; the queue and the redo record are back's.
ComposerDraftRecord joined(ComposerDraftRecord front, const ComposerDraftRecord& back)
{
    const int shift = front.pastes.isEmpty() ? 0 : front.pastes.lastKey();
    const QString text = shiftPastedTextRefs(back.text, back.pastes, shift);
    for (auto it = back.pastes.cbegin(); it != back.pastes.cend(); ++it)
        front.pastes.insert(it.key() + shift, it.value());
    if (!text.isEmpty())
        front.text = front.text.isEmpty() ? text : front.text + QLatin1Char('\n') + text;
    front.images += back.images;
    front.files += back.files;
    front.slashCommands += back.slashCommands;
    front.queued = back.queued;
    front.keptForRedo = back.keptForRedo;
    front.sending = back.sending;
    return front;
}

// Sends that were never taken come back before what the composer held, oldest first.
ComposerDraftRecord withUnsentSendsBack(const ComposerDraftRecord& r)
{
    ComposerDraftRecord unsent;
    for (const auto& [id, parts] : r.sending)
        unsent = joined(std::move(unsent), parts);
    ComposerDraftRecord now = r;
    now.sending.clear();
    return joined(std::move(unsent), now);
}

// What the user typed into the queue: task notifications and meta prompts are the agent's own.
QList<QueuedDraft> queuedDrafts(const QList<QueuedCommandPtr>& commands)
{
    QList<QueuedDraft> out;
    for (const QueuedCommandPtr& c : commands) {
        if (!c->isEditable())
            continue;
        QueuedDraft q{c->mode == CommandMode::bash, c->value, {}, {}};
        q.asPrompt = c->asPrompt;
        if (const std::shared_ptr<const UserMessage>& m = c->preparedMessage) {
            q.images = m->photoRefs.value_or(QList<ChatImageRef>());
            q.files = m->fileRefs.value_or(QList<ChatFileRef>());
            q.personaId = m->personaId;
            q.permissionMode = m->permissionMode;
            q.sendId = m->sendId;
        }
        out << std::move(q);
    }
    return out;
}

QueuedCommand queuedCommand(const QueuedDraft& q)
{
    QueuedCommand c;
    c.value = q.text;
    if (q.shell) {
        c.mode = CommandMode::bash;
        return c;
    }
    c.mode = CommandMode::prompt;
    c.asPrompt = q.asPrompt;
    auto message = std::make_shared<UserMessage>(q.text);
    if (!q.images.isEmpty())
        message->photoRefs = q.images;
    if (!q.files.isEmpty())
        message->fileRefs = q.files;
    message->personaId = q.personaId;
    message->permissionMode = q.permissionMode;
    message->isQueuedPrompt = true;
    message->sendId = q.sendId;
    c.preparedMessage = std::move(message);
    return c;
}

} // namespace

// The store's one writer: an 8 MB record of pastes serialised and written at every keystroke
// would hold the loop. Each file has at most one write waiting, which is replaced by a newer
// record for that file, so a later record is never overtaken by an earlier one, and a burst of
// keystrokes costs one write per write's time.
class ComposerDraftWriter {
public:
    // record: written under key; none: the file removed.
    void ask(const QString& path, const QString& key, std::optional<ComposerDraftRecord> record)
    {
        jobs_.ask(path, [path, key, record = std::move(record)] {
            if (record)
                write(path, toJsonBytes(toJson(key, *record)));
            else if (QFileInfo::exists(path) && !QFile::remove(path))
                std::fprintf(stderr, "[composer-drafts] not removed: %s\n", qPrintable(path));
        });
    }
    void drain() { jobs_.drain(); }

private:
    static void write(const QString& path, const QByteArray& bytes)
    {
        // A file the reader would refuse loses everything at the next start: the last one that
        // fitted stays instead.
        if (bytes.size() > kMaxDraftFileBytes) {
            std::fprintf(stderr, "[composer-drafts] not written: %lld bytes is over the limit\n", static_cast<long long>(bytes.size()));
            return;
        }
        // Not durable: complete once written, so a kill of the application keeps it, without
        // holding a keystroke until the disk has it.
        const AtomicWriteResult written = writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true, .secret = true, .durable = false});
        if (!written)
            std::fprintf(stderr, "[composer-drafts] not written: %s\n", qPrintable(written.error));
    }

    LatestJobPerKey jobs_;
};

ComposerDraftStore::ComposerDraftStore() : writer_(std::make_unique<ComposerDraftWriter>()) {}

ComposerDraftStore::~ComposerDraftStore()
{
    // Typed just before a sign-out or a quit: on disk before the account's state goes.
    flush();
}

ComposerDraftRecord ComposerDraftStore::record(const QString& key) const
{
    return records_.value(key);
}

void ComposerDraftStore::setRecord(const QString& key, ComposerDraftRecord record)
{
    if (records_.value(key) == record)
        return;
    if (record.isEmpty())
        records_.remove(key);
    else
        records_.insert(key, std::move(record));
    changed(key);
    Q_EMIT recordChanged(key);
}

void ComposerDraftStore::changed(const QString& key)
{
    if (folder_.isEmpty())
        return;
    unwritten_.insert(key);
    if (!flushQueued_) {
        flushQueued_ = true;
        // A keystroke changes text, chips and pastes one after another: one write for all.
        QTimer::singleShot(0, this, [this] { handOff(); });
    }
}

QString ComposerDraftStore::holdQueued(const QString& key, const QList<QueuedCommandPtr>& taken)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QList<QueuedDraft> drafts = queuedDrafts(taken);
    if (drafts.isEmpty())
        return id;
    held_[key].emplace_back(id, drafts);
    changed(key);
    return id;
}

void ComposerDraftStore::releaseQueued(const QString& key, const QString& id)
{
    const auto it = held_.find(key);
    if (it == held_.end() || !std::erase_if(*it, [&](const auto& h) { return h.first == id; }))
        return;
    if (it->empty())
        held_.erase(it);
    changed(key);
}

void ComposerDraftStore::keepForRedo(const QString& key)
{
    ComposerDraftRecord r = record(key);
    ComposerDraftRecord now = r;
    // The queue is the conversation's, not the composer's: it stays live.
    now.queued.clear();
    now.keptForRedo.clear();
    now.sending.clear();
    // A draft still kept aside from an earlier rewind is never dropped: both are kept, the
    // older first.
    ComposerDraftRecord kept = r.keptForRedo.empty() ? ComposerDraftRecord() : r.keptForRedo.front();
    kept = joined(std::move(kept), now);
    kept.queued.clear();
    kept.keptForRedo.clear();
    kept.sending.clear();
    r.keptForRedo.clear();
    if (!kept.isEmpty())
        r.keptForRedo = {std::move(kept)};
    setRecord(key, std::move(r));
}

void ComposerDraftStore::keepEditsForRedo(const QString& key, const ComposerDraftRecord& put)
{
    ComposerDraftRecord r = record(key);
    ComposerDraftRecord now = r;
    now.queued.clear();
    now.keptForRedo.clear();
    now.sending.clear();
    // Compared as the user reads them: a long line may show collapsed behind a placeholder.
    const bool untouched = expandPastedTextRefs(now.text, now.pastes).trimmed() == expandPastedTextRefs(put.text, put.pastes).trimmed() &&
                           now.images == put.images && now.files == put.files && now.slashCommands == put.slashCommands;
    if (now.isEmpty() || untouched)
        return;
    ComposerDraftRecord kept = r.keptForRedo.empty() ? ComposerDraftRecord() : r.keptForRedo.front();
    r.keptForRedo = {joined(std::move(kept), now)};
    r.keptForRedo.front().queued.clear();
    r.keptForRedo.front().keptForRedo.clear();
    r.keptForRedo.front().sending.clear();
    setRecord(key, std::move(r));
}

void ComposerDraftStore::restoreKeptForRedo(const QString& key, const ComposerDraftRecord& put)
{
    keepEditsForRedo(key, put);
    const ComposerDraftRecord now = record(key);
    ComposerDraftRecord r = now.keptForRedo.empty() ? ComposerDraftRecord() : now.keptForRedo.front();
    r.queued = now.queued;
    r.sending = now.sending;
    setRecord(key, std::move(r));
}

void ComposerDraftStore::returnKeptDraft(const QString& key)
{
    ComposerDraftRecord now = record(key);
    if (now.keptForRedo.empty())
        return;
    const ComposerDraftRecord kept = now.keptForRedo.front();
    now.keptForRedo.clear();
    setRecord(key, joined(kept, now));
}

QString ComposerDraftStore::beginSend(const QString& key, ComposerDraftRecord parts)
{
    parts.queued.clear();
    parts.keptForRedo.clear();
    parts.sending.clear();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ComposerDraftRecord r = record(key);
    r.sending.emplace_back(id, std::move(parts));
    setRecord(key, std::move(r));
    return id;
}

void ComposerDraftStore::endSend(const QString& key, const QString& id)
{
    ComposerDraftRecord r = record(key);
    std::erase_if(r.sending, [&](const auto& s) { return s.first == id; });
    setRecord(key, std::move(r));
}

void ComposerDraftStore::returnSend(const QString& key, const QString& id)
{
    ComposerDraftRecord r = record(key);
    const auto it = std::find_if(r.sending.begin(), r.sending.end(), [&](const auto& s) { return s.first == id; });
    if (it == r.sending.end())
        return;
    const ComposerDraftRecord parts = it->second;
    r.sending.erase(it);
    setRecord(key, joined(parts, r));
}

qint64 ComposerDraftStore::storedBytes(const QString& key) const
{
    const auto it = records_.constFind(key);
    return it == records_.cend() ? 0 : toJsonBytes(toJson(key, *it)).size();
}

int ComposerDraftStore::queuedCount() const
{
    int n = 0;
    for (const ComposerDraftRecord& r : records_)
        n += int(r.queued.size());
    return n;
}

void ComposerDraftStore::handOff()
{
    flushQueued_ = false;
    for (const QString& key : std::exchange(unwritten_, {})) {
        // A copy shares the record's text and pastes: the writer serialises it on its thread.
        ComposerDraftRecord stored = records_.value(key);
        if (const auto held = held_.constFind(key); held != held_.cend()) {
            QList<QueuedDraft> queued;
            for (const auto& [id, drafts] : *held)
                queued += drafts;
            stored.queued = queued + stored.queued;
        }
        writer_->ask(fileFor(key), key, stored.isEmpty() ? std::nullopt : std::optional<ComposerDraftRecord>(std::move(stored)));
    }
}

void ComposerDraftStore::flush()
{
    handOff();
    writer_->drain();
}

void ComposerDraftStore::openFolder(const QString& folder, const std::function<bool(const QString& key, const QString& sendId)>& taken)
{
    if (folder.isEmpty() || folder == folder_)
        return;
    folder_ = folder;
    for (auto it = records_.cbegin(); it != records_.cend(); ++it)
        unwritten_.insert(it.key());
    const QDir dir(folder_);
    for (const QString& name : dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files)) {
        // Read before the first screen of the account: never a FIFO, never without an end.
        const RegularFileRead read = readRegularFile(dir.filePath(name), kMaxDraftFileBytes);
        const std::optional<Json> json = read.ok() ? tryParseJson(read.bytes) : std::nullopt;
        if (!json || !json->is_object() || !json->contains("key") || !(*json)["key"].is_string())
            continue;
        const QString key = jsonString(*json, "key");
        // A file under another name than its key's is not one this store wrote.
        if (dir.filePath(name) != fileFor(key))
            continue;
        ComposerDraftRecord r = fromJson(*json);
        // Sends that were under way when the last process ended come back to be sent again,
        // unless their conversation stored them before the end (the record had not caught up).
        if (taken && std::erase_if(r.sending, [&](const auto& s) { return taken(key, s.first); }) > 0)
            unwritten_.insert(key);
        // So do queued prompts whose turn was written before the record heard.
        if (taken && r.queued.removeIf([&](const QueuedDraft& q) { return q.sendId && taken(key, *q.sendId); }) > 0)
            unwritten_.insert(key);
        if (!r.sending.empty()) {
            r = withUnsentSendsBack(r);
            unwritten_.insert(key);
        }
        if (!r.isEmpty() && !records_.contains(key))
            records_.insert(key, std::move(r));
    }
    if (!unwritten_.isEmpty())
        flush();
}

QString ComposerDraftStore::fileFor(const QString& key) const
{
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QDir(folder_).filePath(QString::fromLatin1(hash) + kSuffix);
}

const Provider<std::shared_ptr<ComposerDraftStore>> composerDraftStoreProvider(
    QStringLiteral("composerDraftStoreProvider"), [](StateContainer&) { return std::make_shared<ComposerDraftStore>(); });

bool transcriptHoldsSend(const QString& userId, const QString& sessionId, const QString& sendId)
{
    // The new conversation's slot: its first send went to a conversation it created, whichever.
    if (sessionId.isEmpty() && !sendId.isEmpty()) {
        const QDir projects(SessionPaths::projectsDir(userId));
        for (const QFileInfo& project : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted)) {
            const QDir sessions(project.filePath() + QStringLiteral("/sessions"));
            for (const QFileInfo& file : sessions.entryInfoList({QStringLiteral("*.jsonl")}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted))
                if (const QString id = file.completeBaseName(); SessionPaths::isValidSessionId(id) && transcriptHoldsSend(userId, id, sendId))
                    return true;
        }
        return false;
    }
    if (!SessionPaths::isValidSessionId(sessionId) || sendId.isEmpty())
        return false;
    // The message as the transcript writes it: a compact JSON line, the id a plain uuid.
    const QByteArray needle = QByteArrayLiteral("\"send_id\":\"") + sendId.toUtf8() + '"';
    const QDir projects(SessionPaths::projectsDir(userId));
    for (const QFileInfo& project : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted)) {
        const QString path = project.filePath() + QStringLiteral("/sessions/") + sessionId + QStringLiteral(".jsonl");
        if (QFileInfo(path).isSymLink())
            continue;
        const std::unique_ptr<QFile> file = openRegularFile(path);
        if (!file)
            continue;
        const qint64 from = std::max<qint64>(0, file->size() - kSendSearchBytes);
        if (from > 0 && !file->seek(from))
            continue;
        if (file->read(kSendSearchBytes).contains(needle))
            return true;
    }
    return false;
}

void openComposerDrafts(StateContainer& container, const QString& userId)
{
    if (userId.isEmpty())
        return;
    QString folder;
    try {
        folder = QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("composer_drafts"));
    } catch (const std::exception& e) {
        // No data root (a start-up that never warmed it): the drafts stay in memory.
        std::fprintf(stderr, "[composer-drafts] no folder: %s\n", e.what());
        return;
    }
    container.read(composerDraftStoreProvider)->openFolder(folder, [userId](const QString& key, const QString& sendId) {
        return transcriptHoldsSend(userId, key, sendId);
    });
}

bool keepQueueInDraft(StateContainer& container, const QString& key, CommandQueue& queue)
{
    // The new conversation's slot never queues: its first send creates the conversation.
    if (key.isEmpty())
        return false;
    std::shared_ptr<ComposerDraftStore> store = container.read(composerDraftStoreProvider);
    const QList<QueuedDraft> kept = store->record(key).queued;
    for (const QueuedDraft& q : kept)
        queue.enqueue(queuedCommand(q));
    QObject::connect(&queue, &CommandQueue::versionChanged, store.get(),
                     [store = store.get(), queue = &queue, key] { store->setField(key, &ComposerDraftRecord::queued, queuedDrafts(queue->snapshot())); });
    return !kept.isEmpty();
}

template <typename T>
std::shared_ptr<Notifier<T>> draftBackedNotifier(StateContainer& container, const QString& key, T ComposerDraftRecord::*field)
{
    std::shared_ptr<ComposerDraftStore> store = container.read(composerDraftStoreProvider);
    auto notifier = std::make_shared<Notifier<T>>(store->record(key).*field);
    QObject::connect(notifier.get(), &NotifierBase::changed, store.get(),
                     [store = store.get(), n = notifier.get(), key, field] { store->setField(key, field, n->value()); });
    QObject::connect(store.get(), &ComposerDraftStore::recordChanged, notifier.get(), [store = store.get(), n = notifier.get(), key, field](const QString& changed) {
        if (changed == key)
            n->set(store->record(key).*field);
    });
    return notifier;
}

template std::shared_ptr<Notifier<QString>> draftBackedNotifier(StateContainer&, const QString&, QString ComposerDraftRecord::*);
template std::shared_ptr<Notifier<QList<ChatImageRef>>> draftBackedNotifier(StateContainer&, const QString&,
                                                                             QList<ChatImageRef> ComposerDraftRecord::*);
template std::shared_ptr<Notifier<QList<ChatFileRef>>> draftBackedNotifier(StateContainer&, const QString&,
                                                                            QList<ChatFileRef> ComposerDraftRecord::*);
template std::shared_ptr<Notifier<QStringList>> draftBackedNotifier(StateContainer&, const QString&, QStringList ComposerDraftRecord::*);
template std::shared_ptr<Notifier<QMap<int, QString>>> draftBackedNotifier(StateContainer&, const QString&,
                                                                            QMap<int, QString> ComposerDraftRecord::*);

} // namespace tallisk
