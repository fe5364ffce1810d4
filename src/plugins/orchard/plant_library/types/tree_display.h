#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <optional>

namespace tallisk {

// A plant's name as a screen shows it: the model, a peer or an import may write names of any
// length, and a label shapes the whole of a one-line name at each resize.
QString shownPlantName(const QString& name);

// The title, emoji and picture under which a tree is shown everywhere; its names are shown ones.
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
