#pragma once

// The rules and mode of the decision a tool's own check runs inside: a check that finds what a
// call will change only by asking another program (the files a git line rewrites) judges them
// against the rules the decision holds, not a copy of its own.

#include "utils/permissions/permission_context.h"

#include <memory>

namespace tallisk {

// Sets the context for the work started while it lives (tasks created inside keep it).
class DecisionContextScope {
public:
    explicit DecisionContextScope(const QvPermissionContext& context);
    ~DecisionContextScope();
    DecisionContextScope(const DecisionContextScope&) = delete;
    DecisionContextScope& operator=(const DecisionContextScope&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The context of the decision this work runs for; nullptr outside one.
std::shared_ptr<const QvPermissionContext> currentDecisionContext();

} // namespace tallisk
