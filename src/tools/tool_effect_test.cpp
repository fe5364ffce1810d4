/*
 * Runs every mix of four effects, three own-check answers and six permission modes through the
 * permission engine and checks each decision. Each effect and answer pair gets a fresh registry
 * holding one EffectTool, and the engine built on it serves all six modes. Every decision has a
 * context of its own in which the user layer allows the tool, so an ask or a deny shows that the
 * allow rule was overruled. Of the 72 cases, 18 must be allowed, 9 denied and 45 asked.
 */
#include "feature_flags.h"
#include "tests/support/async_test.h"
#include "tool_registry.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/permission_engine.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace tool_effect_test {

// A tool that says only its effect and what its own check answers.
class EffectTool : public AiTool {
public:
    EffectTool(QString name, ToolEffect effect, PermissionDecision own) : name_(std::move(name)), effect_(effect), own_(std::move(own)) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    // Not read-only whatever the effect, so the cases differ only by the effect and the own
    // answer.
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return effect_; }
    // The arguments play no part: the answer given at construction comes back in every mode.
    PermissionDecision checkPermissions(const Json&) const override { return own_; }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }

private:
    QString name_;
    ToolEffect effect_;
    PermissionDecision own_;
};

// A tool whose declared effect deletes, publishes or cannot be undone is asked for whatever its own
// check says, an allow rule of any layer says and the mode says; one that only changes is left to
// the rules and the mode as before.
TEST(ToolEffect, WhatCannotBeTakenBackIsAskedWhateverTheRulesAndTheMode)
{
    // Set before the first decision, so that the bypassPermissions cases run with the flag on.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    PermissionAskConfirm plainAsk;
    plainAsk.title = QStringLiteral("Card of its own");
    plainAsk.message = QStringLiteral("Names the row");
    const std::pair<const char*, PermissionDecision> owns[] = {
        {"its own card", plainAsk},
        {"no opinion", PermissionPassthrough{QStringLiteral("This action needs your confirmation."), std::nullopt}},
        {"allows itself", PermissionAllow{}},
    };
    const PermissionMode modes[] = {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::plan,
                                    PermissionMode::bypassPermissions, PermissionMode::autoMode, PermissionMode::dontAsk};
    // The last effect is the counterpart: under the same rules and modes it must come out allowed.
    for (ToolEffect effect : {ToolEffect::deletes, ToolEffect::publishes, ToolEffect::irreversible, ToolEffect::changes}) {
        for (const auto& [what, own] : owns) {
            auto registry = std::make_shared<ToolRegistry>();
            registry->registerTool(std::make_shared<EffectTool>(QStringLiteral("t_tool"), effect, own));
            const PermissionEngine engine(registry);
            for (PermissionMode mode : modes) {
                // The assertions below are shared by all cases, so the trace names the own answer,
                // effect and mode of a failing one.
                SCOPED_TRACE(std::string(what) + " " + std::to_string(int(effect)) + " " + permissionModeValueName(mode).toStdString());
                QvPermissionContext context;
                context.mode = mode;
                context.isBypassPermissionsModeAvailable = true;
                context.rules.bundled = bundledDefaultRules();
                context.rules.user.allow.push_back(PermissionRule{"t_tool", std::nullopt});
                const PermissionOutcome o = runTask(engine.decide(context, QStringLiteral("{}"), QStringLiteral("t_tool")));
                if (effect == ToolEffect::changes) {
                    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(o.decision)) << o.logReason.toStdString();
                    continue;
                }
                // This mode puts no question to the user, so what would be an ask elsewhere must
                // be a denial here.
                if (mode == PermissionMode::dontAsk) {
                    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(o.decision)) << o.logReason.toStdString();
                    continue;
                }
                // Asserted rather than expected, since std::get on the next line throws when the
                // decision holds another alternative.
                ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(o.decision)) << o.logReason.toStdString();
                const auto& ask = std::get<PermissionAskConfirm>(o.decision);
                EXPECT_TRUE(o.bypassImmune);
                EXPECT_FALSE(o.classifierApprovable);
                ASSERT_TRUE(ask.reason);
                EXPECT_EQ(ask.reason->type, QStringLiteral("safetyCheck"));
                // Only the tool's own card has a text that must survive the forced ask; for the
                // other two answers the message is left open.
                if (std::holds_alternative<PermissionAskConfirm>(own))
                    EXPECT_EQ(ask.message, plainAsk.message);
            }
        }
    }
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), Json());
}

} // namespace tool_effect_test
