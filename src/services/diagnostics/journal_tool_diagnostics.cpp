/*
 * Adapts the tool registry's sink interface to a DiagnosticJournal. Plain events are passed
 * straight on, while a started operation is wrapped in an object that the caller owns and
 * finishes.
 */
#include "services/diagnostics/journal_tool_diagnostics.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"

namespace tallisk {

namespace {
class JournalOperation : public ToolDiagnosticsSink::Operation {
public:
    explicit JournalOperation(DiagnosticOperation operation) : operation_(std::move(operation)) {}
    void finish(const QString& outcome, const Json& fields, std::exception_ptr error) noexcept override
    {
        operation_.finish(outcome, fields, std::move(error));
    }

private:
    // A handle onto shared state; destroying the wrapper without calling finish records no end
    // event here.
    DiagnosticOperation operation_;
};
} // namespace

JournalToolDiagnostics::JournalToolDiagnostics() : journal_(&Diagnostics::journal()) {}

// Keeps only a pointer, so the given journal must outlive this sink.
JournalToolDiagnostics::JournalToolDiagnostics(DiagnosticJournal& journal) : journal_(&journal) {}

void JournalToolDiagnostics::record(const QString& event, const Json& fields) noexcept
{
    journal_->record(event, fields);
}

std::unique_ptr<ToolDiagnosticsSink::Operation> JournalToolDiagnostics::startOperation(const QString& name,
                                                                                     const Json& fields) noexcept
{
    try {
        return std::make_unique<JournalOperation>(journal_->startOperation(name, fields));
    } catch (...) {
        // A null result means the operation could not be set up; callers have to allow for it.
        return nullptr;
    }
}

} // namespace tallisk
