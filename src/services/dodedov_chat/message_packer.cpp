/*
 * Turns a conversation's history into request messages for two APIs. Both packers run prepare,
 * which moves attachments and normalizes media errors, then build JSON message by message,
 * awaiting images on the way. The list is sanitized, its images are validated, excess media is
 * stripped, and the sanitizer runs again so that the stripped list obeys the same rules. The
 * Rarudarud form holds tool calls as content blocks and rewrites unpaired ones as text; the OpenAI
 * form holds them in tool_calls and fills in missing results.
 */
#include "services/dodedov_chat/message_packer.h"

#include "query_engine/attachment_texts.h"
#include "services/diagnostics/diagnostics.h"
#include "services/dodedov_chat/chat_image_store.h"

#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QSet>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tallisk {

namespace {

const QString kReminderOpen = QStringLiteral("<system-reminder>\n");
const QString kReminderClose = QStringLiteral("\n</system-reminder>");
const QString kDash = QString::fromUtf8(" \u2014 ");

Json textBlock(const QString& text) { return Json{{"type", "text"}, {"text", text}}; }
// Stands for a message whose blocks all fell away. isBlankContent takes an array as blank when it
// has no elements, so this one empty text block keeps the message from being dropped in the next
// sanitizing pass.
Json placeholderList() { return Json::array({textBlock(QString())}); }

QString imageToken(int index) { return QStringLiteral("[Image #%1]").arg(index); }

// Uses the same short form that buildShortIdMap has as its keys, so a tag can be resolved back to
// the full uuid.
QString idTag(const Message& m) { return QStringLiteral("[id:") + DefaultMessagePacker::shortIdFromUuid(m.uuid) + QLatin1Char(']'); }

// Attachments that follow an assistant reply or a tool result move up to sit right after it.
QList<MessagePtr> reorderAttachments(const QList<MessagePtr>& history)
{
    // Built back to front and reversed at the end. For [reply, user, att1, att2] the walk buffers
    // att2 and att1, passes user, and empties the buffer just before adding reply. After the
    // reversal the list is [reply, att1, att2, user], with the attachments still in their own
    // order.
    QList<MessagePtr> out;
    out.reserve(history.size());
    QList<MessagePtr> buffer;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        const MessagePtr& m = history[i];
        if (m->kind() == MessageKind::attachment) {
            buffer.push_back(m);
            continue;
        }
        const auto* user = messageAs<UserMessage>(m);
        // A user message counts as a place to attach to only when it carries a tool result;
        // attachments move up past ordinary user messages.
        const bool anchor = m->kind() == MessageKind::assistant || (user && user->toolCallId);
        if (anchor && !buffer.isEmpty()) {
            out.append(buffer);
            buffer.clear();
        }
        out.push_back(m);
    }
    // Attachments with no reply or tool result before them come last here, and so stand at the
    // front after the reversal.
    out.append(buffer);
    std::reverse(out.begin(), out.end());
    return out;
}

QList<MessagePtr> prepare(const QList<MessagePtr>& history) { return normalizeMediaErrors(reorderAttachments(history)); }

QString textWithImageTokens(const UserMessage& m)
{
    QString text = m.text.trimmed();
    if (m.photoRefs && !m.photoRefs->isEmpty()) {
        QStringList tokens;
        bool all = true;
        for (const ChatImageRef& ref : *m.photoRefs) {
            tokens << imageToken(ref.index);
            all = all && text.contains(tokens.last());
        }
        // One missing token brings in the whole list: "see [Image #1]" with photos 1 and 2 becomes
        // "see [Image #1]", a blank line, then "[Image #1] [Image #2]". With every token present
        // the text stays as written.
        if (!all)
            text = text.isEmpty() ? tokens.join(QLatin1Char(' ')) : text + QStringLiteral("\n\n") + tokens.join(QLatin1Char(' '));
    }
    // Meta messages get no tag, matching buildShortIdMap, which leaves them out. Empty text stays
    // empty, so that a message with nothing in it can still be recognized as blank and dropped.
    if (!m.isMeta && !text.isEmpty()) {
        const QString tag = idTag(m);
        if (!text.contains(tag))
            text += QLatin1Char('\n') + tag;
    }
    return text;
}

// A fetched image ready to inline, or the notice that replaces one that could not be prepared.
struct PreparedImage {
    // Both fields stay empty when the bytes could not be fetched; the packers then put the bare
    // image token in the picture's place.
    std::optional<ProcessedChatImage> image;
    std::optional<QString> notice;
};

Task<PreparedImage> prepareImage(ChatImageRef ref, ImageFetchPolicy policy)
{
    std::optional<QByteArray> bytes = co_await fetchImageBytes(ref.sourceUrl, policy);
    if (!bytes)
        co_return PreparedImage{};
    // Exceptions other than the two kinds caught below leave this task and end the whole packing.
    try {
        // Awaited into a named value: g++ 12 mishandles a co_await inside a braced initializer.
        ProcessedChatImage processed = co_await compressForModel(std::move(*bytes));
        PreparedImage prepared;
        prepared.image = std::move(processed);
        co_return prepared;
    } catch (const ImageResizeError& e) {
        // One bad image must not fail this and every later request of the conversation.
        Diagnostics::record(QStringLiteral("packer.image_dropped"), Json{{"code", e.code()}});
        // The notice starts with the image's token, so a mention of, say, [Image #2] in the text
        // still has something to refer to.
        co_return PreparedImage{std::nullopt, imageToken(ref.index) + QStringLiteral(" (not sent: ") + e.message() + QLatin1Char(')')};
    } catch (const ImageFormatError& e) {
        Diagnostics::record(QStringLiteral("packer.image_dropped"), Json{{"code", e.code()}});
        co_return PreparedImage{std::nullopt, imageToken(ref.index) + QStringLiteral(" (not sent: ") + e.message() + QLatin1Char(')')};
    }
}

QString base64Of(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

bool isBlankContent(const Json& content)
{
    // An array is blank only when it has no elements; blocks with empty text are not looked into.
    if (content.is_array())
        return content.empty();
    if (content.is_string()) {
        const std::string& text = content.get_ref<const std::string&>();
        // A visible ASCII byte settles the question without decoding. Text of nothing but spaces
        // and non-ASCII bytes goes on to QString, whose trimmed() also knows Unicode spaces such
        // as U+3000. The byte is unsigned because isspace is undefined for negative values other
        // than EOF.
        for (unsigned char c : text)
            if (c < 0x80 && !std::isspace(c))
                return false;
        return QString::fromStdString(text).trimmed().isEmpty();
    }
    return false;
}

// A missing or null id reads as empty text. An id that is not a string is compared by its JSON
// text, so a call and a result that both carry the number 7 still pair.
QString jsonIdText(const Json& block, const char* key)
{
    const auto it = block.find(key);
    if (it == block.end() || it->is_null())
        return QString();
    return it->is_string() ? QString::fromStdString(it->get_ref<const std::string&>()) : toJsonText(*it);
}

bool hasToolResult(const Json& content)
{
    if (!content.is_array())
        return false;
    // value() throws on anything but an object, hence the check before it. A block without a type
    // yields null, which equals no string.
    for (const Json& b : content)
        if (b.is_object() && b.value("type", Json()) == "tool_result")
            return true;
    return false;
}

// How many results of each id follow the reply at assistantIndex, before the next reply.
QHash<QString, int> laterToolResults(const Json& messages, size_t assistantIndex)
{
    QHash<QString, int> counts;
    for (size_t i = assistantIndex + 1; i < messages.size(); ++i) {
        const Json& m = messages[i];
        // A later reply's result with the same id answers that reply's call, not this one.
        if (m.value("role", Json()) == "assistant")
            break;
        // Messages of other roles neither count nor end the scan.
        if (m.value("role", Json()) != "user")
            continue;
        const auto content = m.find("content");
        // Plain string content cannot hold a result, but it does not end the scan either;
        // repairToolAdjacency likewise leaves its waiting calls open there.
        if (content == m.end() || !content->is_array())
            continue;
        bool anyResult = false;
        for (const Json& b : *content) {
            if (!b.is_object() || b.value("type", Json()) != "tool_result")
                continue;
            anyResult = true;
            ++counts[jsonIdText(b, "tool_use_id")];
        }
        // A user message with blocks but no result ends the wait. repairToolAdjacency clears open
        // at the same point; if the two differed for user messages, a call could be kept here and
        // its result turned into text there.
        if (!anyResult)
            break;
    }
    return counts;
}

// Moves out of the messages it has passed: the scan for later results looks only ahead.
Json repairToolAdjacency(Json messages)
{
    if (messages.empty())
        return messages;
    Json out = Json::array();
    QHash<QString, int> open; // the calls of the last reply still waiting for a result, by id
    for (size_t i = 0; i < messages.size(); ++i) {
        Json& m = messages[i];
        const auto contentIt = m.find("content");
        const auto roleIt = m.find("role");
        const bool isAssistant = roleIt != m.end() && *roleIt == "assistant";
        const bool isUser = roleIt != m.end() && *roleIt == "user";
        // Content that is not a list of blocks passes unchanged. From an assistant it still counts
        // as a new reply, so calls of the reply before it stop waiting.
        if (contentIt == m.end() || !contentIt->is_array()) {
            if (isAssistant)
                open.clear();
            out.push_back(std::move(m));
            continue;
        }
        Json& content = *contentIt;
        if (isAssistant) {
            open.clear();
            // Counted once for each reply and used up call by call. With two calls of id "a" and a
            // single result, the first call stays a tool_use and takes the count from 1 to 0; the
            // second becomes text.
            QHash<QString, int> results = laterToolResults(messages, i);
            Json blocks = Json::array();
            for (Json& b : content) {
                if (!b.is_object())
                    continue;
                if (b.value("type", Json()) == "tool_use") {
                    const QString id = jsonIdText(b, "id");
                    // operator[] inserts 0 for an id with no result, so an unknown id and a
                    // used-up one take the same road.
                    if (int& left = results[id]; left > 0) {
                        --left;
                        ++open[id];
                        blocks.push_back(std::move(b));
                        continue;
                    }
                    const auto name = b.find("name");
                    const QString nameText = name != b.end() && name->is_string() ? QString::fromStdString(name->get<std::string>())
                                                                                 : QStringLiteral("unknown");
                    const auto input = b.find("input");
                    const QString inputPart = input != b.end() && !input->is_null() ? QLatin1Char('(') + toJsonText(*input) + QLatin1Char(')')
                                                                                   : QString();
                    // A call to search without input reads "[Past tool call: search — result no
                    // longer attached]". The model still sees what was done, while no tool_use is
                    // left waiting for an answer.
                    blocks.push_back(textBlock(QStringLiteral("[Past tool call: ") + nameText + inputPart + kDash +
                                               QStringLiteral("result no longer attached]")));
                    continue;
                }
                blocks.push_back(std::move(b));
            }
            out.push_back(Json{{"role", "assistant"}, {"content", blocks.empty() ? placeholderList() : std::move(blocks)}});
        } else if (isUser) {
            // Must be asked before the loop, which moves the blocks out of content.
            const bool heldResults = hasToolResult(content);
            Json blocks = Json::array();
            for (Json& b : content) {
                if (!b.is_object())
                    continue;
                if (b.value("type", Json()) == "tool_result") {
                    const QString id = jsonIdText(b, "tool_use_id");
                    // A result is kept only while a call of the last reply still waits for its id.
                    // A second result for one call, or one whose call was dropped, becomes text
                    // below.
                    if (int& waiting = open[id]; waiting > 0) {
                        --waiting;
                        blocks.push_back(std::move(b));
                        continue;
                    }
                    const auto idIt = b.find("tool_use_id");
                    const QString idText = idIt == b.end() || idIt->is_null() ? QStringLiteral("null") : jsonIdText(b, "tool_use_id");
                    const auto body = b.find("content");
                    QString bodyText = body == b.end() || body->is_null() ? QString()
                                       : body->is_string()                ? QString::fromStdString(body->get<std::string>())
                                                                          : toJsonText(*body);
                    // Bounds what a detached result may add: a body of 401 UTF-16 units keeps its
                    // first 400 and gains an ellipsis.
                    if (bodyText.size() > 400)
                        bodyText = bodyText.left(400) + QChar(0x2026);
                    blocks.push_back(textBlock(QStringLiteral("[Past tool result for ") + idText + kDash +
                                               QStringLiteral("original tool_use no longer attached]: ") + bodyText));
                    continue;
                }
                blocks.push_back(std::move(b));
            }
            content = blocks.empty() ? placeholderList() : std::move(blocks);
            out.push_back(std::move(m));
            // After a message with results, open is kept, so the results of one reply may be
            // spread over several user messages.
            if (!heldResults)
                open.clear();
        } else {
            out.push_back(std::move(m));
            open.clear();
        }
    }
    return out;
}

// The API refuses a request in which two tool_use blocks share an id, or one has none: such a
// call takes a fresh id, and so does the result that answers it (the results of a reply follow
// it in the next message, in call order).
Json giveToolUsesDistinctIds(Json messages)
{
    // Ids are gathered from the whole list first, so that a fresh id cannot collide with one that
    // appears only in a later reply.
    QSet<QString> used;
    for (const Json& m : messages)
        if (m.value("role", Json()) == "assistant" && m.contains("content") && m["content"].is_array())
            for (const Json& b : m["content"])
                if (b.is_object() && b.value("type", Json()) == "tool_use")
                    used.insert(jsonIdText(b, "id"));
    QSet<QString> seen;
    QHash<QString, QStringList> idsOfReply; // the model's id -> the ids sent, in call order
    for (Json& m : messages) {
        const auto content = m.find("content");
        if (content == m.end() || !content->is_array())
            continue;
        const Json role = m.value("role", Json());
        if (role == "assistant") {
            // Results are matched against the latest reply alone, as the same id in an earlier
            // reply may have been sent under another name.
            idsOfReply.clear();
            for (Json& b : *content) {
                if (!b.is_object() || b.value("type", Json()) != "tool_use")
                    continue;
                const QString id = jsonIdText(b, "id");
                QString sent = id;
                // The first call with an id keeps it. If "a" comes again while "a_1" is in use
                // elsewhere, the loop tries "a", then "a_1", and settles on "a_2". A call without
                // an id starts from "toolu" and gets "toolu_1" if that is free.
                if (id.isEmpty() || seen.contains(id)) {
                    const QString base = id.isEmpty() ? QStringLiteral("toolu") : id;
                    for (int n = 1; used.contains(sent) || sent.isEmpty(); ++n)
                        sent = base + u'_' + QString::number(n);
                    used.insert(sent);
                    b["id"] = sent;
                }
                seen.insert(sent);
                // Filed under the id the model gave, since the results that follow still name that
                // one.
                idsOfReply[id].append(sent);
            }
        } else if (role == "user") {
            for (Json& b : *content) {
                if (!b.is_object() || b.value("type", Json()) != "tool_result")
                    continue;
                auto ids = idsOfReply.find(jsonIdText(b, "tool_use_id"));
                // Twins are told apart by order: if two calls "a" were sent as "a" and "a_1", the
                // first result for "a" takes "a" and the second takes "a_1".
                if (ids != idsOfReply.end() && !ids->isEmpty())
                    b["tool_use_id"] = ids->takeFirst();
            }
        }
    }
    return messages;
}

// Messages are dropped before pairs are repaired, because a dropped message changes who stands
// next to whom. Distinct ids come last, when the calls left as tool_use each have their result.
Json sanitizeRarudarud(Json messages)
{
    Json kept = Json::array();
    for (Json& m : messages) {
        const auto content = m.find("content");
        if (content != m.end() && isBlankContent(*content))
            continue;
        // Skips everything up to the first user message, so the request opens with the user. If a
        // skipped reply made a call, its result loses its partner and repairToolAdjacency rewrites
        // it as text.
        if (kept.empty() && m.value("role", Json()) != "user")
            continue;
        kept.push_back(std::move(m));
    }
    return giveToolUsesDistinctIds(repairToolAdjacency(std::move(kept)));
}

void appendUserBlock(Json& out, Json block)
{
    // Joins the previous user message only if that holds a list of blocks, as a tool result does;
    // after plain string content the block starts a user message of its own.
    if (!out.empty() && out.back().value("role", Json()) == "user" && out.back()["content"].is_array()) {
        out.back()["content"].push_back(std::move(block));
        return;
    }
    out.push_back(Json{{"role", "user"}, {"content", Json::array({std::move(block)})}});
}

struct PackConfig {
    bool sendImages;
    ImageFetchPolicy policy;
    AttachmentRenderer render;
};

std::optional<QString> renderReminder(const PackConfig& config, const AttachmentMessage& m)
{
    // No attachment, no renderer or a renderer that declines all give nothing, and the packers
    // then add no message at all.
    if (!m.attachment || !config.render)
        return std::nullopt;
    std::optional<QString> text = config.render(*m.attachment);
    if (!text)
        return std::nullopt;
    return kReminderOpen + *text + kReminderClose;
}

Task<RarudarudPack> packRarudarudImpl(PackConfig config, QList<MessagePtr> history)
{
    const QList<MessagePtr> prepared = prepare(history);
    Json out = Json::array();
    for (const MessagePtr& message : prepared) {
        const MessageKind kind = message->kind();
        if (kind == MessageKind::attachment) {
            if (auto reminder = renderReminder(config, static_cast<const AttachmentMessage&>(*message)))
                appendUserBlock(out, textBlock(*reminder));
            continue;
        }
        if (kind == MessageKind::user) {
            const auto& user = static_cast<const UserMessage&>(*message);
            // Tested ahead of the tool and photo branches, so a delivery is left out whatever else
            // it carries.
            if (user.isToolDelivery)
                continue;
            // The result goes into an array even though it is a single block: a reminder that
            // follows can then join it through appendUserBlock, and the reply's next result still
            // finds its call waiting.
            if (user.toolCallId) {
                out.push_back(Json{{"role", "user"},
                                   {"content", Json::array({Json{{"type", "tool_result"},
                                                                 {"tool_use_id", *user.toolCallId},
                                                                 {"content", user.text}}})}});
                continue;
            }
            const QString text = textWithImageTokens(user);
            // With images turned off, the text still names each photo by its token. Text that is
            // empty is sent as an empty string, which sanitizeRarudarud then drops.
            const bool withImages = config.sendImages && user.photoRefs && !user.photoRefs->isEmpty();
            if (!withImages) {
                out.push_back(Json{{"role", "user"}, {"content", text}});
                continue;
            }
            Json blocks = Json::array();
            if (!text.isEmpty())
                blocks.push_back(textBlock(text));
            // Images are prepared one after another, so the blocks follow the order of photoRefs.
            // Each photo yields exactly one block: the image, its notice or its token.
            for (const ChatImageRef& ref : *user.photoRefs) {
                PreparedImage img = co_await prepareImage(ref, config.policy);
                if (img.image)
                    blocks.push_back(Json{{"type", "image"},
                                          {"source", Json{{"type", "base64"},
                                                          {"media_type", img.image->mediaType},
                                                          {"data", base64Of(img.image->bytes)}}}});
                else
                    blocks.push_back(textBlock(img.notice.value_or(imageToken(ref.index))));
            }
            out.push_back(Json{{"role", "user"}, {"content", blocks.empty() ? placeholderList() : std::move(blocks)}});
            continue;
        }
        // The assistant road: replies, and any system or unknown entry that reached the packer.
        Json blocks = Json::array();
        QString text;
        // A system entry is sent with the assistant role. An entry of any other kind has no text
        // taken from it and ends up as the placeholder.
        if (kind == MessageKind::assistant || kind == MessageKind::system)
            text = message->content().value_or(QString()).trimmed();
        if (!text.isEmpty())
            blocks.push_back(textBlock(text));
        // Calls come after the reply's text. A call whose arguments are not an object is sent with
        // an empty object as input.
        if (kind == MessageKind::assistant) {
            // The block's arguments are the call's argument text already decoded.
            for (const ContentBlock& block : static_cast<const AssistantMessage&>(*message).contentBlocks)
                if (const auto* use = std::get_if<ToolUseBlock>(&block))
                    blocks.push_back(Json{{"type", "tool_use"},
                                          {"id", use->toolCallId},
                                          {"name", use->toolName},
                                          {"input", use->arguments.is_object() ? use->arguments : Json::object()}});
        }
        out.push_back(Json{{"role", "assistant"}, {"content", blocks.empty() ? placeholderList() : std::move(blocks)}});
    }
    Json sanitized = sanitizeRarudarud(std::move(out));
    validatePackedImagesForApi(sanitized);
    RarudarudPack pack;
    // The second pass drops messages that stripping may have emptied and pairs the calls again.
    // Only messages is filled in; the pack's system field keeps its default.
    pack.messages = sanitizeRarudarud(stripExcessMediaItems(std::move(sanitized)));
    co_return pack;
}

// --- OpenAI-compatible form

bool hasOpenAiContent(const Json& m)
{
    // Missing, null, an empty string and an empty array count as no content. Unlike in
    // isBlankContent, a string of spaces does count as content.
    const auto c = m.find("content");
    if (c == m.end() || c->is_null())
        return false;
    if (c->is_string())
        return !c->get_ref<const std::string&>().empty();
    if (c->is_array())
        return !c->empty();
    return true;
}

// Unlike jsonIdText, an id that is not a string reads as empty here.
QString callIdOf(const Json& m, const char* key = "id")
{
    const auto id = m.find(key);
    return id != m.end() && id->is_string() ? QString::fromStdString(id->get<std::string>()) : QString();
}

// Each call is followed by its own result: a tool message answers the first unanswered call of
// its id in the nearest reply before it that made such a call, so a reused id never takes an
// earlier reply's result, nor one call's result its twin's.
Json pruneUnpairedToolCalls(Json messages)
{
    // answers[i][k] points to the tool message that answers call k of message i, or is null. The
    // pointers go into messages itself, so that array must not grow or shrink until the output is
    // built.
    std::vector<std::vector<const Json*>> answers(messages.size());
    QHash<QString, QList<std::pair<size_t, size_t>>> unanswered; // id -> (message, call) of one reply
    for (size_t i = 0; i < messages.size(); ++i) {
        const Json& m = messages[i];
        const Json role = m.value("role", Json());
        if (role == "assistant") {
            const auto calls = m.find("tool_calls");
            if (calls == m.end() || !calls->is_array())
                continue;
            answers[i].assign(calls->size(), nullptr);
            for (size_t k = 0; k < calls->size(); ++k) {
                if (!(*calls)[k].is_object())
                    continue;
                QList<std::pair<size_t, size_t>>& open = unanswered[callIdOf((*calls)[k])];
                // A newer reply takes over the id. If an earlier call "a" is still unanswered when
                // a later reply calls "a", the old entry goes, the next result for "a" belongs to
                // the later reply, and the earlier call gets the error text below.
                if (!open.isEmpty() && open.first().first != i)
                    open.clear();
                open.append({i, k});
            }
        } else if (role == "tool") {
            auto open = unanswered.find(callIdOf(m, "tool_call_id"));
            // A result without an open call is recorded nowhere, and so does not reach the output.
            if (open == unanswered.end() || open->isEmpty())
                continue;
            // Taken from the front, so twin calls in one reply receive their results in call
            // order.
            const auto [at, k] = open->takeFirst();
            answers[at][k] = &m;
        }
    }
    Json out = Json::array();
    for (size_t i = 0; i < messages.size(); ++i) {
        Json& m = messages[i];
        // A copy, because m is moved away before the role is tested a second time.
        const Json role = m.value("role", Json());
        // Tool messages are read through answers: they are copied, never moved.
        if (role == "tool")
            continue;
        out.push_back(std::move(m));
        const auto found = out.back().find("tool_calls");
        if (role != "assistant" || found == out.back().end() || !found->is_array() || found->empty())
            continue;
        // Taken before the results go in: pushing them may move the message.
        const Json calls = *found;
        for (size_t k = 0; k < calls.size(); ++k) {
            const Json& call = calls[k];
            // A call without a string id gets no tool message, since there would be no id to put
            // in it.
            if (!call.is_object() || !call.contains("id") || !call["id"].is_string())
                continue;
            // The results are placed right behind their reply, in call order, wherever they stood
            // before. An unanswered call gets a tool message with an error text, so that calls
            // with an id do not go out without a reply.
            if (const Json* result = answers[i][k])
                out.push_back(*result);
            else
                out.push_back(Json{{"role", "tool"}, {"tool_call_id", callIdOf(call)}, {"content", "[Tool result missing due to internal error]"}});
        }
    }
    return out;
}

Json sanitizeOpenAi(Json messages)
{
    Json kept = Json::array();
    for (Json& m : messages) {
        if (!m.is_object() || !m.contains("role"))
            continue;
        // A reference into m: it may be read only as long as m has not been moved.
        const Json& role = m["role"];
        const bool content = hasOpenAiContent(m);
        if (role == "assistant") {
            const auto calls = m.find("tool_calls");
            const bool hasCalls = calls != m.end() && calls->is_array() && !calls->empty();
            // An assistant message earns its place by content or by calls; one that has neither is
            // dropped.
            if (!content && !hasCalls)
                continue;
            if (m.contains("content")) {
                kept.push_back(std::move(m));
                continue;
            }
            // Calls without a content key get an explicit null, and the other fields are copied
            // over as they are.
            Json copy = Json{{"role", role}, {"content", nullptr}};
            for (auto it = m.begin(); it != m.end(); ++it)
                if (it.key() != "role")
                    copy[it.key()] = it.value();
            kept.push_back(std::move(copy));
        } else if (role == "tool") {
            const auto id = m.find("tool_call_id");
            // Without an id the result could not be matched to any call.
            if (id == m.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
                continue;
            // An empty result is kept as "{}" rather than dropped; dropping it would make
            // pruneUnpairedToolCalls report the result as missing.
            if (!content)
                m["content"] = "{}";
            kept.push_back(std::move(m));
        } else if (content) {
            kept.push_back(std::move(m));
        }
    }
    // Pairing runs on the filtered list, so a call whose result was dropped above is seen as
    // unanswered.
    return pruneUnpairedToolCalls(std::move(kept));
}

void appendOpenAiReminder(Json& out, const QString& reminder)
{
    // A reminder joins the user message before it: string content grows by a newline and the
    // reminder, a list gains a text part. After a reply or a tool message, or with other content,
    // it becomes a user message of its own.
    if (!out.empty() && out.back().value("role", Json()) == "user") {
        Json& content = out.back()["content"];
        if (content.is_string()) {
            content = content.get<std::string>() + "\n" + reminder.toStdString();
            return;
        }
        if (content.is_array()) {
            content.push_back(Json{{"type", "text"}, {"text", reminder}});
            return;
        }
    }
    out.push_back(Json{{"role", "user"}, {"content", reminder}});
}

Task<Json> packOpenAiImpl(PackConfig config, QList<MessagePtr> history)
{
    const QList<MessagePtr> prepared = prepare(history);
    Json out = Json::array();
    for (const MessagePtr& message : prepared) {
        if (message->kind() == MessageKind::attachment) {
            if (auto reminder = renderReminder(config, static_cast<const AttachmentMessage&>(*message)))
                appendOpenAiReminder(out, *reminder);
            continue;
        }
        const auto* user = messageAs<UserMessage>(message);
        // Replies and other entries that are not from the user write their own JSON;
        // sanitizeOpenAi later decides whether they stay.
        if (!user) {
            out.push_back(message->toOpenAiJson());
            continue;
        }
        if (user->isToolDelivery)
            continue;
        // Photos on a tool result are not sent: such a message goes on to toOpenAiJson below,
        // which keeps its link to the call.
        if (!user->toolCallId && user->photoRefs && !user->photoRefs->isEmpty()) {
            const QString text = textWithImageTokens(*user);
            if (!config.sendImages) {
                out.push_back(Json{{"role", "user"}, {"content", text}});
                continue;
            }
            Json parts = Json::array();
            if (!text.isEmpty())
                parts.push_back(textBlock(text));
            // As in the other form, each photo gives one part in the order of photoRefs, here as a
            // data URL built from the media type and the base64 bytes.
            for (const ChatImageRef& ref : *user->photoRefs) {
                PreparedImage img = co_await prepareImage(ref, config.policy);
                if (img.image)
                    parts.push_back(Json{{"type", "image_url"},
                                         {"image_url", Json{{"url", QString(QStringLiteral("data:") + img.image->mediaType +
                                                                                QStringLiteral(";base64,") + base64Of(img.image->bytes))}}}});
                else
                    parts.push_back(textBlock(img.notice.value_or(imageToken(ref.index))));
            }
            out.push_back(Json{{"role", "user"}, {"content", parts.empty() ? placeholderList() : std::move(parts)}});
            continue;
        }
        Json packed = user->toOpenAiJson();
        // Messages with photos were tagged in textWithImageTokens and never get here; this branch
        // tags the remaining ordinary user messages.
        if (!user->toolCallId && !user->isMeta && packed["content"].is_string()) {
            // The tag is ASCII: it is found and added in the UTF-8 text as it stands.
            const std::string tag = idTag(*user).toStdString();
            std::string& content = packed["content"].get_ref<std::string&>();
            if (content.find(tag) == std::string::npos)
                content.append("\n").append(tag);
        }
        out.push_back(std::move(packed));
    }
    Json sanitized = sanitizeOpenAi(std::move(out));
    validatePackedImagesForApi(sanitized);
    // Sanitized again because stripping may leave a message without content.
    co_return sanitizeOpenAi(stripExcessMediaItems(std::move(sanitized)));
}

// The locale is fixed, so 12345 reads "12,345" whatever the machine's own settings are.
QString groupedNumber(qint64 n) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(n); }

} // namespace

std::optional<QString> renderPlainAttachment(const Attachment& attachment)
{
    if (const auto* text = dynamic_cast<const TextAttachment*>(&attachment))
        return text->content;
    if (const auto* lsp = dynamic_cast<const LspDiagnosticsAttachment*>(&attachment))
        return lsp->content;
    if (const auto* memory = dynamic_cast<const NestedMemoryAttachment*>(&attachment))
        return memory->content;
    // A turn of 1200 with a budget of 5000 and a session of 30000 reads "Output tokens — turn:
    // 1,200 / 5,000 · session: 30,000"; without a budget the slash part is left out.
    if (const auto* usage = dynamic_cast<const OutputTokenUsageAttachment*>(&attachment)) {
        QString turn = groupedNumber(usage->turn);
        if (usage->budget)
            turn += QStringLiteral(" / ") + groupedNumber(*usage->budget);
        return QString::fromUtf8("Output tokens \u2014 turn: ") + turn + QString::fromUtf8(" \u00B7 session: ") +
               groupedNumber(usage->session);
    }
    // Kinds not handled above give nothing, and renderReminder then adds no reminder for them.
    return std::nullopt;
}

MessagePackerOptions chatMessagePackerOptions(bool sendImages, const QString& userId)
{
    MessagePackerOptions options;
    options.sendImages = sendImages;
    options.renderAttachment = [](const Attachment& a) { return normalizeAttachmentForApi(a); };
    // Without a user id there is no folder to name, so imageRoots keeps its default.
    if (!userId.isEmpty())
        options.fetchPolicy.imageRoots = {chatImagesRoot(userId)};
    return options;
}

DefaultMessagePacker::DefaultMessagePacker(MessagePackerOptions options) : options_(std::move(options)) {}

Task<RarudarudPack> DefaultMessagePacker::packRarudarud(QList<MessagePtr> history) const
{
    // The task keeps its own copy of the settings: a packer may be replaced while it runs.
    return packRarudarudImpl(PackConfig{options_.sendImages, options_.fetchPolicy, options_.renderAttachment}, std::move(history));
}

Task<Json> DefaultMessagePacker::packOpenAi(QList<MessagePtr> history) const
{
    return packOpenAiImpl(PackConfig{options_.sendImages, options_.fetchPolicy, options_.renderAttachment}, std::move(history));
}

QString DefaultMessagePacker::shortIdFromUuid(const QString& uuid)
{
    QString compact = uuid;
    // Dashes are removed before the cut, so they never use up one of the eight places:
    // "ab-cdef-0123456" gives "abcdef01".
    compact.remove(QLatin1Char('-'));
    return compact.left(8);
}

// Covers user messages that are neither meta nor tool results. If two uuids share their first
// eight characters, insert replaces the entry and the later message wins.
QHash<QString, QString> DefaultMessagePacker::buildShortIdMap(const QList<MessagePtr>& messages)
{
    QHash<QString, QString> map;
    for (const MessagePtr& m : messages) {
        const auto* user = messageAs<UserMessage>(m);
        if (user && !user->isMeta && !user->toolCallId)
            map.insert(shortIdFromUuid(user->uuid), user->uuid);
    }
    return map;
}

} // namespace tallisk
