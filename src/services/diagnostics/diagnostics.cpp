/*
 * Static calls end up at one process-wide DiagnosticJournal, built on first use together with the
 * handler for errors of detached tasks. A second piece of state, the context key, holds the fields
 * that withContext layers over the current async flow. The recording and describing calls swallow
 * exceptions, so a failure yields nothing or an empty object.
 */
#include "services/diagnostics/diagnostics.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostic_redaction.h"

namespace tallisk {

namespace {

void recordDetachedError(std::exception_ptr error, const char* context)
{
    Diagnostics::record(QStringLiteral("async.unhandled_error"),
                        Json{{"context", QString::fromUtf8(context ? context : "task")}}, error);
}

} // namespace

DiagnosticJournal& Diagnostics::journal()
{
    // Never destroyed: work in flight at exit may still reach it.
    static DiagnosticJournal* const instance = [] {
        auto* j = new DiagnosticJournal();
        // Sits in the static's initializer so that the handler is installed once, and only after
        // the journal object exists.
        setDetachedErrorHandler(&recordDetachedError);
        return j;
    }();
    return *instance;
}

void Diagnostics::record(const QString& event, const Json& fields, std::exception_ptr error, const QString& stackTrace,
                         const QString& operationId) noexcept
{
    try {
        journal().record(event, fields, error, stackTrace, operationId);
    } catch (...) {
    }
}

void Diagnostics::tryRecord(const QString& event, const Json& fields, std::exception_ptr error,
                            const QString& stackTrace) noexcept
{
    DiagnosticJournal* j = nullptr;
    try {
        // Getting the journal is a step of its own: if creating it throws, the call returns before
        // there is anything to record into.
        j = &journal();
    } catch (...) {
        return;
    }
    try {
        j->record(event, fields, error, stackTrace, QString());
    } catch (...) {
    }
}

DiagnosticOperation Diagnostics::startOperation(const QString& name, const Json& fields) noexcept
{
    return journal().startOperation(name, fields);
}

Json Diagnostics::context()
{
    const Json* current = contextKey().get();
    return current ? *current : Json::object();
}

const Json* Diagnostics::currentContext() noexcept
{
    return contextKey().get();
}

Task<void> Diagnostics::initialize()
{
    return journal().initialize();
}

Task<void> Diagnostics::shutdown()
{
    return journal().close();
}

Json Diagnostics::describeEndpoint(const QString& url) noexcept
{
    try {
        return journal().redaction().endpoint(url);
    } catch (...) {
        return Json::object();
    }
}

Json Diagnostics::responseMetadata(int status, const QList<std::pair<QString, QString>>& headers,
                                   const std::optional<QString>& body) noexcept
{
    try {
        return journal().redaction().response(status, headers, body);
    } catch (...) {
        return Json::object();
    }
}

const AsyncLocal<Json>& Diagnostics::contextKey() noexcept
{
    // One key for the whole process: a scope opened by withContext is visible to context() only
    // because both go through this object.
    static const AsyncLocal<Json> key;
    return key;
}

Json Diagnostics::extendedContext(const Json& fields) noexcept
{
    try {
        // Works on a copy, so the outer context stays intact. With session_id s1 outside, fields
        // of session_id s2 and turn_id t give s2 and t; other outer keys remain, and fields that
        // are not an object add nothing.
        Json out = context();
        if (fields.is_object()) {
            for (auto it = fields.begin(); it != fields.end(); ++it)
                out[it.key()] = it.value();
        }
        return out;
    } catch (...) {
        return Json::object();
    }
}

} // namespace tallisk
