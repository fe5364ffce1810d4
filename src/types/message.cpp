/*
 * Reads and writes transcript messages, one JSON object per line. Message::fromJson() picks a
 * reader by "type"; the reader creates the message, readHead() fills the common fields, and the
 * rest comes from the kind's own keys. Each toJson() for a known kind starts from head() and
 * appends through put(), mostly leaving out unset fields, which the readers treat as absent. A
 * line of another type is kept whole as an UnknownMessage. User and assistant messages also have
 * toOpenAiJson(), a separate form with role, content and tool data that drops the other transcript
 * fields.
 */
#include "types/message.h"

#include "types/json_read.h"

#include <QtCore/QUuid>

namespace tallisk {

using namespace jsonread;

namespace {

QString newMessageUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Appends without the duplicate search of operator[]: the writers emit each key once, in order.
template <typename V>
void put(Json& obj, const char* key, V&& value)
{
    // Callers must not put a key twice, as both entries would stay in the object. The parentheses
    // around the value matter: with braces, an array could end up wrapped in another array.
    obj.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<V>(value)));
}

// Overload resolution prefers this non-template for a const QString lvalue; the text is stored as
// UTF-8.
void put(Json& obj, const char* key, const QString& value)
{
    put(obj, key, value.toStdString());
}

// Indexed by the numeric value of SystemSubtype, so the order must follow the enum: value 2 gives
// "ai_title". The texts are written into transcripts, so changing one makes lines already stored
// with it read as unknown.
constexpr const char16_t* kSubtypeWire[] = {
    u"compact_boundary", u"microcompact_boundary", u"ai_title", u"user_title", u"forked_from",
    u"informational", u"api_error", u"permission_retry", u"task_notification", u"snip_boundary",
    u"project_id", u"model_id", u"local_command", u"memory_saved", u"away_summary", u"unknown",
};

Json imageToJson(const ChatImageRef& r)
{
    Json j = Json::object();
    put(j, "index", r.index);
    put(j, "source_url", r.sourceUrl);
    // An absent thumbnail is written as an explicit null, which optString() reads back as absent.
    if (r.thumbnailB64)
        put(j, "thumbnail_b64", *r.thumbnailB64);
    else
        put(j, "thumbnail_b64", nullptr);
    return j;
}

ChatImageRef imageFromJson(const Json& o)
{
    ChatImageRef r;
    r.index = int(optTruncated(o, "index").value_or(0));
    // storage_url is consulted only when source_url is absent or null; an empty source_url is
    // taken as it is.
    if (auto url = optString(o, "source_url"))
        r.sourceUrl = *url;
    else
        r.sourceUrl = string(o, "storage_url");
    r.thumbnailB64 = optString(o, "thumbnail_b64");
    return r;
}

Json fileToJson(const ChatFileRef& r)
{
    Json j = Json::object();
    put(j, "path", r.path);
    if (r.startLine)
        put(j, "start_line", *r.startLine);
    if (r.endLine)
        put(j, "end_line", *r.endLine);
    return j;
}

ChatFileRef fileFromJson(const Json& o)
{
    ChatFileRef r;
    r.path = string(o, "path");
    if (auto v = optTruncated(o, "start_line"))
        r.startLine = int(*v);
    if (auto v = optTruncated(o, "end_line"))
        r.endLine = int(*v);
    return r;
}

Json skillToJson(const InvokedSkill& s)
{
    Json j = Json::object();
    put(j, "name", s.name);
    put(j, "path", s.path);
    put(j, "content", s.content);
    return j;
}

InvokedSkill skillFromJson(const Json& o)
{
    return {string(o, "name"), string(o, "path"), string(o, "content")};
}

// An absent or null key gives nullopt and [] gives an empty list, while one element that is not an
// object throws and so rejects the whole line. The read callback turns each element into a T.
template <typename T, typename F>
std::optional<QList<T>> readObjectList(const Json& obj, const char* key, F read)
{
    const Json* list = optArray(obj, key);
    if (!list)
        return std::nullopt;
    QList<T> out;
    out.reserve(qsizetype(list->size()));
    for (const Json& e : *list) {
        if (!e.is_object())
            mistyped(key, "a list of objects");
        out.push_back(read(e));
    }
    return out;
}

template <typename T, typename F>
void writeList(Json& j, const char* key, const std::optional<QList<T>>& list, F write)
{
    // nullopt and an empty list are both left out, so an empty list comes back as nullopt after a
    // write and a read.
    if (!list || list->isEmpty())
        return;
    Json arr = Json::array();
    for (const T& e : *list)
        arr.push_back(write(e));
    put(j, key, std::move(arr));
}

// Fills the fields the known kinds share. A missing uuid or timestamp, or a time that does not
// parse, throws and fails the line. withFlags has to match what the kind passes to head():
// attachments write no flags, so none are read for them.
void readHead(Message& m, const Json& obj, bool withFlags)
{
    m.uuid = requiredString(obj, "uuid");
    const QString ts = requiredString(obj, "timestamp");
    const auto t = MessageTime::parse(ts);
    if (!t)
        throw std::invalid_argument("\"timestamp\" does not parse: " + ts.toStdString());
    m.timestamp = *t;
    m.parentUuid = optString(obj, "parent_uuid");
    m.personaId = optString(obj, "persona_id");
    if (withFlags) {
        m.isMeta = flag(obj, "is_meta");
        m.isVisibleInTranscriptOnly = flag(obj, "is_visible_in_transcript_only");
    }
}

MessagePtr readUser(const Json& obj)
{
    auto m = std::make_shared<UserMessage>(Message::Unset{});
    readHead(*m, obj, true);
    m->text = string(obj, "content");
    m->isCompactSummary = flag(obj, "is_compact_summary");
    m->isQueuedPrompt = flag(obj, "is_queued_prompt");
    m->isSlashCommand = flag(obj, "is_slash_command");
    m->isToolDelivery = flag(obj, "is_tool_delivery");
    m->isError = flag(obj, "is_error");
    m->renderAsMarkdown = flag(obj, "render_as_markdown");
    m->bashCwd = optString(obj, "bash_cwd");
    m->toolCallId = optString(obj, "tool_call_id");
    m->toolName = optString(obj, "tool_name");
    m->originDeviceId = optString(obj, "origin_device_id");
    m->originDeviceName = optString(obj, "origin_device_name");
    m->sendId = optString(obj, "send_id");
    m->photoRefs = readObjectList<ChatImageRef>(obj, "photo_refs", imageFromJson);
    m->fileRefs = readObjectList<ChatFileRef>(obj, "file_refs", fileFromJson);
    m->invokedSkills = readObjectList<InvokedSkill>(obj, "invoked_skills", skillFromJson);
    if (const Json* r = optObject(obj, "tool_use_result"))
        m->toolUseResult = *r;
    // An unknown mode name (from another build) is dropped rather than failing the line.
    const auto mode = obj.find("permission_mode");
    // Checked by hand because optString() would throw on a mode that is not a string; here such a
    // value is ignored as well.
    if (mode != obj.end() && mode->is_string())
        m->permissionMode = permissionModeFromValueName(QString::fromStdString(mode->get_ref<const std::string&>()));
    return m;
}

// Lines written before content blocks existed.
QList<ContentBlock> migrateOldAssistantBlocks(const Json& obj)
{
    // The blocks come out in the order thinking, tool calls, text, whatever the key order of the
    // line. Thinking or content that is empty or not a string adds no block.
    QList<ContentBlock> blocks;
    const auto thinking = obj.find("thinking_content");
    if (thinking != obj.end() && thinking->is_string() && !thinking->get_ref<const std::string&>().empty())
        blocks.push_back(ThinkingBlock{QString::fromStdString(thinking->get<std::string>())});
    if (const Json* calls = optArray(obj, "tool_calls")) {
        for (const Json& c : *calls) {
            if (!c.is_object())
                mistyped("tool_calls", "a list of objects");
            ToolUseBlock b;
            b.toolCallId = string(c, "id");
            b.toolName = optString(c, "name").value_or(string(c, "tool_name"));
            // These lines hold the arguments as JSON text inside a string. The text {"a":1}
            // becomes that object, while text that does not parse or is not an object, such as
            // [1], is kept under _raw, so arguments stays an object and the text is not lost.
            const QString args = string(c, "arguments", QStringLiteral("{}"));
            auto parsed = tryParseJson(args.toUtf8());
            if (parsed && parsed->is_object())
                b.arguments = std::move(*parsed);
            else
                b.arguments = Json{{"_raw", args.toStdString()}};
            blocks.push_back(std::move(b));
        }
    }
    const auto content = obj.find("content");
    if (content != obj.end() && content->is_string() && !content->get_ref<const std::string&>().empty())
        blocks.push_back(TextBlock{QString::fromStdString(content->get<std::string>())});
    return blocks;
}

MessagePtr readAssistant(const Json& obj)
{
    auto m = std::make_shared<AssistantMessage>(Message::Unset{});
    readHead(*m, obj, true);
    // An empty content_blocks list that is present does not trigger the migration. toJson() leaves
    // an empty list out, so such a message does go through the migration when read back, finds
    // none of the old keys and ends up empty again.
    if (const Json* blocks = optArray(obj, "content_blocks")) {
        m->contentBlocks.reserve(qsizetype(blocks->size()));
        for (const Json& b : *blocks)
            m->contentBlocks.push_back(contentBlockFromJson(b));
    } else {
        m->contentBlocks = migrateOldAssistantBlocks(obj);
    }
    m->finishReason = optString(obj, "finish_reason");
    m->modelId = optString(obj, "model_id");
    m->error = optString(obj, "error");
    m->errorDetails = optString(obj, "error_details");
    // Unlike the line numbers of a file ref, these durations and budgets must be stored as
    // integers; 1.5 throws.
    m->iterationDurationMs = optInt(obj, "iteration_duration_ms");
    m->turnDurationMs = optInt(obj, "turn_duration_ms");
    m->budgetTokens = optInt(obj, "budget_tokens");
    m->budgetLimit = optInt(obj, "budget_limit");
    m->budgetNudges = optInt(obj, "budget_nudges");
    m->isApiErrorMessage = flag(obj, "is_api_error_message");
    return m;
}

MessagePtr readSystem(const Json& obj)
{
    const QString wire = string(obj, "subtype", QStringLiteral("unknown"));
    auto m = std::make_shared<SystemMessage>(systemSubtypeFromWireText(wire), Message::Unset{});
    readHead(*m, obj, true);
    // Keeps the text of a subtype that has no enum value of its own, so toJson() writes the same
    // text back instead of "unknown".
    if (m->subtype == SystemSubtype::unknown)
        m->rawSubtype = wire;
    m->text = optString(obj, "content");
    if (const Json* p = optObject(obj, "payload"))
        m->payload = *p;
    if (const Json* s = optObject(obj, "snip_metadata"))
        m->snipMetadata = SnipMetadata{stringList(*s, "removed_uuids"), optString(*s, "reason")};
    // Once the segment is present all three ids are required; a partial segment fails the line.
    if (const Json* p = optObject(obj, "preserved_segment"))
        m->preservedSegment = PreservedSegment{requiredString(*p, "anchor_uuid"), requiredString(*p, "head_uuid"),
                                               requiredString(*p, "tail_uuid")};
    return m;
}

MessagePtr readAttachment(const Json& obj)
{
    // Without an attachment key, the empty object makes a TextAttachment of type "text" with empty
    // content.
    const Json* a = optObject(obj, "attachment");
    auto m = std::make_shared<AttachmentMessage>(Attachment::fromJson(a ? *a : Json::object()), Message::Unset{});
    readHead(*m, obj, false);
    return m;
}

MessagePtr readUnknown(const Json& obj)
{
    auto m = std::make_shared<UnknownMessage>(obj);
    // Lenient: the entry belongs to another build, and losing it would lose its data.
    if (auto it = obj.find("uuid"); it != obj.end() && it->is_string())
        m->uuid = QString::fromStdString(it->get<std::string>());
    // A time that does not parse leaves timestamp as the constructor set it.
    if (auto it = obj.find("timestamp"); it != obj.end() && it->is_string())
        if (auto t = MessageTime::parse(QString::fromStdString(it->get<std::string>())))
            m->timestamp = *t;
    if (auto it = obj.find("parent_uuid"); it != obj.end() && it->is_string())
        m->parentUuid = QString::fromStdString(it->get<std::string>());
    return m;
}

} // namespace

QString roleName(Role role)
{
    switch (role) {
    case Role::user:
        return QStringLiteral("user");
    case Role::assistant:
        return QStringLiteral("assistant");
    case Role::tool:
        return QStringLiteral("tool");
    }
    return {};
}

QString systemSubtypeWireText(SystemSubtype subtype)
{
    return QString::fromUtf16(kSubtypeWire[int(subtype)]);
}

// The match is exact and case-sensitive; text found in no entry gives unknown.
SystemSubtype systemSubtypeFromWireText(const QString& text)
{
    for (int i = 0; i < int(std::size(kSubtypeWire)); ++i)
        if (text == QStringView(kSubtypeWire[i]))
            return SystemSubtype(i);
    return SystemSubtype::unknown;
}

// Messages made in the program get a fresh uuid and the current time here; for known kinds read
// from a line, readHead() supplies both.
Message::Message() : uuid(newMessageUuid()), timestamp(MessageTime::now()) {}

QByteArray Message::toJsonLine() const
{
    return toJsonBytes(toJson());
}

Json Message::head(const char* type, bool withFlags) const
{
    Json j = Json::object();
    // The object stores its entries in one sequence, so reserving avoids regrowing it while the
    // writers append.
    j.get_ref<Json::object_t&>().reserve(24);
    put(j, "type", type);
    put(j, "uuid", uuid);
    put(j, "timestamp", timestamp.toIsoText());
    if (parentUuid)
        put(j, "parent_uuid", *parentUuid);
    if (withFlags) {
        if (isMeta)
            put(j, "is_meta", true);
        if (isVisibleInTranscriptOnly)
            put(j, "is_visible_in_transcript_only", true);
    }
    if (personaId)
        put(j, "persona_id", *personaId);
    return j;
}

MessagePtr Message::fromJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("transcript line is not an object");
    // A type that is not a string throws, but an absent, null or unfamiliar one goes to
    // readUnknown(), because an empty optional compares unequal to each text.
    const std::optional<QString> type = optString(obj, "type");
    if (type == u"user")
        return readUser(obj);
    if (type == u"assistant")
        return readAssistant(obj);
    if (type == u"system")
        return readSystem(obj);
    if (type == u"attachment")
        return readAttachment(obj);
    return readUnknown(obj);
}

MessagePtr Message::fromJsonLine(const QByteArray& line)
{
    return fromJson(parseJson(line));
}

// --- user

UserMessage::UserMessage(QString content) : text(std::move(content)) {}

Json UserMessage::toJson() const
{
    Json j = head("user", true);
    if (isCompactSummary)
        put(j, "is_compact_summary", true);
    if (isQueuedPrompt)
        put(j, "is_queued_prompt", true);
    if (isSlashCommand)
        put(j, "is_slash_command", true);
    if (isToolDelivery)
        put(j, "is_tool_delivery", true);
    put(j, "content", text);
    if (bashCwd)
        put(j, "bash_cwd", *bashCwd);
    writeList(j, "photo_refs", photoRefs, imageToJson);
    writeList(j, "file_refs", fileRefs, fileToJson);
    writeList(j, "invoked_skills", invokedSkills, skillToJson);
    if (toolCallId)
        put(j, "tool_call_id", *toolCallId);
    if (toolName)
        put(j, "tool_name", *toolName);
    if (toolUseResult)
        put(j, "tool_use_result", *toolUseResult);
    if (isError)
        put(j, "is_error", true);
    if (originDeviceId)
        put(j, "origin_device_id", *originDeviceId);
    if (originDeviceName)
        put(j, "origin_device_name", *originDeviceName);
    if (sendId)
        put(j, "send_id", *sendId);
    if (renderAsMarkdown)
        put(j, "render_as_markdown", true);
    if (permissionMode)
        put(j, "permission_mode", permissionModeValueName(*permissionMode));
    return j;
}

// A tool call id makes this message a tool result: it goes out with role "tool" and the id of the
// call it answers, otherwise with role "user". Only the text goes in; photo and file refs are not
// part of this form.
Json UserMessage::toOpenAiJson() const
{
    Json j = Json::object();
    if (!toolCallId) {
        put(j, "role", "user");
        put(j, "content", text);
        return j;
    }
    put(j, "role", "tool");
    put(j, "content", text);
    put(j, "tool_call_id", *toolCallId);
    if (toolName)
        put(j, "name", *toolName);
    return j;
}

// Meta messages and tool results are never renderable. Whitespace-only text counts as empty, and
// then at least one photo is needed; file refs do not count.
bool UserMessage::isRenderable() const
{
    if (isMeta || toolCallId)
        return false;
    if (!text.trimmed().isEmpty())
        return true;
    return photoRefs && !photoRefs->isEmpty();
}

// Copies the message and replaces only what is passed. nullopt means keep, so a field cannot be
// reset to nullopt this way, though an empty photo list does replace the old one.
std::shared_ptr<UserMessage> UserMessage::copyWith(std::optional<QString> newBashCwd,
                                                   std::optional<QList<ChatImageRef>> newPhotoRefs) const
{
    auto copy = std::make_shared<UserMessage>(*this);
    if (newBashCwd)
        copy->bashCwd = std::move(newBashCwd);
    if (newPhotoRefs)
        copy->photoRefs = std::move(newPhotoRefs);
    return copy;
}

// --- assistant

AssistantMessage::AssistantMessage(QList<ContentBlock> blocks) : contentBlocks(std::move(blocks)) {}

// Joins the text blocks in order with nothing between them: "ab" and "c" give "abc". Thinking and
// tool blocks are skipped, and no text at all gives nullopt rather than an empty string.
std::optional<QString> AssistantMessage::content() const
{
    QString joined;
    for (const ContentBlock& b : contentBlocks)
        if (const auto* t = std::get_if<TextBlock>(&b))
            joined += t->text;
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}

bool AssistantMessage::hasToolCalls() const
{
    for (const ContentBlock& b : contentBlocks)
        if (std::holds_alternative<ToolUseBlock>(b))
            return true;
    return false;
}

// Collects the tool blocks in order, with the arguments turned into JSON text because the OpenAI
// format carries them as a string. With no tool blocks it returns nullopt, which lets
// toOpenAiJson() leave the key out.
std::optional<QList<ToolCall>> AssistantMessage::toolCalls() const
{
    QList<ToolCall> calls;
    for (const ContentBlock& b : contentBlocks)
        if (const auto* t = std::get_if<ToolUseBlock>(&b))
            calls.push_back({t->toolCallId, t->toolName, toJsonText(t->arguments)});
    if (calls.isEmpty())
        return std::nullopt;
    return calls;
}

Json AssistantMessage::toJson() const
{
    Json j = head("assistant", true);
    if (!contentBlocks.isEmpty()) {
        Json arr = Json::array();
        for (const ContentBlock& b : contentBlocks)
            arr.push_back(contentBlockToJson(b));
        put(j, "content_blocks", std::move(arr));
    }
    if (finishReason)
        put(j, "finish_reason", *finishReason);
    if (modelId)
        put(j, "model_id", *modelId);
    if (iterationDurationMs)
        put(j, "iteration_duration_ms", *iterationDurationMs);
    if (turnDurationMs)
        put(j, "turn_duration_ms", *turnDurationMs);
    if (budgetTokens)
        put(j, "budget_tokens", *budgetTokens);
    if (budgetLimit)
        put(j, "budget_limit", *budgetLimit);
    if (budgetNudges)
        put(j, "budget_nudges", *budgetNudges);
    if (isApiErrorMessage)
        put(j, "is_api_error_message", true);
    if (error)
        put(j, "error", *error);
    if (errorDetails)
        put(j, "error_details", *errorDetails);
    return j;
}

// Thinking blocks do not go out. content and tool_calls are each left out when there is nothing
// for them, so a message with neither consists of the role alone.
Json AssistantMessage::toOpenAiJson() const
{
    Json j = Json::object();
    put(j, "role", "assistant");
    if (auto text = content())
        put(j, "content", *text);
    if (auto calls = toolCalls()) {
        Json arr = Json::array();
        for (const ToolCall& c : *calls)
            arr.push_back(c.toOpenAiJson());
        put(j, "tool_calls", std::move(arr));
    }
    return j;
}

// Fields set in Changes overwrite the copy and unset ones keep their value. A contentBlocks that
// is set but empty removes all blocks.
std::shared_ptr<AssistantMessage> AssistantMessage::copyWith(const Changes& c) const
{
    auto copy = std::make_shared<AssistantMessage>(*this);
    if (c.contentBlocks)
        copy->contentBlocks = *c.contentBlocks;
    if (c.iterationDurationMs)
        copy->iterationDurationMs = c.iterationDurationMs;
    if (c.turnDurationMs)
        copy->turnDurationMs = c.turnDurationMs;
    if (c.budgetTokens)
        copy->budgetTokens = c.budgetTokens;
    if (c.budgetLimit)
        copy->budgetLimit = c.budgetLimit;
    if (c.budgetNudges)
        copy->budgetNudges = c.budgetNudges;
    return copy;
}

// --- system

SystemMessage::SystemMessage(SystemSubtype subtype) : subtype(subtype) {}

Json SystemMessage::toJson() const
{
    Json j = head("system", true);
    put(j, "subtype", rawSubtype ? *rawSubtype : systemSubtypeWireText(subtype));
    if (text)
        put(j, "content", *text);
    // A payload that is not an object is left out, since optObject() would throw on it when
    // reading; an empty object is left out too.
    if (payload.is_object() && !payload.empty())
        put(j, "payload", payload);
    if (snipMetadata) {
        Json s = Json::object();
        // removed_uuids is written even when empty, unlike the optional reason.
        put(s, "removed_uuids", snipMetadata->removedUuids);
        if (snipMetadata->reason)
            put(s, "reason", *snipMetadata->reason);
        put(j, "snip_metadata", std::move(s));
    }
    if (preservedSegment) {
        Json p = Json::object();
        put(p, "anchor_uuid", preservedSegment->anchorUuid);
        put(p, "head_uuid", preservedSegment->headUuid);
        put(p, "tail_uuid", preservedSegment->tailUuid);
        put(j, "preserved_segment", std::move(p));
    }
    return j;
}

// --- attachment

AttachmentMessage::AttachmentMessage(AttachmentPtr a) : attachment(std::move(a))
{
    // toJson() dereferences the pointer, so null is replaced by an empty text attachment.
    if (!attachment)
        attachment = std::make_shared<TextAttachment>(QStringLiteral("text"), QString());
}

// Takes the pointer as it is: readAttachment() passes the result of Attachment::fromJson(), which
// returns an object or throws.
AttachmentMessage::AttachmentMessage(AttachmentPtr a, Unset u) : Message(u), attachment(std::move(a)) {}

Json AttachmentMessage::toJson() const
{
    Json j = head("attachment", false);
    put(j, "attachment", attachment->toJson());
    return j;
}

// --- unknown

UnknownMessage::UnknownMessage(Json r) : raw(std::move(r)) {}

} // namespace tallisk
