#pragma once

#include "tool.h"

#include <QtCore/QList>

namespace tallisk {

struct ChoiceOption {
    QString label;
    QString description;
    bool operator==(const ChoiceOption&) const = default;
    Json toJson() const;
    // Lenient about key names; a value of the wrong type throws std::invalid_argument.
    static ChoiceOption fromJson(const Json& json);
};

struct ChoiceQuestion {
    QString question;
    QString header;
    QList<ChoiceOption> options;
    bool multiSelect = false;
    bool operator==(const ChoiceQuestion&) const = default;
    Json toJson() const;
    static ChoiceQuestion fromJson(const Json& json);
};

// "AskUserQuestion": one to four multiple-choice questions asked through the permission card;
// the answers come back as keys of the approved input.
class AskUserChoiceTool : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("AskUserQuestion"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isConcurrencySafe(const Json&) const override { return false; }
    PermissionDecision checkPermissions(const Json& input) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

protected:
    Task<Json> executeData(Json input) override;
};

} // namespace tallisk
