#include "services/diagnostics/diagnostic_conversations.h"

#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kLineValueBudget = 32768;
constexpr int kMaxSanitizeDepth = 48;
constexpr int kMaxAgentDepth = 32;
constexpr int kMaxAgentIds = 256;
constexpr int kMaxOmissions = 2048;
const char* const kStructureLimit = "[truncated: transcript_structure_limit]";

const QRegularExpression& idPattern()
{
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9][a-zA-Z0-9_-]{0,127}$"));
    return re;
}
const QRegularExpression& sessionPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re;
}
const QRegularExpression& dataUri()
{
    static const QRegularExpression re(
        QStringLiteral("data:[^\\s;,\"']+(?:;[^\\s;,\"']+)*;base64,[A-Za-z0-9+/=_-]+"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}
const QRegularExpression& encodedBlob()
{
    static const QRegularExpression re(
        QStringLiteral("\\b(base64|b64_json|image_data|file_data|bytes)\\b([\"']?\\s*[:=]\\s*)(\"[^\"\\r\\n]*\"|\\[[\\d,\\s]*\\])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}
const QRegularExpression& jsonStringProperty()
{
    static const QRegularExpression re(QStringLiteral("(\"(?:[^\"\\\\]|\\\\.)*\")(\\s*:\\s*)(\"(?:[^\"\\\\]|\\\\.)*\")"));
    return re;
}

struct ConversationRead {
    std::vector<Json> lines;
    QSet<QString> agents;
    std::optional<QString> activeTail;
    qint64 invalidLines = 0;
    qint64 truncatedLines = 0;
    qint64 skippedBytes = 0;
    qint64 binaryPayloadsOmitted = 0;
    bool sanitizationTruncated = false;
};

struct SanitizationBudget {
    int remaining = kLineValueBudget;
    bool truncated = false;
};

QString jsonText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool strictUtf8(const QByteArray& bytes, QString* out = nullptr)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return false;
    if (out)
        *out = std::move(text);
    return true;
}

} // namespace

Json DiagnosticConversationLimits::toJson()
{
    Json j = Json::object();
    j["sessions"] = sessions;
    j["files"] = files;
    j["file_bytes"] = fileBytes;
    j["total_bytes"] = totalBytes;
    j["line_bytes"] = lineBytes;
    j["lines_per_file"] = linesPerFile;
    j["projects"] = projects;
    j["directory_entries"] = directoryEntries;
    j["events"] = events;
    return j;
}

bool DiagnosticConversations::isSafeFolder(const QString& path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && !info.isJunction() && info.isDir();
}

bool DiagnosticConversations::isId(const QString& text)
{
    return idPattern().match(text).hasMatch();
}

bool DiagnosticConversations::isSessionId(const QString& text)
{
    return sessionPattern().match(text).hasMatch();
}

std::optional<QString> DiagnosticConversations::failureReason(const Json& event, const Json& fields)
{
    const auto lower = [&](const char* key) {
        const Json& v = fields.value(key, Json());
        return v.is_string() ? QString::fromStdString(v.get<std::string>()).toLower() : QString();
    };
    const auto isTrue = [&](const char* key) { return fields.value(key, Json()) == Json(true); };
    const auto above0 = [&](const char* key) {
        const Json& v = fields.value(key, Json());
        return v.is_number() && v.get<double>() > 0;
    };
    const QString finish = lower("finish_reason");
    if (isTrue("output_limit") || above0("invalid_tool_arguments_count") || above0("duplicate_tool_calls_count")
        || finish == QLatin1String("length") || finish == QLatin1String("max_tokens"))
        return QStringLiteral("windowed_model_output_limit_or_tool_protocol_evidence");
    const QString outcome = lower("outcome");
    const QString status = lower("status");
    QString responseClass = lower("response_class");
    if (fields.value("response_class", Json()).is_null())
        responseClass = lower("terminal_class");
    static const QStringList statuses{"error", "failed", "failure", "crashed"};
    static const QStringList outcomes{"error", "failed", "failure", "abnormal", "truncated", "incomplete"};
    static const QStringList classes{"error", "abnormal", "truncated", "incomplete", "html", "empty", "malformed"};
    const Json& http = fields.value("http_status", Json());
    if ((event.is_object() && event.contains("error") && !event["error"].is_null()) || isTrue("protocol_error")
        || lower("stage") == QLatin1String("http_200_error")
        || (fields.value("stream_complete", Json()) == Json(false) && outcome != QLatin1String("cancelled"))
        || isTrue("is_error") || isTrue("_is_error") || fields.value("success", Json()) == Json(false)
        || statuses.contains(status) || outcomes.contains(outcome) || classes.contains(responseClass)
        || (http.is_number() && http.get<double>() >= 400))
        return QStringLiteral("windowed_error_tool_failure_or_abnormal_model_evidence");
    return std::nullopt;
}

class DiagnosticConversations::State {
public:
    State(const DiagnosticRedaction& redaction, DiagnosticConfigurationRedaction& cleaner)
        : redaction_(redaction), cleaner_(cleaner)
    {
    }

    void omit(const QString& reason, const std::optional<QString>& session = std::nullopt,
              const std::optional<QString>& path = std::nullopt)
    {
        complete = false;
        if (omissions.size() >= size_t(kMaxOmissions))
            return;
        Json r = Json::object();
        r["reason"] = reason;
        if (session)
            r["session_id"] = redaction_.scrub(*session);
        if (path)
            r["path"] = redaction_.scrub(*path);
        omissions.push_back(std::move(r));
    }

    void select(const QString& id, const QString& reason)
    {
        if (isSessionId(id)) {
            if (reasons.contains(id)) {
                if (!reasons[id].contains(reason))
                    reasons[id].append(reason);
            } else if (order.size() < DiagnosticConversationLimits::sessions) {
                order.append(id);
                reasons.insert(id, {reason});
            } else {
                omit(QStringLiteral("session_count_limit"), id);
            }
            return;
        }
        if (id.startsWith(QLatin1String("hash:")) || id.startsWith(QLatin1String("hmac:")))
            omit(QStringLiteral("unresolvable_historical_session_id"), id);
        else
            omit(QStringLiteral("invalid_session_id"), id);
    }

    // --- sanitising ---

    QString sanitizeText(const QString& text, ConversationRead& read)
    {
        QString t = text;
        if (t.contains(QLatin1String("base64"), Qt::CaseInsensitive)) {
            qsizetype n = 0;
            t = replaceAll(t, dataUri(), [&](const QRegularExpressionMatch&) -> QString {
                ++n;
                return QStringLiteral("[omitted: attachment base64 data]");
            });
            read.binaryPayloadsOmitted += n;
        }
        {
            qsizetype n = 0;
            t = replaceAll(t, encodedBlob(), [&](const QRegularExpressionMatch& m) -> QString {
                ++n;
                return m.captured(1) + m.captured(2) + QStringLiteral("\"[omitted: encoded binary payload]\"");
            });
            read.binaryPayloadsOmitted += n;
        }
        if (t.contains(u'"') && t.contains(u':')) {
            t = replaceAll(t, jsonStringProperty(), [](const QRegularExpressionMatch& m) -> QString {
                const std::optional<Json> name = tryParseJson(m.captured(1).toUtf8());
                if (name && name->is_string() && DiagnosticConfigurationRedaction::isSecretName(jsonText(*name)))
                    return m.captured(1) + m.captured(2) + QStringLiteral("\"[REDACTED]\"");
                return m.captured(0);
            });
        }
        return cleaner_.scrubText(t);
    }

    Json sanitize(const Json& value, SanitizationBudget& budget, int depth, ConversationRead& read)
    {
        if (budget.remaining <= 0 || depth > kMaxSanitizeDepth) {
            budget.truncated = true;
            return kStructureLimit;
        }
        --budget.remaining;
        if (value.is_string())
            return sanitizeText(jsonText(value), read);
        if (value.is_object()) {
            const auto textIs = [&](const char* key, const char* v) {
                const Json& x = value.value(key, Json());
                return x.is_string() && x.get<std::string>() == v;
            };
            const bool container = textIs("type", "base64") || textIs("encoding", "base64") || value.contains("mime_type")
                || value.contains("mimeType") || value.contains("media_type");
            static const QStringList binaryKeys{"base64", "bytes", "image_bytes", "file_bytes", "binary", "b64_json",
                                                "inline_data", "image_data", "file_data"};
            Json out = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (budget.remaining <= 0) {
                    budget.truncated = true;
                    out["_diagnostic_truncated"] = "transcript_structure_limit";
                    break;
                }
                const QString key = QString::fromStdString(it.key());
                const std::string outKey = cleaner_.scrubText(key).toStdString();
                const Json& v = it.value();
                if (DiagnosticConfigurationRedaction::isSecretName(key)) {
                    --budget.remaining;
                    out[outKey] = "[REDACTED]";
                } else if ((binaryKeys.contains(key.toLower()) && (v.is_string() || v.is_array()))
                           || (container && key == QLatin1String("data"))) {
                    --budget.remaining;
                    ++read.binaryPayloadsOmitted;
                    out[outKey] = "[omitted: attachment binary payload]";
                } else {
                    out[outKey] = sanitize(v, budget, depth + 1, read);
                }
            }
            return out;
        }
        if (value.is_array()) {
            Json out = Json::array();
            bool nextSecret = false;
            for (const Json& item : value) {
                if (budget.remaining <= 0) {
                    budget.truncated = true;
                    out.push_back(kStructureLimit);
                    break;
                }
                if (nextSecret) {
                    --budget.remaining;
                    out.push_back("[REDACTED]");
                    nextSecret = false;
                    continue;
                }
                if (item.is_string() && jsonText(item).startsWith(u'-')) {
                    const QString text = jsonText(item);
                    const qsizetype eq = text.indexOf(u'=');
                    const QString name = eq < 0 ? text : text.left(eq);
                    if (DiagnosticConfigurationRedaction::isSecretName(name)) {
                        --budget.remaining;
                        if (eq >= 0)
                            out.push_back(QString(name + QStringLiteral("=[REDACTED]")));
                        else {
                            out.push_back(item);
                            nextSecret = true;
                        }
                        continue;
                    }
                }
                out.push_back(sanitize(item, budget, depth + 1, read));
            }
            return out;
        }
        return value;
    }

    static void collectAgents(const Json& value, QSet<QString>& agents, int depth)
    {
        if (depth > kMaxAgentDepth || agents.size() >= kMaxAgentIds)
            return;
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string& k = it.key();
                if ((k == "agent_id" || k == "agentId" || k == "subagent_id" || k == "task_id") && it.value().is_string()) {
                    const QString id = jsonText(it.value());
                    if (isId(id) && (k != "task_id" || id.startsWith(u'a'))) {
                        if (agents.size() < kMaxAgentIds)
                            agents.insert(id);
                        continue;
                    }
                }
                collectAgents(it.value(), agents, depth + 1);
            }
        } else if (value.is_array()) {
            for (const Json& item : value)
                collectAgents(item, agents, depth + 1);
        } else if (value.is_string()) {
            const QString text = jsonText(value);
            if (text.trimmed().startsWith(u'{')) {
                if (const std::optional<Json> inner = tryParseJson(text.toUtf8()))
                    collectAgents(*inner, agents, depth + 1);
            }
        }
    }

    ConversationRead readLines(const QByteArray& bytes, bool tailCut)
    {
        ConversationRead read;
        // Where kept lines start: the newest lines_per_file non-empty lines.
        qsizetype start = 0;
        {
            int count = 0;
            qsizetype end = bytes.size();
            while (end > 0) {
                qsizetype nl = bytes.lastIndexOf('\n', end - 1);
                const qsizetype lineStart = nl < 0 ? 0 : nl + 1;
                if (end > lineStart) {
                    ++count;
                    if (count == DiagnosticConversationLimits::linesPerFile) {
                        if (lineStart > 0) {
                            start = lineStart;
                            read.skippedBytes = lineStart;
                            ++read.truncatedLines;
                        }
                        break;
                    }
                }
                if (nl < 0)
                    break;
                end = nl;
            }
        }
        qsizetype pos = start;
        while (pos < bytes.size()) {
            qsizetype nl = bytes.indexOf('\n', pos);
            const bool lastWithoutFeed = nl < 0;
            if (nl < 0)
                nl = bytes.size();
            const QByteArray line = bytes.mid(pos, nl - pos);
            pos = nl + 1;
            if (line.isEmpty())
                continue;
            if (lastWithoutFeed && tailCut) {
                ++read.truncatedLines;
                continue;
            }
            if (line.size() > DiagnosticConversationLimits::lineBytes) {
                ++read.truncatedLines;
                continue;
            }
            std::optional<Json> parsed;
            if (strictUtf8(line))
                parsed = tryParseJson(line);
            if (!parsed || !parsed->is_object()) {
                ++read.invalidLines;
                continue;
            }
            const Json& obj = *parsed;
            const QString type = jsonText(obj.value("type", Json()));
            const bool toolResult = type == QLatin1String("tool")
                || (type == QLatin1String("user") && obj.contains("tool_call_id") && !obj["tool_call_id"].is_null());
            static const QStringList metaSubtypes{"project_id", "model_id", "user_title", "ai_title", "forked_from"};
            if (obj.value("uuid", Json()).is_string() && !toolResult
                && !(type == QLatin1String("system") && metaSubtypes.contains(jsonText(obj.value("subtype", Json())))))
                read.activeTail = jsonText(obj["uuid"]);
            collectAgents(obj, read.agents, 0);
            SanitizationBudget budget;
            Json clean = sanitize(obj, budget, 0, read);
            if (budget.truncated)
                read.sanitizationTruncated = true;
            read.lines.push_back(std::move(clean));
        }
        return read;
    }

    // Reads one transcript into the archive; gives the agents it mentions.
    QSet<QString> readFile(const QString& diskPath, const QString& archivePath, const QString& sessionId,
                           const QStringList& selectionReasons, const std::optional<QString>& agentId,
                           const QHash<QString, std::optional<QString>>& activeTails)
    {
        ++fileCount;
        if (fileCount > DiagnosticConversationLimits::files) {
            omit(QStringLiteral("file_count_limit"), sessionId, archivePath);
            return {};
        }
        const qint64 allowance = std::min(DiagnosticConversationLimits::totalBytes - bytesRead,
                                          DiagnosticConversationLimits::totalBytes - bytesWritten);
        if (allowance <= 0) {
            omit(QStringLiteral("total_byte_limit"), sessionId, archivePath);
            return {};
        }
        Json record = Json::object();
        record["path"] = archivePath;
        record["session_id"] = sessionId;
        if (agentId)
            record["agent_id"] = *agentId;
        record["selection_reasons"] = selectionReasons;
        record["status"] = "pending";
        const size_t index = files.size();
        files.push_back(record);
        Json& rec = files[index];
        try {
            const QFileInfo first(diskPath);
            if (first.isSymLink() || !first.isFile()) {
                rec["status"] = "missing_or_unsafe";
                omit(QStringLiteral("missing_or_unsafe_transcript"), sessionId, archivePath);
                return {};
            }
            const qint64 size = first.size();
            const QDateTime modified = first.lastModified();
            const qint64 cap = std::min(allowance, DiagnosticConversationLimits::fileBytes);
            const qint64 startAt = size > cap ? size - cap : 0;
            QFile file(diskPath);
            if (!file.open(QIODevice::ReadOnly) || !file.seek(startAt))
                throw Error(ErrorKind::file, QStringLiteral("transcript unreadable"));
            QByteArray bytes = file.read(std::min(cap, size - startAt));
            file.close();
            bytesRead += bytes.size();
            const qint64 readBytes = bytes.size();
            bool leadingPartial = false;
            qint64 dropped = 0;
            if (startAt > 0 && !bytes.isEmpty()) {
                if (bytes.at(0) == '\n') {
                    dropped = 1;
                } else {
                    const qsizetype nl = bytes.indexOf('\n');
                    dropped = nl < 0 ? bytes.size() : nl + 1;
                    leadingPartial = true;
                }
                bytes.remove(0, dropped);
            }
            const qint64 trailing = size - startAt - readBytes;
            ConversationRead read = readLines(bytes, trailing > 0);
            QFileInfo second(diskPath);
            second.refresh();
            const bool changed = second.size() != size || second.lastModified() != modified;
            QList<QByteArray> taken;
            qint64 out = 0;
            bool outputCut = false;
            for (auto it = read.lines.rbegin(); it != read.lines.rend(); ++it) {
                QByteArray line = toJsonBytes(*it) + '\n';
                if (out + line.size() > cap) {
                    outputCut = true;
                    break;
                }
                out += line.size();
                taken.prepend(std::move(line));
            }
            QByteArray content;
            content.reserve(out);
            for (const QByteArray& l : taken)
                content += l;
            bytesWritten += content.size();
            archive.set(archivePath, content);
            const bool whole = readBytes >= size;
            const bool ok = whole && !changed && read.invalidLines == 0 && read.truncatedLines == 0
                && !read.sanitizationTruncated && !outputCut;
            rec["status"] = ok ? "ok" : "partial";
            rec["source_bytes"] = size;
            rec["read_bytes"] = readBytes;
            rec["read_strategy"] = size > cap ? "recent_tail" : "complete_file";
            rec["leading_bytes_omitted"] = startAt + dropped + read.skippedBytes;
            rec["leading_partial_line_omitted"] = leadingPartial;
            rec["trailing_bytes_omitted"] = trailing;
            rec["exported_bytes"] = qint64(content.size());
            rec["valid_lines"] = qint64(read.lines.size());
            rec["exported_lines"] = qint64(taken.size());
            rec["invalid_lines"] = read.invalidLines;
            rec["truncated_lines"] = read.truncatedLines;
            rec["truncated"] = !whole || outputCut;
            rec["sanitization_truncated"] = read.sanitizationTruncated;
            rec["changed_during_read"] = changed;
            rec["binary_payloads_omitted"] = read.binaryPayloadsOmitted;
            rec["source_modified_utc"] = isoUtc(modified.toUTC());
            if (!ok)
                omit(QStringLiteral("partial_transcript"), sessionId, archivePath);
            if (!agentId) {
                if (activeTails.contains(sessionId)) {
                    const auto pin = activeTails.value(sessionId);
                    rec["active_tail"] = pin ? Json(*pin) : Json();
                    rec["active_tail_source"] = "in_memory_rewind_override_snapshot";
                    rec["active_tail_certain"] = true;
                    rec["in_memory_override_present"] = true;
                } else {
                    rec["active_tail"] = read.activeTail ? Json(*read.activeTail) : Json();
                    rec["active_tail_source"] = "disk_latest_non_tool_result_resume_anchor";
                    rec["active_tail_certain"] = ok;
                    rec["in_memory_override_present"] = false;
                }
            }
            return read.agents;
        } catch (...) {
            rec["status"] = "failed";
            rec["error_type"] = redaction_.scrub(DiagnosticRedaction::typeName(std::current_exception()));
            omit(QStringLiteral("transcript_read_failed"), sessionId, archivePath);
            return {};
        }
    }

    template <typename F>
    static QString replaceAll(const QString& text, const QRegularExpression& re, F&& replacement)
    {
        QString out;
        qsizetype last = 0;
        bool any = false;
        auto it = re.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            any = true;
            out += QStringView(text).mid(last, m.capturedStart() - last);
            out += replacement(m);
            last = m.capturedEnd();
        }
        if (!any)
            return text;
        out += QStringView(text).mid(last);
        return out;
    }

    const DiagnosticRedaction& redaction_;
    DiagnosticConfigurationRedaction& cleaner_;
    QStringList order;
    QHash<QString, QStringList> reasons;
    QHash<QString, QSet<QString>> eventAgents;
    int fileCount = 0;
    qint64 bytesRead = 0;
    qint64 bytesWritten = 0;
    bool complete = true;
    Json files = Json::array();
    Json omissions = Json::array();
    DiagnosticArchiveMap archive;
};

DiagnosticConversations::DiagnosticConversations(DiagnosticRedaction redaction, QString appDataRoot, QStringList secrets)
    : redaction_(std::move(redaction)), root_(std::move(appDataRoot)), secrets_(std::move(secrets))
{
}

DiagnosticConversationSnapshot DiagnosticConversations::snapshot(const QHash<QString, std::optional<QString>>& activeTails,
                                                                 const std::vector<Json>& events,
                                                                 const QDateTime& windowStart,
                                                                 const std::optional<QString>& projectId,
                                                                 const QStringList& requestedIds,
                                                                 const QDateTime& windowEnd, const QString& userId)
{
    DiagnosticConfigurationRedaction cleaner(redaction_);
    cleaner.rememberSecrets(secrets_);
    State s(redaction_, cleaner);
    const auto finish = [&]() {
        DiagnosticConversationSnapshot out;
        out.files = std::move(s.archive);
        Json& m = out.manifest;
        m["schema"] = 1;
        m["complete"] = s.complete;
        m["from_utc"] = isoUtc(windowStart);
        m["to_utc"] = isoUtc(windowEnd);
        m["selection"] = "explicit_sessions_and_windowed_failure_events_only";
        m["transcript_scope"] = "raw_all_branches_not_a_current_facts_projection";
        m["attachments"] = "references_and_mime_only_no_original_files";
        m["limits"] = DiagnosticConversationLimits::toJson();
        m["input_bytes"] = s.bytesRead;
        m["output_bytes"] = s.bytesWritten;
        m["files"] = std::move(s.files);
        m["omissions"] = std::move(s.omissions);
        return out;
    };

    int taken = 0;
    for (const QString& id : requestedIds) {
        if (++taken > DiagnosticConversationLimits::events) {
            s.omit(QStringLiteral("selection_input_limit"));
            break;
        }
        s.select(id, QStringLiteral("explicit_current_or_requested_session"));
    }
    int examined = 0;
    for (const Json& event : events) {
        if (++examined > DiagnosticConversationLimits::events) {
            s.omit(QStringLiteral("event_selection_limit"));
            break;
        }
        if (!event.is_object())
            continue;
        Json when = event.value("utc", Json());
        if (!when.is_string())
            when = event.value("timestamp", Json());
        const auto at = when.is_string() ? parseIsoUtc(jsonText(when)) : std::nullopt;
        if (!at || *at < windowStart || *at > windowEnd)
            continue;
        const Json& fields = event.value("fields", Json()).is_object() ? event["fields"] : event;
        const Json& uid = fields.value("user_id", Json());
        if (!uid.is_null() && !(uid.is_string() && jsonText(uid) == userId))
            continue;
        Json conv = fields.value("session_id", Json());
        if (conv.is_null())
            conv = fields.value("conversation_id", Json());
        if (!conv.is_string())
            continue;
        const QString id = jsonText(conv);
        if (const auto reason = failureReason(event, fields))
            s.select(id, *reason);
        if (isSessionId(id)) {
            QString agent = jsonText(fields.value("agent_id", Json()));
            if (agent.isEmpty()) {
                const QString task = jsonText(fields.value("task_id", Json()));
                if (task.startsWith(u'a'))
                    agent = task;
            }
            if (!agent.isEmpty() && isId(agent))
                s.eventAgents[id].insert(agent);
        }
    }

    if (!isId(userId) || (projectId && !isId(*projectId))) {
        s.omit(QStringLiteral("invalid_identity"));
        return finish();
    }
    if (windowEnd < windowStart) {
        s.omit(QStringLiteral("invalid_time_window"));
        return finish();
    }
    if (s.order.isEmpty())
        return finish();

    const QString root = QDir::cleanPath(QDir(root_).absolutePath());
    const QString account = QDir(root).filePath(QStringLiteral("user_") + userId);
    const QString projects = QDir(account).filePath(QStringLiteral("projects"));
    if (!isSafeFolder(root) || !isSafeFolder(account) || !isSafeFolder(projects)) {
        s.omit(QStringLiteral("missing_or_unsafe_user_projects_root"));
        return finish();
    }
    QStringList projectList;
    if (projectId)
        projectList << *projectId;
    {
        QDir dir(projects);
        if (!dir.isReadable()) {
            s.omit(QStringLiteral("project_listing_failed:FileSystemError"));
            return finish();
        }
        const QFileInfoList entries =
            dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        int seen = 0;
        for (const QFileInfo& e : entries) {
            if (++seen > DiagnosticConversationLimits::directoryEntries) {
                s.omit(QStringLiteral("project_directory_entry_limit"));
                break;
            }
            if (e.isSymLink() || !e.isDir() || !isId(e.fileName()) || projectList.contains(e.fileName()))
                continue;
            if (projectList.size() >= DiagnosticConversationLimits::projects) {
                s.omit(QStringLiteral("project_count_limit"));
                break;
            }
            projectList << e.fileName();
        }
    }

    for (const QString& session : s.order) {
        bool found = false;
        for (const QString& project : projectList) {
            try {
                const QString projectDir = QDir(projects).filePath(project);
                const QString sessions = QDir(projectDir).filePath(QStringLiteral("sessions"));
                if (!isSafeFolder(projectDir) || !isSafeFolder(sessions))
                    continue;
                const QString transcript = QDir(sessions).filePath(session + QStringLiteral(".jsonl"));
                const QFileInfo info(transcript);
                if (!info.exists() && !info.isSymLink())
                    continue;
                found = true;
                const QString base = QStringLiteral("conversations/") + project + u'/';
                QSet<QString> referenced = s.eventAgents.value(session);
                referenced.unite(s.readFile(transcript, base + session + QStringLiteral(".jsonl"), session,
                                            s.reasons.value(session), std::nullopt, activeTails));
                QSet<QString> listed;
                const QString sidechainRoot = QDir(sessions).filePath(QStringLiteral("_sidechain"));
                const QString sidechain = QDir(sidechainRoot).filePath(session);
                if (isSafeFolder(sidechainRoot) && isSafeFolder(sidechain)) {
                    const QFileInfoList entries = QDir(sidechain).entryInfoList(
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
                    int seen = 0;
                    for (const QFileInfo& e : entries) {
                        if (++seen > DiagnosticConversationLimits::directoryEntries) {
                            s.omit(QStringLiteral("sidechain_directory_entry_limit"), session);
                            break;
                        }
                        const QString name = e.fileName();
                        if (!name.endsWith(QLatin1String(".jsonl")))
                            continue;
                        const QString agent = name.chopped(6);
                        if (!isId(agent)) {
                            s.omit(QStringLiteral("invalid_agent_id"), session);
                            continue;
                        }
                        listed.insert(agent);
                        QStringList why{QStringLiteral("selected_parent_session_sidechain")};
                        if (referenced.contains(agent))
                            why << QStringLiteral("agent_referenced_by_transcript_or_failure_event");
                        s.readFile(e.filePath(), base + QStringLiteral("_sidechain/") + session + u'/' + name, session, why,
                                   agent, activeTails);
                        if (s.fileCount >= DiagnosticConversationLimits::files) {
                            s.omit(QStringLiteral("sidechain_file_count_limit"), session);
                            break;
                        }
                    }
                } else {
                    const QFileInfo b(sidechain);
                    if (b.exists() || b.isSymLink())
                        s.omit(QStringLiteral("unsafe_sidechain_directory"), session);
                }
                QStringList missing(referenced.begin(), referenced.end());
                std::sort(missing.begin(), missing.end());
                for (const QString& agent : missing)
                    if (!listed.contains(agent))
                        s.omit(QStringLiteral("referenced_sidechain_missing"), session,
                               base + QStringLiteral("_sidechain/") + session + u'/' + agent + QStringLiteral(".jsonl"));
            } catch (...) {
                s.omit(QStringLiteral("session_lookup_failed:") + DiagnosticRedaction::typeName(std::current_exception()), session);
            }
        }
        if (!found)
            s.omit(QStringLiteral("selected_session_missing"), session);
    }
    return finish();
}

} // namespace tallisk
