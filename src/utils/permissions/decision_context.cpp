/*
 * Keeps the permission context of the running decision in an async-local value: a scope stores a
 * shared copy, and currentDecisionContext hands that copy to checks running inside it.
 */
#include "utils/permissions/decision_context.h"

#include "utils/async/async_local.h"

namespace tallisk {

namespace {
const AsyncLocal<std::shared_ptr<const QvPermissionContext>>& decisionContexts()
{
    static const AsyncLocal<std::shared_ptr<const QvPermissionContext>> local;
    return local;
}
} // namespace

struct DecisionContextScope::Impl {
    AsyncLocal<std::shared_ptr<const QvPermissionContext>>::Scope scope;
};

DecisionContextScope::DecisionContextScope(const QvPermissionContext& context)
    : impl_(new Impl{{decisionContexts(), std::make_shared<const QvPermissionContext>(context)}})
{
}

DecisionContextScope::~DecisionContextScope() = default;

std::shared_ptr<const QvPermissionContext> currentDecisionContext()
{
    // The pointer is null when no scope has set a value for this work.
    const std::shared_ptr<const QvPermissionContext>* v = decisionContexts().get();
    return v ? *v : nullptr;
}

} // namespace tallisk
