#pragma once

// One call as the permission decision's steps see it, and the steps the engine's parts share.

#include "utils/bash/bash_security.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/permission_engine.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_text.h"

namespace tallisk {

namespace permission_steps {

// Read when a rule denies, so it follows the interface language.
inline QString ruleSuggestion() { return I(QStringLiteral("The rule can be edited or revoked in Settings → Permission Rules.")); }

// One call as the steps see it.
struct Call {
    std::shared_ptr<AiTool> tool;
    QString name;
    std::string nameStd;
    Json input = Json::object();
    bool inputValid = false;
    // The call being decided, where the caller named it.
    std::optional<QString> toolUseId;
    std::string command; // Bash only
    std::optional<std::string> content;
    QString path; // absolute when the working directory is known; for a write, where it lands
    // A write whose path crosses a link: the path as the tool was given it.
    QString linkName;
    std::optional<QString> rawPath;
    // What the call reads, absolute like `path`: Read rules hold for these whatever the tool.
    std::vector<ToolReadPath> reads;
    std::vector<std::string> candidates;
    // Bash: the simple commands of the security walk, when it accounts for the whole text, and
    // their rule texts, which deny and ask rules see besides the candidates.
    std::optional<std::vector<BashSimpleCommand>> walked;
    std::vector<std::string> walkedForms;
    // Bash: every command the line may run, for deny and ask rules.
    std::shared_ptr<const BashNamedRuleForms> named;
    bool readOnly = false;
    bool has() const { return !path.isEmpty(); }
    bool isBash() const { return name == QLatin1String("Bash"); }
};

// The content-rule match of a call: its path's forms, else its Bash candidates.
struct RuleMatchResult {
    std::optional<PermissionRuleMatch> match;
    std::optional<std::vector<std::string>> forms;
};

QString q(const std::string& s);
std::optional<Json> optJson(const Json& j);
bool isDesktop(const QvPermissionContext& x);
QString withContent(const QString& head, const std::optional<std::string>& c, const QString& sep);

PermissionOutcome allowOutcome(const QString& logReason, PermissionAllow allow = {});
// The engine's own confirmation card for a call; Bash security and path asks say "Run".
PermissionAskConfirm confirmCard(const Call& call, const QString& message, bool runLabels = false);
PermissionOutcome askOutcome(const Call& call, const QString& message, const QString& logReason,
                             bool bypassImmune = false, bool classifierApprovable = true,
                             std::optional<PermissionDecisionReason> permissionReason = std::nullopt);
// The same ask with a message that the model reads in English and the card in the user's language.
PermissionOutcome askOutcome(const Call& call, const ShownText& message, const QString& logReason,
                             bool bypassImmune = false, bool classifierApprovable = true,
                             std::optional<PermissionDecisionReason> permissionReason = std::nullopt);
PermissionOutcome unknownCallAsk(const Call& call, const ShownText& message, const QString& logReason);

// The rules' verdicts on a call.
std::optional<PermissionOutcome> wholeToolRuleOutcome(const QvPermissionContext& x, const Call& call, bool allowOnly,
                                                      std::optional<Json> updatedInput = std::nullopt);
// The deny of a content rule that matched in `layer`.
PermissionOutcome ruleDenyOutcome(const std::string& layer, const QString& name, const std::optional<std::string>& content,
                                  std::optional<PermissionDecisionReason> reason = std::nullopt);
std::optional<PermissionOutcome> contentDenyOutcome(const QvPermissionContext& x, const Call& call);
// The folders a call searches whole, each with the folder its walk resolves against.
QList<std::pair<QString, QString>> foldersSearchedWhole(const QvPermissionContext& x, const Call& call);
bool hasSuspiciousPath(const Call& call);
// A write there is bypass-immune and not for the classifier; a read is neither.
PermissionOutcome suspiciousPathAsk(const Call& call);
std::optional<PermissionOutcome> sensitiveWriteAsk(const QvPermissionContext& x, const Call& call);
RuleMatchResult contentRuleMatch(const QvPermissionContext& x, const Call& call);
PermissionOutcome ruleAskOutcome(const QvPermissionContext& x, const Call& call, const RuleMatchResult& r);
std::optional<PermissionOutcome> bashRuleDeny(const QvPermissionContext& x, const Call& call);
std::optional<PermissionOutcome> bashAllowMatch(const QvPermissionContext& x, const Call& call);
bool alwaysAllowApplies(const QvPermissionContext& x, const Call& call);

} // namespace permission_steps

} // namespace tallisk
