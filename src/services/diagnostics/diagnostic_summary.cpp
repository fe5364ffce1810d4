/*
 * Condenses the logs of a diagnostic archive into one JSON summary of findings, counts and related
 * sessions. The first pass reads the .jsonl segments in path order, lays an event's own fields
 * over those of its operation's start event and derives findings from the result. The second pass
 * turns operations still listed as active in the run state files into unfinished findings. Both
 * hand their findings to one Builder, which counts, caps and groups them by session, and whose
 * result is taken once at the end.
 */
#include "services/diagnostics/diagnostic_summary.h"

#include <QtCore/QHash>

#include <algorithm>
#include <map>
#include <vector>

namespace tallisk {

namespace {

// False for a missing value, which callers pass as null, and for other types, so no type check is
// needed before the call.
bool isStr(const Json& v, const char* text)
{
    return v.is_string() && v.get<std::string>() == text;
}

bool isAnyOf(const Json& v, std::initializer_list<const char*> texts)
{
    for (const char* t : texts)
        if (isStr(v, t))
            return true;
    return false;
}

// Null and non-numeric values count as not above zero, so an absent counter raises no finding.
bool numberAbove0(const Json& v)
{
    return v.is_number() && v.get<double>() > 0;
}

// Gives an empty string for anything but a string, which matches none of the event names tested
// later.
std::string textOf(const Json& v)
{
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Collects findings in the order they are added. The totals cover all of them, while the lists are
// capped to bound the size of the summary.
class Builder {
public:
    // Without a user, sessions are not filtered by user.
    explicit Builder(std::optional<QString> user) : user_(std::move(user)) {}

    // Needs a string under kind. The finding is read and, if need be, copied first, because the
    // last step moves it away.
    void add(Json finding)
    {
        const std::string kind = finding["kind"].get<std::string>();
        // Counted before the cap applies, so finding_counts includes findings that are left out of
        // the list.
        counts_[kind] = counts_.value(kind, qint64(0)) + 1;
        const Json& session = finding.value("session_id", Json());
        // Empty ids and ids with the prefix hash: are not listed as related sessions; the finding
        // itself is still kept.
        if (session.is_string() && !session.get<std::string>().empty()
            && session.get<std::string>().rfind("hash:", 0) != 0) {
            const Json& uid = finding.value("user_id", Json());
            // The user filter decides only which sessions are related. A finding without a user id
            // passes it; one with another user's id still counts as a finding but does not add its
            // session.
            if (!user_ || uid.is_null() || (uid.is_string() && QString::fromStdString(uid.get<std::string>()) == *user_)) {
                const std::string id = session.get<std::string>();
                const std::string utc = finding.value("utc", Json()).is_string() ? finding["utc"].get<std::string>() : std::string();
                auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == id; });
                if (it == sessions_.end()) {
                    sessions_.push_back({id, utc, {}, sessions_.size()});
                    // push_back may move the storage and invalidate the iterator, so it is taken
                    // anew.
                    it = sessions_.end() - 1;
                } else if (utc > it->latest) {
                    // The times are compared as text, which follows time only while they share one
                    // fixed format. A missing time is the empty string and never replaces a real
                    // one.
                    it->latest = utc;
                }
                // A kind is listed once per session, in order of first appearance, however many
                // findings repeat it.
                if (std::find(it->reasons.begin(), it->reasons.end(), kind) == it->reasons.end())
                    it->reasons.push_back(kind);
            }
        }
        // Unfinished operations have a list and cap of their own, filled before the general one,
        // so they show up even when earlier findings have used up that list.
        if (kind == "unfinished_operation" && unfinished_.size() < size_t(DiagnosticSummary::maxUnfinished))
            unfinished_.push_back(finding);
        if (findings_.size() < size_t(DiagnosticSummary::maxFindings))
            findings_.push_back(std::move(finding));
        else
            ++omitted_;
    }

    Json result()
    {
        // Sessions with the latest activity come first; equal times keep the order in which the
        // sessions were first seen.
        std::stable_sort(sessions_.begin(), sessions_.end(), [](const Session& a, const Session& b) { return a.latest > b.latest; });
        Json related = Json::array();
        Json reasons = Json::object();
        for (const Session& s : sessions_) {
            related.push_back(s.id);
            Json list = Json::array();
            for (const auto& r : s.reasons)
                list.push_back(r);
            reasons[s.id] = std::move(list);
        }
        Json out = Json::object();
        out["schema"] = 1;
        out["events_examined"] = examined;
        out["finding_counts"] = counts_;
        out["findings"] = findings_;
        out["unfinished_operations"] = unfinished_;
        out["findings_omitted"] = omitted_;
        out["legacy_errors_without_message"] = legacy;
        out["invalid_evidence_records"] = invalid;
        out["related_session_ids"] = std::move(related);
        out["session_selection_reasons"] = std::move(reasons);
        out["last_sequences"] = lastSequences;
        out["interpretation"] = "Runtime success is not proof of task correctness. Findings are evidence pointers, not "
                                "automated root-cause or model-quality verdicts.";
        return out;
    }

    // Counters that build raises directly. Invalid covers log lines and run state files alike, and
    // examined counts only lines that parsed to an object.
    qint64 examined = 0;
    qint64 legacy = 0;
    qint64 invalid = 0;
    Json lastSequences = Json::object();

private:
    struct Session {
        std::string id;
        std::string latest;
        std::vector<std::string> reasons;
        size_t order;
    };
    std::optional<QString> user_;
    Json counts_ = Json::object();
    Json findings_ = Json::array();
    Json unfinished_ = Json::array();
    qint64 omitted_ = 0;
    std::vector<Session> sessions_;
};

// Joins two sources: identity and time come from the event itself, the context from the merged
// fields, so an end event still shows the tool or turn named only at its start.
Json baseFinding(const char* kind, const QString& file, qint64 line, const Json& event, const Json& merged)
{
    Json f = Json::object();
    f["kind"] = kind;
    f["file"] = file;
    f["line"] = line;
    // These keys are present even when null, whereas the context keys below are left out when they
    // have no value.
    for (const char* key : {"utc", "run_id", "sequence", "event", "operation_id"})
        f[key] = event.value(key, Json());
    for (const char* key : {"user_id", "session_id", "turn_id", "parent_turn_id", "iteration", "tool_call_id", "tool",
                            "task_id", "agent_id", "project_id"}) {
        const Json& v = merged.value(key, Json());
        if (!v.is_null())
            f[key] = v;
    }
    return f;
}

// The two flags let a reader tell an error recorded without text or stack from one that has them.
void addErrorFields(Json& f, const Json& error)
{
    f["error_type"] = error.value("type", Json());
    f["message"] = error.value("message", Json());
    f["message_available"] = error.value("message", Json()).is_string();
    f["stack_available"] = error.value("stack", Json()).is_string();
}

} // namespace

// Unreadable lines and files are counted and skipped, so one damaged record does not stop the
// summary. The user id narrows the related sessions, not the findings.
Json DiagnosticSummary::build(const DiagnosticArchiveMap& archive, const std::optional<QString>& userId)
{
    Builder b(userId);
    std::vector<const DiagnosticArchiveMap::Entry*> segments;
    for (const auto& e : archive.entries())
        if (e.first.startsWith(QLatin1String("logs/")) && e.first.endsWith(QLatin1String(".jsonl")))
            segments.push_back(&e);
    // Path order decides which events count as earlier. Start fields must be read before the
    // events that rely on them, and these may lie in a later segment.
    std::sort(segments.begin(), segments.end(), [](auto* a, auto* b) { return a->first < b->first; });

    // Start fields by operation id, kept across segments until the operation's end event has been
    // handled.
    std::map<std::string, Json> startFields;
    // Up to three starts per turn and tool; the flag on the first entry records that the
    // repetition has been reported.
    std::map<std::string, std::vector<std::pair<Json, bool>>> toolStarts;
    for (const auto* seg : segments) {
        // The round trip through QString replaces malformed UTF-8 with replacement characters, so
        // a stray byte inside a string need not make the whole line unparseable.
        const QByteArray text = QString::fromUtf8(seg->second).toUtf8();
        qint64 lineNo = 0;
        for (QByteArray line : text.split('\n')) {
            // Blank and invalid lines are counted too, so the number in a finding matches the line
            // in the file, starting at 1.
            ++lineNo;
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty())
                continue;
            const std::optional<Json> parsed = tryParseJson(line);
            if (!parsed || !parsed->is_object()) {
                ++b.invalid;
                continue;
            }
            ++b.examined;
            const Json& ev = *parsed;
            const std::string name = textOf(ev.value("event", Json()));
            const Json& opId = ev.value("operation_id", Json());
            Json own = ev.value("fields", Json()).is_object() ? ev["fields"] : Json::object();
            // The length check comes first because the unsigned subtraction would wrap for a
            // shorter name and compare would then throw.
            if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".start") == 0 && opId.is_string())
                startFields[opId.get<std::string>()] = own;
            // With a start of {"tool":"grep","turn_id":"t1"} and an end of {"outcome":"failure"},
            // the end event is judged on all three fields. On a shared key the event's own value
            // wins.
            Json merged = Json::object();
            if (opId.is_string()) {
                auto it = startFields.find(opId.get<std::string>());
                if (it != startFields.end())
                    merged = it->second;
            }
            for (auto it = own.begin(); it != own.end(); ++it)
                merged[it.key()] = it.value();

            // Decided before the findings below, because it turns an error into
            // cancelled_or_blocked and suppresses call_failure and the empty response finding.
            const bool cancelled = merged.value("is_cancelled", Json()) == Json(true)
                || isAnyOf(merged.value("outcome", Json()), {"cancelled", "interrupted", "blocked", "denied"})
                || isAnyOf(merged.value("error", Json()), {"Interrupted", "AbortedBySiblingFailure"});
            const Json& error = ev.value("error", Json());
            const bool endsEnd = name.size() >= 4 && name.compare(name.size() - 4, 4, ".end") == 0;
            // This chain yields at most one finding: an error object comes first, then a failure
            // without one, then a plain cancellation. The checks after it are independent, so one
            // event can add several findings.
            if (error.is_object()) {
                if (error.value("message_omitted", Json()) == Json(true) || error.value("message", Json()).is_null())
                    ++b.legacy;
                Json f = baseFinding(cancelled ? "cancelled_or_blocked" : "error", seg->first, lineNo, ev, merged);
                addErrorFields(f, error);
                b.add(std::move(f));
            } else if (!cancelled
                       && (isAnyOf(merged.value("outcome", Json()), {"failure", "error"}) || name == "tool.result_failure"
                           || name == "tool.dispatch_failure")) {
                Json f = baseFinding("call_failure", seg->first, lineNo, ev, merged);
                f["message"] = merged.value("message", Json());
                const Json& reason = merged.value("reason", Json());
                // Falls back to the error field of the merged fields, which may hold a short code
                // where no reason was given.
                f["reason"] = reason.is_null() ? merged.value("error", Json()) : reason;
                b.add(std::move(f));
            } else if (cancelled && (endsEnd || name == "tool.result_failure")) {
                // Limited to closing events and failed tool results, so other events of a
                // cancelled operation do not repeat the finding.
                b.add(baseFinding("cancelled_or_blocked", seg->first, lineNo, ev, merged));
            }
            if (name == "diagnostics.evidence.record" && isStr(merged.value("status", Json()), "persisted")
                && isStr(merged.value("kind", Json()), "response")
                && (isAnyOf(merged.value("response_class", Json()), {"empty", "error", "html"})
                    || numberAbove0(merged.value("invalid_tool_arguments_count", Json()))
                    || numberAbove0(merged.value("duplicate_tool_calls_count", Json())))) {
                Json f = baseFinding("model_response_review", seg->first, lineNo, ev, merged);
                f["evidence_file"] = merged.value("evidence_path", Json());
                f["response_class"] = merged.value("response_class", Json());
                f["invalid_tool_arguments_count"] = merged.value("invalid_tool_arguments_count", Json());
                f["duplicate_tool_calls_count"] = merged.value("duplicate_tool_calls_count", Json());
                f["note"] = "Review the saved request and response before judging model behavior.";
                b.add(std::move(f));
            }
            // A missing stream_complete reads as null, which does not equal false, so only an
            // explicit false counts here.
            if (isStr(merged.value("outcome", Json()), "incomplete") || merged.value("stream_complete", Json()) == Json(false)
                || isAnyOf(merged.value("finish_reason", Json()), {"length", "max_tokens", "max_output_tokens"})) {
                Json f = baseFinding("incomplete_response", seg->first, lineNo, ev, merged);
                f["finish_reason"] = merged.value("finish_reason", Json());
                b.add(std::move(f));
            }
            if (merged.value("response_empty", Json()) == Json(true) && !cancelled) {
                Json f = baseFinding("empty_response_review", seg->first, lineNo, ev, merged);
                f["note"] = "An empty response needs context review; it is not by itself proof of a failed task.";
                b.add(std::move(f));
            }
            if (isStr(merged.value("completion_status", Json()), "completed_with_errors")) {
                Json f = baseFinding("turn_completed_with_errors", seg->first, lineNo, ev, merged);
                f["tool_failure_count"] = merged.value("tool_failure_count", Json());
                f["agent_error_count"] = merged.value("agent_error_count", Json());
                b.add(std::move(f));
            }
            if (name == "tool.execute.start" && merged.value("turn_id", Json()).is_string()
                && merged.value("tool", Json()).is_string()) {
                auto& list = toolStarts[merged["turn_id"].get<std::string>() + ":" + merged["tool"].get<std::string>()];
                // The first two starts only fill the list and the third adds the finding. A fourth
                // leaves the size at 3 and finds the flag set, so a turn reports a tool once.
                if (list.size() < 3)
                    list.emplace_back(ev, false);
                if (list.size() == 3 && !list.front().second) {
                    Json f = baseFinding("repeated_tool_review", seg->first, lineNo, ev, merged);
                    f["note"] = "Repeated use is evidence to review, not proof of an unreasonable call.";
                    b.add(std::move(f));
                    list.front().second = true;
                }
            }
            const Json& run = ev.value("run_id", Json());
            // Later events overwrite earlier ones, so this ends as the last sequence read for the
            // run, not as a computed maximum.
            if (run.is_string() && ev.value("sequence", Json()).is_number_integer())
                b.lastSequences[run.get<std::string>()] = ev["sequence"];
            // Done last, because the checks above still need the merged start fields. It also
            // keeps the map from growing with finished operations.
            if (endsEnd && opId.is_string())
                startFields.erase(opId.get<std::string>());
        }
    }

    // Log segments end in .jsonl and do not match .json here, so no file is read by both passes.
    for (const auto& e : archive.entries()) {
        if (!e.first.startsWith(QLatin1String("logs/run_")) || !e.first.endsWith(QLatin1String(".json")))
            continue;
        const std::optional<Json> state = tryParseJson(e.second);
        if (!state || !state->is_object()) {
            ++b.invalid;
            continue;
        }
        const Json& ops = state->value("active_operations", Json());
        // A state without a list of active operations is valid and simply adds nothing; it does
        // not count as invalid.
        if (!ops.is_array())
            continue;
        for (const Json& op : ops) {
            if (!op.is_object())
                continue;
            Json f = Json::object();
            f["kind"] = "unfinished_operation";
            const Json& fields = op.value("fields", Json());
            if (fields.is_object())
                for (const char* key : {"user_id", "session_id", "turn_id", "iteration", "tool", "tool_call_id", "task_id"})
                    if (!fields.value(key, Json()).is_null())
                        f[key] = fields[key];
            const Json& last = op.value("last_utc", Json());
            // The last activity is preferred over the start, since this time also ranks the
            // session among the related ones.
            f["utc"] = last.is_null() ? op.value("started_utc", Json()) : last;
            f["file"] = e.first;
            f["operation_id"] = op.value("operation_id", Json());
            f["run_id"] = state->value("run_id", Json());
            f["name"] = op.value("name", Json());
            f["last_event"] = op.value("last_event", Json());
            f["note"] = "May still be running; absence of clean exit does not establish a crash.";
            b.add(std::move(f));
        }
    }
    return b.result();
}

} // namespace tallisk
