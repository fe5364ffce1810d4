#pragma once

#include "models/ai_model.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <stdexcept>

namespace tallisk {

class BackendClient;
class SecureStore;

// Where a custom model's API key lives: the secure store of this device, under this key. The
// backend row keeps the key field empty.
QString customModelKeyName(const QString& userId, const QString& rowId, const QString& childKey);

// A catalog sub-model whose price is missing or not a number; what() is the catalog's own
// message, the fields let a screen say in the user's language what to fix.
class ModelCatalogPriceError : public std::logic_error {
public:
    ModelCatalogPriceError(QString rowId, QString childKey, QString priceKey);
    QString rowId;
    QString childKey;
    QString priceKey;
};

// The models a signed-in user can choose: the enabled built-in catalog (highest sort order
// first), then the user's own models (newest first).
class ModelCatalogRepository {
public:
    // keys: where the custom models' API keys are kept (none: only what the rows hold).
    explicit ModelCatalogRepository(BackendClient* backend, SecureStore* keys = nullptr) : backend_(backend), keys_(keys) {}

    // A catalog price that is missing or not a number fails the whole list (ModelCatalogPriceError).
    Task<QList<AiModel>> fetchAvailable();
    Task<std::optional<QString>> fetchDefaultSmallFastModelId();

    // Rows as the tables hold them; throw on a malformed row.
    static std::optional<AiModel> builtinFromRow(const Json& row);
    static std::optional<AiModel> customFromRow(const Json& row);

private:
    BackendClient* backend_;
    SecureStore* keys_;
};

// The user's own models; only the signed-in user's rows.
class CustomModelRepository {
public:
    // keys: the secure store that keeps the API keys; without one they go into the row.
    explicit CustomModelRepository(BackendClient* backend, SecureStore* keys = nullptr) : backend_(backend), keys_(keys) {}

    // rowId: chosen by the caller once per model, so that a second attempt after a lost reply
    // finds the row the first one wrote instead of adding another.
    Task<AiModel> create(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode, QString rowId);
    // Written only over the version the caller read (none: whatever is stored); a row changed
    // or removed since on another device fails with kCustomModelChangedCode and stays as it is.
    Task<AiModel> update(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode, QString rowId,
                         std::optional<QString> version);
    Task<void> remove(QString rowId, std::optional<QString> version = std::nullopt);
    static constexpr const char* kCustomModelChangedCode = "custom_model_changed";

    static AiModel fromWrittenRow(const Json& row);

private:
    QString userId() const;
    [[noreturn]] static void throwChanged();
    Task<void> storeKeys(QString uid, QString rowId, QList<std::pair<QString, AiSubModel>> children);
    BackendClient* backend_;
    SecureStore* keys_;
};

} // namespace tallisk
