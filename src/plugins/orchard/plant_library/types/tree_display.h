#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <optional>

namespace tallisk {

// The title, emoji and picture under which a tree is shown everywhere.
struct TreeDisplay {
    QString title;
    QString speciesName;
    QString emoji;
    // "cultivars/…" or "species/…".
    std::optional<QString> imageAssetPath;
    bool operator==(const TreeDisplay&) const = default;
};

TreeDisplay resolveTreeDisplay(const TreeEntity& tree, const std::optional<SpeciesEntity>& species,
                               const std::optional<CultivarEntity>& cultivar = std::nullopt);

} // namespace tallisk
