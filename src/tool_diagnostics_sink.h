#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <exception>
#include <memory>

namespace tallisk {

// Where dispatch reports what became of each call. The diagnostic journal is a service above the
// tool contract, so the composition root installs it before the first dispatch; until then
// nothing is recorded.
class ToolDiagnosticsSink {
public:
    // One dispatched call; finish comes once, from whichever path ends the call.
    class Operation {
    public:
        virtual ~Operation() = default;
        virtual void finish(const QString& outcome, const Json& fields, std::exception_ptr error) noexcept = 0;
    };

    virtual ~ToolDiagnosticsSink() = default;
    virtual void record(const QString& event, const Json& fields) noexcept = 0;
    virtual std::unique_ptr<Operation> startOperation(const QString& name, const Json& fields) noexcept = 0;
};

// Process-wide, as a cancel or a dispatch may come from any registry. None uninstalls.
void setToolDiagnosticsSink(std::shared_ptr<ToolDiagnosticsSink> sink);
std::shared_ptr<ToolDiagnosticsSink> toolDiagnosticsSink();

} // namespace tallisk
