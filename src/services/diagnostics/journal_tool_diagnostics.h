#pragma once

#include "tool_diagnostics_sink.h"

namespace tallisk {

class DiagnosticJournal;

// The tool registry's diagnostics, written to a journal (the process-wide one by default).
class JournalToolDiagnostics : public ToolDiagnosticsSink {
public:
    JournalToolDiagnostics();
    explicit JournalToolDiagnostics(DiagnosticJournal& journal);

    void record(const QString& event, const Json& fields) noexcept override;
    std::unique_ptr<Operation> startOperation(const QString& name, const Json& fields) noexcept override;

private:
    DiagnosticJournal* journal_;
};

} // namespace tallisk
