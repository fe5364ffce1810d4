#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class CookingDifficulty { easy, medium, hard };

// Lower-cased match of "easy", "medium", "hard"; anything else is easy.
CookingDifficulty cookingDifficultyFromString(const QString& text);
QString cookingDifficultyName(CookingDifficulty d);
QString toString(CookingDifficulty d);

struct IngredientItem {
    QString name;
    QString amount;
    bool operator==(const IngredientItem&) const = default;
    Json toJson() const { return Json{{"name", name.toStdString()}, {"amount", amount.toStdString()}}; }
    // Both keys must hold texts.
    static IngredientItem fromJson(const Json& j);
    QString toString() const { return QStringLiteral("IngredientItem(name: ") + name + QStringLiteral(", amount: ") + amount + QLatin1Char(')'); }
};

// The longest lists a recipe holds: a kitchen recipe has a few dozen lines at most, and a model
// that lists thousands would only fill the page and the prompt.
inline constexpr qsizetype kMaxRecipeIngredients = 100;
inline constexpr qsizetype kMaxRecipeSteps = 100;
inline constexpr qsizetype kMaxRecipeAppliances = 20;

// A recipe of the user's library; the row keeps the body inside "entity_json".
struct CookingRecipe {
    QString id{};
    QString userId{};
    QString name{};
    std::optional<QString> description{};
    QList<IngredientItem> ingredients{};
    QStringList steps{};
    qint64 prepTimeMinutes = 0;
    qint64 cookTimeMinutes = 0;
    CookingDifficulty difficulty = CookingDifficulty::easy;
    QStringList appliances{};
    std::optional<qint64> userSeq{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    std::optional<QDateTime> deletedAt{};
    bool operator==(const CookingRecipe&) const = default;

    Json toJson() const;
    Json toSupabaseRow() const;
    // Throws JsonTypeError for a missing required key or a value of the wrong type.
    static CookingRecipe fromSupabaseRow(const Json& row);
    QString toString() const;
};

} // namespace tallisk
