#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <memory>
#include <optional>

namespace tallisk {

class CultivarRepository;
class SpeciesRepository;
class TreeRepository;

// "富士苹果（2024-03 栽种）", as the model reads and names a tree: the cultivar name before the
// species name, then the plant month.
QString buildTreeDisplayRef(const TreeEntity& tree, const std::optional<SpeciesEntity>& species);
// The same reference in the interface language, for the cards the user reads.
QString buildTreeShownRef(const TreeEntity& tree, const std::optional<SpeciesEntity>& species);
// A species that cannot be read counts as none.
Task<QString> resolveTreeDisplayRef(TreeEntity tree, std::shared_ptr<SpeciesRepository> species);
// The shown reference of the user's tree of that id, or none when no tree of theirs has it.
Task<std::optional<QString>> storedTreeShownRef(std::shared_ptr<TreeRepository> trees, std::shared_ptr<SpeciesRepository> species, QString id);
// The whole species list; a failed read counts as an empty list (references then go without species).
Task<QList<SpeciesEntity>> speciesListOrEmpty(std::shared_ptr<SpeciesRepository> species);
std::optional<SpeciesEntity> findSpeciesInList(const QList<SpeciesEntity>& species, const std::optional<QString>& id);

// Tool arguments shared by the tree tools; the model's values, after the host's schema check.
namespace tree_args {

QString text(const Json& input, const char* key);
bool present(const Json& input, const char* key);
// Anything but exactly "ground" is a pot.
PlantingMode plantingMode(const Json& value);
// Stored texts, their older names and the enum's names; throws ToolArgumentError otherwise.
std::optional<GrowthStage> growthStage(const std::optional<QString>& text);
// A "grafting" object wins over the free "grafting_info" text.
std::optional<QString> encodeGrafting(const Json& input);
std::optional<QString> description(const Json& value);
QString classifierInput(const QString& wording, const QString& cultivar);
// Whole-text, case-insensitive over the species' cultivars; none without a species.
Task<std::optional<QString>> resolveCultivarId(std::optional<QString> name, std::shared_ptr<CultivarRepository> cultivars,
                                               std::optional<QString> speciesId);
// A date reads as the user's local midnight; a date-time without an offset as local time.
// Throws for a value that is not a text or does not parse.
QDateTime date(const Json& value);
// The user's local day of a stored time ("2024-03-05").
QString localDay(const QDateTime& t);
double round2(double v);
// The stored texts of the care actions, in their order.
Json careActionValues();

} // namespace tree_args

} // namespace tallisk
