/*
 * Produces the insights report from the stored sessions. InsightsService::generate obtains a
 * SessionMeta and, where possible, SessionFacets for each session, from per-user JSON caches or
 * else from the messages and the model, then aggregates them, asks the model for the report's
 * sections and renders the result. The order matters: metas come before facets, facets before
 * totals, and the section answers before the summary that quotes them. File access, extraction and
 * rendering run on the worker pool through onPool, while session loading and model calls are
 * awaited directly. generateInsightsReport wires in the real sources, and runInsightsCommand
 * stores the report and builds the reply.
 */
#include "services/insights/insights_service.h"

#include "services/api/llm_json_client.h"
#include "services/insights/insights_parts.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/cancellation.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

namespace tallisk {

// A linear search over a list of pairs, which keeps keys unique and in the order they were first
// added. Texts joined from these counts show that order.
void addCount(CountMap& map, const QString& key, qint64 by)
{
    for (auto& [k, v] : map)
        if (k == key) {
            v += by;
            return;
        }
    map.emplace_back(key, by);
}

namespace insights_parts {

// The pointer refers into obj, so it is usable only while obj lives unchanged. Treating null like
// a missing key lets readers handle unset fields in one way.
const Json* present(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace insights_parts

using namespace insights_parts;

namespace {

// Runs fn on the worker pool; its value or error comes back to the awaiting thread.
template <typename F>
Task<std::invoke_result_t<F&>> onPool(F fn)
{
    using R = std::invoke_result_t<F&>;
    // Carries the outcome across threads as plain data. The exception travels as a pointer, so the
    // awaiting coroutine gets it back with its original type.
    struct Out {
        std::optional<R> value;
        std::exception_ptr error;
    };
    // The worker owns fn and what it captured, so callers pass copies and need not keep their
    // locals alive for it.
    QFuture<Out> running = QtConcurrent::run(blockingWorkPool(), [fn = std::move(fn)]() mutable {
        Out out;
        try {
            out.value.emplace(fn());
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    Out out = co_await awaitFuture(std::move(running));
    if (out.error)
        std::rethrow_exception(out.error);
    // Without an error the value was set by emplace, so the dereference holds.
    co_return std::move(*out.value);
}

// Thrown by the read helpers for a field of the wrong type and caught in the fromJson methods. One
// such field rejects the whole record.
struct Unusable {};

Json countsToJson(const CountMap& map)
{
    Json obj = Json::object();
    for (const auto& [k, v] : map)
        obj[k.toStdString()] = v;
    return obj;
}

// More lenient than the other readers, and also used on model answers: a missing or non-object
// value gives an empty map, and an entry that is not a number counts 0. For example {"a": 2.9,
// "b": "x"} becomes a=2, b=0.
CountMap strIntMap(const Json& obj, const char* key)
{
    CountMap map;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object())
        return map;
    for (auto& [k, v] : it->items())
        map.emplace_back(QString::fromStdString(k), v.is_number() ? static_cast<qint64>(v.get<double>()) : 0);
    return map;
}

// Missing or null reads as 0, so a record lacking the field still loads; another type throws
// Unusable.
qint64 readInt(const Json& obj, const char* key)
{
    const Json* v = present(obj, key);
    if (!v)
        return 0;
    if (!v->is_number())
        throw Unusable{};
    // Integers are read directly because a double cannot hold every whole number above 2^53.
    // Fractions are cut toward zero, so 3.7 gives 3.
    return v->is_number_integer() ? v->get<qint64>() : static_cast<qint64>(v->get<double>());
}

double readReal(const Json& obj, const char* key)
{
    const Json* v = present(obj, key);
    if (!v)
        return 0;
    if (!v->is_number())
        throw Unusable{};
    return v->get<double>();
}

// Only a JSON boolean is accepted; 0 or 1 in its place rejects the record.
bool readBool(const Json& obj, const char* key)
{
    const Json* v = present(obj, key);
    if (!v)
        return false;
    if (!v->is_boolean())
        throw Unusable{};
    return v->get<bool>();
}

// The counterpart of optText, which writes an unset value as null, so an unset field survives a
// save and a load.
std::optional<QString> readOptText(const Json& obj, const char* key)
{
    const Json* v = present(obj, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw Unusable{};
    return QString::fromStdString(v->get<std::string>());
}

// The fallback replaces a missing or null field only; an empty string in the record stays empty.
QString readText(const Json& obj, const char* key, const QString& fallback)
{
    return readOptText(obj, key).value_or(fallback);
}

// Null means there is no list and the caller skips its loop, which is different from a value that
// is present but not an array.
const Json* readArray(const Json& obj, const char* key)
{
    const Json* v = present(obj, key);
    if (v && !v->is_array())
        throw Unusable{};
    return v;
}

// Never rejects an item: a value that is not a string is kept as its JSON text, so 5 becomes "5".
QString itemText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

Json optText(const std::optional<QString>& s)
{
    return s ? Json(s->toStdString()) : Json(nullptr);
}

QString languageFromPath(const QString& path)
{
    static const QHash<QString, QString> table = {
        {"dart", "Dart"}, {"js", "JavaScript"}, {"ts", "TypeScript"}, {"tsx", "TypeScript"}, {"py", "Python"},
        {"go", "Go"}, {"rs", "Rust"}, {"java", "Java"}, {"kt", "Kotlin"}, {"swift", "Swift"}, {"c", "C"},
        {"cpp", "C++"}, {"rb", "Ruby"}, {"php", "PHP"}, {"sh", "Shell"}, {"sql", "SQL"}, {"html", "HTML"},
        {"css", "CSS"}, {"md", "Markdown"}, {"json", "JSON"}, {"yaml", "YAML"}, {"yml", "YAML"},
    };
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    // No dot gives -1 and a leading dot gives 0, so "Makefile" and ".json" have no language. Only
    // the last suffix counts: "a.test.TS" is looked up as "ts" and gives TypeScript.
    if (dot <= 0)
        return {};
    return table.value(name.mid(dot + 1).toLower());
}

// A missing argument and one of another type both read as empty, so extractSessionMeta can ask any
// tool call for any argument without first checking which tool it is.
QString argText(const Json& args, const char* key)
{
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

bool isBlank(const std::optional<QString>& s)
{
    return !s || s->trimmed().isEmpty();
}

// Finds the first text the user typed, for use as a short label. User messages with a toolCallId
// carry tool results and are passed over.
std::optional<QString> firstUserPrompt(const QList<MessagePtr>& messages)
{
    for (const MessagePtr& m : messages) {
        if (m->kind() != MessageKind::user)
            continue;
        const auto& u = static_cast<const UserMessage&>(*m);
        if (u.toolCallId || u.text.trimmed().isEmpty())
            continue;
        // Trimming comes before the split, or a prompt that starts with a blank line would give an
        // empty label: "\n\nFix it\nplease" becomes "Fix it".
        QString line = u.text.trimmed().section('\n', 0, 0);
        if (line.size() > 100)
            line = line.left(100) + QStringLiteral("…");
        return line;
    }
    return std::nullopt;
}

// aggregateData parses the start time with the same Qt::ISODateWithMs format, so the two must
// change together.
QString isoOf(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// A missing file, unparsable bytes and JSON that is not an object look alike to the callers, which
// treat each case as nothing cached.
std::optional<Json> readJsonFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto parsed = tryParseJson(f.readAll());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// Creates the folder first because the cache folders may not exist yet on a first run. A failure
// of either step surfaces as an Error of kind file.
void writeFileOrThrow(const QString& path, const QByteArray& bytes)
{
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        throw Error(ErrorKind::file, QStringLiteral("Could not create the folder of %1").arg(path));
    if (const AtomicWriteResult written = writeFileAtomically(path, bytes); !written)
        throw Error(ErrorKind::file, QStringLiteral("Could not write %1: %2").arg(path, written.error));
}

// The cache file of a conversation; none for an id (synced from elsewhere) that would leave the
// cache folder.
std::optional<QString> cacheFile(const QString& dir, const QString& id)
{
    // Both kinds of slash are refused whatever the platform, so "a/b" and "a\b" have no cache
    // file, while "abc" maps to "abc.json" in the given folder.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") || id.contains(QLatin1Char('/')) ||
        id.contains(QLatin1Char('\\')) || id.contains(QChar(0)))
        return std::nullopt;
    return dir + "/" + id + ".json";
}

// An id without a cache path is passed over silently. Its session can still be reported but is
// worked out again on each run.
void writeCacheFile(const QString& dir, const QString& id, const QByteArray& bytes)
{
    if (const std::optional<QString> path = cacheFile(dir, id))
        writeFileOrThrow(*path, bytes);
}

// No path, no readable file and a rejected record all give nullopt, which makes generate extract
// the record again.
std::optional<SessionMeta> loadCachedSessionMeta(const QString& dir, const QString& id)
{
    const std::optional<QString> path = cacheFile(dir, id);
    if (!path)
        return std::nullopt;
    auto obj = readJsonFile(*path);
    return obj ? SessionMeta::fromJson(*obj) : std::nullopt;
}

std::optional<SessionFacets> loadCachedFacets(const QString& dir, const QString& id)
{
    const std::optional<QString> path = cacheFile(dir, id);
    if (!path)
        return std::nullopt;
    auto obj = readJsonFile(*path);
    if (!obj)
        return std::nullopt;
    auto facets = SessionFacets::fromJson(*obj);
    // generate files facets under the id they carry, so a record with an empty id could not be
    // matched to its session.
    if (!facets || facets->sessionId.isEmpty())
        return std::nullopt;
    return facets;
}

// The prompt holds only the instructions; generateParallelInsights appends the usage data to it.
struct InsightSection {
    const char* key;
    QString prompt;
};

const QString kJsonOnly = QStringLiteral("RESPOND WITH ONLY A VALID JSON OBJECT");

// The order is part of the contract: generateParallelInsights assigns answers by position, so
// moving or inserting an entry needs the same change there. The JSON keys named in each prompt
// must also match those read by generateHtmlReport and atAGlancePrompt.
const std::vector<InsightSection>& sections()
{
    static const std::vector<InsightSection> list = {
        {"project_areas",
         "Analyze the app usage data and identify project areas. Name 4-5 areas the user works on, each with a "
         "description of 2-3 sentences; skip internal operations of the app itself. " + kJsonOnly +
             " of the form {\"areas\": [{\"name\": \"...\", \"session_count\": 0, \"description\": \"...\"}]}."},
        {"interaction_style",
         "Analyze the app usage data and describe the user's interaction style, in the second person (\"you\"). "
         "Write 2-3 paragraphs with **bold** for the key insights, and one sentence naming the key pattern. " +
             kJsonOnly + " of the form {\"narrative\": \"...\", \"key_pattern\": \"...\"}."},
        {"what_works",
         "Analyze the app usage data and identify what works well, in the second person (\"you\"). Name 3 impressive "
         "workflows with titles of 3-6 words. " + kJsonOnly +
             " of the form {\"intro\": \"...\", \"impressive_workflows\": [{\"title\": \"...\", \"description\": \"...\"}]}."},
        {"friction_analysis",
         "Analyze the app usage data and identify friction points, in the second person (\"you\"). Name 3 categories "
         "with 2 examples each. " + kJsonOnly +
             " of the form {\"intro\": \"...\", \"categories\": [{\"category\": \"...\", \"description\": \"...\", "
             "\"examples\": [\"...\", \"...\"]}]}."},
        {"suggestions",
         "Analyze the app usage data and suggest improvements: lines to add to INSTRUCTIONS.md (instructions the user "
         "repeated in several sessions first), features to try and usage patterns to adopt. " + kJsonOnly +
             " of the form {\"instructions_additions\": [{\"addition\": \"...\", \"why\": \"...\", \"prompt_scaffold\": "
             "\"...\"}], \"features_to_try\": [{\"feature\": \"...\", \"one_liner\": \"...\", \"why_for_you\": \"...\", "
             "\"example_code\": \"...\"}], \"usage_patterns\": [{\"title\": \"...\", \"suggestion\": \"...\", \"detail\": "
             "\"...\", \"copyable_prompt\": \"...\"}]}."},
        {"on_the_horizon",
         "Analyze the app usage data and identify future opportunities: 3 opportunities with titles of 4-8 words, "
         "such as autonomous workflows, parallel agents and iterating against tests. " + kJsonOnly +
             " of the form {\"intro\": \"...\", \"opportunities\": [{\"title\": \"...\", \"whats_possible\": \"...\", "
             "\"how_to_try\": \"...\", \"copyable_prompt\": \"...\"}]}."},
    };
    return list;
}

// Gives one line per item in the form "- name: description". A missing answer gives an empty
// block, and a missing field shows as "null".
QString listBlock(const std::optional<Json>& answer, const char* key, const char* first, const char* second)
{
    QStringList lines;
    for (const Json* item : itemsOf(answer, key))
        lines << "- " + fieldText(*item, first) + ": " + fieldText(*item, second);
    return lines.join('\n');
}

// Quotes the section answers below the usage data so that the summary can build on them. The usage
// patterns are used only here and do not appear in the HTML report. A list of the wrong shape
// throws while the prompt is being built, before any request for the summary.
QString atAGlancePrompt(const QString& context, const InsightResults& r)
{
    QString p = QStringLiteral(
        "Write an \"At a Glance\" summary of this user's app usage in four parts: what's working; what's hindering "
        "you, split into the app's fault and user-side friction; quick wins to try; and ambitious workflows for "
        "better models over the next 3-6 months. Each part is two to three sentences in a coaching tone, without "
        "numerical statistics. ") +
        kJsonOnly +
        " with the keys \"whats_working\", \"whats_hindering\", \"quick_wins\", \"ambitious_workflows\".\n\nSESSION DATA:\n" +
        context;
    p += "\n## Project Areas (what user works on)\n" + listBlock(r.projectAreas, "areas", "name", "description");
    p += "\n\n## Big Wins (impressive accomplishments)\n" +
         listBlock(r.whatWorks, "impressive_workflows", "title", "description");
    p += "\n\n## Friction Categories (where things go wrong)\n" +
         listBlock(r.frictionAnalysis, "categories", "category", "description");
    p += "\n\n## Features to Try\n" + listBlock(r.suggestions, "features_to_try", "feature", "one_liner");
    p += "\n\n## Usage Patterns to Adopt\n" + listBlock(r.suggestions, "usage_patterns", "title", "suggestion");
    p += "\n\n## On the Horizon (ambitious workflows for better models)\n" +
         listBlock(r.onTheHorizon, "opportunities", "title", "whats_possible");
    return p;
}

// The keys listed here are those that SessionFacets::fromJson reads, so the two must stay in step.
// The session id is not requested, because extractFacets adds it.
QString facetsPrompt(const QString& transcript)
{
    return QStringLiteral(
               "Analyze this app session and extract structured facets.\n\n"
               "Guidelines:\n"
               "1. Count only goals the user explicitly asked for, not the assistant's own initiatives.\n"
               "2. Base satisfaction only on explicit user signals: happy (\"perfect\", \"great, thanks!\"), satisfied "
               "(\"thanks\", \"looks good\"), likely_satisfied (moves on without complaint), dissatisfied (\"that's not "
               "right\"), frustrated (\"this is the third time\").\n"
               "3. Name friction with these types: misunderstood_request, wrong_approach, buggy_code, "
               "user_rejected_action, excessive_changes.\n"
               "4. Use the goal category warmup_minimal for very short sessions.\n\n"
               "SESSION:\n") +
           transcript +
           QStringLiteral(
               "\n\nRESPOND WITH ONLY A VALID JSON OBJECT with these keys:\n"
               "{\"underlying_goal\": \"what the user fundamentally wanted\", "
               "\"goal_categories\": {\"category_name\": 1}, "
               "\"outcome\": \"fully_achieved|mostly_achieved|partially_achieved|not_achieved|unclear_from_transcript\", "
               "\"user_satisfaction_counts\": {\"happy|satisfied|likely_satisfied|dissatisfied|frustrated\": 1}, "
               "\"helpfulness\": \"unhelpful|slightly_helpful|moderately_helpful|very_helpful|essential\", "
               "\"session_type\": \"single_task|multi_task|iterative_refinement|exploration|quick_question\", "
               "\"friction_counts\": {\"friction_type\": 1}, "
               "\"friction_detail\": \"one sentence describing friction, or empty\", "
               "\"primary_success\": \"none|fast_accurate_search|correct_code_edits|good_explanations|proactive_help|"
               "multi_file_changes|good_debugging\", "
               "\"brief_summary\": \"one sentence: what the user wanted and whether they got it\"}");
}

} // namespace

// Writes the form that fromJson reads back, so a renamed key must change in both. Existing cache
// files keep the old name, and the field then loads as its default.
Json SessionMeta::toJson() const
{
    Json hours = Json::array();
    for (int h : messageHours)
        hours.push_back(h);
    Json times = Json::array();
    for (double t : userResponseTimes)
        times.push_back(t);
    Json files = Json::array();
    for (const QString& f : filesModified)
        files.push_back(f.toStdString());
    Json stamps = Json::array();
    for (const QString& s : userMessageTimestamps)
        stamps.push_back(s.toStdString());
    Json o = Json::object();
    o["session_id"] = sessionId.toStdString();
    o["user_message_count"] = userMessageCount;
    o["duration_minutes"] = durationMinutes;
    o["start_time"] = optText(startTime);
    o["end_time"] = optText(endTime);
    o["input_tokens"] = inputTokens;
    o["output_tokens"] = outputTokens;
    o["tool_counts"] = countsToJson(toolCounts);
    o["languages"] = countsToJson(languages);
    o["git_commits"] = gitCommits;
    o["git_pushes"] = gitPushes;
    o["project_path"] = optText(projectPath);
    o["summary"] = optText(summary);
    o["first_prompt"] = optText(firstPrompt);
    o["user_interruptions"] = userInterruptions;
    o["tool_errors"] = toolErrors;
    o["tool_error_categories"] = countsToJson(toolErrorCategories);
    o["user_response_times"] = times;
    o["uses_task_agent"] = usesTaskAgent;
    o["uses_mcp"] = usesMcp;
    o["uses_web_fetch"] = usesWebFetch;
    o["lines_added"] = linesAdded;
    o["lines_removed"] = linesRemoved;
    o["files_modified"] = files;
    o["message_hours"] = hours;
    o["user_message_timestamps"] = stamps;
    return o;
}

// Only session_id is required. Other missing fields get defaults, so files written before a field
// existed still load, while most fields of a wrong type reject the record and cause a fresh
// extraction.
std::optional<SessionMeta> SessionMeta::fromJson(const Json& obj)
{
    if (!obj.is_object())
        return std::nullopt;
    try {
        SessionMeta m;
        auto id = readOptText(obj, "session_id");
        if (!id)
            return std::nullopt;
        m.sessionId = *id;
        m.userMessageCount = readInt(obj, "user_message_count");
        m.durationMinutes = readReal(obj, "duration_minutes");
        m.startTime = readOptText(obj, "start_time");
        m.endTime = readOptText(obj, "end_time");
        m.inputTokens = readInt(obj, "input_tokens");
        m.outputTokens = readInt(obj, "output_tokens");
        m.toolCounts = strIntMap(obj, "tool_counts");
        m.languages = strIntMap(obj, "languages");
        m.gitCommits = readInt(obj, "git_commits");
        m.gitPushes = readInt(obj, "git_pushes");
        m.projectPath = readOptText(obj, "project_path");
        m.summary = readOptText(obj, "summary");
        m.firstPrompt = readOptText(obj, "first_prompt");
        m.userInterruptions = readInt(obj, "user_interruptions");
        m.toolErrors = readInt(obj, "tool_errors");
        m.toolErrorCategories = strIntMap(obj, "tool_error_categories");
        // The elements are checked one by one because aggregateData does arithmetic with them. An
        // absent list leaves the member empty.
        if (const Json* a = readArray(obj, "user_response_times"))
            for (const Json& v : *a) {
                if (!v.is_number())
                    throw Unusable{};
                m.userResponseTimes << v.get<double>();
            }
        m.usesTaskAgent = readBool(obj, "uses_task_agent");
        m.usesMcp = readBool(obj, "uses_mcp");
        m.usesWebFetch = readBool(obj, "uses_web_fetch");
        m.linesAdded = readInt(obj, "lines_added");
        m.linesRemoved = readInt(obj, "lines_removed");
        // Unlike the number lists, these elements cannot reject the record, since itemText makes
        // text of any value.
        if (const Json* a = readArray(obj, "files_modified"))
            for (const Json& v : *a)
                m.filesModified << itemText(v);
        if (const Json* a = readArray(obj, "message_hours"))
            for (const Json& v : *a) {
                if (!v.is_number())
                    throw Unusable{};
                m.messageHours << static_cast<int>(v.get<double>());
            }
        if (const Json* a = readArray(obj, "user_message_timestamps"))
            for (const Json& v : *a)
                m.userMessageTimestamps << itemText(v);
        return m;
    } catch (const Unusable&) {
        return std::nullopt;
    }
}

Json SessionFacets::toJson() const
{
    Json o = Json::object();
    o["session_id"] = sessionId.toStdString();
    o["underlying_goal"] = underlyingGoal.toStdString();
    o["goal_categories"] = countsToJson(goalCategories);
    o["outcome"] = outcome.toStdString();
    o["user_satisfaction_counts"] = countsToJson(userSatisfactionCounts);
    o["helpfulness"] = helpfulness.toStdString();
    o["session_type"] = sessionType.toStdString();
    o["friction_counts"] = countsToJson(frictionCounts);
    o["friction_detail"] = frictionDetail.toStdString();
    o["primary_success"] = primarySuccess.toStdString();
    o["brief_summary"] = briefSummary.toStdString();
    return o;
}

// Reads both cache files and fresh model answers, so its tolerance decides what the model may
// leave out: absent fields are filled in and odd counts become 0, but a text field of another type
// discards the facets.
std::optional<SessionFacets> SessionFacets::fromJson(const Json& obj)
{
    if (!obj.is_object())
        return std::nullopt;
    try {
        SessionFacets f;
        auto id = readOptText(obj, "session_id");
        if (!id)
            return std::nullopt;
        f.sessionId = *id;
        f.underlyingGoal = readText(obj, "underlying_goal", {});
        f.goalCategories = strIntMap(obj, "goal_categories");
        // The fallback is the value the new object already holds, so the defaults stay in one
        // place, the type itself.
        f.outcome = readText(obj, "outcome", f.outcome);
        f.userSatisfactionCounts = strIntMap(obj, "user_satisfaction_counts");
        f.helpfulness = readText(obj, "helpfulness", f.helpfulness);
        f.sessionType = readText(obj, "session_type", f.sessionType);
        f.frictionCounts = strIntMap(obj, "friction_counts");
        f.frictionDetail = readText(obj, "friction_detail", {});
        f.primarySuccess = readText(obj, "primary_success", f.primarySuccess);
        f.briefSummary = readText(obj, "brief_summary", {});
        return f;
    } catch (const Unusable&) {
        return std::nullopt;
    }
}

// Judges by the text alone, as the message text is all that is passed in. The markers must be
// lower case because only the content is lowered before the comparison.
bool InsightsService::looksLikeToolError(const QString& content)
{
    static const char* const markers[] = {"error", "exception", "exit code", "rejected", "string to replace not found",
                                          "modified since read", "file not found", "does not exist",
                                          "exceeds maximum", "too large", "no changes"};
    const QString lower = content.toLower();
    for (const char* m : markers)
        if (lower.contains(QLatin1String(m)))
            return true;
    return false;
}

// The first match wins, so the order of the tests decides mixed texts: "Exit code 1: file not
// found" is "Command Failed", not "File Not Found". Text without a known phrase falls under
// "Other".
QString InsightsService::toolErrorCategory(const QString& content)
{
    const QString c = content.toLower();
    if (c.contains("exit code"))
        return QStringLiteral("Command Failed");
    if (c.contains("rejected") || c.contains("doesn't want"))
        return QStringLiteral("User Rejected");
    if (c.contains("string to replace not found") || c.contains("no changes"))
        return QStringLiteral("Edit Failed");
    if (c.contains("modified since read"))
        return QStringLiteral("File Changed");
    if (c.contains("exceeds maximum") || c.contains("too large"))
        return QStringLiteral("File Too Large");
    if (c.contains("file not found") || c.contains("does not exist"))
        return QStringLiteral("File Not Found");
    return QStringLiteral("Other");
}

// Lines outside the longest common subsequence count as added or removed. Old "a\nb\nc" against
// new "a\nx\nc\nd" shares a and c, so the result is 4 - 2 = 2 added and 3 - 2 = 1 removed.
std::pair<qint64, qint64> InsightsService::diffLineCounts(const QString& oldText, const QString& newText)
{
    const QStringList a = oldText.split('\n');
    const QStringList b = newText.split('\n');
    // Two rows of the LCS table: an edit of a large file must not cost rows × rows memory.
    std::vector<qint64> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    // After the inner loop, cur[j] is the longest common subsequence of the first i old lines and
    // the first j new lines. Index 0 stands for no new lines and stays 0 in both rows.
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        // The finished row becomes prev. The old values left in cur do no harm, because the next
        // round overwrites each cell from 1 on before reading it.
        std::swap(prev, cur);
    }
    // Read from prev because the last swap moved the final row there.
    const qint64 common = prev[b.size()];
    return {b.size() - common, a.size() - common};
}

// Derives the whole record in one pass over the messages, which must be in conversation order
// because reply times are measured from the latest assistant message. It uses no service state, so
// generate can run it on the pool.
SessionMeta InsightsService::extractSessionMeta(const LogOption& entry, const QList<MessagePtr>& messages)
{
    SessionMeta m;
    m.sessionId = entry.sessionId;
    if (entry.created.isValid())
        m.startTime = isoOf(entry.created);
    if (entry.modified.isValid())
        m.endTime = isoOf(entry.modified);
    // The division is between integers, so the duration is in whole minutes: 150 seconds give 2. A
    // session without messages keeps the default duration even when both times are known.
    if (!messages.isEmpty() && entry.created.isValid() && entry.modified.isValid())
        m.durationMinutes = static_cast<double>(entry.created.secsTo(entry.modified) / 60);
    m.projectPath = entry.projectId;
    m.firstPrompt = firstUserPrompt(messages);

    // Stays empty until the assistant has spoken, so an opening prompt yields no reply time.
    std::optional<MessageTime> lastAssistant;
    for (const MessagePtr& msg : messages) {
        if (msg->kind() == MessageKind::assistant) {
            const auto& a = static_cast<const AssistantMessage&>(*msg);
            for (const ContentBlock& block : a.contentBlocks) {
                const auto* call = std::get_if<ToolUseBlock>(&block);
                if (!call)
                    continue;
                const QString& name = call->toolName;
                addCount(m.toolCounts, name);
                if (name == "Agent")
                    m.usesTaskAgent = true;
                if (name.startsWith("mcp__"))
                    m.usesMcp = true;
                if (name == "WebFetch")
                    m.usesWebFetch = true;
                const QString path = argText(call->arguments, "file_path");
                // Any tool call with a file path counts toward its language, once per call. The
                // list of modified files takes only Edit and Write, and each path once.
                if (!path.isEmpty()) {
                    const QString lang = languageFromPath(path);
                    if (!lang.isEmpty())
                        addCount(m.languages, lang);
                    if ((name == "Edit" || name == "Write") && !m.filesModified.contains(path))
                        m.filesModified << path;
                }
                // An edit carries both the old and the new text, so only the lines that differ are
                // counted.
                if (name == "Edit") {
                    auto [added, removed] = diffLineCounts(argText(call->arguments, "old_string"),
                                                           argText(call->arguments, "new_string"));
                    m.linesAdded += added;
                    m.linesRemoved += removed;
                }
                if (name == "Write") {
                    const QString content = argText(call->arguments, "content");
                    // Write supplies just the new content, so its lines all count as added: "a\nb"
                    // has one line break and counts 2. The check keeps empty content from counting
                    // as one line.
                    if (!content.isEmpty())
                        m.linesAdded += content.count('\n') + 1;
                }
                // A command holding both phrases, such as "git commit -m x && git push", raises
                // both counters, each by one however often the phrase occurs.
                const QString command = argText(call->arguments, "command");
                if (command.contains("git commit"))
                    ++m.gitCommits;
                if (command.contains("git push"))
                    ++m.gitPushes;
            }
            // Updated after every assistant message, including those that only call tools, so a
            // wait starts at the last of them.
            lastAssistant = msg->timestamp;
        } else if (msg->kind() == MessageKind::user) {
            const auto& u = static_cast<const UserMessage&>(*msg);
            // Tool results arrive as user messages. They are checked for errors and then skipped,
            // or they would inflate the message count and the reply times.
            if (u.toolCallId) {
                if (looksLikeToolError(u.text)) {
                    ++m.toolErrors;
                    addCount(m.toolErrorCategories, toolErrorCategory(u.text));
                }
                continue;
            }
            if (u.text.trimmed().isEmpty() || u.isMeta)
                continue;
            ++m.userMessageCount;
            // Stored as the hour in local time, while startTime and endTime are kept in UTC.
            m.messageHours << u.timestamp.toDateTime().toLocalTime().time().hour();
            m.userMessageTimestamps << u.timestamp.toIsoText();
            if (lastAssistant) {
                const qint64 secs = (u.timestamp.microsSinceEpoch() - lastAssistant->microsSinceEpoch()) / 1000000;
                // The seconds are already cut to whole numbers, so waits of 3 to 3599 are kept:
                // 2.9 becomes 2 and is dropped, and so is a full hour.
                if (secs > 2 && secs < 3600)
                    m.userResponseTimes << static_cast<double>(secs);
            }
            // The interruption notice is itself a user message, so it has already been counted in
            // userMessageCount above.
            if (u.text.contains("[Request interrupted by user"))
                ++m.userInterruptions;
        }
    }
    return m;
}

// Writes one entry per message, such as "[user] Fix it", leaving out meta and blank messages. Tool
// results are kept under their own role, so that the model does not take them for the user's
// words.
QString InsightsService::formatTranscript(const QList<MessagePtr>& messages)
{
    QStringList lines;
    for (const MessagePtr& m : messages) {
        const auto content = m->content();
        if (m->isMeta || isBlank(content))
            continue;
        QString role = QStringLiteral("assistant");
        if (m->kind() == MessageKind::user)
            role = static_cast<const UserMessage&>(*m).toolCallId ? QStringLiteral("tool") : QStringLiteral("user");
        QString text = *content;
        // Cuts each message on its own, so one long tool result cannot crowd out the rest of the
        // conversation.
        if (text.size() > 500)
            text = text.left(500) + QStringLiteral("…");
        lines << "[" + role + "] " + text;
    }
    return lines.join('\n');
}

InsightsService::InsightsService(InsightsSources sources, QString userId, std::shared_ptr<SessionCostAccumulator> cost,
                                 QString supportRoot)
    : sources_(std::move(sources)), userId_(std::move(userId)), cost_(std::move(cost)),
      supportRoot_(std::move(supportRoot))
{
}

// The user id is part of the path, so users sharing one support folder have separate caches.
QString InsightsService::sessionMetaDir() const
{
    return QDir(supportRoot_).filePath("insights/" + userId_ + "/session-meta");
}

QString InsightsService::facetsDir() const
{
    return QDir(supportRoot_).filePath("insights/" + userId_ + "/facets");
}

// Takes its arguments by value because the coroutine frame must own them across the suspension. A
// failure gives nullopt, and the session then goes through the report without facets.
Task<std::optional<SessionFacets>> InsightsService::extractFacets(SessionMeta meta, QList<MessagePtr> messages)
{
    const QString prompt = facetsPrompt(formatTranscript(messages));
    try {
        // Named first: g++ 12 destroys a braced aggregate argument twice inside co_await.
        const JsonCompletionOptions options{cost_, std::nullopt, 2};
        Json answer = co_await sources_.completeJson(QString(), prompt, options);
        if (!answer.is_object())
            co_return std::nullopt;
        Json obj = Json::object();
        // The id comes from the session itself and any session_id in the answer is skipped, or the
        // model could file these facets under another session.
        obj["session_id"] = meta.sessionId.toStdString();
        for (auto& [k, v] : answer.items())
            if (k != "session_id")
                obj[k] = v;
        co_return SessionFacets::fromJson(obj);
    } catch (const std::exception&) {
        // Must come before the fallback, or a cancelled run would look like a session without
        // facets and the report would carry on.
        rethrowIfCancelled();
        co_return std::nullopt;
    }
}

// A failed request costs only its own section. The answer may be any JSON value here; its shape is
// checked later, when the prompt for the summary or the HTML is built.
Task<std::optional<Json>> InsightsService::generateSectionInsight(QString prompt, qint64 maxTokens)
{
    try {
        const JsonCompletionOptions options{cost_, maxTokens, 1};
        Json answer = co_await sources_.completeJson(QString(), prompt, options);
        co_return std::optional<Json>(std::move(answer));
    } catch (const std::exception&) {
        rethrowIfCancelled();
        co_return std::nullopt;
    }
}

// Creates the section tasks before awaiting the first one. Awaiting them in list order keeps
// answers aligned with sections(), whichever request finishes first.
Task<InsightResults> InsightsService::generateParallelInsights(AggregatedData data, QList<SessionFacets> facets)
{
    const QString context = dataContext(data, facets);
    std::vector<Task<std::optional<Json>>> running;
    for (const InsightSection& s : sections())
        running.push_back(generateSectionInsight(s.prompt + "\n\nDATA:\n" + context, 8192));
    std::vector<std::optional<Json>> answers;
    for (auto& t : running)
        answers.push_back(co_await std::move(t));
    InsightResults r;
    // The indexes follow the order of sections(), from project areas at 0 to the horizon at 5.
    r.projectAreas = answers[0];
    r.interactionStyle = answers[1];
    r.whatWorks = answers[2];
    r.frictionAnalysis = answers[3];
    r.suggestions = answers[4];
    r.onTheHorizon = answers[5];
    // Has to wait for the other answers because its prompt quotes them. A section that failed is
    // merely an empty block in that prompt.
    r.atAGlance = co_await generateSectionInsight(atAGlancePrompt(context, r), 8192);
    co_return r;
}

// Runs in stages, each resting on lists that share the order of sessions. Results are cached per
// session as they are made, so a run that breaks off keeps the work already saved.
Task<InsightsReport> InsightsService::generate()
{
    const QList<LogOption> sessions = co_await sources_.listSessions();
    // The default report lets runInsightsCommand tell "no sessions" from a finished report through
    // hasData.
    if (sessions.isEmpty())
        co_return InsightsReport{};
    const QString metaDir = sessionMetaDir();
    const QString facetDir = facetsDir();

    QStringList ids;
    for (const LogOption& s : sessions)
        ids << s.sessionId;
    // Gives exactly one entry per id, empty where nothing was cached, so cached[i] belongs to
    // sessions[i].
    auto readMetas = onPool([metaDir, ids] {
        QList<std::optional<SessionMeta>> out;
        for (const QString& id : ids)
            out << loadCachedSessionMeta(metaDir, id);
        return out;
    });
    QList<std::optional<SessionMeta>> cached = co_await std::move(readMetas);

    // Keeps the messages read for new metas, so the facets stage below need not load the same
    // conversation again.
    QHash<QString, QList<MessagePtr>> loaded;
    QList<SessionMeta> metas;
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (cached[i]) {
            metas << *cached[i];
            continue;
        }
        const LogOption entry = sessions[i];
        QList<MessagePtr> messages = co_await sources_.loadMessages(entry.sessionId);
        loaded.insert(entry.sessionId, messages);
        // Extraction and saving share one trip to the worker. A write that fails throws out of the
        // await and ends the run.
        auto extract = onPool([entry, messages, metaDir] {
            SessionMeta meta = extractSessionMeta(entry, messages);
            writeCacheFile(metaDir, entry.sessionId, toJsonBytesPretty(meta.toJson(), 2));
            return meta;
        });
        // Each session adds exactly one meta, by this line or from the cache. The facets loop
        // depends on that when it pairs metas[i] with cachedFacets[i].
        metas << co_await std::move(extract);
    }

    auto readFacets = onPool([facetDir, ids] {
        QList<std::optional<SessionFacets>> out;
        for (const QString& id : ids)
            out << loadCachedFacets(facetDir, id);
        return out;
    });
    QList<std::optional<SessionFacets>> cachedFacets = co_await std::move(readFacets);

    // The same facets are held twice: the map serves aggregateData's lookup by id, and the list
    // keeps session order for the text of dataContext.
    std::map<QString, SessionFacets> facetsById;
    QList<SessionFacets> facetsInOrder;
    for (qsizetype i = 0; i < metas.size(); ++i) {
        std::optional<SessionFacets> f = cachedFacets[i];
        if (!f) {
            const QString id = metas[i].sessionId;
            QList<MessagePtr> messages;
            // Only sessions whose meta was just extracted are in loaded; one with a cached meta
            // but no facets has its messages fetched here.
            if (loaded.contains(id))
                messages = loaded.value(id);
            else
                messages = co_await sources_.loadMessages(id);
            f = co_await extractFacets(metas[i], messages);
            // A failed extraction is not saved, so the next run asks the model again for this
            // session.
            if (f) {
                const QByteArray bytes = toJsonBytesPretty(f->toJson(), 2);
                auto save = onPool([facetDir, id, bytes] {
                    writeCacheFile(facetDir, id, bytes);
                    // onPool stores its result in std::optional, which cannot hold void, so work
                    // without a result returns a dummy value.
                    return true;
                });
                co_await std::move(save);
            }
        }
        if (f) {
            facetsById.emplace(f->sessionId, *f);
            facetsInOrder << *f;
        }
    }

    // Captures copies, so the worker shares no containers with this coroutine.
    auto aggregate = onPool([metas, facetsById] { return aggregateData(metas, facetsById); });
    const AggregatedData data = co_await std::move(aggregate);
    const InsightResults results = co_await generateParallelInsights(data, facetsInOrder);
    // Answers of the wrong shape throw here on the worker, and onPool brings the exception back to
    // whoever awaits generate.
    auto render = onPool([data, results] {
        return std::make_pair(generateHtmlReport(data, results), atAGlanceText(results.atAGlance));
    });
    auto [html, glance] = co_await std::move(render);
    co_return InsightsReport{true, static_cast<int>(sessions.size()), html, glance};
}

// Keeps generate as a parameter by value, so the callable lives in the coroutine frame while its
// task runs.
Task<QString> runInsightsCommand(std::function<Task<InsightsReport>()> generate, QString supportRoot, QDateTime now, AbortSignal stop)
{
    Task<InsightsReport> running = generate();
    const InsightsReport report = co_await std::move(running);
    // Checked before the report is looked at, so a stopped command ends as cancelled even when
    // there were no sessions.
    if (stop.isAborted())
        throw CancelledError();
    if (!report.hasData)
        co_return QStringLiteral("No sessions found.");
    // The time in milliseconds sets reports apart, so a later run gets a file name of its own.
    const QString path = QDir(supportRoot).filePath("insights-" + QString::number(now.toMSecsSinceEpoch()) + ".html");
    // The report goes to a name of its own first and takes its real name here, on this thread,
    // only when Stop was not pressed meanwhile: a stopped command leaves no file.
    const QString partial = path + QStringLiteral(".partial");
    const QByteArray bytes = report.html.toUtf8();
    auto write = onPool([partial, bytes] {
        writeFileOrThrow(partial, bytes);
        return true;
    });
    co_await std::move(write);
    // The stop test comes first and short-circuits, so a stopped command never attempts the
    // rename. QFile::rename does not overwrite, so an existing file of that name also leads to the
    // error below.
    if (stop.isAborted() || !QFile::rename(partial, path)) {
        QFile::remove(partial);
        // Asked again because the branch has two causes, and a stop takes precedence over a failed
        // rename.
        if (stop.isAborted())
            throw CancelledError();
        throw Error(ErrorKind::file, QStringLiteral("Could not write %1").arg(path));
    }
    co_return "## Insights\n\n**Sessions:** " + QString::number(report.sessionCount) + "\n\n" + report.atAGlance +
        "\n\n**Report:** " + path;
}

// Connects the service to the session store and the model client. The source functions hold shared
// pointers, so both objects stay alive as long as the service may call them.
Task<InsightsReport> generateInsightsReport(std::shared_ptr<SessionStore> store, std::shared_ptr<LlmJsonClient> client,
                                            std::shared_ptr<SessionCostAccumulator> cost, QString supportRoot, AbortSignal stop)
{
    // One shared signal serves the check before each request and the request itself, so a single
    // stop reaches calls that have not started and those under way.
    auto signal = std::make_shared<AbortSignal>(std::move(stop));
    InsightsSources sources;
    sources.listSessions = [store] { return store->listSessions(); };
    sources.loadMessages = [store](QString sessionId) { return store->loadSession(std::move(sessionId)); };
    sources.completeJson = [client, signal](QString system, QString prompt, JsonCompletionOptions options) {
        // A stopped report asks nothing more; each call has its own limit so one silent endpoint cannot hold it.
        if (signal->isAborted())
            throw CancelledError();
        LlmJsonClient::Call call;
        // Every call gets the same signal but its own time limit, so a long report is not cut off
        // by the sum of its requests.
        call.signal = signal;
        call.timeoutMs = kInsightsCallTimeoutMs;
        call.cost = std::move(options.cost);
        call.maxTokens = options.maxTokens;
        call.retries = options.retries;
        return client->completeJson(std::move(system), std::move(prompt), std::move(call));
    };
    InsightsService service(std::move(sources), store->userId(), std::move(cost), std::move(supportRoot));
    // The service is a local of this coroutine and generate works on its members. Awaiting the
    // task here, instead of handing it back, keeps the service alive until the report is done.
    Task<InsightsReport> running = service.generate();
    co_return co_await std::move(running);
}

} // namespace tallisk
