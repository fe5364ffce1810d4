#pragma once

#include "models/photo_entity.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"
#include "utils/i18n/i18n.h"

#include <memory>

namespace tallisk {

class DeletePhotoTool : public DataOnlyAiTool {
public:
    explicit DeletePhotoTool(std::shared_ptr<PhotoRepository> photos) : photos_(std::move(photos)) {}
    QString name() const override { return QStringLiteral("g_photo_delete"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Photo")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own rows as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<PhotoRepository> photos_;
    DeleteCardSubjects subjects_;
};

class DeleteAllPhotosForTreeTool : public DataOnlyAiTool {
public:
    explicit DeleteAllPhotosForTreeTool(std::shared_ptr<PhotoRepository> photos) : photos_(std::move(photos)) {}
    QString name() const override { return QStringLiteral("g_photo_delete_all"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Photo")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own rows as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<PhotoRepository> photos_;
    DeleteCardSubjects subjects_;
};

} // namespace tallisk
