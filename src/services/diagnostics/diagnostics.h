#pragma once

#include "utils/async/async_local.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

class DiagnosticJournal;

// One running unit of work: records N.start when made, N.progress per checkpoint and N.end
// once. Copies share one state, so several completion paths may call finish; only the
// first records.
class DiagnosticOperation {
public:
    const QString& id() const noexcept;
    const QString& name() const noexcept;
    bool isFinished() const noexcept;
    // The start fields as recorded (the context's fields under the given ones).
    const Json& fields() const noexcept;

    void checkpoint(const QString& stage, const Json& fields = Json::object()) const noexcept;
    void finish(const QString& outcome = QStringLiteral("success"), const Json& fields = Json::object(),
                std::exception_ptr error = nullptr, const QString& stackTrace = {}) const noexcept;

    struct State;

private:
    friend class DiagnosticJournal;
    explicit DiagnosticOperation(std::shared_ptr<State> state) noexcept : s_(std::move(state)) {}
    std::shared_ptr<State> s_;
};

// The one entry point through which every subsystem writes to the diagnostic journal.
// Nothing here throws into the caller: a diagnostic failure costs at most the event.
class Diagnostics {
public:
    Diagnostics() = delete;

    // The process-wide journal, created on first use (touches no file).
    static DiagnosticJournal& journal();

    static void record(const QString& event, const Json& fields = Json::object(), std::exception_ptr error = nullptr,
                       const QString& stackTrace = {}, const QString& operationId = {}) noexcept;
    // For failure paths that must survive even a journal that cannot be reached.
    static void tryRecord(const QString& event, const Json& fields = Json::object(), std::exception_ptr error = nullptr,
                          const QString& stackTrace = {}) noexcept;
    static DiagnosticOperation startOperation(const QString& name, const Json& fields = Json::object()) noexcept;

    // Runs body with the context extended by fields; a Task that body returns, timers bound
    // with bindAsyncContext and tasks started inside keep carrying the context.
    template <typename F>
    static decltype(auto) withContext(const Json& fields, F&& body)
    {
        AsyncLocal<Json>::Scope scope(contextKey(), extendedContext(fields));
        return std::forward<F>(body)();
    }
    // The current context; an empty map outside any withContext.
    static Json context();
    // The same without a copy; null outside any withContext.
    static const Json* currentContext() noexcept;

    static Task<void> initialize();
    static Task<void> shutdown();

    static Json describeEndpoint(const QString& url) noexcept;
    static Json responseMetadata(int status, const QList<std::pair<QString, QString>>& headers,
                                 const std::optional<QString>& body = std::nullopt) noexcept;

private:
    static const AsyncLocal<Json>& contextKey() noexcept;
    static Json extendedContext(const Json& fields) noexcept;
};

} // namespace tallisk
