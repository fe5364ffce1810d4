#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace tallisk {

// "snip_tool": the model names user messages by their short "[id:…]" tags and the turn loop
// drops them from what it sends; the transcript keeps them. One instance per conversation.
class SnipTool : public AiTool {
public:
    QString name() const override { return QStringLiteral("snip_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Snip")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::background; }
    std::optional<QString> getActivityDescription(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isConcurrencySafe(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json&) const override { return PermissionAllow{}; }
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolOutcome> execute(Json input) override;

    // Short id to message id; the turn loop binds it before every model call.
    void bindShortIdLookup(QHash<QString, QString> lookup) { lookup_ = std::move(lookup); }
    void bindCurrentTurnIds(QSet<QString> ids) { currentTurn_ = std::move(ids); }

private:
    QHash<QString, QString> lookup_;
    QSet<QString> currentTurn_;
};

} // namespace tallisk
