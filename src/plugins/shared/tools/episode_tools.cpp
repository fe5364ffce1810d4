/*
 * Gives the assistant three tools over the user's daily notes: saving, searching and deleting. A
 * save must quote a message of the current turn word for word; it finds or creates the row, merges
 * the attributes, writes it locally with its push, and undoes the local change if the backend
 * refuses it. A search filters the local rows in memory. For a delete, validateInput looks up the
 * title, checkPermissions draws the card from it, and executeData removes the note once the input
 * is confirmed. The signed-in user is asked for at each call rather than stored.
 */
#include "plugins/shared/tools/episode_tools.h"
#include "memdir/secret_scanner.h"

#include "plugins/shared/tools/inventory_tools.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QDate>

namespace tallisk {

namespace {

// A user message that starts with one of these holds command output or injected text rather than
// the user's own words, so it cannot serve as a source. The comparison is case-sensitive.
const char* const kShellAndCommandPrefixes[] = {
    "<bash-input>",       "<bash-stdout>",    "<bash-stderr>",     "<local-command-stdout>", "<local-command-stderr>", "<local-command-caveat>",
    "<command-name>",     "<command-message>", "<command-args>",   "<system-reminder>",      "<task-notification>",
};

// The kind is checked before the static cast, which does no check of its own; null and other kinds
// give null.
const UserMessage* asUser(const MessagePtr& m) { return m && m->kind() == MessageKind::user ? static_cast<const UserMessage*>(m.get()) : nullptr; }

bool isQueued(const MessagePtr& m)
{
    const UserMessage* u = asUser(m);
    return u && u->isQueuedPrompt;
}

// An instant as the rows store it; a text without zone is local time, a bare date its midnight.
std::optional<QDateTime> parseEventTime(const QString& text)
{
    if (auto t = MessageTime::parse(text))
        return t->toDateTime();
    const QDate d = QDate::fromString(text, Qt::ISODate);
    // Reached when the full timestamp parser gives nothing. The length check refuses a text with
    // anything after the date. In a zone eight hours ahead of UTC, the local midnight is stored as
    // 16:00 UTC of the day before.
    if (d.isValid() && text.size() == 10)
        return d.startOfDay().toUTC();
    return std::nullopt;
}

QString trimmedArg(const Json& input, const char* key) { return jsonString(input, key).trimmed(); }

// Unreadable JSON, a missing attrs and an attrs of another type all give an empty object, so a
// save can merge into the result without further checks.
Json storedAttrs(const LocalGenericRow& row)
{
    std::optional<Json> entity = tryParseJson(row.entityJson.toUtf8());
    if (!entity || !entity->is_object())
        return Json::object();
    auto a = entity->find("attrs");
    return a != entity->end() && a->is_object() ? *a : Json::object();
}

// None for a row whose JSON or attrs cannot be read. None equals no key, so such a row is not
// picked as the target of a follow-up.
std::optional<QString> eventKeyOf(const LocalGenericRow& row)
{
    std::optional<Json> entity = tryParseJson(row.entityJson.toUtf8());
    if (!entity || !entity->is_object())
        return std::nullopt;
    auto a = entity->find("attrs");
    if (a == entity->end() || !a->is_object())
        return std::nullopt;
    return jsonOptString(*a, "event_key");
}

// The check is on obj: a value that is not an object gives an empty text. An empty text in the
// object comes back as it is, so callers test for emptiness themselves.
QString nonEmptyString(const Json& obj, const char* key)
{
    return obj.is_object() ? jsonString(obj, key) : QString();
}

// A refusal is returned as data instead of thrown, so the caller gets a reason it can act on.
Json refusal(const char* reason) { return Json{{"saved", false}, {"reason", reason}}; }

// Every text the record keeps syncs with it: names and values at any depth.
bool holdsSecret(const Json& value)
{
    // Recursion ends at texts; numbers, booleans and null hold nothing to scan and fall through to
    // false.
    if (value.is_string())
        return containsSecrets(QString::fromStdString(value.get<std::string>()));
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A name and its value together, as the exports judge a field: "wifi_password" over
            // "Tr0ub4dor3horse" is one secret.
            const QString key = QString::fromStdString(it.key());
            // Three tests per field: the name by itself, a telling name over a non-empty text, and
            // the value in its own right, which also descends into nested objects and arrays. An
            // empty text under a telling name does not count by that name.
            if (containsSecrets(key) || (it->is_string() && !it->get_ref<const std::string&>().empty() && DiagnosticRedaction::namesASecret(key))
                || holdsSecret(*it))
                return true;
        }
    } else if (value.is_array()) {
        for (const Json& e : value)
            if (holdsSecret(e))
                return true;
    }
    return false;
}

} // namespace

// Tells whether a message holds the user's own words. Flags rule out tool results, slash commands,
// summaries and deliveries, then the text itself is checked for being blank or starting with a
// command tag.
bool isEpisodeSourceMessage(const Message& message)
{
    if (message.kind() != MessageKind::user || message.isMeta || message.isVisibleInTranscriptOnly)
        return false;
    const auto& u = static_cast<const UserMessage&>(message);
    if (u.toolCallId || u.isSlashCommand || u.isCompactSummary || u.isToolDelivery)
        return false;
    QString text = u.text;
    qsizetype start = 0;
    // Leading whitespace is skipped, so a tag after a newline is still recognised and a text of
    // spaces alone ends up empty and is refused.
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    const QStringView rest = QStringView(text).mid(start);
    if (rest.isEmpty())
        return false;
    for (const char* prefix : kShellAndCommandPrefixes)
        if (rest.startsWith(QLatin1String(prefix)))
            return false;
    return true;
}

// Collects the user messages that belong to the running turn, oldest first. Here a is the newest
// source, b the last assistant message before it that finished with "stop", and c the newest
// source that was not queued. For user 0, stop 1, user 2, tool step 3, queued 4, this gives a=4,
// b=1, c=2, so messages 2 and 4 are returned.
QList<MessagePtr> episodeSourcesForCurrentTurn(const QList<MessagePtr>& messages)
{
    auto isSource = [](const MessagePtr& m) { return m && isEpisodeSourceMessage(*m); };
    qsizetype a = -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (isSource(messages[i])) {
            a = i;
            break;
        }
    if (a < 0)
        return {};
    qsizetype b = -1;
    // The search starts below a, so a reply that came after the newest source does not end the
    // turn. Other finish reasons are passed over, since the turn goes on after them.
    for (qsizetype i = a - 1; i >= 0; --i) {
        const MessagePtr& m = messages[i];
        if (m && m->kind() == MessageKind::assistant && static_cast<const AssistantMessage&>(*m).finishReason == QStringLiteral("stop")) {
            b = i;
            break;
        }
    }
    qsizetype c = -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (isSource(messages[i]) && !isQueued(messages[i])) {
            c = i;
            break;
        }
    // A prompt typed after the finished reply opens the turn at c. If what follows that reply was
    // all queued, the turn starts right after it: user 0, stop 1, queued 2 gives b=1, c=0 and
    // start 2. Without any finished reply or unqueued prompt both are -1 and the start is 0.
    const qsizetype start = std::max<qsizetype>(0, c > b ? c : b + 1);
    QList<MessagePtr> out;
    for (qsizetype i = start; i < messages.size(); ++i)
        if (isSource(messages[i]))
            out << messages[i];
    return out;
}

QString episodeQueryCardSummary(qint64 count)
{
    return ICount(count, QStringLiteral("Found 1 episode"), QStringLiteral("Found {count} episodes"));
}

// ---- save ----

SaveEpisodeTool::SaveEpisodeTool(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync,
                                 std::shared_ptr<EpisodeRepository> repository, CurrentUserFn currentUser, CurrentMessagesFn currentMessages,
                                 QString sourceConversationId)
    : db_(std::move(db)), sync_(std::move(sync)), repository_(std::move(repository)), currentUser_(std::move(currentUser)),
      currentMessages_(std::move(currentMessages)), sourceConversationId_(std::move(sourceConversationId))
{
}

QString SaveEpisodeTool::description() const
{
    return QStringLiteral("Save or update a user-experienced daily-life episode with a verbatim user source. Follow the daily life episodes "
                          "recording guidelines.");
}

Json SaveEpisodeTool::parametersSchema() const
{
    // Extra attributes are let through, unlike extra arguments at the top level below, so facts
    // such as a recipe id can be kept without a change to the schema.
    Json attrs = {
        {"type", "object"},
        {"description", "Event facts and metadata, optionally including persona, time_precision, recipe_id, tree_id and feedback."},
        {"properties",
         {{"event_key",
           {{"type", "string"}, {"description", "Stable occurrence identifier independent of its result. Reuse the existing key for follow-ups and corrections."}}},
          {"event_kind",
           {{"type", "string"},
            {"enum", {"daily_life"}},
            {"description", "A real activity or observation in the user's daily life, not assistant operations, plans or a no-save decision."}}}}},
        {"required", {"event_key", "event_kind"}},
        {"additionalProperties", true},
    };
    return Json{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "Short descriptive title of the episode (e.g. \"做红烧肉咸了\", \"柠檬树重度剪枝\"). Required."}}},
          {"occurred_at", {{"type", "string"}, {"description", "ISO 8601 formatted datetime of when the event occurred. Required."}}},
          {"source_quote",
           {{"type", "string"},
            {"description", "Verbatim self-contained quote from the current user turn establishing this actual daily-life event or correction, "
                            "including any negation or uncertainty."}}},
          {"attrs", attrs},
          {"episode_id", {{"type", "string"}, {"description", "Optional UUID of an existing episode to overwrite."}}}}},
        {"required", {"title", "occurred_at", "source_quote", "attrs"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> SaveEpisodeTool::getToolUseSummary(const Json& input) const
{
    const QString title = input.is_object() ? jsonString(input, "title") : QString();
    // A title of 50 characters is shown whole, one of 51 as its first 50 and an ellipsis.
    if (title.size() <= 50)
        return title;
    return title.left(50) + QStringLiteral("…");
}

Task<Json> SaveEpisodeTool::executeData(Json input)
{
    // save reads the rows, decides between new and existing, and writes, with awaits in between.
    // It goes through serializeWrite because two overlapping saves of one event_key could both
    // find no row and create two. The lambda holds this, so the tool must live until the task
    // ends.
    auto action = [this, input = std::move(input)]() -> Task<Json> { return save(input); };
    auto serialized = EpisodeRepository::serializeWrite(db_.get(), std::move(action));
    co_return co_await std::move(serialized);
}

// Runs in stages: refusals that need no database, argument checks, the choice of row, the merge,
// the local write and the push. Nothing is written before the push stage's local upsert, so
// leaving early at any point before it needs no cleanup.
Task<Json> SaveEpisodeTool::save(Json input)
{
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    if (!user || user->isEmpty())
        co_return Json{{"error", "not_signed_in"}};
    // A malformed input counts as an empty one and ends at the event_kind refusal below.
    if (!input.is_object())
        input = Json::object();
    const QString title = trimmedArg(input, "title");
    const QString occurred = trimmedArg(input, "occurred_at");
    const QString quote = trimmedArg(input, "source_quote");
    const std::optional<QString> episodeId = jsonOptString(input, "episode_id");
    Json attrs = Json::object();
    // A null attrs is the same as none; any other type that is not an object is an error.
    if (auto a = input.find("attrs"); a != input.end() && !a->is_null()) {
        if (!a->is_object())
            throw Error(ErrorKind::generic, QStringLiteral("`attrs` must be an object."), QStringLiteral("episode_attrs"));
        attrs = *a;
    }

    // Also catches a missing attrs, which is an empty object by now.
    if (jsonString(attrs, "event_kind") != QStringLiteral("daily_life"))
        co_return refusal("not_a_daily_life_event");
    // The row syncs and its quote is verbatim: a credential the user typed stays out of all of it.
    if (holdsSecret(input))
        co_return refusal("source_quote_holds_a_secret");

    const QList<MessagePtr> sources = episodeSourcesForCurrentTurn(currentMessages_ ? currentMessages_() : QList<MessagePtr>{});
    MessagePtr source;
    // The newest message wins when several contain the quote, and its time and id are stored with
    // the note. An empty quote is skipped because every text contains it.
    if (!quote.isEmpty())
        for (qsizetype i = sources.size() - 1; i >= 0 && !source; --i)
            if (sources[i]->content().value_or(QString()).contains(quote, Qt::CaseSensitive))
                source = sources[i];
    // Without a message that holds the exact quote nothing is saved, so a paraphrase is refused
    // too.
    if (!source)
        co_return refusal("no_user_event_source");

    // Argument errors come after the refusals: a call with both a wrong quote and an empty title
    // gets the refusal.
    if (title.isEmpty())
        throw ToolArgumentError(QStringLiteral("`title` is required and cannot be empty."));
    if (occurred.isEmpty())
        throw ToolArgumentError(QStringLiteral("`occurred_at` is required and cannot be empty."));
    const std::optional<QDateTime> occurredAt = parseEventTime(occurred);
    if (!occurredAt)
        throw ToolArgumentError(QStringLiteral("`occurred_at` must be a valid ISO 8601 timestamp."));
    const QString key = jsonString(attrs, "event_key").trimmed();
    if (key.isEmpty())
        throw ToolArgumentError(QStringLiteral("`attrs.event_key` is required and cannot be empty."));

    auto listing = repository_->listRows(*user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    // Points into rows, which must stay alive and unchanged to the end of the function: the
    // rollback after the push still reads the earlier version through it.
    const LocalGenericRow* target = nullptr;
    // An explicit id must exist. An unknown one is an error rather than a new note, since the
    // caller meant to overwrite something.
    if (episodeId && !episodeId->isEmpty()) {
        for (const LocalGenericRow& r : rows)
            if (r.id == *episodeId)
                target = &r;
        if (!target)
            throw ToolArgumentError(QStringLiteral("The episode to update was not found."));
    } else {
        // Without an id the first row with the same event_key is updated, so a follow-up about one
        // event does not make a second note.
        for (const LocalGenericRow& r : rows)
            if (eventKeyOf(r) == key) {
                target = &r;
                break;
            }
    }
    const QString id = target ? target->id : newUuidV4();
    const Json stored = target ? storedAttrs(*target) : Json::object();

    const MessageTime sourceAt = source->timestamp;
    // An older message must not overwrite a newer correction. With a stored source at 10:05, one
    // at 10:00 is refused and one at 10:05 passes, so the same message can update its note again.
    // A row without a readable time skips the check.
    if (auto storedAt = MessageTime::parse(nonEmptyString(stored, "source_message_at")); storedAt && sourceAt < *storedAt)
        co_return refusal("stale_event_source");

    // New attributes replace stored ones of the same name and the rest stay. Stored recipe_id and
    // feedback merged with a new feedback keep the recipe_id. The merge is one level deep: a
    // nested object is replaced whole.
    Json merged = stored;
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        merged[it.key()] = it.value();
    // A stored key outlives the update, even when an episode_id comes with a different key, so
    // later follow-ups still find the row.
    const QString storedKey = nonEmptyString(stored, "event_key");
    merged["event_key"] = storedKey.isEmpty() ? key : storedKey;
    // The persona comes from the new attributes, then the stored ones, then the quoted message,
    // and last the general one.
    QString persona = nonEmptyString(attrs, "persona");
    if (persona.isEmpty())
        persona = nonEmptyString(stored, "persona");
    if (persona.isEmpty())
        persona = source->personaId.value_or(QString());
    if (persona.isEmpty())
        persona = QStringLiteral("general");
    merged["persona"] = persona;
    // Set after the merge, so values of these names in the call's attrs are overwritten by what
    // was actually matched.
    merged["source_message_uuid"] = source->uuid;
    merged["source_message_at"] = isoUtc(sourceAt.toDateTime());
    merged["source_quote"] = quote;
    merged["source_session_id"] = sourceConversationId_;

    const Json row{{"id", id}, {"user_id", *user}, {"title", title}, {"occurred_at", isoUtc(*occurredAt)}, {"attrs", merged}};
    // An existing note keeps its creation time; a new one is created now.
    LocalGenericRow local{kEpisodesTable, id, *user, toJsonText(row), std::nullopt,
                          target ? target->createdAt : QDateTime::currentDateTimeUtc(), std::nullopt};
    // An explicit null clears an earlier local deletion; the missing user_seq keeps the stored one.
    // The row and its queued push are written together: a kill after this still sends it.
    // An earlier edit of the note still waiting to be sent is replaced by this one in the outbox;
    // kept here so that a refusal of this write puts it back as it was.
    const QString upsertKind = GenericSyncService::opUpsert(kEpisodesTable);
    // Must be read before the local write, which replaces the waiting edit. A new id has none to
    // look for.
    std::optional<QString> earlierWaiting;
    if (target) {
        auto readingWaiting = db_->pendingOps().waitingPayload(*user, upsertKind, id);
        earlierWaiting = co_await std::move(readingWaiting);
    }
    auto writing = sync_->writeLocalUpsert(row, kEpisodesTable, local.values().set(QStringLiteral("deleted_at"), sqlOptTime(std::nullopt)));
    co_await std::move(writing);

    // The error result alone leads to the rollback. Any other one counts as saved, with the local
    // row left in place.
    auto pushing = sync_->pushUpsert(row, kEpisodesTable);
    const GenericPushResult pushed = co_await std::move(pushing);
    // The backend refused the row for good: the caller hears "not saved", so nothing of this
    // write may stay here to be listed or sent later.
    if (pushed == GenericPushResult::error) {
        // This write replaced whatever of the row waited, so the refused operation is the row's
        // only one; the earlier edit it replaced is put back below.
        auto dropping = db_->pendingOps().deletePendingByKindRow(sync_->userId(), upsertKind, id);
        co_await std::move(dropping);
        // Four ways back: a new row is deleted; a row with an earlier waiting edit gets both row
        // and edit back; a row with a userSeq is restored without queueing a push; any other is
        // written and queued again.
        if (!target) {
            auto removing = db_->genericRows().deleteGenericRow(id, kEpisodesTable);
            co_await std::move(removing);
        } else if (earlierWaiting) {
            // The earlier edit goes back to the outbox as it was queued, with the row it made.
            auto requeueing = sync_->restoreWaitingUpsert(id, kEpisodesTable, *earlierWaiting, target->values());
            co_await std::move(requeueing);
        } else if (target->userSeq) {
            auto restoring = db_->genericRows().upsertGenericRow(target->values());
            co_await std::move(restoring);
        } else {
            // The earlier version never reached the backend either: it waits in the outbox again.
            auto requeueing = sync_->writeLocalUpsert(parseJson(target->entityJson), kEpisodesTable, target->values());
            co_await std::move(requeueing);
        }
        // The key comes from the merged attributes, so it is the stored one when the note already
        // had one.
        co_return Json{{"saved", false}, {"reason", "rejected_by_backend"}, {"episode_id", id}, {"event_key", merged["event_key"]}};
    }
    co_return Json{{"saved", true}, {"episode_id", id}, {"event_key", merged["event_key"]}};
}

// ---- query ----

QueryEpisodesTool::QueryEpisodesTool(std::shared_ptr<EpisodeRepository> repository, CurrentUserFn currentUser)
    : repository_(std::move(repository)), currentUser_(std::move(currentUser))
{
}

QString QueryEpisodesTool::description() const
{
    return QStringLiteral("Query the user's daily notes (episodes) by search query. Returns a list of matching episodes. Use this when the user "
                          "asks questions about their past actions, observations, recipe practices, or other custom daily observations (e.g. "
                          "\"红烧肉我做过几次?\", \"柠檬树什么时候剪枝的?\").");
}

Json QueryEpisodesTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"search_query", {{"type", "string"}, {"description", "Optional search text to filter titles and attribute fields (case-insensitive)."}}}}},
                {"additionalProperties", false}};
}

// A blank query gives an empty summary, in line with a search that lists everything.
std::optional<QString> QueryEpisodesTool::getToolUseSummary(const Json& input) const
{
    const QString q = input.is_object() ? trimmedArg(input, "search_query") : QString();
    if (q.isEmpty())
        return QString();
    return QStringLiteral("q: \"%1\"").arg(q);
}

// An empty query returns all readable rows. Both sides are lowercased, so the match ignores case,
// and a hit in either the title or the attributes is enough.
Task<Json> QueryEpisodesTool::executeData(Json input)
{
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    const QString q = input.is_object() ? trimmedArg(input, "search_query").toLower() : QString();
    auto listing = repository_->listRows(user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    Json episodes = Json::array();
    for (const LocalGenericRow& r : rows) {
        std::optional<Json> entity = tryParseJson(r.entityJson.toUtf8());
        // Rows whose JSON is broken are left out even without a query, as there is nothing to
        // return for them.
        if (!entity || !entity->is_object())
            continue;
        if (!q.isEmpty()) {
            const bool inTitle = jsonString(*entity, "title").toLower().contains(q);
            auto a = entity->find("attrs");
            // The attributes are searched as their JSON text, so field names match as well:
            // "recipe_id" finds the notes that have such a field.
            const QString attrsText = toJsonText(a != entity->end() && !a->is_null() ? *a : Json::object()).toLower();
            if (!inTitle && !attrsText.contains(q))
                continue;
        }
        // Moved last, once the title and attributes have been checked; the whole stored record
        // goes into the answer.
        episodes.push_back(std::move(*entity));
    }
    co_return Json{{"episodes", std::move(episodes)}};
}

// ---- delete ----

DeleteEpisodeTool::DeleteEpisodeTool(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, CurrentUserFn currentUser)
    : db_(std::move(db)), sync_(std::move(sync)), currentUser_(std::move(currentUser))
{
}

QString DeleteEpisodeTool::description() const
{
    return QStringLiteral("Soft-delete an outdated or incorrect daily note (episode) by UUID. Use this to completely remove/obliterate a record at "
                          "the user's explicit request.");
}

Json DeleteEpisodeTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", {{"episode_id", {{"type", "string"}, {"description", "The UUID of the episode to delete. Required."}}}}},
                {"required", {"episode_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> DeleteEpisodeTool::getToolUseSummary(const Json& input) const
{
    return input.is_object() ? jsonString(input, "episode_id") : QString();
}

// Does no reading of its own: the title comes from what validateInput stored for this id. If that
// did not run or its read failed, the card says the id could not be read.
PermissionDecision DeleteEpisodeTool::checkPermissions(const Json& input) const
{
    const QString id = input.is_object() ? jsonString(input, "episode_id") : QString();
    return userConfirmationCard(I(QStringLiteral("Delete this note")),
                                subjects_.cardMessage(I(QStringLiteral("This note is about to be deleted for good; this cannot be undone.")), {id}), true);
}

Task<ToolValidation> DeleteEpisodeTool::validateInput(const Json& input)
{
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    DeleteCardSubjects::Reader read;
    // Without a database or a signed-in user the reader stays empty, and lookUp then accepts the
    // call with the id unread.
    if (db_ && user && !user->isEmpty())
        read = [this, who = *user](QStringList ids) -> Task<QHash<QString, QString>> {
            // The lambda is itself a coroutine and reaches its captures through the closure, which
            // lookUp keeps as its own parameter until the read is over. The user is captured by
            // value for the same reason.
            QHash<QString, QString> out;
            for (const QString& id : ids) {
                auto reading = db_->genericRows().getActiveGenericRow(kEpisodesTable, id);
                const std::optional<LocalGenericRow> stored = co_await std::move(reading);
                // A row of another user is left out like a missing one, so lookUp reports both as
                // not found.
                if (!stored || stored->userId != who)
                    continue;
                const std::optional<Json> entity = tryParseJson(stored->entityJson.toUtf8());
                const QString title = entity && entity->is_object() ? jsonString(*entity, "title") : QString();
                // A note without a title is shown by its id, which keeps the line on the card from
                // being blank.
                out.insert(id, title.isEmpty() ? id : title);
            }
            co_return out;
        };
    // Named: g++ 12 miscompiles a temporary made inside co_await.
    const bool approved = input.value("confirmed", Json(false)) == Json(true);
    // An empty id passes validation, since lookUp drops it, and is then refused in executeData.
    QStringList ids = QStringList{input.is_object() ? jsonString(input, "episode_id") : QString()};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "note", approved);
}

// Reads the row again instead of using the stored title, and gives an empty list when there is no
// user, no id or no row of this user.
Task<ToolSubjects> DeleteEpisodeTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    const QString id = input.is_object() ? jsonString(input, "episode_id") : QString();
    if (!db_ || !user || user->isEmpty() || id.isEmpty())
        co_return out;
    auto reading = db_->genericRows().getActiveGenericRow(kEpisodesTable, id);
    const std::optional<LocalGenericRow> stored = co_await std::move(reading);
    // Text that does not parse as JSON is handed on as a plain string, so the stored content is
    // still passed along.
    if (stored && stored->userId == *user)
        out << storedSubject(id, tryParseJson(stored->entityJson.toUtf8()).value_or(Json(stored->entityJson)));
    co_return out;
}

Task<Json> DeleteEpisodeTool::executeData(Json input)
{
    const QString id = input.is_object() ? jsonString(input, "episode_id") : QString();
    if (id.isEmpty())
        throw ToolArgumentError(QStringLiteral("`episode_id` is required."));
    // Only a note of the signed-in user goes: any other id is not found, and nothing is queued.
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    auto reading = db_->genericRows().getActiveGenericRow(kEpisodesTable, id);
    const std::optional<LocalGenericRow> stored = co_await std::move(reading);
    // A missing note and one of another user give the same message, so the answer does not reveal
    // that the id exists.
    if (!stored || !user || stored->userId != *user)
        throw ToolArgumentError(QStringLiteral("Episode `%1` not found.").arg(id));
    // Checked after the ownership test, so an unknown id fails at once without waiting for a
    // reply. Just the boolean true counts: a missing value or the text "true" stops here with
    // nothing deleted.
    if (input.value("confirmed", Json(false)) != Json(true))
        co_return Json{{"ok", false},
                       {"error", "AwaitingUserConfirmation"},
                       {"message", "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT call "
                                   "this tool again in the same turn."}};
    // The local deletion comes first, so the note disappears here before the backend is asked.
    auto removing = sync_->writeLocalDelete(id, kEpisodesTable, QDateTime::currentDateTimeUtc());
    co_await std::move(removing);
    // An id the backend does not hold is refused there; the note is gone here all the same.
    auto pushing = sync_->pushDelete(id, kEpisodesTable);
    // The result of the push is not looked at: the answer reports the local deletion.
    co_await std::move(pushing);
    co_return Json{{"deleted", true}, {"episode_id", id}};
}

} // namespace tallisk
