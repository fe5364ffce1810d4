#pragma once

// One decision matches the same rule set many times. While a scope lives, matching over that
// object uses the set's compiled form directly instead of finding it again by comparing the set
// with the cached ones; the holder keeps the set unchanged meanwhile (it is the decision's own
// const copy). Scopes nest; never keep one across a suspension.

#include <memory>

namespace tallisk {

struct PermissionRules;

class CompiledRulesScope {
public:
    explicit CompiledRulesScope(const PermissionRules& rules);
    ~CompiledRulesScope();
    CompiledRulesScope(const CompiledRulesScope&) = delete;
    CompiledRulesScope& operator=(const CompiledRulesScope&) = delete;

private:
    std::shared_ptr<const void> index_;
    const PermissionRules* previousRules_;
    const void* previousIndex_;
};

} // namespace tallisk
