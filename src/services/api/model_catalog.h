#pragma once

#include "models/ai_model.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class BackendClient;

// The models a signed-in user can choose: the enabled built-in catalog (highest sort order
// first), then the user's own models (newest first).
class ModelCatalogRepository {
public:
    explicit ModelCatalogRepository(BackendClient* backend) : backend_(backend) {}

    // A catalog price that is missing or not a number fails the whole list (std::logic_error).
    Task<QList<AiModel>> fetchAvailable();
    Task<std::optional<QString>> fetchDefaultSmallFastModelId();

    // Rows as the tables hold them; throw on a malformed row.
    static std::optional<AiModel> builtinFromRow(const Json& row);
    static std::optional<AiModel> customFromRow(const Json& row);

private:
    BackendClient* backend_;
};

// The user's own models; only the signed-in user's rows.
class CustomModelRepository {
public:
    explicit CustomModelRepository(BackendClient* backend) : backend_(backend) {}

    Task<AiModel> create(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode);
    Task<AiModel> update(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode, QString rowId);
    Task<void> remove(QString rowId);

    static AiModel fromWrittenRow(const Json& row);

private:
    QString userId() const;
    BackendClient* backend_;
};

} // namespace tallisk
